/*
 * Registers the screen-map factories for the device security, NAS status and application settings
 * pages. Each factory builds its page from the session controller in the arguments, and returns
 * null instead of a page when that controller is missing. The device security page also needs the
 * peer service and a device id.
 */
#include "home/settings_pages.h"

#include <QPointer>

#include "home/desktop_screen_map.h"
#include "session/desktop_session_controller.h"
#include "settings/app_settings_screen.h"
#include "settings/device_security_screen.h"
#include "settings/nas_status_screen.h"

namespace pelmar {

void registerSettingsPages() {
    DesktopScreenMap& map = DesktopScreenMap::instance();
    // Only once this PC is registered: before that there is no peer service and no device id.
    map.registerScreen(DesktopScreen::deviceSecurity, [](const DesktopScreenArguments& arguments) -> QWidget* {
        DesktopSessionController* controller = arguments.controller;
        // The device id is dereferenced further down, so a missing id has to end the factory here.
        // A null controller or a missing peer service also ends it with no page.
        if (controller == nullptr || controller->p2p() == nullptr || !controller->deviceId()) {
            return nullptr;
        }
        DeviceSecurityScreen::Inputs inputs;
        inputs.peerService = controller->p2p();
        inputs.api = &controller->api();
        inputs.repository = &controller->deviceRepository();
        // The refresh callback goes to the screen and may be called after the session is
        // destroyed. The guarded pointer then reads null, and the refresh does nothing instead of
        // calling into a freed controller.
        QPointer<DesktopSessionController> session(controller);
        inputs.refreshDevices = [session]() -> QCoro::Task<> {
            if (session) {
                QCoro::Task<> refreshing = session->refreshDevices();
                co_await std::move(refreshing);
            }
        };
        inputs.devices = controller->devices();
        inputs.deviceId = *controller->deviceId();
        return new DeviceSecurityScreen(std::move(inputs));
    });
    map.registerScreen(DesktopScreen::nasStatus, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.controller == nullptr) {
            return nullptr;
        }
        return new NasStatusScreen(arguments.controller->api());
    });
    map.registerScreen(DesktopScreen::appSettings, [](const DesktopScreenArguments& arguments) -> QWidget* {
        if (arguments.controller == nullptr) {
            return nullptr;
        }
        // The settings page takes the controller by reference, which is why the null check above
        // is needed. openPage is passed through unchanged from the arguments.
        return new AppSettingsScreen(*arguments.controller, arguments.openPage);
    });
}

}  // namespace pelmar
