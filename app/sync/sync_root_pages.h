// Registers the per-root sync pages (selective sync, file versions, trash, root settings) in the screen map,
// where the home window and the folder sync screen open them for one root.
#pragma once

namespace pelmar {

void registerSyncRootPages();

}  // namespace pelmar
