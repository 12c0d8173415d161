#include "platform/storage_space.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace pelmar::host::platform {

std::optional<qint64> availableStorageBytes(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return std::nullopt;
    }
    const QStorageInfo volume(path);
    if (!volume.isValid() || !volume.isReady()) {
        return std::nullopt;
    }
    const qint64 bytes = volume.bytesAvailable();
    return bytes < 0 ? std::nullopt : std::optional<qint64>(bytes);
}

}  // namespace pelmar::host::platform
