// The end-to-end key routes of the stand-in server: device key registration with its signed binding,
// approval requests and approvals, revocations, key lookups, the recovery envelope and the provider
// devices of a shared folder. Every signature the devices send is checked here with Ed25519.
#include <openssl/evp.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>
#include <memory>

#include "account_server.h"
#include "route_context.h"
#include "signaling_router.h"
#include "sqlite_db.h"

namespace pelmar::devserver {
namespace {

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

std::optional<QByteArray> decodeBase64Url(const QString& text) {
    // AbortOnBase64DecodingErrors makes any character outside the base64url alphabet fail. Any '='
    // is refused as well, so only the unpadded form passes: a 32-byte key is 43 characters, and
    // its padded 44-character form is rejected even though it decodes.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || text.contains(QLatin1Char('='))) {
        return std::nullopt;
    }
    return *decoded;
}

// The 32-byte public key in its unpadded base64url form, or a 400.
void requirePublicKey(const QString& text, const char* name) {
    // Only the form and the length are checked here; the signing key is exercised later by
    // verifyEd25519.
    const std::optional<QByteArray> key = decodeBase64Url(text);
    if (!key || key->size() != 32) {
        fail(400, "invalid_key",
             QStringLiteral("\"%1\" must be a 32-byte base64url key.").arg(QLatin1String(name)));
    }
}

// Every malformed input gives false instead of an error, so the callers decide which status to
// answer with. An Ed25519 signature is always 64 bytes and the key 32.
bool verifyEd25519(const QString& publicKey, const QString& signature, const QString& text) {
    const std::optional<QByteArray> key = decodeBase64Url(publicKey);
    const std::optional<QByteArray> sig = decodeBase64Url(signature);
    if (!key || !sig || key->size() != 32 || sig->size() != 64) {
        return false;
    }
    // unique_ptr with the matching OpenSSL free functions releases the key and the context on each
    // return path below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key->constData()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null and the check is one call
    // to EVP_DigestVerify over the whole message.
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    const QByteArray message = text.toUtf8();
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig->constData()), 64,
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

// Joins four lines with '\n' and no trailing newline: device "d1", agreement key "K", version 3
// give "pelmar-device-key-v1\nd1\nK\n3", which the device's signing key must have signed byte for
// byte.
QString bindingText(const QString& deviceId, const QString& agreementPublicKey, qint64 keyVersion) {
    return QStringList{QStringLiteral("pelmar-device-key-v1"), deviceId, agreementPublicKey,
                       QString::number(keyVersion)}
        .join(QLatin1Char('\n'));
}

qint64 requirePositiveInteger(const QJsonObject& body, const char* key) {
    const QJsonValue value = body.value(QLatin1String(key));
    // JSON numbers arrive as doubles: 3 and 3.0 pass as 3, while 2.5, 0, -1, the string "3" and a
    // missing key all give the 400.
    if (!value.isDouble() || value.toDouble() != static_cast<double>(value.toInteger()) ||
        value.toInteger() < 1) {
        fail(400, "invalid_request",
             QStringLiteral("\"%1\" must be a positive integer.").arg(QLatin1String(key)));
    }
    return value.toInteger();
}

}  // namespace

void AccountServer::addE2eeRoutes() {
    // One key row per device, one row per approval request and one recovery envelope per account.
    // The approval_state values written in this file are approved, pending and revoked.
    m_db->exec(R"sql(
        CREATE TABLE IF NOT EXISTS e2ee_device_keys (
            device_public_id TEXT PRIMARY KEY REFERENCES devices(device_public_id) ON DELETE CASCADE,
            agreement_public_key TEXT NOT NULL,
            signing_public_key TEXT NOT NULL,
            binding_signature TEXT NOT NULL,
            key_version INTEGER NOT NULL,
            approval_state TEXT NOT NULL,
            updated_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS e2ee_device_approvals (
            request_id TEXT PRIMARY KEY,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            requesting_device_id TEXT NOT NULL,
            key_version INTEGER NOT NULL,
            challenge_hash TEXT NOT NULL,
            status TEXT NOT NULL,
            approving_device_id TEXT,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS e2ee_recovery_envelopes (
            account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
            key_version INTEGER NOT NULL,
            encrypted_bundle TEXT NOT NULL,
            verifier TEXT NOT NULL,
            salt TEXT NOT NULL,
            updated_at_ms INTEGER NOT NULL);
    )sql");
    const auto add = [this](const char* method, const char* pattern,
                            HttpResponse (AccountServer::*handler)(Context&)) {
        // Registers each route with true for the third argument, as the device link routes do;
        // each "*" below becomes context.params[0].
        addRoute(method, pattern, true, handler);
    };
    add("PUT", "/e2ee/devices/*/keys", &AccountServer::putDeviceKey);
    add("DELETE", "/e2ee/devices/*/keys", &AccountServer::revokeDeviceKey);
    add("POST", "/e2ee/device-keys/lookup", &AccountServer::lookupDeviceKey);
    add("POST", "/e2ee/device-approvals", &AccountServer::requestDeviceApproval);
    add("GET", "/e2ee/device-approvals", &AccountServer::listDeviceApprovals);
    add("POST", "/e2ee/device-approvals/*/approve", &AccountServer::approveDevice);
    add("PUT", "/e2ee/recovery-envelope", &AccountServer::putRecoveryEnvelope);
    add("GET", "/mobile-provider/folders/*/devices", &AccountServer::listFolderProviderDevices);
}

// ---------------------------------------------------------------- hooks

std::optional<HttpResponse> AccountServer::deviceKeyTestRoute(const HttpRequest& request) {
    // Test hook: it checks only the JSON types and stores the key without any signature, format,
    // device or version check.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    for (const char* field : {"devicePublicId", "agreementPublicKey", "signingPublicKey", "bindingSignature",
                              "approvalState"}) {
        if (!body.value(QLatin1String(field)).isString()) {
            return errorResponse(400, QStringLiteral("invalid_request"),
                                 QStringLiteral("\"%1\" must be a text.").arg(QLatin1String(field)));
        }
    }
    // isDouble is true for any JSON number, so a fractional keyVersion passes this test.
    if (!body.value(QStringLiteral("keyVersion")).isDouble()) {
        return errorResponse(400, QStringLiteral("invalid_request"),
                             QStringLiteral("\"keyVersion\" must be a number."));
    }
    storeDeviceKeyUnchecked(body.value(QStringLiteral("devicePublicId")).toString(),
                            body.value(QStringLiteral("agreementPublicKey")).toString(),
                            body.value(QStringLiteral("signingPublicKey")).toString(),
                            body.value(QStringLiteral("bindingSignature")).toString(),
                            body.value(QStringLiteral("keyVersion")).toInteger(),
                            body.value(QStringLiteral("approvalState")).toString());
    return jsonResponse(200, QJsonObject{});
}

void AccountServer::storeDeviceKeyUnchecked(const QString& devicePublicId, const QString& agreementPublicKey,
                                            const QString& signingPublicKey, const QString& bindingSignature,
                                            qint64 keyVersion, const QString& approvalState) {
    // INSERT OR REPLACE overwrites the device's whole row, approval state and timestamp included.
    // All checks are left to the callers.
    m_db->prepare(
            "INSERT OR REPLACE INTO e2ee_device_keys (device_public_id, agreement_public_key, "
            "signing_public_key, binding_signature, key_version, approval_state, updated_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, devicePublicId)
        .bind(2, agreementPublicKey)
        .bind(3, signingPublicKey)
        .bind(4, bindingSignature)
        .bind(5, keyVersion)
        .bind(6, approvalState)
        .bind(7, nowMs())
        .run();
}

std::optional<QJsonObject> AccountServer::storedRecoveryEnvelope(const QString& accountId) {
    // Returns nullopt when the account has no envelope. The bundle is stored as compact JSON text
    // and parsed back into an object here.
    auto statement = m_db->prepare(
        "SELECT key_version, encrypted_bundle, verifier, salt FROM e2ee_recovery_envelopes WHERE account_id "
        "= ?1");
    statement.bind(1, accountId);
    if (!statement.step()) {
        return std::nullopt;
    }
    return QJsonObject{{"keyVersion", statement.integer(0)},
                       {"encryptedBundle", QJsonDocument::fromJson(statement.text(1).toUtf8()).object()},
                       {"verifier", statement.text(2)},
                       {"salt", statement.text(3)}};
}

bool AccountServer::folderVisibleToAccount(const QString& accountId, const QString& folderPublicId) {
    // A folder is visible to its owner, to an account that memberPermissions reports as a member,
    // or through an m_foreignFolders entry whose email belongs to that account.
    auto own = m_db->prepare("SELECT 1 FROM shared_folders WHERE folder_public_id = ?1 AND account_id = ?2");
    own.bind(1, folderPublicId).bind(2, accountId);
    if (own.step() || memberPermissions(accountId, folderPublicId)) {
        return true;
    }
    for (const auto& [folderId, email, permissions] : std::as_const(m_foreignFolders)) {
        auto viewer = m_db->prepare("SELECT 1 FROM accounts WHERE email = ?1 AND id = ?2");
        viewer.bind(1, email).bind(2, accountId);
        if (folderId == folderPublicId && viewer.step()) {
            return true;
        }
    }
    return false;
}

void AccountServer::signalAccountDevices(const QString& accountId, const QString& exceptDeviceId,
                                         const QJsonObject& message) {
    // Every other device of the account is reached, in creation order with rowid breaking ties.
    // The ids are collected first and each message is then both recorded in m_sentSignals and sent
    // through m_signaling.
    auto statement = m_db->prepare(
        "SELECT device_public_id FROM devices WHERE account_id = ?1 AND device_public_id <> ?2 "
        "ORDER BY created_at_ms, rowid");
    statement.bind(1, accountId).bind(2, exceptDeviceId);
    QStringList devices;
    while (statement.step()) {
        devices.append(statement.text(0));
    }
    for (const QString& device : devices) {
        m_sentSignals.append(SentSignal{device, message});
        m_signaling->sendToDevice(device, message);
    }
}

// ---------------------------------------------------------------- device keys

QJsonObject AccountServer::deviceKeyJson(const QString& devicePublicId) {
    // Answers with 404 when the device has no key row. revokeDeviceKey calls it only for that
    // check.
    auto statement = m_db->prepare(
        "SELECT agreement_public_key, signing_public_key, binding_signature, key_version, approval_state "
        "FROM e2ee_device_keys WHERE device_public_id = ?1");
    statement.bind(1, devicePublicId);
    if (!statement.step()) {
        fail(404, "device_key_not_found", QStringLiteral("This device has no end-to-end key."));
    }
    return QJsonObject{{"deviceId", devicePublicId},
                       {"agreementPublicKey", statement.text(0)},
                       {"signingPublicKey", statement.text(1)},
                       {"bindingSignature", statement.text(2)},
                       {"keyVersion", statement.integer(3)},
                       {"approvalState", statement.text(4)}};
}

HttpResponse AccountServer::putDeviceKey(Context& context) {
    const QString deviceId = context.params[0];
    // The ownership check runs before the scripted reply, so a scripted reply still needs the
    // caller's own device.
    requireOwnDevice(context, deviceId);
    // A scripted reply is used once and skips all body validation and storage.
    if (m_scriptedKeyReply) {
        const HttpResponse reply = *m_scriptedKeyReply;
        m_scriptedKeyReply.reset();
        return reply;
    }
    const QString agreement = context.text("agreementPublicKey");
    const QString signing = context.text("signingPublicKey");
    const QString binding = context.text("bindingSignature");
    const qint64 version = requirePositiveInteger(context.body, "keyVersion");
    requirePublicKey(agreement, "agreementPublicKey");
    requirePublicKey(signing, "signingPublicKey");
    // The signature covers the device id, the agreement key and the version, so a binding signed
    // for another device or version does not verify.
    if (!verifyEd25519(signing, binding, bindingText(deviceId, agreement, version))) {
        fail(400, "invalid_binding_signature", QStringLiteral("The key binding signature does not verify."));
    }

    auto existing = m_db->prepare(
        "SELECT agreement_public_key, signing_public_key, key_version, approval_state FROM e2ee_device_keys "
        "WHERE device_public_id = ?1");
    existing.bind(1, deviceId);
    QString state;
    // With v3 on record for keys A/S: v2 gives 409; v3 with other keys gives 409; v3 or v4 with
    // A/S keeps the stored state, even revoked; v4 with other keys gets a fresh state below.
    if (existing.step()) {
        const bool sameKeys = existing.text(0) == agreement && existing.text(1) == signing;
        const qint64 current = existing.integer(2);
        // Other keys need a higher version than the one on record; the same keys may be bound again.
        if (version < current || (version == current && !sameKeys)) {
            fail(409, "key_version_conflict", QStringLiteral("A newer key version is registered."),
                 QJsonObject{{"currentKeyVersion", current}});
        }
        if (sameKeys) {
            state = existing.text(3);
        }
    }
    // An empty state means no row on record, or new keys. Keys of the account's other devices are
    // counted whatever their state, revoked included; the device's own row is left out, so a
    // device that is the only one with a key gets approved again when it replaces its keys.
    if (state.isEmpty()) {
        // The account's first key is trusted as it comes; every later one waits for an approval.
        auto others = m_db->prepare(
            "SELECT COUNT(*) FROM e2ee_device_keys k JOIN devices d ON d.device_public_id = "
            "k.device_public_id "
            "WHERE d.account_id = ?1 AND k.device_public_id <> ?2");
        others.bind(1, context.accountId).bind(2, deviceId);
        others.step();
        state = others.integer(0) == 0 ? QStringLiteral("approved") : QStringLiteral("pending");
    }
    storeDeviceKeyUnchecked(deviceId, agreement, signing, binding, version, state);
    // The answer is read back from the stored row.
    return jsonResponse(200, QJsonObject{{"key", deviceKeyJson(deviceId)}});
}

// Checks that `devicePublicId` is a device of the account with an approved key whose signing key
// made `signature` over `text`.
void AccountServer::requireApprovedSigner(Context& context, const QString& devicePublicId,
                                          const QString& signature, const QString& text,
                                          const char* errorCode) {
    // Ownership is checked first, so a device of another account is refused before its key is
    // looked up. A missing key and an unapproved one give the same 403.
    requireOwnDevice(context, devicePublicId);
    auto statement = m_db->prepare(
        "SELECT signing_public_key, approval_state FROM e2ee_device_keys WHERE device_public_id = ?1");
    statement.bind(1, devicePublicId);
    if (!statement.step() || statement.text(1) != QLatin1String("approved")) {
        fail(403, "device_not_approved", QStringLiteral("Only an approved device can do this."));
    }
    if (!verifyEd25519(statement.text(0), signature, text)) {
        fail(403, errorCode, QStringLiteral("The signature does not verify."));
    }
}

// Checks in order: the device is the caller's, it has a key (404 otherwise), the approver is
// another device, and that approver is approved and signed the revocation text.
HttpResponse AccountServer::revokeDeviceKey(Context& context) {
    const QString deviceId = context.params[0];
    requireOwnDevice(context, deviceId);
    deviceKeyJson(deviceId);  // 404 without a key
    const QString approver = context.text("approvingDeviceId");
    const QString reason = context.text("reason");
    if (approver == deviceId) {
        fail(403, "revocation_forbidden", QStringLiteral("A device cannot revoke its own key."));
    }
    const QString text =
        QStringList{QStringLiteral("pelmar-device-revocation-v1"), deviceId, reason}.join(QLatin1Char('\n'));
    requireApprovedSigner(context, approver, context.text("revocationSignature"), text,
                          "invalid_revocation_signature");
    // The row is kept with state 'revoked', so lookups answer 404 while putDeviceKey with the same
    // keys still keeps the revoked state.
    m_db->prepare(
            "UPDATE e2ee_device_keys SET approval_state = 'revoked', updated_at_ms = ?2 "
            "WHERE device_public_id = ?1")
        .bind(1, deviceId)
        .bind(2, nowMs())
        .run();
    // The revoked device itself is left out of the notice.
    signalAccountDevices(context.accountId, deviceId,
                         QJsonObject{{"type", "e2ee-device-key-revoked"}, {"deviceId", deviceId}});
    return HttpResponse{204, {}, {}};
}

HttpResponse AccountServer::lookupDeviceKey(Context& context) {
    // The requester is only checked for ownership; it plays no further part in the lookup.
    requireOwnDevice(context, context.text("requesterDeviceId"));
    const QString target = context.text("targetDeviceId");
    const std::optional<QString> folder = context.optionalText("folderPublicId");
    // A device of the account, the provider of a folder the account sees, or, for the account that owns
    // the folder, a device of an account the folder is shared with (the peer its provider serves).
    bool reachableThroughFolder = false;
    // A device of the account may name a folder the server has never seen: the folder sync scopes its
    // connections by a root of its own, which is no shared folder (the device would get the key
    // without a folder anyway).
    const std::optional<QString> targetAccount = accountOfDevice(target);
    // A target with no known account is never an own device.
    const bool ownDevice = targetAccount && *targetAccount == context.accountId;
    // For the caller's own devices the folder is ignored, so they are found even when the folder
    // is unknown.
    if (folder && !ownDevice) {
        if (!folderVisibleToAccount(context.accountId, *folder)) {
            fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
        }
        auto provider = m_db->prepare(
            "SELECT provider_device_id, account_id FROM shared_folders WHERE folder_public_id = ?1");
        provider.bind(1, *folder);
        if (provider.step()) {
            // A folder with no provider yields an empty optional, which never equals the target.
            reachableThroughFolder = provider.optionalText(0) == target;
            // Only the folder's owner gets this path: owner A sharing with B may look up a device
            // of B, as long as B also sees the folder.
            if (!reachableThroughFolder && provider.text(1) == context.accountId) {
                reachableThroughFolder = targetAccount && *targetAccount != context.accountId &&
                                         folderVisibleToAccount(*targetAccount, *folder);
            }
        }
    }
    // Without a folder path only the caller's own devices can be looked up.
    if (!reachableThroughFolder) {
        requireOwnDevice(context, target);
    }
    const QJsonObject key = deviceKeyJson(target);
    // A revoked key gives the same 404 code as a missing one; a pending key is returned with its
    // state.
    if (key.value(QStringLiteral("approvalState")).toString() == QLatin1String("revoked")) {
        fail(404, "device_key_not_found", QStringLiteral("This device's key was revoked."));
    }
    // The answer repeats the stored key fields without the device id.
    return jsonResponse(
        200, QJsonObject{{"key", QJsonObject{{"agreementPublicKey", key.value("agreementPublicKey")},
                                             {"signingPublicKey", key.value("signingPublicKey")},
                                             {"bindingSignature", key.value("bindingSignature")},
                                             {"keyVersion", key.value("keyVersion")},
                                             {"approvalState", key.value("approvalState")}}}});
}

// ---------------------------------------------------------------- approvals

QJsonObject AccountServer::approvalJson(const QString& requestId) {
    // Answers with 404 for an unknown request id. createdAt is UTC ISO 8601 with milliseconds.
    auto statement = m_db->prepare(
        "SELECT requesting_device_id, key_version, challenge_hash, status, created_at_ms "
        "FROM e2ee_device_approvals WHERE request_id = ?1");
    statement.bind(1, requestId);
    if (!statement.step()) {
        fail(404, "approval_not_found", QStringLiteral("No such approval request."));
    }
    return QJsonObject{
        {"requestId", requestId},
        {"requestingDeviceId", statement.text(0)},
        {"keyVersion", statement.integer(1)},
        {"challengeHash", statement.text(2)},
        {"status", statement.text(3)},
        {"createdAt",
         QDateTime::fromMSecsSinceEpoch(statement.integer(4), Qt::UTC).toString(Qt::ISODateWithMs)}};
}

HttpResponse AccountServer::requestDeviceApproval(Context& context) {
    const QString deviceId = context.text("requestingDeviceId");
    requireOwnDevice(context, deviceId);
    const qint64 version = requirePositiveInteger(context.body, "keyVersion");
    const QString challengeHash = context.text("challengeHash");
    // Only lowercase hexadecimal matches, so a hash written with A–F is refused.
    static const QRegularExpression kHex64(QStringLiteral("^[0-9a-f]{64}$"));
    if (!kHex64.match(challengeHash).hasMatch()) {
        fail(400, "invalid_request", QStringLiteral("\"challengeHash\" must be 64 hexadecimal digits."));
    }
    // Only a pending key whose version equals the requested one can ask; another call for the same
    // version adds a further request.
    const QJsonObject key = deviceKeyJson(deviceId);
    if (key.value(QStringLiteral("approvalState")).toString() != QLatin1String("pending") ||
        key.value(QStringLiteral("keyVersion")).toInteger() != version) {
        fail(409, "approval_not_needed", QStringLiteral("This key version is not waiting for an approval."));
    }
    // Id128 gives the UUID as 32 hex digits without braces or dashes, after the "dar_" prefix.
    const QString requestId = QStringLiteral("dar_") + QUuid::createUuid().toString(QUuid::Id128);
    m_db->prepare(
            "INSERT INTO e2ee_device_approvals (request_id, account_id, requesting_device_id, key_version, "
            "challenge_hash, status, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6)")
        .bind(1, requestId)
        .bind(2, context.accountId)
        .bind(3, deviceId)
        .bind(4, version)
        .bind(5, challengeHash)
        .bind(6, nowMs())
        .run();
    signalAccountDevices(
        context.accountId, deviceId,
        QJsonObject{
            {"type", "device-approval-needed"}, {"requestId", requestId}, {"requestingDeviceId", deviceId}});
    // The request is returned as read back from its row.
    return jsonResponse(200, QJsonObject{{"request", approvalJson(requestId)}});
}

HttpResponse AccountServer::listDeviceApprovals(Context& context) {
    // Requests of every status are listed, oldest first. The ids are collected before approvalJson
    // runs a query for each of them.
    auto statement = m_db->prepare(
        "SELECT request_id FROM e2ee_device_approvals WHERE account_id = ?1 ORDER BY created_at_ms, rowid");
    statement.bind(1, context.accountId);
    QStringList ids;
    while (statement.step()) {
        ids.append(statement.text(0));
    }
    QJsonArray requests;
    for (const QString& id : ids) {
        requests.append(approvalJson(id));
    }
    return jsonResponse(200, QJsonObject{{"requests", requests}});
}

HttpResponse AccountServer::approveDevice(Context& context) {
    const QString requestId = context.params[0];
    // A request of another account gives the same 404 as an unknown one.
    auto owner =
        m_db->prepare("SELECT 1 FROM e2ee_device_approvals WHERE request_id = ?1 AND account_id = ?2");
    owner.bind(1, requestId).bind(2, context.accountId);
    if (!owner.step()) {
        fail(404, "approval_not_found", QStringLiteral("No such approval request."));
    }
    const QJsonObject request = approvalJson(requestId);
    if (request.value(QStringLiteral("status")).toString() != QLatin1String("pending")) {
        fail(409, "approval_not_pending", QStringLiteral("This request is no longer pending."));
    }
    const QString requester = request.value(QStringLiteral("requestingDeviceId")).toString();
    const qint64 version = request.value(QStringLiteral("keyVersion")).toInteger();
    const QString approver = context.text("approvingDeviceId");
    // Self-approval is refused before any signature work.
    if (approver == requester) {
        fail(403, "approval_forbidden", QStringLiteral("A device cannot approve itself."));
    }
    // Five '\n'-joined lines: the approval tag, the request id, the requesting device, its key
    // version and the challenge hash, all taken from the stored request and not from the body.
    const QString text =
        QStringList{QStringLiteral("pelmar-device-approval-v1"), requestId, requester,
                    QString::number(version), request.value(QStringLiteral("challengeHash")).toString()}
            .join(QLatin1Char('\n'));
    requireApprovedSigner(context, approver, context.text("approvalSignature"), text,
                          "invalid_approval_signature");
    // The request is marked approved even when the key update below changes no row.
    m_db->prepare(
            "UPDATE e2ee_device_approvals SET status = 'approved', approving_device_id = ?2 "
            "WHERE request_id = ?1")
        .bind(1, requestId)
        .bind(2, approver)
        .run();
    // Only the key version the request named becomes approved.
    m_db->prepare(
            "UPDATE e2ee_device_keys SET approval_state = 'approved', updated_at_ms = ?3 "
            "WHERE device_public_id = ?1 AND key_version = ?2 AND approval_state = 'pending'")
        .bind(1, requester)
        .bind(2, version)
        .bind(3, nowMs())
        .run();
    return jsonResponse(200, QJsonObject{{"request", approvalJson(requestId)}});
}

// ---------------------------------------------------------------- recovery and folder providers

HttpResponse AccountServer::putRecoveryEnvelope(Context& context) {
    // The envelope replaces any earlier one of the account whatever its version; verifier and salt
    // are stored as sent.
    const qint64 version = requirePositiveInteger(context.body, "keyVersion");
    const QJsonValue bundle = context.body.value(QStringLiteral("encryptedBundle"));
    if (!bundle.isObject()) {
        fail(400, "invalid_request", QStringLiteral("\"encryptedBundle\" must be an object."));
    }
    const QString verifier = context.text("verifier");
    const QString salt = context.text("salt");
    // The bundle is stored as compact JSON text, which storedRecoveryEnvelope parses back into an
    // object.
    const QByteArray bundleText = QJsonDocument(bundle.toObject()).toJson(QJsonDocument::Compact);
    m_db->prepare(
            "INSERT OR REPLACE INTO e2ee_recovery_envelopes (account_id, key_version, encrypted_bundle, "
            "verifier, "
            "salt, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, context.accountId)
        .bind(2, version)
        .bind(3, QString::fromUtf8(bundleText))
        .bind(4, verifier)
        .bind(5, salt)
        .bind(6, nowMs())
        .run();
    return jsonResponse(200, QJsonObject{{"status", "stored"}});
}

HttpResponse AccountServer::listFolderProviderDevices(Context& context) {
    const QString folder = context.params[0];
    // Visibility is checked before the failure hook, so a folder the caller cannot see still gives
    // 404 and does not use up a scripted failure.
    if (!folderVisibleToAccount(context.accountId, folder)) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    auto statement =
        m_db->prepare("SELECT provider_device_id FROM shared_folders WHERE folder_public_id = ?1");
    statement.bind(1, folder);
    // An unknown folder row or a null provider column leaves the list empty.
    const std::optional<QString> provider = statement.step() ? statement.optionalText(0) : std::nullopt;
    // remove returns true only while the folder is in the set and takes it out, so one scripted
    // failure answers one 503 and the next call lists normally.
    if (m_failingFolderListings.remove(folder)) {
        fail(503, "provider_listing_failed", QStringLiteral("The folder's providers could not be listed."));
    }
    QJsonArray devices;
    if (provider) {
        devices.append(deviceJson(*provider));
    }
    return jsonResponse(200, QJsonObject{{"devices", devices}});
}

}  // namespace pelmar::devserver
