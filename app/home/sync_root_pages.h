// Registers the folder sync screen and the per-root sync pages (selective sync, file versions, trash,
// root settings) in the screen map, where the home window and the folder sync screen open them.
#pragma once

namespace pelmar {

void registerSyncRootPages();
void registerFolderSyncScreen();

}  // namespace pelmar
