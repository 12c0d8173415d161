// Finding and loading the application module that the host program runs.
#pragma once

#include "channel/app_module.h"

#include <QString>

#include <optional>

namespace pelmar::host {

// The module's path: data/app.so in `programFolder`.
QString appModulePath(const QString& programFolder);

// Loads the module and finds its entry point; on failure `error` says what went wrong. The
// module stays loaded for the rest of the process.
std::optional<channel::AppEntryFunction> loadAppModule(const QString& programFolder, QString* error);

}  // namespace pelmar::host
