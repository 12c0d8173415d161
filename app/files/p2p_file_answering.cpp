// The receiver of every data-channel frame and the answering side of operation requests: which
// operations a connection may ask for, in which folder, with which rights handed to the provider,
// and how the reply goes back.
#include <QCoroTimer>
#include <QJsonArray>
#include <QTimer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "files/desktop_p2p_file_provider.h"
#include "peer/p2p_data_channel_service.h"

namespace pelmar {

namespace {

const QString kOperationNotAllowed = QStringLiteral("This P2P operation is not in the provider allowlist.");
const QString kPermissionForbidden =
    QStringLiteral("This connection does not have permission for the requested operation.");
const QString kFolderForbidden =
    QStringLiteral("The requested folder is outside this authorized connection.");

bool opensMediaSession(const QString& operation) {
    static const QStringList operations = {"MEDIA_METADATA_REQUEST", "MEDIA_SESSION_OPEN_REQUEST",
                                           "VIDEO_PROBE_REQUEST",    "VIDEO_TRANSCODE_START",
                                           "DOCUMENT_PROBE_REQUEST", "DOCUMENT_CONVERT_START",
                                           "TEXT_PROBE_REQUEST"};
    return operations.contains(operation);
}

bool announcesChunkedRanges(const QString& operation) {
    return operation == "MEDIA_METADATA_REQUEST" || operation == "MEDIA_SESSION_OPEN_REQUEST" ||
           operation == "VIDEO_PROBE_REQUEST";
}

std::optional<QString> requestedRoot(const QJsonObject& arguments) {
    const QJsonValue rootId = arguments.value("root_id");
    if (!json::isAbsent(rootId)) {
        return rootId.isString() ? std::optional(rootId.toString()) : std::nullopt;
    }
    const QJsonValue fallback = arguments.value("rootId");
    return fallback.isString() ? std::optional(fallback.toString()) : std::nullopt;
}

}  // namespace

// Dispatches one frame by its "type" string, and drops it unread when the session is null or no
// longer active. Coroutine handlers are awaited in place. An exception from any branch, awaited or
// not, ends in the catch below, where it is only logged and nothing is sent to the peer. A type
// that matches no branch is ignored.
QCoro::Task<> P2pDataChannelService::_handleDataMessage(FileSession session, QJsonObject frame) {
    if (!session || !session->active()) {
        co_return;
    }
    const QString type = frame.value("type").toString();
    try {
        if (type == "rpc_request") {
            // The coroutine handlers take the frame by value, so it is moved in; no branch reads
            // `frame` after handing it over.
            auto handling = _handleRpcRequest(session, std::move(frame));
            co_await std::move(handling);
        } else if (type == "rpc_response") {
            _completeRpcResponse(frame);
        } else if (type == "rpc_response_chunk") {
            _acceptRpcResponseChunk(session, frame);
        } else if (type == "download_request") {
            auto handling = _handleDownloadRequest(session, std::move(frame));
            co_await std::move(handling);
        } else if (type == "upload_start") {
            auto handling = _handleUploadStart(session, std::move(frame));
            co_await std::move(handling);
        } else if (type == "upload_chunk") {
            _handleUploadChunk(session, frame);
        } else if (type == "upload_end") {
            auto handling = _handleUploadEnd(session, std::move(frame));
            co_await std::move(handling);
        } else if (type == "download_start") {
            // Download and upload answers are for transfers this device started, so they are
            // passed the connection id rather than the session.
            auto applying = _applyDownloadStart(session->connectionId, std::move(frame));
            co_await std::move(applying);
        } else if (type == "download_chunk" || type == "download_end" || type == "download_error") {
            _applyDownloadFrame(session->connectionId, frame);
        } else if (type == "upload_ready" || type == "upload_complete" || type == "upload_error") {
            _applyUploadAnswer(session->connectionId, frame);
        } else if (isMediaRangeRequestType(type)) {
            // Called without co_await, unlike the request handlers above, so this call does not
            // wait on the range being served.
            _enqueueMediaRange(session, std::move(frame));
        } else if (type == "MEDIA_RANGE_RESPONSE") {
            _completeMediaRangeResponse(session, frame);
        } else if (type == "MEDIA_RANGE_RESPONSE_CHUNK") {
            _acceptMediaRangeResponseChunk(session, frame);
        } else if (isMediaSessionCloseType(type)) {
            _handleMediaSessionClose(session, frame);
        }
        // Ranges and session closing have their own handlers; anything else is ignored.
    } catch (...) {
        appLog(QStringLiteral("[P2P_MESSAGE] handler failed: ") + p2pErrorText(std::current_exception()));
    }
}

// Checks run in a fixed order: the operation must be in the allowlist, the session must hold the
// permission the table maps it to, and a scoped session must name its own root. Only then are the
// session's rights stamped into the arguments and the provider is called. Every failure from that
// point through the provider's answer becomes the error of a reply carrying this id. Nothing is
// sent only when the service was destroyed while waiting.
QCoro::Task<> P2pDataChannelService::_handleRpcRequest(FileSession session, QJsonObject frame) {
    const QJsonValue idValue = frame.value("id");
    // This throw is outside the try below, so it reaches _handleDataMessage's catch: a request
    // without a text id is logged and gets no reply, because there is no id to address one to.
    if (!idValue.isString()) {
        throw JsonTypeError(QStringLiteral("The request has no text id."));
    }
    const QString id = idValue.toString();
    // The QPointer tracks the service across the provider await; both `self` checks after it run
    // before any member is touched.
    QPointer<P2pDataChannelService> self(this);
    std::optional<QJsonObject> result;
    std::optional<QString> error;
    try {
        // Inside the try: a missing or non-text operation becomes an error reply addressed by this
        // id.
        const QString operation = json::requireString(frame, "operation");
        const std::optional<P2pSharePermission> permission = requiredSharePermissionForOperation(operation);
        if (!permission) {
            throw P2pException("operation_not_allowed", kOperationNotAllowed);
        }
        if (!p2pSessionHasPermission(*session, *permission)) {
            throw P2pException("permission_forbidden", kPermissionForbidden);
        }
        // Any "_" or "can_" key sent by the peer is stripped first, so the rights inserted below
        // can only come from the session.
        QJsonObject arguments = peerArguments(json::requireObject(frame, "arguments"));
        // With a scope, every operation except "roots.list" must name exactly that root.
        // requestedRoot reads "root_id", and reads "rootId" only when "root_id" is absent. A
        // non-text or missing value gives nullopt, which never equals a set scope. For example,
        // scope "A" with root_id "B", or with no root at all, is refused.
        if (session->scope && operation != "roots.list" && requestedRoot(arguments) != session->scope) {
            throw P2pException("folder_forbidden", kFolderForbidden);
        }
        arguments.insert("can_download", session->canDownload);
        arguments.insert("can_print", session->canPrint);
        arguments.insert("can_edit", session->canEdit);
        arguments.insert("_authorized_root_id", session->scope ? QJsonValue(*session->scope) : QJsonValue());
        arguments.insert("_peer_device_id", session->peerDeviceId);
        arguments.insert("_peer_connection_id", session->connectionId);
        // A managed replica is allowed only for a session of the same account that is not a web
        // share.
        arguments.insert("_allow_managed_replica", session->sameAccount && !session->webShare);
        if (!m_fileProvider) {
            throw P2pException("operation_failed", "This PC does not serve files.");
        }
        DesktopP2pFileProvider* provider = m_fileProvider;
        auto handling = provider->handleRequest(operation, arguments);
        QJsonObject answer = co_await std::move(handling);
        if (!self) {
            co_return;
        }
        // The session id comes from the request arguments, not the provider's answer: a stop
        // forgets the id the peer named, and an opening operation records the id the peer asked
        // for.
        const std::optional<QString> sessionId = json::optionalString(arguments, "session_id");
        if (operation == "VIDEO_TRANSCODE_STOP" && sessionId) {
            session->openMediaSessions->remove(*sessionId);
        }
        // A session that is still active records the media session so it can be closed later. If
        // the peer went away during the provider call, the media session is closed at once and no
        // reply is sent.
        if (sessionId && opensMediaSession(operation)) {
            if (!session->active()) {
                // Nobody will close it: the peer is gone.
                provider->closePeerMediaSession(*sessionId, session->connectionId, session->peerDeviceId);
                co_return;
            }
            session->openMediaSessions->insert(*sessionId);
        }
        // Only metadata, session open and video probe announce the chunked range transport; the
        // other opening operations (transcode, documents, text) do not.
        if (announcesChunkedRanges(operation)) {
            answer.insert("rangeTransport", p2p_frames::kChunkedRangeTransport);
        }
        result = std::move(answer);
    } catch (...) {
        error = p2pErrorText(std::current_exception());
    }
    // This covers the catch path too: an error that was caught while the service went away is not
    // sent.
    if (!self) {
        co_return;
    }
    auto sending = _sendRpcResponse(session, id, std::move(result), std::move(error));
    co_await std::move(sending);
}

// Builds the reply body from either the result or the error and splits it into frames with
// rpcResponseFrames. A single frame is sent at once. Longer replies are paced: before each frame,
// the sender sleeps in steps while the channel's buffered amount is above the threshold. This wait
// applies only when a bufferedAmount callback is set. Sending stops silently once the channel
// closes.
QCoro::Task<> P2pDataChannelService::_sendRpcResponse(FileSession session, QString id,
                                                      std::optional<QJsonObject> result,
                                                      std::optional<QString> error) {
    // A closed channel drops the reply; the peer gets neither result nor error.
    if (!session || !session->channelOpen()) {
        co_return;
    }
    const QList<QByteArray> frames = rpcResponseFrames(id, rpcResponseBody(id, result, error));
    if (frames.size() == 1) {
        session->sendText(frames.first());
        co_return;
    }
    for (qsizetype index = 0; index < frames.size(); ++index) {
        while (session->channelOpen() && session->bufferedAmount &&
               session->bufferedAmount() > p2p_frames::kChannelBufferThreshold) {
            auto waiting = QCoro::sleepFor(p2p_frames::kReplySenderWaitStep);
            co_await std::move(waiting);
        }
        if (!session->channelOpen()) {
            co_return;
        }
        session->sendText(frames[index]);
        // With a yield interval of N, a zero sleep follows the frames at index N-1, 2N-1 and so
        // on, which lets other work on the event loop run. No yield follows the last frame.
        if (index % p2p_frames::kChunksBetweenYields == p2p_frames::kChunksBetweenYields - 1 &&
            index + 1 < frames.size()) {
            auto yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await std::move(yielding);
        }
    }
}

}  // namespace pelmar
