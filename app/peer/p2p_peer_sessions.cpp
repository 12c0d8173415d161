// The peer sessions of the peer service: finding or opening a session to a device, the WebRTC
// set-up messages, the data channel's frames in their order, the reports to the server and the end
// of a session with everything that waited on it. The path a session took and the relay allowance
// are read here too.
#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"
#include "peer/peer_link.h"
#include "api/pelmar_api_client.h"

namespace pelmar {

using namespace std::chrono_literals;

namespace {

// Maps an end reason to the sentence carried by the P2pException that waiters and protocols
// receive. A code without its own sentence, such as connection_interrupted or device_key_revoked,
// gets the generic interruption text.
QString invalidationMessage(const QString& reason) {
    if (reason == p2p_errors::kShareAccessRevoked) {
        return QStringLiteral("Access to this shared folder was revoked.");
    }
    if (reason == p2p_errors::kPermissionsChanged) {
        return QStringLiteral("Share permissions changed. Reconnecting with the latest permissions.");
    }
    if (reason == p2p_errors::kConnectionFailed) {
        return QStringLiteral("The remote connection failed. Reconnecting...");
    }
    if (reason == p2p_errors::kPeerTimeout) {
        return QStringLiteral("The remote device did not respond. Reconnecting...");
    }
    return QStringLiteral("The remote connection was interrupted. Reconnecting...");
}

std::optional<QString> optionalScope(const QJsonObject& message, const QString& key) {
    return json::optionalString(message, key);
}

// Prints a missing scope as "null" in log lines, so a whole-device session shows root=null.
QString scopeText(const std::optional<QString>& scope) {
    return scope.value_or(QStringLiteral("null"));
}

// Builds the {"type","sdp"} object placed in the "sdp" field of offer and answer signals.
// readDescription reads the same shape back.
OrderedJson descriptionJson(const PeerSessionDescription& description) {
    return OrderedJson::object(
        {{QStringLiteral("type"), description.type}, {QStringLiteral("sdp"), description.sdp}});
}

// Both fields are required. A message without an sdp object, or with a non-string type or sdp,
// throws from the json helpers, and the calling handler stops before it touches the link.
PeerSessionDescription readDescription(const QJsonObject& message) {
    const QJsonObject sdp = json::requireObject(message, QStringLiteral("sdp"));
    return {json::requireString(sdp, QStringLiteral("type")),
            json::requireString(sdp, QStringLiteral("sdp"))};
}

// Waits for a session's opening: true when its channel opened, false when `limit` passed first;
// a failed opening throws its failure.
QCoro::Task<bool> awaitOpening(P2pDataChannelService::SessionPointer session,
                               std::chrono::milliseconds limit) {
    // The completion is copied out, so the wait stays tied to this opening even if the session's
    // fields change meanwhile.
    std::shared_ptr<P2pCompletion> opening = session->opening;
    QCoro::Task<bool> waiting = P2pCompletion::wait(opening, limit);
    const bool finished = co_await std::move(waiting);
    // A wait that finished on a completion that is still not done is treated the same as the time
    // limit passing.
    if (!finished || !opening->isDone()) {
        co_return false;
    }
    // A false completion means the opening failed. failOpening stores the cause before completing,
    // so waiters rethrow the real error; with no stored cause, the failure becomes
    // connection_failed.
    if (!opening->value()) {
        if (session->openingFailure) {
            std::rethrow_exception(session->openingFailure);
        }
        throw P2pException(p2p_errors::kConnectionFailed, invalidationMessage(p2p_errors::kConnectionFailed));
    }
    co_return true;
}

}  // namespace

// ---------------------------------------------------------------- dispatcher

bool shouldDispatchP2pMessageConcurrently(const std::optional<QString>& type) {
    // Frames of these types each start at once and run side by side. Every other type, and any
    // frame without a string type, waits its turn in the session's chain.
    static const QSet<QString> kConcurrent = {
        QStringLiteral("rpc_request"),
        QStringLiteral("rpc_response"),
        QStringLiteral("rpc_response_chunk"),
        QStringLiteral("MEDIA_RANGE_RESPONSE"),
        QStringLiteral("MEDIA_RANGE_RESPONSE_CHUNK"),
        QStringLiteral("upload_ready"),
        QStringLiteral("upload_complete"),
        QStringLiteral("upload_error"),
        QStringLiteral("MEDIA_SESSION_CLOSE"),
        QStringLiteral("VIDEO_SESSION_STOP"),
        QStringLiteral("DOCUMENT_SESSION_CLOSE"),
        QStringLiteral("TEXT_SESSION_CLOSE"),
    };
    return type.has_value() && kConcurrent.contains(*type);
}

void P2pMessageDispatcher::dispatch(Handler handler, const std::optional<QString>& type,
                                    ErrorAction onError) {
    // A concurrent handler's task is started and not awaited; it runs inside this call until its
    // first suspension.
    if (shouldDispatchP2pMessageConcurrently(type)) {
        runOne(std::move(handler), std::move(onError));
        return;
    }
    // Ordered frames are queued, and a drain starts only when none is running. Frames of ordered
    // types are therefore handled one at a time, in arrival order.
    m_chain.append({std::move(handler), std::move(onError)});
    if (!m_running) {
        drain();
    }
}

// Runs one handler and passes any exception it throws to onError. When there is no onError, the
// failure is dropped.
QCoro::Task<> P2pMessageDispatcher::runOne(Handler handler, ErrorAction onError) {
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = handler();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && onError) {
        onError(failure);
    }
}

QCoro::Task<> P2pMessageDispatcher::drain() {
    // The shared flag is copied so the loop can tell, after each awaited handler, whether the
    // dispatcher still exists. m_chain and m_running are touched only while the flag is true.
    std::shared_ptr<bool> alive = m_alive;
    m_running = true;
    // Frames appended while a handler is awaited are picked up by this same loop, because dispatch
    // sees m_running set and does not start a second drain.
    while (*alive && !m_chain.isEmpty()) {
        auto [handler, onError] = m_chain.takeFirst();
        QCoro::Task<> running = runOne(std::move(handler), std::move(onError));
        co_await std::move(running);
    }
    // Cleared only while the dispatcher still lives, so the next queued frame starts a new drain.
    if (*alive) {
        m_running = false;
    }
}

// ---------------------------------------------------------------- session record

P2pPeerSession::P2pPeerSession(std::optional<QString> folderScope_, QString peerDeviceId_,
                               std::optional<QString> connectionId_, std::optional<QString> webSessionId_,
                               bool webShare_)
    : peerDeviceId(std::move(peerDeviceId_)),
      folderScope(std::move(folderScope_)),
      webShare(webShare_),
      webSessionId(std::move(webSessionId_)),
      connectionId(std::move(connectionId_)) {}

P2pPeerSession::~P2pPeerSession() = default;

// Only the first outcome counts: once an opening has succeeded or failed, later failures are
// ignored.
void P2pPeerSession::failOpening(std::exception_ptr failure) {
    if (opening->isDone()) {
        return;
    }
    // The cause is stored before completing, so awaitOpening, woken by complete(false), can
    // rethrow it.
    openingFailure = std::move(failure);
    opening->complete(false);
}

void P2pPeerSession::applyPermissions(const QJsonValue& value) {
    // A missing or non-object permissions value leaves every permission as it was.
    if (!value.isObject()) {
        return;
    }
    const QJsonObject permissions = value.toObject();
    // Read everything first, so that a mistyped key leaves the session as it was.
    const bool view = json::optionalBool(permissions, QStringLiteral("canView"), false);
    const bool download = json::optionalBool(permissions, QStringLiteral("canDownload"), false);
    const bool print = json::optionalBool(permissions, QStringLiteral("canPrint"), false);
    const bool edit = json::optionalBool(permissions, QStringLiteral("canEdit"), false);
    const bool upload = json::optionalBool(permissions, QStringLiteral("canUpload"), false);
    const bool rename = json::optionalBool(permissions, QStringLiteral("canRename"), false);
    const bool move = json::optionalBool(permissions, QStringLiteral("canMove"), false);
    const bool remove = json::optionalBool(permissions, QStringLiteral("canDelete"), false);
    // These four keys are read only for the check the read performs; their values are not kept on
    // the session.
    for (const char* checked : {"canShare", "canManage", "canViewOwnUploads", "canEditOwnUploads"}) {
        json::optionalBool(permissions, QString::fromLatin1(checked), false);
    }
    // Missing keys give no quota, zero uploaded bytes and an empty extension set. Extensions are
    // lowercased so that later checks compare in one case; for example, "PDF" and "pdf" become a
    // single entry.
    const std::optional<qint64> quota =
        json::optionalTruncatedNumber(permissions, QStringLiteral("uploadQuotaBytes"));
    const qint64 uploaded =
        json::optionalTruncatedNumber(permissions, QStringLiteral("uploadedBytes")).value_or(0);
    QSet<QString> extensions;
    for (const QString& extension :
         json::optionalStringList(permissions, QStringLiteral("allowedExtensions"))) {
        extensions.insert(extension.toLower());
    }
    canView = view;
    canDownload = download;
    canPrint = print;
    canEdit = edit;
    canUpload = upload;
    canRename = rename;
    canMove = move;
    canDelete = remove;
    uploadQuotaBytes = quota;
    uploadedBytes = uploaded;
    allowedExtensions = extensions;
}

// ---------------------------------------------------------------- table

P2pDataChannelService::SessionPointer P2pDataChannelService::sessionAt(const QString& key) const {
    // The table is a list of key and session pairs searched in order, and the first matching key
    // wins. The key is "request:<id>" while a server request waits for its acknowledgement; after
    // that it is the connection id, a "lan:" id, or a web session id.
    for (const auto& [entryKey, session] : m_sessions) {
        if (entryKey == key) {
            return session;
        }
    }
    return nullptr;
}

// An existing key keeps its place and takes the new session; a new key is appended. A key
// therefore appears at most once as long as every store goes through here.
void P2pDataChannelService::storeSession(const QString& key, SessionPointer session) {
    for (auto& entry : m_sessions) {
        if (entry.first == key) {
            entry.second = std::move(session);
            return;
        }
    }
    m_sessions.append({key, std::move(session)});
}

// Removes and returns the entry for key, or null. Callers use a null result to tell that the
// session was already ended.
P2pDataChannelService::SessionPointer P2pDataChannelService::takeSession(const QString& key) {
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i].first == key) {
            return m_sessions.takeAt(i).second;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- reports

void P2pDataChannelService::sendStateReport(const P2pPeerSession& session, const QString& state,
                                            const QString& method, std::optional<QString> failureCode,
                                            std::optional<QString> failureDetail) {
    // A session without a connection id reports an empty string as its id. The failure code and
    // detail are added only when given.
    OrderedJson report =
        OrderedJson::object({{QStringLiteral("type"), "connection-state"},
                             {QStringLiteral("connectionId"), session.connectionId.value_or(QString())},
                             {QStringLiteral("state"), state},
                             {QStringLiteral("method"), method}});
    if (failureCode) {
        report.insert(QStringLiteral("failureCode"), *failureCode);
    }
    if (failureDetail) {
        report.insert(QStringLiteral("failureDetail"), *failureDetail);
    }
    sendSignal(std::move(report));
}

// Polls for the chosen candidate pair: at most five checks 200 ms apart, about one second in all.
// If the method is still unknown after that, it gives up without a report.
QCoro::Task<> P2pDataChannelService::reportConnectedPath(SessionPointer session) {
    QPointer<P2pDataChannelService> self(this);
    for (int attempt = 0; attempt < 5 && self; ++attempt) {
        const QString method = selectedConnectionMethod(*session);
        if (method != QLatin1String("unknown")) {
            // The report goes out once per session, and only while the session is active.
            // stateReported also stops the timeout and invalidation paths from sending a second
            // state.
            if (session->active && !session->stateReported) {
                session->stateReported = true;
                sendStateReport(*session, QStringLiteral("connected"), method);
            }
            co_return;
        }
        QCoro::Task<> pause = QCoro::sleepFor(200ms);
        co_await std::move(pause);
    }
}

// Handles a server-path session whose channel did not open in time. LAN sessions, web-share
// sessions, and sessions still without a connection id (no acknowledgement yet) get nothing here.
QCoro::Task<> P2pDataChannelService::reportConnectionTimeout(SessionPointer session) {
    if (!session->connectionId || session->lan || session->webShare) {
        co_return;
    }
    // The entry is removed only when the table still holds this very session under that id, so a
    // newer session stored under the same key stays.
    if (sessionAt(*session->connectionId) == session) {
        takeSession(*session->connectionId);
    }
    // The failure report needs an open, registered signaling socket. stateReported is set only
    // when the report is actually sent.
    if (socketOpen() && m_registered) {
        session->stateReported = true;
        sendStateReport(*session, QStringLiteral("failed"), QStringLiteral("unknown"),
                        p2p_errors::kPeerTimeout,
                        QStringLiteral("The WebRTC data channel did not open before timeout."));
    }
    co_return;
}

QCoro::Task<> P2pDataChannelService::reportWebTransfer(SessionPointer session, QString fileName,
                                                        qint64 fileSize, bool succeeded,
                                                        std::optional<QString> failureCode) {
    // Only browser sessions report transfers; every other session returns at once.
    if (!session->webShare || !session->webSessionId) {
        co_return;
    }
    OrderedJson report = OrderedJson::object({{QStringLiteral("type"), "web-share-complete"},
                                              {QStringLiteral("webSessionId"), *session->webSessionId},
                                              {QStringLiteral("succeeded"), succeeded},
                                              {QStringLiteral("fileSize"), fileSize}});
    if (!fileName.isEmpty()) {
        report.insert(QStringLiteral("fileName"), fileName);
    }
    if (failureCode) {
        report.insert(QStringLiteral("failureCode"), *failureCode);
    }
    // The method is read when the report is built, so it is "unknown" if no pair has been selected
    // yet.
    report.insert(QStringLiteral("connectionMethod"), selectedConnectionMethod(*session));
    QCoro::Task<> sending = dispatchSignal(std::move(report));
    co_await std::move(sending);
}

// ---------------------------------------------------------------- opening

QCoro::Task<P2pDataChannelService::SessionPointer> P2pDataChannelService::ensureConnected(
    QString deviceId, std::optional<QString> folderPublicId, std::chrono::milliseconds timeout) {
    // Every await below may outlive the service. The guard is checked after each one, and a lost
    // service is reported as signaling_disconnected.
    QPointer<P2pDataChannelService> self(this);
    // 1. Reuse a session of the same device and scope that is open or still opening.
    SessionPointer reusable;
    QString reusableKey;
    for (const auto& [key, session] : m_sessions) {
        // A candidate is either still opening or already open. Inactive, closed and disconnected
        // sessions are skipped, as is any session whose opening finished without an open channel.
        if (session->active && !session->closed && !session->disconnected &&
            !(session->opening->isDone() && !session->channelOpen) && session->peerDeviceId == deviceId &&
            p2pConnectionScopeMatches(session->folderScope, folderPublicId)) {
            reusable = session;
            reusableKey = key;
            break;
        }
    }
    // A caller that arrives while a session is opening shares it and waits on the same completion
    // instead of requesting a second connection. A failed opening throws from awaitOpening here
    // and is not retried.
    if (reusable) {
        QCoro::Task<bool> waiting = awaitOpening(reusable, timeout);
        const bool opened = co_await std::move(waiting);
        if (!self) {
            throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage);
        }
        if (opened) {
            // The channel may have closed between opening and this wake-up. Such a session is
            // ended without a report, and a new one is requested below.
            if (reusable->active && !reusable->closed && reusable->channelOpen) {
                co_return reusable;
            }
            QCoro::Task<> ending = invalidatePeerConnection(reusable->connectionId.value_or(reusableKey),
                                                             p2p_errors::kConnectionInterrupted, false);
            co_await std::move(ending);
        } else {
            // A reused session that timed out is taken out of the table first, so no later caller
            // waits on it again; it is then reported and closed.
            for (const auto& [key, session] : m_sessions) {
                if (session == reusable) {
                    takeSession(key);
                    break;
                }
            }
            reusable->active = false;
            QCoro::Task<> reporting = reportConnectionTimeout(reusable);
            co_await std::move(reporting);
            QCoro::Task<> closing = closeTransports(reusable);
            co_await std::move(closing);
        }
        if (!self) {
            throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage);
        }
    }

    // 2. A new session under its request id.
    auto session = std::make_shared<P2pPeerSession>(folderPublicId, deviceId);
    // The request id keys the session until the server's acknowledgement moves it to the
    // connection id in handleConnectionRequestAck.
    const QString requestId = newRequestId();
    const QString requestKey = QStringLiteral("request:") + requestId;
    // Stored before any await, so concurrent callers for the same device and scope find it in step
    // 1.
    storeSession(requestKey, session);

    // 3. The LAN path, while the server's socket is down and the device was heard on the LAN.
    if (!socketOpen() && m_lan && m_keyManager && m_lan->canReach(deviceId)) {
        const auto keys = m_keyManager;
        QCoro::Task<std::optional<QJsonObject>> reading = keys->readLanPeerGrant(deviceId, folderPublicId);
        const std::optional<QJsonObject> grant = co_await std::move(reading);
        if (!self) {
            throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage);
        }
        if (grant && m_lan) {
            const QString connectionId = QStringLiteral("lan:") + newRequestId();
            // Example: a whole-device request is always same-account. A folder request is
            // same-account only when the grant carries no folder id.
            const bool sameAccount =
                !folderPublicId || grant->value(QStringLiteral("folderPublicId")).isNull();
            session->lan = true;
            session->connectionId = connectionId;
            session->sameAccount = sameAccount;
            session->applyPermissions(grant->value(QStringLiteral("permissions")));
            // The session moves from its request key to the LAN connection id, which is the id
            // that replies over the LAN link name.
            if (sessionAt(requestKey) == session) {
                takeSession(requestKey);
            }
            storeSession(connectionId, session);
            const OrderedJson requested =
                OrderedJson::object({{QStringLiteral("type"), "connection-requested"},
                                     {QStringLiteral("connectionId"), connectionId},
                                     {QStringLiteral("fromDeviceId"), m_deviceId},
                                     {QStringLiteral("folderPublicId"), folderPublicId},
                                     {QStringLiteral("sameAccount"), sameAccount}});
            // sent stays false when the LAN send throws or returns false; in both cases the code
            // falls back to the server path.
            bool sent = false;
            try {
                QCoro::Task<bool> sending = m_lan->send(folderPublicId, requested, deviceId);
                sent = co_await std::move(sending);
            } catch (...) {
                // The grant store failed: the server path may still work.
                if (self) {
                    log(QStringLiteral(
                            "[P2P_LAN] direct channel unavailable peer=%1 root=%2; falling back: %3")
                            .arg(deviceId, scopeText(folderPublicId),
                                 p2pErrorText(std::current_exception())));
                }
            }
            if (!self) {
                throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage);
            }
            if (sent) {
                // A test setting may shorten the LAN wait; otherwise kLanAttemptLimit applies.
                const std::chrono::milliseconds limit =
                    m_lanTestSetting && m_lanTestSetting->attemptLimit ? *m_lanTestSetting->attemptLimit
                                                                       : kLanAttemptLimit;
                bool opened = false;
                std::exception_ptr failure;
                try {
                    QCoro::Task<bool> waiting = awaitOpening(session, limit);
                    opened = co_await std::move(waiting);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!self) {
                    throw P2pException(p2p_errors::kSignalingDisconnected,
                                       p2p_errors::kSignalingClosedMessage);
                }
                // Success needs a finished opening and a session that is still active, not closed,
                // and holding an open channel.
                if (opened && session->active && !session->closed && session->channelOpen) {
                    co_return session;
                }
                // The log names the opening's failure or, for a 3000 ms limit, "no data channel
                // within 3000 ms".
                const QString error =
                    failure ? p2pErrorText(failure)
                            : QStringLiteral("no data channel within %1 ms").arg(limit.count());
                log(QStringLiteral("[P2P_LAN] direct channel unavailable peer=%1 root=%2; falling back: %3")
                        .arg(deviceId, scopeText(folderPublicId), error));
                // Ended without a failure report; LAN sessions never report to the server in any
                // case.
                QCoro::Task<> ending =
                    invalidatePeerConnection(connectionId, p2p_errors::kConnectionInterrupted, false);
                co_await std::move(ending);
                if (!self) {
                    throw P2pException(p2p_errors::kSignalingDisconnected,
                                       p2p_errors::kSignalingClosedMessage);
                }
            } else if (sessionAt(connectionId) == session) {
                takeSession(connectionId);
            }
            // The LAN attempt's session is retired, and a fresh one takes the request key. The
            // server path thus never inherits LAN state such as a failed opening or an old link.
            session->active = false;
            session = std::make_shared<P2pPeerSession>(folderPublicId, deviceId);
            storeSession(requestKey, session);
        }
    }

    // 4. The server path.
    OrderedJson request = OrderedJson::object(
        {{QStringLiteral("type"), "connection-request"},
         {QStringLiteral("toDeviceId"), deviceId},
         {QStringLiteral("preferredMethods"),
          OrderedJson::stringArray({QStringLiteral("lan_direct"), QStringLiteral("internet_direct"),
                                    QStringLiteral("stun"), QStringLiteral("turn")})},
         {QStringLiteral("requestId"), requestId}});
    // Without a folder, the request carries no folderPublicId field, which asks for the whole
    // device.
    if (folderPublicId) {
        request.insert(QStringLiteral("folderPublicId"), *folderPublicId);
    }
    // The request is sent only once signaling is ready, after waiting at most kRequestReadyLimit.
    try {
        QCoro::Task<> ready = awaitSignalingReady(kRequestReadyLimit);
        co_await std::move(ready);
    } catch (...) {
        // Left in the table, a failed entry would hold every later request of this scope until its
        // time-out; it goes now, and its opening fails for anyone who already waits on it.
        if (self && sessionAt(requestKey) == session) {
            takeSession(requestKey);
        }
        session->active = false;
        session->failOpening(std::current_exception());
        throw;
    }
    log(QStringLiteral("[P2P_CONNECT] request peer=%1 root=%2 requestId=%3")
            .arg(deviceId, scopeText(folderPublicId), requestId));
    QCoro::Task<> sending = dispatchSignal(std::move(request));
    co_await std::move(sending);

    // 5. Wait for the channel.
    bool opened = false;
    std::exception_ptr failure;
    // The wait starts once the request is sent. timeout covers the acknowledgement, the offer, the
    // answer, ICE and the channel opening together.
    try {
        QCoro::Task<bool> waiting = awaitOpening(session, timeout);
        opened = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage);
    }
    // The wait ends one of three ways: a thrown failure is rethrown, true returns the session, and
    // false means the time limit passed.
    if (failure) {
        // A failed opening never serves a later request: its entry goes with it.
        if (sessionAt(requestKey) == session) {
            takeSession(requestKey);
        }
        session->active = false;
        std::rethrow_exception(failure);
    }
    if (opened) {
        co_return session;
    }
    // On a timeout the session is removed under its request key. If an acknowledgement already
    // re-keyed it, reportConnectionTimeout removes it under its connection id instead.
    if (sessionAt(requestKey) == session) {
        takeSession(requestKey);
    }
    session->active = false;
    P2pException offline(p2p_errors::kPeerOffline, p2p_errors::kPeerOfflineMessage);
    // Failing the opening with peer_offline makes every caller that shares this session through
    // step 1 throw peer_offline too.
    session->failOpening(std::make_exception_ptr(offline));
    QCoro::Task<> reporting = reportConnectionTimeout(session);
    co_await std::move(reporting);
    QCoro::Task<> closing = closeTransports(session);
    co_await std::move(closing);
    // peer_offline is the code that ensureConnectedWithWake answers with a wake request.
    throw offline;
}

// Only a peer_offline P2pException leads to a wake request. Other P2pExceptions, and exceptions of
// every other type, pass through unchanged. Even after a wake, the original failure is still
// thrown, so the caller has to try again later.
QCoro::Task<P2pDataChannelService::SessionPointer> P2pDataChannelService::ensureConnectedWithWake(
    QString deviceId, std::optional<QString> folderPublicId, QString wakeKind, QString operation,
    bool resilient) {
    QPointer<P2pDataChannelService> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<SessionPointer> connecting = ensureConnected(
            deviceId, folderPublicId, p2pConnectionTimeoutForOperation(operation, resilient));
        SessionPointer session = co_await std::move(connecting);
        co_return session;
    } catch (const P2pException& error) {
        if (error.code() != p2p_errors::kPeerOffline) {
            throw;
        }
        failure = std::current_exception();
    }
    if (!self) {
        std::rethrow_exception(failure);
    }
    // Example: device "A" with no folder and kind "K" gives the key "A::K". One wake is tracked
    // per device, folder and kind.
    const QString wakeKey = deviceId + u':' + folderPublicId.value_or(QString()) + u':' + wakeKind;
    const auto last = m_wakeRequests.constFind(wakeKey);
    const Timestamp now = Timestamp::now();
    // A request counts as recent up to and including kWakeInterval after it was sent. A repeat
    // failure inside that window sends nothing.
    const bool recentlyAsked =
        last != m_wakeRequests.cend() &&
        now.microsecondsSinceEpoch() - last->microsecondsSinceEpoch() <=
            std::chrono::duration_cast<std::chrono::microseconds>(kWakeInterval).count();
    // The time is recorded before the request is awaited, so failures that arrive during the
    // request are also treated as recent.
    if (!recentlyAsked) {
        m_wakeRequests.insert(wakeKey, now);
        try {
            QCoro::Task<> waking =
                m_api.queueMobileProviderRequest(folderPublicId, wakeKind, operation, m_deviceId, deviceId);
            co_await std::move(waking);
        } catch (...) {
            if (self) {
                m_wakeRequests.remove(wakeKey);  // the next failure asks anew
            }
        }
    }
    // An exhausted relay allowance replaces peer_offline with relay_quota_exceeded, whose message
    // tells the user why no bridged connection was possible.
    if (self && m_relayPolicy.monthlyQuotaExceeded()) {
        throw P2pException(p2p_errors::kRelayQuotaExceeded, p2p_errors::kRelayQuotaExceededMessage);
    }
    std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- peer connection

bool P2pDataChannelService::isStunOnlyIceServer(const QJsonObject& server) {
    // urls may be a string or an array; a single string becomes a one-item list. Example:
    // {"urls":["stun:a","turn:b"]} is not STUN-only. A server without urls yields one undefined
    // item and is not STUN-only, and neither is an empty array.
    const QJsonValue urls = server.value(QStringLiteral("urls"));
    const QJsonArray items = urls.isArray() ? urls.toArray() : QJsonArray{urls};
    if (items.isEmpty()) {
        return false;
    }
    for (const QJsonValue& item : items) {
        if (!item.isString() || !item.toString().startsWith(QLatin1String("stun:"))) {
            return false;
        }
    }
    return true;
}

// Does nothing when the session already has a link. The ICE servers come from the cached list or
// from the per-connection configuration; LAN sessions get none, so they use only local candidates.
QCoro::Task<> P2pDataChannelService::createPeer(SessionPointer session, bool offerer) {
    if (session->peer) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    QList<QJsonObject> servers = m_iceServers;
    if (session->lan) {
        servers.clear();
    } else if (!session->webShare && session->connectionId &&
               !session->connectionId->startsWith(QLatin1String("lan:"))) {
        // Only server-path sessions with a non-LAN connection id fetch per-connection servers;
        // web-share sessions keep the cached list.
        try {
            QCoro::Task<IceConfiguration> fetching =
                m_api.getNetworkIceConfiguration(m_deviceId, *session->connectionId);
            const IceConfiguration configuration = co_await std::move(fetching);
            if (!self) {
                co_return;
            }
            // A successful fetch also refreshes the shared relay policy and its timestamp, which
            // refreshRelayPlaybackPolicy then treats as fresh.
            servers = configuration.servers;
            m_relayPolicy = configuration.policy;
            m_lastIceFetch = Timestamp::now();
        } catch (...) {
            if (!self) {
                co_return;
            }
            log(QStringLiteral(
                    "[P2P_ICE] per-connection configuration failed connectionId=%1 error=%2; STUN only")
                    .arg(*session->connectionId, p2pErrorText(std::current_exception())));
            // After a failed fetch, only servers whose every url starts with stun: are kept, so
            // this connection cannot use a relay.
            servers.clear();
            for (const QJsonObject& server : std::as_const(m_iceServers)) {
                if (isStunOnlyIceServer(server)) {
                    servers.append(server);
                }
            }
        }
    }
    if (session->peer || !session->active) {
        co_return;  // made meanwhile, or the session ended while the configuration was fetched
    }
    PeerLinkConfiguration configuration;
    configuration.iceServers = servers;
    configuration.iceLocalAddresses = m_peerLinkTestOptions.iceLocalAddresses;
    configuration.relayOnly = m_peerLinkTestOptions.relayOnly;
    // The session owns its link. The handlers below hold the session only weakly, so the link's
    // signals never keep the session alive.
    session->peer = std::make_unique<PeerLink>(configuration);
    PeerLink* peer = session->peer.get();
    std::weak_ptr<P2pPeerSession> weak = session;

    connect(peer, &PeerLink::iceCandidate, this, [this, weak](const PeerIceCandidate& candidate) {
        const SessionPointer session = weak.lock();
        // Empty candidate strings are skipped and never sent as signals.
        if (!session || candidate.candidate.isEmpty()) {
            return;
        }
        OrderedJson candidateJson = OrderedJson::object(
            {{QStringLiteral("candidate"), candidate.candidate},
             {QStringLiteral("sdpMid"), candidate.sdpMid},
             {QStringLiteral("sdpMLineIndex"),
              candidate.sdpMLineIndex ? OrderedJson(*candidate.sdpMLineIndex) : OrderedJson()}});
        // Web-share candidates are keyed by webSessionId, all others by connectionId. A missing
        // sdpMLineIndex is sent as JSON null.
        if (session->webShare) {
            sendSignal(OrderedJson::object({{QStringLiteral("type"), "web-share-ice-candidate"},
                                             {QStringLiteral("webSessionId"), session->webSessionId},
                                             {QStringLiteral("candidate"), candidateJson}}));
        } else {
            sendSignal(OrderedJson::object({{QStringLiteral("type"), "ice-candidate"},
                                             {QStringLiteral("connectionId"), session->connectionId},
                                             {QStringLiteral("candidate"), candidateJson}}));
        }
    });
    connect(peer, &PeerLink::stateChanged, this, [this, weak](PeerLink::State state) {
        const SessionPointer session = weak.lock();
        if (!session) {
            return;
        }
        switch (state) {
            // A reconnect clears both flags and destroys the grace timer, which cancels a pending
            // grace expiry.
            case PeerLink::State::Connected:
                session->closed = false;
                session->disconnected = false;
                session->graceTimer.reset();
                break;
            // A Disconnected link may recover. The session ends with connection_interrupted only
            // if kDisconnectedGrace passes without a Connected state. Each new timer replaces any
            // earlier one.
            case PeerLink::State::Disconnected: {
                session->disconnected = true;
                session->graceTimer = std::make_unique<QTimer>();
                session->graceTimer->setSingleShot(true);
                connect(session->graceTimer.get(), &QTimer::timeout, this, [this, weak] {
                    const SessionPointer session = weak.lock();
                    if (session && session->active && session->connectionId) {
                        invalidatePeerConnection(*session->connectionId, p2p_errors::kConnectionInterrupted);
                    }
                });
                session->graceTimer->start(kDisconnectedGrace);
                break;
            }
            // Failed ends the session with connection_failed, and Closed ends it with
            // connection_interrupted. A session without a connection id only has its flags set.
            case PeerLink::State::Failed:
            case PeerLink::State::Closed:
                session->closed = true;
                session->disconnected = true;
                session->channelOpen = false;
                if (session->active && session->connectionId) {
                    invalidatePeerConnection(*session->connectionId,
                                              state == PeerLink::State::Failed
                                                  ? p2p_errors::kConnectionFailed
                                                  : p2p_errors::kConnectionInterrupted);
                }
                break;
            default:
                break;
        }
    });
    // On the answering side, the channel arrives from the remote peer through this signal; the
    // offerer creates its own below.
    connect(peer, &PeerLink::dataChannel, this, [this, weak](PeerDataChannel* channel) {
        if (const SessionPointer session = weak.lock()) {
            bindChannel(session, channel);
        }
    });
    // The offerer creates the channel before handleConnectionAccept makes the offer, so the offer
    // describes the channel.
    if (offerer) {
        bindChannel(session, peer->createDataChannel(kChannelLabel, kChannelProtocol));
    }
}

// Ties a data channel to its session. It serves both the channel the offerer creates and the one
// the answerer receives.
void P2pDataChannelService::bindChannel(SessionPointer session, PeerDataChannel* channel) {
    session->channel = channel;
    std::weak_ptr<P2pPeerSession> weak = session;
    auto applyState = [this, weak](PeerDataChannel::State state) {
        const SessionPointer session = weak.lock();
        if (!session) {
            return;
        }
        // channelOpen follows the channel: it is true in the Open state and false in every other
        // state.
        session->channelOpen = state == PeerDataChannel::State::Open;
        if (state == PeerDataChannel::State::Open) {
            session->closed = false;
            session->disconnected = false;
            // The first Open completes the opening with true and wakes every waiter. A later
            // reopen neither completes nor reports again.
            if (!session->opening->isDone()) {
                session->opening->complete(true);
                // Only server-path sessions report their path, and reportConnectedPath runs
                // without being awaited.
                if (!session->webShare && !session->lan) {
                    reportConnectedPath(session);
                }
            }
        } else if (state == PeerDataChannel::State::Closed) {
            // A closed channel ends the session only if it is still active and has a connection
            // id. Because invalidation clears active, a second Closed does nothing.
            if (session->active && session->connectionId) {
                session->closed = true;
                session->channelOpen = false;
                invalidatePeerConnection(*session->connectionId, p2p_errors::kConnectionInterrupted);
            }
        }
    };
    connect(channel, &PeerDataChannel::stateChanged, this, applyState);
    connect(channel, &PeerDataChannel::textMessageReceived, this, [this, weak](const QString& text) {
        if (const SessionPointer session = weak.lock()) {
            dispatchFrame(session, text);
        }
    });
    // Binary frames are no part of the protocol and are ignored.
    if (channel->state() != PeerDataChannel::State::Connecting) {
        // A channel already past Connecting when bound may never emit that state again, so its
        // current state is applied now.
        applyState(channel->state());
    }
}

// ---------------------------------------------------------------- the protocols' view

namespace {

// Sessions without a server connection id (LAN) are told apart by their object.
QString linkConnectionIdOf(const P2pPeerSession& session) {
    // Example: a session object at address 0x5a0 with no connection id is named "session-5a0".
    return session.connectionId.value_or(
        QStringLiteral("session-%1").arg(reinterpret_cast<quintptr>(&session), 0, 16));
}

}  // namespace

void P2pDataChannelService::registerFrameHandler(const QStringList& types, FrameHandlers::Handler handler) {
    m_frames.registerFrameHandler(types, std::move(handler));
}

void P2pDataChannelService::registerSessionEndHandler(FrameHandlers::SessionEndHandler handler) {
    m_frames.registerSessionEndHandler(std::move(handler));
}

// Builds a new LinkSession on each call. Identity and permissions are copied as they are now,
// while uploaded bytes, open media sessions and the closures read the live session.
LinkSessionPointer P2pDataChannelService::viewOf(const SessionPointer& peer) {
    if (!peer) {
        return nullptr;
    }
    auto view = std::make_shared<LinkSession>();
    view->connectionId = linkConnectionIdOf(*peer);
    view->peerDeviceId = peer->peerDeviceId;
    view->scope = peer->folderScope;
    view->webShare = peer->webShare;
    view->sameAccount = peer->sameAccount;
    view->canView = peer->canView;
    view->canDownload = peer->canDownload;
    view->canPrint = peer->canPrint;
    view->canEdit = peer->canEdit;
    view->canUpload = peer->canUpload;
    view->canRename = peer->canRename;
    view->canMove = peer->canMove;
    view->canDelete = peer->canDelete;
    view->uploadQuotaBytes = peer->uploadQuotaBytes;
    view->maxFileSizeBytes = peer->maxFileSizeBytes;
    view->allowedExtensions = peer->allowedExtensions;
    // The view keeps the peer session alive only as long as a request or reply needs it.
    view->uploadedBytes = std::shared_ptr<qint64>(peer, &peer->uploadedBytes);
    // The aliasing pointer shares ownership with the session but points at its set, so protocols
    // add and remove media session ids on the session itself.
    view->openMediaSessions = std::shared_ptr<QSet<QString>>(peer, &peer->mediaSessionIds);
    QPointer<P2pDataChannelService> self(this);
    // The transfer report is started and not awaited, and it is skipped once the service is gone.
    view->reportTransfer = [self, peer](const QString& name, qint64 size, bool succeeded,
                                        const std::optional<QString>& code) {
        if (self) {
            self->reportWebTransfer(peer, name, size, succeeded, code);
        }
    };
    view->isActive = [peer] { return peer->active && !peer->closed; };
    // Both the session's flag and the channel's own state must say open.
    view->isChannelOpen = [peer] { return peer->channelOpen && peer->channel && peer->channel->isOpen(); };
    view->bufferedAmount = [peer] {
        return peer->channel ? qint64(peer->channel->bufferedAmount()) : qint64(0);
    };
    // Throws P2pStateError when the session has no channel; isRetryableP2pConnectionError treats
    // that error as transient.
    view->sendText = [peer, self](const QByteArray& text) {
        if (!peer->channel) {
            throw P2pStateError(QStringLiteral("The data channel is closed."));
        }
        const QString frame = QString::fromUtf8(text);
        // Observed before it leaves: the peer may answer (and a watcher act on the answer) before
        // this thread runs again after the send.
        if (self && self->m_frameObserver) {
            self->m_frameObserver(*peer, true, frame);
        }
        peer->channel->sendText(frame);
    };
    return view;
}

// Returns a null view when the service was destroyed while the connection was being made.
QCoro::Task<LinkSessionPointer> P2pDataChannelService::ensureSession(QString deviceId,
                                                                     std::optional<QString> scope,
                                                                     QString wake, QString operation,
                                                                     bool resilient) {
    QPointer<P2pDataChannelService> self(this);
    auto connecting = ensureConnectedWithWake(deviceId, scope, wake, operation, resilient);
    const SessionPointer peer = co_await std::move(connecting);
    co_return self ? viewOf(peer) : LinkSessionPointer();
}

// Each entry holds only a QPointer to the service. A source that outlives the service yields null
// sessions and does nothing.
LinkSessionSource P2pDataChannelService::sessionSource() {
    QPointer<P2pDataChannelService> self(this);
    LinkSessionSource source;
    source.connect = [self](QString deviceId, std::optional<QString> scope, QString wake, QString operation,
                            bool resilient) -> QCoro::Task<LinkSessionPointer> {
        if (!self) {
            co_return LinkSessionPointer();
        }
        auto connecting = self->ensureSession(deviceId, scope, wake, operation, resilient);
        co_return co_await std::move(connecting);
    };
    source.reconnect = [self](QString deviceId, std::optional<QString> scope) -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        auto reconnecting = self->reconnectPeer(deviceId, scope);
        co_await std::move(reconnecting);
    };
    // Never connects. It returns a view of the first table session for this device and scope whose
    // channel is open right now, or null.
    source.openSession = [self](QString deviceId, std::optional<QString> scope) -> LinkSessionPointer {
        if (!self) {
            return nullptr;
        }
        for (const auto& [key, peer] : self->m_sessions) {
            if (peer->peerDeviceId == deviceId && p2pConnectionScopeMatches(peer->folderScope, scope) &&
                peer->active && !peer->closed && peer->channelOpen && peer->channel &&
                peer->channel->isOpen()) {
                return self->viewOf(peer);
            }
        }
        return nullptr;
    };
    // Skips the wake request and uses ensureConnected's default time limit.
    source.connectWithoutWake = [self](QString deviceId,
                                       std::optional<QString> scope) -> QCoro::Task<LinkSessionPointer> {
        if (!self) {
            co_return LinkSessionPointer();
        }
        auto connecting = self->ensureConnected(deviceId, scope);
        const SessionPointer peer = co_await std::move(connecting);
        co_return self ? self->viewOf(peer) : LinkSessionPointer();
    };
    source.restartSignaling = [self]() -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        auto signaling = self->ensureSignalingConnected(true);
        co_await std::move(signaling);
    };
    return source;
}

// The observer sees every incoming text, including frames that are not JSON objects and are
// dropped just below.
QCoro::Task<> P2pDataChannelService::dispatchFrame(SessionPointer session, QString text) {
    if (m_frameObserver) {
        m_frameObserver(*session, false, text);
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        co_return;
    }
    const QJsonObject frame = document.object();
    const QJsonValue typeValue = frame.value(QStringLiteral("type"));
    // A missing or non-string type becomes no type, and such frames are handled in order.
    const std::optional<QString> type =
        typeValue.isString() ? std::optional<QString>(typeValue.toString()) : std::nullopt;
    QPointer<P2pDataChannelService> self(this);
    std::weak_ptr<P2pPeerSession> weak = session;
    // Each frame goes through the session's dispatcher, keyed by its type. The handler holds the
    // session weakly, so a queued frame for a session that has been freed is skipped.
    session->dispatcher.dispatch(
        [self, weak, frame]() -> QCoro::Task<> {
            const SessionPointer session = weak.lock();
            if (!self || !session) {
                co_return;
            }
            if (!self->m_dataMessageHandler) {
                self->log(QStringLiteral("[P2P_MESSAGE] no frame handler; dropped type=%1")
                              .arg(frame.value(QStringLiteral("type")).toString()));
                co_return;
            }
            QCoro::Task<> handling = self->m_dataMessageHandler(session, frame);
            co_await std::move(handling);
        },
        type,
        [self](std::exception_ptr error) {
            if (self) {
                self->log(QStringLiteral("[P2P_MESSAGE] handler failed: %1").arg(p2pErrorText(error)));
            }
        });
    // Returns before the handler finishes; handling goes on inside the dispatcher.
    co_return;
}

// The candidate is parsed before it might be queued, so one without a candidate string throws here
// and is never queued.
void P2pDataChannelService::addRemoteCandidate(const SessionPointer& session, const QJsonObject& candidate) {
    PeerIceCandidate parsed;
    parsed.candidate = json::requireString(candidate, QStringLiteral("candidate"));
    parsed.sdpMid = json::optionalString(candidate, QStringLiteral("sdpMid"));
    const std::optional<qint64> index =
        json::optionalTruncatedNumber(candidate, QStringLiteral("sdpMLineIndex"));
    if (index) {
        parsed.sdpMLineIndex = int(*index);
    }
    // Candidates can arrive before the remote description. Until then they wait in
    // queuedCandidates as raw JSON, and flushRemoteCandidates adds them after
    // setRemoteDescription.
    if (session->peer && session->peer->hasRemoteDescription()) {
        session->peer->addIceCandidate(parsed);
    } else {
        session->queuedCandidates.append(candidate);
    }
}

void P2pDataChannelService::flushRemoteCandidates(const SessionPointer& session) {
    // The queue is emptied first. A candidate that still cannot be added goes into the new queue
    // rather than being retried in this loop.
    const QList<QJsonObject> queued = std::exchange(session->queuedCandidates, {});
    for (const QJsonObject& candidate : queued) {
        // A bad candidate is logged and dropped, and the rest still go through.
        try {
            addRemoteCandidate(session, candidate);
        } catch (...) {
            log(QStringLiteral("[P2P_ICE] queued candidate dropped: %1")
                    .arg(p2pErrorText(std::current_exception())));
        }
    }
}

// Closes the channel, then the link, each through closeP2pTransportSafely, so a failure of one
// does not stop the other. The session's flags and its table entry are left as they are.
QCoro::Task<> P2pDataChannelService::closeTransports(SessionPointer session) {
    // The QPointer lets the close action see a channel that was deleted before it runs.
    QPointer<PeerDataChannel> channel = session->channel;
    PeerLink* peer = session->peer.get();
    QCoro::Task<> closingChannel = closeP2pTransportSafely(
        [channel]() -> QCoro::Task<> {
            if (channel) {
                channel->close();
            }
            co_return;
        },
        QStringLiteral("data-channel"));
    co_await std::move(closingChannel);
    QCoro::Task<> closingPeer = closeP2pTransportSafely(
        [peer]() -> QCoro::Task<> {
            if (peer != nullptr) {
                peer->close();
            }
            co_return;
        },
        QStringLiteral("peer-connection"));
    co_await std::move(closingPeer);
    // The link may still be inside one of its own signals (a channel that closed ends its session
    // from its state signal): it goes once the event loop is back.
    if (session->peer && session->peer.get() == peer) {
        session->peer.release()->deleteLater();
    }
}

// ---------------------------------------------------------------- ending sessions

QCoro::Task<> P2pDataChannelService::invalidatePeerConnection(QString key, QString reason,
                                                               bool reportFailure) {
    // Taking the entry first means any nested invalidation, such as the channel's Closed signal
    // fired during closeTransports below, finds nothing and returns.
    const SessionPointer session = takeSession(key);
    if (!session) {
        co_return;  // every session ends at most once
    }
    session->active = false;
    session->closed = true;
    session->channelOpen = false;
    // Destroying the grace timer keeps a pending grace expiry from ending the session a second
    // time.
    session->graceTimer.reset();
    // A failure report goes out only when reportFailure is set, and only for a server session with
    // a connection id that has not reported a state yet.
    if (reportFailure && !session->webShare && !session->lan && !session->stateReported &&
        session->connectionId) {
        session->stateReported = true;
        sendStateReport(*session, QStringLiteral("failed"), QStringLiteral("unknown"), reason);
    }
    log(QStringLiteral("[P2P_SESSION] ended key=%1 peer=%2 reason=%3")
            .arg(key, session->peerDeviceId, reason));
    const auto failure = std::make_exception_ptr(P2pException(reason, invalidationMessage(reason)));
    // Requests, transfers and ranges that went out on this connection fail with its reason, and the
    // media sessions the peer opened over it end: each protocol cleans up what it holds.
    m_frames.endSession(*viewOf(session), P2pException(reason, invalidationMessage(reason)));
    // Runs after endSession, so the protocols clean up first. Callers still waiting on the opening
    // then get the same reason; an opening that already finished is left alone.
    session->failOpening(failure);
    QCoro::Task<> closing = closeTransports(session);
    co_await std::move(closing);
}

// Ends every session of this device and scope, whether open or still opening, and tells the server
// "closed" first. The next ensureConnected then starts a new session.
QCoro::Task<> P2pDataChannelService::reconnectPeer(QString deviceId, std::optional<QString> folderPublicId) {
    QPointer<P2pDataChannelService> self(this);
    // Copied, because each invalidation removes entries from m_sessions while the loop runs.
    const QList<std::pair<QString, SessionPointer>> entries = m_sessions;
    for (const auto& [key, session] : entries) {
        if (!self) {
            co_return;
        }
        if (session->peerDeviceId != deviceId ||
            !p2pConnectionScopeMatches(session->folderScope, folderPublicId)) {
            continue;
        }
        try {
            // The report marks the session stateReported, so the silent invalidation that follows
            // sends nothing more.
            if (!session->webShare && !session->lan && session->connectionId && !session->stateReported) {
                session->stateReported = true;
                QCoro::Task<> reporting = dispatchSignal(
                    OrderedJson::object({{QStringLiteral("type"), "connection-state"},
                                         {QStringLiteral("connectionId"), *session->connectionId},
                                         {QStringLiteral("state"), "closed"},
                                         {QStringLiteral("method"), "unknown"}}));
                co_await std::move(reporting);
            }
            QCoro::Task<> ending = invalidatePeerConnection(key, p2p_errors::kConnectionInterrupted, false);
            co_await std::move(ending);
        } catch (...) {
            // A failure for one session is logged, and the loop moves on to the next.
            if (self) {
                log(QStringLiteral("[P2P_RECONNECT] cleanup continued peer=%1 error=%2")
                        .arg(deviceId, p2pErrorText(std::current_exception())));
            }
        }
    }
}

// Ends every session with this device, whatever its scope or path, with reason device_key_revoked.
QCoro::Task<> P2pDataChannelService::closeConnectionsForDevice(QString deviceId) {
    QPointer<P2pDataChannelService> self(this);
    const QList<std::pair<QString, SessionPointer>> entries = m_sessions;
    for (const auto& [key, session] : entries) {
        if (!self) {
            co_return;
        }
        if (session->peerDeviceId == deviceId) {
            QCoro::Task<> ending = invalidatePeerConnection(key, p2p_errors::kDeviceKeyRevoked);
            co_await std::move(ending);
        }
    }
}

// A single exception object is shared by every failed opening. With lanToo false, LAN sessions
// keep opening.
void P2pDataChannelService::failOpeningSessions(const QString& code, const QString& message, bool lanToo) {
    const auto failure = std::make_exception_ptr(P2pException(code, message));
    for (const auto& [key, session] : std::as_const(m_sessions)) {
        // Open sessions are skipped; only openings still in progress fail.
        if ((lanToo || !session->lan) && !session->opening->isDone()) {
            session->failOpening(failure);
        }
    }
}

// Handles a lost signaling socket. Pending non-LAN openings fail with signaling_disconnected, and
// then server sessions scoped to a folder end; whole-device and LAN sessions stay.
void P2pDataChannelService::endFolderSessionsAfterSocketLoss() {
    failOpeningSessions(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingClosedMessage, false);
    const QList<std::pair<QString, SessionPointer>> entries = m_sessions;
    for (const auto& [key, session] : entries) {
        // The invalidations are started and not awaited.
        if (!session->lan && session->connectionId && session->folderScope) {
            invalidatePeerConnection(key, p2p_errors::kSignalingDisconnected);
        }
    }
}

// With an open, registered socket, sends one "closed" state per connection id of each server
// session; it then closes every session's transports. The table is not cleared here.
QCoro::Task<> P2pDataChannelService::closeSessionsForShutdown() {
    QPointer<P2pDataChannelService> self(this);
    const QList<std::pair<QString, SessionPointer>> entries = m_sessions;
    if (socketOpen() && m_registered) {
        QSet<QString> reported;
        for (const auto& [key, session] : entries) {
            // The set keeps any connection id from being reported twice.
            if (session->lan || session->webShare || !session->connectionId ||
                reported.contains(*session->connectionId)) {
                continue;
            }
            reported.insert(*session->connectionId);
            QCoro::Task<> reporting =
                dispatchSignal(OrderedJson::object({{QStringLiteral("type"), "connection-state"},
                                                     {QStringLiteral("connectionId"), *session->connectionId},
                                                     {QStringLiteral("state"), "closed"},
                                                     {QStringLiteral("method"), "unknown"}}));
            co_await std::move(reporting);
            if (!self) {
                co_return;
            }
        }
    }
    // Transports are closed one session at a time, even when no reports could be sent.
    for (const auto& [key, session] : entries) {
        QCoro::Task<> closing = closeTransports(session);
        co_await std::move(closing);
        if (!self) {
            co_return;
        }
    }
}

// ---------------------------------------------------------------- set-up messages

P2pDataChannelService::SessionPointer P2pDataChannelService::sessionForSignal(const QJsonObject& message,
                                                                              const QString& key) const {
    SessionPointer session = sessionAt(key);
    if (!session) {
        return nullptr;
    }
    // A message marked _lanDirect must name, in _lanPeerDeviceId, the device that owns the
    // session; otherwise the session is treated as unknown.
    if (message.value(QStringLiteral("_lanDirect")).toBool(false) &&
        message.value(QStringLiteral("_lanPeerDeviceId")).toString() != session->peerDeviceId) {
        return nullptr;  // a LAN link speaks only for its own peer's sessions
    }
    return session;
}

// A missing requestId or connectionId throws before anything changes.
QCoro::Task<> P2pDataChannelService::handleConnectionRequestAck(QJsonObject message) {
    const QString requestId = json::requireString(message, QStringLiteral("requestId"));
    const QString requestKey = QStringLiteral("request:") + requestId;
    // An acknowledgement for a request that already ended or timed out is ignored.
    const SessionPointer session = sessionAt(requestKey);
    if (!session) {
        co_return;  // the request already ended
    }
    const QString connectionId = json::requireString(message, QStringLiteral("connectionId"));
    const bool sameAccount = json::optionalBool(message, QStringLiteral("sameAccount"), false);
    session->applyPermissions(message.value(QStringLiteral("permissions")));
    // The session is re-keyed from its request id to its connection id, which later signals
    // (accept, answer, candidates) name. Waiters are unaffected, because they hold the session and
    // its completion.
    takeSession(requestKey);
    session->connectionId = connectionId;
    session->sameAccount = sameAccount;
    storeSession(connectionId, session);
    // The grant is handed to cacheConnectionGrant as the server sent it: device, scope,
    // same-account flag and raw permissions.
    cacheConnectionGrant(session->peerDeviceId, session->folderScope, sameAccount,
                         message.value(QStringLiteral("permissions")));
}

// Answering side: a peer asks for a connection, and this device builds a session and link and then
// sends connection-accept. The requester makes the offer after that.
QCoro::Task<> P2pDataChannelService::handleConnectionRequested(QJsonObject message) {
    QPointer<P2pDataChannelService> self(this);
    const QString connectionId = json::requireString(message, QStringLiteral("connectionId"));
    const QString fromDeviceId = json::requireString(message, QStringLiteral("fromDeviceId"));
    auto session = std::make_shared<P2pPeerSession>(optionalScope(message, QStringLiteral("folderPublicId")),
                                                    fromDeviceId, connectionId);
    // _lanDirect marks a request that came over the LAN link. Such a session skips the ICE
    // configuration fetch and the grant cache.
    session->lan = message.value(QStringLiteral("_lanDirect")).toBool(false);
    session->sameAccount = json::optionalBool(message, QStringLiteral("sameAccount"), false);
    session->applyPermissions(message.value(QStringLiteral("permissions")));
    if (sessionAt(connectionId)) {
        // A repeated request for the same connection: the earlier session and its peer connection
        // end first, silently, instead of lingering unreachable.
        QCoro::Task<> ending =
            invalidatePeerConnection(connectionId, p2p_errors::kConnectionInterrupted, false);
        co_await std::move(ending);
        if (!self) {
            co_return;
        }
    }
    // Stored before the link is made, so remote candidates that arrive while createPeer awaits its
    // configuration find the session and are queued.
    storeSession(connectionId, session);
    if (!session->lan) {
        cacheConnectionGrant(fromDeviceId, session->folderScope, session->sameAccount,
                             message.value(QStringLiteral("permissions")));
    }
    // As the answerer, this side creates no channel; the channel arrives through the link's
    // dataChannel signal.
    QCoro::Task<> creating = createPeer(session, false);
    co_await std::move(creating);
    // No accept is sent when the session ended during createPeer.
    if (!self || !session->active) {
        co_return;
    }
    sendSignal(OrderedJson::object(
        {{QStringLiteral("type"), "connection-accept"}, {QStringLiteral("connectionId"), connectionId}}));
}

// A browser session is keyed by webSessionId, which also serves as its connection id, and has the
// device id "web:<id>".
QCoro::Task<> P2pDataChannelService::handleWebShareRequested(QJsonObject message) {
    QPointer<P2pDataChannelService> self(this);
    const QString webSessionId = json::requireString(message, QStringLiteral("webSessionId"));
    auto session = std::make_shared<P2pPeerSession>(optionalScope(message, QStringLiteral("folderPublicId")),
                                                    QStringLiteral("web:") + webSessionId, webSessionId,
                                                    webSessionId, true);
    session->applyPermissions(message.value(QStringLiteral("permissions")));
    // These message-level limits are written after applyPermissions and replace the quota and
    // extensions it set. A message without them leaves no quota and no extensions.
    session->maxFileSizeBytes = json::optionalTruncatedNumber(message, QStringLiteral("maxFileSizeBytes"));
    session->uploadQuotaBytes = json::optionalTruncatedNumber(message, QStringLiteral("uploadQuotaBytes"));
    QSet<QString> extensions;
    for (const QString& extension : json::optionalStringList(message, QStringLiteral("allowedExtensions"))) {
        extensions.insert(extension.toLower());
    }
    session->allowedExtensions = extensions;
    if (sessionAt(webSessionId)) {
        // A repeated request for the same browser session: the earlier one and its peer connection
        // end first instead of lingering unreachable.
        QCoro::Task<> ending = invalidatePeerConnection(webSessionId, p2p_errors::kWebShareClosed, false);
        co_await std::move(ending);
        if (!self) {
            co_return;
        }
    }
    storeSession(webSessionId, session);
    // An empty failure text means createPeer succeeded.
    QString failure;
    try {
        QCoro::Task<> creating = createPeer(session, false);
        co_await std::move(creating);
    } catch (...) {
        failure = p2pErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    // On failure the entry is removed, and the browser gets web-share-reject with the error text
    // as its reason.
    if (!failure.isEmpty()) {
        if (sessionAt(webSessionId) == session) {
            takeSession(webSessionId);
        }
        sendSignal(OrderedJson::object({{QStringLiteral("type"), "web-share-reject"},
                                         {QStringLiteral("webSessionId"), webSessionId},
                                         {QStringLiteral("reason"), failure}}));
        co_return;
    }
    sendSignal(OrderedJson::object(
        {{QStringLiteral("type"), "web-share-accept"}, {QStringLiteral("webSessionId"), webSessionId}}));
}

// Requester side after connection-accept. The link is made as offerer, so the channel exists
// before the offer, and the offer is sent once it is set as the local description.
QCoro::Task<> P2pDataChannelService::handleConnectionAccept(QJsonObject message) {
    QPointer<P2pDataChannelService> self(this);
    const QString connectionId = json::requireString(message, QStringLiteral("connectionId"));
    const SessionPointer session = sessionForSignal(message, connectionId);
    if (!session) {
        co_return;
    }
    QCoro::Task<> creating = createPeer(session, true);
    co_await std::move(creating);
    // Stops when the session ended, or has no link, after the configuration fetch.
    if (!self || !session->peer || !session->active) {
        co_return;
    }
    QCoro::Task<PeerSessionDescription> offering = session->peer->createOffer();
    const PeerSessionDescription offer = co_await std::move(offering);
    if (!self || !session->peer) {
        co_return;
    }
    // Setting the local description starts candidate gathering; candidates go out through the
    // iceCandidate handler.
    QCoro::Task<> setting = session->peer->setLocalDescription(offer);
    co_await std::move(setting);
    if (!self) {
        co_return;
    }
    sendSignal(OrderedJson::object({{QStringLiteral("type"), "offer"},
                                     {QStringLiteral("connectionId"), connectionId},
                                     {QStringLiteral("sdp"), descriptionJson(offer)}}));
}

// web decides whether the session is looked up by webSessionId or by connectionId.
QCoro::Task<> P2pDataChannelService::handleOffer(QJsonObject message, bool web) {
    QPointer<P2pDataChannelService> self(this);
    const QString key =
        json::requireString(message, web ? QStringLiteral("webSessionId") : QStringLiteral("connectionId"));
    const SessionPointer session = sessionForSignal(message, key);
    // webShare must match web, so an offer keyed by connection id cannot reach a browser session,
    // and the reverse. A session without a link ignores the offer.
    if (!session || session->webShare != web || !session->peer) {
        co_return;
    }
    const PeerSessionDescription offer = readDescription(message);
    QCoro::Task<> setting = session->peer->setRemoteDescription(offer);
    co_await std::move(setting);
    if (!self || !session->peer) {
        co_return;
    }
    // Candidates queued before the remote description are added now that it is set.
    flushRemoteCandidates(session);
    QCoro::Task<PeerSessionDescription> answering = session->peer->createAnswer();
    const PeerSessionDescription answer = co_await std::move(answering);
    if (!self || !session->peer) {
        co_return;
    }
    QCoro::Task<> settingLocal = session->peer->setLocalDescription(answer);
    co_await std::move(settingLocal);
    if (!self) {
        co_return;
    }
    // The answer goes back keyed the same way as the offer.
    if (web) {
        sendSignal(OrderedJson::object({{QStringLiteral("type"), "web-share-answer"},
                                         {QStringLiteral("webSessionId"), key},
                                         {QStringLiteral("sdp"), descriptionJson(answer)}}));
    } else {
        sendSignal(OrderedJson::object({{QStringLiteral("type"), "answer"},
                                         {QStringLiteral("connectionId"), key},
                                         {QStringLiteral("sdp"), descriptionJson(answer)}}));
    }
}

QCoro::Task<> P2pDataChannelService::handleAnswer(QJsonObject message) {
    QPointer<P2pDataChannelService> self(this);
    const QString connectionId = json::requireString(message, QStringLiteral("connectionId"));
    const SessionPointer session = sessionForSignal(message, connectionId);
    if (!session || !session->peer) {
        co_return;
    }
    QCoro::Task<> setting = session->peer->setRemoteDescription(readDescription(message));
    co_await std::move(setting);
    if (self) {
        // Candidates that arrived before the answer are added now.
        flushRemoteCandidates(session);
    }
}

// Candidates for unknown or mismatched sessions are dropped without a word. A message without a
// candidate object throws.
void P2pDataChannelService::handleRemoteCandidate(const QJsonObject& message, bool web) {
    const QString key =
        json::requireString(message, web ? QStringLiteral("webSessionId") : QStringLiteral("connectionId"));
    const SessionPointer session = sessionForSignal(message, key);
    if (!session || session->webShare != web) {
        return;
    }
    addRemoteCandidate(session, json::requireObject(message, QStringLiteral("candidate")));
}

// Ends a connection whose share changed, with the caller's reason, after first revoking the peer's
// LAN grant.
QCoro::Task<> P2pDataChannelService::handleShareChange(QJsonObject message, QString reason) {
    const QString connectionId = json::requireString(message, QStringLiteral("connectionId"));
    const SessionPointer session = sessionAt(connectionId);
    if (!session) {
        co_return;
    }
    // The grant would let the peer back in over the LAN with the rights the share no longer gives.
    QPointer<P2pDataChannelService> self(this);
    if (const std::shared_ptr<E2eeKeyManager> keys = m_keyManager) {
        try {
            QCoro::Task<> revoking = keys->revokeLanPeerGrant(session->peerDeviceId, session->folderScope);
            co_await std::move(revoking);
        } catch (...) {
            if (self) {
                log(QStringLiteral("[DEVICE_LAN] grant removal failed peer=%1 root=%2 error=%3")
                        .arg(session->peerDeviceId, scopeText(session->folderScope),
                             p2pErrorText(std::current_exception())));
            }
        }
        if (!self) {
            co_return;
        }
    }
    // The session ends even when revoking the grant failed.
    QCoro::Task<> ending = invalidatePeerConnection(connectionId, reason);
    co_await std::move(ending);
}

// ---------------------------------------------------------------- relays

QCoro::Task<RelayPlaybackPolicy> P2pDataChannelService::refreshRelayPlaybackPolicy() {
    QPointer<P2pDataChannelService> self(this);
    if (m_lastIceFetch) {
        const qint64 ageMicros =
            Timestamp::now().microsecondsSinceEpoch() - m_lastIceFetch->microsecondsSinceEpoch();
        // Example: a fetch 10 s ago, with kPolicyFreshness longer than that, returns the cached
        // policy without a request. A negative age, from a clock set back, forces a refresh.
        if (ageMicros >= 0 &&
            ageMicros < std::chrono::duration_cast<std::chrono::microseconds>(kPolicyFreshness).count()) {
            co_return m_relayPolicy;
        }
    }
    // Only one refresh runs at a time. Later callers wait for it and return whatever policy it
    // left.
    if (std::shared_ptr<P2pCompletion> running = m_policyRefresh) {
        QCoro::Task<bool> waiting = P2pCompletion::wait(running);
        co_await std::move(waiting);
        co_return self ? m_relayPolicy : RelayPlaybackPolicy{};
    }
    auto refresh = std::make_shared<P2pCompletion>();
    m_policyRefresh = refresh;
    try {
        QCoro::Task<IceConfiguration> fetching = m_api.getNetworkIceConfiguration(m_deviceId);
        const IceConfiguration configuration = co_await std::move(fetching);
        if (self) {
            m_iceServers = configuration.servers;
            m_relayPolicy = configuration.policy;
            m_lastIceFetch = Timestamp::now();
        }
    } catch (...) {
        // A failed refresh keeps the earlier servers and policy.
        if (self) {
            log(QStringLiteral("[P2P_ICE] relay policy refresh failed: %1")
                    .arg(p2pErrorText(std::current_exception())));
        }
    }
    // The slot is cleared only if no newer refresh has taken it.
    if (self && m_policyRefresh == refresh) {
        m_policyRefresh.reset();
    }
    // Completed after the slot is cleared, so a woken waiter that calls again finds no finished
    // refresh to wait on.
    refresh->complete();
    co_return self ? m_relayPolicy : RelayPlaybackPolicy{};
}

P2pDataChannelService::MediaTransportStats P2pDataChannelService::mediaTransportStats(
    const QString& deviceId) const {
    // A device is often reached over more than one session (the whole device for lists, a folder for
    // a playback): the first alone may carry none of the data. Relayed sessions count when there are
    // any, so that the relay allowance sees every relayed byte and no direct one.
    MediaTransportStats direct;
    // relayed starts at zero bytes with relay false. It becomes the result only once a relayed
    // session is seen.
    MediaTransportStats relayed{0, false};
    for (const auto& [key, session] : m_sessions) {
        if (session->peerDeviceId != deviceId || !session->peer) {
            continue;
        }
        const std::optional<SelectedCandidatePair> pair = session->peer->selectedCandidatePair();
        if (!pair) {
            continue;
        }
        // The bytes count both directions of the whole link.
        const qint64 bytes = qint64(session->peer->bytesSent() + session->peer->bytesReceived());
        if (pair->isRelayed()) {
            relayed.bytes += bytes;
            relayed.relay = true;
        } else {
            direct.bytes += bytes;
        }
    }
    // Example: a direct session with 500 bytes and a relayed one with 200 give 200 bytes, relayed.
    // Two direct sessions with 500 and 300 give 800 bytes.
    return relayed.relay ? relayed : direct;
}

QString P2pDataChannelService::selectedConnectionMethod(const P2pPeerSession& session) const {
    if (session.lan) {
        return QStringLiteral("lan_direct");
    }
    if (!session.peer) {
        return QStringLiteral("unknown");
    }
    const std::optional<SelectedCandidatePair> pair = session.peer->selectedCandidatePair();
    if (!pair) {
        return QStringLiteral("unknown");
    }
    // Relay is checked before reflexive, so a relayed pair counts as turn whatever its addresses.
    if (pair->isRelayed()) {
        return QStringLiteral("turn");
    }
    if (pair->usesReflexiveAddress()) {
        return QStringLiteral("stun");
    }
    return QStringLiteral("internet_direct");
}

}  // namespace pelmar
