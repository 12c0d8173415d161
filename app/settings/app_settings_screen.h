// Application-wide settings: the interface language, what closing the window does, the media tools,
// the account's relay-data use this month, and the account itself with sign-out and deletion. The
// page keeps no state: each build reads the session and the relay figures from the controller.
#pragma once

#include <QCoroTask>
#include <QDate>
#include <QString>
#include <functional>
#include <optional>

#include "widgets/page_frame.h"

class QComboBox;

namespace pelmar {

class DesktopSessionController;

class AppSettingsScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // `controller` must outlive the page; `openPage` shows a page above it (the media tools).
    AppSettingsScreen(DesktopSessionController& controller, std::function<void(QWidget*)> openPage,
                      QWidget* parent = nullptr);

    // The interface language, then the background sync's tray language and its status refresh.
    QCoro::Task<> changeLanguage(QString code);
    // Each asks first.
    QCoro::Task<> signOut();
    QCoro::Task<> deleteAccount();
    void openMediaTools();

    QComboBox* languageSelector() const { return m_language; }

    // "1024MB" below 1 GiB (whole mebibytes), else "1.0GB".
    static QString formatRelayBytes(qint64 bytes);
    // The first day of the month after `today`'s.
    static QDate relayResetDate(const QDate& today);
    // used ÷ quota within 0..1; 0 without a quota.
    static double relayFraction(qint64 used, qint64 quota);

  private:
    void rebuild();
    QWidget* buildGeneralCard();
    QWidget* buildRelayCard(qint64 used, qint64 quota);
    QWidget* buildAccountCard();

    DesktopSessionController& m_controller;
    std::function<void(QWidget*)> m_openPage;
    QComboBox* m_language = nullptr;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar
