// The answering side of byte ranges: one priority queue for every peer with four serving slots, the
// reply cache, the reads themselves and the frames that close a playback, document or text session.
#include "files/remote_media.h"

#include <QCoroTimer>
#include <QFile>
#include <QPointer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/ordered_json.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/remote_file_protocol.h"


namespace pelmar {

namespace {

// Serves the byte ranges that peers ask for and handles their session-close frames. Each incoming
// range frame enters m_rangeQueue with a clamped priority. drainMediaRangeQueue starts
// runMediaRange while fewer than kMaxRangesInFlight ranges run, and each finished run frees its
// slot and drains again. serveMediaRange checks the link session's rights and folder scope,
// answers from m_rangeReplies when the same connection asks again for a session and sequence, and
// otherwise resolves, reads and caches the range before sendMediaRangeResponse sends it whole or
// in chunk frames. When a link session ends, its waiting ranges fail and every media session it
// opened is closed.
QCoro::Task<QByteArray> readFileRange(QString path, qint64 offset, qint64 length) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw P2pException("file_read_failed", file.errorString());
    }
    if (!file.seek(offset)) {
        throw P2pException("file_read_failed", file.errorString());
    }
    // read can return fewer bytes than length at the end of the file. A null result counts as an
    // error only when the device reports one, so an empty read at the end still succeeds.
    QByteArray bytes = file.read(length);
    if (bytes.isNull() && length > 0 && file.error() != QFileDevice::NoError) {
        throw P2pException("file_read_failed", file.errorString());
    }
    co_return bytes;  // the file closes with `file`, also when the read failed
}

// A frame's integer: a JSON number without a fraction.
qint64 requireFrameInteger(const QJsonObject& frame, const QString& key) {
    return json::requireInteger(frame, key);
}

}  // namespace

void RemoteMedia::enqueueMediaRange(LinkSessionPointer session, QJsonObject frame) {
    // clampMediaRangePriority turns the frame's priority value into the int the queue orders by,
    // whether or not the frame has one.
    const int priority = clampMediaRangePriority(frame.value("priority"));
    m_rangeQueue.push(PrioritizedMediaRequest{std::move(session), std::move(frame), priority});
    // Draining at once starts the request immediately when a slot is free.
    drainMediaRangeQueue();
}

void RemoteMedia::drainMediaRangeQueue() {
    while (m_rangesInFlight < p2p_ranges::kMaxRangesInFlight && !m_rangeQueue.isEmpty()) {
        // The slot is counted before the run starts. runMediaRange is not awaited, so the loop
        // only starts tasks and keeps going while slots remain.
        ++m_rangesInFlight;
        runMediaRange(m_rangeQueue.takeFirst());
    }
}

QCoro::Task<> RemoteMedia::runMediaRange(PrioritizedMediaRequest request) {
    QPointer<RemoteMedia> self(this);
    try {
        auto serving = serveMediaRange(std::move(request.session), std::move(request.frame));
        co_await std::move(serving);
    } catch (...) {
        // Errors are logged, not rethrown, because nothing awaits this task.
        appLog(QStringLiteral("[MEDIA_RANGE] serving failed: ") + p2pErrorText(std::current_exception()));
    }
    // The slot is given back whatever happened.
    if (self) {
        --m_rangesInFlight;
        drainMediaRangeQueue();
    }
}

QCoro::Task<> RemoteMedia::serveMediaRange(LinkSessionPointer session, QJsonObject frame) {
    QPointer<RemoteMedia> self(this);
    // By the end of the try block either reply is set or failure holds the error text; the
    // fallback below builds the error frame from that text.
    std::optional<QJsonObject> reply;
    QString failure;
    try {
        const QString sessionId = json::requireString(frame, "session_id");
        const qint64 sequence = requireFrameInteger(frame, "sequence");
        const QString key = MediaRangeReplyCache::key(sessionId, sequence);
        // A null session gets no reply at all, because sendMediaRangeResponse returns early
        // without a session. A root_id is checked only when the session has a scope.
        if (!session || !session->canView || !session->active() ||
            (session->scope && frame.value("root_id") != QJsonValue(*session->scope))) {
            throw P2pException(p2p_ranges::kForbiddenCode, p2p_ranges::kForbiddenMessage);
        }
        const QString owner = session->connectionId;
        // The cache is looked up per owner connection, so the same sequence from another
        // connection is read again. A cached reply is resent without checking the file version
        // again.
        if (std::optional<QJsonObject> cached = m_rangeReplies.find(owner, key)) {
            auto sending = sendMediaRangeResponse(session, std::move(*cached));
            co_await std::move(sending);
            co_return;
        }
        if (!m_requests.provider()) {
            throw P2pException("operation_failed", "This PC does not serve files.");
        }
        const SyncCoreResolvedFile file = m_requests.provider()->resolveMediaRange(frame, owner);
        // A reply is built only for the exact version the requester named; any difference from the
        // resolved file's hash is refused.
        if (json::optionalString(frame, "file_version") != file.hash) {
            throw P2pException("file_version_changed", p2p_ranges::kAudioVersionChangedMessage);
        }
        // The offset is capped at the file size first: 5000 on a 4000-byte file becomes 4000 and
        // gives an empty eof reply instead of an error. Only a negative offset fails.
        const qint64 start = std::min(requireFrameInteger(frame, "offset"), file.size);
        if (start < 0) {
            throw P2pException("invalid_media_range", "The range starts before the file.");
        }
        const qint64 limit = mediaRangeResponseLimit(json::optionalString(frame, "response_transport"));
        // The length is truncated to an integer and clamped to 1..limit, so 0 becomes 1. The limit
        // depends on the transport the requester named.
        const qint64 length = std::clamp(json::requireTruncatedNumber(frame, "length"), qint64(1), limit);
        // Trims to what is left of the file: offset 3900 with length 500 on a 4000-byte file reads
        // 100 bytes, provided the limit allows 500.
        const qint64 wanted = std::min(length, file.size - start);
        QByteArray bytes;
        if (wanted > 0) {
            // m_rangeReader, when set, replaces the direct file read.
            auto reading = m_rangeReader ? m_rangeReader(file.path, start, wanted)
                                         : readFileRange(file.path, start, wanted);
            bytes = co_await std::move(reading);
        }
        // If the object is gone after the read, nothing is cached or sent.
        if (!self) {
            co_return;
        }
        // The checksum is computed over the raw bytes before Base64 encoding. eof is true once the
        // read reaches the file's size.
        QJsonObject built{{"type", "MEDIA_RANGE_RESPONSE"},
                          {"session_id", sessionId},
                          {"sequence", sequence},
                          {"offset", start},
                          {"checksum", qint64(frameCrc32(bytes))},
                          {"data", QString::fromLatin1(bytes.toBase64())},
                          {"eof", start + bytes.size() >= file.size}};
        // Only successful replies are cached; error replies are built again every time.
        m_rangeReplies.insert(owner, key, built);
        reply = std::move(built);
    } catch (...) {
        failure = p2pErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    if (!reply) {
        // The error frame echoes the request's session_id, sequence and offset exactly as they
        // arrived, so the requester can match it to its pending range.
        reply = QJsonObject{{"type", "MEDIA_RANGE_RESPONSE"},
                            {"session_id", frame.value("session_id")},
                            {"sequence", frame.value("sequence")},
                            {"offset", frame.value("offset")},
                            {"checksum", 0},
                            {"data", QString()},
                            {"eof", true},
                            {"error", failure}};
    }
    auto sending = sendMediaRangeResponse(session, std::move(*reply));
    co_await std::move(sending);
}

QCoro::Task<> RemoteMedia::sendMediaRangeResponse(LinkSessionPointer session, QJsonObject frame) {
    if (!session || !session->channelOpen()) {
        co_return;
    }
    const OrderedJson whole = OrderedJson::object({{"type", frame.value("type")},
                                                   {"session_id", frame.value("session_id")},
                                                   {"sequence", frame.value("sequence")},
                                                   {"offset", frame.value("offset")},
                                                   {"checksum", frame.value("checksum")},
                                                   {"data", frame.value("data")},
                                                   {"eof", frame.value("eof")}});
    // whole is copied so that error is added only to the single-frame form; chunk frames never
    // carry it.
    OrderedJson single = whole;
    if (frame.contains("error")) {
        single.insert("error", frame.value("error"));
    }
    const QByteArray text = single.toJson();
    // Frames up to kRpcChunkThreshold bytes go out whole; larger ones are split again from the
    // decoded data.
    if (text.size() <= p2p_frames::kRpcChunkThreshold) {
        session->sendText(text);
        co_return;
    }
    const QList<QByteArray> pieces =
        splitRpcResponseBytes(QByteArray::fromBase64(frame.value("data").toString().toLatin1()));
    for (qsizetype index = 0; index < pieces.size(); ++index) {
        // Waits in steps while the channel's buffer is above the threshold. A session without
        // bufferedAmount is never throttled.
        while (session->channelOpen() && session->bufferedAmount &&
               session->bufferedAmount() > p2p_frames::kChannelBufferThreshold) {
            auto waiting = QCoro::sleepFor(p2p_frames::kReplySenderWaitStep);
            co_await std::move(waiting);
        }
        // If the channel closes in the middle of a series, the remaining chunks are not sent.
        if (!session->channelOpen()) {
            co_return;
        }
        session->sendText(OrderedJson::object({{"type", "MEDIA_RANGE_RESPONSE_CHUNK"},
                                               {"session_id", frame.value("session_id")},
                                               {"sequence", frame.value("sequence")},
                                               {"offset", frame.value("offset")},
                                               {"checksum", frame.value("checksum")},
                                               {"eof", frame.value("eof")},
                                               {"chunk_index", qint64(index)},
                                               {"chunk_count", qint64(pieces.size())},
                                               {"data", QString::fromLatin1(pieces[index].toBase64())}})
                              .toJson());
        // Index k yields when k + 1 is a multiple of kChunksBetweenYields, except after the last
        // chunk. The zero sleep lets the event loop run between bursts.
        if (index % p2p_frames::kChunksBetweenYields == p2p_frames::kChunksBetweenYields - 1 &&
            index + 1 < pieces.size()) {
            auto yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await std::move(yielding);
        }
    }
}

void RemoteMedia::handleMediaSessionClose(const LinkSessionPointer& session, const QJsonObject& frame) {
    if (!session || !session->canView) {
        return;
    }
    const QJsonValue sessionId = frame.value("session_id");
    if (!sessionId.isString()) {
        return;
    }
    const QString id = sessionId.toString();
    // Ids are chosen by peers: a close of an id this connection did not open would end another
    // peer's playback.
    if (!session->openMediaSessions || !session->openMediaSessions->remove(id)) {
        return;
    }
    // Cached replies for the closed session on this connection are dropped before the provider
    // closes it.
    m_rangeReplies.removeSession(session->connectionId, id);
    // Without a provider, only the local bookkeeping is undone.
    if (m_requests.provider()) {
        m_requests.provider()->closePeerMediaSession(id, session->connectionId, session->peerDeviceId);
    }
}

// ---------------------------------------------------------------------------------------------------
// Construction and the end of a session

RemoteMedia::RemoteMedia(FrameHandlers& frames, RemoteFileProtocol& requests, QObject* parent)
    : QObject(parent), m_requests(requests) {
    // Each handler holds only a QPointer, so frames that arrive after destruction are dropped.
    QPointer<RemoteMedia> self(this);
    // Range requests are only queued here. The handler returns at once, and serving runs later in
    // runMediaRange.
    frames.registerFrameHandler(mediaRangeRequestTypes(),
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->enqueueMediaRange(std::move(session), std::move(frame));
                                    }
                                    co_return;
                                });
    frames.registerFrameHandler({QStringLiteral("MEDIA_RANGE_RESPONSE")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->completeMediaRangeResponse(session, frame);
                                    }
                                    co_return;
                                });
    frames.registerFrameHandler({QStringLiteral("MEDIA_RANGE_RESPONSE_CHUNK")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->acceptMediaRangeResponseChunk(session, frame);
                                    }
                                    co_return;
                                });
    frames.registerFrameHandler(mediaSessionCloseTypes(),
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->handleMediaSessionClose(session, frame);
                                    }
                                    co_return;
                                });
    // On every session end, the connection's waiting ranges fail first, and then its open media
    // sessions are closed.
    frames.registerSessionEndHandler([self](const LinkSession& session, const P2pException& error) {
        if (self) {
            self->invalidateMediaRanges(session.connectionId, error);
            self->closePeerMediaSessions(session);
        }
    });
}

RemoteMedia::~RemoteMedia() = default;

void RemoteMedia::closePeerMediaSessions(const LinkSession& session) {
    // One that fails to close does not keep the others open.
    const QSet<QString> mediaSessions = std::exchange(*session.openMediaSessions, {});
    for (const QString& mediaSession : mediaSessions) {
        DesktopP2pFileProvider* provider = m_requests.provider();
        if (provider == nullptr) {
            // With no provider the ids are still cleared, but nothing is closed.
            break;
        }
        try {
            provider->closePeerMediaSession(mediaSession, session.connectionId, session.peerDeviceId);
        } catch (...) {
            appLog(QStringLiteral("[MEDIA_SESSION] cleanup failed session=%1: %2")
                       .arg(mediaSession, p2pErrorText(std::current_exception())));
        }
    }
}

}  // namespace pelmar
