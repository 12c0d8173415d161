/*
 * Registers four screen factories with the DesktopScreenMap singleton. Each one builds a new page
 * from DesktopScreenArguments, or returns nullptr when the arguments lack what that page needs.
 */
#include "sync/sync_root_pages.h"

#include "home/desktop_screen_map.h"
#include "session/desktop_session_controller.h"
#include "sync/desktop_file_versions_screen.h"
#include "sync/desktop_root_settings_screen.h"
#include "sync/desktop_selective_sync_screen.h"
#include "sync/trash_screen.h"

namespace pelmar {

void registerSyncRootPages() {
    DesktopScreenMap& map = DesktopScreenMap::instance();
    // Each page needs the session's sync core and the root; without them there is no page.
    map.registerScreen(DesktopScreen::trash, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        return new TrashScreen(*arguments.syncCore, *arguments.rootId);
    });
    map.registerScreen(DesktopScreen::selectiveSync, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        // The root id stands in as the label when no rootLabel is given.
        return new DesktopSelectiveSyncScreen(*arguments.syncCore, *arguments.rootId,
                                              arguments.rootLabel.value_or(*arguments.rootId));
    });
    map.registerScreen(DesktopScreen::fileVersions, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        return new DesktopFileVersionsScreen(*arguments.syncCore, *arguments.rootId,
                                             arguments.rootLabel.value_or(*arguments.rootId));
    });
    map.registerScreen(DesktopScreen::rootSettings, [](const DesktopScreenArguments& arguments) -> QWidget* {
        // This page needs the full root info rather than only its id.
        if (arguments.syncCore == nullptr || !arguments.root) {
            return nullptr;
        }
        // A copy of the root, so the sharing callback holds its own root after the arguments are
        // gone.
        const SyncRootInfo root = *arguments.root;
        DesktopRootSettingsScreen::Options options;
        // Without a controller, the options keep their default devices and local device id.
        if (arguments.controller != nullptr) {
            options.devices = arguments.controller->devices();
            options.localDeviceId = arguments.controller->deviceId();
        }
        if (arguments.openSharing) {
            // Set only when openSharing is given; the callback is copied along with the root, so
            // calling it later opens sharing for this root.
            options.manageSharing = [open = arguments.openSharing, root] { open(root); };
        }
        return new DesktopRootSettingsScreen(*arguments.syncCore, root, std::move(options));
    });
}

}  // namespace pelmar
