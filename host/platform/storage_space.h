// Free space of the volume that holds a path.
#pragma once

#include <QStorageInfo>
#include <QString>

#include <optional>

namespace pelmar::host::platform {

// The bytes that this user may still write on the volume holding `path` (reserved blocks and
// quotas left out); none when the path does not exist or the volume cannot be asked.
std::optional<qint64> availableStorageBytes(const QString& path);

// The same, with the mount table's view of the volume given: when it names no usable mount (a
// chroot or build sandbox whose root is no mount point), the file system is asked about the path
// itself.
std::optional<qint64> availableStorageBytes(const QString& path, const QStorageInfo& volume);

}  // namespace pelmar::host::platform
