/*
 * Gives each test a home inside a QTemporaryDir, which is removed with the HostHome. The
 * constructor creates the power-supply folder up front. services() points secure storage, the
 * auto-start entry and the power folder at subfolders, and shares the recording shell. The metered
 * and tray flags are copied when services() is called, so changing them afterwards does not reach
 * a window that was already built.
 */
#include "support/host_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace pelmar::host::testing {

HostHome::HostHome() {
    QDir().mkpath(powerFolder());
}

QString HostHome::path(const QString& relative) const {
    return m_dir.filePath(relative);
}

QString HostHome::write(const QString& relative, const QByteArray& content) const {
    const QString target = path(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    // A failed open or a short write returns an empty path instead of the target, so callers can
    // tell that the file is not all there.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return {};
    }
    return target;
}

HostServices HostHome::services(const QString& programPath) const {
    HostServices services;
    services.secureStorage = platform::SecureStorage(dataFolder());
    services.autoStart = platform::AutoStartEntry(configFolder(), programPath);
    services.powerSupplyFolder = powerFolder();
    // The flags are captured by value rather than through this, so the lambdas never refer back to
    // the HostHome object.
    const bool isMetered = metered;
    services.networkMetered = [isMetered] { return isMetered; };
    // The shell is shared, so the test keeps reading its requests after handing it to the window.
    services.shell = shell;
    const bool hasTray = trayAvailable;
    services.trayAvailable = [hasTray] { return hasTray; };
    return services;
}

QString uniqueChannelName() {
    // The static atomic counter numbers names across all tests in the process. The first call
    // gives "test.pelmar/host-1".
    static std::atomic<int> counter{0};
    return QStringLiteral("test.pelmar/host-%1").arg(++counter);
}

}  // namespace pelmar::host::testing
