#include "app_root_screen.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QStackedLayout>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdio>

#include "home/desktop_home_screen.h"
#include "l10n/app_locale_controller.h"
#include "session/auth_screen.h"
#include "session/device_registration_prompt.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

// ---------------------------------------------------------------- application look and languages

PelmarApp::PelmarApp(QObject* parent) : QObject(parent) {
    QApplication::setPalette(palette());
    AppLocaleController& locale = AppLocaleController::instance();
    connect(&locale, &AppLocaleController::localeChanged, this, &PelmarApp::applyLanguage);
    applyLanguage(locale.locale());
}

PelmarApp::~PelmarApp() {
    if (m_controlTexts) {
        QCoreApplication::removeTranslator(m_controlTexts.get());
    }
}

QPalette PelmarApp::palette() {
    const QColor seed = QColor::fromRgb(kSeedColour);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xF8, 0xF9, 0xFD));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xF1, 0xF4, 0xFB));
    palette.setColor(QPalette::Button, QColor(0xEE, 0xF2, 0xFB));
    palette.setColor(QPalette::Highlight, seed);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, seed);
    palette.setColor(QPalette::WindowText, QColor(0x1B, 0x1F, 0x2A));
    palette.setColor(QPalette::Text, QColor(0x1B, 0x1F, 0x2A));
    palette.setColor(QPalette::ButtonText, QColor(0x1B, 0x1F, 0x2A));
    palette.setColor(QPalette::PlaceholderText, QColor(0x6B, 0x72, 0x80));
    // A control that cannot be used must look so: without these the disabled texts take the
    // colours above and a disabled button is drawn as an enabled one.
    const QColor disabledText(0xA0, 0xA6, 0xB1);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0xF3, 0xF4, 0xF7));
    return palette;
}

void PelmarApp::applyLanguage(const QString& language) {
    if (m_controlTexts) {
        QCoreApplication::removeTranslator(m_controlTexts.get());
        m_controlTexts.reset();
    }
    if (language != QLatin1String("en")) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(QStringLiteral("qtbase_") + language,
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator.get());
            m_controlTexts = std::move(translator);
        }
    }
    // Every view takes its texts again, also when Qt had no texts of its own to change.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(qApp, &change);
}

// ---------------------------------------------------------------- root screen

AppRootScreen::AppRootScreen(DesktopSessionController::Options options, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("windowsAppScreen"));
    QPointer<AppRootScreen> self(this);
    m_controller = std::make_unique<DesktopSessionController>(
        [self](QString hostName) -> QCoro::Task<bool> {
            if (!self) {
                co_return false;
            }
            auto asking = showDeviceRegistrationPrompt(self.data(), hostName);
            co_return co_await std::move(asking);
        },
        std::move(options));

    m_stack = new QStackedLayout(this);
    m_progress = new QWidget;
    m_progress->setObjectName(QStringLiteral("rootProgress"));
    auto* centre = new QVBoxLayout(m_progress);
    centre->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
    m_stack->addWidget(m_progress);

    connect(m_controller.get(), &DesktopSessionController::changed, this, &AppRootScreen::rebuild);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &AppRootScreen::applicationStateChanged);
    rebuild();
    m_controller->initialize();
}

AppRootScreen::~AppRootScreen() {
    // The screens go first: they hold on to the controller.
    delete m_auth;
    delete m_home;
    m_controller->dispose();
}

bool AppRootScreen::showsProgress() const {
    return m_stack->currentWidget() == m_progress;
}

void AppRootScreen::applicationStateChanged(Qt::ApplicationState state) {
    // Qt reports each change once: returning to the foreground resumes once.
    if (state == Qt::ApplicationActive) {
        m_controller->handleSystemResume();
    }
}

namespace {

// Takes a screen off the stack now and deletes it once the event loop is back, since the screen's
// own code may be what led here.
template <typename Screen>
void discard(QStackedLayout* stack, QPointer<Screen>& screen) {
    if (screen) {
        stack->removeWidget(screen);
        screen->hide();
        screen->deleteLater();
        screen = nullptr;
    }
}

}  // namespace

void AppRootScreen::rebuild() {
    const bool busy = m_controller->busy();
    const bool signedIn = m_controller->session().has_value();
    // A sign-in from the sign-in screen keeps that screen, which shows the progress itself: its
    // fields stay filled and a failure can still be reported on it.
    const bool keepSignIn = busy && !signedIn && m_auth != nullptr;
    if (busy && !keepSignIn) {
        showScreen(m_progress, "progress");
        discard(m_stack, m_auth);
        discard(m_stack, m_home);
        return;
    }
    if (!signedIn) {
        discard(m_stack, m_home);
        if (m_auth == nullptr) {
            m_auth = new AuthScreen(*m_controller);
            m_stack->addWidget(m_auth);
        }
        showScreen(m_auth, "signIn");
        return;
    }
    discard(m_stack, m_auth);
    if (m_home == nullptr) {
        m_home = new DesktopHomeScreen(*m_controller);
        m_stack->addWidget(m_home);
    }
    showScreen(m_home, "home");
}

void AppRootScreen::showScreen(QWidget* screen, const char* name) {
    const bool changed = m_stack->currentWidget() != screen;
    m_stack->setCurrentWidget(screen);
    if (changed) {
        std::printf("[ROOT] screen=%s\n", name);
        std::fflush(stdout);
    }
}

}  // namespace pelmar
