// The browser of a folder that another device shares with this PC: a header with the providing
// device and whether it is online, a toolbar (home, parent folder, refresh, breadcrumbs, search,
// upload), and the folder's entries as a detail list read over the data channel. Files open in the
// players, viewers and editor, are saved to this PC, dragged out, and files dropped or picked are
// uploaded into the folder shown.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QFrame>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
#include <memory>
#include <optional>

#include "bridge/remote_entry.h"
#include "home/file_dialogs.h"
#include "home/p2p_remote_file_transfers.h"
#include "viewers/remote_viewer_request.h"
#include "api/shared_folder.h"
#include "widgets/page_frame.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace pelmar {

class DesktopSessionController;
class L10nText;

// One row of the detail list.
class SharedEntryRow : public QFrame {
    Q_OBJECT

  public:
    SharedEntryRow(const RemoteEntry& entry, QWidget* parent = nullptr);
    const RemoteEntry& entry() const { return m_entry; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }

  signals:
    void clicked();
    void doubleClicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    RemoteEntry m_entry;
    bool m_selected = false;
};

class DesktopSharedFolderBrowserScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    struct Options {
        FileDialogs dialogs = FileDialogs::system();
        // Opens a file's screen; by default the page that `RemoteViewerMap` builds, shown through
        // `openPage`.
        std::function<void(const RemoteViewerRequest&)> openViewer;
        // Shows a page above this one (the home window's page stack); without it a built page is
        // shown as a window of its own.
        std::function<void(QWidget*)> openPage;
    };

    DesktopSharedFolderBrowserScreen(DesktopSessionController& controller, SharedFolder sharedFolder,
                                     Options options, QWidget* parent = nullptr);
    // The system's dialogs and the registered viewers.
    DesktopSharedFolderBrowserScreen(DesktopSessionController& controller, SharedFolder sharedFolder);
    ~DesktopSharedFolderBrowserScreen() override;

    // --- state
    const SharedFolder& sharedFolder() const { return m_folder; }
    const QString& currentPath() const { return m_currentPath; }
    const QString& searchText() const { return m_search; }
    const QList<RemoteEntry>& entries() const { return m_entries; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& selected() const { return m_selected; }
    // The last notice: its text as the code holds it, and as shown.
    const QString& noticeSource() const { return m_noticeSource; }
    QString noticeText() const;

    // --- operations
    QCoro::Task<> reload();
    void navigateTo(const QString& path);
    void goUp();
    void openEntry(const RemoteEntry& entry);
    QCoro::Task<> download(RemoteEntry entry);
    QCoro::Task<> pickAndUpload();
    void afterUpload();
    void dropError(const QString& message);
    void setSearchText(const QString& text);
    // The entries shown: filtered by the search text, folders first, then by lower-cased name.
    QList<RemoteEntry> visibleEntries() const;

    // --- texts of the list
    static QString friendlyError(const std::exception_ptr& error);
    static QString fileType(const RemoteEntry& entry);
    static QString formatDate(const std::optional<QDateTime>& time);
    static QString formatSize(const RemoteEntry& entry);
    static QIcon entryIcon(const RemoteEntry& entry);

    // --- widgets, for the tests
    QList<SharedEntryRow*> rows() const;
    QList<QPushButton*> breadcrumbs() const;

  private:
    PeerFiles peerFiles() const;
    std::optional<QString> providerDeviceId() const;
    void buildStructure();
    void refresh();
    void refreshHeader();
    void refreshToolbar();
    void refreshList();
    // Shows a notice (4 s): `source` as the code holds it, `shown` in the interface language.
    void showNotice(const QString& source, const QString& shown);
    void openViewer(const RemoteViewerRequest& request);

    DesktopSessionController& m_controller;
    SharedFolder m_folder;
    Options m_options;
    std::shared_ptr<P2pRemoteFileTransfers> m_transfers;

    QString m_search;
    QString m_currentPath;
    QList<RemoteEntry> m_entries;
    bool m_loading = true;
    bool m_busy = false;
    // The latest listing could not reach the device (though the account may list it online).
    bool m_unreachable = false;
    std::optional<QString> m_error;
    std::optional<QString> m_selected;
    quint64 m_loadGeneration = 0;
    QString m_noticeSource;

    QToolButton* m_refreshAction = nullptr;
    QLabel* m_deviceIcon = nullptr;
    QLabel* m_deviceName = nullptr;
    QLabel* m_onlineDot = nullptr;
    L10nText* m_onlineText = nullptr;
    QPushButton* m_homeButton = nullptr;
    QPushButton* m_upButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QHBoxLayout* m_breadcrumbLayout = nullptr;
    QWidget* m_breadcrumbBar = nullptr;
    QLineEdit* m_searchField = nullptr;
    QPushButton* m_uploadButton = nullptr;
    QProgressBar* m_progress = nullptr;
    QWidget* m_banner = nullptr;
    L10nText* m_bannerText = nullptr;
    QVBoxLayout* m_listSlot = nullptr;
    QWidget* m_listRegion = nullptr;
    QList<SharedEntryRow*> m_rows;
    L10nText* m_emptyText = nullptr;
};

// Registers the browser with the home window's screen map.
void registerSharedFolderBrowserScreen();

}  // namespace pelmar
