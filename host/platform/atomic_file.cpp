/*
 * Wraps the engine's durable replace routine for Qt callers: the path becomes an absolute,
 * file-system-encoded name, the bytes go in as a view, and a thrown system error becomes a false
 * return with its text.
 */
#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <string_view>
#include <system_error>

#include "engine/support/durable_file.h"

namespace pelmar::host::platform {

bool writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode, QString* error) {
    const QByteArray target = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    try {
        durable_file::replace_file(target.toStdString(),
                                   std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                                   mode);
        return true;
    } catch (const std::system_error& failure) {
        // Only std::system_error is caught, and its error code's message becomes the text.
        if (error) {
            *error = QString::fromLocal8Bit(failure.code().message().c_str());
        }
        return false;
    }
}

}  // namespace pelmar::host::platform
