// The application's root: the look of the whole application, and the root screen, which owns the
// window's session controller and shows a progress indicator, the sign-in screen or the home
// window as the controller's state asks.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "home/desktop_home_screen.h"
#include "session/auth_screen.h"
#include "session/desktop_session_controller.h"

class QApplication;
class QStackedLayout;
class QTranslator;

namespace pelmar {

class ProgressSpinner;

// The application's look and languages: a light palette from the seed colour 0xFF2864D9, and Qt's
// own texts of its standard controls in the interface language, following every change.
class PelmarApp : public QObject {
    Q_OBJECT

  public:
    static constexpr QRgb kSeedColour = 0xFF2864D9;

    explicit PelmarApp(QObject* parent = nullptr);
    ~PelmarApp() override;

    static QPalette palette();
    // Whether Qt's own texts of the current language are loaded ("en" needs none).
    bool hasControlTexts() const { return m_controlTexts != nullptr; }

  private:
    void applyLanguage(const QString& language);

    std::unique_ptr<QTranslator> m_controlTexts;
};

class AppRootScreen : public QWidget {
    Q_OBJECT

  public:
    // Creates the controller, with the registration question asked over this screen, and starts
    // restoring the stored session.
    explicit AppRootScreen(DesktopSessionController::Options options, QWidget* parent = nullptr);
    ~AppRootScreen() override;

    DesktopSessionController& controller() { return *m_controller; }
    AuthScreen* authScreen() const { return m_auth; }
    DesktopHomeScreen* homeScreen() const { return m_home; }
    bool showsProgress() const;

  private:
    void rebuild();
    // Shows one of the screens and says so on the console when it changes.
    void showScreen(QWidget* screen, const char* name);
    void applicationStateChanged(Qt::ApplicationState state);

    std::unique_ptr<DesktopSessionController> m_controller;
    QStackedLayout* m_stack;
    QWidget* m_progress;
    QPointer<AuthScreen> m_auth;
    QPointer<DesktopHomeScreen> m_home;
};

}  // namespace pelmar
