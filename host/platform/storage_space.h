// Free space of the volume that holds a path.
#pragma once

#include <QString>

#include <optional>

namespace pelmar::host::platform {

// The bytes that this user may still write on the volume holding `path` (reserved blocks and
// quotas left out); none when the path does not exist or the volume cannot be asked.
std::optional<qint64> availableStorageBytes(const QString& path);

}  // namespace pelmar::host::platform
