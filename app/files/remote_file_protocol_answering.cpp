// The answering side of operation requests: which operations a connection may ask for, in which
// folder, with which rights handed to the provider, and how the reply goes back.
#include "files/remote_file_protocol.h"

#include <QCoroTimer>
#include <QPointer>
#include <QJsonArray>
#include <QTimer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_file_session.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

// These three texts become the reply's error through P2pException and p2pErrorText, so the peer
// learns which check refused its request.
const QString kOperationNotAllowed = QStringLiteral("This P2P operation is not in the provider allowlist.");
const QString kPermissionForbidden =
    QStringLiteral("This connection does not have permission for the requested operation.");
const QString kFolderForbidden =
    QStringLiteral("The requested folder is outside this authorized connection.");

// With a "session_id" argument, these operations leave a media session open with the provider.
// handleRpcRequest records that id in the connection's openMediaSessions, or closes the session at
// once if the connection is no longer active.
bool opensMediaSession(const QString& operation) {
    static const QStringList operations = {"MEDIA_METADATA_REQUEST", "MEDIA_SESSION_OPEN_REQUEST",
                                           "VIDEO_PROBE_REQUEST",    "VIDEO_TRANSCODE_START",
                                           "DOCUMENT_PROBE_REQUEST", "DOCUMENT_CONVERT_START",
                                           "TEXT_PROBE_REQUEST"};
    return operations.contains(operation);
}

// This is a subset of opensMediaSession. Their successful replies gain "rangeTransport" set to
// p2p_frames::kChunkedRangeTransport.
bool announcesChunkedRanges(const QString& operation) {
    return operation == "MEDIA_METADATA_REQUEST" || operation == "MEDIA_SESSION_OPEN_REQUEST" ||
           operation == "VIDEO_PROBE_REQUEST";
}

// A present "root_id" wins even when it is not text. For example, {"root_id": 5, "rootId": "a"}
// gives nullopt, not "a". Only an absent "root_id" falls back to "rootId". A nullopt never equals
// a scoped session's root.
std::optional<QString> requestedRoot(const QJsonObject& arguments) {
    const QJsonValue rootId = arguments.value("root_id");
    if (!json::isAbsent(rootId)) {
        return rootId.isString() ? std::optional(rootId.toString()) : std::nullopt;
    }
    const QJsonValue fallback = arguments.value("rootId");
    return fallback.isString() ? std::optional(fallback.toString()) : std::nullopt;
}

}  // namespace

// The text id is checked outside the try, so a frame without one throws to the caller and gets no
// reply. After that, the checks run in order: allowed operation, session permission, folder scope,
// then provider present.
QCoro::Task<> RemoteFileProtocol::handleRpcRequest(LinkSessionPointer session, QJsonObject frame) {
    const QJsonValue idValue = frame.value("id");
    if (!idValue.isString()) {
        throw JsonTypeError(QStringLiteral("The request has no text id."));
    }
    const QString id = idValue.toString();
    // The provider's work is awaited. If this object is destroyed meanwhile, the QPointer turns
    // null and the coroutine stops without touching members.
    QPointer<RemoteFileProtocol> self(this);
    std::optional<QJsonObject> result;
    std::optional<QString> error;
    try {
        const QString operation = json::requireString(frame, "operation");
        const std::optional<P2pSharePermission> permission = requiredSharePermissionForOperation(operation);
        if (!permission) {
            throw P2pException("operation_not_allowed", kOperationNotAllowed);
        }
        if (!p2pSessionHasPermission(*session, *permission)) {
            throw P2pException("permission_forbidden", kPermissionForbidden);
        }
        QJsonObject arguments = peerArguments(json::requireObject(frame, "arguments"));
        // On a scoped connection, each operation except "roots.list" must name exactly the scope
        // root. With scope "A" and root_id "B", the request is refused as folder_forbidden. An
        // unscoped session skips this check.
        if (session->scope && operation != "roots.list" && requestedRoot(arguments) != session->scope) {
            throw P2pException("folder_forbidden", kFolderForbidden);
        }
        // These keys are inserted after peerArguments, so they replace any same-named keys the
        // peer sent. The provider therefore sees the connection's own rights and identity.
        arguments.insert("can_download", session->canDownload);
        arguments.insert("can_print", session->canPrint);
        arguments.insert("can_edit", session->canEdit);
        arguments.insert("_authorized_root_id", session->scope ? QJsonValue(*session->scope) : QJsonValue());
        arguments.insert("_peer_device_id", session->peerDeviceId);
        arguments.insert("_peer_connection_id", session->connectionId);
        // Only a same-account session that is not a web share may reach managed replicas.
        arguments.insert("_allow_managed_replica", session->sameAccount && !session->webShare);
        // The permission checks come first, so a refused request reports its refusal rather than
        // the missing provider.
        if (!m_provider) {
            throw P2pException("operation_failed", "This PC does not serve files.");
        }
        DesktopP2pFileProvider* provider = m_provider;
        auto handling = provider->handleRequest(operation, arguments);
        QJsonObject answer = co_await std::move(handling);
        if (!self) {
            co_return;
        }
        // The session id is read from the request's arguments, not from the provider's answer.
        const std::optional<QString> sessionId = json::optionalString(arguments, "session_id");
        // A stopped transcode leaves the connection's open set, so the connection's end no longer
        // treats it as open.
        if (operation == "VIDEO_TRANSCODE_STOP" && sessionId) {
            session->openMediaSessions->remove(*sessionId);
        }
        if (sessionId && opensMediaSession(operation)) {
            // An inactive connection gets no reply.
            if (!session->active()) {
                // Nobody will close it: the peer is gone.
                provider->closePeerMediaSession(*sessionId, session->connectionId, session->peerDeviceId);
                co_return;
            }
            session->openMediaSessions->insert(*sessionId);
        }
        if (announcesChunkedRanges(operation)) {
            answer.insert("rangeTransport", p2p_frames::kChunkedRangeTransport);
        }
        // This assignment comes last in the try, so any earlier throw leaves result empty and only
        // error is sent.
        result = std::move(answer);
    } catch (...) {
        error = p2pErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    // The shared session pointer keeps the session object alive while the reply is sent.
    auto sending = sendRpcResponse(session, id, std::move(result), std::move(error));
    co_await std::move(sending);
}

QCoro::Task<> RemoteFileProtocol::sendRpcResponse(LinkSessionPointer session, QString id,
                                                      std::optional<QJsonObject> result,
                                                      std::optional<QString> error) {
    // This is static, so it needs no protocol object. A missing session or closed channel drops
    // the reply silently.
    if (!session || !session->channelOpen()) {
        co_return;
    }
    const QList<QByteArray> frames = rpcResponseFrames(id, rpcResponseBody(id, result, error));
    // A reply that fits in one frame goes out at once without back-pressure.
    if (frames.size() == 1) {
        session->sendText(frames.first());
        co_return;
    }
    for (qsizetype index = 0; index < frames.size(); ++index) {
        // While the channel's buffer exceeds kChannelBufferThreshold, this waits in
        // kReplySenderWaitStep steps. A session without a bufferedAmount function never waits.
        while (session->channelOpen() && session->bufferedAmount &&
               session->bufferedAmount() > p2p_frames::kChannelBufferThreshold) {
            auto waiting = QCoro::sleepFor(p2p_frames::kReplySenderWaitStep);
            co_await std::move(waiting);
        }
        // The channel may close during the wait, and then the remaining chunks are dropped.
        if (!session->channelOpen()) {
            co_return;
        }
        session->sendText(frames[index]);
        // With N = kChunksBetweenYields, a zero sleep after indices N-1, 2N-1 and so on lets the
        // event loop run. No yield follows the last frame.
        if (index % p2p_frames::kChunksBetweenYields == p2p_frames::kChunksBetweenYields - 1 &&
            index + 1 < frames.size()) {
            auto yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await std::move(yielding);
        }
    }
}

}  // namespace pelmar
