/*
 * Reads, writes and derives the stored record of one external edit, and builds the file names the
 * edit needs. fromJson takes every field from a JSON object, and requireTime range-checks the
 * three times on top of the truncating reader; toJson writes the same eighteen keys back. copyWith
 * produces each later record from the last one, so a session changes only through new values.
 * externalEditExtension feeds the office checks, and replaceForbidden is shared by the cache name
 * and the conflict name.
 */
#include "sync/external_edit_session.h"

#include <QHash>

#include "common/json_reader.h"

namespace pelmar {
namespace {

// 8.64e15 ms is 100,000,000 days on either side of the epoch, the span a date value can hold.
constexpr double kLargestTimeMs = 8.64e15;

// The value is truncated to an integer first and then compared as a double, so 9e15 or -9e15
// throws FormatError naming the key, while 8.64e15 itself passes.
qint64 requireTime(const QJsonObject& object, const QString& key) {
    const qint64 value = json::requireTruncatedNumber(object, key);
    if (double(value) > kLargestTimeMs || double(value) < -kLargestTimeMs) {
        throw FormatError(QStringLiteral("\"%1\" is not a time: %2").arg(key).arg(value));
    }
    return value;
}

// The nine characters below become "_" in place; a dot is never touched. With controlCharacters
// the codes below 0x20 go too: the cache name asks for this, the conflict name's device id does
// not. Example: "a:b?.txt" becomes "a_b_.txt".
QString replaceForbidden(QString text, bool controlCharacters) {
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u == '<' || u == '>' || u == ':' || u == '"' || u == '/' || u == '\\' || u == '|' || u == '?' ||
            u == '*' || (controlCharacters && u < 0x20)) {
            c = u'_';
        }
    }
    return text;
}

}  // namespace

ExternalEditSession ExternalEditSession::fromJson(const QJsonObject& object) {
    ExternalEditSession session;
    session.id = json::requireString(object, "id");
    session.peerDeviceId = json::requireString(object, "peerDeviceId");
    session.rootId = json::requireString(object, "rootId");
    session.fileId = json::requireString(object, "fileId");
    session.fileName = json::requireString(object, "fileName");
    session.mimeType = json::requireString(object, "mimeType");
    session.baseVersion = json::requireString(object, "baseVersion");
    session.localPath = json::requireString(object, "localPath");
    session.baselineHash = json::requireString(object, "baselineHash");
    session.currentHash = json::requireString(object, "currentHash");
    session.state = json::requireString(object, "state");
    session.readOnly = json::optionalBool(object, "readOnly", false);
    session.encrypted = json::optionalBool(object, "encrypted", false);
    session.openedAtMs = requireTime(object, "openedAtMs");
    session.updatedAtMs = requireTime(object, "updatedAtMs");
    // The size goes through the same truncating reader as the times, but with no range check.
    session.sizeBytes = json::requireTruncatedNumber(object, "sizeBytes");
    session.modifiedAtMs = requireTime(object, "modifiedAtMs");
    session.expiresAtMs = json::optionalTruncatedNumber(object, "expiresAtMs");
    return session;
}

OrderedJson ExternalEditSession::toJson() const {
    return OrderedJson::object({
        {"id", id},
        {"peerDeviceId", peerDeviceId},
        {"rootId", rootId},
        {"fileId", fileId},
        {"fileName", fileName},
        {"mimeType", mimeType},
        {"baseVersion", baseVersion},
        {"localPath", localPath},
        {"baselineHash", baselineHash},
        {"currentHash", currentHash},
        {"state", state},
        {"readOnly", readOnly},
        {"encrypted", encrypted},
        {"openedAtMs", openedAtMs},
        {"updatedAtMs", updatedAtMs},
        {"sizeBytes", sizeBytes},
        {"modifiedAtMs", modifiedAtMs},
        {"expiresAtMs", expiresAtMs},
    });
}

ExternalEditSession ExternalEditSession::copyWith(const QString& newState, qint64 newUpdatedAtMs,
                                                  const Changes& changes) const {
    // Starting from a copy carries over every field the changes do not name.
    ExternalEditSession next = *this;
    next.state = newState;
    next.updatedAtMs = newUpdatedAtMs;
    // Each optional replaces its field only when set. Example: changes holding only currentHash
    // keep baselineHash, so changed() turns true once the two differ.
    next.baseVersion = changes.baseVersion.value_or(baseVersion);
    next.baselineHash = changes.baselineHash.value_or(baselineHash);
    next.currentHash = changes.currentHash.value_or(currentHash);
    next.encrypted = changes.encrypted.value_or(encrypted);
    next.modifiedAtMs = changes.modifiedAtMs.value_or(modifiedAtMs);
    next.sizeBytes = changes.sizeBytes.value_or(sizeBytes);
    return next;
}

QString externalEditExtension(const QString& fileName) {
    // Examples: "Report.DOCX" gives "docx", "archive.tar.gz" gives "gz", ".bashrc" gives "bashrc",
    // "README" gives "readme" and "file." gives "".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

bool isOfficeExternalEdit(const QString& fileName) {
    static const QStringList office = {"doc", "docx", "xls", "xlsx", "ppt", "pptx"};
    // A dotless name is its own extension, so a file named just "docx" counts as an office
    // document too.
    return office.contains(externalEditExtension(fileName));
}

QString officeMimeType(const QString& fileName) {
    static const QHash<QString, QString> types = {
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    // Any extension outside the six falls back to the generic binary type.
    return types.value(externalEditExtension(fileName), QStringLiteral("application/octet-stream"));
}

QString externalEditCacheFileName(const QString& fileName) {
    const QString name = replaceForbidden(fileName, true);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        // Dots survive replaceForbidden, so "." and ".." arrive here unchanged. The result keeps
        // their length: "" gives "_" (at least one), "." gives "_" and ".." gives "__".
        return QString(std::max<qsizetype>(1, name.size()), u'_');
    }
    return name;
}

QString externalEditConflictName(const QString& fileId, const QString& deviceId, const QString& localDate) {
    // Without a slash, lastIndexOf gives -1, so the folder is empty and the whole id is the name.
    const qsizetype slash = fileId.lastIndexOf(u'/');
    const QString folder = fileId.left(slash + 1);
    const QString name = fileId.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // Requiring dot > 0 keeps a leading-dot name whole: ".env" gives ".env (conflict copy - …)"
    // with no extension moved after it.
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    // Example: "docs/plan.v2.docx" from device "pc:1" with date D gives "docs/plan.v2 (conflict
    // copy - pc_1 - D).docx".
    return folder + stem + QStringLiteral(" (conflict copy - ") + replaceForbidden(deviceId, false) +
           QStringLiteral(" - ") + localDate + u')' + extension;
}

}  // namespace pelmar
