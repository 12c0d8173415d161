// The session options of the tests that sign this PC in with the real peer service against the
// stand-in server: the real sync core library in `supportFolder`, a fixed wired PC named `hostName`,
// and no background sync, file provider, folder sync or phone backup of its own.
#pragma once

#include <QDir>
#include <QSet>
#include <QString>
#include <QUrl>
#include <optional>

#include "bridge/sync_core_bridge.h"
#include "session/desktop_session_controller.h"

namespace pelmar::testing {

inline DesktopSessionController::Options peerSessionOptions(const QUrl& server, const channel::MethodChannel& channel,
                                                            const QString& supportFolder, const QString& hostName) {
    DesktopSessionController::Options options = DesktopSessionController::Options::defaults(server);
    options.channel = channel;
    QDir().mkpath(supportFolder);
    const QString libraryFolder = qEnvironmentVariable("PELMAR_BIN_DIR");
    options.createSyncCore = [supportFolder, libraryFolder] {
        return SyncCoreBridge::create(supportFolder, libraryFolder);
    };
    options.platform.hostName = [hostName] { return hostName; };
    options.platform.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); };
    options.platform.appVersion = [] { return QStringLiteral("0.1.0"); };
    options.platform.connectionKinds = [] { return QSet<NetworkConnectionKind>{NetworkConnectionKind::ethernet}; };
    options.platform.wifiName = [] { return std::optional<QString>(); };
    options.backgroundSync = nullptr;
    options.services.fileProvider = nullptr;
    options.services.folderSync = nullptr;
    options.services.mobileBackup = nullptr;
    options.log = [](const QString&) {};
    return options;
}

}  // namespace pelmar::testing
