// The primitives under the end-to-end keys against the published test vectors of X25519, Ed25519
// and HKDF-SHA256, and the unpadded base64url form every key and tag travels in.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "peer/e2ee_crypto.h"
#include "peer/e2ee_errors.h"

namespace pelmar {
namespace {

namespace crypto = e2ee_crypto;

// Qt's fromHex skips characters that are not hex digits, so a typo in a vector shortens the input
// instead of failing here; an empty literal yields an empty array, which the first Ed25519 vector
// relies on for its empty message.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

TEST(E2eeCryptoTest, X25519MatchesTheDiffieHellmanVector) {
    const crypto::KeyPair alice =
        crypto::x25519KeyPair(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const crypto::KeyPair bob =
        crypto::x25519KeyPair(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.publicKey.toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bob.publicKey.toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // toHex writes lowercase digits, so every expected hex literal in this test must be lowercase
    // to compare equal.
    const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both orders must
    // produce the same secret.
    EXPECT_EQ(crypto::x25519SharedSecret(alice.privateKey, bob.publicKey).toHex(), shared);
    EXPECT_EQ(crypto::x25519SharedSecret(bob.privateKey, alice.publicKey).toHex(), shared);
    // A peer key of the wrong size never reaches the library.
    EXPECT_THROW(crypto::x25519SharedSecret(alice.privateKey, bob.publicKey.left(31)), E2eeCryptoError);
}

TEST(E2eeCryptoTest, Ed25519MatchesTheSignatureVectorsAndRefusesAlterations) {
    struct Vector {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    // Each entry is hex: a seed that fully determines the key pair, the expected public key, the
    // message and the expected signature.
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f"
         "0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eae"
         "b4302aeeb00d291612bb0c00"},
    };
    for (const Vector& vector : vectors) {
        // Labels any failure with the vector's public key, so a failing entry can be told apart
        // inside the loop.
        SCOPED_TRACE(vector.publicKey);
        const crypto::KeyPair pair = crypto::ed25519KeyPair(hex(vector.seed));
        EXPECT_EQ(pair.publicKey.toHex(), vector.publicKey);
        // Ed25519 signing is deterministic, so the exact signature bytes can be compared with the
        // vector and not just verified.
        const QByteArray signature = crypto::ed25519Sign(pair.privateKey, hex(vector.message));
        EXPECT_EQ(signature.toHex(), vector.signature);
        EXPECT_TRUE(crypto::ed25519Verify(pair.publicKey, signature, hex(vector.message)));

        QByteArray altered = signature;
        // Flipping the lowest bit of one byte in the middle of the 64-byte signature must be
        // enough to fail verification.
        altered[10] = static_cast<char>(altered[10] ^ 1);
        EXPECT_FALSE(crypto::ed25519Verify(pair.publicKey, altered, hex(vector.message)));
        EXPECT_FALSE(crypto::ed25519Verify(pair.publicKey, signature, hex(vector.message) + "x"));
        // A 63-byte signature must make verify return false rather than throw; a throw would fail
        // this expectation.
        EXPECT_FALSE(crypto::ed25519Verify(pair.publicKey, signature.left(63), hex(vector.message)));
    }
}

TEST(E2eeCryptoTest, HkdfMatchesTheSha256Vectors) {
    // The input key is 22 bytes of 0x0b.
    const QByteArray ikm(22, '\x0b');
    EXPECT_EQ(
        crypto::hkdfSha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42).toHex(),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // An empty salt and empty info must still be accepted. 42 bytes of output is more than one
    // 32-byte SHA-256 block, so the expansion step runs twice.
    EXPECT_EQ(crypto::hkdfSha256(ikm, QByteArray(), QByteArray(), 42).toHex(),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(E2eeCryptoTest, AesGcmRefusesAnyAlterationOfWhatItSealed) {
    // A 32-byte key for AES-256 and a 12-byte nonce, fresh on each run, so the test depends on no
    // fixed value.
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(12);
    const crypto::Sealed sealed = crypto::aes256GcmEncrypt(key, nonce, "clear text", "context");
    EXPECT_EQ(crypto::aes256GcmDecrypt(key, nonce, sealed.cipherText, sealed.tag, "context"), "clear text");

    QByteArray cipher = sealed.cipherText;
    cipher[0] = static_cast<char>(cipher[0] ^ 1);
    EXPECT_THROW(crypto::aes256GcmDecrypt(key, nonce, cipher, sealed.tag, "context"),
                 E2eeAuthenticationError);
    // Only the associated data differs from the seal, and the tag must still reject it.
    EXPECT_THROW(crypto::aes256GcmDecrypt(key, nonce, sealed.cipherText, sealed.tag, "other"),
                 E2eeAuthenticationError);
    EXPECT_THROW(
        crypto::aes256GcmDecrypt(crypto::randomBytes(32), nonce, sealed.cipherText, sealed.tag, "context"),
        E2eeAuthenticationError);
    // A truncated tag is never checked as a shorter tag.
    EXPECT_THROW(crypto::aes256GcmDecrypt(key, nonce, sealed.cipherText, sealed.tag.left(1), "context"),
                 E2eeAuthenticationError);
}

TEST(E2eeCryptoTest, Base64UrlIsUnpaddedAndStrict) {
    const struct {
        int bytes;
        int characters;
    } lengths[] = {{32, 43}, {16, 22}, {12, 16}, {48, 64}, {64, 86}, {0, 0}};
    for (const auto& length : lengths) {
        // Twenty random inputs per length make it likely that the characters '-' and '_' appear
        // and get round-tripped.
        for (int round = 0; round < 20; ++round) {
            const QByteArray data = crypto::randomBytes(length.bytes);
            const QString text = crypto::base64UrlEncode(data);
            ASSERT_EQ(text.size(), length.characters);
            EXPECT_FALSE(text.contains(QLatin1Char('=')) || text.contains(QLatin1Char('+')) ||
                         text.contains(QLatin1Char('/')));
            EXPECT_EQ(crypto::base64UrlDecode(text), data);
        }
    }
    // In the url alphabet '-' is 62, '_' is 63 and '8' is 60. Their bits are 111110 111111 111100,
    // which give the bytes 0xfb 0xff, and the last two zero bits are dropped.
    EXPECT_EQ(crypto::base64UrlDecode(QStringLiteral("-_8")), QByteArray("\xfb\xff", 2));
    // Correct trailing padding is still accepted on input.
    EXPECT_EQ(crypto::base64UrlDecode(QStringLiteral("-_8=")), QByteArray("\xfb\xff", 2));
    // The same bytes as the toolkit's own encoder writes, without its padding.
    const QByteArray sample = crypto::randomBytes(1000);
    EXPECT_EQ(
        crypto::base64UrlEncode(sample),
        QString::fromLatin1(sample.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    // The rejected inputs are: characters from the standard alphabet, a space, '*', a non-ASCII
    // letter, a misplaced '=', too much padding, and lengths of 1 or 5, which leave one character
    // over in a group of four and so cannot encode whole bytes.
    for (const char* bad : {"ab+c", "ab/c", "a", "ab c", "ab*d", "é", "A===", "ab=c", "abcde"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(crypto::base64UrlDecode(QString::fromUtf8(bad)), FormatError);
    }
}

}  // namespace
}  // namespace pelmar
