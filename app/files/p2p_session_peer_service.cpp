/*
 * Builds the session's peer service: the peer link with its end-to-end key manager, the file
 * protocols over the link's frame table, and the forwarding of the link's signals to the
 * controller's interface. Each public call is handed on to the link. Each coroutine first copies
 * the shared link into its own frame, so the link stays alive until the call ends even if this
 * object is destroyed while it waits. The file protocols hold the provider and the link through
 * their keep-alive, so both may outlive the service.
 */
#include "files/p2p_session_peer_service.h"

#include "files/desktop_p2p_file_provider.h"
#include "files/file_transfers.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "platform/document_external_actions.h"
#include "platform/platform_secure_key_store.h"
#include "api/pelmar_api_client.h"

namespace pelmar {

namespace {

// Transfers look another device's keys up through the link's device keys (the link holds nothing of
// the transfers, so they may keep it).
FileTransfers::PeerKeyLookup peerKeyLookupOf(std::shared_ptr<P2pDataChannelService> link) {
    // The lambda returns a coroutine. Its captures belong to the lambda object, which may be gone
    // before the coroutine resumes, so the link is copied into the coroutine frame before the
    // first suspension.
    return [link](QString deviceId, std::optional<QString> folder) -> QCoro::Task<QJsonObject> {
        const std::shared_ptr<P2pDataChannelService> service = link;
        auto lookingUp = service->deviceKey(deviceId, folder);
        co_return co_await std::move(lookingUp);
    };
}

}  // namespace

P2pSessionPeerService::P2pSessionPeerService(PeerServiceArguments arguments) {
    // Checked before anything is built, since the link and the file protocols both take the client
    // by reference.
    if (arguments.api == nullptr) {
        throw std::invalid_argument("The peer service needs the session's API client.");
    }
    // The provider of this PC's folders, when the session has one, lives as long as the service
    // that answers peers with it.
    std::shared_ptr<SessionFileProvider> fileProvider = std::move(arguments.fileProvider);
    // `dynamic_cast` gives null when the session has no provider or one of another type. The
    // protocols are then built with a null provider.
    auto* provider = dynamic_cast<DesktopP2pFileProvider*>(fileProvider.get());
    m_service = std::make_shared<P2pDataChannelService>(*arguments.api, arguments.deviceId,
                                                        std::move(arguments.reRegisterDevice),
                                                        std::move(arguments.session),
                                                        P2pDataChannelService::DeviceKeys{});
    // One key manager is shared by the link and the transfers, so both use the same keys of this
    // device.
    auto keys = std::make_shared<E2eeKeyManager>(
        arguments.deviceId, PlatformSecureKeyStore(DocumentExternalActions(arguments.channel)));
    m_service->useKeyManager(keys);
    // The protocols keep the link's frame table: they live with the link as well as the provider.
    m_files = PeerFiles::build(m_service->frameHandlers(), m_service->sessionSource(), *arguments.api,
                               arguments.deviceId, provider,
                               std::make_shared<std::pair<std::shared_ptr<SessionFileProvider>,
                                                          std::shared_ptr<P2pDataChannelService>>>(
                                   fileProvider, m_service));
    // `build` leaves `link` empty, so it is set here once the protocols exist.
    m_files.link = m_service;
    m_files.transfers->useKeyManager(keys);
    m_files.transfers->usePeerKeyLookup(peerKeyLookupOf(m_service));
    // The transfers only receive a support folder when one was given.
    if (!arguments.supportFolder.isEmpty()) {
        m_files.transfers->useSupportFolder(arguments.supportFolder);
    }
    m_files.transfers->clearFinishedDownloads();

    P2pDataChannelService* service = m_service.get();
    // Each link signal is re-emitted as the signal of the same name on `SessionPeerService`. With
    // `this` as the context object, Qt drops these connections when this object is destroyed.
    connect(service, &P2pDataChannelService::signalingRegisteredEvents, this,
            &SessionPeerService::signalingRegisteredEvents);
    connect(service, &P2pDataChannelService::signalingRegisteredChanged, this,
            &SessionPeerService::signalingRegisteredChanged);
    connect(service, &P2pDataChannelService::deviceCatalogEvents, this,
            &SessionPeerService::deviceCatalogEvents);
    connect(service, &P2pDataChannelService::currentDeviceRemovedEvents, this,
            &SessionPeerService::currentDeviceRemovedEvents);
    connect(service, &P2pDataChannelService::mobileBackupRequestEvents, this,
            &SessionPeerService::mobileBackupRequestEvents);
    connect(service, &P2pDataChannelService::lanPeerEvents, this, &SessionPeerService::lanPeerEvents);
}

P2pSessionPeerService::~P2pSessionPeerService() = default;

PeerServiceParts P2pSessionPeerService::create(PeerServiceArguments arguments) {
    // The files are copied out before the unique pointer is moved into the result. The copy shares
    // the same protocol objects.
    auto service = std::make_unique<P2pSessionPeerService>(std::move(arguments));
    PeerFiles files = service->files();
    return {std::move(service), std::move(files)};
}

QCoro::Task<> P2pSessionPeerService::start() {
    const auto service = m_service;
    QCoro::Task<> starting = service->start();
    co_await std::move(starting);
}

QCoro::Task<> P2pSessionPeerService::close() {
    const auto service = m_service;
    QCoro::Task<> closing = service->close();
    co_await std::move(closing);
}

QCoro::Task<> P2pSessionPeerService::logoutDevice() {
    const auto service = m_service;
    QCoro::Task<> loggingOut = service->logoutDevice();
    co_await std::move(loggingOut);
}

// Answered straight from the link. Nothing is awaited here, so no local copy of the link is
// needed.
QSet<QString> P2pSessionPeerService::lanPeerDeviceIds() const {
    return m_service->lanPeerDeviceIds();
}

QCoro::Task<> P2pSessionPeerService::refreshLanAuthorizations(QList<CloudDevice> devices,
                                                              QList<SharedFolder> sharedFolders, bool force) {
    const auto service = m_service;
    QCoro::Task<> refreshing =
        service->refreshLanAuthorizations(std::move(devices), std::move(sharedFolders), force);
    co_await std::move(refreshing);
}

QCoro::Task<int> P2pSessionPeerService::approvePendingSameAccountDevices() {
    const auto service = m_service;
    QCoro::Task<int> approving = service->approvePendingSameAccountDevices();
    // The number comes unchanged from the link's approval of same-account devices.
    co_return co_await std::move(approving);
}

bool P2pSessionPeerService::signalingRegistered() const {
    return m_service->isSignalingRegistered();
}

QCoro::Task<QList<PendingDeviceApproval>> P2pSessionPeerService::listPendingDeviceApprovals() {
    const auto service = m_service;
    QCoro::Task<QList<PendingDeviceApproval>> listing = service->checkPendingDeviceApprovals();
    co_return co_await std::move(listing);
}

QCoro::Task<> P2pSessionPeerService::approveDevice(QJsonObject request) {
    const auto service = m_service;
    QCoro::Task<> approving = service->approveCheckedDevice(std::move(request));
    co_await std::move(approving);
}

QCoro::Task<> P2pSessionPeerService::revokeDevice(QString deviceId) {
    const auto service = m_service;
    QCoro::Task<> revoking = service->revokeDevice(std::move(deviceId));
    co_await std::move(revoking);
}

QCoro::Task<QString> P2pSessionPeerService::createRecoveryKey() {
    const auto service = m_service;
    QCoro::Task<QString> creating = service->createRecoveryKey();
    co_return co_await std::move(creating);
}

}  // namespace pelmar
