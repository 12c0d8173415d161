// The share centre page: join a shared folder with a code or link and see every folder the account
// reaches ("P2P access"); share this PC's sync roots, pick an owned shared folder, create its
// invitations and manage them ("Create P2P"); and the family and team spaces ("Family & team"),
// whose controller the page creates and disposes with itself. That tab's page is made anew each time
// the tab is shown, so it loads the spaces again, while an open space stays open.
//
// The page listens to its `ShareCenterController` (the home window owns and disposes it), refreshes
// every 10 s and when the application becomes active (never while a refresh runs), and shows the
// failures of joining, creating, deleting a link and sharing a root in a snack bar. A second "Join
// folder" press while a join runs is ignored, so a limited code is never spent twice.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "api/share_records.h"
#include "bridge/sync_core_records.h"
#include "common/timestamp.h"
#include "sharing/collaboration_screen.h"
#include "sharing/share_sheet.h"

class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

class CollaborationController;
class L10nText;
class ShareCenterController;

class ShareCenterScreen : public QWidget {
    Q_OBJECT
  public:
    ShareCenterScreen(ShareCenterController& controller, ShareSheet shareSheet, QWidget* parent = nullptr);

    // Test seams: the periodic refresh's interval, and the clock that decides expiry.
    void setRefreshInterval(std::chrono::milliseconds interval);
    void setClock(std::function<Timestamp()> now);

    QTabBar* tabs() const { return m_tabs; }
    CollaborationController& collaboration() const { return *m_collaboration; }
    // The "Family & team" page while its tab is shown.
    CollaborationScreen* collaborationScreen() const { return m_collaborationScreen; }
    QLineEdit* codeField() const { return m_code; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* joinButton() const { return m_join; }

    QCoro::Task<> join();
    QCoro::Task<> createInvitation();
    QCoro::Task<> deleteLink(ShareInvitation invitation);
    QCoro::Task<> enableSharing(SyncRootInfo root);
    // The stored invitation's details dialog, or "Link details unavailable" without a code.
    void showStoredInvitation(const ShareInvitation& invitation);
    QCoro::Task<> showMembers();
    QCoro::Task<> showActivity();
    QCoro::Task<> showWebTransfers(ShareInvitation invitation);
    QCoro::Task<> stopSharing();

  private:
    void rebuild();
    // Makes the "Family & team" page anew when its tab is shown, and drops it when another is.
    void showTab(int index);
    void rebuildJoinTab();
    void rebuildManageTab();
    QWidget* invitationRow(const ShareInvitation& invitation);
    void refreshUnlessLoading();
    void showFailure(const QString& text);

    ShareCenterController& m_controller;
    ShareSheet m_shareSheet;
    std::function<Timestamp()> m_now = [] { return Timestamp::now(); };
    QTimer m_timer;
    CollaborationController* m_collaboration = nullptr;
    QWidget* m_collaborationHolder = nullptr;
    QPointer<CollaborationScreen> m_collaborationScreen;
    bool m_joining = false;

    QToolButton* m_refresh = nullptr;
    QTabBar* m_tabs = nullptr;
    QStackedWidget* m_pages = nullptr;
    QProgressBar* m_progress = nullptr;
    QWidget* m_banner = nullptr;
    L10nText* m_bannerText = nullptr;
    QLineEdit* m_code = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_join = nullptr;
    QVBoxLayout* m_accessible = nullptr;
    QVBoxLayout* m_roots = nullptr;
    QComboBox* m_folderChoice = nullptr;
    QPushButton* m_create = nullptr;
    QPushButton* m_members = nullptr;
    QPushButton* m_activity = nullptr;
    QPushButton* m_stopSharing = nullptr;
    QVBoxLayout* m_invitations = nullptr;
};

}  // namespace pelmar
