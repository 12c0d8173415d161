// Secure storage behind "secureRead", "secureWrite" and "secureDelete": real files in a temporary
// local data folder.
#include "host_window.h"
#include "platform/atomic_file.h"
#include "platform/secure_storage.h"
#include "support/host_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

namespace pelmar::host {
namespace {

using channel::MethodReply;
using platform::SecureStorage;
using testing::HostHome;

class SecureStorageTest : public ::testing::Test {
  protected:
    MethodReply write(const QString& key, const QString& value) {
        return window.hostChannel().invokeHost(QStringLiteral("secureWrite"),
                                               QVariantMap{{"key", key}, {"value", value}});
    }
    // Reads assert success: a missing or damaged value still comes back as success with a null
    // value.
    QVariant read(const QString& key) {
        const MethodReply reply = window.hostChannel().invokeHost(QStringLiteral("secureRead"), key);
        EXPECT_TRUE(reply.isSuccess());
        return reply.value();
    }
    MethodReply remove(const QString& key) {
        return window.hostChannel().invokeHost(QStringLiteral("secureDelete"), key);
    }
    QString secureFile(const QString& name) const {
        // The stored files live in data/Pelmar/Secure under the test home.
        return home.path(QStringLiteral("data/Pelmar/Secure/") + name);
    }
    QByteArray fileBytes(const QString& name) const {
        QFile file(secureFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Masks with 07777 to keep only the permission bits, so the file type does not spoil
    // comparisons. Returns 0 when stat fails.
    static mode_t modeOf(const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    HostHome home;
    HostWindow window{false, home.services(), testing::uniqueChannelName()};
};

TEST(SecureStorageFileName, KeepsSafeAsciiAndTurnsEveryOtherByteIntoAnUnderscore) {
    // Replacement happens per UTF-8 byte, not per character: "한글" is two characters of three bytes
    // each, so it becomes six underscores. Dots, slashes and backslashes become underscores, while
    // letters, digits and hyphens are kept. An empty key maps to ".bin".
    const struct {
        const char* key;
        const char* file;
    } cases[] = {
        {"pelmar.session", "pelmar_session.bin"},
        {"pelmar.e2ee.identity.v1.windows-ab12", "pelmar_e2ee_identity_v1_windows-ab12.bin"},
        {"shonydbr-uqfe-okrnw-cua-j6", "shonydbr-uqfe-okrnw-cua-j6.bin"},
        {"", ".bin"},
        {"한글", "______.bin"},
        {"../../etc/passwd", "______etc_passwd.bin"},
        {"a b\\c", "a_b_c.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecureStorage::fileNameForKey(QString::fromUtf8(c.key)), QString::fromLatin1(c.file))
            << c.key;
    }
}

TEST_F(SecureStorageTest, ValuesComeBackAsTheyWereWritten) {
    // The values include an empty string, 100000 characters and an embedded NUL. The explicit
    // length 27 keeps fromUtf8 from stopping at the NUL.
    const QString values[] = {
        QStringLiteral("{\"accessToken\":\"abc\",\"refreshToken\":\"def\"}"),
        QStringLiteral("세션 값 と 値 😀"),
        QString(),
        QString(100000, u'x'),
        QString::fromUtf8("line one\nline two\0after nul", 27),
    };
    for (const QString& value : values) {
        ASSERT_TRUE(write(QStringLiteral("pelmar.session"), value).isSuccess());
        const QVariant stored = read(QStringLiteral("pelmar.session"));
        // Even the empty string comes back typed as a QString, not as a null value.
        EXPECT_EQ(stored.typeId(), QMetaType::QString);
        EXPECT_EQ(stored.toString(), value);
    }
}

// "pelmar.session" and "pelmar_session" both map to pelmar_session.bin, so they read and overwrite
// one stored value.
TEST_F(SecureStorageTest, KeysThatMapToOneFileShareTheValueAndTheLastWriteWins) {
    ASSERT_TRUE(write(QStringLiteral("pelmar.session"), QStringLiteral("first")).isSuccess());
    EXPECT_EQ(read(QStringLiteral("pelmar_session")), QVariant(QStringLiteral("first")));
    ASSERT_TRUE(write(QStringLiteral("pelmar_session"), QStringLiteral("second")).isSuccess());
    EXPECT_EQ(read(QStringLiteral("pelmar.session")), QVariant(QStringLiteral("second")));
    EXPECT_TRUE(QFileInfo::exists(secureFile(QStringLiteral("pelmar_session.bin"))));
}

TEST_F(SecureStorageTest, StoredFilesHoldNoPlainTextAndOnlyTheUserCanReadThem) {
    const QString value = QStringLiteral("refresh-token-4f1c9a 비밀");
    ASSERT_TRUE(write(QStringLiteral("pelmar.session"), value).isSuccess());
    const QByteArray first = fileBytes(QStringLiteral("pelmar_session.bin"));
    EXPECT_FALSE(first.contains(value.toUtf8()));
    EXPECT_FALSE(first.contains("refresh-token"));
    // The file holds a 12-byte nonce, the encrypted UTF-8 value and a 16-byte tag, so its size is
    // the plaintext size plus 28.
    EXPECT_EQ(first.size(), 12 + value.toUtf8().size() + 16);

    // A fresh nonce for every write: the same value never gives the same bytes twice.
    ASSERT_TRUE(write(QStringLiteral("pelmar.session"), value).isSuccess());
    EXPECT_NE(fileBytes(QStringLiteral("pelmar_session.bin")), first);

    // The folder must be 0700 and both files 0600. Exactly two files, the value and the key, may
    // remain, and QDir::Hidden makes sure no hidden temporary files are overlooked.
    EXPECT_EQ(modeOf(home.path(QStringLiteral("data/Pelmar/Secure"))), 0700u);
    EXPECT_EQ(modeOf(secureFile(QStringLiteral("pelmar_session.bin"))), 0600u);
    EXPECT_EQ(modeOf(secureFile(QStringLiteral("secure-storage.key"))), 0600u);
    // Nothing is left over from the atomic replace.
    EXPECT_EQ(
        QDir(home.path(QStringLiteral("data/Pelmar/Secure"))).entryList(QDir::Files | QDir::Hidden).size(),
        2);
}

// Each case first writes a fresh valid file, then replaces it with damaged bytes. Byte 14 lies
// past the 12-byte nonce, inside the ciphertext, and 20 bytes is shorter than the 28 bytes of
// nonce and tag together.
TEST_F(SecureStorageTest, FilesThatDoNotOpenReadAsNull) {
    const struct {
        const char* label;
        std::function<QByteArray(QByteArray)> damage;
    } cases[] = {
        {"one bit flipped in the ciphertext",
         [](QByteArray b) {
             b[14] = char(b[14] ^ 0x01);
             return b;
         }},
        {"one bit flipped in the tag",
         [](QByteArray b) {
             b[b.size() - 1] = char(b[b.size() - 1] ^ 0x80);
             return b;
         }},
        {"cut short", [](QByteArray b) { return b.left(b.size() - 1); }},
        {"shorter than nonce and tag", [](QByteArray b) { return b.left(20); }},
        {"empty", [](QByteArray) { return QByteArray(); }},
        {"plain text", [](QByteArray) { return QByteArray("just some text"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(write(QStringLiteral("pelmar.deviceId"), QStringLiteral("windows-abc123")).isSuccess());
        QFile file(secureFile(QStringLiteral("pelmar_deviceId.bin")));
        const QByteArray damaged = c.damage(fileBytes(QStringLiteral("pelmar_deviceId.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
        file.close();
        EXPECT_EQ(read(QStringLiteral("pelmar.deviceId")), QVariant());
    }
}

// The other home has its own key, so its file copied under our name fails to decrypt and reads as
// null, while our own value still reads back.
TEST_F(SecureStorageTest, AFileFromAnotherUsersStoreReadsAsNull) {
    HostHome other;
    HostWindow otherWindow(false, other.services(), testing::uniqueChannelName());
    ASSERT_TRUE(otherWindow.hostChannel()
                    .invokeHost(QStringLiteral("secureWrite"),
                                QVariantMap{{"key", "pelmar.session"}, {"value", "theirs"}})
                    .isSuccess());
    ASSERT_TRUE(
        write(QStringLiteral("pelmar.deviceId"), QStringLiteral("mine")).isSuccess());  // makes our key
    ASSERT_TRUE(QFile::copy(other.path(QStringLiteral("data/Pelmar/Secure/pelmar_session.bin")),
                            secureFile(QStringLiteral("pelmar_session.bin"))));
    EXPECT_EQ(read(QStringLiteral("pelmar.session")), QVariant());
    EXPECT_EQ(read(QStringLiteral("pelmar.deviceId")), QVariant(QStringLiteral("mine")));
}

// The key file is replaced with five bytes. Reads of it give null, writes fail with
// secure_write_failed, and the damaged key is left exactly as it was rather than regenerated.
TEST_F(SecureStorageTest, ADamagedKeyIsNeitherUsedNorReplaced) {
    ASSERT_TRUE(write(QStringLiteral("pelmar.session"), QStringLiteral("value")).isSuccess());
    const QString keyPath = secureFile(QStringLiteral("secure-storage.key"));
    QFile key(keyPath);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    key.write("short");
    key.close();

    EXPECT_EQ(read(QStringLiteral("pelmar.session")), QVariant());
    const MethodReply reply = write(QStringLiteral("pelmar.session"), QStringLiteral("new"));
    EXPECT_EQ(reply.errorCode(), QStringLiteral("secure_write_failed"));
    EXPECT_EQ(reply.errorMessage(), QStringLiteral("Secure storage could not store the value."));
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray("short"));
}

// Deleting removes only the named key's file, and deleting an already missing file is still
// success.
TEST_F(SecureStorageTest, DeleteRemovesOnlyItsKeyAndAMissingFileIsSuccess) {
    ASSERT_TRUE(write(QStringLiteral("pelmar.session"), QStringLiteral("s")).isSuccess());
    ASSERT_TRUE(write(QStringLiteral("pelmar.deviceId"), QStringLiteral("d")).isSuccess());
    EXPECT_TRUE(remove(QStringLiteral("pelmar.session")).isSuccess());
    EXPECT_EQ(read(QStringLiteral("pelmar.session")), QVariant());
    EXPECT_EQ(read(QStringLiteral("pelmar.deviceId")), QVariant(QStringLiteral("d")));
    EXPECT_TRUE(remove(QStringLiteral("pelmar.session")).isSuccess());

    // A never-written key on a fresh home: success, and the folder is made on the way.
    HostHome fresh;
    // A delete on a home never written to creates the Secure folder and succeeds.
    HostWindow freshWindow(false, fresh.services(), testing::uniqueChannelName());
    EXPECT_TRUE(freshWindow.hostChannel()
                    .invokeHost(QStringLiteral("secureDelete"), QStringLiteral("never"))
                    .isSuccess());
    EXPECT_TRUE(QFileInfo(fresh.path(QStringLiteral("data/Pelmar/Secure"))).isDir());
}

TEST_F(SecureStorageTest, ADeleteThatTheFileSystemRefusesGivesItsText) {
    // A folder in the file's place cannot be removed as a file.
    home.write(QStringLiteral("data/Pelmar/Secure/blocked.bin/inside"), "x");
    const MethodReply reply = remove(QStringLiteral("blocked"));
    EXPECT_EQ(reply.errorCode(), QStringLiteral("secure_delete_failed"));
    EXPECT_EQ(reply.errorMessage(),
              QString::fromStdString(std::make_error_code(std::errc::directory_not_empty).message()));
}

TEST(SecureStorage, WithoutALocalDataFolderNothingIsStored) {
    // An empty local data folder path makes every operation fail, and the failing delete fills in
    // its error text.
    const SecureStorage storage{QString()};
    EXPECT_FALSE(storage.SecureWrite(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(storage.SecureRead(QStringLiteral("k")), std::nullopt);
    QString error;
    EXPECT_FALSE(storage.SecureDelete(QStringLiteral("k"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(AtomicFile, AWriteThatFailsHalfwayLeavesTheOldContent) {
    HostHome home;
    const QString path = home.write(QStringLiteral("value.bin"), "old content");
    struct sigaction ignore {
    }, previous{};
    // SIGXFSZ is ignored so that crossing the file size limit fails the write with an error
    // instead of ending the test process. The handler and the limit are restored right after the
    // write, before any expectation can stop the test.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;  // the file system stops the write after 4 KiB, as a full disk would
    ::setrlimit(RLIMIT_FSIZE, &small);
    QString error;
    // 64 KiB goes well past the 4096-byte limit, so the write fails partway through.
    const bool written = platform::writeFileAtomically(path, QByteArray(64 * 1024, 'n'), 0600, &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("old content"));
    // Only value.bin is left in the home, so the failed write removed its temporary file.
    EXPECT_EQ(QDir(home.path(QString())).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

}  // namespace
}  // namespace pelmar::host
