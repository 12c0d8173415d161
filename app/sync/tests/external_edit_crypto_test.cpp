// The encrypted twin of an external edit's cache: its exact layout, the key kept in secure storage,
// and twins that are damaged, rearranged or belong to another document, none of which may ever
// leave a plain copy behind.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "sync/external_edit_crypto.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using testing::await;

// One mebibyte: the plaintext size of every chunk except the last in the twin layout checked
// below.
constexpr qint64 kMiB = 1'048'576;

// Fills `size` bytes from a generator seeded with `seed`, keeping the low byte of each 32-bit
// draw, so every run gets the same content; a zero size gives an empty array.
QByteArray randomContent(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char(generator.generate() & 0xff);
    }
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as an empty array, so a comparison of contents fails on
    // the value instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // As a gtest assertion inside a void helper, a failed open ends only this call; the calling
    // test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Builds the digest the crypto code returns and accepts: the lowercase hex SHA-256 that toHex
// gives, paired with the byte count.
ExternalEditCacheDigest digestOf(const QByteArray& bytes) {
    return {QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
            bytes.size()};
}

class ExternalEditCryptoTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Each call builds a new ExternalEditCrypto, but both key-store callbacks work on the
    // fixture's `secrets` hash, so a key written by one instance is read back by the next; `reads`
    // and `writes` count the calls.
    ExternalEditCrypto crypto() {
        return ExternalEditCrypto(ExternalEditCrypto::KeyStore{
            [this](QString key) -> QCoro::Task<std::optional<QString>> {
                ++reads;
                // An absent key yields nullopt, which is how a cleared store shows up to the
                // crypto code.
                co_return secrets.contains(key) ? std::optional(secrets.value(key)) : std::nullopt;
            },
            [this](QString key, QString value) -> QCoro::Task<> {
                ++writes;
                secrets.insert(key, value);
                co_return;
            }});
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Protects `content` and returns the twin's bytes.
    QByteArray protect(const QByteArray& content, const QString& name = QStringLiteral("doc.docx")) {
        writeAll(path(name), content);
        ExternalEditCrypto cipher = crypto();
        // Encrypts the file written just above into `<name>.pelmar` beside it; the returned digest
        // must be that of the plain content.
        const ExternalEditCacheDigest digest = await(cipher.encrypt(path(name), path(name + ".pelmar")));
        EXPECT_EQ(digest, digestOf(content));
        return readAll(path(name + ".pelmar"));
    }

    // The failure text of unlocking `twin` into a fresh "plain.docx", expecting `expected`.
    QString unlockFailure(const QByteArray& twin, const std::optional<ExternalEditCacheDigest>& expected) {
        writeAll(path("broken.pelmar"), twin);
        ExternalEditCrypto cipher = crypto();
        try {
            await(cipher.decrypt(path("broken.pelmar"), path("plain.docx"), expected));
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        // A decrypt that does not throw returns this marker, so a test expecting an error text
        // shows it in the failure.
        return QStringLiteral("(decrypted)");
    }

    QTemporaryDir dir;
    QHash<QString, QString> secrets;
    int reads = 0;
    int writes = 0;
};

TEST_F(ExternalEditCryptoTest, TwinHasTheMagicAndOneChunkPerMebibyteAndUnlocksToTheSameBytes) {
    struct Case {
        qint64 size;
        int chunks;
    };
    // The sizes bracket the chunk boundary: empty, one byte, exactly one mebibyte, one byte over,
    // and three mebibytes plus five.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{kMiB, 1}, Case{kMiB + 1, 2}, Case{3 * kMiB + 5, 4}}) {
        SCOPED_TRACE(c.size);
        // The size doubles as the seed, so each case gets different bytes.
        const QByteArray content = randomContent(c.size, quint32(c.size));
        const QByteArray twin = protect(content);
        // The ciphertext is as long as the content and each chunk adds 32 bytes. For 3 MiB + 5
        // that is 14 + 4*32 + 3,145,733 = 3,145,875; an empty file gives a 14-byte twin with no
        // chunk at all.
        ASSERT_EQ(twin.size(), 14 + 32 * c.chunks + c.size);
        EXPECT_EQ(twin.left(14), QByteArray("PELMAR-EDIT-1\n"));
        // Each header announces its ciphertext: full mebibytes, the rest in the last chunk.
        qint64 offset = 14;
        for (int chunk = 0; chunk < c.chunks; ++chunk) {
            const auto* b = reinterpret_cast<const unsigned char*>(twin.constData() + offset);
            // The first four bytes of each chunk are a big-endian length, read most significant
            // byte first.
            const qint64 length = (qint64(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
            // For 3 MiB + 5 the lengths come out as 1,048,576 three times, then 5.
            EXPECT_EQ(length, std::min(kMiB, c.size - chunk * kMiB));
            offset += 32 + length;
        }
        // The plain file is removed first, so the bytes compared afterwards can only come from the
        // decrypt.
        QFile::remove(path("doc.docx"));
        ExternalEditCrypto cipher = crypto();
        EXPECT_EQ(await(cipher.decrypt(path("doc.docx.pelmar"), path("doc.docx"), digestOf(content))),
                  digestOf(content));
        EXPECT_EQ(readAll(path("doc.docx")), content);
    }
}

TEST_F(ExternalEditCryptoTest, OneKeyIsMadeOnFirstUseKeptAsBase64AndLosingItLocksEveryTwin) {
    const QByteArray content = randomContent(5000, 7);
    protect(content);
    ASSERT_EQ(secrets.size(), 1);
    const QString stored = secrets.value("shonydbr-uqfe-okrnw-cua-j6");
    // 32 bytes in base64 take 44 characters: eleven groups of four, the last padded with one '='
    // because 32 leaves two bytes over a multiple of three.
    EXPECT_EQ(stored.size(), 44);
    EXPECT_TRUE(stored.endsWith(u'='));
    EXPECT_EQ(QByteArray::fromBase64(stored.toLatin1()).size(), 32);
    protect(content, "second.docx");
    // The second protection runs through a fresh ExternalEditCrypto, so reusing the key means it
    // was read back from the store.
    EXPECT_EQ(writes, 1) << "the key is reused";
    EXPECT_EQ(secrets.value("shonydbr-uqfe-okrnw-cua-j6"), stored);

    // Without the stored key the twin cannot be opened; the next protection makes a new key.
    secrets.clear();
    EXPECT_EQ(unlockFailure(readAll(path("doc.docx.pelmar")), digestOf(content)),
              "The encrypted cache failed authentication.");
    EXPECT_FALSE(QFile::exists(path("plain.docx")));
    protect(content, "third.docx");
    // Differing from `stored` shows that a new key was written rather than the old one recovered.
    EXPECT_NE(secrets.value("shonydbr-uqfe-okrnw-cua-j6"), stored);
}

TEST_F(ExternalEditCryptoTest, DamagedOrRearrangedTwinsFailAndLeaveNoPlainCopy) {
    const QByteArray content = randomContent(2 * kMiB + 100, 11);
    const QByteArray twin = protect(content);
    // Another document's twin, made with the same stored key because `secrets` outlives each
    // crypto() call.
    const QByteArray other = protect(randomContent(2 * kMiB + 100, 12), "other.docx");
    // Content of 2 MiB + 100 gives chunks of 1 MiB, 1 MiB and 100 bytes, so each of the first two
    // spans 32 + kMiB and `last` holds the remaining 132 bytes.
    const qint64 chunk = 32 + kMiB;
    const QByteArray first = twin.mid(14, chunk);
    const QByteArray second = twin.mid(14 + chunk, chunk);
    const QByteArray last = twin.mid(14 + 2 * chunk);
    // Bytes 14 to 17 are the first chunk's length field; they are rewritten to announce one byte
    // more than a chunk may hold.
    QByteArray bigHeader = twin;
    bigHeader[14] = 0;
    bigHeader[15] = 0x10;
    bigHeader[16] = 0;
    bigHeader[17] = 1;  // 1,048,577
    QByteArray firstByte = twin;
    firstByte[0] = 'Q';
    QByteArray flipped = twin;
    // Offset 51 lies inside the first chunk, 37 bytes past its start.
    flipped[14 + 32 + 5] = char(flipped[14 + 32 + 5] ^ 1);

    struct Case {
        const char* name;
        QByteArray twin;
        QString error;
    };
    // Cases that keep whole chunks intact but drop, repeat, reorder or replace them end in this
    // text rather than in the authentication failure.
    const QString notThisDocument = "The protected cache is not the document that was protected.";
    const std::vector<Case> cases = {
        {"header announcing 1,048,577 bytes", bigHeader, "Invalid chunk"},
        {"cut inside a header", twin.left(14 + 2), "Truncated encrypted cache"},
        {"cut inside a chunk", twin.left(14 + chunk + 100), "Truncated encrypted cache"},
        {"first byte changed", firstByte, "Invalid cache"},
        {"shorter than the magic", twin.left(10), "Invalid cache"},
        {"one ciphertext bit flipped", flipped, "The encrypted cache failed authentication."},
        {"last chunk dropped", twin.left(14 + 2 * chunk), notThisDocument},
        {"a chunk repeated", twin.left(14) + first + first + second + last, notThisDocument},
        {"two chunks swapped", twin.left(14) + second + first + last, notThisDocument},
        {"another document's twin", other, notThisDocument},
    };
    // A plain copy that every failing decrypt below must leave untouched.
    writeAll(path("kept.docx"), "the user's copy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unlockFailure(c.twin, digestOf(content)), c.error);
        EXPECT_FALSE(QFile::exists(path("plain.docx")));
        // Over an existing copy, nothing changes either.
        writeAll(path("broken.pelmar"), c.twin);
        ExternalEditCrypto cipher = crypto();
        // Only a throw is required here; the check that follows is that the existing file keeps
        // its bytes.
        EXPECT_ANY_THROW(await(cipher.decrypt(path("broken.pelmar"), path("kept.docx"), digestOf(content))));
        EXPECT_EQ(readAll(path("kept.docx")), QByteArray("the user's copy"));
    }
    // No temporary file is left beside the copies.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files);
    // QDir lists names sorted, so the expected list is in that order; plain.docx is absent and no
    // extra temporary file remains.
    EXPECT_EQ(left, QStringList({"broken.pelmar", "doc.docx", "doc.docx.pelmar", "kept.docx", "other.docx",
                                 "other.docx.pelmar"}));
}

}  // namespace
}  // namespace pelmar
