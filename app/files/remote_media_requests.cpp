// The requesting side of playback, viewing and text editing on another device: media sessions and
// metadata, video probes, transcodes and segments, document probes and conversions, text probes,
// the four kinds of byte range with their chunked replies, and the frames that close a session.
#include "files/remote_media.h"

#include <QCoroTimer>
#include <QPointer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/ordered_json.h"

#include "files/remote_file_protocol.h"
#include "peer/p2p_data_channel_service.h"

namespace pelmar {

namespace {

// Sends a peer the requests that open and probe media, video, document and text sessions, and
// awaits each reply through m_requests. Each successful open or probe records the session's folder
// in m_mediaSessionRoots, keyed by device and session id, so that the later close frame goes out
// on that folder's connection. Byte ranges take a separate path: requestRange sends a frame
// straight on a link session and parks a PendingRange in m_pendingRanges under the session id and
// sequence. That entry is settled by a whole reply frame, by the chunk assembler, or by
// invalidateMediaRanges when the connection ends. Callers that ask for the same key at the same
// time share one entry and one outcome.
const QString kConnectionInterruptedMessage = QStringLiteral("The remote connection closed. Reconnecting...");

// A missing hash is sent as JSON null, so the frame still carries a file_version key.
QJsonValue versionOf(const RemoteEntry& entry) {
    return entry.hash ? QJsonValue(*entry.hash) : QJsonValue();
}

QJsonValue mimeTypeOf(const RemoteEntry& entry) {
    return entry.mimeType ? QJsonValue(*entry.mimeType) : QJsonValue();
}

// The 0x1F unit separator keeps the two ids apart: device "a" with session "bc" and device "ab"
// with session "c" give different keys, as long as neither id contains that character.
QString sessionRootKey(const QString& deviceId, const QString& sessionId) {
    return deviceId + QLatin1Char('\x1f') + sessionId;
}

// Looks the key up and removes it in one step. Only the first call for a recorded session returns
// its root; a second call, or a call for a session never recorded, returns nullopt.
std::optional<QString> takeSessionRoot(QHash<QString, QString>& roots, const QString& key) {
    const auto found = roots.find(key);
    if (found == roots.end()) {
        return std::nullopt;
    }
    QString root = *found;
    roots.erase(found);
    return root;
}

}  // namespace

// One outstanding range request. done wakes every waiter. connectionId ties the request to the
// link session it was sent on and stays empty until the frame is sent. result or error holds the
// outcome once done.
struct RemoteMedia::PendingRange {
    std::shared_ptr<P2pCompletion> done = std::make_shared<P2pCompletion>();
    QString connectionId;
    std::optional<MediaRangeResponse> result;
    std::exception_ptr error;

    // Only the first finish counts. Later replies, chunks or connection failures for a range that
    // is already settled are ignored, so a waiter never sees its outcome change.
    void finish(std::optional<MediaRangeResponse> value, std::exception_ptr failure) {
        if (done->isDone()) {
            return;
        }
        result = std::move(value);
        error = std::move(failure);
        done->complete(true);
    }
};

// Overwrites any root already recorded for the same device and session id, so the latest open or
// probe decides which connection carries the close.
void RemoteMedia::rememberMediaSessionRoot(const QString& deviceId, const QString& sessionId,
                                                     const QString& rootId) {
    m_mediaSessionRoots.insert(sessionRootKey(deviceId, sessionId), rootId);
}

// ---------------------------------------------------------------------------------------------------
// Operations with a reply

QCoro::Task<RemoteMediaMetadata> RemoteMedia::openMediaSession(RemoteEntry entry, QString deviceId,
                                                                         QString rootId, QString sessionId) {
    // The hash is sent as file_version, so an entry without one is refused before any frame goes
    // out.
    if (!entry.hash) {
        throw P2pException("missing_file_version", "파일 버전이 없습니다.");
    }
    // The object may be destroyed while the reply is awaited; the guard keeps the root from being
    // written into a dead object.
    QPointer<RemoteMedia> self(this);
    const QJsonObject arguments{
        {"root_id", rootId},       {"file_id", entry.relativePath},  {"file_version", *entry.hash},
        {"session_id", sessionId}, {"mime_type", mimeTypeOf(entry)}, {"title", entry.name}};
    auto requesting = m_requests.request(deviceId, "MEDIA_SESSION_OPEN_REQUEST", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        // The root is recorded only after a reply arrives without an exception. A failed open
        // therefore leaves nothing for closeMediaSession to close.
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return RemoteMediaMetadata::fromReply(reply, entry.name, false);
}

QCoro::Task<RemoteMediaMetadata> RemoteMedia::requestMediaMetadata(RemoteEntry entry,
                                                                             QString deviceId, QString rootId,
                                                                             QString sessionId) {
    // This check and the root bookkeeping match openMediaSession; only the frame type, the missing
    // title and the flag given to fromReply differ.
    if (!entry.hash) {
        throw P2pException("missing_file_version", "파일 버전이 없습니다.");
    }
    QPointer<RemoteMedia> self(this);
    const QJsonObject arguments{{"root_id", rootId},
                                {"file_id", entry.relativePath},
                                {"file_version", *entry.hash},
                                {"session_id", sessionId},
                                {"mime_type", mimeTypeOf(entry)}};
    auto requesting = m_requests.request(deviceId, "MEDIA_METADATA_REQUEST", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return RemoteMediaMetadata::fromReply(reply, entry.name, true);
}

QCoro::Task<RemoteVideoMetadata> RemoteMedia::requestVideoProbe(RemoteEntry entry, QString deviceId,
                                                                          QString rootId, QString sessionId) {
    // A video probe also records the root, so closeVideoSession's removal of the recorded entry
    // has something to clear.
    if (!entry.hash) {
        throw P2pException("missing_file_version", "The video file version is missing.");
    }
    QPointer<RemoteMedia> self(this);
    const QJsonObject arguments{{"root_id", rootId},
                                {"file_id", entry.relativePath},
                                {"file_version", *entry.hash},
                                {"session_id", sessionId}};
    auto requesting = m_requests.request(deviceId, "VIDEO_PROBE_REQUEST", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return RemoteVideoMetadata::fromJson(reply);
}

QCoro::Task<QJsonObject> RemoteMedia::startVideoTranscode(
    std::optional<qint64> audioTrack, std::chrono::microseconds duration, RemoteEntry entry, QString deviceId,
    VideoQuality quality, QString rootId, QString sessionId, std::chrono::microseconds startPosition) {
    // Unlike the probes, this needs no hash (versionOf sends null) and records no root. Positions
    // are microseconds truncated toward zero to milliseconds: 1,999,999 µs is sent as 1999 ms. A
    // missing audio track is sent as null.
    const QJsonObject arguments{
        {"root_id", rootId},
        {"file_id", entry.relativePath},
        {"file_version", versionOf(entry)},
        {"session_id", sessionId},
        {"quality", videoQualityWireName(quality)},
        {"audio_track", audioTrack ? QJsonValue(*audioTrack) : QJsonValue()},
        {"start_position_ms", qint64(startPosition.count() / 1000)},
        {"duration_ms", qint64(duration.count() / 1000)},
    };
    auto requesting = m_requests.request(deviceId, "VIDEO_TRANSCODE_START", arguments);
    co_return co_await std::move(requesting);
}

QCoro::Task<> RemoteMedia::stopVideoTranscode(QString deviceId, QString rootId, QString sessionId) {
    // The frame names only the root and session. The reply body is discarded, and any exception
    // from the request reaches the caller.
    auto requesting =
        m_requests.request(deviceId, "VIDEO_TRANSCODE_STOP", {{"root_id", rootId}, {"session_id", sessionId}});
    co_await std::move(requesting);
}

QCoro::Task<QByteArray> RemoteMedia::requestVideoSegment(QString name, QString deviceId,
                                                                   QString rootId, QString sessionId) {
    auto requesting = m_requests.request(deviceId, "VIDEO_SEGMENT_REQUEST",
                               {{"root_id", rootId}, {"session_id", sessionId}, {"name", name}});
    const QJsonObject reply = co_await std::move(requesting);
    // data must be a string. AbortOnBase64DecodingErrors makes an invalid character fail the
    // decode instead of being skipped, and the check below turns that failure into FormatError.
    const auto decoded = QByteArray::fromBase64Encoding(json::requireString(reply, "data").toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw FormatError(QStringLiteral("The segment reply's data is not Base64."));
    }
    co_return decoded.decoded;
}

QCoro::Task<RemoteDocumentMetadata> RemoteMedia::requestDocumentProbe(
    bool canDownload, bool canPrint, RemoteEntry entry, QString deviceId, QString rootId, QString sessionId) {
    // Refused without a hash for the same reason as the media probes; the two permission flags are
    // passed through as JSON booleans.
    if (!entry.hash) {
        throw P2pException("missing_file_version", "The document file version is missing.");
    }
    QPointer<RemoteMedia> self(this);
    const QJsonObject arguments{{"root_id", rootId},           {"file_id", entry.relativePath},
                                {"file_version", *entry.hash}, {"session_id", sessionId},
                                {"can_print", canPrint},       {"can_download", canDownload}};
    auto requesting = m_requests.request(deviceId, "DOCUMENT_PROBE_REQUEST", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return RemoteDocumentMetadata::fromJson(reply);
}

QCoro::Task<DocumentConversionStatus> RemoteMedia::startDocumentConversion(
    RemoteEntry entry, QString jobId, QString deviceId, QString rootId, QString sessionId) {
    // Starting a conversion needs no hash (null is sent), but it still records the root so the
    // document session can be closed later.
    QPointer<RemoteMedia> self(this);
    const QJsonObject arguments{{"root_id", rootId},
                                {"file_id", entry.relativePath},
                                {"file_version", versionOf(entry)},
                                {"session_id", sessionId},
                                {"job_id", jobId}};
    auto requesting = m_requests.request(deviceId, "DOCUMENT_CONVERT_START", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return DocumentConversionStatus::fromJson(reply);
}

QCoro::Task<DocumentConversionStatus> RemoteMedia::documentConversionStatus(QString jobId,
                                                                                      QString deviceId) {
    // Status polls and cancels are keyed only by job id; they send no root or session and record
    // nothing.
    auto requesting = m_requests.request(deviceId, "DOCUMENT_CONVERSION_STATUS", {{"job_id", jobId}});
    const QJsonObject reply = co_await std::move(requesting);
    co_return DocumentConversionStatus::fromJson(reply);
}

QCoro::Task<> RemoteMedia::cancelDocumentConversion(QString jobId, QString deviceId) {
    auto requesting = m_requests.request(deviceId, "DOCUMENT_CONVERSION_CANCEL", {{"job_id", jobId}});
    co_await std::move(requesting);
}

QCoro::Task<RemoteTextMetadata> RemoteMedia::requestTextProbe(RemoteEntry entry, QString deviceId,
                                                                        QString rootId, QString sessionId) {
    // Text probes send no file_version at all. This matches requestRange, where text is the one
    // kind allowed to have no version.
    QPointer<RemoteMedia> self(this);
    auto requesting =
        m_requests.request(deviceId, "TEXT_PROBE_REQUEST",
                 {{"root_id", rootId}, {"file_id", entry.relativePath}, {"session_id", sessionId}});
    const QJsonObject reply = co_await std::move(requesting);
    if (self) {
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    }
    co_return RemoteTextMetadata::fromJson(reply);
}

// ---------------------------------------------------------------------------------------------------
// Ranges

QCoro::Task<MediaRangeResponse> RemoteMedia::requestMediaRange(RemoteEntry entry, qint64 length,
                                                                         qint64 offset, QString deviceId,
                                                                         QString rootId, qint64 sequence,
                                                                         QString sessionId) {
    // Media, document and text ranges send no priority field.
    auto requesting =
        requestRange(RangeKind::media, entry.relativePath, entry.hash, length, offset, std::move(deviceId),
                     std::move(rootId), sequence, std::move(sessionId), std::nullopt);
    co_return co_await std::move(requesting);
}

QCoro::Task<MediaRangeResponse> RemoteMedia::requestVideoRange(RemoteEntry entry, qint64 length,
                                                                         qint64 offset, QString deviceId,
                                                                         QString rootId, qint64 sequence,
                                                                         QString sessionId,
                                                                         std::optional<int> priority) {
    // A missing priority takes kVideoPriority, and every value is clamped into 0..100: 150 is sent
    // as 100 and -5 as 0.
    auto requesting = requestRange(RangeKind::video, entry.relativePath, entry.hash, length, offset,
                                   std::move(deviceId), std::move(rootId), sequence, std::move(sessionId),
                                   std::clamp(priority.value_or(p2p_ranges::kVideoPriority), 0, 100));
    co_return co_await std::move(requesting);
}

QCoro::Task<MediaRangeResponse> RemoteMedia::requestDocumentRange(RemoteEntry entry, qint64 length,
                                                                            qint64 offset, QString deviceId,
                                                                            QString rootId, qint64 sequence,
                                                                            QString sessionId) {
    auto requesting =
        requestRange(RangeKind::document, entry.relativePath, entry.hash, length, offset, std::move(deviceId),
                     std::move(rootId), sequence, std::move(sessionId), std::nullopt);
    co_return co_await std::move(requesting);
}

QCoro::Task<MediaRangeResponse> RemoteMedia::requestTextRange(QString fileId,
                                                                        std::optional<QString> fileVersion,
                                                                        qint64 length, qint64 offset,
                                                                        QString deviceId, QString rootId,
                                                                        qint64 sequence, QString sessionId) {
    // Text ranges take the file id and optional version directly instead of from a RemoteEntry, so
    // a text range may have no version.
    auto requesting =
        requestRange(RangeKind::text, std::move(fileId), std::move(fileVersion), length, offset,
                     std::move(deviceId), std::move(rootId), sequence, std::move(sessionId), std::nullopt);
    co_return co_await std::move(requesting);
}

// Shared by all four range kinds. It validates the request, reuses an entry already pending for
// the same key, connects, sends one request frame and waits for the reply.
QCoro::Task<MediaRangeResponse> RemoteMedia::requestRange(
    RangeKind kind, QString fileId, std::optional<QString> fileVersion, qint64 length, qint64 offset,
    QString deviceId, QString rootId, qint64 sequence, QString sessionId, std::optional<int> priority) {
    // A range needs a start, a length and, but for text, the version of the file it is read from.
    static const std::pair<const char*, const char*> invalid[] = {
        {"invalid_media_range", "잘못된 음악 범위 요청입니다."},
        {"invalid_video_range", "The requested video byte range is invalid."},
        {"invalid_document_range", "The requested document byte range is invalid."},
        {"invalid_text_range", "The requested text byte range is invalid."}};
    // Offset 0 with length 1 passes, while length 0 or a negative offset fails. The message table
    // and the frame-type table below are both indexed by int(kind), so they must follow
    // RangeKind's order: media, video, document, text.
    if ((kind != RangeKind::text && !fileVersion) || offset < 0 || length < 1) {
        const auto& [code, message] = invalid[int(kind)];
        throw P2pException(QString::fromLatin1(code), QString::fromUtf8(message));
    }
    // The key is built only from the session id and sequence. Two requests with the same pair
    // share one reply even if their offsets or lengths differ.
    const QString key = MediaRangeReplyCache::key(sessionId, sequence);
    if (const std::shared_ptr<PendingRange> pending = m_pendingRanges.value(key)) {
        // The same range is already on its way: its reply answers this caller too.
        auto waiting = awaitRange(pending);
        co_return co_await std::move(waiting);
    }
    // The entry is inserted before the first co_await, so a caller that arrives while the
    // connection is being made already finds it and shares the reply.
    auto pending = std::make_shared<PendingRange>();
    m_pendingRanges.insert(key, pending);
    QPointer<RemoteMedia> self(this);
    // Removes the entry and its chunk buffer only while the key still maps to this request's own
    // entry. A newer request that took the key over keeps both.
    const auto forget = [self, key, pending] {
        if (self && self->m_pendingRanges.value(key) == pending) {
            self->m_pendingRanges.remove(key);
            self->m_rangeChunks.drop(key);
        }
    };
    LinkSessionPointer session;
    try {
        const bool media = kind == RangeKind::media;
        // Media may wake the peer; the other kinds take the plain connect limit.
        const LinkSessionSource sessions = m_requests.sessions();
        if (!media && sessions.connectWithoutWake) {
            auto connecting = sessions.connectWithoutWake(deviceId, rootId);
            session = co_await std::move(connecting);
        } else if (sessions.connect) {
            // Reached for media, or for other kinds when no connectWithoutWake exists. media is
            // the final argument, so that fallback passes false for the other kinds.
            auto connecting = sessions.connect(deviceId, rootId, QStringLiteral("download"),
                                               QStringLiteral("download_request"), media);
            session = co_await std::move(connecting);
        }
        // Also catches destruction of this object during connect. The catch below then calls
        // forget, which does nothing because self is null.
        if (!self || !session || !session->channelOpen()) {
            throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
        }
        if (pending->done->isDone()) {
            // Failed while the connection was being made (its connection ended meanwhile).
            forget();
            auto waiting = awaitRange(pending);
            co_return co_await std::move(waiting);
        }
        // Set before sending, so reply frames from this session match the request and
        // invalidateMediaRanges can fail it when this connection ends.
        pending->connectionId = session->connectionId;
        // The request asks for no more than the kind's limit. A reply can therefore cover fewer
        // bytes than the caller asked for.
        const qint64 limit = kind == RangeKind::media || kind == RangeKind::video
                                 ? p2p_ranges::kMediaRequestLimit
                                 : p2p_ranges::kDocumentRequestLimit;
        static const char* const types[] = {"MEDIA_RANGE_REQUEST", "VIDEO_RANGE_REQUEST",
                                            "DOCUMENT_RANGE_REQUEST", "TEXT_RANGE_REQUEST"};
        OrderedJson frame = OrderedJson::object({{"type", QString::fromLatin1(types[int(kind)])},
                                                 {"root_id", rootId},
                                                 {"file_id", fileId},
                                                 {"file_version", fileVersion},
                                                 {"offset", offset},
                                                 {"length", std::min(length, limit)},
                                                 {"session_id", sessionId},
                                                 {"sequence", sequence}});
        if (priority) {
            frame.insert("priority", *priority);
        }
        // serveMediaRange reads this field to choose the size limit of its reply.
        frame.insert("response_transport", p2p_frames::kChunkedRangeTransport);
        session->sendText(frame.toJson());
        // Recorded on every sent range, so a session can be found for closing even when no probe
        // recorded its root.
        rememberMediaSessionRoot(deviceId, sessionId, rootId);
    } catch (...) {
        forget();
        throw;
    }
    // Every exit after this point calls forget, so a timed-out or failed range leaves no entry and
    // no chunk buffer behind.
    auto waiting = awaitRange(pending);
    try {
        MediaRangeResponse response = co_await std::move(waiting);
        forget();
        co_return response;
    } catch (...) {
        forget();
        throw;
    }
}

// Several callers can await the same pending entry; each gets a copy of the same result or a
// rethrow of the same exception.
QCoro::Task<MediaRangeResponse> RemoteMedia::awaitRange(std::shared_ptr<PendingRange> pending) {
    auto waiting = P2pCompletion::wait(pending->done, m_rangeWait);
    const bool answered = co_await std::move(waiting);
    // A time-out throws without settling pending; only forget in the owning requestRange removes
    // the entry.
    if (!answered || !pending->done->isDone()) {
        throw P2pRangeTimeoutError();
    }
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
    co_return *pending->result;
}

void RemoteMedia::invalidateMediaRanges(const QString& connectionId, const P2pException& error) {
    // Players waiting on ranges of this connection learn it at once, not after their time-out.
    for (const std::shared_ptr<PendingRange>& pending : std::as_const(m_pendingRanges)) {
        // Entries still waiting for their connection have an empty connectionId, so they are not
        // matched here.
        if (pending->connectionId == connectionId) {
            pending->finish(std::nullopt, std::make_exception_ptr(error));
        }
    }
    // Partial chunk buffers of the ended connection are discarded together with its waiters.
    m_rangeChunks.dropConnection(connectionId);
    // Replies kept for this connection can never be asked for again.
    m_rangeReplies.removeOwner(connectionId);
}

void RemoteMedia::completeMediaRangeResponse(const LinkSessionPointer& session,
                                                        const QJsonObject& frame) {
    const QJsonValue sessionId = frame.value("session_id");
    const QJsonValue sequence = frame.value("sequence");
    // Malformed frames are dropped silently; the waiter then ends with a time-out.
    if (!session || !sessionId.isString() || !sequence.isDouble()) {
        return;
    }
    // sequence is read as a double and truncated to qint64, so 7.0 and 7.9 both map to sequence 7.
    const QString key = MediaRangeReplyCache::key(sessionId.toString(), qint64(sequence.toDouble()));
    const std::shared_ptr<PendingRange> pending = m_pendingRanges.value(key);
    // Another connection's frame is no reply to this request, whatever it names.
    if (!pending || pending->done->isDone() || pending->connectionId != session->connectionId) {
        return;
    }
    // A frame that fails to parse settles the request with that parse error instead of leaving it
    // to time out.
    try {
        pending->finish(readMediaRangeResponse(frame), nullptr);
    } catch (...) {
        pending->finish(std::nullopt, std::current_exception());
    }
}

void RemoteMedia::acceptMediaRangeResponseChunk(const LinkSessionPointer& session,
                                                           const QJsonObject& frame) {
    if (!session) {
        return;
    }
    // The callback returns the connection of the open request for a key, or nullopt when no
    // request is waiting or it is already settled. This lets the assembler check each chunk
    // against the request's own connection.
    const auto outcome = m_rangeChunks.accept(
        session->connectionId, frame, [this](const QString& key) -> std::optional<QString> {
            const std::shared_ptr<PendingRange> pending = m_pendingRanges.value(key);
            if (!pending || pending->done->isDone()) {
                return std::nullopt;
            }
            return pending->connectionId;
        });
    using Kind = MediaRangeChunkAssembler::Outcome::Kind;
    // The outcome's key may name no pending request; then the chunk is simply dropped.
    const std::shared_ptr<PendingRange> pending = m_pendingRanges.value(outcome.key);
    if (!pending) {
        return;
    }
    if (outcome.kind == Kind::complete) {
        pending->finish(outcome.response, nullptr);
    } else if (outcome.kind == Kind::failed) {
        pending->finish(std::nullopt, std::make_exception_ptr(P2pException(outcome.code, outcome.message)));
    }
}

// ---------------------------------------------------------------------------------------------------
// Closing sessions

LinkSessionPointer RemoteMedia::openFileSession(const QString& deviceId,
                                                                          const QString& rootId) {
    const LinkSessionSource& sessions = m_requests.sessions();
    // Returns null when the session source offers no openSession callback.
    return sessions.openSession ? sessions.openSession(deviceId, rootId) : nullptr;
}

void RemoteMedia::sendSessionClose(const QString& type, const QString& deviceId,
                                             const QString& rootId, const QString& sessionId) {
    // Only the connection of the folder the session was opened in carries it. Without one nothing is
    // opened just to close it: the answering side ended the session with that connection, and a new
    // whole-device connection may be refused outright (another account's share).
    const LinkSessionPointer session = openFileSession(deviceId, rootId);
    if (!session || !session->channelOpen()) {
        return;
    }
    // A send that throws is logged and swallowed, so closing never fails its caller.
    try {
        session->sendText(OrderedJson::object({{"type", type}, {"session_id", sessionId}}).toJson());
    } catch (...) {
        appLog((type == QLatin1String("VIDEO_SESSION_STOP") ? QStringLiteral("[VIDEO_SESSION]")
                                                            : QStringLiteral("[MEDIA_SESSION]")) +
               QStringLiteral(" ignored best-effort close error: ") + p2pErrorText(std::current_exception()));
    }
}

QCoro::Task<> RemoteMedia::closeMediaSession(QString deviceId, QString sessionId) {
    // Sends nothing for a session whose root was never recorded or has already been taken, so a
    // second close of the same id is silent.
    if (const std::optional<QString> rootId =
            takeSessionRoot(m_mediaSessionRoots, sessionRootKey(deviceId, sessionId))) {
        sendSessionClose(QStringLiteral("MEDIA_SESSION_CLOSE"), deviceId, *rootId, sessionId);
    }
    co_return;
}

QCoro::Task<> RemoteMedia::closeVideoSession(QString deviceId, QString rootId, QString sessionId) {
    // The video close uses the root the caller passes. It therefore sends even when no root was
    // recorded, and it still drops any recorded one.
    m_mediaSessionRoots.remove(sessionRootKey(deviceId, sessionId));
    sendSessionClose(QStringLiteral("VIDEO_SESSION_STOP"), deviceId, rootId, sessionId);
    co_return;
}

QCoro::Task<> RemoteMedia::closeDocumentSession(QString deviceId, QString sessionId) {
    if (const std::optional<QString> rootId =
            takeSessionRoot(m_mediaSessionRoots, sessionRootKey(deviceId, sessionId))) {
        sendSessionClose(QStringLiteral("DOCUMENT_SESSION_CLOSE"), deviceId, *rootId, sessionId);
    }
    co_return;
}

QCoro::Task<> RemoteMedia::closeTextSession(QString deviceId, QString sessionId) {
    if (const std::optional<QString> rootId =
            takeSessionRoot(m_mediaSessionRoots, sessionRootKey(deviceId, sessionId))) {
        sendSessionClose(QStringLiteral("TEXT_SESSION_CLOSE"), deviceId, *rootId, sessionId);
    }
    co_return;
}

QCoro::Task<> RemoteMedia::reconnectPeer(QString deviceId, std::optional<QString> scope) {
    // Passes the device and the optional scope to m_requests unchanged.
    auto reconnecting = m_requests.reconnectPeer(std::move(deviceId), std::move(scope));
    co_await std::move(reconnecting);
}

}  // namespace pelmar
