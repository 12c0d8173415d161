// The peer service's end-to-end key members: each one hands the work to the device key coordinator
// of this service's key manager, with the service's own API client, device id and session.
#include <QPointer>

#include "common/json_reader.h"
#include "peer/device_key_coordinator.h"
#include "peer/e2ee_errors.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_client.h"

namespace pelmar {

namespace {

// A call keeps the key manager and its coordinator alive to its end, even when the service is
// closed and dropped while the call waits for the server.
DeviceKeyCoordinator& coordinatorOf(const std::shared_ptr<DeviceKeyCoordinator>& coordinator) {
    if (!coordinator) {
        throw E2eeStateError(QStringLiteral("The peer service has no device keys."));
    }
    return *coordinator;
}

}  // namespace

void P2pDataChannelService::useKeyManager(std::shared_ptr<E2eeKeyManager> keys) {
    m_keyManager = std::move(keys);
    m_keyCoordinator = std::make_shared<DeviceKeyCoordinator>(*m_keyManager, m_api, m_deviceId, m_session);
    // A revocation comes over the registered socket; while it is down, every transfer asks the server.
    m_keyCoordinator->setRevocationsHeard(
        [self = QPointer<P2pDataChannelService>(this)] { return self && self->m_registered; });
    // A revoked device's sessions end with it: nothing more may pass on a link its old key set up.
    m_keyCoordinator->setSessionCloser(
        [self = QPointer<P2pDataChannelService>(this)](QString deviceId, QString) -> QCoro::Task<> {
            if (self) {
                QCoro::Task<> closing = self->closeConnectionsForDevice(std::move(deviceId));
                co_await std::move(closing);
            }
        });
    if (!m_deviceKeys.initialize) {
        m_deviceKeys.initialize = [keys = m_keyManager] { return keys->initialize(); };
    }
    if (!m_deviceKeys.initializeAndRegister) {
        m_deviceKeys.initializeAndRegister = [keys = m_keyManager, api = &m_api]() -> QCoro::Task<> {
            QCoro::Task<QJsonObject> registering = keys->initializeAndRegister(*api);
            co_await std::move(registering);
        };
    }
}

QCoro::Task<QList<QJsonObject>> P2pDataChannelService::listPendingDeviceApprovals() {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<QList<QJsonObject>> listing = coordinatorOf(coordinator).listPendingDeviceApprovals();
    co_return co_await std::move(listing);
}

QCoro::Task<> P2pDataChannelService::approveDevice(QJsonObject request) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<> approving = coordinatorOf(coordinator).approveDevice(std::move(request));
    co_await std::move(approving);
}

QCoro::Task<QList<PendingDeviceApproval>> P2pDataChannelService::checkPendingDeviceApprovals() {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<QList<PendingDeviceApproval>> listing = coordinatorOf(coordinator).checkPendingDeviceApprovals();
    co_return co_await std::move(listing);
}

QCoro::Task<> P2pDataChannelService::approveCheckedDevice(QJsonObject request) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<> approving = coordinatorOf(coordinator).approveCheckedDevice(std::move(request));
    co_await std::move(approving);
}

QCoro::Task<int> P2pDataChannelService::approvePendingSameAccountDevices() {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<int> approving = coordinatorOf(coordinator).approvePendingSameAccountDevices();
    co_return co_await std::move(approving);
}

QCoro::Task<> P2pDataChannelService::revokeDevice(QString deviceId) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<> revoking = coordinatorOf(coordinator).revokeDevice(std::move(deviceId));
    co_await std::move(revoking);
}

QCoro::Task<QString> P2pDataChannelService::createRecoveryKey() {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<QString> creating = coordinatorOf(coordinator).createRecoveryKey();
    co_return co_await std::move(creating);
}

QCoro::Task<QJsonObject> P2pDataChannelService::deviceKey(QString peerDeviceId,
                                                           std::optional<QString> folderPublicId) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<QJsonObject> lookingUp =
        coordinatorOf(coordinator).deviceKey(std::move(peerDeviceId), std::move(folderPublicId));
    co_return co_await std::move(lookingUp);
}

QCoro::Task<> P2pDataChannelService::cacheAuthorization(QString peerDeviceId,
                                                         std::optional<QString> folderPublicId,
                                                         QJsonObject permissions) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<> caching =
        coordinatorOf(coordinator)
            .cacheAuthorization(std::move(peerDeviceId), std::move(folderPublicId), std::move(permissions));
    co_await std::move(caching);
}

QCoro::Task<> P2pDataChannelService::cacheConnectionGrant(QString peerDeviceId,
                                                          std::optional<QString> folderPublicId,
                                                          bool sameAccount, QJsonValue permissions) {
    // A whole-device grant stands for a device of this account (a LAN session under it counts as
    // one), so only a connection the server called same-account may leave one behind.
    if (!m_keyCoordinator || (!folderPublicId && !sameAccount)) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    try {
        QCoro::Task<> caching = cacheAuthorization(
            peerDeviceId, folderPublicId, permissions.isObject() ? permissions.toObject() : QJsonObject());
        co_await std::move(caching);
    } catch (...) {
        if (self) {
            log(QStringLiteral("[DEVICE_LAN] grant caching failed peer=%1 root=%2 error=%3")
                    .arg(peerDeviceId, folderPublicId.value_or(QStringLiteral("*")),
                         p2pErrorText(std::current_exception())));
        }
    }
}

QCoro::Task<> P2pDataChannelService::refreshLanAuthorizations(QList<CloudDevice> devices,
                                                              QList<SharedFolder> sharedFolders, bool force) {
    const auto keys = m_keyManager;
    const auto coordinator = m_keyCoordinator;
    QCoro::Task<> refreshing =
        coordinatorOf(coordinator)
            .refreshLanAuthorizations(std::move(devices), std::move(sharedFolders), force);
    co_await std::move(refreshing);
}

QCoro::Task<> P2pDataChannelService::handleDeviceKeyRevoked(QJsonObject message) {
    const QString deviceId = json::requireString(message, QStringLiteral("deviceId"));
    if (m_keyCoordinator) {
        m_keyCoordinator->forgetPeerKeys(deviceId);
    }
    QPointer<P2pDataChannelService> self(this);
    const auto keys = m_keyManager;
    std::exception_ptr failure;
    if (keys) {  // without a key manager this service never stored a grant
        try {
            QCoro::Task<> forgetting = keys->revokeAllLanPeerGrants(deviceId);
            co_await std::move(forgetting);
        } catch (...) {
            failure = std::current_exception();  // the sessions still end; the failure is logged
        }
    }
    if (self) {
        QCoro::Task<> ending = closeConnectionsForDevice(deviceId);
        co_await std::move(ending);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace pelmar
