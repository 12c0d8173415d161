// The factories the session controller builds its services with, and what each is handed. They sit
// above the file protocols so that a service reaches the protocols it uses (`PeerFiles`) by being
// given them, never by asking the session's peer service what class it really is.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>

#include "api/session_services.h"
#include "files/peer_files.h"

namespace pelmar {

// A built peer service and the file protocols that run on its link; the protocols are empty where
// the service has no link of ours (a test's recording service).
struct PeerServiceParts {
    std::unique_ptr<SessionPeerService> service;
    PeerFiles files;
};

struct FolderSyncArguments {
    std::shared_ptr<SyncCoreBridge> syncCore;
    DevicesSource devices;
    QString deviceId;
    // The transfers of the session's peer link carry the folder sync.
    PeerFiles peers;
};

struct MobileBackupArguments {
    DevicesSource devices;
    std::function<QCoro::Task<>(MobileBackupConfiguration)> publish;
    // The protocols of the session's current peer link (empty while there is none).
    std::function<PeerFiles()> peers;
    // The host program's channel, whose secure storage keeps the backup's settings.
    channel::MethodChannel channel{QString::fromLatin1(channel::kHostChannelName)};
};

struct SessionServiceFactories {
    std::function<std::shared_ptr<SessionFileProvider>(FileProviderArguments)> fileProvider;
    std::function<PeerServiceParts(PeerServiceArguments)> peerService;
    std::function<std::unique_ptr<SessionFolderSync>(FolderSyncArguments)> folderSync;
    std::function<std::unique_ptr<SessionMobileBackup>(MobileBackupArguments)> mobileBackup;
};

}  // namespace pelmar
