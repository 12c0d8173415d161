// The per-user store of secret texts behind "secureRead", "secureWrite" and "secureDelete".
//
// Each value lives in its own file, <local data>/Pelmar/Secure/<name>.bin, where <name> keeps the
// key's UTF-8 bytes that are ASCII letters, digits, "-" or "_" and turns every other byte into
// "_" (so "pelmar.session" and "pelmar_session" share one file; the last write wins).
//
// A file holds the value's UTF-8 bytes sealed with AES-256-GCM: a 12-byte random nonce, the
// ciphertext and the 16-byte tag. The key is 32 random bytes in "secure-storage.key" in the same
// folder, made on the first write; the folder is 0700 and every file 0600, so only this user can
// read them. Files are replaced atomically, so a crash never loses the value that was stored.
#pragma once

#include <QString>

#include <optional>

namespace pelmar::host::platform {

class SecureStorage {
  public:
    // `localDataFolder` is the user's local application data folder; empty when it is unknown,
    // in which case reads give none and writes and deletes fail.
    explicit SecureStorage(QString localDataFolder);
    static SecureStorage forCurrentUser();

    static QString fileNameForKey(const QString& key);

    // The key's file; creates the secure folder on the way. Empty when the folder cannot be made.
    QString SecureStoragePath(const QString& key) const;

    // None for a missing, empty or foreign file, or one that does not decrypt.
    std::optional<QString> SecureRead(const QString& key) const;
    bool SecureWrite(const QString& key, const QString& value) const;
    // A missing file is success; on failure `error` holds the system's text.
    bool SecureDelete(const QString& key, QString* error) const;

    QString secureFolder() const;
    QString keyFilePath() const;

  private:
    bool ensureFolder() const;

    QString m_localDataFolder;
};

}  // namespace pelmar::host::platform
