// The session's peer service on the application's real peer stack: the peer link
// (`P2pDataChannelService`) with this device's end-to-end key manager, seen through the session
// controller's `SessionPeerService`, and the file protocols above the link (`PeerFiles`).
#pragma once

#include <memory>

#include "api/session_services.h"
#include "files/peer_files.h"
#include "files/session_service_factories.h"

namespace pelmar {

class P2pDataChannelService;

class P2pSessionPeerService : public SessionPeerService {
    Q_OBJECT

  public:
    // Builds the service for `arguments.deviceId` over `arguments.api` (which must outlive it). The
    // keys live in the host's secure storage reached through `arguments.channel`.
    explicit P2pSessionPeerService(PeerServiceArguments arguments);
    ~P2pSessionPeerService() override;

    // The factory that the session's default options use: the service with its file protocols.
    static PeerServiceParts create(PeerServiceArguments arguments);

    QCoro::Task<> start() override;
    QCoro::Task<> close() override;
    QCoro::Task<> logoutDevice() override;
    // This PC does not discover devices on the local network yet, so no device is ever reachable
    // there: the set is empty and `lanPeerEvents` never fires. The controller then counts every
    // device as reachable only through the server.
    QSet<QString> lanPeerDeviceIds() const override;
    QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice> devices, QList<SharedFolder> sharedFolders,
                                           bool force = false) override;
    QCoro::Task<int> approvePendingSameAccountDevices() override;
    bool signalingRegistered() const override;
    QCoro::Task<QList<PendingDeviceApproval>> listPendingDeviceApprovals() override;
    QCoro::Task<> approveDevice(QJsonObject request) override;
    QCoro::Task<> revokeDevice(QString deviceId) override;
    QCoro::Task<QString> createRecoveryKey() override;

    // The peer link, for the screens and layers that need more than the session does.
    P2pDataChannelService& service() const { return *m_service; }
    std::shared_ptr<P2pDataChannelService> sharedService() const { return m_service; }
    // The file protocols above the link; each may outlive this object in a call in flight.
    const PeerFiles& files() const { return m_files; }

  private:
    // Kept alive by every call in flight, so that a call ending after the controller dropped this
    // object does not touch freed memory.
    std::shared_ptr<P2pDataChannelService> m_service;
    PeerFiles m_files;
};

}  // namespace pelmar
