/*
 * Adapts the peer data-channel service to the session's `SessionPeerService` interface. The
 * constructor builds one shared `P2pDataChannelService` from the session's arguments and gives it
 * an end-to-end key manager for this device. That manager's key store works through the host
 * channel. The constructor then relays the service's six event signals as the interface's own
 * signals. Each asynchronous method copies the shared pointer into its coroutine frame before
 * starting the call, so the service stays alive while the call is awaited.
 */
#include "session/p2p_session_peer_service.h"

#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "platform/document_external_actions.h"
#include "platform/platform_secure_key_store.h"
#include "session/pelmar_api_client.h"

namespace pelmar {

P2pSessionPeerService::P2pSessionPeerService(PeerServiceArguments arguments) {
    // The client is dereferenced when it is handed to the service, so a null one is refused here
    // with `std::invalid_argument` before anything is built.
    if (arguments.api == nullptr) {
        throw std::invalid_argument("The peer service needs the session's API client.");
    }
    // The session has no provider of this PC's folders for peers yet: the service gets none.
    m_service = std::make_shared<P2pDataChannelService>(
        *arguments.api, arguments.deviceId, std::move(arguments.reRegisterDevice), nullptr,
        std::move(arguments.session), P2pDataChannelService::DeviceKeys{});
    m_service->useKeyManager(std::make_shared<E2eeKeyManager>(
        arguments.deviceId, PlatformSecureKeyStore(DocumentExternalActions(arguments.channel))));

    // A plain pointer for `connect`; Qt drops these connections by itself when either object is
    // destroyed.
    P2pDataChannelService* service = m_service.get();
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

// Returned as the base interface, so the session's service factories can hold it without knowing
// this type.
std::unique_ptr<SessionPeerService> P2pSessionPeerService::create(PeerServiceArguments arguments) {
    return std::make_unique<P2pSessionPeerService>(std::move(arguments));
}

QCoro::Task<> P2pSessionPeerService::start() {
    const auto service = m_service;
    // The task is created from the local copy `service` and awaited while that copy lives in this
    // frame; the same pattern repeats in each method below.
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

QSet<QString> P2pSessionPeerService::lanPeerDeviceIds() const {
    return {};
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
    // Passes the service's integer result through unchanged.
    co_return co_await std::move(approving);
}

// A synchronous read of the service's current state; the constructor always sets `m_service`, so
// no null check is needed.
bool P2pSessionPeerService::signalingRegistered() const {
    return m_service->isSignalingRegistered();
}

}  // namespace pelmar
