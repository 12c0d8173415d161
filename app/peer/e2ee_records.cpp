/*
 * Converts the end-to-end encryption records between JSON and their structs. A key envelope is
 * read from a parsed object field by field and written back with its keys in a fixed order. An
 * encrypted chunk is only ever written.
 */
#include "peer/e2ee_records.h"

#include "common/json_reader.h"

namespace pelmar {

E2eeKeyEnvelope E2eeKeyEnvelope::fromJson(const QJsonObject& object) {
    E2eeKeyEnvelope envelope;
    // Fields are read one at a time; when a require call throws, this function is left before the
    // return, so the caller never receives a partly filled envelope.
    envelope.encryptionVersion = json::requireInteger(object, QStringLiteral("encryptionVersion"));
    envelope.algorithm = json::requireString(object, QStringLiteral("algorithm"));
    envelope.ephemeralPublicKey = json::requireString(object, QStringLiteral("ephemeralPublicKey"));
    envelope.salt = json::requireString(object, QStringLiteral("salt"));
    envelope.nonce = json::requireString(object, QStringLiteral("nonce"));
    envelope.cipherText = json::requireString(object, QStringLiteral("cipherText"));
    envelope.contextHash = json::requireString(object, QStringLiteral("contextHash"));
    return envelope;
}

OrderedJson E2eeKeyEnvelope::toJson() const {
    return OrderedJson::object({
        {QStringLiteral("encryptionVersion"), encryptionVersion},
        {QStringLiteral("algorithm"), algorithm},
        {QStringLiteral("ephemeralPublicKey"), ephemeralPublicKey},
        {QStringLiteral("salt"), salt},
        {QStringLiteral("nonce"), nonce},
        {QStringLiteral("cipherText"), cipherText},
        {QStringLiteral("contextHash"), contextHash},
    });
}

OrderedJson E2eeEncryptedChunk::toJson() const {
    // The version is the literal 1 and the algorithm is the struct's constant, so a chunk has no
    // version or algorithm field of its own to carry.
    return OrderedJson::object({
        {QStringLiteral("encryptionVersion"), 1},
        {QStringLiteral("algorithm"), kAlgorithm},
        {QStringLiteral("nonce"), nonce},
        {QStringLiteral("mac"), mac},
        {QStringLiteral("data"), data},
    });
}

}  // namespace pelmar
