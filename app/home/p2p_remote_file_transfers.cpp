/*
 * Runs the drag, drop and browser transfers over a peer service fetched from the source function
 * on every call. `service()` calls the source and throws the peer-offline `P2pException` when the
 * result has no request channel. Each coroutine then keeps a shared pointer to the part it needs
 * until its wait ends.
 */
#include "home/p2p_remote_file_transfers.h"

#include "files/file_transfers.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "session/desktop_session_controller.h"

namespace pelmar {

PeerFiles sessionPeerFiles(const DesktopSessionController& controller) {
    return controller.peerFiles();
}

P2pRemoteFileTransfers::P2pRemoteFileTransfers(ServiceSource source) : m_source(std::move(source)) {}

// An empty source yields a default `PeerFiles`, so a missing source and a service without requests
// end in the same offline error.
PeerFiles P2pRemoteFileTransfers::service() const {
    PeerFiles service = m_source ? m_source() : PeerFiles();
    if (!service.requests) {
        throw P2pException(p2p_errors::kPeerOffline, p2p_errors::kPeerOfflineMessage);
    }
    return service;
}

// Each coroutine holds its service in a local before its first wait and never touches `this` after
// it: the caller may drop this object while a transfer runs.
QCoro::Task<QList<RemoteEntry>> P2pRemoteFileTransfers::listEntries(QString path, QString deviceId,
                                                                    bool recursive, QString rootId) {
    const std::shared_ptr<RemoteFileProtocol> service = this->service().requests;
    auto listing = service->listEntries(path, deviceId, recursive, rootId);
    co_return co_await std::move(listing);
}

QCoro::Task<QString> P2pRemoteFileTransfers::download(RemoteEntry entry, QString deviceId, QString rootId) {
    const std::shared_ptr<FileTransfers> service = this->service().transfers;
    // The call is tagged with the fixed purpose "download".
    auto downloading = service->downloadFor(entry, deviceId, QStringLiteral("download"), rootId);
    co_return co_await std::move(downloading);
}

QCoro::Task<> P2pRemoteFileTransfers::upload(qint64 dateTakenMs, QString fileName, QString localPath,
                                             QString deviceId, QString relativeDirectory, QString rootId) {
    const std::shared_ptr<FileTransfers> service = this->service().transfers;
    auto uploading = service->upload(dateTakenMs, fileName, localPath, deviceId, relativeDirectory, rootId);
    co_await std::move(uploading);
}

}  // namespace pelmar
