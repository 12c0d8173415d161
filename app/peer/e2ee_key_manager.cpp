/*
 * Keeps this device's end-to-end identity, an X25519 agreement pair and an Ed25519 signing pair,
 * as one JSON record in an injected secret store. On top of it the file builds the signed texts,
 * server registration and approvals, the recovery package, file-key envelopes, chunk encryption, a
 * cache of LAN grants and sealed LAN lines, all through e2ee_crypto. Calls that use the identity,
 * such as sign, openKey and deriveLanSessionKey, first await initialize(), which loads or creates
 * the identity once while concurrent callers wait on identityLoadFinished. The LAN grants are one
 * JSON map under one store key, and each read-modify-write of it runs between lockGrantStore() and
 * a GrantStoreLock that releases it on scope exit. Envelopes, chunks and LAN lines bind their
 * context into AES-GCM associated data, so a value moved to another context, offset or sequence
 * fails authentication.
 */
#include "peer/e2ee_key_manager.h"
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <cmath>

#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"
#include "common/json_reader.h"
#include "peer/e2ee_crypto.h"
#include "peer/e2ee_errors.h"

namespace pelmar {

namespace crypto = e2ee_crypto;

namespace {

// The HKDF salt in each file-key envelope. openKey refuses any other decoded length.
constexpr int kEnvelopeSaltBytes = 16;
// A sealed file key is its 32 bytes of cipher text with the 16-byte tag appended, so 48 bytes in
// all.
constexpr int kSealedKeyBytes = crypto::kKeyBytes + crypto::kTagBytes;
constexpr int kRecoverySaltBytes = 16;

QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

// Joins with "\n" and adds no trailing newline, e.g. {"a","b"} gives "a\nb". Signed texts built
// with it must match byte for byte on the verifying side.
QString lines(std::initializer_list<QString> parts) {
    return QStringList(parts).join(QLatin1Char('\n'));
}

// A JSON syntax error and valid JSON that is not an object both give the same FormatError, naming
// `what`.
QJsonObject parseObject(const QString& text, const char* what) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw FormatError(QStringLiteral("The %1 is not a JSON object.").arg(QLatin1String(what)));
    }
    return document.object();
}

// Decodes an envelope or chunk field that must have an exact length. A shorter nonce or tag would
// make AES-GCM check less than it promises, so such a value is refused before any cryptography.
QByteArray decodeExact(const QString& text, int length, const char* error) {
    const QByteArray decoded = crypto::base64UrlDecode(text);
    // A text that is not base64url already throws FormatError inside the decoder. Only a wrong
    // decoded length reaches this check.
    if (decoded.size() != length) {
        throw FormatError(QString::fromLatin1(error));
    }
    return decoded;
}

// A grant written with its keys in their fixed order, whatever order it was read back in.
OrderedJson orderedGrant(const QJsonObject& grant) {
    static const QStringList kOrder{QStringLiteral("peerDeviceId"),       QStringLiteral("folderPublicId"),
                                    QStringLiteral("agreementPublicKey"), QStringLiteral("signingPublicKey"),
                                    QStringLiteral("permissions"),        QStringLiteral("expiresAt")};
    OrderedJson ordered = OrderedJson::object();
    // The known keys come first, in kOrder, and only those the grant holds.
    for (const QString& key : kOrder) {
        if (grant.contains(key)) {
            ordered.insert(key, grant.value(key));
        }
    }
    // Keys outside kOrder follow in QJsonObject's iteration order, so no field of a grant is lost
    // on rewrite.
    for (auto it = grant.begin(); it != grant.end(); ++it) {
        if (!kOrder.contains(it.key())) {
            ordered.insert(it.key(), QJsonValue(it.value()));
        }
    }
    return ordered;
}

}  // namespace

// Adapts a PlatformSecureKeyStore to the read/write callables of E2eeSecretStore. Each lambda
// holds its own by-value capture of `store`.
E2eeSecretStore E2eeSecretStore::of(PlatformSecureKeyStore store) {
    return E2eeSecretStore{
        [store](QString key) { return store.read(std::move(key)); },
        [store](QString key, QString value) { return store.write(std::move(key), std::move(value)); },
    };
}

// Holds the grant store for one read-modify-write cycle and hands it on when it goes out of scope,
// on success and on failure alike.
class GrantStoreLock {
  public:
    // Built only after lockGrantStore() has returned. The QPointer makes the destructor do nothing
    // if the manager was destroyed while a coroutine was suspended.
    explicit GrantStoreLock(E2eeKeyManager* manager) : m_manager(manager) {}
    ~GrantStoreLock() {
        if (m_manager) {
            m_manager->unlockGrantStore();
        }
    }
    // Copying is disabled so the store is released exactly once per lock.
    GrantStoreLock(const GrantStoreLock&) = delete;
    GrantStoreLock& operator=(const GrantStoreLock&) = delete;

  private:
    QPointer<E2eeKeyManager> m_manager;
};

E2eeKeyManager::E2eeKeyManager(QString deviceId, PlatformSecureKeyStore store, QObject* parent)
    : E2eeKeyManager(std::move(deviceId), E2eeSecretStore::of(std::move(store)), parent) {}

E2eeKeyManager::E2eeKeyManager(QString deviceId, E2eeSecretStore store, QObject* parent)
    : QObject(parent), m_deviceId(std::move(deviceId)), m_store(std::move(store)) {}

QString E2eeKeyManager::identityStoreKey() const {
    // One record per device id, under the platform's identity prefix.
    return QString::fromLatin1(PlatformSecureKeyStore::kIdentityKeyPrefix) + m_deviceId;
}

// ---------------------------------------------------------------- identity

QCoro::Task<> E2eeKeyManager::initialize() {
    // Once an identity is held, later calls return without touching the store.
    if (m_identity) {
        co_return;
    }
    if (m_loading) {
        // Someone else is loading or creating the identity: wait for that one attempt.
        QPointer<E2eeKeyManager> self(this);
        // Waits for the loader's identityLoadFinished. The QPointer check is needed because the
        // manager may be destroyed while this coroutine is suspended.
        co_await nextSignal(this, &E2eeKeyManager::identityLoadFinished);
        if (!self) {
            throw E2eeStateError(QStringLiteral("The key manager was closed."));
        }
        // A waiter gets the loader's outcome: the identity, the very exception the loader hit, or
        // a state error when neither was recorded.
        if (m_identity) {
            co_return;
        }
        if (m_loadError) {
            std::rethrow_exception(m_loadError);
        }
        throw E2eeStateError(QString::fromLatin1(kIdentityUnavailable));
    }
    // The flag is set before the first suspension, so any caller arriving during the load takes
    // the waiting branch instead of starting a second load.
    m_loading = true;
    m_loadError = nullptr;
    QPointer<E2eeKeyManager> self(this);
    std::exception_ptr failure;
    // The exception is captured instead of propagating, so the flag is cleared and waiters are
    // woken on failure as well.
    try {
        QCoro::Task<> loading = loadOrCreateIdentity();
        co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Members are touched only if the manager still exists after the await.
    if (self) {
        m_loading = false;
        m_loadError = failure;
        emit identityLoadFinished();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> E2eeKeyManager::loadOrCreateIdentity() {
    // An absent record means a first start on this device. A record that is present but malformed
    // throws and is never overwritten.
    QCoro::Task<std::optional<QString>> reading = m_store.read(identityStoreKey());
    const std::optional<QString> stored = co_await std::move(reading);
    if (!stored) {
        // Two independent random pairs: one for key agreement and one for signing.
        const crypto::KeyPair agreement = crypto::x25519KeyPair(crypto::randomBytes(crypto::kKeyBytes));
        const crypto::KeyPair signing = crypto::ed25519KeyPair(crypto::randomBytes(crypto::kKeyBytes));
        const Identity created{agreement.privateKey, agreement.publicKey, signing.privateKey,
                               signing.publicKey};
        // Kept only once stored: an identity that was never stored would be replaced by the next start.
        QCoro::Task<> writing =
            m_store.write(identityStoreKey(), QString::fromUtf8(identityRecord(created, m_keyVersion)));
        co_await std::move(writing);
        m_identity = created;
        co_return;
    }
    // Every key is decoded strictly, and a non-base64url value throws FormatError.
    const QJsonObject record = parseObject(*stored, "device identity record");
    Identity identity{
        crypto::base64UrlDecode(json::requireString(record, QStringLiteral("agreementPrivateKey"))),
        crypto::base64UrlDecode(json::requireString(record, QStringLiteral("agreementPublicKey"))),
        crypto::base64UrlDecode(json::requireString(record, QStringLiteral("signingPrivateKey"))),
        crypto::base64UrlDecode(json::requireString(record, QStringLiteral("signingPublicKey"))),
    };
    // The public halves must belong to the private ones, or the server would be told keys that this
    // device cannot use.
    if (identity.agreementPrivateKey.size() != crypto::kKeyBytes ||
        identity.signingPrivateKey.size() != crypto::kKeyBytes ||
        crypto::x25519KeyPair(identity.agreementPrivateKey).publicKey != identity.agreementPublicKey ||
        crypto::ed25519KeyPair(identity.signingPrivateKey).publicKey != identity.signingPublicKey) {
        throw FormatError(QStringLiteral("The device identity record holds keys that do not match."));
    }
    // A record without a version is read as version 1.
    const std::optional<qint64> version = json::optionalTruncatedNumber(record, QStringLiteral("version"));
    m_keyVersion = version.value_or(1);
    m_identity = identity;
}

QByteArray E2eeKeyManager::identityRecord(const Identity& identity, qint64 version) {
    // OrderedJson keeps the fields in this order, version first. Every key is stored as unpadded
    // base64url.
    return OrderedJson::object(
               {
                   {QStringLiteral("version"), version},
                   {QStringLiteral("agreementPrivateKey"),
                    crypto::base64UrlEncode(identity.agreementPrivateKey)},
                   {QStringLiteral("agreementPublicKey"),
                    crypto::base64UrlEncode(identity.agreementPublicKey)},
                   {QStringLiteral("signingPrivateKey"), crypto::base64UrlEncode(identity.signingPrivateKey)},
                   {QStringLiteral("signingPublicKey"), crypto::base64UrlEncode(identity.signingPublicKey)},
               })
        .toJson();
}

QCoro::Task<> E2eeKeyManager::persistIdentity() {
    // Writes over the stored record with the held identity and the current version. It needs
    // m_identity to be loaded, and its only caller here runs after initialize().
    QCoro::Task<> writing =
        m_store.write(identityStoreKey(), QString::fromUtf8(identityRecord(*m_identity, m_keyVersion)));
    co_await std::move(writing);
}

QCoro::Task<QString> E2eeKeyManager::sign(QString text) {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    // The UTF-8 bytes of the text are signed. The 64-byte signature becomes 86 base64url
    // characters.
    co_return crypto::base64UrlEncode(crypto::ed25519Sign(m_identity->signingPrivateKey, utf8(text)));
}

// Needs no identity. Malformed base64 returns false, the same as a wrong signature, and wrong key
// or signature lengths also come back false from ed25519Verify.
bool E2eeKeyManager::verifySignature(const QString& signingPublicKey, const QString& signature,
                                     const QString& text) {
    QByteArray key;
    QByteArray signatureBytes;
    try {
        key = crypto::base64UrlDecode(signingPublicKey);
        signatureBytes = crypto::base64UrlDecode(signature);
    } catch (const FormatError&) {
        return false;
    }
    return crypto::ed25519Verify(key, signatureBytes, utf8(text));
}

QCoro::Task<QString> E2eeKeyManager::agreementPublicKey() {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    co_return crypto::base64UrlEncode(m_identity->agreementPublicKey);
}

QCoro::Task<QString> E2eeKeyManager::signingPublicKey() {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    co_return crypto::base64UrlEncode(m_identity->signingPublicKey);
}

QString E2eeKeyManager::deviceKeyBindingText(const QString& deviceId, const QString& agreementPublicKey,
                                             qint64 keyVersion) {
    // One line each for the tag, device id, agreement key and version, e.g. version 3 ends the
    // text with the line "3". The server checks the signature against this exact layout.
    return lines(
        {QString::fromLatin1(kDeviceKeyTag), deviceId, agreementPublicKey, QString::number(keyVersion)});
}

QString E2eeKeyManager::deviceApprovalText(const QString& requestId, const QString& requestingDeviceId,
                                           qint64 keyVersion, const QString& challengeHash) {
    return lines({QString::fromLatin1(kDeviceApprovalTag), requestId, requestingDeviceId,
                  QString::number(keyVersion), challengeHash});
}

QString E2eeKeyManager::deviceRevocationText(const QString& deviceId) {
    // The revocation text carries a fixed reason line after the device id.
    return lines(
        {QString::fromLatin1(kDeviceRevocationTag), deviceId, QString::fromLatin1(kRevocationReason)});
}

QString E2eeKeyManager::recoveryEnvelopeText(const QString& accountId) {
    // The prefix, then the account id, then ":1", e.g. account "acc" gives prefix + "acc:1". It
    // serves both as associated data and as the source of the envelope's contextHash.
    return QString::fromLatin1(kRecoveryEnvelopePrefix) + accountId + QStringLiteral(":1");
}

// ---------------------------------------------------------------- registration and approvals

QCoro::Task<QJsonObject> E2eeKeyManager::initializeAndRegister(PelmarApiClient& apiClient) {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    // The public keys are encoded once and reused, since a retry must register the same keys.
    const QString agreement = crypto::base64UrlEncode(m_identity->agreementPublicKey);
    const QString signing = crypto::base64UrlEncode(m_identity->signingPublicKey);

    QJsonObject key;
    std::optional<qint64> nextVersion;
    try {
        // The binding is signed over the current m_keyVersion, so it has to be signed again
        // whenever the version changes.
        QCoro::Task<QString> signingBinding = sign(deviceKeyBindingText(m_deviceId, agreement, m_keyVersion));
        const QString binding = co_await std::move(signingBinding);
        QCoro::Task<QJsonObject> registering =
            apiClient.registerE2eeDeviceKey(agreement, binding, m_deviceId, m_keyVersion, signing);
        key = co_await std::move(registering);
    } catch (const PelmarApiException& error) {
        // One version conflict is resolved by binding the same keys again under a higher version.
        const std::optional<QJsonObject>& details = error.details();
        // A missing details object yields an undefined value. That is not a number, so the error
        // is rethrown.
        const QJsonValue current =
            details ? details->value(QStringLiteral("currentKeyVersion")) : QJsonValue(QJsonValue::Undefined);
        // Only a version conflict whose reported version is a number at least equal to ours is
        // handled here. Any other API error, or a server version below ours, propagates unchanged.
        if (error.code() != QLatin1String("key_version_conflict") || !current.isDouble() ||
            std::trunc(current.toDouble()) < static_cast<double>(m_keyVersion)) {
            throw;
        }
        // The next version is one above the server's, e.g. ours 2 and the server's 4 give 5, and a
        // server value equal to ours, 2, gives 3. Only one retry is made, so a second conflict
        // propagates.
        nextVersion = static_cast<qint64>(std::trunc(current.toDouble())) + 1;
    }
    // The retry runs outside the catch block because a coroutine cannot co_await inside an
    // exception handler.
    if (nextVersion) {
        m_keyVersion = *nextVersion;
        // Persisted before the keys go out again, so a crash never leaves the server ahead of us.
        QCoro::Task<> persisting = persistIdentity();
        co_await std::move(persisting);
        QCoro::Task<QString> signingBinding = sign(deviceKeyBindingText(m_deviceId, agreement, m_keyVersion));
        const QString binding = co_await std::move(signingBinding);
        QCoro::Task<QJsonObject> registering =
            apiClient.registerE2eeDeviceKey(agreement, binding, m_deviceId, m_keyVersion, signing);
        key = co_await std::move(registering);
    }

    // A key still pending approval also gets an approval request, and the request is returned to
    // the caller under "approvalRequest".
    if (key.value(QStringLiteral("approvalState")).toString() == QLatin1String("pending")) {
        // The challenge is the hash of 32 fresh random bytes, so each approval request has its
        // own.
        const QString challengeHash = crypto::sha256Hex(crypto::randomBytes(32));
        QCoro::Task<QJsonObject> requesting =
            apiClient.requestE2eeDeviceApproval(challengeHash, m_keyVersion, m_deviceId);
        const QJsonObject request = co_await std::move(requesting);
        key.insert(QStringLiteral("approvalRequest"), request);
    }
    co_return key;
}

QCoro::Task<> E2eeKeyManager::approveDeviceRequest(PelmarApiClient& apiClient, QJsonObject request) {
    // Missing or mistyped fields throw from the json reader before anything is signed.
    const QString requestId = json::requireString(request, QStringLiteral("requestId"));
    const QString requestingDeviceId = json::requireString(request, QStringLiteral("requestingDeviceId"));
    const QString challengeHash = json::requireString(request, QStringLiteral("challengeHash"));
    const qint64 keyVersion = json::requireInteger(request, QStringLiteral("keyVersion"));
    QCoro::Task<QString> signing =
        sign(deviceApprovalText(requestId, requestingDeviceId, keyVersion, challengeHash));
    const QString signature = co_await std::move(signing);
    // This device's own id is sent as the approver, beside the signature made with its identity.
    QCoro::Task<> approving = apiClient.approveE2eeDevice(signature, m_deviceId, requestId);
    co_await std::move(approving);
}

QCoro::Task<> E2eeKeyManager::revokeDevice(PelmarApiClient& apiClient, QString deviceId) {
    QCoro::Task<QString> signing = sign(deviceRevocationText(deviceId));
    // The server revocation comes first. If it throws, the local LAN grants for that device are
    // left as they were.
    const QString signature = co_await std::move(signing);
    QCoro::Task<> revoking = apiClient.revokeE2eeDevice(m_deviceId, deviceId, signature);
    co_await std::move(revoking);
    QCoro::Task<> forgetting = revokeAllLanPeerGrants(deviceId);
    co_await std::move(forgetting);
}

// ---------------------------------------------------------------- recovery

QCoro::Task<E2eeRecoveryPackage> E2eeKeyManager::createRecoveryPackage(QString accountId) {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);

    // The recovery key is 32 random bytes. It is the AES key of the envelope and is returned to
    // the caller rather than uploaded.
    const QByteArray recoveryKey = crypto::randomBytes(crypto::kKeyBytes);
    const QByteArray salt = crypto::randomBytes(kRecoverySaltBytes);
    // The verifier is the Argon2id hash of the recovery key with the tag appended, under a random
    // 16-byte salt, so holding the recovery key can be checked without revealing it.
    const QByteArray verifier =
        crypto::argon2id(recoveryKey + QByteArray(kRecoveryKeyTag), salt, kRecoveryPasses, kRecoveryMemoryKiB,
                         kRecoveryParallelism, crypto::kKeyBytes);

    QCoro::Task<std::optional<QString>> readingIdentity = m_store.read(identityStoreKey());
    const std::optional<QString> identityText = co_await std::move(readingIdentity);
    // initialize() succeeded, yet the record is read again from the store. Its absence here is
    // reported as a state error.
    if (!identityText) {
        throw E2eeStateError(QString::fromLatin1(kIdentityUnavailable));
    }
    // Checked as an object, then carried as stored so its keys keep their order.
    parseObject(*identityText, "device identity record");

    // With no registry, the package holds no folder keys. Invalid JSON throws, while a registry
    // that is not an array, and entries that are not strings, are ignored.
    QCoro::Task<std::optional<QString>> readingRegistry =
        m_store.read(QString::fromLatin1(PlatformSecureKeyStore::kFolderRegistryKey));
    const std::optional<QString> registryText = co_await std::move(readingRegistry);
    QStringList folderKeyNames;
    if (registryText) {
        QJsonParseError error;
        const QJsonDocument registry = QJsonDocument::fromJson(registryText->toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            throw FormatError(QStringLiteral("The folder-key registry is not valid JSON."));
        }
        if (registry.isArray()) {
            for (const QJsonValue& name : registry.array()) {
                if (name.isString()) {
                    folderKeyNames.append(name.toString());
                }
            }
        }
    }
    OrderedJson folderKeys = OrderedJson::object();
    // Each named key is read from the store, and names with no stored value are left out.
    for (const QString& name : folderKeyNames) {
        QCoro::Task<std::optional<QString>> readingKey = m_store.read(name);
        const std::optional<QString> value = co_await std::move(readingKey);
        if (value) {
            folderKeys.insert(name, *value);
        }
    }
    // Built by hand so the identity record is embedded verbatim, trimmed of surrounding
    // whitespace, instead of being parsed and written out again.
    const QByteArray bundle =
        "{\"identity\":" + identityText->trimmed().toUtf8() + ",\"folderKeys\":" + folderKeys.toJson() + "}";

    const QString envelopeText = recoveryEnvelopeText(accountId);
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceBytes);
    // The envelope text is both associated data and the source of contextHash, so the package
    // opens only for the same account.
    const crypto::Sealed sealed = crypto::aes256GcmEncrypt(recoveryKey, nonce, bundle, utf8(envelopeText));

    E2eeRecoveryPackage package;
    package.recoveryKey = crypto::base64UrlEncode(recoveryKey);
    package.version = 1;
    package.envelope = OrderedJson::object({
        {QStringLiteral("encryptionVersion"), 1},
        {QStringLiteral("algorithm"), E2eeEncryptedChunk::kAlgorithm},
        {QStringLiteral("nonce"), crypto::base64UrlEncode(nonce)},
        {QStringLiteral("cipherText"), crypto::base64UrlEncode(sealed.cipherText + sealed.tag)},
        {QStringLiteral("contextHash"), crypto::sha256Hex(utf8(envelopeText))},
    });
    package.verifier = crypto::base64UrlEncode(verifier);
    package.salt = crypto::base64UrlEncode(salt);
    co_return package;
}

QCoro::Task<QString> E2eeKeyManager::createAndUploadRecoveryPackage(QString accountId,
                                                                    PelmarApiClient& apiClient) {
    QCoro::Task<E2eeRecoveryPackage> creating = createRecoveryPackage(accountId);
    const E2eeRecoveryPackage package = co_await std::move(creating);
    // Only the envelope, salt and verifier go to the server. The recovery key is returned to the
    // caller after the upload succeeded.
    QCoro::Task<> uploading =
        apiClient.putE2eeRecoveryPackage(package.envelope, package.salt, package.verifier);
    co_await std::move(uploading);
    co_return package.recoveryKey;
}

// ---------------------------------------------------------------- transfer keys and chunks

QByteArray E2eeKeyManager::newFileKey() {
    // Each file key is 32 fresh random bytes, used directly as the AES-256 key for chunks.
    return crypto::randomBytes(crypto::kKeyBytes);
}

QString E2eeKeyManager::keyContextHash(const QString& context) {
    return crypto::sha256Hex(utf8(context));
}

E2eeKeyEnvelope E2eeKeyManager::sealKey(const QByteArray& fileKey, const QString& context,
                                        const QString& recipientAgreementPublicKey) {
    // A fresh ephemeral X25519 pair for each envelope, so two envelopes for the same recipient
    // never share a key.
    const crypto::KeyPair ephemeral = crypto::x25519KeyPair(crypto::randomBytes(crypto::kKeyBytes));
    // A malformed recipient key throws FormatError while decoding. A key of the wrong length
    // throws E2eeCryptoError from the key agreement.
    const QByteArray shared = crypto::x25519SharedSecret(
        ephemeral.privateKey, crypto::base64UrlDecode(recipientAgreementPublicKey));
    const QByteArray salt = crypto::randomBytes(kEnvelopeSaltBytes);
    const QByteArray envelopeText = utf8(QString::fromLatin1(kKeyEnvelopePrefix) + context);
    // The prefixed context is the HKDF info and also the AES-GCM associated data, which binds the
    // wrapping key and the sealed file key to that context.
    const QByteArray key = crypto::hkdfSha256(shared, salt, envelopeText, crypto::kKeyBytes);
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceBytes);
    const crypto::Sealed sealed = crypto::aes256GcmEncrypt(key, nonce, fileKey, envelopeText);

    E2eeKeyEnvelope envelope;
    envelope.ephemeralPublicKey = crypto::base64UrlEncode(ephemeral.publicKey);
    envelope.salt = crypto::base64UrlEncode(salt);
    envelope.nonce = crypto::base64UrlEncode(nonce);
    // 32 bytes of cipher text plus a 16-byte tag, so 48 bytes or 64 characters.
    envelope.cipherText = crypto::base64UrlEncode(sealed.cipherText + sealed.tag);
    envelope.contextHash = keyContextHash(context);
    return envelope;
}

QCoro::Task<QByteArray> E2eeKeyManager::openKey(QString context, E2eeKeyEnvelope envelope) {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    // Version, algorithm and context hash are checked before any cryptography, so an envelope for
    // another context is refused as a format error.
    if (envelope.encryptionVersion != 1 || envelope.algorithm != QLatin1String(E2eeKeyEnvelope::kAlgorithm) ||
        envelope.contextHash != keyContextHash(context)) {
        throw FormatError(QString::fromLatin1(kInvalidEnvelope));
    }
    const QByteArray ephemeral =
        decodeExact(envelope.ephemeralPublicKey, crypto::kKeyBytes, kInvalidEnvelope);
    const QByteArray salt = decodeExact(envelope.salt, kEnvelopeSaltBytes, kInvalidEnvelope);
    const QByteArray nonce = decodeExact(envelope.nonce, crypto::kNonceBytes, kInvalidEnvelope);
    // A sealed value that is not 48 bytes is reported as a wrong key length rather than as an
    // invalid envelope.
    const QByteArray sealed = decodeExact(envelope.cipherText, kSealedKeyBytes, kInvalidKeyLength);

    const QByteArray envelopeText = utf8(QString::fromLatin1(kKeyEnvelopePrefix) + context);
    // This device's private key with the sender's ephemeral public key gives the same shared
    // secret the sender derived in sealKey.
    const QByteArray shared = crypto::x25519SharedSecret(m_identity->agreementPrivateKey, ephemeral);
    const QByteArray key = crypto::hkdfSha256(shared, salt, envelopeText, crypto::kKeyBytes);
    // The first 32 bytes are the cipher text and the last 16 the tag, matching sealKey's layout.
    const QByteArray fileKey = crypto::aes256GcmDecrypt(key, nonce, sealed.left(crypto::kKeyBytes),
                                                        sealed.mid(crypto::kKeyBytes), envelopeText);
    if (fileKey.size() != crypto::kKeyBytes) {
        throw FormatError(QString::fromLatin1(kInvalidKeyLength));
    }
    co_return fileKey;
}

QByteArray E2eeKeyManager::chunkAssociatedData(const QString& transferId, qint64 offset, qint64 clearLength) {
    // Newline-separated tag, transfer id, offset and clear length. A chunk replayed at another
    // offset, in another transfer or with a changed length fails authentication.
    return utf8(lines({QString::fromLatin1(kTransferChunkTag), transferId, QString::number(offset),
                       QString::number(clearLength)}));
}

E2eeEncryptedChunk E2eeKeyManager::encryptChunk(const QByteArray& clearBytes, const QByteArray& fileKey,
                                                qint64 offset, const QString& transferId) {
    // A fresh random nonce for each chunk under the same file key.
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceBytes);
    const crypto::Sealed sealed = crypto::aes256GcmEncrypt(
        fileKey, nonce, clearBytes, chunkAssociatedData(transferId, offset, clearBytes.size()));
    // The aggregate fields are in order nonce, tag, cipher text.
    return E2eeEncryptedChunk{crypto::base64UrlEncode(nonce), crypto::base64UrlEncode(sealed.tag),
                              crypto::base64UrlEncode(sealed.cipherText)};
}

QByteArray E2eeKeyManager::decryptChunk(qint64 clearLength, const QByteArray& fileKey,
                                        const QJsonObject& chunkFrame, qint64 offset,
                                        const QString& transferId) {
    const QJsonValue version = chunkFrame.value(QStringLiteral("encryptionVersion"));
    // The version must be the JSON number 1 and the algorithm must match exactly. Anything else is
    // reported as an unencrypted chunk.
    if (!version.isDouble() || version.toDouble() != 1.0 ||
        chunkFrame.value(QStringLiteral("algorithm")) !=
            QJsonValue(QString::fromLatin1(E2eeEncryptedChunk::kAlgorithm))) {
        throw FormatError(QString::fromLatin1(kUnencryptedChunk));
    }
    const QString dataText = json::requireString(chunkFrame, QStringLiteral("data"));
    const QString nonceText = json::requireString(chunkFrame, QStringLiteral("nonce"));
    const QString macText = json::requireString(chunkFrame, QStringLiteral("mac"));
    // The data has no fixed length, while nonce and mac must decode to exactly 12 and 16 bytes.
    const QByteArray data = crypto::base64UrlDecode(dataText);
    const QByteArray nonce = decodeExact(nonceText, crypto::kNonceBytes, kInvalidChunk);
    const QByteArray mac = decodeExact(macText, crypto::kTagBytes, kInvalidChunk);
    // The caller's clearLength goes into the associated data, so a chunk whose real length differs
    // fails authentication.
    return crypto::aes256GcmDecrypt(fileKey, nonce, data, mac,
                                    chunkAssociatedData(transferId, offset, clearLength));
}

// ---------------------------------------------------------------- LAN grants

QString E2eeKeyManager::lanGrantId(const QString& peerDeviceId,
                                    const std::optional<QString>& folderPublicId) {
    // "peer|folder" for a folder grant and "peer|*" for a whole-device grant, e.g. "dev1|*".
    return peerDeviceId + QLatin1Char('|') + folderPublicId.value_or(QStringLiteral("*"));
}

QCoro::Task<> E2eeKeyManager::lockGrantStore() {
    QPointer<E2eeKeyManager> self(this);
    // Every waiter wakes on one release. The first to resume sets the flag with no suspension in
    // between, and the others find it busy and wait again.
    while (m_grantStoreBusy) {
        co_await nextSignal(this, &E2eeKeyManager::grantStoreReleased);
        if (!self) {
            throw E2eeStateError(QStringLiteral("The key manager was closed."));
        }
    }
    m_grantStoreBusy = true;
}

void E2eeKeyManager::unlockGrantStore() {
    // Wakes every coroutine waiting in lockGrantStore.
    m_grantStoreBusy = false;
    emit grantStoreReleased();
}

QCoro::Task<QJsonObject> E2eeKeyManager::readGrantMap() {
    QCoro::Task<std::optional<QString>> reading =
        m_store.read(QString::fromLatin1(PlatformSecureKeyStore::kLanGrantsKey));
    const std::optional<QString> text = co_await std::move(reading);
    // No stored map is the same as an empty one.
    if (!text) {
        co_return QJsonObject();
    }
    // Anything unreadable counts as no grants; the next write replaces it.
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    co_return document.isObject() ? document.object() : QJsonObject();
}

QCoro::Task<> E2eeKeyManager::writeGrantMap(const QJsonObject& map) {
    OrderedJson ordered = OrderedJson::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Object grants are rewritten in their fixed key order, and any other value is kept as it
        // was.
        ordered.insert(it.key(), it.value().isObject() ? orderedGrant(it.value().toObject())
                                                       : OrderedJson(QJsonValue(it.value())));
    }
    QCoro::Task<> writing = m_store.write(QString::fromLatin1(PlatformSecureKeyStore::kLanGrantsKey),
                                          QString::fromUtf8(ordered.toJson()));
    co_await std::move(writing);
}

QCoro::Task<> E2eeKeyManager::cacheLanPeerGrant(QString agreementPublicKey, Timestamp expiresAt,
                                                std::optional<QString> folderPublicId, QString peerDeviceId,
                                                QJsonObject permissions, QString signingPublicKey) {
    // The store is locked first, and GrantStoreLock follows at once, so a throw from any later
    // await still releases it.
    QCoro::Task<> locking = lockGrantStore();
    co_await std::move(locking);
    GrantStoreLock lock(this);
    QCoro::Task<QJsonObject> reading = readGrantMap();
    QJsonObject map = co_await std::move(reading);
    // An existing grant with the same id is replaced. A null folderPublicId marks a whole-device
    // grant.
    map.insert(lanGrantId(peerDeviceId, folderPublicId),
               QJsonObject{
                   {QStringLiteral("peerDeviceId"), peerDeviceId},
                   {QStringLiteral("folderPublicId"),
                    folderPublicId ? QJsonValue(*folderPublicId) : QJsonValue(QJsonValue::Null)},
                   {QStringLiteral("agreementPublicKey"), agreementPublicKey},
                   {QStringLiteral("signingPublicKey"), signingPublicKey},
                   {QStringLiteral("permissions"), permissions},
                   {QStringLiteral("expiresAt"), expiresAt.toUtcIsoString()},
               });
    QCoro::Task<> writing = writeGrantMap(map);
    co_await std::move(writing);
}

QCoro::Task<std::optional<QJsonObject>> E2eeKeyManager::readLanPeerGrant(
    QString peerDeviceId, std::optional<QString> folderPublicId) {
    QCoro::Task<> locking = lockGrantStore();
    co_await std::move(locking);
    GrantStoreLock lock(this);
    QCoro::Task<QJsonObject> reading = readGrantMap();
    QJsonObject map = co_await std::move(reading);

    // The folder-specific grant is tried first, then the whole-device grant, e.g. "p|f" then
    // "p|*".
    QString foundId = lanGrantId(peerDeviceId, folderPublicId);
    if (!map.contains(foundId) && folderPublicId) {
        foundId = lanGrantId(peerDeviceId, std::nullopt);
    }
    if (!map.contains(foundId)) {
        co_return std::nullopt;
    }
    const QJsonValue entry = map.value(foundId);
    if (entry.isObject()) {
        const QJsonValue expiresAt = entry.toObject().value(QStringLiteral("expiresAt"));
        const std::optional<Timestamp> expiry =
            expiresAt.isString() ? Timestamp::parseIso8601(expiresAt.toString()) : std::nullopt;
        // The expiry must parse and lie strictly after now, so a grant expiring exactly now is
        // already refused.
        if (expiry && *expiry > now()) {
            co_return entry.toObject();
        }
    }
    // The entry that was found does not apply any more. It is the one removed, also when it was the
    // whole-device grant reached from a folder, so an expired grant never lingers in the store.
    map.remove(foundId);
    // The pruned map is written back before returning, while the lock is still held.
    QCoro::Task<> writing = writeGrantMap(map);
    co_await std::move(writing);
    co_return std::nullopt;
}

QCoro::Task<> E2eeKeyManager::revokeLanPeerGrant(QString peerDeviceId,
                                                 std::optional<QString> folderPublicId) {
    QCoro::Task<> locking = lockGrantStore();
    co_await std::move(locking);
    GrantStoreLock lock(this);
    QCoro::Task<QJsonObject> reading = readGrantMap();
    QJsonObject map = co_await std::move(reading);
    // Only the exact id is removed. Revoking the whole-device grant leaves the folder grants of
    // that peer in place.
    map.remove(lanGrantId(peerDeviceId, folderPublicId));
    QCoro::Task<> writing = writeGrantMap(map);
    co_await std::move(writing);
}

QCoro::Task<> E2eeKeyManager::revokeAllLanPeerGrants(QString peerDeviceId) {
    QCoro::Task<> locking = lockGrantStore();
    co_await std::move(locking);
    GrantStoreLock lock(this);
    QCoro::Task<QJsonObject> reading = readGrantMap();
    QJsonObject map = co_await std::move(reading);
    // keys() returns a list, so entries can be removed while iterating over it.
    for (const QString& id : map.keys()) {
        const QJsonValue grant = map.value(id);
        // Object grants are matched by their peerDeviceId field, and any other entry by its id
        // prefix "peer|".
        const bool ofPeer =
            grant.isObject()
                ? grant.toObject().value(QStringLiteral("peerDeviceId")).toString() == peerDeviceId
                : id.startsWith(peerDeviceId + QLatin1Char('|'));
        if (ofPeer) {
            map.remove(id);
        }
    }
    QCoro::Task<> writing = writeGrantMap(map);
    co_await std::move(writing);
}

}  // namespace pelmar

namespace pelmar {

// Read-only: expired grants are left out of the result but not pruned from the store. The lock
// keeps the read from interleaving with a writer.
QCoro::Task<QList<QJsonObject>> E2eeKeyManager::currentLanPeerGrants(QString peerDeviceId) {
    QCoro::Task<> locking = lockGrantStore();
    co_await std::move(locking);
    GrantStoreLock lock(this);
    QCoro::Task<QJsonObject> reading = readGrantMap();
    const QJsonObject map = co_await std::move(reading);
    QList<QJsonObject> grants;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it.value().isObject()) {
            continue;
        }
        const QJsonObject grant = it.value().toObject();
        if (grant.value(QStringLiteral("peerDeviceId")).toString() != peerDeviceId) {
            continue;
        }
        const QJsonValue expiresAt = grant.value(QStringLiteral("expiresAt"));
        const std::optional<Timestamp> expiry =
            expiresAt.isString() ? Timestamp::parseIso8601(expiresAt.toString()) : std::nullopt;
        if (expiry && *expiry > now()) {
            grants.append(grant);
        }
    }
    co_return grants;
}

// ---------------------------------------------------------------- LAN link keys and lines

namespace {

// The handshake nonce is 24 bytes and becomes the HKDF salt of the session key.
constexpr int kLanHelloNonceBytes = 24;

QByteArray lanAssociatedData(const QString& context, qint64 sequence) {
    // Tag, context, a newline and the sequence number. A line replayed under another sequence or
    // context fails authentication.
    return utf8(QString::fromLatin1(E2eeKeyManager::kLanSignalingTag) + context + QLatin1Char('\n') +
                QString::number(sequence));
}

}  // namespace

QCoro::Task<QByteArray> E2eeKeyManager::deriveLanSessionKey(QString context, QString nonce,
                                                            QString peerAgreementPublicKey) {
    QCoro::Task<> loading = initialize();
    co_await std::move(loading);
    const QByteArray salt = crypto::base64UrlDecode(nonce);
    // A nonce of any other decoded length is refused before any key agreement.
    if (salt.size() != kLanHelloNonceBytes) {
        throw FormatError(QStringLiteral("Invalid LAN handshake."));
    }
    // X25519 is symmetric, so both peers reach the same secret and the same session key when they
    // use the same nonce and context.
    const QByteArray shared = crypto::x25519SharedSecret(m_identity->agreementPrivateKey,
                                                         crypto::base64UrlDecode(peerAgreementPublicKey));
    co_return crypto::hkdfSha256(shared, salt, utf8(QString::fromLatin1(kLanSignalingTag) + context),
                                 crypto::kKeyBytes);
}

OrderedJson E2eeKeyManager::encryptLanMessage(const QString& context, const QByteArray& key,
                                              const QByteArray& messageJson, qint64 sequence) {
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceBytes);
    const crypto::Sealed sealed =
        crypto::aes256GcmEncrypt(key, nonce, messageJson, lanAssociatedData(context, sequence));
    // The sequence travels in clear but is also authenticated through the associated data.
    return OrderedJson::object({
        {QStringLiteral("sequence"), sequence},
        {QStringLiteral("nonce"), crypto::base64UrlEncode(nonce)},
        {QStringLiteral("mac"), crypto::base64UrlEncode(sealed.tag)},
        {QStringLiteral("data"), crypto::base64UrlEncode(sealed.cipherText)},
    });
}

QJsonObject E2eeKeyManager::decryptLanMessage(const QString& context, const QJsonObject& line,
                                              const QByteArray& key, qint64 expectedSequence) {
    const QJsonValue sequence = line.value(QStringLiteral("sequence"));
    // The sequence must be an integer equal to the expected one before any cryptography, so a
    // reordered or replayed line is refused early.
    if (!json::isInteger(sequence) || sequence.toInteger() != expectedSequence) {
        throw FormatError(QString::fromLatin1(kUnexpectedLanSequence));
    }
    const QJsonValue data = line.value(QStringLiteral("data"));
    const QJsonValue nonce = line.value(QStringLiteral("nonce"));
    const QJsonValue mac = line.value(QStringLiteral("mac"));
    if (!data.isString() || !nonce.isString() || !mac.isString()) {
        throw FormatError(QString::fromLatin1(kInvalidLanFrame));
    }
    QByteArray dataBytes;
    QByteArray nonceBytes;
    QByteArray macBytes;
    try {
        dataBytes = crypto::base64UrlDecode(data.toString());
        nonceBytes = crypto::base64UrlDecode(nonce.toString());
        macBytes = crypto::base64UrlDecode(mac.toString());
    } catch (const std::exception&) {
        throw FormatError(QString::fromLatin1(kInvalidLanFrame));
    }
    // A short nonce or tag would weaken what AES-GCM proves; such a line is refused before any
    // cryptography.
    if (nonceBytes.size() != crypto::kNonceBytes || macBytes.size() != crypto::kTagBytes) {
        throw FormatError(QString::fromLatin1(kInvalidLanFrame));
    }
    // The associated data uses expectedSequence, which was checked above to equal the line's own
    // sequence.
    const QByteArray clear = crypto::aes256GcmDecrypt(key, nonceBytes, dataBytes, macBytes,
                                                      lanAssociatedData(context, expectedSequence));
    const QJsonDocument document = QJsonDocument::fromJson(clear);
    // The decrypted text must be a JSON object, or the line counts as an invalid frame.
    if (!document.isObject()) {
        throw FormatError(QString::fromLatin1(kInvalidLanFrame));
    }
    return document.object();
}

}  // namespace pelmar
