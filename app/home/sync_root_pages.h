// Registers the folder sync screen and the per-root sync pages (selective sync, file versions, trash,
// root settings) in the screen map, where the home window and the folder sync screen open them.
#pragma once

#include <functional>

#include "sync/desktop_folder_sync_screen.h"

namespace pelmar {

class DesktopSessionController;

void registerSyncRootPages();
void registerFolderSyncScreen();

// What the folder sync screen opens for a root's actions: the registered page of that kind over `bridge`.
// The duplicate finder reads this PC's id, the account's devices and the peer service from `controller`.
std::function<QWidget*(DesktopFolderSyncScreen::RootPage, const SyncRootInfo&)> rootPageBuilder(
    SyncCoreBridge* bridge, DesktopSessionController* controller = nullptr);

}  // namespace pelmar
