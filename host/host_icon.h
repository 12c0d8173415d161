// The program's icon, for the window and the tray.
#pragma once

#include <QIcon>

namespace pelmar::host {

QIcon pelmarIcon();

}  // namespace pelmar::host
