/*
 * Answers protocol requests for this PC by matching the operation name in handleRequest and
 * sending each one to a sync-core query, to the application of a pushed sync batch, to replica
 * creation or to the media pipeline. Media sessions are kept in a hash keyed by session id. Each
 * entry records the owning connection, the device, the served file, and the size and modification
 * time seen when it was opened. The coroutines that store a session claim the id before and again
 * after their awaits, and resolveMediaRange later checks the owner and the disk state. A
 * collection resolves to the enabled root whose sync status names it; for the account's devices, a
 * missing one becomes a managed replica created once, which concurrent requests share.
 */
#include "files/desktop_p2p_file_provider.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringDecoder>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/private_folder.h"
#include "files/p2p_media_pipeline.h"
#include "files/p2p_media_ranges.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

// Texts sent back to the peer in errors: kImageChangedMessage and kAudioChangedMessage are given
// to resolveVersioned when "file_version" no longer matches, and kOctetStream is the type reported
// when a session has neither a "mime_type" nor an audio copy.
const QString kUnsupportedOperationMessage = QStringLiteral("지원하지 않는 P2P 요청입니다.");
const QString kImageChangedMessage = QStringLiteral("원본 파일이 변경되어 캐시가 무효화되었습니다.");
const QString kAudioChangedMessage = QStringLiteral("음악 파일 버전이 변경되었습니다.");
const QString kOctetStream = QStringLiteral("application/octet-stream");

// The last non-empty part of a root's path, "\" and "/" both separating.
QString rootName(const QString& path) {
    // Example: "C:\Music\Albums\" becomes "C:/Music/Albums/" and splits into "C:", "Music",
    // "Albums" and an empty last part, so the backward walk returns "Albums". A path made only of
    // separators, or an empty one, has no non-empty part and is returned unchanged.
    const QStringList parts =
        QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        if (!it->isEmpty()) {
            return *it;
        }
    }
    return path;
}

// The lowercased text after the last dot of the file name alone, so dots in folder names do not
// count: "D:/a.b/Song.FLAC" gives "flac", "archive.tar.gz" gives "gz", ".hidden" gives "hidden"
// and "README" gives an empty text.
QString lowerExtension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// None when the key is absent. roots.list then lists every enabled root, while
// resolveSyncRootRequest then refuses every root to a device that is not allowed a managed
// replica.
std::optional<QString> authorizedRoot(const QJsonObject& arguments) {
    return json::optionalString(arguments, "_authorized_root_id");
}

}  // namespace

// One creation of a managed replica, shared by every request for the same collection that arrives
// while it runs. The first request fills rootId or error and completes done; the others wait on
// done and then read the same outcome.
struct DesktopP2pFileProvider::PendingReplica {
    std::shared_ptr<P2pCompletion> done = std::make_shared<P2pCompletion>();
    QString rootId;
    std::exception_ptr error;
};

// The default of m_supportFolder reads m_syncCore, which works because m_syncCore is declared
// earlier and so is already set. A database at "/x/sync/index.db" gives "/x/sync".
DesktopP2pFileProvider::DesktopP2pFileProvider(std::shared_ptr<SyncCoreBridge> syncCore, QString deviceId,
                                               BackupFolder backupFolder, BackupRefresh backupRefresh,
                                               std::shared_ptr<P2pMediaPipeline> media,
                                               std::optional<QString> supportFolder)
    : m_syncCore(std::move(syncCore)),
      m_deviceId(std::move(deviceId)),
      m_backupFolder(std::move(backupFolder)),
      m_backupRefresh(std::move(backupRefresh)),
      m_media(std::move(media)),
      m_supportFolder(supportFolder.value_or(QFileInfo(m_syncCore->databasePath()).absolutePath())) {
    if (m_media) {
        // The pipeline calls back with session files it readies or withdraws after the opening
        // request has returned. The lambda captures this, so the destructor clears it.
        m_media->setSessionPublisher([this](const QJsonObject& arguments, const QString& sessionId,
                                            std::optional<SyncCoreResolvedFile> file) {
            publishPipelineSession(arguments, sessionId, file);
        });
    }
}

DesktopP2pFileProvider::~DesktopP2pFileProvider() {
    if (m_media) {
        // Replaces the publisher with an empty function, so the shared pipeline keeps no callback
        // into this provider once it is destroyed.
        m_media->setSessionPublisher({});
    }
}

std::function<std::shared_ptr<SessionFileProvider>(FileProviderArguments)> DesktopP2pFileProvider::factory(
    std::shared_ptr<P2pMediaPipeline> media) {
    // Every provider this factory makes shares the one pipeline captured here, and each leaves
    // supportFolder at its default.
    return [media](FileProviderArguments arguments) -> std::shared_ptr<SessionFileProvider> {
        return std::make_shared<DesktopP2pFileProvider>(
            std::move(arguments.syncCore), std::move(arguments.deviceId),
            std::move(arguments.backupDestination), std::move(arguments.refreshBackupFiles), media);
    };
}

// The dispatch cases that use the pipeline call it through here, so on a PC without one they fail
// "media_unavailable" instead of dereferencing null. The close paths test m_media themselves and
// never throw for this.
P2pMediaPipeline& DesktopP2pFileProvider::media() const {
    if (!m_media) {
        throw P2pException("media_unavailable", "Media operations are not available on this PC.");
    }
    return *m_media;
}

// Matches the operation name exactly; a name matched by no branch reaches "unsupported_operation"
// at the end. Argument keys differ by operation: the listings use "rootId", while the media, image
// and text operations use "root_id" and "file_id".
QCoro::Task<QJsonObject> DesktopP2pFileProvider::handleRequest(QString operation, QJsonObject arguments) {
    if (operation == "roots.list") {
        const std::optional<QString> scope = authorizedRoot(arguments);
        QJsonArray roots;
        for (const SyncRootInfo& root : m_syncCore->listRoots()) {
            // Disabled roots are never listed. With "_authorized_root_id" present, only that root
            // can appear, so a scoped connection sees at most one root.
            if (!root.enabled || (scope && root.id != *scope)) {
                continue;
            }
            roots.append(QJsonObject{{"id", root.id},
                                     {"name", rootName(root.path)},
                                     {"fileCount", root.fileCount},
                                     {"totalSize", root.totalSize}});
        }
        co_return QJsonObject{{"roots", roots}};
    }
    if (operation == "entries.list") {
        const QString rootId = json::requireString(arguments, "rootId");
        // Without "path" the sync core gets an empty path. "recursive" defaults to false, and
        // "search" stays absent.
        const QString path = json::optionalString(arguments, "path").value_or(QString());
        const bool recursive = json::optionalBool(arguments, "recursive", false);
        const std::optional<QString> search = json::optionalString(arguments, "search");
        // Checked before listing, so a disabled or unknown root fails "root_not_found" and never
        // reaches listRemoteEntries.
        requireFolderAccess(rootId);
        QJsonArray entries;
        for (const RemoteEntry& entry : m_syncCore->listRemoteEntries(rootId, path, recursive, search)) {
            entries.append(entry.toJson().toJsonValue());
        }
        co_return QJsonObject{{"entries", entries}};
    }
    if (operation == "SYNC_BATCH_PUSH") {
        co_return co_await pushSyncBatch(std::move(arguments));
    }
    if (operation == "SYNC_ROOT_RESOLVE") {
        co_return co_await resolveSyncRootRequest(std::move(arguments));
    }
    if (operation == "IMAGE_THUMBNAIL_REQUEST" || operation == "IMAGE_PREVIEW_REQUEST") {
        // Thumbnails and previews come from the pipeline with the arguments as given; no session
        // is recorded here.
        auto task = media().createImageVariant(operation, arguments);
        co_return co_await std::move(task);
    }
    if (operation == "IMAGE_ORIGINAL_REQUEST") {
        // Only the size and version are answered. A "file_version" that no longer matches the
        // current hash fails with the image message.
        const SyncCoreResolvedFile file = resolveVersioned(arguments, kImageChangedMessage);
        co_return QJsonObject{{"size", file.size}, {"hash", file.hash}};
    }
    if (operation == "MEDIA_METADATA_REQUEST") {
        co_return co_await readMediaMetadata(std::move(arguments));
    }
    if (operation == "MEDIA_SESSION_OPEN_REQUEST") {
        auto opening = openMediaSession(std::move(arguments));
        co_return co_await std::move(opening);
    }
    if (operation == "VIDEO_PROBE_REQUEST") {
        // A probe may leave a session in the pipeline; openPipelineSession records its file under
        // the caller's connection.
        auto task = openPipelineSession(std::move(arguments),
                                        [this](QJsonObject a) { return media().probeVideo(a); });
        co_return co_await std::move(task);
    }
    if (operation == "VIDEO_TRANSCODE_START") {
        auto task = media().startVideoTranscode(arguments);
        co_return co_await std::move(task);
    }
    if (operation == "VIDEO_TRANSCODE_STOP") {
        const QString sessionId = json::requireString(arguments, "session_id");
        // Missing connection or device keys read as empty texts. The local entry goes only when
        // its owner matches, the pipeline is always asked to close, and the reply says stopped
        // either way.
        closePeerMediaSession(sessionId,
                              json::optionalString(arguments, "_peer_connection_id").value_or(QString()),
                              json::optionalString(arguments, "_peer_device_id").value_or(QString()));
        co_return QJsonObject{{"sessionId", sessionId}, {"stopped", true}};
    }
    if (operation == "VIDEO_SEGMENT_REQUEST") {
        auto task = media().readVideoSegment(arguments);
        co_return co_await std::move(task);
    }
    if (operation == "DOCUMENT_PROBE_REQUEST") {
        auto task = openPipelineSession(std::move(arguments),
                                        [this](QJsonObject a) { return media().probeDocument(a); });
        co_return co_await std::move(task);
    }
    if (operation == "DOCUMENT_CONVERT_START") {
        auto task = openPipelineSession(std::move(arguments),
                                        [this](QJsonObject a) { return media().startDocumentConversion(a); });
        co_return co_await std::move(task);
    }
    if (operation == "DOCUMENT_CONVERSION_STATUS") {
        auto task = media().documentConversionStatus(arguments);
        co_return co_await std::move(task);
    }
    if (operation == "DOCUMENT_CONVERSION_CANCEL") {
        auto task = media().cancelDocumentConversion(arguments);
        co_return co_await std::move(task);
    }
    if (operation == "TEXT_PROBE_REQUEST") {
        // Runs without suspending; probeText records the text session.
        co_return probeText(arguments);
    }
    if (operation == "DUPLICATE_FINGERPRINT_REQUEST") {
        const QString deviceId = json::requireString(arguments, "device_id");
        // A missing "root_id" is passed on as none.
        co_return m_syncCore->duplicateFingerprintManifest(deviceId,
                                                           json::optionalString(arguments, "root_id"));
    }
    throw P2pException("unsupported_operation", kUnsupportedOperationMessage);
}

// Scans the registered roots on each call. A root that exists but is disabled fails the same way
// as an unknown id.
void DesktopP2pFileProvider::requireFolderAccess(const QString& rootId) const {
    for (const SyncRootInfo& root : m_syncCore->listRoots()) {
        if (root.id == rootId && root.enabled) {
            return;
        }
    }
    throw P2pException("root_not_found", "The folder was not found.");
}

SyncCoreResolvedFile DesktopP2pFileProvider::resolveFile(const QString& rootId,
                                                         const QString& relativePath) const {
    requireFolderAccess(rootId);
    // The access check comes first, so the sync core is never asked to resolve a path in a
    // disabled or unknown root.
    return m_syncCore->resolveRemoteFile(rootId, relativePath);
}

SyncCoreResolvedFile DesktopP2pFileProvider::resolveDownload(const QJsonObject& arguments) const {
    return resolveFile(json::requireString(arguments, "rootId"), json::requireString(arguments, "path"));
}

// A missing "file_version" compares as none against the current hash and so always fails
// "file_version_changed", as a stale version does; only an exact match returns the file.
SyncCoreResolvedFile DesktopP2pFileProvider::resolveVersioned(const QJsonObject& arguments,
                                                              const QString& changedMessage) const {
    const QString rootId = json::requireString(arguments, "root_id");
    const QString fileId = json::requireString(arguments, "file_id");
    const std::optional<QString> version = json::optionalString(arguments, "file_version");
    SyncCoreResolvedFile file = resolveFile(rootId, fileId);
    if (version != file.hash) {
        throw P2pException("file_version_changed", changedMessage);
    }
    return file;
}

QCoro::Task<QJsonObject> DesktopP2pFileProvider::readMediaMetadata(QJsonObject arguments) {
    // The session id may become a file name in the media pipeline, so it is checked before anything
    // else happens.
    const QString sessionId = documentProtocolId(arguments.value("session_id"), "session_id");
    // Fails early when another connection holds the id, before any file lookup or transcoding
    // starts.
    claimMediaSession(sessionId, arguments);
    SyncCoreResolvedFile file = resolveVersioned(arguments, kAudioChangedMessage);
    // The metadata describes the original file, read before any audio copy replaces file below.
    QJsonObject metadata = m_syncCore->readRemoteMediaMetadata(json::requireString(arguments, "root_id"),
                                                               json::requireString(arguments, "file_id"));
    bool copied = false;
    // servedAudio sets copied before it first suspends, and this frame outlives the awaited task,
    // so the pointer stays valid throughout.
    auto serving = servedAudio(file, sessionId, &copied);
    file = co_await std::move(serving);
    // Another connection may have taken the id while the copy was made.
    claimMediaSession(sessionId, arguments);
    // The session points at the served file, which is the copy when one was made, so later ranges
    // read the copy and its size.
    storeMediaSession(sessionId, file, arguments, copied);
    metadata.insert("size", file.size);
    // A copy is always reported as "audio/mp4". Otherwise the caller's "mime_type" is echoed, or
    // kOctetStream when there is none.
    metadata.insert("mimeType", copied ? QStringLiteral("audio/mp4")
                                       : json::optionalString(arguments, "mime_type").value_or(kOctetStream));
    metadata.insert("sessionId", sessionId);
    co_return metadata;
}

QCoro::Task<QJsonObject> DesktopP2pFileProvider::openMediaSession(QJsonObject arguments) {
    // As with the metadata request, the id may name the copy's file.
    const QString sessionId = documentProtocolId(arguments.value("session_id"), "session_id");
    claimMediaSession(sessionId, arguments);
    SyncCoreResolvedFile file = resolveVersioned(arguments, kAudioChangedMessage);
    // A session opened without its metadata serves what the metadata request would: a track in a
    // format players do not read is served as its AAC copy here too. Other files (the request
    // opens any file for ranges) are served as they are.
    // (Audio is told by the type the listing gave, or, where it knew none, by the extension.)
    static const QStringList audioWithoutType = {"m4b", "wma", "aif", "aiff", "amr", "ape"};
    bool copied = false;
    if (json::optionalString(arguments, "mime_type").value_or(QString()).startsWith(QLatin1String("audio/")) ||
        audioWithoutType.contains(lowerExtension(file.path))) {
        auto serving = servedAudio(file, sessionId, &copied);
        file = co_await std::move(serving);
    }
    // Checked again because another connection may claim the id while the transcoding is awaited.
    claimMediaSession(sessionId, arguments);
    storeMediaSession(sessionId, file, arguments, copied);
    // "durationMs" is always 0 here. "format" comes from the served file, so a copied track
    // reports the copy's extension.
    co_return QJsonObject{
        {"title", arguments.value("title")},
        {"durationMs", 0},
        {"format", lowerExtension(file.path)},
        {"size", file.size},
        {"mimeType", copied ? QStringLiteral("audio/mp4")
                            : json::optionalString(arguments, "mime_type").value_or(kOctetStream)},
        {"sessionId", sessionId}};
}

QCoro::Task<SyncCoreResolvedFile> DesktopP2pFileProvider::servedAudio(SyncCoreResolvedFile file, QString sessionId,
                                                                      bool* copied) {
    // Example: "track.ogg" gives "ogg", which is in the list, so the file comes back unchanged and
    // copied is false. "track.ape" is not in the list, so copied becomes true and the result of
    // transcodeAudio replaces the file.
    static const QStringList playable = {"mp3", "aac", "m4a", "wav", "flac", "ogg", "opus"};
    *copied = !playable.contains(lowerExtension(file.path));
    if (!*copied) {
        co_return file;
    }
    auto copying = media().transcodeAudio(file, sessionId);
    co_return co_await std::move(copying);
}

// Unlike closePeerMediaSession, this removes the entry whichever connection owns it.
void DesktopP2pFileProvider::closeMediaSession(const QString& sessionId) {
    m_mediaSessions.remove(sessionId);
    if (m_media) {
        m_media->closeMediaSession(sessionId);
    }
}

void DesktopP2pFileProvider::closePeerMediaSession(const QString& sessionId, const QString& ownerConnectionId,
                                                   const QString& peerDeviceId) {
    const auto found = m_mediaSessions.constFind(sessionId);
    bool audioCopy = false;
    // Only the owning connection drops the local entry. A stranger naming the id leaves it in
    // place, and audioCopy stays false, so that call never closes the owner's copy.
    if (found != m_mediaSessions.constEnd() && found->owner == ownerConnectionId) {
        audioCopy = found->audioCopy;
        m_mediaSessions.remove(sessionId);
    }
    if (m_media) {
        // Made whatever the ownership check found; the pipeline scopes this close by peerDeviceId.
        m_media->closePeerMediaSession(peerDeviceId, sessionId);
        if (audioCopy) {
            // The pipeline knows audio copies by session id alone (no peer): this one is ours.
            m_media->closePeerMediaSession(QString(), sessionId);
        }
    }
}

// None for an unknown id; otherwise the file stored when the session opened, which is the audio
// copy when one was made.
std::optional<SyncCoreResolvedFile> DesktopP2pFileProvider::mediaSession(const QString& sessionId) const {
    const auto found = m_mediaSessions.constFind(sessionId);
    return found == m_mediaSessions.constEnd() ? std::nullopt : std::optional(found->file);
}

std::optional<QString> DesktopP2pFileProvider::mediaSessionOwner(const QString& sessionId) const {
    const auto found = m_mediaSessions.constFind(sessionId);
    return found == m_mediaSessions.constEnd() ? std::nullopt : std::optional(found->owner);
}

// Passes when the id is free or is already held by the same connection, so a connection may reopen
// and replace its own session. Requests without "_peer_connection_id" all share the empty owner.
void DesktopP2pFileProvider::claimMediaSession(const QString& sessionId, const QJsonObject& arguments) const {
    const auto found = m_mediaSessions.constFind(sessionId);
    if (found != m_mediaSessions.constEnd() &&
        found->owner != json::optionalString(arguments, "_peer_connection_id").value_or(QString())) {
        throw P2pException(p2p_ranges::kForbiddenCode, p2p_ranges::kForbiddenMessage);
    }
}

void DesktopP2pFileProvider::storeMediaSession(const QString& sessionId, const SyncCoreResolvedFile& file,
                                               const QJsonObject& arguments, bool audioCopy) {
    MediaSession session;
    session.file = file;
    session.audioCopy = audioCopy;
    session.owner = json::optionalString(arguments, "_peer_connection_id").value_or(QString());
    session.peerDeviceId = json::optionalString(arguments, "_peer_device_id").value_or(QString());
    // What the file looks like now: a later range finds out whether it was rewritten meanwhile.
    const QFileInfo info(file.path);
    // A file that is missing now leaves both values at -1. resolveMediaRange then finds the file
    // missing, or a size other than -1, so such a session never serves a range.
    if (info.exists()) {
        session.sizeOnDisk = info.size();
        session.modifiedMs = info.lastModified().toMSecsSinceEpoch();
    }
    // Replaces any earlier entry for the id; the callers check ownership before storing.
    m_mediaSessions.insert(sessionId, session);
}

QCoro::Task<QJsonObject> DesktopP2pFileProvider::openPipelineSession(
    QJsonObject arguments, std::function<QCoro::Task<QJsonObject>(QJsonObject)> open) {
    // Without "session_id" nothing is claimed or stored, and the pipeline's reply is returned as
    // it is.
    const std::optional<QString> sessionId = json::optionalString(arguments, "session_id");
    if (sessionId) {
        claimMediaSession(*sessionId, arguments);
    }
    auto opening = open(arguments);
    QJsonObject reply = co_await std::move(opening);
    // Recorded only when the pipeline holds a file for this device and id, and that file becomes
    // what ranges read. The id is claimed again because another connection may have taken it
    // during the await.
    if (sessionId && m_media) {
        const QString peer = json::optionalString(arguments, "_peer_device_id").value_or(QString());
        if (const std::optional<SyncCoreResolvedFile> file = m_media->peerMediaSession(peer, *sessionId)) {
            claimMediaSession(*sessionId, arguments);
            storeMediaSession(*sessionId, *file, arguments);
        }
    }
    co_return reply;
}

void DesktopP2pFileProvider::publishPipelineSession(const QJsonObject& arguments, const QString& sessionId,
                                                    const std::optional<SyncCoreResolvedFile>& file) {
    // Runs outside any request, when the pipeline finishes. The owner taken from the arguments
    // handed back decides whether the entry may change.
    const auto found = m_mediaSessions.constFind(sessionId);
    const QString owner = json::optionalString(arguments, "_peer_connection_id").value_or(QString());
    if (found != m_mediaSessions.constEnd() && found->owner != owner) {
        return;  // another connection holds the id: neither replaced nor removed
    }
    // A file stores or refreshes the session with its current disk size and time. None removes the
    // entry, so ranges then fall back to "root_id" and "file_id".
    if (file) {
        storeMediaSession(sessionId, *file, arguments);
    } else {
        m_mediaSessions.remove(sessionId);
    }
}

SyncCoreResolvedFile DesktopP2pFileProvider::resolveMediaRange(const QJsonObject& frame,
                                                               const QString& ownerConnectionId) const {
    // A "session_id" that is missing or not a text is treated like an unknown id.
    const QJsonValue sessionId = frame.value("session_id");
    const auto found =
        sessionId.isString() ? m_mediaSessions.constFind(sessionId.toString()) : m_mediaSessions.constEnd();
    if (found == m_mediaSessions.constEnd()) {
        // Without a session the frame names the file directly; only the root check applies, with
        // no owner or disk-state check.
        return resolveFile(json::requireString(frame, "root_id"), json::requireString(frame, "file_id"));
    }
    if (found->owner != ownerConnectionId) {
        throw P2pException(p2p_ranges::kForbiddenCode, p2p_ranges::kForbiddenMessage);
    }
    // The session's version was taken when it opened; bytes of a file rewritten since then would
    // splice two versions into one playback.
    const QFileInfo info(found->file.path);
    // Example: a session opened when the file had 1,000 bytes fails once the file has 1,200 bytes,
    // or once it has the same size with a different modification time in milliseconds.
    if (!info.exists() || info.size() != found->sizeOnDisk ||
        info.lastModified().toMSecsSinceEpoch() != found->modifiedMs) {
        throw P2pException("file_version_changed", p2p_ranges::kAudioVersionChangedMessage);
    }
    return found->file;
}

QJsonObject DesktopP2pFileProvider::probeText(const QJsonObject& arguments) {
    // The id is validated first and the root checked before the probe, while ownership is claimed
    // only after the probe and the resolve, just before storing.
    const QString sessionId = documentProtocolId(arguments.value("session_id"), "session_id");
    const QString rootId = json::requireString(arguments, "root_id");
    const QString fileId = json::requireString(arguments, "file_id");
    requireFolderAccess(rootId);
    QJsonObject probe = m_syncCore->textProbe(rootId, fileId);
    const SyncCoreResolvedFile file = resolveFile(rootId, fileId);
    claimMediaSession(sessionId, arguments);
    // The session keeps the size and "fileVersion" that the probe reported, not the resolved
    // file's, so it matches what the peer is told.
    storeMediaSession(sessionId,
                      SyncCoreResolvedFile{file.path, json::requireTruncatedNumber(probe, "size"),
                                           json::requireString(probe, "fileVersion")},
                      arguments);
    probe.insert("sessionId", sessionId);
    // Echoes the connection's "can_edit" right, false when absent.
    probe.insert("canEdit", json::optionalBool(arguments, "can_edit", false));
    return probe;
}

QString DesktopP2pFileProvider::readTextPreview(const QString& path, qint64 byteLimit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw P2pException("file_not_found", QStringLiteral("The file could not be read: %1").arg(path));
    }
    // A negative limit reads nothing and returns an empty text; a limit past the end reads the
    // whole file.
    const QByteArray bytes = file.read(std::max<qint64>(0, byteLimit));
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

QString DesktopP2pFileProvider::documentProtocolId(const QJsonValue& value, const QString& name) {
    // Example: "abc_1.2-x" passes, while "a/b", an empty text, a number value or 161 characters
    // fail.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]{1,160}$"));
    if (!value.isString() || !pattern.match(value.toString()).hasMatch()) {
        throw P2pException("invalid_document_identifier", name + " must be a bounded protocol identifier.");
    }
    return value.toString();
}

// ---------------------------------------------------------------------------------------------------
// Sync collections

QCoro::Task<QJsonObject> DesktopP2pFileProvider::pushSyncBatch(QJsonObject arguments) {
    // Required here, since the batch's sender is compared with it below and charged for any
    // replica.
    const QString peer = json::requireString(arguments, "_peer_device_id");
    const bool sameAccount = json::optionalBool(arguments, "_allow_managed_replica", false);
    const SyncBatchInfo batch = SyncBatchInfo::fromJson(json::requireObject(arguments, "syncBatch"));
    // The sender must be the device that built the batch; checked before a replica can be made.
    if (batch.fromDeviceId != peer) {
        throw P2pException("sync_peer_mismatch", "The sync batch was not built by the device that sent it.");
    }
    // Another account's device may only hand on its own changes; relaying is for the account's devices.
    if (!sameAccount) {
        // Example: a device B of another account pushing a change whose origin is device C fails.
        // With "_allow_managed_replica" the same batch is accepted and relayed.
        for (const SyncChangeInfo& change : batch.changes) {
            if (change.originDeviceId != peer) {
                throw P2pException("sync_peer_mismatch", "The sync batch holds changes of another device.");
            }
        }
    }
    // Resolved with the same rules as SYNC_ROOT_RESOLVE, including the authorized-root check and,
    // for the account's devices, a replica created on first use.
    auto resolving = resolveSyncRootRequest(arguments);
    const QString rootId = (co_await std::move(resolving)).value("remoteRootId").toString();
    // The reply keeps the apply result's fields and adds the root and the batch's throughSequence,
    // inserted whatever the result holds.
    const SyncApplyResult result = m_syncCore->applySyncBatch(rootId, peer, batch);
    QJsonObject reply = result.toJson().toJsonValue().toObject();
    reply.insert("remoteRootId", rootId);
    reply.insert("acceptedThroughSequence", batch.throughSequence);
    co_return reply;
}

QCoro::Task<QJsonObject> DesktopP2pFileProvider::resolveSyncRootRequest(QJsonObject arguments) {
    const bool sameAccount = json::optionalBool(arguments, "_allow_managed_replica", false);
    // A pushed batch carries its "collectionId" inside "syncBatch"; a plain resolve request
    // carries it at the top level.
    const QString collectionId =
        arguments.contains("syncBatch")
            ? json::requireString(json::requireObject(arguments, "syncBatch"), "collectionId")
            : json::requireString(arguments, "collectionId");
    auto resolving =
        resolveSyncRoot(collectionId, sameAccount, arguments.value("_peer_device_id").toString());
    const QString rootId = co_await std::move(resolving);
    // A device of another account reaches only the folder its connection was granted; the account's
    // own devices are already limited by their connection to their own root.
    if (!sameAccount && authorizedRoot(arguments) != rootId) {
        throw P2pException("folder_forbidden", "The requested folder is outside this authorized connection.");
    }
    co_return QJsonObject{{"remoteRootId", rootId}};
}

QCoro::Task<QString> DesktopP2pFileProvider::resolveSyncRoot(QString collectionId, bool allowManagedReplica,
                                                              QString peerDeviceId) {
    // An existing enabled root always wins, the first match in listRoots order, so a replica is
    // made only for a collection that no enabled root is configured for.
    for (const SyncRootInfo& root : m_syncCore->listRoots()) {
        if (!root.enabled) {
            continue;
        }
        try {
            if (m_syncCore->getDeviceSyncStatus(root.id).collectionId == collectionId) {
                co_return root.id;
            }
        } catch (const std::exception&) {
            // A root without a collection, or one the core cannot answer for, is simply not this one.
        }
    }
    if (!allowManagedReplica) {
        throw P2pException("sync_collection_not_registered",
                           "No local folder is registered for this sync collection.");
    }
    // A creation already running for this collection is joined instead of registering a second
    // folder.
    std::shared_ptr<PendingReplica> pending = m_pendingReplicas.value(collectionId);
    if (!pending) {
        // The budget is spent only when a new creation starts; joiners and requests without a peer
        // id take nothing.
        if (!peerDeviceId.isEmpty() && !m_replicaBudget.take(peerDeviceId)) {
            appLog(QStringLiteral("[P2P_SYNC] replica limit reached peer=%1").arg(peerDeviceId));
            throw P2pException("replica_limit_reached",
                               "The other device asked for too many new synced folders in a short time. "
                               "Try again later.");
        }
        pending = std::make_shared<PendingReplica>();
        // Inserted before the first await, so requests arriving during the creation find it.
        m_pendingReplicas.insert(collectionId, pending);
        try {
            auto creating = createManagedReplica(collectionId);
            pending->rootId = co_await std::move(creating);
        } catch (...) {
            // The failure is kept rather than thrown, so the entry is still removed and the
            // waiters are released.
            pending->error = std::current_exception();
        }
        // Removed before the waiters wake. A later request scans the roots again and finds the new
        // root after success; after a failure it starts a fresh creation, charged to the budget
        // again.
        m_pendingReplicas.remove(collectionId);
        pending->done->complete(true);
    } else {
        auto waiting = P2pCompletion::wait(pending->done);
        co_await std::move(waiting);
    }
    // The creator and every waiter rethrow the same stored failure or return the same root.
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
    co_return pending->rootId;
}

QString DesktopP2pFileProvider::managedReplicaPath(const QString& collectionId) const {
    // 24 hex digits are the first 12 bytes of the digest, so the folder name has a fixed length
    // and one collection always maps to one folder.
    const QByteArray digest = QCryptographicHash::hash(collectionId.toUtf8(), QCryptographicHash::Sha256);
    return QDir(m_supportFolder)
        .filePath(QStringLiteral("managed_replicas/") + QString::fromLatin1(digest.toHex().left(24)));
}

QCoro::Task<QString> DesktopP2pFileProvider::createManagedReplica(QString collectionId) {
    const QString folder = managedReplicaPath(collectionId);
    // Creates the parent "managed_replicas" first, then the collection's folder; if either fails,
    // nothing is registered.
    if (!makePrivateFolder(QFileInfo(folder).path()) || !makePrivateFolder(folder)) {
        throw P2pException(
            "replica_create_failed",
            QStringLiteral("The folder for the synced collection could not be created: %1").arg(folder));
    }
    // Registers the folder, configures it for the collection and this device, then starts the
    // watcher on the root that is now configured.
    const SyncRootInfo root = m_syncCore->registerRoot(folder);
    m_syncCore->configureSync(root.id, collectionId, m_deviceId);
    m_syncCore->startWatcher(root.id);
    co_return root.id;
}

}  // namespace pelmar
