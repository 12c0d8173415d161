// The window's content while a user is signed in: a sidebar that switches between this PC's
// folders, folders shared by other devices and mobile backup, and opens every other screen of the
// signed-in application as a page on top of the window; a workspace with its header, an error
// banner and the section's body. Its bodies: the shell in desktop_home_screen.cpp, the directory view
// of a folder and the work inside it in desktop_home_folder_view.cpp, the recent files in
// desktop_home_recent_files.cpp.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "api/folder_sync_outcome.h"
#include "home/desktop_home_values.h"
#include "home/desktop_local_entries.h"
#include "home/desktop_recent_file_store.h"
#include "home/desktop_screen_map.h"
#include "platform/document_external_actions.h"
#include "bridge/sync_core_records.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

struct FolderCardTexts;

class DesktopSessionController;
class DesktopLocalFileGrid;
class ProgressSpinner;
class SyncCoreBridge;

// Asks the user for a folder of this PC; none when cancelled.
using DesktopFolderPicker =
    std::function<QCoro::Task<std::optional<QString>>(QWidget* window, QString title)>;

enum class DesktopSection { folders, shared, mobileBackup };

class DesktopHomeScreen : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        // Where the recent files are kept.
        std::function<QString()> supportFolder;
        // The system's folder picker unless replaced.
        DesktopFolderPicker pickFolder;
        // Opens files through the host program.
        DocumentExternalActions documents = DocumentExternalActions();
    };

    explicit DesktopHomeScreen(DesktopSessionController& controller, QWidget* parent = nullptr);
    DesktopHomeScreen(DesktopSessionController& controller, Options options, QWidget* parent = nullptr);
    ~DesktopHomeScreen() override;

    DesktopSection section() const { return m_section; }
    const QList<SyncRootInfo>& roots() const { return m_roots; }
    bool rootsLoading() const { return m_rootsLoading; }
    bool addingFolder() const { return m_addingFolder; }
    std::optional<QString> errorText() const { return m_errorText; }
    const std::optional<SyncRootInfo>& selectedRoot() const { return m_selectedRoot; }
    const std::optional<QString>& currentDirectory() const { return m_currentDirectory; }
    const QList<LocalEntry>& entries() const { return m_directoryEntries; }
    const QList<RecentLocalFile>& recentFiles() const { return m_recentFiles; }
    const QList<RecentLocalFile>& allRecentFiles() const { return m_allRecentFiles; }
    bool recentFilesLoading() const { return m_recentFilesLoading; }
    const DesktopRecentFileStore& recentFileStore() const { return m_recentStore; }
    bool cardView() const { return m_cardView; }
    const std::optional<QString>& highlightedRootId() const { return m_highlightedRootId; }
    // The pages opened on top of the window, the newest last.
    int openPageCount() const;

    // Pushes a page on top of the window and returns at once. `onClosed` runs when the page is
    // closed (its back button, or `closeTopPage`).
    void open(QWidget* page, std::function<void()> onClosed = {});
    void closeTopPage();

    void selectSection(DesktopSection section);
    QCoro::Task<> refreshWorkspace();
    QCoro::Task<> openTrash(std::optional<SyncRootInfo> root = std::nullopt);
    void openDevices();
    // The devices screen can open: this PC is registered and its peer service runs.
    bool devicesAvailable() const;

    // This PC's folders: loading, adding, the one-time first-folder prompt.
    QCoro::Task<> loadRoots();
    QCoro::Task<> addFolder();
    QCoro::Task<> showFirstFolderPrompt();
    // The folder sync screen, the share centre and the shared folder browser.
    QCoro::Task<> manageFolders();
    QCoro::Task<> openSharing(std::optional<SyncRootInfo> root = std::nullopt);
    QCoro::Task<> openSharedFolder(SharedFolder folder);
    void browseSharedFolder(const SharedFolder& folder);

    // Recent files.
    QCoro::Task<> loadRecentFiles(QList<SyncRootInfo> roots);
    void showRecentFilesDialog(const QString& title);

    // The directory view of a root.
    QCoro::Task<> openFolder(SyncRootInfo root);
    QCoro::Task<> browseDirectory(SyncRootInfo root, QString directory);
    QCoro::Task<> openEntity(QString path, bool directory);
    void goUp();
    void setCardView(bool cardView);
    DesktopLocalFileGrid* grid() const { return m_grid; }

    // Work inside a folder; the selection is the directory view's.
    QCoro::Task<> moveSelectionToTrash();
    QCoro::Task<> renameEntity(LocalEntry entry);
    void showSelectionProperties();
    QCoro::Task<> dropPathInto(QString path, QString directory);
    QCoro::Task<> dropStreamInto(QString name, QByteArray contents, QString directory);
    QCoro::Task<> afterLocalDrop();
    // The root's label, then the folders below it as on disk, " / " between them.
    QString displayDirectoryPath() const;
    // The path below the root, "/"-separated and as on disk; empty for the root itself.
    static QString relativeDirectoryPath(const SyncRootInfo& root, const QString& path);
    // The sync core's root for the folder, registering it when the sync core has none; a placeholder
    // in the window's list becomes that root.
    SyncRootInfo ensureManagedRoot(const SyncCoreBridge& bridge, const SyncRootInfo& root);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    struct SidebarEntry;
    void buildSidebar(QVBoxLayout* column);
    void openScreen(DesktopScreen screen);
    void refresh();
    void refreshStatus();
    // Takes the sync core's current figures of the listed folders (files found by a scan, errors),
    // so that the dashboard is true without Refresh; a folder that is new to the window reloads
    // the list.
    void followRoots();
    void rebuildBody();
    void setErrorText(std::optional<QString> text);
    // Runs a drop's file work off this thread; its failure is shown, else the folder is rescanned.
    QCoro::Task<> dropOffThread(std::function<void()> work);
    QWidget* buildDashboard();
    FolderCardTexts folderCardTexts(const SyncRootInfo& root) const;
    QString dashboardSummaryText() const;
    // Puts the listed folders' new figures into the shown dashboard without building it again; false
    // where it must be built again.
    bool updateDashboardInPlace();
    QWidget* buildRecentFilesPanel();
    // Puts the recent files, or their loading state, into the shown dashboard in place: they arrive
    // after the cards, and building the dashboard again would take a card the user is clicking.
    void showRecentFiles();
    QWidget* buildSharedGrid();
    // Which folders each device of the account says it has now, so that a shared folder gone from
    // its device is told apart; nothing is marked when that cannot be read.
    QCoro::Task<> loadAdvertisedRoots();
    // The device of the account that provided the folder no longer has it.
    bool isGoneSharedFolder(const SharedFolder& folder) const;
    QCoro::Task<> removeGoneSharedFolder(SharedFolder folder);
    QWidget* buildRootPicker(bool withLabel);
    void showRootMenu(const SyncRootInfo& root, QPoint globalPosition);
    void selectRoot(std::optional<SyncRootInfo> root);
    bool isPublishedRoot(const SyncRootInfo& root) const;
    bool allRootsHealthy() const;
    // The folders as the sync core lists them, a folder that another device's sync made here named
    // by its source folder and device (the sync core knows it only by a generated folder name).
    QList<SyncRootInfo> namedRoots(QList<SyncRootInfo> roots) const;
    // The sync card's and the status bar's state, from the folders' errors and the folder sync's
    // latest outcome.
    struct SyncSummary {
        bool healthy = true;
        QString status;
        QString detail;
    };
    SyncSummary syncSummary() const;
    QString deviceName(const QString& deviceId) const;
    void showListing();
    QCoro::Task<bool> confirm(QString name, QString title, QString text, QString confirmText);

    DesktopSessionController& m_controller;
    Options m_options;
    DesktopRecentFileStore m_recentStore;
    DesktopSection m_section = DesktopSection::folders;
    QList<SyncRootInfo> m_roots;
    std::optional<SyncRootInfo> m_selectedRoot;
    bool m_rootsLoading = true;
    bool m_addingFolder = false;
    bool m_firstFolderPromptShown = false;
    quint64 m_rootsGeneration = 0;
    std::optional<QString> m_errorText;
    std::optional<QString> m_currentDirectory;
    QList<LocalEntry> m_directoryEntries;
    bool m_directoryBusy = false;
    quint64 m_directoryGeneration = 0;
    // Listings applied, and the one the directory view shows: a new listing empties the selection.
    quint64 m_listings = 0;
    quint64 m_shownListing = 0;
    QList<RecentLocalFile> m_recentFiles;
    QList<RecentLocalFile> m_allRecentFiles;
    bool m_recentFilesLoading = false;
    quint64 m_recentGeneration = 0;
    bool m_cardView = true;
    std::optional<QString> m_highlightedRootId;
    // The folder sync's outcome as last read, so the dashboard follows it without Refresh.
    FolderSyncOutcome m_syncOutcome;
    // The replication collection of each folder another device's sync made here, by root id.
    mutable QHash<QString, QString> m_replicaCollections;
    // The folders each device advertises, by device id.
    QHash<QString, QSet<QString>> m_advertisedRoots;

    QStackedWidget* m_pages;
    QList<std::function<void()>> m_pageClosers;
    QList<SidebarEntry*> m_entries;
    QLabel* m_statusDot;
    QLabel* m_statusText;
    QTimer m_statusTimer;
    QTimer m_rootsTimer;

    QWidget* m_workspace;
    QWidget* m_header;
    QLabel* m_title;
    QToolButton* m_refresh;
    QPushButton* m_addFolder;
    ProgressSpinner* m_addingSpinner;
    QWidget* m_rootPickerHolder;
    QWidget* m_banner;
    QLabel* m_bannerText;
    QVBoxLayout* m_bodyHolder;
    QWidget* m_body = nullptr;
    DesktopLocalFileGrid* m_grid = nullptr;
    // What the body shows, so a rebuild only replaces it when that changes.
    QString m_bodyKind;
};

}  // namespace pelmar
