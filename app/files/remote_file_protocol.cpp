// The requesting side of operation requests: one "rpc_request" per attempt on a session of the right
// scope, replies whole or in chunks, time-outs and retries with a fresh connection, and the typed
// operations that list another device's roots and entries, push sync batches and fetch images.
#include "files/remote_file_protocol.h"

#include <QCoroTimer>
#include <QPointer>
#include <QJsonArray>
#include <QJsonDocument>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/p2p_data_channel_service.h"

namespace pelmar {

namespace {

// Message of the time-out failure thrown by `requestOnce`.
const QString kPeerTimeoutMessage = QStringLiteral("원격 기기가 응답하지 않습니다.");
const QString kConnectionInterruptedMessage = QStringLiteral("The remote connection closed. Reconnecting...");

// A present "root_id" decides on its own, even when it is not a string: {"root_id": 5, "rootId":
// "a"} gives no scope. Only an absent "root_id" falls back to "rootId".
std::optional<QString> requestScope(const QJsonObject& arguments) {
    const QJsonValue rootId = arguments.value("root_id");
    if (!json::isAbsent(rootId)) {
        return rootId.isString() ? std::optional(rootId.toString()) : std::nullopt;
    }
    const QJsonValue fallback = arguments.value("rootId");
    return fallback.isString() ? std::optional(fallback.toString()) : std::nullopt;
}

}  // namespace

// One outstanding request. The waiter and the reply handlers share it. `connectionId` lets a
// connection's end fail exactly the requests sent on it.
struct RemoteFileProtocol::PendingRpc {
    std::shared_ptr<P2pCompletion> done = std::make_shared<P2pCompletion>();
    QString connectionId;
    std::optional<QJsonObject> result;
    std::exception_ptr error;

    // The first outcome wins. A late reply after a failure, or a failure after a reply, cannot
    // overwrite what the waiter reads.
    void finish(std::optional<QJsonObject> value, std::exception_ptr failure) {
        if (done->isDone()) {
            return;
        }
        result = std::move(value);
        error = std::move(failure);
        done->complete(true);
    }
};

RemoteFileProtocol::RemoteFileProtocol(FrameHandlers& frames, LinkSessionSource sessions,
                                       DesktopP2pFileProvider* provider, QObject* parent)
    : QObject(parent), m_provider(provider), m_sessions(std::move(sessions)) {
    // The handlers stay in the link's frame table, which may outlive this object. Each one checks
    // the guarded pointer and does nothing once this object is destroyed.
    QPointer<RemoteFileProtocol> self(this);
    frames.registerFrameHandler({QStringLiteral("rpc_request")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (!self) {
                                        co_return;
                                    }
                                    auto handling = self->handleRpcRequest(std::move(session), std::move(frame));
                                    co_await std::move(handling);
                                });
    frames.registerFrameHandler({QStringLiteral("rpc_response")},
                                [self](LinkSessionPointer, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->completeRpcResponse(frame);
                                    }
                                    co_return;
                                });
    frames.registerFrameHandler({QStringLiteral("rpc_response_chunk")},
                                [self](LinkSessionPointer session, QJsonObject frame) -> QCoro::Task<> {
                                    if (self) {
                                        self->acceptRpcResponseChunk(session, frame);
                                    }
                                    co_return;
                                });
    // A connection's end fails every request that is still waiting on it, with the session's
    // error, and drops that connection's partial chunked replies.
    frames.registerSessionEndHandler([self](const LinkSession& session, const P2pException& error) {
        if (self) {
            self->endConnection(session.connectionId, error);
        }
    });
}

RemoteFileProtocol::~RemoteFileProtocol() = default;

void RemoteFileProtocol::useRpcResponseTimeout(
    std::function<std::chrono::milliseconds(const QString&, bool)> timeout) {
    m_rpcTimeout = std::move(timeout);
}

// A retry goes out on a fresh connection. These three video operations get a single attempt (see
// `requestMaxAttempts`).
bool RemoteFileProtocol::isSessionBoundOperation(const QString& operation) {
    return operation == "VIDEO_SEGMENT_REQUEST" || operation == "VIDEO_TRANSCODE_START" ||
           operation == "VIDEO_TRANSCODE_STOP";
}

// Listing roots or entries gets 2 attempts, other operations 3, and a resilient request 3 even for
// listings. Session-bound operations get 1 attempt in every case.
int RemoteFileProtocol::requestMaxAttempts(const QString& operation, bool resilient) {
    if (isSessionBoundOperation(operation)) {
        return 1;
    }
    if (resilient) {
        return 3;
    }
    return operation == "roots.list" || operation == "entries.list" ? 2 : 3;
}

std::chrono::milliseconds RemoteFileProtocol::responseTimeout(const QString& operation,
                                                                       bool recursiveListing) {
    using namespace std::chrono_literals;
    // Tested before the plain listing case, which would otherwise give a recursive listing only 10
    // seconds.
    if (operation == "entries.list" && recursiveListing) {
        return 90s;
    }
    if (operation == "VIDEO_TRANSCODE_START") {
        return 45s;
    }
    if (operation == "VIDEO_SEGMENT_REQUEST") {
        return 40s;
    }
    if (operation == "roots.list" || operation == "entries.list") {
        return 10s;
    }
    return 30s;
}

// The order of the tests decides mixed names. "THUMBNAIL_SAVE" reads as "preview", because the
// preview words are tested before "SAVE". "IMAGE_ORIGINAL_REQUEST" matches no word and reads as
// "download".
QString RemoteFileProtocol::pendingOperation(const QString& operation) {
    if (operation == "roots.list" || operation == "entries.list") {
        return QStringLiteral("browse");
    }
    for (const char* word : {"THUMBNAIL", "PREVIEW", "PROBE"}) {
        if (operation.contains(QLatin1String(word))) {
            return QStringLiteral("preview");
        }
    }
    if (operation.contains(QLatin1String("SAVE")) || operation.contains(QLatin1String("EDIT"))) {
        return QStringLiteral("edit");
    }
    return QStringLiteral("download");
}

QCoro::Task<QJsonObject> RemoteFileProtocol::request(QString deviceId, QString operation,
                                                         QJsonObject arguments, bool resilient) {
    const int attempts = requestMaxAttempts(operation, resilient);
    const std::optional<QString> scope = requestScope(arguments);
    QPointer<RemoteFileProtocol> self(this);
    // Only retryable connection errors loop. Any other failure is rethrown unchanged. When the
    // attempts run out, the normalized connection failure is thrown instead. With 3 attempts, the
    // waits after failed attempts 1 and 2 are 250 and 500 ms.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto once = requestOnce(deviceId, operation, arguments, resilient);
            co_return co_await std::move(once);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isRetryableP2pConnectionError(failure)) {
            std::rethrow_exception(failure);
        }
        if (attempt >= attempts) {
            throw normalizedP2pConnectionFailure(failure);
        }
        if (!self) {
            std::rethrow_exception(failure);
        }
        appLog(QStringLiteral("[P2P_RPC] stale connection peer=%1 operation=%2 attempt=%3; reconnecting")
                   .arg(deviceId, operation)
                   .arg(attempt));
        // Copied so that the awaited callbacks stay alive if this object is destroyed while the
        // reconnect runs.
        const LinkSessionSource sessions = m_sessions;
        if (sessions.reconnect) {
            auto reconnecting = sessions.reconnect(deviceId, scope);
            co_await std::move(reconnecting);
        }
        // Signaling is restarted only for terminal state errors, and only from the second failed
        // attempt on. A single stale connection is handled by the reconnect alone.
        if (self && isTerminalP2pStateError(failure) && attempt >= 2 && sessions.restartSignaling) {
            auto signaling = sessions.restartSignaling();
            co_await std::move(signaling);
        }
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(250 * attempt));
        co_await std::move(pause);
        // Checked after the pause as well, since this object may have been destroyed while it
        // waited.
        if (!self) {
            std::rethrow_exception(failure);
        }
    }
}

QCoro::Task<QJsonObject> RemoteFileProtocol::requestOnce(QString deviceId, QString operation,
                                                             QJsonObject arguments, bool resilient) {
    QPointer<RemoteFileProtocol> self(this);
    LinkSessionPointer session;
    if (m_sessions.connect) {
        auto connecting = m_sessions.connect(deviceId, requestScope(arguments), pendingOperation(operation),
                                             operation, resilient);
        session = co_await std::move(connecting);
    }
    // A missing session, or this object gone while connecting, reads as an interrupted connection.
    // `request` can then retry that failure.
    if (!self || !session) {
        throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
    }
    const QString requestId = newRequestId();
    // Registered under a fresh id before the frame goes out, so the reply or the connection's end
    // finds it whenever it arrives.
    auto pending = std::make_shared<PendingRpc>();
    pending->connectionId = session->connectionId;
    m_pendingRpcs.insert(requestId, pending);
    if (!session->channelOpen()) {
        m_pendingRpcs.remove(requestId);
        throw P2pException(p2p_errors::kConnectionInterrupted, kConnectionInterruptedMessage);
    }
    const QByteArray frame = rpcRequestFrame(requestId, operation, arguments);
    if (frame.size() > p2p_frames::kChannelMessageLimit) {
        // The channel would refuse it and close, and every retry would end the same way: it fails
        // here instead, with the session left open for everything else.
        m_pendingRpcs.remove(requestId);
        appLog(QStringLiteral("[P2P_RPC] request too large peer=%1 operation=%2 bytes=%3")
                   .arg(deviceId, operation)
                   .arg(frame.size()));
        throw P2pException(p2p_frames::kRequestTooLargeCode, p2p_frames::kRequestTooLargeMessage);
    }
    try {
        // A send that throws leaves no entry behind; the exception goes to `request`, which
        // decides on a retry.
        session->sendText(frame);
    } catch (...) {
        m_pendingRpcs.remove(requestId);
        throw;
    }
    const bool recursive = arguments.value("recursive") == QJsonValue(true);
    // A time-out function installed through `useRpcResponseTimeout` replaces the fixed table of
    // `responseTimeout`.
    const std::chrono::milliseconds limit =
        m_rpcTimeout ? m_rpcTimeout(operation, recursive) : responseTimeout(operation, recursive);
    auto waiting = P2pCompletion::wait(pending->done, limit);
    const bool answered = co_await std::move(waiting);
    // On a time-out, the entry is removed only if it is still this request's own, and any chunks
    // already buffered for it are dropped. A reply that arrives later then finds nothing and is
    // ignored.
    if (!answered || !pending->done->isDone()) {
        if (self) {
            if (m_pendingRpcs.value(requestId) == pending) {
                m_pendingRpcs.remove(requestId);
            }
            m_rpcChunks.dropRequest(requestId);
        }
        throw P2pException(p2p_errors::kPeerTimeout, kPeerTimeoutMessage);
    }
    // Set by an error reply, a failed chunked reply, or the connection's end.
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
    co_return *pending->result;
}

void RemoteFileProtocol::completeRpcResponse(const QJsonObject& frame) {
    const QJsonValue id = frame.value("id");
    if (!id.isString()) {
        return;
    }
    // `take` removes the entry, so a second reply with the same id finds nothing.
    const std::shared_ptr<PendingRpc> pending = m_pendingRpcs.take(id.toString());
    if (!pending) {
        return;  // late, repeated or never asked for
    }
    const QJsonValue error = frame.value("error");
    // A non-string error is written as compact JSON inside a one-element array: {"code":1} becomes
    // the message [{"code":1}].
    if (!error.isUndefined() && !error.isNull()) {
        pending->finish(
            std::nullopt,
            std::make_exception_ptr(P2pException(
                "remote_error",
                error.isString()
                    ? error.toString()
                    : QString::fromUtf8(QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact)))));
        return;
    }
    // A "result" that is missing or not an object completes the request with an empty object.
    pending->finish(frame.value("result").toObject(), nullptr);
}

void RemoteFileProtocol::acceptRpcResponseChunk(const LinkSessionPointer& session, const QJsonObject& frame) {
    if (!session) {
        return;
    }
    // The assembler is told which connection each waiting request went out on. A completed reply
    // then takes the same path as a single-frame reply.
    const auto outcome = m_rpcChunks.accept(
        session->connectionId, frame, [this](const QString& requestId) -> std::optional<QString> {
            const auto pending = m_pendingRpcs.value(requestId);
            return pending ? std::optional(pending->connectionId) : std::nullopt;
        });
    using Kind = RpcResponseChunkAssembler::Outcome::Kind;
    if (outcome.kind == Kind::complete) {
        completeRpcResponse(outcome.reply);
    } else if (outcome.kind == Kind::failed) {
        // The id comes from the chunk frame itself. The request fails only if an entry with that
        // id still waits.
        failRpc(frame.value("id").toString(), outcome.message);
    }
}

void RemoteFileProtocol::failRpc(const QString& requestId, const QString& message) {
    const std::shared_ptr<PendingRpc> pending = m_pendingRpcs.take(requestId);
    if (pending) {
        pending->finish(std::nullopt, std::make_exception_ptr(P2pException("rpc_response_failed", message)));
    }
}

void RemoteFileProtocol::endConnection(const QString& connectionId,
                                                      const P2pException& error) {
    // Each entry is erased before it is finished, so nothing that runs during `finish` can find it
    // again.
    for (auto it = m_pendingRpcs.begin(); it != m_pendingRpcs.end();) {
        if (it.value()->connectionId == connectionId) {
            const std::shared_ptr<PendingRpc> pending = it.value();
            it = m_pendingRpcs.erase(it);
            pending->finish(std::nullopt, std::make_exception_ptr(error));
        } else {
            ++it;
        }
    }
    m_rpcChunks.dropConnection(connectionId);
}

// ---------------------------------------------------------------------------------------------------
// Typed operations

QCoro::Task<QJsonObject> RemoteFileProtocol::requestDuplicateFingerprints(QString deviceId, QString rootId) {
    auto requesting = request(deviceId, QStringLiteral("DUPLICATE_FINGERPRINT_REQUEST"),
                              QJsonObject{{"device_id", deviceId}, {"root_id", rootId}});
    co_return co_await std::move(requesting);
}

QCoro::Task<QList<RemoteRoot>> RemoteFileProtocol::listRoots(QString deviceId, bool resilient) {
    // Goes through `request`, so a listing gets 2 attempts unless it is resilient, and 10 seconds
    // per attempt.
    auto requesting = request(deviceId, "roots.list", QJsonObject(), resilient);
    const QJsonObject reply = co_await std::move(requesting);
    const QJsonValue roots = reply.value("roots");
    // A reply without a roots array, or with any item that is not an object, fails the whole call;
    // no partial list is returned.
    if (!roots.isArray()) {
        throw JsonTypeError(QStringLiteral("The roots reply has no list of roots."));
    }
    QList<RemoteRoot> out;
    for (const QJsonValue& item : roots.toArray()) {
        if (!item.isObject()) {
            throw JsonTypeError(QStringLiteral("A root of the roots reply is not an object."));
        }
        out.append(RemoteRoot::fromJson(item.toObject()));
    }
    co_return out;
}

QCoro::Task<QList<RemoteEntry>> RemoteFileProtocol::listEntries(QString path, QString deviceId,
                                                                   bool recursive, QString rootId,
                                                                   bool includeLocation, bool resilient) {
    // "search" is sent as an explicit null. A recursive listing gets 90 seconds per attempt.
    const QJsonObject arguments{{"rootId", rootId},
                                {"path", path},
                                {"recursive", recursive},
                                {"search", QJsonValue::Null},
                                {"includeLocation", includeLocation}};
    auto requesting = request(deviceId, "entries.list", arguments, resilient);
    const QJsonObject reply = co_await std::move(requesting);
    const QJsonValue entries = reply.value("entries");
    if (!entries.isArray()) {
        throw JsonTypeError(QStringLiteral("The entries reply has no list of entries."));
    }
    QList<RemoteEntry> out;
    for (const QJsonValue& item : entries.toArray()) {
        if (!item.isObject()) {
            throw JsonTypeError(QStringLiteral("An entry of the entries reply is not an object."));
        }
        out.append(RemoteEntry::fromJson(item.toObject()));
    }
    co_return out;
}

QByteArray RemoteFileProtocol::rpcRequestFrame(const QString& requestId, const QString& operation,
                                                  const QJsonObject& arguments) {
    // The four keys every operation frame carries. `syncBatchChangesThatFit` measures with this
    // same builder.
    return OrderedJson::object({{"type", "rpc_request"},
                                {"id", requestId},
                                {"operation", operation},
                                {"arguments", QJsonValue(arguments)}})
        .toJson();
}

qsizetype RemoteFileProtocol::syncBatchChangesThatFit(const SyncBatchInfo& batch,
                                                         const QString& rootId) const {
    // The frame without changes, under an id longer than any `_id` gives, and then each change as it
    // is written inside the list, with the comma before every change after the first.
    SyncBatchInfo empty = batch;
    empty.changes.clear();
    const QJsonObject arguments{{"rootId", rootId}, {"syncBatch", empty.toJson().toJsonValue()}};
    // The 40 nines stand in for the request id while measuring, so that the real id, which is
    // shorter, can only make the frame smaller than measured.
    qsizetype size = rpcRequestFrame(QString(40, u'9'), QStringLiteral("SYNC_BATCH_PUSH"), arguments).size();
    qsizetype fitting = 0;
    // Example: for an empty frame of B bytes and changes of 300 bytes each, the running sizes are
    // B+300, B+601 and B+902. The count stops before the first change that crosses the limit.
    // Later, smaller changes are never tried, and 0 is returned when even the first change does
    // not fit.
    for (const SyncChangeInfo& change : batch.changes) {
        size +=
            QJsonDocument(change.toJson().toJsonValue().toObject()).toJson(QJsonDocument::Compact).size() +
            (fitting > 0 ? 1 : 0);
        if (size > p2p_frames::kRequestFrameLimit) {
            break;
        }
        ++fitting;
    }
    return fitting;
}

QCoro::Task<qint64> RemoteFileProtocol::pushSyncBatch(SyncBatchInfo batch, QString deviceId,
                                                         QString rootId) {
    QPointer<RemoteFileProtocol> self(this);
    const QJsonObject arguments{{"rootId", rootId}, {"syncBatch", batch.toJson().toJsonValue()}};
    auto requesting = request(deviceId, "SYNC_BATCH_PUSH", arguments);
    const QJsonObject reply = co_await std::move(requesting);
    const QString remoteRoot = json::requireString(reply, "remoteRootId");
    const qint64 accepted = json::requireTruncatedNumber(reply, "acceptedThroughSequence");
    // The remote root is cached under "deviceId:rootId" only while this object exists. The
    // accepted sequence is returned either way.
    if (self) {
        self->m_remoteSyncRoots.insert(deviceId + QLatin1Char(':') + rootId, remoteRoot);
    }
    co_return accepted;
}

QCoro::Task<QString> RemoteFileProtocol::remoteSyncRoot(QString collectionId, QString rootId,
                                                            QString deviceId) {
    // The key holds no collection id, so a cached root is returned whatever `collectionId` is.
    // Only a cache miss sends "SYNC_ROOT_RESOLVE".
    const QString key = deviceId + QLatin1Char(':') + rootId;
    if (const auto cached = m_remoteSyncRoots.constFind(key); cached != m_remoteSyncRoots.constEnd()) {
        co_return *cached;
    }
    QPointer<RemoteFileProtocol> self(this);
    auto requesting =
        request(deviceId, "SYNC_ROOT_RESOLVE", {{"rootId", rootId}, {"collectionId", collectionId}});
    const QJsonObject reply = co_await std::move(requesting);
    const QString remoteRoot = json::requireString(reply, "remoteRootId");
    if (self) {
        m_remoteSyncRoots.insert(key, remoteRoot);
    }
    co_return remoteRoot;
}

QCoro::Task<RemoteImagePayload> RemoteFileProtocol::requestImage(RemoteEntry entry, QString deviceId,
                                                                    int quality, int height, int width,
                                                                    QString rootId,
                                                                    RemoteImageRequestType type) {
    // Directories, and entries without a file version, fail before anything is sent.
    if (entry.isDirectory() || !entry.hash) {
        throw P2pException("invalid_image_entry", "이미지 파일과 파일 버전이 필요합니다.");
    }
    // An id of this image request inside the arguments. It is separate from the operation frame's
    // own id, and the reply must echo it back.
    const QString requestId = newRequestId();
    const QJsonObject arguments{{"root_id", rootId},
                                {"file_id", entry.relativePath},
                                {"file_version", *entry.hash},
                                {"requested_width", width},
                                {"requested_height", height},
                                {"quality", quality},
                                {"request_id", requestId},
                                {"mime_type", entry.mimeType ? QJsonValue(*entry.mimeType) : QJsonValue()}};
    auto requesting = request(deviceId, remoteImageRequestOperation(type), arguments);
    const QJsonObject reply = co_await std::move(requesting);
    // A reply for another request or another file version is refused, so a stale image never
    // passes as the current one.
    if (reply.value("request_id") != QJsonValue(requestId) ||
        reply.value("file_version") != QJsonValue(*entry.hash)) {
        throw P2pException("image_response_mismatch",
                           "사진 응답의 요청 ID 또는 파일 버전이 일치하지 않습니다.");
    }
    json::requireString(reply, "file_id");
    json::checkOptionalString(reply, "mime_type");
    // Any invalid Base64 aborts the decoding, and the call fails with a format error.
    const auto bytes = QByteArray::fromBase64Encoding(json::requireString(reply, "bytes").toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) {
        throw FormatError(QStringLiteral("The image reply's bytes are not Base64."));
    }
    RemoteImagePayload payload;
    payload.bytes = bytes.decoded;
    payload.width = json::requireTruncatedNumber(reply, "width");
    payload.height = json::requireTruncatedNumber(reply, "height");
    // A missing capture time reads as 0.
    payload.capturedAtMs = json::optionalTruncatedNumber(reply, "captured_at_ms").value_or(0);
    co_return payload;
}

// Asks for the original at zero size and full quality only to learn whether the peer accepts this
// file version. The reply is not used; a failure propagates as the exception.
QCoro::Task<> RemoteFileProtocol::validateImageOriginal(RemoteEntry entry, QString deviceId,
                                                           QString rootId) {
    if (!entry.hash) {
        throw P2pException("missing_file_version", "파일 버전이 없습니다.");
    }
    const QJsonObject arguments{{"root_id", rootId},           {"file_id", entry.relativePath},
                                {"file_version", *entry.hash}, {"requested_width", 0},
                                {"requested_height", 0},       {"quality", 100},
                                {"request_id", newRequestId()}};
    auto requesting = request(deviceId, "IMAGE_ORIGINAL_REQUEST", arguments);
    co_await std::move(requesting);
}

// Does nothing when the session source has no reconnect callback.
QCoro::Task<> RemoteFileProtocol::reconnectPeer(QString deviceId, std::optional<QString> scope) {
    const LinkSessionSource sessions = m_sessions;
    if (sessions.reconnect) {
        auto reconnecting = sessions.reconnect(std::move(deviceId), std::move(scope));
        co_await std::move(reconnecting);
    }
}

QCoro::Task<> RemoteFileProtocol::restartSignaling() {
    const LinkSessionSource sessions = m_sessions;
    // Does nothing when the session source cannot restart signaling.
    if (sessions.restartSignaling) {
        auto signaling = sessions.restartSignaling();
        co_await std::move(signaling);
    }
}

}  // namespace pelmar
