// Where the files that other devices upload are staged and where they land, and what happens once
// they are in place: phone backups go below this PC's mobile-backup folder, ordinary uploads into a
// synchronised root through the sync core's staging, edited files through the sync core's save.
#include <QDateTime>
#include <QDir>
#include <QFile>

#include "common/json_reader.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_file_transfers.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

// Prefix of the rootId that marks a mobile-backup upload; isManagedBackupUpload appends this PC's
// device id to it, so a backup root naming another device's id is handled as an ordinary root.
const QString kManagedBackupPrefix = QStringLiteral("managed-backup:");
// Album folder under each peer's backup folder, so every managed-backup file lands in
// root/<peer>/this album/<relativeDirectory>.
const QString kBackupAlbum = QStringLiteral("선택한 사진");

// Keeps the sync core's code and message unchanged, so the peer sees the code the sync core chose.
P2pException asP2pException(const SyncCoreException& error) {
    return P2pException(error.code(), error.message());
}

// When safeManagedBackupSegment leaves nothing of `text`, the fallback takes its place, so a path
// level is never dropped.
QString safeSegmentOr(const QString& text, const QString& fallback) {
    const QString safe = safeManagedBackupSegment(text);
    return safe.isEmpty() ? fallback : safe;
}

}  // namespace

// These two modes replace an existing file through the sync core's save; a missing mode or any
// other value is an ordinary upload.
bool DesktopP2pFileProvider::isEditUploadMode(const std::optional<QString>& mode) {
    return mode == QLatin1String("text_save") || mode == QLatin1String("external_edit");
}

// Both conditions must hold: the rootId names this PC's own backup root, and the session allowed a
// managed replica, which addPeerKeys grants only to a same-account session that is not a web
// share.
bool DesktopP2pFileProvider::isManagedBackupUpload(const QJsonObject& arguments) const {
    return arguments.value("rootId").toString() == kManagedBackupPrefix + m_deviceId &&
           arguments.value("_allow_managed_replica").toBool(false);
}

DesktopP2pFileProvider::UploadPaths DesktopP2pFileProvider::prepareUpload(const QJsonObject& arguments) {
    if (isManagedBackupUpload(arguments)) {
        // A missing callback, a nullopt answer and a whitespace-only folder all count as not
        // configured.
        const QString root = m_backupFolder ? m_backupFolder().value_or(QString()).trimmed() : QString();
        if (root.isEmpty()) {
            throw P2pException("mobile_backup_not_configured",
                               "이 PC의 모바일 백업 폴더가 설정되지 않았습니다.");
        }
        // Folder path is root, the peer's device id (or "mobile"), the album, then the relative
        // segments; for example peer "ab12" with relativeDirectory "a\\b" gives
        // root/ab12/album/a/b.
        QStringList parts{
            root,
            safeSegmentOr(
                json::optionalString(arguments, "_peer_device_id").value_or(QStringLiteral("mobile")),
                QStringLiteral("mobile")),
            kBackupAlbum};
        QString relative = json::optionalString(arguments, "relativeDirectory").value_or(QString());
        // Backslashes become slashes so a Windows-style path splits too; empty segments, as from
        // "a//b" or a leading slash, and segments that sanitise to nothing are skipped instead of
        // failing.
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        for (const QString& part : relative.split(QLatin1Char('/'))) {
            const QString safe = safeManagedBackupSegment(part);
            if (!safe.isEmpty()) {
                parts.append(safe);
            }
        }
        const QString folder = parts.join(QLatin1Char('/'));
        // mkpath also succeeds when the folder already exists, so repeated uploads into one album
        // pass.
        if (!QDir().mkpath(folder)) {
            throw P2pException(p2p_errors::kOperationFailed,
                               QStringLiteral("Could not create %1.").arg(folder));
        }
        // A name that is nothing once made safe would name the folder itself.
        const QString name =
            safeSegmentOr(json::optionalString(arguments, "fileName").value_or(QStringLiteral("media")),
                          QStringLiteral("media"));
        // Staging folder sits directly under the backup root, outside every peer's album.
        const QString incoming = root + QStringLiteral("/.pelmar-incoming");
        if (!QDir().mkpath(incoming)) {
            throw P2pException(p2p_errors::kOperationFailed,
                               QStringLiteral("Could not create %1.").arg(incoming));
        }
        const std::optional<QString> resumeKey = json::optionalString(arguments, "resumeKey");
        // The staged name comes from resumeKey when given, else from the file name, so a later
        // upload with the same key maps to the same ".part" path; for example key "k1" gives
        // incoming/k1.part.
        const QString staged = safeSegmentOr(resumeKey.value_or(name), name) + QStringLiteral(".part");
        return UploadPaths{folder + QLatin1Char('/') + name, incoming + QLatin1Char('/') + staged};
    }
    // Non-backup uploads: the root must pass requireFolderAccess before anything touches the disk.
    const QString rootId = arguments.value("rootId").toString();
    requireFolderAccess(rootId);
    const std::optional<QString> mode = json::optionalString(arguments, "mode");
    if (!isEditUploadMode(mode)) {
        // Ordinary uploads: the sync core chooses both the destination and the staging path.
        const SyncCoreUploadPaths paths = m_syncCore->prepareRemoteUpload(
            rootId, json::optionalString(arguments, "relativeDirectory").value_or(QString()),
            arguments.value("fileName").toString(), json::optionalString(arguments, "resumeKey"));
        return UploadPaths{paths.destinationPath, paths.temporaryPath};
    }
    // Edit uploads are capped per mode, and size must be a JSON number; a missing or non-number
    // size becomes -1 and is refused, so an edit upload without a size never starts.
    const qint64 limit = *mode == QLatin1String("text_save") ? kTextSaveLimit : kExternalEditLimit;
    const QJsonValue sizeValue = arguments.value("size");
    const qint64 size = sizeValue.isDouble() ? qint64(sizeValue.toDouble()) : -1;
    if (size < 0 || size > limit) {
        throw P2pException("edit_upload_too_large", "The edited file exceeds the supported upload size.");
    }
    try {
        // The sync core gets the whole arguments object and answers with both paths; a missing
        // path string throws from requireString, outside this catch.
        const QJsonObject data = m_syncCore->textPrepareSave(arguments);
        return UploadPaths{json::requireString(data, "destinationPath"),
                           json::requireString(data, "temporaryPath")};
    } catch (const SyncCoreException& error) {
        throw asP2pException(error);
    }
}

// Runs after the sink has placed the file at finalPath; its three branches match prepareUpload's,
// so `arguments` must be the ones that prepared this upload.
QCoro::Task<QJsonObject> DesktopP2pFileProvider::completeUpload(QJsonObject arguments, QString finalPath) {
    // A positive dateTakenMs becomes the file's modification time; zero or absent leaves the time
    // the write gave, and a file that will not open is passed over silently.
    const auto setTakenTime = [&] {
        const qint64 taken = json::optionalTruncatedNumber(arguments, "dateTakenMs").value_or(0);
        if (taken > 0) {
            QFile file(finalPath);
            if (file.open(QIODevice::ReadWrite)) {
                file.setFileTime(QDateTime::fromMSecsSinceEpoch(taken), QFileDevice::FileModificationTime);
            }
        }
    };
    // Backup uploads: the time is set, the backup refresh is awaited if configured, and the answer
    // is an empty object.
    if (isManagedBackupUpload(arguments)) {
        setTakenTime();
        if (m_backupRefresh) {
            auto refreshing = m_backupRefresh();
            co_await std::move(refreshing);
        }
        co_return QJsonObject();
    }
    // Ordinary uploads: a scan of the root is started and not awaited, so the answer does not wait
    // for it.
    if (!isEditUploadMode(json::optionalString(arguments, "mode"))) {
        setTakenTime();
        m_syncCore->startScan(arguments.value("rootId").toString());
        co_return QJsonObject();
    }
    try {
        // Edit uploads: the sync core's save result is the answer the uploader receives as
        // "result".
        co_return m_syncCore->textCompleteSave(arguments, finalPath);
    } catch (const SyncCoreException& error) {
        throw asP2pException(error);
    }
}

}  // namespace pelmar
