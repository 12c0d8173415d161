/*
 * Checks and approves other devices' key requests, revokes keys and creates the recovery key, all
 * through the key manager and the API client. An approval is sent only when approvalRefusal
 * returns an empty reason: the requester must be another unlinked device of the account, and its
 * key's binding signature must verify. deviceKey looks up a peer's key for each transfer and
 * renews the stored LAN grant with it. It keeps the answer for reuse for up to a minute, and a
 * generation counter stops a lookup that spans a forget or revocation from being kept.
 * refreshLanAuthorizations rebuilds grants from the device and folder lists, at most once a minute
 * unless forced.
 */
#include "peer/device_key_coordinator.h"

#include <QJsonArray>
#include <QSet>
#include <exception>
#include <stdexcept>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/e2ee_errors.h"
#include "peer/e2ee_key_manager.h"
#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"

namespace pelmar {

namespace {

// The order matters: folderPermissions pairs each name by index with the folder's flag in the same
// place, twelve of each.
const QStringList kPermissionFlags{
    QStringLiteral("canView"),   QStringLiteral("canDownload"),       QStringLiteral("canPrint"),
    QStringLiteral("canEdit"),   QStringLiteral("canUpload"),         QStringLiteral("canRename"),
    QStringLiteral("canMove"),   QStringLiteral("canDelete"),         QStringLiteral("canShare"),
    QStringLiteral("canManage"), QStringLiteral("canViewOwnUploads"), QStringLiteral("canEditOwnUploads"),
};

}  // namespace

// The requests are approved one at a time, in list order. Only a std::exception is caught and
// skipped; any other exception ends the loop and reaches the caller.
QCoro::Task<int> approvePendingDeviceRequests(std::function<QCoro::Task<>(QJsonObject)> approve,
                                              QList<QJsonObject> requests) {
    int approved = 0;
    for (const QJsonObject& request : requests) {
        bool succeeded = false;
        try {
            QCoro::Task<> approving = approve(request);
            co_await std::move(approving);
            succeeded = true;
        } catch (const std::exception&) {
            // Left for the next round or the device security screen.
        }
        if (succeeded) {
            ++approved;
        }
    }
    co_return approved;
}

DeviceKeyCoordinator::DeviceKeyCoordinator(E2eeKeyManager& keys, PelmarApiClient& apiClient, QString deviceId,
                                           std::optional<AuthSession> session)
    : m_keys(keys), m_api(apiClient), m_deviceId(std::move(deviceId)), m_session(std::move(session)) {}

// ---------------------------------------------------------------- approvals, revocation, recovery

QCoro::Task<QList<QJsonObject>> DeviceKeyCoordinator::listPendingDeviceApprovals() {
    // Filters the server's list to the requests whose status is exactly "pending", keeping their
    // order.
    QCoro::Task<QList<QJsonObject>> listing = m_api.listE2eeDeviceApprovals();
    const QList<QJsonObject> requests = co_await std::move(listing);
    QList<QJsonObject> pending;
    for (const QJsonObject& request : requests) {
        if (request.value(QStringLiteral("status")).toString() == QLatin1String("pending")) {
            pending.append(request);
        }
    }
    co_return pending;
}

QCoro::Task<> DeviceKeyCoordinator::approveDevice(QJsonObject request) {
    // Sends the approval with no check of its own; callers run approvalRefusal first.
    QCoro::Task<> approving = m_keys.approveDeviceRequest(m_api, std::move(request));
    co_await std::move(approving);
}

void DeviceKeyCoordinator::leavePending(const QJsonObject& request, const QString& reason) const {
    appLog(QStringLiteral("[DEVICE_APPROVAL] left pending requestId=%1 reason=%2")
               .arg(request.value(QStringLiteral("requestId")).toString(), reason));
}

// The ids of the account's own devices. A device marked linked is left out, so a request from it
// is refused as "unknown_device".
QCoro::Task<QSet<QString>> DeviceKeyCoordinator::accountDeviceIds() {
    QCoro::Task<QList<CloudDevice>> listingDevices = m_api.listDevices();
    const QList<CloudDevice> devices = co_await std::move(listingDevices);
    QSet<QString> ids;
    for (const CloudDevice& device : devices) {
        // A linked device of another account never receives this account's file keys.
        if (!device.linked) {
            ids.insert(device.devicePublicId);
        }
    }
    co_return ids;
}

// The checks run in order and the first that fails names the refusal. The requester id must be a
// string and the key version an integer. The requester must not be this device and must be in the
// account's device list. Its key must be found on the server, and the binding signature must
// verify with its signing key. The signed text is built from the requester id, its agreement key
// and the requested version, so a key registered for another version fails. An empty string means
// the request may be approved.
QCoro::Task<QString> DeviceKeyCoordinator::approvalRefusal(QJsonObject request, QSet<QString> accountDevices) {
    const QJsonValue requester = request.value(QStringLiteral("requestingDeviceId"));
    const QJsonValue version = request.value(QStringLiteral("keyVersion"));
    if (!requester.isString() || !json::isInteger(version)) {
        co_return QStringLiteral("invalid_request");
    }
    const QString requestingDeviceId = requester.toString();
    if (requestingDeviceId == m_deviceId) {
        co_return QStringLiteral("this_device");
    }
    if (!accountDevices.contains(requestingDeviceId)) {
        co_return QStringLiteral("unknown_device");
    }
    std::optional<QJsonObject> key;
    try {
        QCoro::Task<QJsonObject> lookingUp = m_api.lookupE2eeDeviceKey(std::nullopt, m_deviceId, requestingDeviceId);
        key = co_await std::move(lookingUp);
    } catch (const std::exception&) {
        key.reset();
    }
    if (!key) {
        co_return QStringLiteral("key_lookup_failed");
    }
    const QString binding = key->value(QStringLiteral("bindingSignature")).toString();
    const QString agreement = key->value(QStringLiteral("agreementPublicKey")).toString();
    const QString signing = key->value(QStringLiteral("signingPublicKey")).toString();
    const QString bindingText =
        E2eeKeyManager::deviceKeyBindingText(requestingDeviceId, agreement, version.toInteger());
    if (binding.isEmpty() || !E2eeKeyManager::verifySignature(signing, binding, bindingText)) {
        co_return QStringLiteral("binding_signature_invalid");
    }
    co_return QString();
}

QCoro::Task<QList<PendingDeviceApproval>> DeviceKeyCoordinator::checkPendingDeviceApprovals() {
    QCoro::Task<QList<QJsonObject>> listing = listPendingDeviceApprovals();
    const QList<QJsonObject> pending = co_await std::move(listing);
    QList<PendingDeviceApproval> checked;
    // When nothing is pending, the device list is not fetched at all.
    if (pending.isEmpty()) {
        co_return checked;
    }
    QCoro::Task<QSet<QString>> listingDevices = accountDeviceIds();
    const QSet<QString> accountDevices = co_await std::move(listingDevices);
    for (const QJsonObject& request : pending) {
        QCoro::Task<QString> checking = approvalRefusal(request, accountDevices);
        QString refusal = co_await std::move(checking);
        checked.append(PendingDeviceApproval{request, std::move(refusal)});
    }
    co_return checked;
}

QCoro::Task<> DeviceKeyCoordinator::approveCheckedDevice(QJsonObject request) {
    // The device list is fetched again on each call, so a device unlinked or removed since the
    // screen was filled is refused.
    QCoro::Task<QSet<QString>> listingDevices = accountDeviceIds();
    const QSet<QString> accountDevices = co_await std::move(listingDevices);
    QCoro::Task<QString> checking = approvalRefusal(request, accountDevices);
    const QString refusal = co_await std::move(checking);
    if (!refusal.isEmpty()) {
        leavePending(request, refusal);
        // The refusal is logged and thrown before anything is sent, so the request stays pending
        // on the server.
        throw std::runtime_error(
            QStringLiteral("This device's key cannot be approved (%1).").arg(refusal).toStdString());
    }
    QCoro::Task<> approving = approveDevice(std::move(request));
    co_await std::move(approving);
}

QCoro::Task<int> DeviceKeyCoordinator::approvePendingSameAccountDevices() {
    QCoro::Task<QList<QJsonObject>> listing = listPendingDeviceApprovals();
    const QList<QJsonObject> pending = co_await std::move(listing);
    if (pending.isEmpty()) {
        co_return 0;
    }
    QCoro::Task<QSet<QString>> listingDevices = accountDeviceIds();
    const QSet<QString> accountDevices = co_await std::move(listingDevices);

    // Nobody confirms these approvals, so only a request that the account's own device list and the
    // requester's signed key binding both vouch for is approved here.
    QList<QJsonObject> eligible;
    for (const QJsonObject& request : pending) {
        QCoro::Task<QString> checking = approvalRefusal(request, accountDevices);
        const QString refusal = co_await std::move(checking);
        if (refusal.isEmpty()) {
            eligible.append(request);
        } else {
            leavePending(request, refusal);
        }
    }
    // Approving through this helper means one failed approval does not stop the others.
    QCoro::Task<int> approving = approvePendingDeviceRequests(
        [this](QJsonObject request) { return approveDevice(std::move(request)); }, eligible);
    co_return co_await std::move(approving);
}

QCoro::Task<> DeviceKeyCoordinator::revokeDevice(QString deviceId) {
    // The first forget drops cached keys and bumps the generation, so no lookup under way during
    // the revocation keeps its answer for reuse.
    forgetPeerKeys(deviceId);
    QCoro::Task<> revoking = m_keys.revokeDevice(m_api, deviceId);
    co_await std::move(revoking);
    forgetPeerKeys(deviceId);  // a lookup answered while the server revoked keeps nothing either
    // With no closer set, the revocation ends once the server revoked the key and the keys are
    // forgotten.
    if (const auto close = m_closeSessions) {
        QCoro::Task<> closing = close(deviceId, QStringLiteral("device_key_revoked"));
        co_await std::move(closing);
    }
}

QCoro::Task<QString> DeviceKeyCoordinator::createRecoveryKey() {
    // The API client's session wins; the constructor's session is the fall-back, and with neither
    // the call throws E2eeStateError.
    const std::optional<AuthSession> session = m_api.session() ? m_api.session() : m_session;
    if (!session) {
        throw E2eeStateError(QStringLiteral("No account is signed in."));
    }
    QCoro::Task<QString> creating = m_keys.createAndUploadRecoveryPackage(session->account.id, m_api);
    co_return co_await std::move(creating);
}

// ---------------------------------------------------------------- keys of peers and LAN grants

Timestamp DeviceKeyCoordinator::grantExpiry(const std::optional<QString>& folderPublicId) const {
    // A folder grant and a whole-device grant run for their own lengths, both counted from the key
    // manager's clock.
    return m_keys.now().addSeconds(folderPublicId ? E2eeKeyManager::kFolderGrantSeconds
                                                  : E2eeKeyManager::kWholeDeviceGrantSeconds);
}

void DeviceKeyCoordinator::forgetPeerKeys(const QString& peerDeviceId) {
    // Bumping the generation tells a deviceKey lookup already under way not to store its answer
    // (see the check before m_reusableKeys.insert).
    ++m_keyGeneration;
    m_reusableKeys.removeIf([&](const auto& entry) { return entry.value().peerDeviceId == peerDeviceId; });
}

void DeviceKeyCoordinator::forgetPeerKeys() {
    ++m_keyGeneration;
    m_reusableKeys.clear();
}

QCoro::Task<QJsonObject> DeviceKeyCoordinator::deviceKey(QString peerDeviceId,
                                                          std::optional<QString> folderPublicId) {
    const QString reuseId = E2eeKeyManager::lanGrantId(peerDeviceId, folderPublicId);
    const Timestamp asked = m_keys.now();
    const bool heard = m_revocationsHeard && m_revocationsHeard();
    // A stored key is reused only while revocations are heard, its lookup time is not later than
    // now, and less than kKeyReuseSeconds has passed. A key looked up at t=100 s serves asks up to
    // t=159 s; at t=160 s, or if the clock went back before t=100 s, the entry is dropped and the
    // server is asked.
    if (const auto reusable = m_reusableKeys.constFind(reuseId); reusable != m_reusableKeys.cend()) {
        if (heard && reusable->lookedUpAt <= asked &&
            asked < reusable->lookedUpAt.addSeconds(kKeyReuseSeconds)) {
            co_return reusable->key;
        }
        m_reusableKeys.erase(reusable);
    }
    // Taken before the lookup so a forget during any of the co_awaits below can be detected
    // afterwards.
    const quint64 generation = m_keyGeneration;
    std::exception_ptr failure;
    bool refusedByServer = false;
    try {
        QCoro::Task<QJsonObject> lookingUp =
            m_api.lookupE2eeDeviceKey(folderPublicId, m_deviceId, peerDeviceId);
        const QJsonObject key = co_await std::move(lookingUp);
        const QString agreement = json::requireString(key, QStringLiteral("agreementPublicKey"));
        const QString signing = json::requireString(key, QStringLiteral("signingPublicKey"));
        QCoro::Task<std::optional<QJsonObject>> reading =
            m_keys.readLanPeerGrant(peerDeviceId, folderPublicId);
        const std::optional<QJsonObject> grant = co_await std::move(reading);
        if (grant) {
            // Renewed with the keys just looked up; the rights stay those of the grant that applied.
            QCoro::Task<> caching =
                m_keys.cacheLanPeerGrant(agreement, grantExpiry(folderPublicId), folderPublicId, peerDeviceId,
                                         grant->value(QStringLiteral("permissions")).toObject(), signing);
            // Only an existing grant is renewed; a peer with no grant gets none from this lookup.
            co_await std::move(caching);
        }
        // Kept only when no revocation or forget came while the server answered.
        if (heard && generation == m_keyGeneration) {
            m_reusableKeys.insert(reuseId, ReusableKey{peerDeviceId, key, asked});
        }
        co_return key;
    } catch (const PelmarApiException&) {
        failure = std::current_exception();
        refusedByServer = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // co_await cannot appear inside a catch handler, so the failure is kept and handled here.
    if (refusedByServer) {
        // A PelmarApiException is taken as the server refusing the key: the stored grant is
        // revoked and the error rethrown.
        QCoro::Task<> revoking = m_keys.revokeLanPeerGrant(peerDeviceId, folderPublicId);
        co_await std::move(revoking);
        std::rethrow_exception(failure);
    }
    // Any other failure, such as an unreachable server, falls back to the stored grant, which is
    // returned in place of the key object. Without a grant the original error is rethrown.
    QCoro::Task<std::optional<QJsonObject>> reading = m_keys.readLanPeerGrant(peerDeviceId, folderPublicId);
    const std::optional<QJsonObject> grant = co_await std::move(reading);
    if (grant) {
        co_return *grant;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> DeviceKeyCoordinator::cacheAuthorization(QString peerDeviceId,
                                                        std::optional<QString> folderPublicId,
                                                        QJsonObject permissions) {
    // Unlike deviceKey, a lookup or grant failure here is not caught; callers decide whether to go
    // on.
    QCoro::Task<QJsonObject> lookingUp = m_api.lookupE2eeDeviceKey(folderPublicId, m_deviceId, peerDeviceId);
    const QJsonObject key = co_await std::move(lookingUp);
    const QString agreement = json::requireString(key, QStringLiteral("agreementPublicKey"));
    const QString signing = json::requireString(key, QStringLiteral("signingPublicKey"));
    QCoro::Task<> caching = m_keys.cacheLanPeerGrant(agreement, grantExpiry(folderPublicId), folderPublicId,
                                                     peerDeviceId, permissions, signing);
    co_await std::move(caching);
}

QCoro::Task<> DeviceKeyCoordinator::refreshLanAuthorizations(QList<CloudDevice> devices,
                                                             QList<SharedFolder> sharedFolders, bool force) {
    // m_lastRefresh is set before any work, so a refresh that fails still counts. After a refresh
    // at t=0 s, an unforced call at t=59 s is dropped and one at t=60 s runs.
    const Timestamp started = m_keys.now();
    if (!force && m_lastRefresh && started < m_lastRefresh->addSeconds(kRefreshThrottleSeconds)) {
        co_return;
    }
    m_lastRefresh = started;

    // Every other device listed gets a whole-device grant with all rights; this device is skipped.
    for (const CloudDevice& device : devices) {
        if (device.devicePublicId == m_deviceId) {
            continue;
        }
        try {
            QCoro::Task<> caching =
                cacheAuthorization(device.devicePublicId, std::nullopt, allRightsPermissions());
            co_await std::move(caching);
        } catch (const std::exception&) {
            // This device keeps whatever grant it had; the next one is tried.
        }
    }
    // Each provider of a shared folder gets a grant limited to that folder and its permissions. A
    // failure in listing or in any provider skips the folder's remaining providers.
    for (const SharedFolder& folder : sharedFolders) {
        try {
            QCoro::Task<QList<CloudDevice>> listing = m_api.listFolderProviderDevices(folder.folderPublicId);
            const QList<CloudDevice> providers = co_await std::move(listing);
            for (const CloudDevice& provider : providers) {
                if (provider.devicePublicId == m_deviceId) {
                    continue;
                }
                QCoro::Task<> caching = cacheAuthorization(provider.devicePublicId, folder.folderPublicId,
                                                            folderPermissions(folder));
                co_await std::move(caching);
            }
        } catch (const std::exception&) {
            // The rest of this folder is skipped; the next folder is tried.
        }
    }
}

QJsonObject DeviceKeyCoordinator::allRightsPermissions() {
    QJsonObject permissions;
    for (const QString& flag : kPermissionFlags) {
        permissions.insert(flag, true);
    }
    return permissions;
}

QJsonObject DeviceKeyCoordinator::folderPermissions(const SharedFolder& folder) {
    // This array must stay in the same order as kPermissionFlags, since the loop below pairs them
    // by index.
    const bool flags[] = {folder.canView,   folder.canDownload,       folder.canPrint,
                          folder.canEdit,   folder.canUpload,         folder.canRename,
                          folder.canMove,   folder.canDelete,         folder.canShare,
                          folder.canManage, folder.canViewOwnUploads, folder.canEditOwnUploads};
    QJsonObject permissions;
    for (qsizetype i = 0; i < kPermissionFlags.size(); ++i) {
        permissions.insert(kPermissionFlags[i], flags[i]);
    }
    // A folder without a quota carries JSON null, not zero.
    permissions.insert(QStringLiteral("uploadQuotaBytes"), folder.uploadQuotaBytes
                                                               ? QJsonValue(*folder.uploadQuotaBytes)
                                                               : QJsonValue(QJsonValue::Null));
    permissions.insert(QStringLiteral("uploadedBytes"), folder.uploadedBytes);
    permissions.insert(QStringLiteral("allowedExtensions"),
                       QJsonArray::fromStringList(folder.allowedExtensions));
    return permissions;
}

}  // namespace pelmar
