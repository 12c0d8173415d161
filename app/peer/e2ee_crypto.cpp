/*
 * Wraps OpenSSL 3 and libargon2 behind functions that take and return QByteArray. Each call keeps
 * its OpenSSL objects in unique_ptrs with the deleters below, checks the library's return codes,
 * and turns a library failure into E2eeCryptoError through failCrypto. Key and nonce lengths go
 * through requireLength before OpenSSL sees them. In verification a wrong length returns false
 * instead, and in decryption a wrong nonce or tag length throws E2eeAuthenticationError. The
 * base64url codec is hand-written over one fixed alphabet, and its encoder never writes padding.
 */
#include "peer/e2ee_crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <QCryptographicHash>
#include <array>
#include <memory>

#include "common/json_reader.h"
#include "peer/e2ee_errors.h"

namespace pelmar::e2ee_crypto {
namespace {

// Deleters for unique_ptr, so each OpenSSL handle is freed on every way out of a function,
// including the throws from failCrypto.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Names the step that failed, e.g. "The crypto library failed: HKDF.". Being noreturn lets callers
// use it as the whole branch of an if without a return after it.
[[noreturn]] void failCrypto(const char* what) {
    throw E2eeCryptoError(QStringLiteral("The crypto library failed: %1.").arg(QLatin1String(what)));
}

// Lets OpenSSL read a QByteArray's storage as unsigned char. The non-const overload goes through
// data(), which detaches a shared Qt buffer, so bytes written into one copy never show up in
// another.
const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}
unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

// The message gives both sizes, e.g. "A private key must be 32 bytes, not 31.", so a caller can
// tell which input was wrong.
void requireLength(const QByteArray& data, int length, const char* what) {
    if (data.size() != length) {
        throw E2eeCryptoError(QStringLiteral("%1 must be %2 bytes, not %3.")
                                  .arg(QLatin1String(what))
                                  .arg(length)
                                  .arg(data.size()));
    }
}

// Builds an OpenSSL key of the given type from raw private bytes. OpenSSL returns null when the
// bytes do not suit the type, and that becomes a crypto error.
Pkey privateKey(int type, const QByteArray& raw) {
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), static_cast<size_t>(raw.size())));
    if (!key) {
        failCrypto("private key");
    }
    return key;
}

// The buffer starts at 32 bytes and length is passed in and out. A public key of any other size is
// refused, so the result is always kKeyBytes long.
QByteArray rawPublicKey(EVP_PKEY* key) {
    QByteArray out(kKeyBytes, '\0');
    size_t length = static_cast<size_t>(out.size());
    if (EVP_PKEY_get_raw_public_key(key, bytes(out), &length) != 1 || length != kKeyBytes) {
        failCrypto("public key");
    }
    return out;
}

// An empty argument means a fresh random key. A given key is returned unchanged as the private
// half, after its length is checked, and the public half is derived from it by OpenSSL.
KeyPair keyPair(int type, const QByteArray& given) {
    const QByteArray raw = given.isEmpty() ? randomBytes(kKeyBytes) : given;
    requireLength(raw, kKeyBytes, "A private key");
    Pkey key = privateKey(type, raw);
    return KeyPair{raw, rawPublicKey(key.get())};
}

}  // namespace

// A count of zero returns an empty array without calling RAND_bytes.
QByteArray randomBytes(int count) {
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), count) != 1) {
        failCrypto("random bytes");
    }
    return out;
}

QString base64UrlEncode(const QByteArray& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype size = data.size();
    // Four characters per full group of three bytes, then two for one leftover byte or three for
    // two. For example, 5 bytes give 5/3*4 = 4 plus 2+1 = 3, so 7 characters.
    QString out(size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1), Qt::Uninitialized);
    // Writes straight into the UTF-16 buffer of the QString sized above. Every character comes
    // from the ASCII alphabet, so one char16_t is one character.
    char16_t* write = reinterpret_cast<char16_t*>(out.data());
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form 24 bits, which are cut into four 6-bit indexes from the top down.
        const quint32 triple = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | quint32(in[i + 2]);
        *write++ = char16_t(kAlphabet[(triple >> 18) & 63]);
        *write++ = char16_t(kAlphabet[(triple >> 12) & 63]);
        *write++ = char16_t(kAlphabet[(triple >> 6) & 63]);
        *write++ = char16_t(kAlphabet[triple & 63]);
    }
    // A single leftover byte gives 8 bits, and two characters cover 12 bits. The unused low bits
    // are zero because `rest` was shifted in with zeros.
    if (size - i == 1) {
        const quint32 rest = quint32(in[i]) << 16;
        *write++ = char16_t(kAlphabet[(rest >> 18) & 63]);
        *write++ = char16_t(kAlphabet[(rest >> 12) & 63]);
    } else if (size - i == 2) {
        // Two leftover bytes give 16 bits, which take three characters covering 18 bits.
        const quint32 rest = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8);
        *write++ = char16_t(kAlphabet[(rest >> 18) & 63]);
        *write++ = char16_t(kAlphabet[(rest >> 12) & 63]);
        *write++ = char16_t(kAlphabet[(rest >> 6) & 63]);
    }
    return out;
}

QByteArray base64UrlDecode(const QString& text) {
    // Table-driven: every chunk of a transfer passes through here, and the general decoder of the
    // toolkit is several times slower than the cipher itself.
    static const auto kValues = [] {
        // Maps each ASCII code to its 6-bit value, or to -1 when the code is not in the alphabet.
        // Any character of 128 or above is refused before the lookup.
        std::array<qint8, 128> values{};
        values.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) {
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
        }
        return values;
    }();
    const auto invalid = [] { return FormatError(QStringLiteral("Invalid base64url text.")); };
    qsizetype length = text.size();
    // Padding is optional; when present it must be what a padded writer would have put there.
    if (length % 4 == 0 && length > 0 && text.at(length - 1) == QLatin1Char('=')) {
        --length;
        if (text.at(length - 1) == QLatin1Char('=')) {
            --length;
        }
    }
    // A lone leftover character holds only 6 bits, too few for a byte, so such a length cannot
    // come from any encoder.
    if (length % 4 == 1) {
        throw invalid();
    }
    const char16_t* in = reinterpret_cast<const char16_t*>(text.constData());
    // The inverse of the encoder's sizing. For example, 7 characters give 7/4*3 = 3 plus 7%4-1 =
    // 2, so 5 bytes, and the loop writes exactly that many.
    QByteArray out(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1), Qt::Uninitialized);
    char* write = out.data();
    quint32 accumulator = 0;
    int bits = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = in[i];
        // "=" inside the text, or any character outside the table, maps to -1 and fails the whole
        // decode.
        const int value = c < 128 ? kValues[c] : -1;
        if (value < 0) {
            throw invalid();
        }
        // Each character adds 6 bits, and a byte is emitted once at least 8 are waiting, so `bits`
        // stays below 8. Older bits shift out of the 32-bit accumulator and are never read again.
        // Bits left over after the last character are not emitted.
        accumulator = (accumulator << 6) | static_cast<quint32>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *write++ = static_cast<char>((accumulator >> bits) & 0xff);
        }
    }
    return out;
}

QString sha256Hex(const QByteArray& data) {
    // QByteArray::toHex writes lower-case digits, so a digest is always 64 lower-case hexadecimal
    // characters.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// An empty argument makes a fresh key pair, as keyPair does.
KeyPair x25519KeyPair(const QByteArray& privateKeyBytes) {
    return keyPair(EVP_PKEY_X25519, privateKeyBytes);
}

// The Ed25519 private key is its 32-byte seed, and the same seed always gives the same public key.
KeyPair ed25519KeyPair(const QByteArray& seed) {
    return keyPair(EVP_PKEY_ED25519, seed);
}

QByteArray x25519SharedSecret(const QByteArray& privateKeyBytes, const QByteArray& peerPublicKey) {
    // Both lengths are checked before OpenSSL sees them, so the error names the input that was
    // wrong.
    requireLength(privateKeyBytes, kKeyBytes, "An X25519 private key");
    requireLength(peerPublicKey, kKeyBytes, "An X25519 public key");
    Pkey own = privateKey(EVP_PKEY_X25519, privateKeyBytes);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), kKeyBytes));
    if (!peer) {
        failCrypto("peer key");
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
        failCrypto("key agreement");
    }
    // The buffer is 32 bytes and length is passed in and out. Any other result length is treated
    // as a failure.
    QByteArray secret(kKeyBytes, '\0');
    size_t length = static_cast<size_t>(secret.size());
    // OpenSSL refuses an all-zero result, which a low-order peer point would give.
    if (EVP_PKEY_derive(context.get(), bytes(secret), &length) != 1 || length != kKeyBytes) {
        failCrypto("key agreement");
    }
    return secret;
}

// Ed25519 hashes internally, so the digest argument is null and EVP_DigestSign is a single
// one-shot call over the whole message.
QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message) {
    requireLength(seed, kKeyBytes, "An Ed25519 seed");
    Pkey key = privateKey(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureBytes, '\0');
    size_t length = static_cast<size_t>(signature.size());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), bytes(signature), &length, bytes(message),
                       static_cast<size_t>(message.size())) != 1 ||
        length != kSignatureBytes) {
        failCrypto("signature");
    }
    return signature;
}

// Malformed input returns false instead of throwing, so callers can treat any bad signature the
// same way. Only a failure to set up the OpenSSL context throws.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& signature, const QByteArray& message) {
    if (publicKey.size() != kKeyBytes || signature.size() != kSignatureBytes) {
        return false;
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), kKeyBytes));
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        failCrypto("verification");
    }
    // Only a return of 1 counts as valid. Both 0 (a wrong signature) and negative values (errors)
    // give false.
    return EVP_DigestVerify(context.get(), bytes(signature), kSignatureBytes, bytes(message),
                            static_cast<size_t>(message.size())) == 1;
}

QByteArray hkdfSha256(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info,
                      int length) {
    // The HKDF implementation is fetched from the default OpenSSL 3 provider and used in its
    // default extract-then-expand mode.
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        failCrypto("HKDF");
    }
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) {
        failCrypto("HKDF");
    }
    // OSSL_PARAM takes non-const pointers, so the inputs are copied into local arrays, and the
    // digest name is a mutable char array for the same reason.
    QByteArray ikm = inputKeyMaterial;
    QByteArray saltCopy = salt;
    QByteArray infoCopy = info;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), static_cast<size_t>(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(),
                                          static_cast<size_t>(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(),
                                          static_cast<size_t>(infoCopy.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, '\0');
    // The params are passed at derive time. The output is exactly `length` bytes, e.g. 32 for an
    // AES-256 key.
    if (EVP_KDF_derive(context.get(), bytes(out), static_cast<size_t>(length), params) != 1) {
        failCrypto("HKDF");
    }
    return out;
}

Sealed aes256GcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& clear,
                        const QByteArray& associatedData) {
    requireLength(key, kKeyBytes, "An AES-256 key");
    requireLength(nonce, kNonceBytes, "An AES-GCM nonce");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    // GCM is a stream mode, so the cipher text is sized exactly like the clear text, and the tag
    // buffer is the full 16 bytes.
    Sealed sealed{QByteArray(clear.size(), '\0'), QByteArray(kTagBytes, '\0')};
    // The IV length is set before key and nonce are given, in two init steps, so the 12-byte nonce
    // is taken as is.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        failCrypto("AES-GCM");
    }
    // Associated data goes in as an update with a null output buffer, which authenticates it
    // without encrypting it. An empty value is skipped.
    if (!associatedData.isEmpty() && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                                                       static_cast<int>(associatedData.size())) != 1) {
        failCrypto("AES-GCM");
    }
    int written = 0;
    if (!clear.isEmpty()) {
        if (EVP_EncryptUpdate(context.get(), bytes(sealed.cipherText), &length, bytes(clear),
                              static_cast<int>(clear.size())) != 1) {
            failCrypto("AES-GCM");
        }
        written = length;
    }
    // GCM writes no bytes at finalisation. The check that written plus final equals the clear text
    // length confirms that, and the tag can only be read after this call.
    unsigned char tail[16];
    if (EVP_EncryptFinal_ex(context.get(), tail, &length) != 1 || written + length != clear.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, sealed.tag.data()) != 1) {
        failCrypto("AES-GCM");
    }
    return sealed;
}

QByteArray aes256GcmDecrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipherText,
                            const QByteArray& tag, const QByteArray& associatedData) {
    requireLength(key, kKeyBytes, "An AES-256 key");
    // A short tag would make the check weaker than the 128 bits the format promises; callers check
    // lengths first, so reaching here with another length is a programming error, refused all the same.
    if (nonce.size() != kNonceBytes || tag.size() != kTagBytes) {
        throw E2eeAuthenticationError();
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    QByteArray clear(cipherText.size(), '\0');
    // EVP_CTRL_GCM_SET_TAG takes a non-const pointer, so the tag is copied into a local buffer
    // first.
    QByteArray tagCopy = tag;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        failCrypto("AES-GCM");
    }
    if (!associatedData.isEmpty() && EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                                                       static_cast<int>(associatedData.size())) != 1) {
        failCrypto("AES-GCM");
    }
    int written = 0;
    if (!cipherText.isEmpty()) {
        if (EVP_DecryptUpdate(context.get(), bytes(clear), &length, bytes(cipherText),
                              static_cast<int>(cipherText.size())) != 1) {
            failCrypto("AES-GCM");
        }
        written = length;
    }
    // The expected tag must be set before finalisation, because EVP_DecryptFinal_ex is where
    // OpenSSL compares it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tagCopy.data()) != 1) {
        failCrypto("AES-GCM");
    }
    unsigned char tail[16];
    // A mismatch in key, nonce, data or associated data shows up here. The throw drops the partly
    // decrypted buffer, so no unauthenticated bytes reach the caller.
    if (EVP_DecryptFinal_ex(context.get(), tail, &length) != 1) {
        throw E2eeAuthenticationError();
    }
    // GCM finalisation adds no bytes, so this keeps exactly the bytes written by the update.
    clear.truncate(written + length);
    return clear;
}

QByteArray argon2id(const QByteArray& password, const QByteArray& salt, quint32 passes, quint32 memoryKiB,
                    quint32 parallelism, int length) {
    QByteArray out(length, '\0');
    // Produces the raw hash of `length` bytes with no encoding. Salt and password are passed as
    // they are, with no length check here.
    const int result = argon2id_hash_raw(
        passes, memoryKiB, parallelism, password.constData(), static_cast<size_t>(password.size()),
        salt.constData(), static_cast<size_t>(salt.size()), out.data(), static_cast<size_t>(out.size()));
    if (result != ARGON2_OK) {
        // libargon2 reports bad parameters, such as too little memory or a short salt, as an error
        // code, and its message text is passed on in the exception.
        throw E2eeCryptoError(
            QStringLiteral("Argon2id failed: %1.").arg(QString::fromUtf8(argon2_error_message(result))));
    }
    return out;
}

}  // namespace pelmar::e2ee_crypto
