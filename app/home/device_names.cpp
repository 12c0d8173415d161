/*
 * Maps a device id to the name people read: this PC by host name plus the translated "this device"
 * tag, a listed device by its name, anything else by the id.
 */
#include "home/device_names.h"

#include <QHostInfo>

#include "l10n/app_strings.h"
#include "session/desktop_session_controller.h"

namespace pelmar {

QString deviceDisplayName(const DesktopSessionController& controller, const QString& deviceId) {
    const QString thisDevice = AppStrings::current().text(QStringLiteral("thisDevice"));
    if (controller.deviceId() && *controller.deviceId() == deviceId) {
        return QHostInfo::localHostName() + QStringLiteral(" (") + thisDevice + QLatin1Char(')');
    }
    for (const CloudDevice& device : controller.devices()) {
        // A listed device whose name is blank or only spaces falls through to the raw id.
        if (device.devicePublicId == deviceId && !device.displayName.trimmed().isEmpty()) {
            return device.displayName;
        }
    }
    return deviceId;
}

}  // namespace pelmar
