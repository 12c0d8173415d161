/*
 * Stores each secret in its own file, sealed with AES-256-GCM under a 32-byte per-user key that
 * sits beside the sealed files. SecureRead, SecureWrite and SecureDelete resolve the value's file
 * through SecureStoragePath, which first makes the secure folder with owner-only permissions.
 * Reads and writes then load the key with readKeyFile; only a write may create it, through
 * createKeyFile. seal and open share one layout (nonce, ciphertext, tag) and the same fixed
 * associated data. SecretBytes wipes key bytes when they leave scope.
 */
#include "platform/secure_storage.h"

#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace pelmar::host::platform {
namespace {

// A 12-byte nonce is the standard GCM IV length. Sealed files use it together with the 16-byte tag
// below, 28 bytes of overhead in all.
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr char kKeyFileName[] = "secure-storage.key";
// Bound into every sealed value, so that a file sealed for another purpose does not open here.
constexpr char kAssociatedData[] = "Pelmar credential";

// Key material that is wiped when it goes out of scope.
class SecretBytes {
  public:
    // Only moves are declared, so the implicit copy constructor and copy assignment are deleted.
    SecretBytes() = default;
    explicit SecretBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(SecretBytes&&) = default;
    SecretBytes& operator=(SecretBytes&&) = default;
    // OPENSSL_cleanse overwrites the key bytes in a way the compiler may not remove as a dead
    // store.
    ~SecretBytes() {
        if (!m_bytes.isEmpty()) {
            OPENSSL_cleanse(m_bytes.data(), static_cast<size_t>(m_bytes.size()));
        }
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(m_bytes.constData()); }
    qsizetype size() const { return m_bytes.size(); }

  private:
    QByteArray m_bytes;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newCipherContext() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

std::optional<SecretBytes> readKeyFile(const QByteArray& path) {
    // O_NOFOLLOW makes the open fail when the key path is a symbolic link.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    QByteArray bytes(kKeyBytes, '\0');
    // The key is accepted only when the path is a regular file of exactly 32 bytes and a single
    // read returns all of them.
    bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == kKeyBytes &&
                ::read(fd, bytes.data(), kKeyBytes) == kKeyBytes;
    // The key is this user's alone, whatever loosened its bits.
    if (good && (info.st_mode & 077) != 0) {
        // The mode is changed through the descriptor, so it applies to the very file that fstat
        // checked.
        good = ::fchmod(fd, 0600) == 0;
    }
    ::close(fd);
    // The bytes are wrapped before the check, so they are wiped on the failure path as well.
    SecretBytes key(std::move(bytes));
    if (!good) {
        return std::nullopt;
    }
    return key;
}

// Creates the key once. Two host processes may race here: the key is written to a private file
// first and then linked into place, which fails for the loser, who then reads the winner's key.
std::optional<SecretBytes> createKeyFile(const QByteArray& path) {
    QByteArray fresh(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1) {
        return std::nullopt;
    }
    // fresh is copied into key, so both share one buffer. fresh.data() then detaches fresh into
    // its own copy before wiping it, which leaves key's bytes intact.
    SecretBytes key(fresh);
    OPENSSL_cleanse(fresh.data(), static_cast<size_t>(fresh.size()));

    QByteArray temporary = path + ".tmp-XXXXXX";
    // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // fsync runs before link, so the key's bytes are on disk before its final name can appear.
    const bool written =
        ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), kKeyBytes) == kKeyBytes && ::fsync(fd) == 0;
    ::close(fd);
    // Unlike rename, link never replaces an existing key file; it fails with EEXIST.
    const bool linked = written && ::link(temporary.constData(), path.constData()) == 0;
    // errno is saved before unlink, which could overwrite it.
    const int linkError = errno;
    ::unlink(temporary.constData());
    if (linked) {
        return key;
    }
    if (written && linkError == EEXIST) {
        return readKeyFile(path);
    }
    return std::nullopt;
}

std::optional<QByteArray> seal(const SecretBytes& key, const QByteArray& plain) {
    // Example: a 5-byte value seals to 12 + 5 + 16 = 33 bytes.
    QByteArray sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    auto* cipherText = nonce + kNonceBytes;
    if (RAND_bytes(nonce, kNonceBytes) != 1) {
        return std::nullopt;
    }
    CipherContext ctx = newCipherContext();
    int length = 0;
    int finalLength = 0;
    // The first update feeds the associated data, so its output pointer is null. GCM ciphertext
    // has the plaintext's length and Final writes nothing, so the tag lands right after
    // plain.size() bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAssociatedData),
                          static_cast<int>(std::strlen(kAssociatedData))) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipherText, &length,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipherText + plain.size()) != 1) {
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> open(const SecretBytes& key, const QByteArray& sealed) {
    // Anything shorter than 28 bytes cannot hold a nonce and a tag.
    if (sealed.size() < kNonceBytes + kTagBytes) {
        return std::nullopt;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const auto* cipherText = nonce + kNonceBytes;
    const int cipherLength = static_cast<int>(sealed.size() - kNonceBytes - kTagBytes);
    // The tag is copied into its own array because the control call takes a non-const pointer.
    QByteArray tag = sealed.right(kTagBytes);
    QByteArray plain(cipherLength, '\0');
    CipherContext ctx = newCipherContext();
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAssociatedData),
                          static_cast<int>(std::strlen(kAssociatedData))) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &length, cipherText, cipherLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + length, &finalLength) != 1) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace

SecureStorage::SecureStorage(QString localDataFolder) : m_localDataFolder(std::move(localDataFolder)) {}

SecureStorage SecureStorage::forCurrentUser() {
    return SecureStorage(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

// Example: "pelmar.session" maps to "pelmar_session.bin". A non-ASCII character such as "é" is two
// UTF-8 bytes with the high bit set, so it becomes "__".
QString SecureStorage::fileNameForKey(const QString& key) {
    QByteArray name = key.toUtf8();
    for (char& byte : name) {
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
        if (!kept) {
            byte = '_';
        }
    }
    return QString::fromLatin1(name) + QStringLiteral(".bin");
}

QString SecureStorage::secureFolder() const {
    if (m_localDataFolder.isEmpty()) {
        return {};
    }
    // An empty local data folder gives an empty path, which ensureFolder and every caller treat as
    // failure.
    return QDir(m_localDataFolder).filePath(QStringLiteral("Pelmar/Secure"));
}

QString SecureStorage::keyFilePath() const {
    return QDir(secureFolder()).filePath(QLatin1String(kKeyFileName));
}

bool SecureStorage::ensureFolder() const {
    const QString folder = secureFolder();
    // The parent is made with default permissions. Secure is made separately with mkdir so that it
    // gets mode 0700.
    if (folder.isEmpty() || !QDir().mkpath(QDir(m_localDataFolder).filePath(QStringLiteral("Pelmar")))) {
        return false;
    }
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // lstat rejects a symbolic link or a file at the folder's path.
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    // A folder that exists with group or other bits set is tightened back to 0700.
    return (info.st_mode & 077) == 0 || ::chmod(encoded.constData(), 0700) == 0;
}

// Each call runs ensureFolder, so reads and deletes also create the secure folder.
QString SecureStorage::SecureStoragePath(const QString& key) const {
    if (!ensureFolder()) {
        return {};
    }
    return QDir(secureFolder()).filePath(fileNameForKey(key));
}

std::optional<QString> SecureStorage::SecureRead(const QString& key) const {
    const QString path = SecureStoragePath(key);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray sealed = file.readAll();
    // An empty file gives none before the key is even loaded.
    if (sealed.isEmpty()) {
        return std::nullopt;
    }
    // Reading never makes a key: without one nothing stored here can be opened anyway.
    const std::optional<SecretBytes> secret = readKeyFile(QFile::encodeName(keyFilePath()));
    if (!secret) {
        return std::nullopt;
    }
    std::optional<QByteArray> plain = open(*secret, sealed);
    if (!plain) {
        return std::nullopt;
    }
    QString value = QString::fromUtf8(*plain);
    // The decrypted bytes are wiped once they have been converted to a QString.
    OPENSSL_cleanse(plain->data(), static_cast<size_t>(plain->size()));
    return value;
}

bool SecureStorage::SecureWrite(const QString& key, const QString& value) const {
    const QString path = SecureStoragePath(key);
    if (path.isEmpty()) {
        return false;
    }
    const QByteArray keyPath = QFile::encodeName(keyFilePath());
    std::optional<SecretBytes> secret = readKeyFile(keyPath);
    // A new key is made only when nothing exists at the key path.
    if (!secret && !QFile::exists(keyFilePath())) {
        secret = createKeyFile(keyPath);
    }
    // A key file that is there but unreadable is left alone: replacing it would orphan every
    // value sealed under it.
    if (!secret) {
        return false;
    }
    QByteArray plain = value.toUtf8();
    const std::optional<QByteArray> sealed = seal(*secret, plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    // A failed seal short-circuits, so nothing is written. The sealed bytes are stored with mode
    // 0600.
    return sealed && writeFileAtomically(path, *sealed, 0600);
}

bool SecureStorage::SecureDelete(const QString& key, QString* error) const {
    const QString path = SecureStoragePath(key);
    if (path.isEmpty()) {
        // A path that cannot be resolved is reported with the text for ENOENT.
        if (error) {
            *error = QString::fromLocal8Bit(std::strerror(ENOENT));
        }
        return false;
    }
    std::error_code code;
    // With an error_code, std::filesystem::remove reports a missing file as false without setting
    // an error, so deleting an absent value succeeds.
    std::filesystem::remove(std::filesystem::path(QFile::encodeName(path).toStdString()), code);
    if (code) {
        if (error) {
            *error = QString::fromStdString(code.message());
        }
        return false;
    }
    return true;
}

}  // namespace pelmar::host::platform
