// The persistent record of one external edit: a document of another device edited here in a local
// application, and the rules that decide which documents take part and where their cache lies.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "common/ordered_json.h"

namespace pelmar {

// The states an edit passes through, as stored.
namespace external_edit_state {
inline const QString ready = QStringLiteral("ready");
inline const QString readOnly = QStringLiteral("read_only");
inline const QString editing = QStringLiteral("editing");
inline const QString modified = QStringLiteral("modified");
inline const QString uploading = QStringLiteral("uploading");
inline const QString completed = QStringLiteral("completed");
inline const QString uploadFailed = QStringLiteral("upload_failed");
inline const QString conflict = QStringLiteral("conflict");
inline const QString protectedCache = QStringLiteral("protected");
inline const QString discarded = QStringLiteral("discarded");
}  // namespace external_edit_state

// The fields `ExternalEditSession::copyWith` may change besides the state and update time.
struct ExternalEditSessionChanges {
    std::optional<QString> baseVersion{};
    std::optional<QString> baselineHash{};
    std::optional<QString> currentHash{};
    std::optional<bool> encrypted{};
    std::optional<qint64> modifiedAtMs{};
    std::optional<qint64> sizeBytes{};
};

struct ExternalEditSession {
    QString id;
    QString peerDeviceId;
    QString rootId;
    QString fileId;
    QString fileName;
    QString mimeType;
    QString baseVersion;
    QString localPath;
    QString baselineHash;
    QString currentHash;
    QString state;
    bool readOnly = false;
    bool encrypted = false;
    qint64 openedAtMs = 0;
    qint64 updatedAtMs = 0;
    qint64 sizeBytes = 0;
    qint64 modifiedAtMs = 0;
    std::optional<qint64> expiresAtMs;

    // The eleven texts are required; the flags may be missing or null; the four numbers are required
    // and taken as integers (the times must be times a date can hold); the expiry may be missing.
    static ExternalEditSession fromJson(const QJsonObject& object);
    // The eighteen keys in their stored order.
    OrderedJson toJson() const;

    using Changes = ExternalEditSessionChanges;
    // A new record with this state and update time and the given fields; the identity, the local
    // path, readOnly, the opening time and the expiry never change.
    ExternalEditSession copyWith(const QString& newState, qint64 newUpdatedAtMs,
                                 const Changes& changes = {}) const;

    // The cached copy no longer has the content it was taken or last uploaded with.
    bool changed() const { return currentHash != baselineHash; }

    bool operator==(const ExternalEditSession&) const = default;
};

// The extension of a file name: the text after its last "." (the whole name without one), lower-cased.
QString externalEditExtension(const QString& fileName);
// Word processor, spreadsheet and presentation documents: doc, docx, xls, xlsx, ppt, pptx.
bool isOfficeExternalEdit(const QString& fileName);
QString officeMimeType(const QString& fileName);

// The name of the cached copy: characters that file names on the other device's system may not hold
// become "_"; a name that would name a folder ("", ".", "..") becomes underscores.
QString externalEditCacheFileName(const QString& fileName);

// "<folder>/<stem> (conflict copy - <device> - <yyyy-MM-dd>)<ext>" beside the remote file.
QString externalEditConflictName(const QString& fileId, const QString& deviceId, const QString& localDate);

}  // namespace pelmar
