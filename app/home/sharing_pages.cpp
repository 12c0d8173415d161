/*
 * Builds the share centre page for the home window. shareCenterControllerFor gathers the session's
 * API client, device id, shared folders and this PC's sync roots into a new controller.
 * shareCenterPage builds a page over that controller and makes the page its Qt parent.
 * registerSharingPages joins the two steps in the screen map's share centre factory, so each
 * opening gets a new controller that lives and dies with its page.
 */
#include "home/sharing_pages.h"

#include <QPointer>

#include "bridge/sync_core_bridge.h"
#include "home/desktop_screen_map.h"
#include "session/desktop_session_controller.h"
#include "sharing/share_center_controller.h"
#include "sharing/share_center_screen.h"
#include "sharing/share_sheet.h"

namespace pelmar {

std::unique_ptr<ShareCenterController> shareCenterControllerFor(DesktopSessionController& session) {
    // The device id is dereferenced when the controller is made, so an unregistered PC gets no
    // controller here. Through the factory, it then gets no page either.
    if (!session.deviceId()) {
        return nullptr;
    }
    QList<SyncRootInfo> roots;
    if (const std::shared_ptr<SyncCoreBridge> core = session.syncCore()) {
        try {
            // A listRoots call that throws leaves roots empty. The controller is still made: a
            // missing or failing sync core costs only the root list.
            roots = core->listRoots();
        } catch (const std::exception&) {
            // Without the sync core the centre still joins and manages folders; it lists no roots.
        }
    }
    // The refresh callback may run while the page is open, after the session has gone. The guarded
    // pointer turns it into a no-op in that case.
    QPointer<DesktopSessionController> weak(&session);
    return std::make_unique<ShareCenterController>(session.api(), *session.deviceId(), session.sharedFolders(),
                                                   roots, [weak]() -> QCoro::Task<> {
                                                       if (weak) {
                                                           QCoro::Task<> refreshing = weak->refreshDevices();
                                                           co_await std::move(refreshing);
                                                       }
                                                   });
}

QWidget* shareCenterPage(std::unique_ptr<ShareCenterController> controller) {
    auto* page = new ShareCenterScreen(*controller, systemShareSheet());
    // Hands ownership from the smart pointer to Qt. release stops the unique_ptr from deleting the
    // controller, and setParent makes the page delete it along with itself. The page was already
    // built over *controller, so the controller exists for as long as the page does.
    controller.release()->setParent(page);
    return page;
}

void registerSharingPages() {
    DesktopScreenMap::instance().registerScreen(
        DesktopScreen::shareCenter, [](const DesktopScreenArguments& arguments) -> QWidget* {
            if (arguments.controller == nullptr) {
                return nullptr;
            }
            std::unique_ptr<ShareCenterController> controller = shareCenterControllerFor(*arguments.controller);
            return controller ? shareCenterPage(std::move(controller)) : nullptr;
        });
}

}  // namespace pelmar
