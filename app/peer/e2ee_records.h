// The JSON forms of the end-to-end encryption: the sealed file key of one transfer, one encrypted
// chunk, and the recovery package shown to the user once.
#pragma once

#include <QJsonObject>
#include <QString>

#include "common/ordered_json.h"

namespace pelmar {

// A file key sealed for one recipient device and one transfer context.
struct E2eeKeyEnvelope {
    static constexpr char kAlgorithm[] = "X25519-HKDF-SHA256+A256GCM";

    qint64 encryptionVersion = 1;
    QString algorithm = QString::fromLatin1(kAlgorithm);
    QString ephemeralPublicKey;
    QString salt;
    QString nonce;
    QString cipherText;
    QString contextHash;

    // Types only: "encryptionVersion" an integer, the six others texts (`JsonTypeError` otherwise).
    // The values are checked when the envelope is opened.
    static E2eeKeyEnvelope fromJson(const QJsonObject& object);
    // "encryptionVersion", "algorithm", "ephemeralPublicKey", "salt", "nonce", "cipherText",
    // "contextHash", in this order.
    OrderedJson toJson() const;

    bool operator==(const E2eeKeyEnvelope&) const = default;
};

// One chunk of a transfer under its file key; the frame that carries it adds "offset" and
// "clearLength".
struct E2eeEncryptedChunk {
    static constexpr char kAlgorithm[] = "A256GCM";

    QString nonce;  // base64url of 12 bytes
    QString mac;    // base64url of the 16-byte tag
    QString data;   // base64url of the cipher text, as long as the clear chunk

    // {"encryptionVersion": 1, "algorithm": "A256GCM", "nonce", "mac", "data"}, in this order.
    OrderedJson toJson() const;
};

struct E2eeRecoveryPackage {
    QString recoveryKey;  // base64url of the 32-byte key, 43 characters
    qint64 version = 1;
    OrderedJson envelope;  // "encryptionVersion", "algorithm", "nonce", "cipherText", "contextHash"
    QString verifier;      // base64url of the 32-byte Argon2id output
    QString salt;          // base64url of the 16-byte salt
};

}  // namespace pelmar
