/*
 * Hashes and checks passwords with Argon2id, and makes random tokens, codes and token digests.
 * hashPassword draws a fresh 16-byte salt on each call and returns the library's encoded string,
 * which carries the cost and the salt; verifyPassword hands that string back to the library to
 * check a password. Every random value comes from randomBytes, which reads Qt's system generator.
 */
#include "password_hasher.h"

#include <argon2.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <stdexcept>
#include <vector>

namespace pelmar::devserver {
namespace {

// Fills whole 32-bit words first, then the count % 4 trailing bytes with one generate call each;
// count 18 fills 4 words (16 bytes), then bytes 16 and 17.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    // The system generator reads the operating system's cryptographic source.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data()) + count / 4);
    for (int i = count - count % 4; i < count; ++i) {
        bytes[i] = static_cast<char>(QRandomGenerator::system()->generate() & 0xff);
    }
    return bytes;
}

}  // namespace

QString hashPassword(const QString& password, const Argon2Cost& cost) {
    const QByteArray secret = password.toUtf8();
    const QByteArray salt = randomBytes(16);
    constexpr quint32 kHashLength = 32;
    // The library reports the size of the encoded string for these costs and this salt length, so
    // the buffer is sized to hold it.
    const size_t encodedLength =
        argon2_encodedlen(cost.timeCost, cost.memoryKiB, cost.parallelism, static_cast<uint32_t>(salt.size()),
                          kHashLength, Argon2_id);
    std::vector<char> encoded(encodedLength);
    const int result =
        argon2id_hash_encoded(cost.timeCost, cost.memoryKiB, cost.parallelism, secret.constData(),
                              static_cast<size_t>(secret.size()), salt.constData(),
                              static_cast<size_t>(salt.size()), kHashLength, encoded.data(), encoded.size());
    // A failure, such as a cost outside the library's limits, throws with the library's message
    // instead of returning an unusable hash.
    if (result != ARGON2_OK) {
        throw std::runtime_error(argon2_error_message(result));
    }
    return QString::fromLatin1(encoded.data());
}

bool verifyPassword(const QString& password, const QString& encodedHash) {
    const QByteArray secret = password.toUtf8();
    const QByteArray encoded = encodedHash.toLatin1();
    // Any result other than ARGON2_OK counts as a mismatch, including a stored string the library
    // cannot parse.
    return argon2id_verify(encoded.constData(), secret.constData(), static_cast<size_t>(secret.size())) ==
           ARGON2_OK;
}

// Without padding, 32 bytes become 43 characters.
QString randomToken(int bytes) {
    return QString::fromLatin1(
        randomBytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomCode(int length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int kAlphabetSize = 36;
    // 252 is the largest multiple of 36 below 256: bytes from 252 up are drawn again, so that each
    // character is equally likely.
    constexpr int kUniformLimit = 252;
    QString code;
    // Bytes at or above the limit are dropped, so one batch may fall short; the outer loop then
    // draws another batch of `length` bytes until the code is full. A length of zero or less
    // returns an empty code.
    while (code.size() < length) {
        for (const char byte : randomBytes(length)) {
            const int value = static_cast<unsigned char>(byte);
            if (value < kUniformLimit && code.size() < length) {
                code.append(QLatin1Char(kAlphabet[value % kAlphabetSize]));
            }
        }
    }
    return code;
}

QString tokenDigest(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace pelmar::devserver
