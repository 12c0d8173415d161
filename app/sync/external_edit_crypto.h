// The encrypted form of an external edit's cached document: a twin file that holds the document in
// independently authenticated AES-256-GCM chunks under one cache key per user and PC.
//
// Layout of a twin: the 14 bytes "PELMAR-EDIT-1\n", then chunks to the end of the file, each
// [ciphertext length N, u32 big-endian, 1..1,048,576][nonce, 12][tag, 16][ciphertext, N]. The chunks
// carry no associated data, so a chunk taken out, repeated or moved, or a whole twin of another
// document, still decrypts; `decrypt` therefore takes the SHA-256 and size of what was encrypted and
// places the plain file only when the result has exactly those.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/document_external_actions.h"

namespace pelmar {

// A twin that cannot be read: "Invalid cache", "Truncated encrypted cache", "Invalid chunk", a chunk
// that fails authentication, or a result that is not the document that was protected.
class ExternalEditCacheError : public std::runtime_error {
  public:
    explicit ExternalEditCacheError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// What was encrypted, or what a twin decrypted to.
struct ExternalEditCacheDigest {
    QString sha256;  // 64 lower-case hexadecimal digits
    qint64 size = 0;

    bool operator==(const ExternalEditCacheDigest&) const = default;
};

class ExternalEditCrypto {
  public:
    static constexpr char kMagic[] = "PELMAR-EDIT-1\n";
    static constexpr qint64 kMagicLength = 14;
    static constexpr qint64 kChunkBytes = 1'048'576;
    static constexpr qint64 kChunkOverhead = 4 + 12 + 16;

    // The cache key lives in secure storage; by default the host's, through the document actions.
    struct KeyStore {
        std::function<QCoro::Task<std::optional<QString>>(QString)> read;
        std::function<QCoro::Task<>(QString, QString)> write;
    };

    explicit ExternalEditCrypto(KeyStore keys);
    explicit ExternalEditCrypto(DocumentExternalActions actions = DocumentExternalActions());

    // Writes the twin of `plainFile` (created or emptied) and returns the SHA-256 and size of the
    // bytes it encrypted. On failure no twin is left behind.
    QCoro::Task<ExternalEditCacheDigest> encrypt(QString plainFile, QString encryptedFile);

    // Decrypts the twin into a temporary file beside `plainFile` and moves it to `plainFile` only when
    // everything decrypted and, when `expected` is given, the result has exactly that hash and size.
    // On failure `plainFile` is untouched and no partial copy is left.
    QCoro::Task<ExternalEditCacheDigest> decrypt(QString encryptedFile, QString plainFile,
                                                 std::optional<ExternalEditCacheDigest> expected);

    // The 32-byte key, made and stored on first use.
    QCoro::Task<QByteArray> cacheKey();

  private:
    KeyStore m_keys;
};

}  // namespace pelmar
