/*
 * Encrypts an external edit's cached document into a chunked twin file and decrypts it back, with
 * the key kept in secure storage through a replaceable read/write pair. Both encrypt and decrypt
 * first fetch the key through cacheKey, which makes and stores a new one on first use. Each chunk
 * is sealed on its own with a fresh random nonce. Decrypt checks the magic, bounds every length,
 * authenticates every chunk and compares the SHA-256 and size of the whole result with the
 * expected digest before anything is committed. Both directions write through QSaveFile, so a
 * failure leaves no partial output.
 */
#include "sync/external_edit_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <memory>

namespace pelmar {
namespace {

// Sizes of the GCM nonce and tag that precede each chunk, and of the AES-256 key. Together with
// the 4-byte length they make up kChunkOverhead: 4 + 12 + 16 = 32 bytes per chunk.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kKeyBytes = 32;

// Lets a unique_ptr free the OpenSSL cipher context on every exit, including the throws below.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Draws from OpenSSL's generator; a failure throws rather than returning bytes that were never
// filled.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw std::runtime_error("The system could not produce random bytes.");
    }
    return bytes;
}

// One chunk: nonce, tag and ciphertext of `plain` under `key`, without associated data.
void sealChunk(const QByteArray& key, const QByteArray& plain, QByteArray& nonce, QByteArray& tag,
               QByteArray& cipher) {
    // Every chunk gets a fresh random nonce, so no nonce is reused under the long-lived cache key.
    // GCM output is as long as its input, so cipher is sized to plain and EncryptFinal adds
    // nothing.
    nonce = randomBytes(kNonceBytes);
    tag = QByteArray(kTagBytes, Qt::Uninitialized);
    cipher = QByteArray(plain.size(), Qt::Uninitialized);
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.constData());
    // The IV length is set before the key and nonce are supplied, so the second init call takes
    // the 12-byte nonce; the first failing step stops the chain and throws.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + written,
                            &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1) {
        throw std::runtime_error("The cache could not be encrypted.");
    }
}

// Mirrors sealChunk. The tag is set after the ciphertext is fed in and is checked by DecryptFinal,
// so any altered byte in the nonce, tag or ciphertext ends in ExternalEditCacheError instead of
// wrong plain text.
QByteArray openChunk(const QByteArray& key, const QByteArray& nonce, const QByteArray& tag,
                     const QByteArray& cipher) {
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.constData());
    QByteArray tagCopy = tag;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, k, n) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipher.constData()),
                          int(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tagCopy.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                            &finalWritten) != 1) {
        throw ExternalEditCacheError(QStringLiteral("The encrypted cache failed authentication."));
    }
    return plain;
}

// Most significant byte first: 1,048,576 (0x00100000) becomes 00 10 00 00.
QByteArray bigEndian32(quint32 value) {
    QByteArray bytes(4, Qt::Uninitialized);
    bytes[0] = char((value >> 24) & 0xff);
    bytes[1] = char((value >> 16) & 0xff);
    bytes[2] = char((value >> 8) & 0xff);
    bytes[3] = char(value & 0xff);
    return bytes;
}

quint32 readBigEndian32(const QByteArray& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

void writeAll(QSaveFile& file, const QByteArray& bytes) {
    if (file.write(bytes) != bytes.size()) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
}

// Exactly `count` bytes, or fewer at the end of the file.
QByteArray readUpTo(QFile& file, qint64 count) {
    // QFile::read returns fewer bytes at the end of the file without setting an error. Only a
    // short read with an error set throws, so callers can tell a clean end from a failed read.
    QByteArray bytes = file.read(count);
    if (bytes.size() < count && file.error() != QFileDevice::NoError) {
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
    return bytes;
}

}  // namespace

ExternalEditCrypto::ExternalEditCrypto(KeyStore keys) : m_keys(std::move(keys)) {}

// Captures the actions by value, so the key store does not depend on the caller's copy.
ExternalEditCrypto::ExternalEditCrypto(DocumentExternalActions actions)
    : m_keys{[actions](QString key) { return actions.secureRead(std::move(key)); },
             [actions](QString key, QString value) {
                 return actions.secureWrite(std::move(key), std::move(value));
             }} {}

QCoro::Task<QByteArray> ExternalEditCrypto::cacheKey() {
    const QString name = QString::fromLatin1(DocumentExternalActions::kExternalEditCacheKey);
    auto reading = m_keys.read(name);
    const std::optional<QString> stored = co_await std::move(reading);
    if (stored) {
        const auto decoded =
            QByteArray::fromBase64Encoding(stored->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // A stored value that is not valid Base64 or not 32 bytes throws instead of being replaced
        // by a new key. A new key would leave twins sealed under the old one unreadable.
        if (!decoded || decoded.decoded.size() != kKeyBytes) {
            throw ExternalEditCacheError(QStringLiteral("The stored cache key is not a 32-byte key."));
        }
        co_return QByteArray(decoded.decoded);
    }
    // With no key stored yet, the new random key is written first and returned only after that, so
    // nothing is encrypted under a key that was not saved. A write failure propagates.
    const QByteArray key = randomBytes(kKeyBytes);
    auto writing = m_keys.write(name, QString::fromLatin1(key.toBase64()));
    co_await std::move(writing);
    co_return key;
}

QCoro::Task<ExternalEditCacheDigest> ExternalEditCrypto::encrypt(QString plainFile, QString encryptedFile) {
    auto gettingKey = cacheKey();
    const QByteArray key = co_await std::move(gettingKey);
    QFile plain(plainFile);
    if (!plain.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(plainFile, plain.errorString()).toStdString());
    }
    // The twin appears whole or not at all.
    QSaveFile twin(encryptedFile);
    if (!twin.open(QIODevice::WriteOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(encryptedFile, twin.errorString()).toStdString());
    }
    // The hash and size cover the plain bytes and form the digest that decrypt checks later.
    // Example: a 2,500,000-byte file gives chunks of 1,048,576, 1,048,576 and 402,848 bytes, and a
    // twin of 14 + 3 × 32 + 2,500,000 = 2,500,110 bytes.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    writeAll(twin, QByteArray(kMagic, kMagicLength));
    QByteArray nonce;
    QByteArray tag;
    QByteArray cipher;
    while (true) {
        const QByteArray chunk = readUpTo(plain, kChunkBytes);
        // An empty file yields a twin of only the 14 magic bytes and a digest with size 0.
        if (chunk.isEmpty()) {
            break;
        }
        hash.addData(chunk);
        size += chunk.size();
        sealChunk(key, chunk, nonce, tag, cipher);
        // Each record is written as length, nonce, tag, ciphertext, the order in which decrypt
        // reads it back.
        writeAll(twin, bigEndian32(quint32(cipher.size())));
        writeAll(twin, nonce);
        writeAll(twin, tag);
        writeAll(twin, cipher);
    }
    // Only commit moves the finished twin into place; any throw before this drops the temporary
    // file.
    if (!twin.commit()) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(encryptedFile, twin.errorString()).toStdString());
    }
    co_return ExternalEditCacheDigest{QString::fromLatin1(hash.result().toHex()), size};
}

QCoro::Task<ExternalEditCacheDigest> ExternalEditCrypto::decrypt(
    QString encryptedFile, QString plainFile, std::optional<ExternalEditCacheDigest> expected) {
    auto gettingKey = cacheKey();
    const QByteArray key = co_await std::move(gettingKey);
    QFile twin(encryptedFile);
    if (!twin.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(encryptedFile, twin.errorString()).toStdString());
    }
    // Written beside the destination and renamed over it only when complete and checked; a failure
    // discards it (QSaveFile removes its temporary file unless committed).
    QSaveFile plain(plainFile);
    if (!plain.open(QIODevice::WriteOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(plainFile, plain.errorString()).toStdString());
    }
    // A file shorter than the magic, or with other first bytes, is rejected before any chunk is
    // read.
    const QByteArray magic = readUpTo(twin, kMagicLength);
    if (magic.size() != kMagicLength || CRYPTO_memcmp(magic.constData(), kMagic, size_t(kMagicLength)) != 0) {
        throw ExternalEditCacheError(QStringLiteral("Invalid cache"));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    while (true) {
        const QByteArray header = readUpTo(twin, 4);
        // An empty read exactly at a chunk boundary is the normal end; a partial header means the
        // file was cut short.
        if (header.isEmpty()) {
            break;
        }
        if (header.size() < 4) {
            throw ExternalEditCacheError(QStringLiteral("Truncated encrypted cache"));
        }
        const quint32 length = readBigEndian32(header);
        // Lengths above the chunk size are refused before reading, so a damaged header cannot make
        // the read ask for an arbitrary amount.
        if (length > quint32(kChunkBytes)) {
            throw ExternalEditCacheError(QStringLiteral("Invalid chunk"));
        }
        const QByteArray nonce = readUpTo(twin, kNonceBytes);
        const QByteArray tag = readUpTo(twin, kTagBytes);
        const QByteArray cipher = readUpTo(twin, length);
        if (nonce.size() < kNonceBytes || tag.size() < kTagBytes || cipher.size() < qint64(length)) {
            throw ExternalEditCacheError(QStringLiteral("Truncated encrypted cache"));
        }
        // Each chunk is authenticated on its own, so dropped, repeated or reordered chunks still
        // pass here and are caught only by the digest comparison below.
        const QByteArray chunk = openChunk(key, nonce, tag, cipher);
        hash.addData(chunk);
        size += chunk.size();
        if (plain.write(chunk) != chunk.size()) {
            throw std::runtime_error(
                QStringLiteral("Cannot write %1: %2").arg(plainFile, plain.errorString()).toStdString());
        }
    }
    const ExternalEditCacheDigest digest{QString::fromLatin1(hash.result().toHex()), size};
    // The comparison happens before commit, so a mismatch leaves plainFile as it was. Without
    // expected, the digest is only returned.
    if (expected && !(digest == *expected)) {
        throw ExternalEditCacheError(
            QStringLiteral("The protected cache is not the document that was protected."));
    }
    if (!plain.commit()) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(plainFile, plain.errorString()).toStdString());
    }
    co_return digest;
}

}  // namespace pelmar
