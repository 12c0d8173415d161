// The question whether this PC may join the account as one of its devices.
#pragma once

#include <QCoroTask>
#include <QString>

class QWidget;

namespace pelmar {

// Asks over `context` after its current frame was drawn; a tap outside does not close it. True
// only when the user chose to add the device: Cancel, a closed dialog or a screen that went away
// before the question could be shown all answer false.
QCoro::Task<bool> showDeviceRegistrationPrompt(QWidget* context, QString hostName);

}  // namespace pelmar
