// The peer service's side of the end-to-end keys: the approvals, revocations and recovery key that
// the device security screen and the session's timer ask for, the key lookup of every transfer with
// its grant renewal and offline fall-back, and the LAN grants rebuilt from the server's device and
// folder lists. `P2pDataChannelService` owns one and forwards to it with its own API client, device
// id and session.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "common/timestamp.h"
#include "api/account.h"
#include "api/api_records.h"
#include "api/cloud_device.h"
#include "api/shared_folder.h"

namespace pelmar {

class E2eeKeyManager;
class PelmarApiClient;

// Approves each request in list order with `approve`; a request whose approval fails is skipped and
// the next one is still tried. Returns the number approved.
QCoro::Task<int> approvePendingDeviceRequests(std::function<QCoro::Task<>(QJsonObject)> approve,
                                              QList<QJsonObject> requests);

class DeviceKeyCoordinator {
  public:
    // Refreshes of the LAN authorisations closer together than this are dropped unless forced.
    static constexpr qint64 kRefreshThrottleSeconds = 60;
    // A peer's key the server handed out serves the transfers that follow for this long, as the LAN
    // grants are refreshed at most this often, and only while revocations reach this device.
    static constexpr qint64 kKeyReuseSeconds = kRefreshThrottleSeconds;

    // `keys` and `apiClient` must outlive the coordinator. `session` is the one the peer service was
    // given; the API client's own session wins when it has one.
    DeviceKeyCoordinator(E2eeKeyManager& keys, PelmarApiClient& apiClient, QString deviceId,
                         std::optional<AuthSession> session = std::nullopt);

    // Closes every peer session of a device with an error code; the peer service sets it, and a
    // revocation completes only once the sessions are closed.
    void setSessionCloser(std::function<QCoro::Task<>(QString deviceId, QString code)> closer) {
        m_closeSessions = std::move(closer);
    }

    // Whether a revocation of another device's key would reach this device now (its signaling socket
    // is registered). Keys are looked up again while it says no; without it none is reused.
    void setRevocationsHeard(std::function<bool()> heard) { m_revocationsHeard = std::move(heard); }

    // ---- approvals, revocation, recovery
    // The requests whose "status" is "pending", in the server's order.
    QCoro::Task<QList<QJsonObject>> listPendingDeviceApprovals();
    QCoro::Task<> approveDevice(QJsonObject request);
    // The pending requests, each checked as the automatic approval checks them: the requester must
    // be another device of the account and its registered key's binding signature must verify.
    QCoro::Task<QList<PendingDeviceApproval>> checkPendingDeviceApprovals();
    // Approves a request that a person confirmed, after the same check; a request that fails it is
    // refused with the reason and nothing is sent.
    QCoro::Task<> approveCheckedDevice(QJsonObject request);
    // Approves, without asking anyone, only the pending requests of devices in the account's device
    // list whose registered key carries a binding signature that verifies for the requested key
    // version; every other request stays pending for the device security screen. Returns the number
    // approved.
    QCoro::Task<int> approvePendingSameAccountDevices();
    // Revokes the key, forgets the device's LAN grants and closes its sessions ("device_key_revoked").
    QCoro::Task<> revokeDevice(QString deviceId);
    // The recovery key text, to be shown to the user once.
    QCoro::Task<QString> createRecoveryKey();

    // ---- keys of peers and LAN grants
    // The peer's key object from the server, renewing the grant that applies to the peer and folder.
    // A refusal by the server removes that grant; an unreachable server falls back to it. A key the
    // server handed out less than `kKeyReuseSeconds` ago is handed out again while revocations are
    // heard, until one of the device's keys is revoked or forgotten.
    QCoro::Task<QJsonObject> deviceKey(QString peerDeviceId, std::optional<QString> folderPublicId);
    // The next lookups of the device's keys (of every device without one) ask the server again; a
    // lookup under way keeps its answer to itself.
    void forgetPeerKeys(const QString& peerDeviceId);
    void forgetPeerKeys();
    QCoro::Task<> cacheAuthorization(QString peerDeviceId, std::optional<QString> folderPublicId,
                                      QJsonObject permissions);
    // All-rights grants for the account's other devices and folder grants for the providers of the
    // shared folders; at most once per minute unless forced.
    QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice> devices, QList<SharedFolder> sharedFolders,
                                           bool force = false);

    // The twelve flags, all true.
    static QJsonObject allRightsPermissions();
    // The folder's twelve flags with "uploadQuotaBytes", "uploadedBytes" and "allowedExtensions".
    static QJsonObject folderPermissions(const SharedFolder& folder);

  private:
    Timestamp grantExpiry(const std::optional<QString>& folderPublicId) const;
    void leavePending(const QJsonObject& request, const QString& reason) const;
    // Why the request must not be approved, or an empty text when it may be.
    QCoro::Task<QString> approvalRefusal(QJsonObject request, QSet<QString> accountDevices);
    QCoro::Task<QSet<QString>> accountDeviceIds();

    E2eeKeyManager& m_keys;
    PelmarApiClient& m_api;
    QString m_deviceId;
    std::optional<AuthSession> m_session;
    std::function<QCoro::Task<>(QString, QString)> m_closeSessions;
    std::optional<Timestamp> m_lastRefresh;
    struct ReusableKey {
        QString peerDeviceId;
        QJsonObject key;
        Timestamp lookedUpAt;
    };
    QHash<QString, ReusableKey> m_reusableKeys;  // by grant id
    quint64 m_keyGeneration = 0;                 // counts forgets, so a lookup that spans one keeps nothing
    std::function<bool()> m_revocationsHeard;
};

}  // namespace pelmar
