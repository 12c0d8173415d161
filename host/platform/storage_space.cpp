/*
 * Reports the free bytes for a path. It prefers QStorageInfo and falls back to statvfs on the path
 * itself when that view is invalid, not ready or negative.
 */
#include "platform/storage_space.h"

#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

#include <limits>

namespace pelmar::host::platform {

namespace {

// Blocks free for unprivileged users times the fragment size, which is what statvfs counts in.
std::optional<qint64> bytesAvailableFromFileSystem(const QString& path) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) {
        return std::nullopt;
    }
    // The product is computed in unsigned long long and clamped to the qint64 maximum if it goes
    // beyond it.
    const unsigned long long bytes =
        static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())) {
        return std::numeric_limits<qint64>::max();
    }
    return static_cast<qint64>(bytes);
}

}  // namespace

std::optional<qint64> availableStorageBytes(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return std::nullopt;
    }
    // The one-argument form builds the QStorageInfo and delegates to the overload below.
    return availableStorageBytes(path, QStorageInfo(path));
}

std::optional<qint64> availableStorageBytes(const QString& path, const QStorageInfo& volume) {
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return std::nullopt;
    }
    if (volume.isValid() && volume.isReady()) {
        const qint64 bytes = volume.bytesAvailable();
        // A negative count is treated as unknown, so the statvfs fallback is used.
        if (bytes >= 0) {
            return bytes;
        }
    }
    return bytesAvailableFromFileSystem(path);
}

}  // namespace pelmar::host::platform
