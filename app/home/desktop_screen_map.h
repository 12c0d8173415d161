// Which screen each control of the signed-in window opens. The home window looks screens up here;
// a screen's own code registers its builder once, at start-up. Controls whose screen is not
// registered stay disabled.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "bridge/sync_core_records.h"

namespace pelmar {

class DesktopSessionController;
class SyncCoreBridge;

enum class DesktopScreen {
    remotePhotos,
    remoteMusic,
    remoteVideos,
    remoteDocuments,
    deviceSecurity,
    nasStatus,
    appSettings,
    mobileBackup,
    trash,
    shareCenter,
    folderSync,
    sharedFolderBrowser,
    // The folder sync screen's per-root pages.
    selectiveSync,
    fileVersions,
    rootSettings,
    duplicateFiles,
};

// What a screen is opened with. Each screen reads the fields it needs.
struct DesktopScreenArguments {
    DesktopSessionController* controller = nullptr;
    // The trash, selective sync, file versions and root settings: the sync core bridge and the
    // folder's root id.
    SyncCoreBridge* syncCore = nullptr;
    std::optional<QString> rootId;
    // The root settings: the root itself (its path is shown), beside `rootId`.
    std::optional<SyncRootInfo> root;
    // The shared folder browser and the share centre: the shared folder.
    std::optional<QString> folderPublicId;
    // The share centre, selective sync and file versions for one folder: its label beside `rootId`.
    std::optional<QString> rootLabel;
    // The folder sync screen's share action: opens the share centre, for a folder when given.
    std::function<void(std::optional<SyncRootInfo>)> openSharing;
    // Shows a further page above the screen (the shared folder browser's players and viewers).
    std::function<void(QWidget*)> openPage;
    // The folder sync screen's picker for a folder of this PC: the window's own, so that whatever
    // answers the window's picker also answers the page's. The system's picker when not set.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString title)> pickFolder;
};

using DesktopScreenBuilder = std::function<QWidget*(const DesktopScreenArguments&)>;

class DesktopScreenMap {
  public:
    // The process's map.
    static DesktopScreenMap& instance();

    void registerScreen(DesktopScreen screen, DesktopScreenBuilder builder);
    void unregisterScreen(DesktopScreen screen);
    bool has(DesktopScreen screen) const;
    // A new page for the screen, or none when it is not registered.
    QWidget* build(DesktopScreen screen, const DesktopScreenArguments& arguments) const;

  private:
    std::map<DesktopScreen, DesktopScreenBuilder> m_builders;
};

}  // namespace pelmar
