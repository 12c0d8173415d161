// The cryptographic primitives of the end-to-end keys, over OpenSSL 3 and libargon2: X25519 key
// agreement, Ed25519 signatures, HKDF-SHA256, AES-256-GCM, SHA-256, Argon2id, the system's secure
// random source, and the unpadded base64url form in which every key, nonce, tag and signature
// travels and is stored.
//
// Everything here is synchronous and keeps no state; a failure of the library itself throws
// `E2eeCryptoError`, a failed AES-GCM authentication throws `E2eeAuthenticationError`, and a text
// that is not base64url throws `FormatError`.
#pragma once

#include <QByteArray>
#include <QString>

namespace pelmar::e2ee_crypto {

inline constexpr int kKeyBytes = 32;
inline constexpr int kNonceBytes = 12;
inline constexpr int kTagBytes = 16;
inline constexpr int kSignatureBytes = 64;

// Bytes from the system's secure random source.
QByteArray randomBytes(int count);

// URL-safe alphabet, every "=" removed.
QString base64UrlEncode(const QByteArray& bytes);
// Pads with "=" to a multiple of four and decodes; anything that is not base64url fails.
QByteArray base64UrlDecode(const QString& text);

// Lower-case hexadecimal SHA-256.
QString sha256Hex(const QByteArray& bytes);

struct KeyPair {
    QByteArray privateKey;  // 32 bytes: the X25519 scalar or the Ed25519 seed
    QByteArray publicKey;   // 32 bytes
};

// Both from a 32-byte private key (fresh random bytes when none is given).
KeyPair x25519KeyPair(const QByteArray& privateKey);
KeyPair ed25519KeyPair(const QByteArray& seed);

// The 32-byte shared secret; a peer key that is not 32 bytes, or a low-order point, fails.
QByteArray x25519SharedSecret(const QByteArray& privateKey, const QByteArray& peerPublicKey);

QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message);
// False for a wrong signature and for keys or signatures of the wrong length.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& signature, const QByteArray& message);

QByteArray hkdfSha256(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info,
                      int length);

// Ciphertext (as long as the clear text) and the 16-byte tag, kept apart.
struct Sealed {
    QByteArray cipherText;
    QByteArray tag;
};
Sealed aes256GcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& clear,
                        const QByteArray& associatedData);
// Throws `E2eeAuthenticationError` unless the tag proves key, nonce, data and associated data.
QByteArray aes256GcmDecrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipherText,
                            const QByteArray& tag, const QByteArray& associatedData);

// Argon2id, version 0x13, no secret and no associated data.
QByteArray argon2id(const QByteArray& password, const QByteArray& salt, quint32 passes, quint32 memoryKiB,
                    quint32 parallelism, int length);

}  // namespace pelmar::e2ee_crypto
