// Replacing a file so that a crash leaves either the old or the new content, never a mix.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace pelmar::host::platform {

// Writes `data` to a new file beside `path` with the permission bits `mode`, flushes it to disk,
// renames it over `path` and flushes the folder. On failure nothing at `path` has changed and
// `error` (when given) holds the system's text.
bool writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode, QString* error = nullptr);

}  // namespace pelmar::host::platform
