// The application's own log: one "[TAG] key=value" line per call on standard output.
//
// Lines never carry a token or a password. Tests may take the lines instead, to check what the
// program reports.
#pragma once

#include <QString>
#include <functional>

namespace pelmar {

void appLog(const QString& line);

using AppLogSink = std::function<void(const QString&)>;
// Sends every later line to `sink` (standard output again when it is empty); returns the sink it
// replaces.
AppLogSink setAppLogSink(AppLogSink sink);

}  // namespace pelmar
