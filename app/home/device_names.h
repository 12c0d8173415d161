// The names people read for devices that the data names by id: the account's device list gives
// each device's name, and this PC reads as its host name and "this device". Ids stay on the wire.
#pragma once

#include <QString>

namespace pelmar {

class DesktopSessionController;

// The device's name; the id itself for a device the account does not list (yet).
QString deviceDisplayName(const DesktopSessionController& controller, const QString& deviceId);

}  // namespace pelmar
