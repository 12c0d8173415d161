// The device identity and transfer keys against the stand-in server over loopback, with the
// identity kept in the host program's secure storage in a temporary folder: the stored record, key
// registration with its signed binding and version conflicts, approval requests, the server's own
// signature checks, sealed file keys and encrypted chunks with every way they must fail, and the
// recovery package opened with OpenSSL and recomputed with libargon2 directly.
#include <gtest/gtest.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "common/json_reader.h"
#include "peer/e2ee_crypto.h"
#include "peer/e2ee_errors.h"
#include "support/e2ee_fixture.h"

namespace pelmar {
namespace {

namespace crypto = e2ee_crypto;
using devserver::AccountServer;
using testing::apiErrorOf;
using testing::await;
using testing::E2eeWorld;

QJsonObject parse(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

QStringList keysOf(const QByteArray& objectText) {
    // The key order as written: QJsonObject would sort it.
    QStringList keys;
    // The pattern takes only ASCII letters, so keys with digits or underscores are skipped, and
    // keys of nested objects are listed in place wherever they appear in the text.
    const QRegularExpression key(QStringLiteral("\"([A-Za-z]+)\":"));
    auto matches = key.globalMatch(QString::fromUtf8(objectText));
    while (matches.hasNext()) {
        keys.append(matches.next().captured(1));
    }
    return keys;
}

// Reads the raw text under the identity prefix followed by the device id; an absent record comes
// back as an empty string through value_or, so a test can compare it with the text it wrote.
QString storedIdentity(const E2eeWorld& world, const QString& deviceId) {
    return world.store.read(QStringLiteral("pelmar.e2ee.identity.v1.") + deviceId).value_or(QString());
}

// Each test gets a fresh E2eeWorld, so stores, server records and registered devices never carry
// over between tests.
class E2eeKeyManagerTest : public ::testing::Test {
  protected:
    E2eeWorld world;
};

TEST_F(E2eeKeyManagerTest, IdentityIsCreatedOnceStoredInOrderAndLoadedAgain) {
    // Two callers at once on a store that answers late: one identity, written once.
    int identityWrites = 0;
    // Each store answer is delayed by 5 ms, so the second call can arrive while the first identity
    // is still being created and written.
    E2eeSecretStore slow = testing::slowStore(world.store.keyStore(), std::chrono::milliseconds(5));
    // The wrapper counts only writes whose key starts with the identity prefix and then forwards
    // every write to the slow store; slow is captured by value so the lambda keeps its own copy of
    // both functions.
    E2eeSecretStore counting{slow.read, [&identityWrites, slow](QString key, QString value) {
                                 if (key.startsWith(QLatin1String("pelmar.e2ee.identity.v1."))) {
                                     ++identityWrites;
                                 }
                                 return slow.write(std::move(key), std::move(value));
                             }};
    E2eeKeyManager first(QStringLiteral("windows-a1"), counting);
    // Both tasks exist before either is awaited, so the two requests overlap on one manager; a
    // count of one write below shows that they shared one creation.
    QCoro::Task<QString> one = first.agreementPublicKey();
    QCoro::Task<QString> two = first.signingPublicKey();
    const QString agreement = await(std::move(one));
    const QString signing = await(std::move(two));
    EXPECT_EQ(identityWrites, 1);

    const QByteArray record = storedIdentity(world, QStringLiteral("windows-a1")).toUtf8();
    // The stored record keeps this field order; keysOf reads it from the text, since a parsed
    // QJsonObject would sort the keys.
    EXPECT_EQ(keysOf(record), (QStringList{"version", "agreementPrivateKey", "agreementPublicKey",
                                           "signingPrivateKey", "signingPublicKey"}));
    const QJsonObject fields = parse(record);
    EXPECT_EQ(fields.value("version").toInteger(), 1);
    EXPECT_EQ(fields.value("agreementPublicKey").toString(), agreement);
    EXPECT_EQ(fields.value("signingPublicKey").toString(), signing);
    // 43 base64url characters without padding hold 32 bytes (32 × 4 / 3 rounded up), the size of
    // an X25519 public key.
    EXPECT_EQ(agreement.size(), 43);
    // The public key is recomputed from the stored private key, so the record's two halves must
    // belong together.
    EXPECT_EQ(crypto::x25519KeyPair(crypto::base64UrlDecode(fields.value("agreementPrivateKey").toString()))
                  .publicKey,
              crypto::base64UrlDecode(agreement));

    // This second manager uses the plain store without the counting wrapper, and it must load the
    // record that the first one wrote rather than make a new one.
    E2eeKeyManager second(QStringLiteral("windows-a1"), world.store.keyStore());
    EXPECT_EQ(await(second.agreementPublicKey()), agreement);
    const QString signature = await(second.sign(QStringLiteral("hello")));
    // 86 characters hold 64 bytes (64 × 4 / 3 rounded up), the size of an Ed25519 signature.
    EXPECT_EQ(signature.size(), 86);
    EXPECT_TRUE(E2eeKeyManager::verifySignature(signing, signature, QStringLiteral("hello")));
    EXPECT_FALSE(E2eeKeyManager::verifySignature(signing, signature, QStringLiteral("hello!")));
    // Malformed base64url in the signature or in the key gives false rather than an exception,
    // since the check runs directly inside EXPECT_FALSE.
    EXPECT_FALSE(
        E2eeKeyManager::verifySignature(signing, QStringLiteral("not*base64"), QStringLiteral("hello")));
    EXPECT_FALSE(E2eeKeyManager::verifySignature(QStringLiteral("%%"), signature, QStringLiteral("hello")));

    // Another device id gets an identity of its own.
    E2eeKeyManager other(QStringLiteral("windows-b2"), world.store.keyStore());
    EXPECT_NE(await(other.agreementPublicKey()), agreement);
}

TEST_F(E2eeKeyManagerTest, DamagedIdentityRecordFailsAndIsKept) {
    E2eeKeyManager maker(QStringLiteral("windows-good"), world.store.keyStore());
    await(maker.initialize());
    // The good record is the template for the damaged variants below: one has an agreement public
    // key that does not match its private key, and one has no signing private key.
    QJsonObject good = parse(storedIdentity(world, QStringLiteral("windows-good")).toUtf8());
    QJsonObject foreignPublic = good;
    foreignPublic.insert("agreementPublicKey", crypto::base64UrlEncode(crypto::randomBytes(32)));
    QJsonObject noSigningKey = good;
    noSigningKey.remove("signingPrivateKey");

    // The four records fail at different stages: the text is not JSON, the JSON is an array, a
    // field is missing, or the two halves of a key pair do not match.
    const QString records[] = {
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QString::fromUtf8(QJsonDocument(noSigningKey).toJson()),
        QString::fromUtf8(QJsonDocument(foreignPublic).toJson()),
    };
    // All four records are written under the same device id, and a new manager is built each
    // round, so no identity loaded in an earlier round can hide a failure.
    for (const QString& record : records) {
        SCOPED_TRACE(record.toStdString());
        world.store.write(QStringLiteral("pelmar.e2ee.identity.v1.windows-bad"), record);
        E2eeKeyManager keys(QStringLiteral("windows-bad"), world.store.keyStore());
        // Any exception type is accepted. Both initialize and a later sign must fail, so a manager
        // never falls back to making new keys.
        EXPECT_ANY_THROW(await(keys.initialize()));
        EXPECT_ANY_THROW(await(keys.sign(QStringLiteral("x"))));
        // The damaged text must stay exactly as written, which shows that a failed load never
        // replaces the record with a new identity.
        EXPECT_EQ(storedIdentity(world, QStringLiteral("windows-bad")), record);
    }
}

TEST_F(E2eeKeyManagerTest, RegistrationSendsTheSignedBindingInOrder) {
    testing::TestDevice& device = world.addDevice(QStringLiteral("windows-a1"));
    const QJsonObject key = await(device.keys->initializeAndRegister(*device.api));
    // An account's first key needs no approval, so no approval request is attached to the reply.
    EXPECT_EQ(key.value("approvalState").toString(), "approved");  // the account's first key
    EXPECT_FALSE(key.contains("approvalRequest"));

    // Exactly one PUT is expected. A second one would mean a retry or a duplicate registration.
    const auto puts = world.server->requestsTo("PUT", "/e2ee/devices/windows-a1/keys");
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(keysOf(puts[0].body),
              (QStringList{"agreementPublicKey", "signingPublicKey", "bindingSignature", "keyVersion"}));
    const QJsonObject body = parse(puts[0].body);
    const QString agreement = await(device.keys->agreementPublicKey());
    EXPECT_EQ(body.value("agreementPublicKey").toString(), agreement);
    EXPECT_EQ(body.value("keyVersion").toInteger(), 1);
    // The binding is the fixed label, the device id, the agreement key and the version, joined by
    // newlines with no trailing newline. For version 1 the text ends in "\n1".
    const QByteArray binding = "pelmar-device-key-v1\nwindows-a1\n" + agreement.toUtf8() + "\n1";
    EXPECT_TRUE(crypto::ed25519Verify(crypto::base64UrlDecode(body.value("signingPublicKey").toString()),
                                      crypto::base64UrlDecode(body.value("bindingSignature").toString()),
                                      binding));
    // An approved key must not start an approval request.
    EXPECT_TRUE(world.server->requestsTo("POST", "/e2ee/device-approvals").isEmpty());
}

TEST_F(E2eeKeyManagerTest, VersionConflictBindsTheSameKeysAgainUnderTheNextVersion) {
    testing::TestDevice& device = world.addDevice(QStringLiteral("windows-a1"));
    await(device.keys->initialize());
    QJsonObject record = parse(storedIdentity(world, device.id).toUtf8());
    // Stored as 2.5, the version is read as 2. The first PUT below shows this by sending
    // keyVersion 2.
    record.insert("version", 2.5);  // a stored version with a fraction reads as its integer part
    world.store.write(QStringLiteral("pelmar.e2ee.identity.v1.windows-a1"),
                      QString::fromUtf8(QJsonDocument(record).toJson()));

    E2eeKeyManager keys(device.id, world.store.keyStore());
    // The server refuses the next key registration with currentKeyVersion 4, so the manager must
    // retry at 4 + 1 = 5.
    world.server->scriptNextKeyReply(AccountServer::errorResponse(409, "key_version_conflict", "Newer key.",
                                                                  QJsonObject{{"currentKeyVersion", 4}}));
    const QJsonObject key = await(keys.initializeAndRegister(*device.api));
    EXPECT_EQ(key.value("keyVersion").toInteger(), 5);
    EXPECT_EQ(keys.keyVersion(), 5);

    const auto puts = world.server->requestsTo("PUT", "/e2ee/devices/windows-a1/keys");
    // One PUT went out at the stored version 2, and one resend went out at 5. No further attempts
    // follow.
    ASSERT_EQ(puts.size(), 2);
    EXPECT_EQ(parse(puts[0].body).value("keyVersion").toInteger(), 2);
    const QJsonObject resent = parse(puts[1].body);
    EXPECT_EQ(resent.value("keyVersion").toInteger(), 5);
    // The resend carries the same agreement key, so a conflict changes only the version and the
    // signed binding, never the keys themselves.
    EXPECT_EQ(resent.value("agreementPublicKey"), parse(puts[0].body).value("agreementPublicKey"));
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        resent.value("signingPublicKey").toString(), resent.value("bindingSignature").toString(),
        E2eeKeyManager::deviceKeyBindingText(device.id, resent.value("agreementPublicKey").toString(), 5)));
    // The new version is written back to the stored record, so the next start begins from 5.
    EXPECT_EQ(parse(storedIdentity(world, device.id).toUtf8()).value("version").toInteger(), 5);

    // A conflict below the version held, or without a usable version, goes to the caller untouched.
    const QJsonObject unusable[] = {QJsonObject{{"currentKeyVersion", 1}}, QJsonObject{},
                                    QJsonObject{{"currentKeyVersion", "9"}}};
    for (const QJsonObject& details : unusable) {
        // The request log is cleared each round, so the count below covers only this round's
        // attempt.
        world.server->clearRequests();
        world.server->scriptNextKeyReply(
            AccountServer::errorResponse(409, "key_version_conflict", "Newer key.", details));
        const auto error = apiErrorOf([&] { await(keys.initializeAndRegister(*device.api)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), "key_version_conflict");
        EXPECT_EQ(world.server->requestsTo("PUT", "/e2ee/devices/").size(), 1);
        EXPECT_EQ(keys.keyVersion(), 5);
    }

    // A lost identity meets the server's record the same way: new keys, next version, waiting.
    world.addRegisteredDevice(QStringLiteral("windows-b2"));
    // A reinstallation starts from an empty secure store.
    testing::HostSecureStore freshStore;
    E2eeKeyManager reinstalled(QStringLiteral("windows-b2"), freshStore.keyStore());
    // devices[1] is the second device added, windows-b2, so the request goes out under that
    // device's API. The server already holds version 1 for that device, so the new keys are bound
    // at 2.
    const QJsonObject rebound = await(reinstalled.initializeAndRegister(*world.devices[1]->api));
    EXPECT_EQ(rebound.value("keyVersion").toInteger(), 2);
    EXPECT_EQ(rebound.value("approvalState").toString(), "pending");
}

TEST_F(E2eeKeyManagerTest, PendingKeyAsksForOneApprovalThatTheOtherDevicesHear) {
    // The first registered device is approved, so the key added after it is the one left pending.
    world.addRegisteredDevice(QStringLiteral("windows-a1"));
    testing::TestDevice& second = world.addDevice(QStringLiteral("windows-b2"));
    // Requests made while windows-a1 was set up are dropped, so the counts below come from the
    // second device alone.
    world.server->clearRequests();
    const QJsonObject key = await(second.keys->initializeAndRegister(*second.api));
    EXPECT_EQ(key.value("approvalState").toString(), "pending");

    const auto asks = world.server->requestsTo("POST", "/e2ee/device-approvals");
    ASSERT_EQ(asks.size(), 1);
    EXPECT_EQ(keysOf(asks[0].body), (QStringList{"requestingDeviceId", "keyVersion", "challengeHash"}));
    const QJsonObject body = parse(asks[0].body);
    EXPECT_EQ(body.value("requestingDeviceId").toString(), "windows-b2");
    EXPECT_EQ(body.value("keyVersion").toInteger(), 1);
    // The challenge hash must be exactly 64 lowercase hex characters, that is, 32 bytes written as
    // hex.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(body.value("challengeHash").toString())
                    .hasMatch());
    const QJsonObject request = key.value("approvalRequest").toObject();
    EXPECT_EQ(request.value("status").toString(), "pending");
    // The approval request returned to the caller must carry the same hash that was posted to the
    // server.
    EXPECT_EQ(request.value("challengeHash"), body.value("challengeHash"));

    // Only the already-approved device is told. The requester gets no signal about its own
    // request.
    ASSERT_EQ(world.server->sentSignals().size(), 1);
    EXPECT_EQ(world.server->sentSignals()[0].deviceId, "windows-a1");
    EXPECT_EQ(world.server->sentSignals()[0].message.value("type").toString(), "device-approval-needed");

    // Registering the same pending key again asks again (the server still holds it as pending).
    await(second.keys->initializeAndRegister(*second.api));
    EXPECT_EQ(world.server->requestsTo("POST", "/e2ee/device-approvals").size(), 2);
}

TEST_F(E2eeKeyManagerTest, ServerChecksEverySignatureItIsGiven) {
    testing::TestDevice& a = world.addRegisteredDevice(QStringLiteral("windows-a1"));
    testing::TestDevice& b = world.addRegisteredDevice(QStringLiteral("windows-b2"));  // pending
    // Registering the pending device once more returns its open approval request, which supplies
    // the request id and challenge hash used in the approval cases.
    const QJsonObject request =
        await(b.keys->initializeAndRegister(*b.api)).value("approvalRequest").toObject();
    const QString agreement = await(a.keys->agreementPublicKey());
    const QString signing = await(a.keys->signingPublicKey());
    // A correct binding for a's current version lets the outside-device case fail only because of
    // the device id, not because of the signature.
    const QString goodBinding =
        await(a.keys->sign(E2eeKeyManager::deviceKeyBindingText(a.id, agreement, a.keys->keyVersion())));
    // This is the text an approver must sign: request id, requesting device, key version 1 and
    // challenge hash. Every approval case signs it with b's key.
    const QString approvalText = E2eeKeyManager::deviceApprovalText(
        request.value("requestId").toString(), b.id, 1, request.value("challengeHash").toString());

    struct Case {
        const char* name;
        std::function<void()> call;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"binding signed for another version",
         [&] {
             // The signature covers version 7, but the key is registered as version 1, so the
             // binding text the server rebuilds does not match.
             const QString wrong =
                 await(a.keys->sign(E2eeKeyManager::deviceKeyBindingText(a.id, agreement, 7)));
             await(a.api->registerE2eeDeviceKey(agreement, wrong, a.id, 1, signing));
         },
         400, "invalid_binding_signature"},
        {"key of a device outside the account",
         [&] {
             // The signature is valid, but it is submitted for a device id the account does not
             // have, so the server answers 404 instead of checking the binding.
             await(a.api->registerE2eeDeviceKey(agreement, goodBinding, "windows-elsewhere", 1, signing));
         },
         404, "device_not_found"},
        {"approval signed by the wrong key",
         [&] {
             // b signs, but a submits the approval as the approver, so the signature does not
             // verify against a's key.
             const QString byB = await(b.keys->sign(approvalText));
             await(a.api->approveE2eeDevice(byB, a.id, request.value("requestId").toString()));
         },
         403, "invalid_approval_signature"},
        {"a device approving itself",
         [&] {
             // b's own valid signature does not let b approve itself. The server refuses this with
             // a different code from a bad signature.
             const QString byB = await(b.keys->sign(approvalText));
             await(b.api->approveE2eeDevice(byB, b.id, request.value("requestId").toString()));
         },
         403, "approval_forbidden"},
        {"revocation signed for another device",
         [&] {
             // The revocation text names windows-x while the request revokes b, so the signed text
             // does not match the request.
             const QString other = await(a.keys->sign(E2eeKeyManager::deviceRevocationText("windows-x")));
             await(a.api->revokeE2eeDevice(a.id, b.id, other));
         },
         403, "invalid_revocation_signature"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // apiErrorOf yields the API error the call threw, or nothing. ASSERT_TRUE makes a case
        // that succeeded fail at once, before its status and code are read.
        const auto error = apiErrorOf(entry.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->statusCode(), entry.status);
        EXPECT_EQ(error->code(), entry.code);
    }
    // Nothing of that changed the waiting key.
    EXPECT_EQ(await(a.api->lookupE2eeDeviceKey(std::nullopt, a.id, b.id)).value("approvalState").toString(),
              "pending");
}

// ---------------------------------------------------------------- transfers

class E2eeTransferTest : public E2eeKeyManagerTest {
  protected:
    // Two registered devices are set up, and the sender reads the receiver's agreement key through
    // the server's lookup, as a real sender would before sealing a file key.
    void SetUp() override {
        sender = &world.addRegisteredDevice(QStringLiteral("windows-a1"));
        receiver = &world.addRegisteredDevice(QStringLiteral("windows-b2"));
        const QJsonObject key =
            await(sender->api->lookupE2eeDeviceKey(std::nullopt, sender->id, receiver->id));
        receiverKey = key.value("agreementPublicKey").toString();
    }

    testing::TestDevice* sender = nullptr;
    testing::TestDevice* receiver = nullptr;
    QString receiverKey;
    // This is the context that a sealed key is bound to. The transfer id inside it is reused by
    // the chunk cases below.
    const QString download = QStringLiteral("transfer:1765740000000000-42:download");
};

TEST_F(E2eeTransferTest, SealedKeyOpensForItsRecipientAndContextOnly) {
    const QByteArray fileKey = E2eeKeyManager::newFileKey();
    // The file key is 32 bytes, the key size of AES-256-GCM.
    ASSERT_EQ(fileKey.size(), 32);
    const E2eeKeyEnvelope first = E2eeKeyManager::sealKey(fileKey, download, receiverKey);
    const E2eeKeyEnvelope second = E2eeKeyManager::sealKey(fileKey, download, receiverKey);

    const QByteArray json = first.toJson().toJson();
    EXPECT_EQ(keysOf(json), (QStringList{"encryptionVersion", "algorithm", "ephemeralPublicKey", "salt",
                                         "nonce", "cipherText", "contextHash"}));
    EXPECT_EQ(first.algorithm, "X25519-HKDF-SHA256+A256GCM");
    // In decoded bytes: 43 characters are a 32-byte ephemeral key, 22 are a 16-byte salt, 16 are a
    // 12-byte nonce, and 64 are 48 bytes, the 32-byte file key plus a 16-byte GCM tag.
    EXPECT_EQ(first.ephemeralPublicKey.size(), 43);
    EXPECT_EQ(first.salt.size(), 22);
    EXPECT_EQ(first.nonce.size(), 16);
    EXPECT_EQ(first.cipherText.size(), 64);
    // The envelope stores the SHA-256 of the context in hex, not the context itself; the opener
    // checks the context it is given against this hash.
    EXPECT_EQ(first.contextHash, crypto::sha256Hex(download.toUtf8()));
    // Sealing the same key twice must use a fresh ephemeral key, salt and nonce each time, so no
    // two envelopes share any of these or their cipher text.
    EXPECT_NE(first.ephemeralPublicKey, second.ephemeralPublicKey);
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.cipherText, second.cipherText);

    // A round trip through JSON must give back an equal envelope, so every field survives
    // serialization.
    const E2eeKeyEnvelope received = E2eeKeyEnvelope::fromJson(parse(json));
    EXPECT_EQ(received, first);
    EXPECT_EQ(await(receiver->keys->openKey(download, received)), fileKey);
    // Both envelopes open to the same file key, even though every random field differs between
    // them.
    EXPECT_EQ(await(receiver->keys->openKey(download, second)), fileKey);
    // The sender cannot open what it sealed for someone else.
    EXPECT_THROW(await(sender->keys->openKey(download, first)), E2eeAuthenticationError);

    QJsonObject mistyped = parse(json);
    // fromJson checks the type of each field: a version given as text, or a salt given as a
    // number, throws JsonTypeError instead of being converted.
    mistyped.insert("encryptionVersion", "1");
    EXPECT_THROW(E2eeKeyEnvelope::fromJson(mistyped), JsonTypeError);
    mistyped = parse(json);
    mistyped.insert("salt", 16);
    EXPECT_THROW(E2eeKeyEnvelope::fromJson(mistyped), JsonTypeError);
}

// Every envelope and chunk that must not open, with the error it fails with. An altered cipher text
// rides along in the format cases, so a check that ran after decryption would show up as an
// authentication error instead.
TEST_F(E2eeTransferTest, TamperedOrMisaddressedEnvelopesAndChunksFail) {
    const QByteArray fileKey = E2eeKeyManager::newFileKey();
    const E2eeKeyEnvelope envelope = E2eeKeyManager::sealKey(fileKey, download, receiverKey);
    // Decodes the text, cuts it or pads it with random bytes to the given length, and encodes it
    // again. The length changes while the text stays valid base64url. For example, a 48-byte
    // cipher text drops one byte at 47 and gains one random byte at 49.
    const auto withBytes = [](const QString& text, int length) {
        QByteArray bytes = crypto::base64UrlDecode(text);
        bytes =
            length < bytes.size() ? bytes.left(length) : bytes + crypto::randomBytes(length - bytes.size());
        return crypto::base64UrlEncode(bytes);
    };
    // Flips bit 0x40 of the sixth decoded byte, changing the content but not the length. Every
    // field it is applied to here decodes to more than five bytes.
    const auto flipped = [](const QString& text) {
        QByteArray bytes = crypto::base64UrlDecode(text);
        bytes[5] = static_cast<char>(bytes[5] ^ 0x40);
        return crypto::base64UrlEncode(bytes);
    };
    // Envelope and KeyLength are told apart by the FormatError message, as are Unencrypted and
    // Chunk for chunks; Authentication must arrive as E2eeAuthenticationError.
    enum class Fails { Envelope, KeyLength, Authentication, Unencrypted, Chunk };

    struct EnvelopeCase {
        const char* name;
        std::function<void(E2eeKeyEnvelope&, QString&)> change;
        Fails fails;
    };
    const EnvelopeCase envelopeCases[] = {
        {"upload context of the same transfer",
         [&](E2eeKeyEnvelope& e, QString& context) {
             // This is the same transfer id with the other direction, so the context hash no
             // longer matches.
             context = QStringLiteral("transfer:1765740000000000-42:upload");
             e.cipherText = flipped(e.cipherText);
         },
         Fails::Envelope},
        {"version 2",
         [&](E2eeKeyEnvelope& e, QString&) {
             e.encryptionVersion = 2;
             e.cipherText = flipped(e.cipherText);
         },
         Fails::Envelope},
        {"algorithm in another case",
         [&](E2eeKeyEnvelope& e, QString&) { e.algorithm = QStringLiteral("x25519-hkdf-sha256+a256gcm"); },
         Fails::Envelope},
        {"31-byte ephemeral key",
         [&](E2eeKeyEnvelope& e, QString&) { e.ephemeralPublicKey = withBytes(e.ephemeralPublicKey, 31); },
         Fails::Envelope},
        {"15-byte salt", [&](E2eeKeyEnvelope& e, QString&) { e.salt = withBytes(e.salt, 15); },
         Fails::Envelope},
        {"8-byte nonce", [&](E2eeKeyEnvelope& e, QString&) { e.nonce = withBytes(e.nonce, 8); },
         Fails::Envelope},
        {"47-byte cipher text",
         [&](E2eeKeyEnvelope& e, QString&) { e.cipherText = withBytes(e.cipherText, 47); }, Fails::KeyLength},
        {"49-byte cipher text",
         [&](E2eeKeyEnvelope& e, QString&) { e.cipherText = withBytes(e.cipherText, 49); }, Fails::KeyLength},
        {"altered cipher text", [&](E2eeKeyEnvelope& e, QString&) { e.cipherText = flipped(e.cipherText); },
         Fails::Authentication},
        {"altered salt", [&](E2eeKeyEnvelope& e, QString&) { e.salt = flipped(e.salt); },
         Fails::Authentication},
    };
    for (const EnvelopeCase& entry : envelopeCases) {
        SCOPED_TRACE(entry.name);
        // Each case starts from the untouched envelope and context, so changes never pile up
        // across cases.
        E2eeKeyEnvelope changed = envelope;
        QString context = download;
        entry.change(changed, context);
        try {
            await(receiver->keys->openKey(context, changed));
            // Reached only if openKey returned normally; any case that opens is a failure.
            ADD_FAILURE() << "opened";
        } catch (const FormatError& error) {
            // The FormatError message tells a malformed envelope from a wrong key length. A case
            // marked Authentication must not land in this branch.
            EXPECT_EQ(QString::fromUtf8(error.what()), entry.fails == Fails::Envelope
                                                           ? "Invalid E2EE key envelope."
                                                           : "Invalid E2EE key length.");
            EXPECT_NE(entry.fails, Fails::Authentication);
        } catch (const E2eeAuthenticationError&) {
            EXPECT_EQ(entry.fails, Fails::Authentication);
        }
    }

    const QString transfer = QStringLiteral("1765740000000000-42");
    // 24,576 clear bytes are encrypted at offset 49,152 (2 × 24,576), which the offset case below
    // moves back to 24,576.
    const QByteArray clear = crypto::randomBytes(24'576);
    // The chunk passes through its JSON form, as it would on the wire, before each case alters it.
    const QJsonObject chunk =
        E2eeKeyManager::encryptChunk(clear, fileKey, 49'152, transfer).toJson().toJsonValue().toObject();
    EXPECT_EQ(E2eeKeyManager::decryptChunk(clear.size(), fileKey, chunk, 49'152, transfer), clear);
    // A one-byte chunk at offset 0 shows the field order written on the wire.
    EXPECT_EQ(keysOf(E2eeKeyManager::encryptChunk("x", fileKey, 0, transfer).toJson().toJson()),
              (QStringList{"encryptionVersion", "algorithm", "nonce", "mac", "data"}));

    struct ChunkCase {
        const char* name;
        std::function<void(QJsonObject&, qint64&, qint64&, QString&)> change;
        Fails fails;
    };
    const ChunkCase chunkCases[] = {
        {"no encryptionVersion",
         [](QJsonObject& c, qint64&, qint64&, QString&) { c.remove("encryptionVersion"); },
         Fails::Unencrypted},
        {"version 2", [](QJsonObject& c, qint64&, qint64&, QString&) { c.insert("encryptionVersion", 2); },
         Fails::Unencrypted},
        {"algorithm a256gcm",
         [](QJsonObject& c, qint64&, qint64&, QString&) { c.insert("algorithm", "a256gcm"); },
         Fails::Unencrypted},
        {"15-byte mac",
         [&](QJsonObject& c, qint64&, qint64&, QString&) {
             // A tag shorter than 16 bytes, or a nonce other than 12 bytes, is a malformed chunk,
             // rejected before any decryption with "Invalid E2EE transfer chunk."
             c.insert("mac", withBytes(c.value("mac").toString(), 15));
         },
         Fails::Chunk},
        {"1-byte mac",
         [&](QJsonObject& c, qint64&, qint64&, QString&) {
             c.insert("mac", withBytes(c.value("mac").toString(), 1));
         },
         Fails::Chunk},
        {"11-byte nonce",
         [&](QJsonObject& c, qint64&, qint64&, QString&) {
             c.insert("nonce", withBytes(c.value("nonce").toString(), 11));
         },
         Fails::Chunk},
        {"altered data byte",
         [&](QJsonObject& c, qint64&, qint64&, QString&) {
             c.insert("data", flipped(c.value("data").toString()));
         },
         Fails::Authentication},
        {"offset of another chunk", [](QJsonObject&, qint64& offset, qint64&, QString&) { offset = 24'576; },
         Fails::Authentication},
        {"another transfer id",
         [](QJsonObject&, qint64&, qint64&, QString& id) { id = QStringLiteral("1765740000000000-43"); },
         Fails::Authentication},
        {"another clear length", [](QJsonObject&, qint64&, qint64& length, QString&) { length -= 1; },
         Fails::Authentication},
    };
    for (const ChunkCase& entry : chunkCases) {
        SCOPED_TRACE(entry.name);
        // Each case starts from the original chunk, offset, length and id.
        QJsonObject changed = chunk;
        qint64 offset = 49'152;
        qint64 length = clear.size();
        QString id = transfer;
        entry.change(changed, offset, length, id);
        try {
            E2eeKeyManager::decryptChunk(length, fileKey, changed, offset, id);
            ADD_FAILURE() << "decrypted";
        } catch (const FormatError& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), entry.fails == Fails::Unencrypted
                                                           ? "Unencrypted transfer chunk rejected."
                                                           : "Invalid E2EE transfer chunk.");
            EXPECT_NE(entry.fails, Fails::Authentication);
        } catch (const E2eeAuthenticationError&) {
            EXPECT_EQ(entry.fails, Fails::Authentication);
        }
    }

    // An empty chunk still carries a full tag and opens to nothing.
    const E2eeEncryptedChunk empty = E2eeKeyManager::encryptChunk(QByteArray(), fileKey, 100, transfer);
    EXPECT_EQ(empty.data, "");
    // Even with no data, the chunk carries a full 16-byte GCM tag.
    EXPECT_EQ(crypto::base64UrlDecode(empty.mac).size(), 16);
    // The associated data ends with the offset and then the clear length, separated by newlines.
    // For offset 100 and an empty chunk it ends in "\n100\n0".
    EXPECT_TRUE(E2eeKeyManager::chunkAssociatedData(transfer, 100, 0).endsWith("\n100\n0"));
    EXPECT_EQ(
        E2eeKeyManager::decryptChunk(0, fileKey, empty.toJson().toJsonValue().toObject(), 100, transfer),
        QByteArray());
}

// ---------------------------------------------------------------- recovery

TEST_F(E2eeKeyManagerTest, RecoveryBundleOpensWithTheKeyShownAndTheVerifierRecomputes) {
    testing::TestDevice& device = world.addRegisteredDevice(QStringLiteral("windows-a1"));
    const QString accountId = world.accountId();

    // Reads the envelope the server stored, checks its metadata, decrypts it with OpenSSL's
    // AES-256-GCM, recomputes the verifier with Argon2id, and returns the parsed clear bundle.
    const auto recover = [&](const QString& recoveryKey) {
        const QJsonObject stored = world.server->storedRecoveryEnvelope(accountId).value();
        const QJsonObject envelope = stored.value("encryptedBundle").toObject();
        EXPECT_EQ(envelope.value("encryptionVersion").toInteger(), 1);
        EXPECT_EQ(envelope.value("algorithm").toString(), "A256GCM");
        // The associated data is the label, the account id and version 1, joined by colons. The
        // envelope's contextHash is the SHA-256 hex of this same text.
        const QByteArray associated = "pelmar-recovery-envelope-v1:" + accountId.toUtf8() + ":1";
        EXPECT_EQ(envelope.value("contextHash").toString(), crypto::sha256Hex(associated));

        // Opened with OpenSSL directly, not through our own wrappers.
        const QByteArray key = QByteArray::fromBase64(recoveryKey.toLatin1(), QByteArray::Base64UrlEncoding);
        const QByteArray nonce = QByteArray::fromBase64(envelope.value("nonce").toString().toLatin1(),
                                                        QByteArray::Base64UrlEncoding);
        const QByteArray sealed = QByteArray::fromBase64(envelope.value("cipherText").toString().toLatin1(),
                                                         QByteArray::Base64UrlEncoding);
        EXPECT_EQ(key.size(), 32);
        EXPECT_EQ(nonce.size(), 12);
        // The stored cipher text is the encrypted bundle followed by the 16-byte GCM tag, so the
        // two parts are split here.
        QByteArray cipher = sealed.left(sealed.size() - 16);
        QByteArray tag = sealed.right(16);
        // GCM does not change the length, so the clear buffer is as long as the cipher part.
        QByteArray clear(cipher.size(), '\0');
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        int total = 0;
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data()));
        // With a null output buffer, this update feeds the associated data into the tag
        // calculation only.
        EVP_DecryptUpdate(context, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(associated.data()),
                          static_cast<int>(associated.size()));
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(clear.data()), &length,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
        total = length;
        // The expected tag must be set before the final call, which checks it.
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        // EVP_DecryptFinal_ex returns 1 only when the tag matches. For GCM it writes no further
        // bytes.
        const bool authentic =
            EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(clear.data()) + total, &length) ==
            1;
        // The context is freed before the EXPECT, so a failed check does not leave it allocated.
        EVP_CIPHER_CTX_free(context);
        EXPECT_TRUE(authentic);

        QByteArray verifier(32, '\0');
        // The Argon2 password is the raw key bytes followed by a fixed label; the salt is the 16
        // bytes stored beside the verifier.
        const QByteArray password = key + "pelmar-recovery-key-v1";
        const QByteArray salt =
            QByteArray::fromBase64(stored.value("salt").toString().toLatin1(), QByteArray::Base64UrlEncoding);
        EXPECT_EQ(salt.size(), 16);
        // Argon2id runs with 3 passes, 65,536 KiB (64 MiB) of memory and 1 lane, giving 32 bytes
        // that must equal the stored verifier.
        EXPECT_EQ(argon2id_hash_raw(3, 65'536, 1, password.data(), password.size(), salt.data(), salt.size(),
                                    verifier.data(), verifier.size()),
                  ARGON2_OK);
        EXPECT_EQ(stored.value("verifier").toString(), crypto::base64UrlEncode(verifier));
        EXPECT_EQ(stored.value("keyVersion").toInteger(), 1);
        // If the tag check failed, the clear bytes are not valid JSON, and parse returns an empty
        // object.
        return parse(clear);
    };

    const QString recoveryKey = await(device.keys->createAndUploadRecoveryPackage(accountId, *device.api));
    EXPECT_EQ(recoveryKey.size(), 43);
    const auto puts = world.server->requestsTo("PUT", "/e2ee/recovery-envelope");
    ASSERT_EQ(puts.size(), 1);
    // keysOf also lists the nested keys where they stand: the envelope's five fields sit between
    // keyVersion and verifier.
    EXPECT_EQ(keysOf(puts[0].body),
              (QStringList{"keyVersion", "encryptedBundle", "encryptionVersion", "algorithm", "nonce",
                           "cipherText", "contextHash", "verifier", "salt"}));
    const QJsonObject bundle = recover(recoveryKey);
    // The bundle carries the device's whole stored identity record, unchanged.
    EXPECT_EQ(bundle.value("identity").toObject(), parse(storedIdentity(world, device.id).toUtf8()));
    // With no folder registry stored yet, the bundle holds an empty folderKeys object.
    EXPECT_EQ(bundle.value("folderKeys").toObject(), QJsonObject());

    // The folder keys that the registry names and that exist travel along.
    world.store.write(QStringLiteral("pelmar.e2ee.folder.registry.v1"),
                      QStringLiteral(R"(["folder.one", "folder.absent", 7])"));
    world.store.write(QStringLiteral("folder.one"), QStringLiteral("secret one"));
    const QString secondKey = await(device.keys->createAndUploadRecoveryPackage(accountId, *device.api));
    // Each package gets a new recovery key.
    EXPECT_NE(secondKey, recoveryKey);
    EXPECT_EQ(recover(secondKey).value("folderKeys").toObject(), (QJsonObject{{"folder.one", "secret one"}}));

    world.store.write(QStringLiteral("pelmar.e2ee.folder.registry.v1"), QStringLiteral("{broken"));
    // A registry that cannot be parsed stops the package with FormatError instead of leaving the
    // folder keys out.
    EXPECT_THROW(await(device.keys->createRecoveryPackage(accountId)), FormatError);
    // A registry that parses but is not a list is tolerated: the package is still made, with a
    // 43-character key.
    world.store.write(QStringLiteral("pelmar.e2ee.folder.registry.v1"),
                      QStringLiteral(R"({"not":"a list"})"));
    EXPECT_EQ(await(device.keys->createRecoveryPackage(accountId)).recoveryKey.size(), 43);
}

}  // namespace
}  // namespace pelmar
