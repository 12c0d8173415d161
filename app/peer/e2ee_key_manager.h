// The end-to-end keys of this device: its long-lived identity (an X25519 pair for key agreement and
// an Ed25519 pair for signatures) in secure storage, the registration of its public keys with the
// server, approvals and revocations of the account's other devices, the recovery package, the
// sealed file key and chunk encryption of every transfer, and the LAN grant store.
//
// One manager per peer service, on the UI event loop. Loading the identity is single-flight (one
// device never creates two identities), and every read-modify-write of the grant store runs alone,
// so concurrent writers never lose each other's entries.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "common/ordered_json.h"
#include "common/timestamp.h"
#include "peer/e2ee_records.h"
#include "platform/platform_secure_key_store.h"

namespace pelmar {

class PelmarApiClient;

// The secure store as the key manager uses it: read a text (none when absent) and replace one.
struct E2eeSecretStore {
    std::function<QCoro::Task<std::optional<QString>>(QString)> read;
    std::function<QCoro::Task<>(QString, QString)> write;

    static E2eeSecretStore of(PlatformSecureKeyStore store);
};

class E2eeKeyManager : public QObject {
    Q_OBJECT
  public:
    // Texts that are signed or used as associated data.
    static constexpr char kDeviceKeyTag[] = "pelmar-device-key-v1";
    static constexpr char kDeviceApprovalTag[] = "pelmar-device-approval-v1";
    static constexpr char kDeviceRevocationTag[] = "pelmar-device-revocation-v1";
    static constexpr char kRevocationReason[] = "Revoked by the account owner";
    static constexpr char kRecoveryKeyTag[] = "pelmar-recovery-key-v1";
    static constexpr char kRecoveryEnvelopePrefix[] = "pelmar-recovery-envelope-v1:";
    static constexpr char kKeyEnvelopePrefix[] = "pelmar-e2ee-key-envelope-v1:";
    static constexpr char kTransferChunkTag[] = "pelmar-transfer-chunk-v1";

    // Error texts.
    static constexpr char kInvalidEnvelope[] = "Invalid E2EE key envelope.";
    static constexpr char kInvalidKeyLength[] = "Invalid E2EE key length.";
    static constexpr char kUnencryptedChunk[] = "Unencrypted transfer chunk rejected.";
    static constexpr char kInvalidChunk[] = "Invalid E2EE transfer chunk.";
    static constexpr char kIdentityUnavailable[] = "Device identity is unavailable.";

    // Lifetimes of LAN grants, from the moment they are stored.
    static constexpr qint64 kWholeDeviceGrantSeconds = 2'592'000;
    static constexpr qint64 kFolderGrantSeconds = 86'400;

    // Recovery verifier cost: Argon2id with 3 passes over 64 MiB, one lane.
    static constexpr quint32 kRecoveryPasses = 3;
    static constexpr quint32 kRecoveryMemoryKiB = 65'536;
    static constexpr quint32 kRecoveryParallelism = 1;

    E2eeKeyManager(QString deviceId, PlatformSecureKeyStore store, QObject* parent = nullptr);
    E2eeKeyManager(QString deviceId, E2eeSecretStore store, QObject* parent = nullptr);

    const QString& deviceId() const { return m_deviceId; }
    // 1 until a stored record or a version conflict says otherwise.
    qint64 keyVersion() const { return m_keyVersion; }
    QString identityStoreKey() const;

    // ---- identity
    // Loads the identity, or creates and stores a new one; nothing once it is loaded.
    QCoro::Task<> initialize();
    // Ed25519 over the UTF-8 text, base64url (86 characters).
    QCoro::Task<QString> sign(QString text);
    // False for a wrong signature and for key or signature texts that are not base64url.
    static bool verifySignature(const QString& signingPublicKey, const QString& signature,
                                const QString& text);
    QCoro::Task<QString> agreementPublicKey();
    QCoro::Task<QString> signingPublicKey();

    static QString deviceKeyBindingText(const QString& deviceId, const QString& agreementPublicKey,
                                        qint64 keyVersion);
    static QString deviceApprovalText(const QString& requestId, const QString& requestingDeviceId,
                                      qint64 keyVersion, const QString& challengeHash);
    static QString deviceRevocationText(const QString& deviceId);
    static QString recoveryEnvelopeText(const QString& accountId);

    // ---- registration, approval, revocation, recovery
    // The server's key object; "approvalRequest" is added when an approval was asked for.
    QCoro::Task<QJsonObject> initializeAndRegister(PelmarApiClient& apiClient);
    QCoro::Task<> approveDeviceRequest(PelmarApiClient& apiClient, QJsonObject request);
    // Revokes the device's key on the server, then forgets every LAN grant of it.
    QCoro::Task<> revokeDevice(PelmarApiClient& apiClient, QString deviceId);
    QCoro::Task<E2eeRecoveryPackage> createRecoveryPackage(QString accountId);
    // Stores the package on the server and returns the recovery key, which exists nowhere else.
    QCoro::Task<QString> createAndUploadRecoveryPackage(QString accountId, PelmarApiClient& apiClient);

    // ---- transfers (pure computations: no identity, no storage)
    static QByteArray newFileKey();
    static QString keyContextHash(const QString& context);
    static E2eeKeyEnvelope sealKey(const QByteArray& fileKey, const QString& context,
                                   const QString& recipientAgreementPublicKey);
    // Needs this device's identity.
    QCoro::Task<QByteArray> openKey(QString context, E2eeKeyEnvelope envelope);
    static QByteArray chunkAssociatedData(const QString& transferId, qint64 offset, qint64 clearLength);
    static E2eeEncryptedChunk encryptChunk(const QByteArray& clearBytes, const QByteArray& fileKey,
                                           qint64 offset, const QString& transferId);
    static QByteArray decryptChunk(qint64 clearLength, const QByteArray& fileKey,
                                   const QJsonObject& chunkFrame, qint64 offset, const QString& transferId);

    // ---- LAN grants
    static QString lanGrantId(const QString& peerDeviceId, const std::optional<QString>& folderPublicId);
    // Stores one grant under its id, replacing any earlier one.
    QCoro::Task<> cacheLanPeerGrant(QString agreementPublicKey, Timestamp expiresAt,
                                    std::optional<QString> folderPublicId, QString peerDeviceId,
                                    QJsonObject permissions, QString signingPublicKey);
    // The folder's grant, else the peer's whole-device grant, when current.
    QCoro::Task<std::optional<QJsonObject>> readLanPeerGrant(QString peerDeviceId,
                                                             std::optional<QString> folderPublicId);
    // Without a folder, the whole-device grant only.
    QCoro::Task<> revokeLanPeerGrant(QString peerDeviceId,
                                     std::optional<QString> folderPublicId = std::nullopt);
    // The whole-device grant and every folder grant of the peer, in one write.
    QCoro::Task<> revokeAllLanPeerGrants(QString peerDeviceId);
    // Every grant of the peer (whole device or any folder) that has not expired; reading removes
    // nothing.
    QCoro::Task<QList<QJsonObject>> currentLanPeerGrants(QString peerDeviceId);

    // ---- LAN link keys and lines
    static constexpr char kLanSignalingTag[] = "pelmar-lan-signaling-v1:";
    static constexpr char kUnexpectedLanSequence[] = "Unexpected LAN signaling sequence.";
    static constexpr char kInvalidLanFrame[] = "Invalid LAN frame.";
    // HKDF-SHA256 over the X25519 secret of this device's agreement key and the peer's, salted with
    // the decoded hello nonce, for one session context. Loads the identity first.
    QCoro::Task<QByteArray> deriveLanSessionKey(QString context, QString nonce,
                                                QString peerAgreementPublicKey);
    // {"sequence","nonce","mac","data"}: the message's JSON text under a fresh 12-byte nonce, bound
    // to the context and the sequence number.
    static OrderedJson encryptLanMessage(const QString& context, const QByteArray& key,
                                         const QByteArray& messageJson, qint64 sequence);
    // The message object; FormatError for another sequence than expected or a malformed line,
    // E2eeAuthenticationError for an altered one.
    static QJsonObject decryptLanMessage(const QString& context, const QJsonObject& line,
                                         const QByteArray& key, qint64 expectedSequence);

    // The clock of grant expiry; the system's clock unless a test sets another.
    void setClock(std::function<Timestamp()> clock) { m_clock = std::move(clock); }
    Timestamp now() const { return m_clock(); }

  signals:
    void identityLoadFinished();
    void grantStoreReleased();

  private:
    friend class GrantStoreLock;
    QCoro::Task<> loadOrCreateIdentity();
    QCoro::Task<> persistIdentity();
    QCoro::Task<QJsonObject> readGrantMap();
    QCoro::Task<> writeGrantMap(const QJsonObject& map);
    QCoro::Task<> lockGrantStore();
    void unlockGrantStore();

    struct Identity {
        QByteArray agreementPrivateKey;
        QByteArray agreementPublicKey;
        QByteArray signingPrivateKey;
        QByteArray signingPublicKey;
    };
    static QByteArray identityRecord(const Identity& identity, qint64 version);

    QString m_deviceId;
    E2eeSecretStore m_store;
    std::optional<Identity> m_identity;
    qint64 m_keyVersion = 1;
    bool m_loading = false;
    std::exception_ptr m_loadError;
    bool m_grantStoreBusy = false;
    std::function<Timestamp()> m_clock = [] { return Timestamp::now(); };
};

}  // namespace pelmar
