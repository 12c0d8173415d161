/*
 * Registers screen-map factories for the per-root sync pages (trash, selective sync, file
 * versions, root settings, duplicate files) and for the folder sync screen. Each per-root factory
 * needs the sync core plus a root id or full root info from DesktopScreenArguments, and returns
 * null without them. When a session controller is present it only adds device names, device lists,
 * this PC's id or the peer fingerprint request. rootPageBuilder turns a root action of the folder
 * sync screen into a build call on the map. Those pages therefore come from the factories
 * registerSyncRootPages put there, while registerFolderSyncScreen hands that builder, together
 * with the sharing and remembered-folder callbacks, to the folder sync screen.
 */
#include "home/sync_root_pages.h"

#include <QPointer>

#include "home/desktop_screen_map.h"
#include "home/device_names.h"
#include "home/p2p_remote_file_transfers.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "session/desktop_session_controller.h"
#include "sync/desktop_folder_sync_screen.h"
#include "sync/desktop_file_versions_screen.h"
#include "sync/desktop_root_settings_screen.h"
#include "sync/desktop_selective_sync_screen.h"
#include "sync/duplicate_files_screen.h"
#include "sync/trash_screen.h"

namespace pelmar {
namespace {

// Maps a root action of the folder sync screen to the screen registered for it. The trash case
// breaks out of the switch on purpose, so every path, including a value outside the listed ones,
// ends at the final return of trash.
DesktopScreen rootPageScreen(DesktopFolderSyncScreen::RootPage kind) {
    switch (kind) {
        case DesktopFolderSyncScreen::RootPage::selectiveSync:
            return DesktopScreen::selectiveSync;
        case DesktopFolderSyncScreen::RootPage::fileVersions:
            return DesktopScreen::fileVersions;
        case DesktopFolderSyncScreen::RootPage::duplicateFiles:
            return DesktopScreen::duplicateFiles;
        case DesktopFolderSyncScreen::RootPage::trash:
            break;
    }
    return DesktopScreen::trash;
}

}  // namespace

void registerSyncRootPages() {
    DesktopScreenMap& map = DesktopScreenMap::instance();
    // Each page needs the session's sync core and the root; without them there is no page.
    map.registerScreen(DesktopScreen::trash, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        TrashScreen::DeviceNames names;
        // The name lookup is set only when a session is given; otherwise names stays empty. The
        // lambda captures the raw controller pointer, so the controller must outlive the trash
        // screen that holds the lookup.
        if (const DesktopSessionController* controller = arguments.controller) {
            names = [controller](const QString& id) { return deviceDisplayName(*controller, id); };
        }
        return new TrashScreen(*arguments.syncCore, *arguments.rootId, std::move(names));
    });
    map.registerScreen(DesktopScreen::selectiveSync, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        // When the arguments carry no label, the root's id is shown in its place. For example, a
        // root opened by id alone is titled with that id.
        return new DesktopSelectiveSyncScreen(*arguments.syncCore, *arguments.rootId,
                                              arguments.rootLabel.value_or(*arguments.rootId));
    });
    map.registerScreen(DesktopScreen::fileVersions, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.rootId) {
            return nullptr;
        }
        DesktopFileVersionsScreen::DeviceNames names;
        if (const DesktopSessionController* controller = arguments.controller) {
            names = [controller](const QString& id) { return deviceDisplayName(*controller, id); };
        }
        return new DesktopFileVersionsScreen(*arguments.syncCore, *arguments.rootId,
                                             arguments.rootLabel.value_or(*arguments.rootId), std::move(names));
    });
    map.registerScreen(DesktopScreen::rootSettings, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.syncCore == nullptr || !arguments.root) {
            return nullptr;
        }
        // The root is copied out of the optional, so that manageSharing can capture it by value.
        // The callback then keeps working after the arguments that carried the root are gone.
        const SyncRootInfo root = *arguments.root;
        DesktopRootSettingsScreen::Options options;
        if (arguments.controller != nullptr) {
            options.devices = arguments.controller->devices();
            options.localDeviceId = arguments.controller->deviceId();
        }
        if (arguments.openSharing) {
            // manageSharing is filled only when the caller supplied openSharing. Otherwise the
            // option stays an empty function.
            options.manageSharing = [open = arguments.openSharing, root] { open(root); };
        }
        return new DesktopRootSettingsScreen(*arguments.syncCore, root, std::move(options));
    });
    map.registerScreen(DesktopScreen::duplicateFiles, [](const DesktopScreenArguments& arguments) -> QWidget* {
        // The scan counts this PC's copies by its device id: without a signed-in device there is none.
        const DesktopSessionController* controller = arguments.controller;
        if (arguments.syncCore == nullptr || !arguments.root || controller == nullptr ||
            !controller->deviceId()) {
            return nullptr;
        }
        DuplicateFilesScreen::FingerprintRequest request;
        // Without a peer service, request stays an empty function and the screen is built without
        // it.
        if (controller->p2p() != nullptr) {
            QPointer<const DesktopSessionController> session(controller);
            request = [session](QString deviceId, QString rootId) -> QCoro::Task<QJsonObject> {
                // The peer files are read again on each request, through a guarded pointer. A
                // session that has been destroyed by then, or one with no request channel, fails
                // the request with the peer-offline error rather than using an object from an
                // earlier call.
                const PeerFiles files = session ? sessionPeerFiles(*session) : PeerFiles();
                if (!files.requests) {
                    throw P2pException(p2p_errors::kPeerOffline, p2p_errors::kPeerOfflineMessage);
                }
                auto requesting = files.requests->requestDuplicateFingerprints(deviceId, rootId);
                co_return co_await std::move(requesting);
            };
        }
        return new DuplicateFilesScreen(*arguments.syncCore, *controller->deviceId(), *arguments.root,
                                        controller->devices(), std::move(request));
    });
}

// Captures the bridge as a raw pointer and the controller through a guard. Each call fills a fresh
// DesktopScreenArguments with the root's id, label and full info, then builds the screen for the
// action's kind through the map. A controller destroyed in the meantime reaches the factories as
// null: the duplicate finder then returns no page, and trash and file versions lose only their
// device names.
std::function<QWidget*(DesktopFolderSyncScreen::RootPage, const SyncRootInfo&)> rootPageBuilder(
    SyncCoreBridge* bridge, DesktopSessionController* controller) {
    QPointer<DesktopSessionController> session(controller);
    return [bridge, session](DesktopFolderSyncScreen::RootPage kind, const SyncRootInfo& root) -> QWidget* {
        DesktopScreenArguments page;
        page.controller = session.data();
        page.syncCore = bridge;
        page.rootId = root.id;
        page.rootLabel = root.label();
        page.root = root;
        return DesktopScreenMap::instance().build(rootPageScreen(kind), page);
    };
}

// This factory has no null check, so the folder sync screen is built even when there is no sync
// core and no session. Only the options that depend on the session are skipped when the controller
// is null.
void registerFolderSyncScreen() {
    DesktopScreenMap::instance().registerScreen(
        DesktopScreen::folderSync, [](const DesktopScreenArguments& arguments) -> QWidget* {
            DesktopFolderSyncScreen::Options options;
            options.openPage = arguments.openPage;
            options.pickFolder = arguments.pickFolder;
            DesktopSessionController* controller = arguments.controller;
            options.buildRootPage = rootPageBuilder(arguments.syncCore, controller);
            if (arguments.openSharing) {
                options.openSharing = [open = arguments.openSharing](SyncRootInfo root) { open(root); };
            }
            if (controller != nullptr) {
                options.devices = controller->devices();
                options.deviceId = controller->deviceId();
                QPointer<DesktopSessionController> session(controller);
                // Both remembered-folder callbacks hold a guard and do nothing once the session is
                // gone. The screen can therefore call them at any point in its life.
                options.replacePath = [session](QString oldPath, QString newPath) -> QCoro::Task<> {
                    if (session) {
                        auto replacing = session->replaceRememberedFolderPath(oldPath, newPath);
                        co_await std::move(replacing);
                    }
                };
                options.forgetFolder = [session](SyncRootInfo root) -> QCoro::Task<> {
                    if (session) {
                        auto forgetting = session->removeRememberedFolder(root);
                        co_await std::move(forgetting);
                    }
                };
            }
            return new DesktopFolderSyncScreen(arguments.syncCore, std::move(options));
        });
}

}  // namespace pelmar
