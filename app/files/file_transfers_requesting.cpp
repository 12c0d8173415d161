// The requesting side of whole-file transfers: downloads into this PC's download cache, resumed from
// the ".part" file an earlier attempt left, and uploads that continue from the other device's staged
// copy; both retried with a fresh connection after a connection failure, every chunk sealed.
#include "files/file_transfers.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/ordered_json.h"
#include "common/private_folder.h"
#include "files/p2p_file_transfers.h"
#include "files/remote_file_protocol.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"


namespace pelmar {

namespace {

const QString kFolderEntry = QStringLiteral("폴더는 파일 목록으로 확장해야 합니다.");
const QString kDownloadTimeout = QStringLiteral("다운로드 제한 시간을 초과했습니다.");
const QString kUploadFileMissing = QStringLiteral("업로드할 파일이 없습니다.");
const QString kAttemptFileMissing = QStringLiteral("업로드 임시 파일이 없습니다.");
const QString kConnectionInterruptedMessage = QStringLiteral("The remote connection closed. Reconnecting...");
const QString kUploadReadyTimeout = QStringLiteral("The remote device did not accept the upload in time.");
const QString kUploadCompleteTimeout =
    QStringLiteral("The remote device did not confirm the upload in time.");

// Uploads retry on exactly the errors isRetryableP2pConnectionError accepts, with no further codes
// added.
bool isRetryableUploadFailure(const std::exception_ptr& error) {
    return isRetryableP2pConnectionError(error);
}

// Downloads also retry on the "download_timeout" code that downloadAttempt throws when the peer
// stays silent too long. Any other P2pException, or any foreign exception, is final. Rethrowing is
// how the stored exception's type is inspected.
bool isRetryableDownloadFailure(const std::exception_ptr& error) {
    if (isRetryableP2pConnectionError(error)) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code() == QLatin1String("download_timeout");
    } catch (...) {
        return false;
    }
}

// Turns backslashes into slashes, then splits at the last slash. For example, "a\b/c.txt" gives
// ("a/b", "c.txt"), "c.txt" gives ("", "c.txt"), and "dir/" gives ("dir", "").
std::pair<QString, QString> splitFileId(const QString& fileId) {
    QString path = fileId;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return {QString(), path};
    }
    return {path.left(slash), path.mid(slash + 1)};
}

// Phone backups go to this PC's mobile-backup folder, which is no shared folder: the connection and
// the key lookup are the whole device's, as for any other device of the account.
std::optional<QString> transferScope(const QString& rootId) {
    // For example, "managed-backup:phone" yields nullopt. Any other root id passes through
    // unchanged as the scope.
    if (rootId.startsWith(QLatin1String("managed-backup:"))) {
        return std::nullopt;
    }
    return rootId;
}

}  // namespace

// Shared record of the one running download for a cache name. The done completion fires when that
// attempt ends, and path or failure then tell every waiting caller what it produced.
struct FileTransfers::DownloadFlight {
    std::shared_ptr<P2pCompletion> done = std::make_shared<P2pCompletion>();
    QString path;
    std::exception_ptr failure;
};

// The cache lives under the configured support folder, or under the platform app-data location
// when none is set. Downloads and clearFinishedDownloads both use this same path.
QString FileTransfers::downloadCacheFolder() const {
    const QString support = m_supportFolder.isEmpty()
                                ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                : m_supportFolder;
    return support + QStringLiteral("/remote_downloads");
}

// Empties the download cache of finished files but keeps ".part" files, so interrupted downloads
// can still resume from them.
void FileTransfers::clearFinishedDownloads() {
    const QString folder = downloadCacheFolder();
    // The parent folder is created first and its result is ignored; only the cache folder's own
    // creation decides whether anything is removed.
    makePrivateFolder(QFileInfo(folder).path());
    if (!makePrivateFolder(folder)) {
        return;
    }
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        // Symlinks and anything that is not a regular file are left alone, and any name ending in
        // ".part" is kept.
        if (!entry.isSymLink() && entry.isFile() && !entry.fileName().endsWith(QLatin1String(".part"))) {
            QFile::remove(entry.filePath());
        }
    }
}

// Opens or reuses a session to the device for one transfer, scoped by transferScope; wake and
// operation are passed through to the session source. If there is no connect function, or the
// object was destroyed, or the channel is not open, it throws kConnectionInterrupted, so callers
// never receive a null or closed session.
QCoro::Task<LinkSessionPointer> FileTransfers::transferSession(QString deviceId,
                                                                                        QString rootId,
                                                                                        QString wake,
                                                                                        QString operation) {
    QPointer<FileTransfers> self(this);
    LinkSessionPointer session;
    const LinkSessionSource sessions = m_requests.sessions();
    if (sessions.connect) {
        auto connecting = sessions.connect(deviceId, transferScope(rootId), wake, operation, true);
        session = co_await std::move(connecting);
    }
    if (!self || !session || !session->channelOpen()) {
        throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
    }
    co_return session;
}

// Between two attempts of a transfer: a new connection to the peer, a forced signaling reconnect once
// the connection failed in a terminal state twice, then the attempt's pause (1, 2, 4 units). False when
// the service ended meanwhile, so the caller stops with the failure it has.
QCoro::Task<bool> FileTransfers::recoverBetweenAttempts(QString deviceId, QString rootId,
                                                                         std::exception_ptr failure,
                                                                         int attempt) {
    // The object may be destroyed while this coroutine is suspended, so self is checked after each
    // await.
    QPointer<FileTransfers> self(this);
    const LinkSessionSource sessions = m_requests.sessions();
    if (sessions.reconnect) {
        auto reconnecting = sessions.reconnect(deviceId, transferScope(rootId));
        co_await std::move(reconnecting);
    }
    // Here attempt is the number of the attempt that just failed. Signaling restarts only after
    // the second or third failure, and only when that failure is a terminal-state error.
    if (self && isTerminalP2pStateError(failure) && attempt >= 2 && sessions.restartSignaling) {
        auto signaling = sessions.restartSignaling();
        co_await std::move(signaling);
    }
    if (!self) {
        co_return false;
    }
    // Worked example: after attempt 1 it waits retryUnit, after 2 it waits 2×retryUnit, after 3 it
    // waits 4×retryUnit. Attempt 4 never reaches this point, because retryTransfer gives up first.
    auto pause = QCoro::sleepFor(m_transferLimits.retryUnit * (1 << (attempt - 1)));
    co_await std::move(pause);
    co_return bool(self);
}

// ---------------------------------------------------------------------------------------------------
// Downloads

QCoro::Task<QString> FileTransfers::download(RemoteEntry entry, QString deviceId, QString rootId) {
    // download and downloadExternalEdit differ only in the purpose sent with download_request. The
    // cache name is built without the purpose, so both share one cached file and one flight for
    // the same entry.
    auto downloading =
        downloadFor(std::move(entry), std::move(deviceId), QStringLiteral("download"), std::move(rootId));
    co_return co_await std::move(downloading);
}

QCoro::Task<QString> FileTransfers::downloadExternalEdit(RemoteEntry entry, QString deviceId,
                                                                 QString rootId) {
    auto downloading = downloadFor(std::move(entry), std::move(deviceId), QStringLiteral("external_edit_cache"),
                                 std::move(rootId));
    co_return co_await std::move(downloading);
}

// Builds a file entry from the sync request and downloads it against the root that remoteSyncRoot
// resolves, not against the rootId passed in. The name is the last path segment, so "docs\a.txt"
// gives "a.txt".
QCoro::Task<QString> FileTransfers::downloadSyncContent(QString collectionId, QString deviceId,
                                                                SyncContentRequestInfo request,
                                                                QString rootId) {
    auto resolving = m_requests.remoteSyncRoot(collectionId, rootId, deviceId);
    const QString remoteRoot = co_await std::move(resolving);
    RemoteEntry entry;
    entry.relativePath = request.relativePath;
    QString slashed = request.relativePath;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    entry.name = slashed.section(QLatin1Char('/'), -1);
    entry.entryType = RemoteEntryType::file;
    entry.size = request.sizeBytes;
    entry.hash = request.contentHash;
    entry.previewAction = RemotePreviewAction::download;
    entry.version = request.version;
    auto downloading = downloadFor(entry, deviceId, QStringLiteral("sync_content"), remoteRoot);
    co_return co_await std::move(downloading);
}

// The lambda holds copies of its arguments, so each retry sends the same request again from
// scratch. The relative path identifies the file in the retry log.
QCoro::Task<QString> FileTransfers::downloadFor(RemoteEntry entry, QString deviceId, QString purpose,
                                                      QString rootId) {
    auto retrying = retryTransfer<QString>(
        deviceId, rootId,
        [this, entry, deviceId, purpose, rootId] {
            return downloadAttempt(entry, deviceId, purpose, rootId);
        },
        isRetryableDownloadFailure, QStringLiteral("[P2P_DOWNLOAD]"),
        QStringLiteral("path=") + entry.relativePath);
    co_return co_await std::move(retrying);
}

// Runs attempt up to four times. A non-retryable failure, or destruction of the object, rethrows
// the failure unchanged. The fourth retryable failure is thrown through
// normalizedP2pConnectionFailure. Otherwise it logs, recovers between attempts and loops, and a
// failed recovery rethrows the last failure.
template <typename T>
QCoro::Task<T> FileTransfers::retryTransfer(QString deviceId, QString rootId,
                                                     std::function<QCoro::Task<T>()> attempt,
                                                     bool (*retryable)(const std::exception_ptr&),
                                                     QString tag, QString subject) {
    QPointer<FileTransfers> self(this);
    for (int number = 1;; ++number) {
        std::exception_ptr failure;
        try {
            auto once = attempt();
            // The co_return sits inside the try, so success leaves the loop at once; only
            // exceptions fall through to the retry logic.
            co_return co_await std::move(once);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !retryable(failure)) {
            std::rethrow_exception(failure);
        }
        // Attempts are counted from 1, so failures 1 to 3 are retried and the fourth ends the
        // loop.
        if (number >= 4) {
            throw normalizedP2pConnectionFailure(failure);
        }
        appLog(QStringLiteral("%1 attempt %2 failed %3: %4; retrying")
                   .arg(tag, QString::number(number), subject, p2pErrorText(failure)));
        auto recovering = recoverBetweenAttempts(deviceId, rootId, failure, number);
        const bool alive = co_await std::move(recovering);
        if (!alive) {
            std::rethrow_exception(failure);
        }
    }
}

// One download try. It reuses a running flight or a complete cached file when one exists;
// otherwise it registers a flight and a sink, connects, sends download_request from the resume
// offset, and waits for the sink to finish. applyDownloadStart, applyDownloadFrame and
// endConnection drive the sink, found through m_downloadSinks.
QCoro::Task<QString> FileTransfers::downloadAttempt(RemoteEntry entry, QString deviceId,
                                                             QString purpose, QString rootId) {
    QPointer<FileTransfers> self(this);
    if (entry.isDirectory()) {
        throw P2pException(QStringLiteral("invalid_entry"), kFolderEntry);
    }
    const QString folder = downloadCacheFolder();
    if (!makePrivateFolder(folder)) {
        throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("Could not create %1.").arg(folder));
    }
    const QString cacheName = remoteDownloadCacheName(deviceId, rootId, entry);
    // One attempt per cache name: a second download of the same file waits for it instead of
    // writing into the same ".part" file.
    const std::shared_ptr<DownloadFlight> running = m_downloadFlights.value(cacheName);
    if (running) {
        auto waiting = P2pCompletion::wait(running->done);
        co_await std::move(waiting);
        if (running->failure) {
            std::rethrow_exception(running->failure);
        }
        // A copy: QCoro moves from a non-const lvalue that is co_returned, and others read it too.
        co_return QString(running->path);
    }
    const QString finalPath = folder + QLatin1Char('/') + cacheName;
    const QFileInfo cached(finalPath);
    // A cached file of the expected size counts as complete and is returned without connecting;
    // the hash is not checked here.
    if (cached.isFile() && cached.size() == entry.size) {
        co_return finalPath;
    }
    const QString partPath = finalPath + QStringLiteral(".part");
    const QFileInfo part(partPath);
    // Worked example: a 300-byte part for a 1000-byte entry resumes at 300. A 1200-byte part is
    // deleted and the download restarts at 0.
    qint64 resume = part.exists() ? part.size() : 0;
    if (resume > entry.size) {
        QFile::remove(partPath);
        resume = 0;
    }
    // The flight is registered before the first suspension, so a concurrent call for the same
    // cache name finds it and waits instead of starting its own.
    auto flight = std::make_shared<DownloadFlight>();
    m_downloadFlights.insert(cacheName, flight);
    const QString id = newRequestId();
    // The sink writes into partPath from the resume offset. Frames reach it through
    // m_downloadSinks, keyed by the new request id.
    auto sink = std::make_shared<P2pDownloadSink>(id, entry, partPath, std::min(resume, entry.size));
    sink->progress = [self](const RemoteDownloadProgress& progress) {
        if (self) {
            emit self->downloadProgress(progress);
        }
    };
    std::exception_ptr failure;
    try {
        // The sink must be in the map before download_request goes out; otherwise the peer's first
        // answer would find no sink and be dropped.
        m_downloadSinks.insert(id, sink);
        sink->open();
        LinkSessionPointer session;
        try {
            auto connecting = transferSession(deviceId, rootId, QStringLiteral("download"),
                                               QStringLiteral("download_request"));
            session = co_await std::move(connecting);
        } catch (...) {
            if (self) {
                m_downloadSinks.remove(id);
            }
            sink->fail(p2pErrorText(std::current_exception()));
            throw;
        }
        if (!self) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        // The connection id ties the sink to this session. Frames carrying the same request id
        // over any other connection are ignored.
        sink->connectionId = session->connectionId;
        // The offset comes from the sink, so the peer is asked only for bytes after what the part
        // file already holds.
        session->sendText(
            OrderedJson::object({{"type", "download_request"},
                                 {"id", id},
                                 {"arguments", OrderedJson::object({{"rootId", rootId},
                                                                    {"path", entry.relativePath},
                                                                    {"offset", sink->nextOffset()},
                                                                    {"purpose", purpose}})}})
                .toJson());
        // Waits at most downloadAttempt for the sink to finish or fail. Either a false result or
        // an unfinished completion becomes the retryable "download_timeout".
        auto waiting = P2pCompletion::wait(sink->done, m_transferLimits.downloadAttempt);
        const bool finished = co_await std::move(waiting);
        if (!finished || !sink->done->isDone()) {
            if (self) {
                m_downloadSinks.remove(id);
            }
            sink->fail(kDownloadTimeout);
            throw P2pException(QStringLiteral("download_timeout"), kDownloadTimeout);
        }
        if (sink->failure) {
            std::rethrow_exception(sink->failure);
        }
        // Callers receive the sink's final path, not the finalPath computed above.
        flight->path = sink->finalPath;
    } catch (...) {
        failure = std::current_exception();
        if (self) {
            m_downloadSinks.remove(id);
        }
        sink->fail(p2pErrorText(failure));
    }
    // The failure is stored before done completes, so waiters that read the flight after waking
    // see the outcome.
    flight->failure = failure;
    // The entry is removed only if the map still holds this flight, so a different flight
    // registered under the same name is not dropped.
    if (self && m_downloadFlights.value(cacheName) == flight) {
        m_downloadFlights.remove(cacheName);
    }
    flight->done->complete(!failure);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return QString(flight->path);
}

// Handles the peer's download_start. It opens the per-file key from the e2ee envelope, then takes
// an optional POSIX mode plus the size and SHA-256. The sink must already exist on the same
// connection, and until fileKey is set, incoming chunks fail the download.
QCoro::Task<> FileTransfers::applyDownloadStart(QString connectionId, QJsonObject frame) {
    QPointer<FileTransfers> self(this);
    const QString id = frame.value("id").toString();
    const std::shared_ptr<P2pDownloadSink> sink = m_downloadSinks.value(id);
    if (!sink || sink->connectionId != connectionId) {
        co_return;
    }
    try {
        std::optional<QByteArray> key;
        // Any exception from reading these fields or opening the key lands in the catch below and
        // fails the sink with a prefixed message.
        const QJsonObject e2ee = json::requireObject(frame, "e2ee");
        const E2eeKeyEnvelope envelope = E2eeKeyEnvelope::fromJson(json::requireObject(e2ee, "keyEnvelope"));
        const QString context = json::requireString(e2ee, "keyContext");
        if (!m_keyManager) {
            throw P2pException(p2p_errors::kOperationFailed,
                               QString::fromLatin1(E2eeKeyManager::kIdentityUnavailable));
        }
        auto opening = m_keyManager->openKey(context, envelope);
        key = co_await std::move(opening);
        // The object may be gone after the key opens; the sink is then left untouched.
        if (!self) {
            co_return;
        }
        sink->fileKey = key;
        const QJsonValue mode = frame.value(QStringLiteral("posixMode"));
        // Only values from 0 to 0777 (511) are accepted. A missing, non-number or out-of-range
        // value leaves sharedMode as it was.
        if (mode.isDouble() && mode.toDouble() >= 0 && mode.toDouble() <= 0777) {
            sink->sharedMode = mode.toInt();
        }
        sink->setMetadata(json::requireTruncatedNumber(frame, "size"), json::requireString(frame, "sha256"));
    } catch (...) {
        const QString message = p2pErrorText(std::current_exception());
        if (self) {
            m_downloadSinks.remove(id);
        }
        sink->fail(QStringLiteral("Encrypted download key could not be opened: ") + message);
    }
}

// Routes the peer's chunk, end and error frames to the sink with their request id; other types are
// ignored. Each terminal path removes the sink first, so later frames for that id are dropped.
void FileTransfers::applyDownloadFrame(const QString& connectionId, const QJsonObject& frame) {
    const QString type = frame.value("type").toString();
    const QString id = frame.value("id").toString();
    const std::shared_ptr<P2pDownloadSink> sink = m_downloadSinks.value(id);
    if (!sink || sink->connectionId != connectionId) {
        return;
    }
    if (type == QLatin1String("download_chunk")) {
        try {
            const qint64 offset = json::requireTruncatedNumber(frame, "offset");
            const qint64 clearLength = json::requireTruncatedNumber(frame, "clearLength");
            // A chunk that arrives before download_start's key has been opened fails the whole
            // download rather than being held back.
            if (!sink->fileKey) {
                throw P2pException(QStringLiteral("e2ee_key_missing"),
                                   QStringLiteral("Encrypted download key is missing."));
            }
            const QByteArray clear =
                E2eeKeyManager::decryptChunk(clearLength, *sink->fileKey, frame, offset, id);
            // The clear bytes go to the sink along with the frame's checksum and offset.
            sink->add(clear, json::requireTruncatedNumber(frame, "checksum"), offset);
        } catch (...) {
            m_downloadSinks.remove(id);
            sink->fail(p2pErrorText(std::current_exception()));
        }
    } else if (type == QLatin1String("download_end")) {
        m_downloadSinks.remove(id);
        sink->finish();
    } else if (type == QLatin1String("download_error")) {
        m_downloadSinks.remove(id);
        sink->fail(frame.value("message").toString());
    }
}

// ---------------------------------------------------------------------------------------------------
// Uploads

QCoro::Task<QJsonObject> FileTransfers::upload(qint64 dateTakenMs, QString fileName,
                                                       QString localPath, QString deviceId,
                                                       QString relativeDirectory, QString rootId,
                                                       QJsonObject extraArguments) {
    // The file must exist before anything is hashed. The resume key comes from the name, device,
    // directory, root, hash, size and any string resumeKey the caller passed, and it replaces that
    // value in the arguments.
    if (!QFileInfo(localPath).isFile()) {
        throw P2pException(QStringLiteral("staged_file_missing"), kUploadFileMissing);
    }
    // Hashed once here for the resume key; each attempt hashes the file again for its own start
    // frame.
    const QString sha256 = sha256HexOfFile(localPath);
    const qint64 size = QFileInfo(localPath).size();
    const QJsonValue requested = extraArguments.value("resumeKey");
    QJsonObject arguments = extraArguments;
    arguments.insert("resumeKey", uploadResumeKey(fileName, deviceId, relativeDirectory,
                                                  requested.isString() ? std::optional(requested.toString())
                                                                       : std::nullopt,
                                                  rootId, sha256, size));
    // Every attempt sends the same arguments, including the same resume key, so a retry can
    // continue from the other device's staged copy.
    auto retrying = retryTransfer<QJsonObject>(
        deviceId, rootId,
        [this, dateTakenMs, arguments, fileName, localPath, deviceId, relativeDirectory, rootId] {
            return uploadAttempt(dateTakenMs, arguments, fileName, localPath, deviceId, relativeDirectory,
                                  rootId);
        },
        isRetryableUploadFailure, QStringLiteral("[P2P_UPLOAD]"), QStringLiteral("file=") + fileName);
    co_return co_await std::move(retrying);
}

// One upload try. It looks up the peer key, seals a fresh file key to it, connects and sends
// upload_start. It then waits for upload_ready, streams sealed chunks from the ready offset, sends
// upload_end and waits for upload_complete. applyUploadAnswer and endConnection reach this
// coroutine through its source in m_uploadSources.
QCoro::Task<QJsonObject> FileTransfers::uploadAttempt(qint64 dateTakenMs, QJsonObject arguments,
                                                               QString fileName, QString localPath,
                                                               QString deviceId, QString relativeDirectory,
                                                               QString rootId) {
    QPointer<FileTransfers> self(this);
    if (!QFileInfo(localPath).isFile()) {
        throw P2pException(QStringLiteral("staged_file_missing"), kAttemptFileMissing);
    }
    // Each attempt gets a new request id, and with it a new key context and a new file key.
    const QString id = newRequestId();
    const QString sha256 = sha256HexOfFile(localPath);
    auto lookingUp = transferPeerKey(deviceId, rootId);
    const QJsonObject peerKey = co_await std::move(lookingUp);
    if (!self) {
        throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
    }
    // The file key leaves this side only sealed to the peer's agreement public key under the
    // context string.
    const QByteArray fileKey = E2eeKeyManager::newFileKey();
    const QString context = QStringLiteral("transfer:") + id + QStringLiteral(":upload");
    const E2eeKeyEnvelope envelope =
        E2eeKeyManager::sealKey(fileKey, context, json::requireString(peerKey, "agreementPublicKey"));
    auto source = std::make_shared<P2pUploadSource>();
    source->sha256 = sha256;
    source->size = QFileInfo(localPath).size();
    source->fileKey = fileKey;
    source->ready = std::make_shared<P2pCompletion>();
    source->complete = std::make_shared<P2pCompletion>();
    // The source is registered before connecting, so answers and a connection end can find it from
    // the first frame on.
    m_uploadSources.insert(id, source);
    try {
        auto connecting =
            transferSession(deviceId, rootId, QStringLiteral("upload"), QStringLiteral("upload_start"));
        const LinkSessionPointer session = co_await std::move(connecting);
        if (!self) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        source->connectionId = session->connectionId;
        OrderedJson start = OrderedJson::object(
            {{"rootId", rootId},
             {"relativeDirectory", relativeDirectory},
             {"fileName", fileName},
             {"size", source->size},
             {"sha256", sha256},
             {"e2ee", OrderedJson::object(
                          {{"required", true}, {"keyContext", context}, {"keyEnvelope", envelope.toJson()}})},
             {"dateTakenMs", dateTakenMs}});
        // Caller arguments are inserted last and overwrite any start field with the same name.
        for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
            start.insert(it.key(), QJsonValue(it.value()));
        }
        session->sendText(
            OrderedJson::object({{"type", "upload_start"}, {"id", id}, {"arguments", start}}).toJson());
        auto waitingReady = P2pCompletion::wait(source->ready, m_transferLimits.uploadReady);
        const bool ready = co_await std::move(waitingReady);
        if (!self) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        // A failure set by upload_error or endConnection is checked before the timeout, so its
        // code is what the caller sees.
        if (source->failure) {
            std::rethrow_exception(source->failure);
        }
        if (!ready) {
            throw P2pException(p2p_errors::kPeerTimeout, kUploadReadyTimeout);
        }
        // Worked example: with size 1000 and ready offset 400, bytes 400 to 999 are sent. An
        // offset of 1500 clamps to 1000, so upload_end follows with no chunks, and a negative
        // offset becomes 0.
        qint64 offset = std::clamp<qint64>(source->readyOffset, 0, source->size);
        QFile input(localPath);
        if (!input.open(QIODevice::ReadOnly) || !input.seek(offset)) {
            throw P2pException(p2p_errors::kOperationFailed,
                               QStringLiteral("Could not read %1: %2").arg(localPath, input.errorString()));
        }
        while (offset < source->size) {
            const QByteArray clear =
                input.read(std::min(p2p_frames::kTransferChunkSize, source->size - offset));
            // An empty read, when the file shrank or the read failed, ends the loop early;
            // upload_end is still sent afterwards.
            if (clear.isEmpty()) {
                break;
            }
            // Checked before each chunk, so an upload_error or a closed channel stops the sending
            // promptly.
            if (source->failure) {
                std::rethrow_exception(source->failure);
            }
            if (!session->channelOpen()) {
                throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
            }
            // Each chunk is sealed with the file key, its offset and the request id. The checksum
            // is computed over the clear bytes.
            const E2eeEncryptedChunk sealed = E2eeKeyManager::encryptChunk(clear, fileKey, offset, id);
            session->sendText(
                OrderedJson::object({{"type", "upload_chunk"},
                                     {"id", id},
                                     {"offset", offset},
                                     {"clearLength", qint64(clear.size())},
                                     {"checksum", qint64(frameCrc32(clear))},
                                     {"encryptionVersion", 1},
                                     {"algorithm", QString::fromLatin1(E2eeEncryptedChunk::kAlgorithm)},
                                     {"nonce", sealed.nonce},
                                     {"mac", sealed.mac},
                                     {"data", sealed.data}})
                    .toJson());
            // Back-pressure: while the channel's buffer exceeds the threshold, the loop sleeps in
            // fixed steps. An inactive session, or one without a buffer function, skips the wait.
            while (session->active() && session->bufferedAmount &&
                   session->bufferedAmount() > p2p_frames::kChannelBufferThreshold) {
                auto pausing = QCoro::sleepFor(p2p_frames::kTransferSenderWaitStep);
                co_await std::move(pausing);
            }
            if (!self) {
                throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
            }
            // The offset advances by the bytes actually read, not by the chunk size.
            offset += clear.size();
        }
        input.close();
        if (source->failure) {
            std::rethrow_exception(source->failure);
        }
        if (!session->channelOpen()) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        session->sendText(OrderedJson::object({{"type", "upload_end"}, {"id", id}}).toJson());
        auto waitingComplete = P2pCompletion::wait(source->complete, m_transferLimits.uploadComplete);
        const bool completed = co_await std::move(waitingComplete);
        if (!self) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        if (source->failure) {
            std::rethrow_exception(source->failure);
        }
        if (!completed) {
            throw P2pException(p2p_errors::kPeerTimeout, kUploadCompleteTimeout);
        }
        // applyUploadAnswer already removes the source on upload_complete, so this second removal
        // finds nothing in that case.
        m_uploadSources.remove(id);
        co_return source->result;
    } catch (...) {
        if (self) {
            m_uploadSources.remove(id);
        }
        throw;
    }
}

// Routes the peer's answers to the waiting upload, but only for the connection that upload was
// sent on.
void FileTransfers::applyUploadAnswer(const QString& connectionId, const QJsonObject& frame) {
    const QString type = frame.value("type").toString();
    const QString id = frame.value("id").toString();
    const std::shared_ptr<P2pUploadSource> source = m_uploadSources.value(id);
    if (!source || source->connectionId != connectionId) {
        return;
    }
    if (type == QLatin1String("upload_ready")) {
        // Only the first upload_ready counts. A missing or non-number offset means starting from
        // 0.
        if (!source->ready->isDone()) {
            const QJsonValue offset = frame.value("offset");
            source->readyOffset = offset.isDouble() ? qint64(offset.toDouble()) : 0;
            source->ready->complete(true);
        }
    } else if (type == QLatin1String("upload_complete")) {
        m_uploadSources.remove(id);
        if (!source->complete->isDone()) {
            // The result is set before complete fires, so the woken uploadAttempt returns it.
            source->result = frame.value("result").toObject();
            source->complete->complete(true);
        }
    } else if (type == QLatin1String("upload_error")) {
        m_uploadSources.remove(id);
        const QJsonValue code = frame.value("code");
        // The peer's code is kept when it is a string; otherwise "upload_failed" is used. Both
        // completions then fire false, so whichever wait is pending wakes and sees the failure.
        source->failure = std::make_exception_ptr(
            P2pException(code.isString() ? code.toString() : QStringLiteral("upload_failed"),
                         frame.value("message").toString()));
        source->ready->complete(false);
        source->complete->complete(false);
    }
}

// Uploads the saved text with mode text_save, the version the caller expects, and history limits
// of 30 days and 10 versions. dateTakenMs is 0, and the result's fileVersion is read with
// json::requireString.
QCoro::Task<QString> FileTransfers::saveText(QString expectedVersion, QString fileId, QString jobId,
                                                     QString deviceId, QString rootId, QString localPath) {
    const auto [directory, name] = splitFileId(fileId);
    auto uploading = upload(0, name, localPath, deviceId, directory, rootId,
                            QJsonObject{{"mode", "text_save"},
                                        {"fileId", fileId},
                                        {"expectedVersion", expectedVersion},
                                        {"jobId", jobId},
                                        {"historyRetentionDays", 30},
                                        {"historyMaxVersions", 10}});
    const QJsonObject result = co_await std::move(uploading);
    co_return json::requireString(result, "fileVersion");
}

// Same as saveText but with mode external_edit. The parameters come in a different order
// (localPath, deviceId, rootId, jobId), which callers must follow.
QCoro::Task<QString> FileTransfers::saveExternalEdit(QString expectedVersion, QString fileId,
                                                             QString localPath, QString deviceId,
                                                             QString rootId, QString jobId) {
    const auto [directory, name] = splitFileId(fileId);
    auto uploading = upload(0, name, localPath, deviceId, directory, rootId,
                            QJsonObject{{"mode", "external_edit"},
                                        {"fileId", fileId},
                                        {"expectedVersion", expectedVersion},
                                        {"jobId", jobId},
                                        {"historyRetentionDays", 30},
                                        {"historyMaxVersions", 10}});
    const QJsonObject result = co_await std::move(uploading);
    co_return json::requireString(result, "fileVersion");
}

// A plain upload into remotePath's directory under its name, with no extra arguments.
QCoro::Task<> FileTransfers::uploadExternalConflictCopy(QString remotePath, QString localPath,
                                                                QString deviceId, QString rootId) {
    const auto [directory, name] = splitFileId(remotePath);
    auto uploading = upload(0, name, localPath, deviceId, directory, rootId);
    co_await std::move(uploading);
}

// ---------------------------------------------------------------------------------------------------
// Frames and the end of a connection

void FileTransfers::endConnection(const QString& connectionId,
                                                      const P2pException& error) {
    // Upload sinks on this connection, which receive uploads the peer sends, are aborted and
    // dropped.
    for (auto it = m_uploadSinks.begin(); it != m_uploadSinks.end();) {
        if (it.value()->connectionId() == connectionId) {
            it.value()->abort();
            it = m_uploadSinks.erase(it);
        } else {
            ++it;
        }
    }
    // Download sinks are collected first and failed only after the loop, so fail runs with no
    // iterator into the map still live.
    QList<std::shared_ptr<P2pDownloadSink>> downloads;
    for (auto it = m_downloadSinks.begin(); it != m_downloadSinks.end();) {
        if (it.value()->connectionId == connectionId) {
            downloads.append(it.value());
            it = m_downloadSinks.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& sink : downloads) {
        sink->fail(error.message());
    }
    QList<std::shared_ptr<P2pUploadSource>> uploads;
    for (auto it = m_uploadSources.begin(); it != m_uploadSources.end();) {
        if (it.value()->connectionId == connectionId) {
            uploads.append(it.value());
            it = m_uploadSources.erase(it);
        } else {
            ++it;
        }
    }
    // Each upload on the connection gets the session's error, and both completions fire false to
    // wake whichever wait is pending.
    for (const auto& source : uploads) {
        source->failure = std::make_exception_ptr(error);
        source->ready->complete(false);
        source->complete->complete(false);
    }
}

// ---------------------------------------------------------------------------------------------------
// Construction and the folder sync's batches

FileTransfers::FileTransfers(FrameHandlers& frames, RemoteFileProtocol& requests, PelmarApiClient& api,
                             QString deviceId, QObject* parent)
    : QObject(parent), m_requests(requests), m_api(api), m_deviceId(std::move(deviceId)) {
    // Registers RemoteDownloadProgress as a Qt meta type so downloadProgress can carry it through
    // queued connections.
    qRegisterMetaType<pelmar::RemoteDownloadProgress>();
    // Every handler captures a QPointer, so frames that arrive after destruction do nothing.
    QPointer<FileTransfers> self(this);
    // download_request, upload_start, upload_chunk and upload_end are requests the other device
    // sends to this one; these handlers serve them.
    frames.registerFrameHandler({QStringLiteral("download_request")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (!self) {
                                        co_return;
                                    }
                                    auto handling = self->handleDownloadRequest(std::move(session), std::move(frame));
                                    co_await std::move(handling);
                                });
    frames.registerFrameHandler({QStringLiteral("upload_start")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (!self) {
                                        co_return;
                                    }
                                    auto handling = self->handleUploadStart(std::move(session), std::move(frame));
                                    co_await std::move(handling);
                                });
    frames.registerFrameHandler({QStringLiteral("upload_chunk")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->handleUploadChunk(std::move(session), frame);
                                    }
                                    co_return;
                                });
    frames.registerFrameHandler({QStringLiteral("upload_end")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (!self) {
                                        co_return;
                                    }
                                    auto handling = self->handleUploadEnd(std::move(session), std::move(frame));
                                    co_await std::move(handling);
                                });
    // download_start and the frames after it are answers to this side's own requests, matched by
    // request id and connection.
    frames.registerFrameHandler({QStringLiteral("download_start")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (!self) {
                                        co_return;
                                    }
                                    auto applying = self->applyDownloadStart(session->connectionId, std::move(frame));
                                    co_await std::move(applying);
                                });
    frames.registerFrameHandler(
        {QStringLiteral("download_chunk"), QStringLiteral("download_end"), QStringLiteral("download_error")},
        [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
            if (self) {
                self->applyDownloadFrame(session->connectionId, frame);
            }
            co_return;
        });
    frames.registerFrameHandler(
        {QStringLiteral("upload_ready"), QStringLiteral("upload_complete"), QStringLiteral("upload_error")},
        [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
            if (self) {
                self->applyUploadAnswer(session->connectionId, frame);
            }
            co_return;
        });
    // When a session ends, every transfer on that connection fails with the session's error.
    frames.registerSessionEndHandler([self](const LinkSession& session, const P2pException& error) {
        if (self) {
            self->endConnection(session.connectionId, error);
        }
    });
}

FileTransfers::~FileTransfers() = default;

// Forwarded to the request protocol unchanged.
QCoro::Task<qint64> FileTransfers::pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) {
    auto pushing = m_requests.pushSyncBatch(std::move(batch), std::move(deviceId), std::move(rootId));
    co_return co_await std::move(pushing);
}

// Forwarded to the request protocol, which decides how many of the batch's changes fit.
qsizetype FileTransfers::syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const {
    return m_requests.syncBatchChangesThatFit(batch, rootId);
}

}  // namespace pelmar
