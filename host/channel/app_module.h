// How the host program starts the application module (data/app.so beside the program).
//
// The module exports one C symbol, `kAppEntrySymbol`, of type `AppEntryFunction`. The host calls it
// once, on the UI thread, after it has created its window and opened the channel, and before the
// event loop runs. The module fills the window, installs its handler for "trayAction" on the
// channel and starts its work from the event loop; it returns false when it cannot start, and the
// program then ends with exit code 1.
#pragma once

#include "channel/method_channel.h"

#include <QStringList>

class QMainWindow;

namespace pelmar::channel {

inline constexpr char kAppModuleFolder[] = "data";
inline constexpr char kAppModuleFile[] = "app.so";
inline constexpr char kAppEntrySymbol[] = "pelmar_app_main";

// `arguments` is the program's command line without the program itself.
using AppEntryFunction = bool (*)(QMainWindow& window, const MethodChannel& channel,
                                  const QStringList& arguments);

}  // namespace pelmar::channel
