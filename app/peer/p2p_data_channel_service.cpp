/*
 * Keeps one signaling WebSocket per device. The socket opens only after the device and its keys
 * are registered and the ICE configuration is fetched, and the service counts as registered only
 * once the server answers "registered". Incoming frames are stripped of LAN marks, queued, and
 * handled one at a time by drainSignals, which dispatches on the message type to the handlers. A
 * lost socket ends folder sessions and schedules a reconnect with back-off through the single-shot
 * reconnect timer, and concurrent callers of ensureSignalingConnected share one connection attempt
 * through a P2pCompletion. The flags m_closed, m_signalsClosed, m_registered and m_connecting are
 * shared by all these paths, and every coroutine re-checks a QPointer to the service after each
 * await because the service may be destroyed while it waits.
 */
#include "peer/p2p_data_channel_service.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroWebSocket>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QWebSocket>
#include <algorithm>
#include <cmath>
#include <coroutine>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/device_key_coordinator.h"
#include "peer/p2p_errors.h"
#include "api/pelmar_api_client.h"

namespace pelmar {

using namespace std::chrono_literals;

namespace {

// A message whose "type" is missing or not a string yields an empty QString here, so it matches no
// branch in handleSignal and is ignored.
QString typeOf(const QJsonObject& message) {
    return message.value(QStringLiteral("type")).toString();
}

// The marks that only a LAN direct link may set on a message it hands on.
const QStringList& lanMarks() {
    // Built once on first use; receiveFrame strips every one of these keys from frames that arrive
    // over the server socket.
    static const QStringList marks = {QStringLiteral("_lanDirect"), QStringLiteral("_lanPeerDeviceId"),
                                      QStringLiteral("_lanFolderPublicId")};
    return marks;
}

// A missing or non-boolean "_lanDirect" counts as not LAN-delivered, so such a message gets the
// full set of types in handleSignal.
bool isLanDelivered(const QJsonObject& message) {
    return message.value(QStringLiteral("_lanDirect")).toBool(false);
}

// These upper-case types go to handleCatalogEvent; the lower-case "device-catalog-changed" and
// "device-approval-needed" are handled separately and only trigger a full reload.
const QStringList& catalogEventTypes() {
    static const QStringList types = {QStringLiteral("DEVICE_ADDED"), QStringLiteral("DEVICE_ONLINE"),
                                      QStringLiteral("DEVICE_OFFLINE"), QStringLiteral("DEVICE_UPDATED"),
                                      QStringLiteral("DEVICE_REMOVED")};
    return types;
}

}  // namespace

// ---------------------------------------------------------------- P2pCompletion

void P2pCompletion::complete(bool value) {
    // Only the first call counts: later calls keep the first value and do not emit finished again.
    // For example, an ack completed with true by a server reply stays true when close() later
    // completes it with false.
    if (m_done) {
        return;
    }
    m_done = true;
    m_value = value;
    emit finished();
}

namespace {

// Resumes the waiting coroutine when the completion finishes or `limit` passes. Every path holds the
// shared state, so a queued event that arrives after the wait ended does nothing (QCoro's timed
// signal wait leaves such an event pointing at a destroyed awaiter).
class CompletionWake {
  public:
    CompletionWake(P2pCompletion* completion, std::optional<std::chrono::milliseconds> limit)
        : m_completion(completion), m_limit(limit) {}

    // When the completion is already done there is no suspension and no connection or timer is
    // created.
    bool await_ready() const noexcept { return m_completion->isDone(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        // The lambdas hold their own copy of the shared state, so whichever of the signal or the
        // timer fires second still finds live state and returns early on `resumed`.
        auto state = m_state;
        state->waiting = waiting;
        auto resume = [state] {
            if (state->resumed) {
                return;
            }
            state->resumed = true;
            // The signal connection is dropped on the first wake; the single-shot timer cannot be
            // cancelled here, which is why the `resumed` flag is also needed.
            QObject::disconnect(state->finished);
            state->waiting.resume();
        };
        // The queued connection resumes the coroutine from the event loop, not from inside
        // complete()'s emit, so the code that called complete() runs to its end first.
        state->finished = QObject::connect(m_completion, &P2pCompletion::finished,
                                           QCoreApplication::instance(), resume, Qt::QueuedConnection);
        // Without a limit, only `finished` can resume the coroutine, so the wait lasts as long as
        // nobody completes the completion.
        if (m_limit) {
            // Precise: a limit is a promise of "at least", and a coarse timer of two seconds or more
            // may fire up to 5% early.
            QTimer::singleShot(*m_limit, Qt::PreciseTimer, QCoreApplication::instance(), resume);
        }
    }
    void await_resume() const noexcept {}

  private:
    struct State {
        std::coroutine_handle<> waiting;
        bool resumed = false;
        QMetaObject::Connection finished;
    };
    P2pCompletion* m_completion;
    std::optional<std::chrono::milliseconds> m_limit;
    // Each awaiter gets fresh state, so two waits on the same completion never share a `resumed`
    // flag.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

// Returns true when the completion finished and false when the limit passed first. The by-value
// shared_ptr keeps the completion alive for the whole wait, even after its owner resets its own
// pointer, as logoutDevice does.
QCoro::Task<bool> P2pCompletion::wait(std::shared_ptr<P2pCompletion> completion,
                                      std::optional<std::chrono::milliseconds> limit) {
    if (completion->isDone()) {
        co_return true;
    }
    co_await CompletionWake(completion.get(), limit);
    // await_resume returns nothing, so the result is read back from isDone(); after a timer wake
    // it is still false.
    co_return completion->isDone();
}

// ---------------------------------------------------------------- construction

P2pDataChannelService::P2pDataChannelService(PelmarApiClient& apiClient, QString deviceId,
                                             RegisterDeviceCallback registerDevice,
                                             AuthSession session, DeviceKeys deviceKeys, QObject* parent)
    : QObject(parent),
      m_api(apiClient),
      m_session(std::move(session)),
      m_deviceId(std::move(deviceId)),
      m_registerDevice(std::move(registerDevice)),
      m_deviceKeys(std::move(deviceKeys)) {
    // Frames of every session go to the protocols that registered their types, unless something
    // else is set (tests).
    setDataMessageHandler([this](SessionPointer session, QJsonObject frame) {
        return m_frames.handle(viewOf(session), std::move(frame));
    });
    // Registration lets DeviceCatalogEvent values travel through queued signal connections.
    qRegisterMetaType<pelmar::DeviceCatalogEvent>();
    // Precise timers: the back-off and the time-outs are promises of "at least".
    m_heartbeatTimer.setTimerType(Qt::PreciseTimer);
    m_registrationTimer.setTimerType(Qt::PreciseTimer);
    m_reconnectTimer.setTimerType(Qt::PreciseTimer);
    // Only the heartbeat repeats; the registration and reconnect timers each fire once per start.
    m_heartbeatTimer.setSingleShot(false);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &P2pDataChannelService::sendHeartbeat);
    m_registrationTimer.setSingleShot(true);
    connect(&m_registrationTimer, &QTimer::timeout, this, [this] {
        // Acts only for the socket that sent this registration. A timer outliving a replaced
        // socket, a socket already registered, or a closed service does nothing.
        if (m_closed || m_registered || m_socket.isNull() || m_socket != m_registrationSocket) {
            return;
        }
        log(QStringLiteral("[DEVICE_WS] registration timeout deviceId=%1; reconnecting").arg(m_deviceId));
        m_socket->close();  // the close handling schedules the reconnect
    });
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { runReconnectTimer(); });
}

// The signaling socket is a child of the service, so QObject deletes it after this body runs.
P2pDataChannelService::~P2pDataChannelService() {
    // Nothing may call back into a service that is going away.
    m_closed = true;
    m_signalsClosed = true;
    if (m_socket) {
        // This cuts the socket's disconnected and error signals, so its teardown cannot reach
        // handleSocketClosed on a half-destroyed service.
        m_socket->disconnect(this);
    }
}

void P2pDataChannelService::log(const QString& line) const {
    appLog(line);
}

// Microseconds since the epoch, a dash, then a 32-bit system random number. For example, 5000000
// µs and random 42 give "5000000-42"; two ids made in the same microsecond differ only in the
// random part.
QString newRequestId() {
    const qint64 micros = Timestamp::now().microsecondsSinceEpoch();
    const quint32 random = QRandomGenerator::system()->generate();
    return QStringLiteral("%1-%2").arg(micros).arg(random);
}

QUrl P2pDataChannelService::signalingUrl() const {
    QUrl url = m_api.baseUrl();
    // Only "https" maps to "wss"; every other scheme, http included, becomes "ws".
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QString path = url.path() + QStringLiteral("/ws/signaling");
    // Joining can produce a double slash: a base path "/api/" plus "/ws/signaling" gives
    // "/api//ws/signaling", which collapses to "/api/ws/signaling". The loop repeats until runs of
    // three or more slashes are also gone.
    while (path.contains(QLatin1String("//"))) {
        path.replace(QLatin1String("//"), QLatin1String("/"));
    }
    url.setPath(path);
    return url;
}

QByteArray P2pDataChannelService::bearerToken() const {
    // The API client's current session wins, because its token may have been refreshed since
    // construction. The constructor's session is the fallback when the client has none.
    const std::optional<AuthSession> current = m_api.session();
    return (current ? current->accessToken : m_session.accessToken).toUtf8();
}

// Empty while the service is not registered, since setRegistered(false) stops the heartbeat timer
// and handleRegistered starts it.
std::optional<std::chrono::milliseconds> P2pDataChannelService::heartbeatInterval() const {
    if (!m_heartbeatTimer.isActive()) {
        return std::nullopt;
    }
    return m_heartbeatTimer.intervalAsDuration();
}

bool P2pDataChannelService::socketOpen() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void P2pDataChannelService::setRegistered(bool registered) {
    // The timer stops even when the flag is already false, before the equality check returns.
    if (!registered) {
        m_heartbeatTimer.stop();  // heartbeats belong to a registered socket only
    }
    // Listeners and the key coordinator hear only real changes, not repeated calls with the same
    // value.
    if (m_registered == registered) {
        return;
    }
    m_registered = registered;
    if (!registered && m_keyCoordinator) {
        m_keyCoordinator->forgetPeerKeys();  // revocations sent meanwhile would be missed
    }
    if (!m_signalsClosed) {
        emit signalingRegisteredChanged(registered);
    }
}

// ---------------------------------------------------------------- lifecycle

QCoro::Task<> P2pDataChannelService::start() {
    // Order: device keys, then LAN, then server signaling, then a wait of up to kStartReadyLimit
    // for registration. Failures from key initialization or startLan leave start() as exceptions.
    // Only failures in the signaling part are caught, and they turn into a scheduled reconnect.
    QPointer<P2pDataChannelService> self(this);
    if (m_deviceKeys.initialize) {
        QCoro::Task<> initializing = m_deviceKeys.initialize();
        co_await std::move(initializing);
        if (!self) {
            co_return;
        }
    }
    // 2. LAN discovery, optional: without it the service works on server signaling alone.
    QCoro::Task<> startingLan = startLan();
    co_await std::move(startingLan);
    if (!self) {
        co_return;
    }
    // The exception is kept and handled after the try so that the destroyed-service check runs
    // before any member is touched.
    std::exception_ptr failure;
    try {
        QCoro::Task<> preparing = prepareServerSignaling();
        co_await std::move(preparing);
        if (!self) {
            co_return;
        }
        QCoro::Task<> ready = awaitSignalingReady(kStartReadyLimit);
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        log(QStringLiteral("[DEVICE_WS] initial connection failed deviceId=%1 error=%2")
                .arg(m_deviceId, p2pErrorText(failure)));
        scheduleSignalingReconnect();
    }
}

QCoro::Task<> P2pDataChannelService::close() {
    // Setting m_closed first makes handleSocketClosed, scheduleSignalingReconnect and the
    // reconnect timer's coroutine stop early while the shutdown runs.
    m_closed = true;
    m_heartbeatTimer.stop();
    m_registrationTimer.stop();
    m_reconnectTimer.stop();
    // The server hears that the connections closed, then every transport closes; the sessions
    // stay in the table, and events that still arrive end them as usual.
    QPointer<P2pDataChannelService> self(this);
    QCoro::Task<> closingSessions = closeSessionsForShutdown();
    co_await std::move(closingSessions);
    if (!self) {
        co_return;
    }
    // Because m_closed is set, the close handling that follows only clears the registration and
    // keeps the socket as a child instead of deleting it.
    if (m_socket) {
        m_socket->close();
    }
    if (m_lan) {
        QCoro::Task<> closingLan = m_lan->close();
        co_await std::move(closingLan);
        if (!self) {
            co_return;
        }
    }
    // setRegistered runs before m_signalsClosed is set, so listeners still hear the final change
    // to unregistered.
    setRegistered(false);
    m_signalsClosed = true;
    // Waiters on pending mobile backup acks resume with the value false, the same as the server
    // reporting "not delivered".
    for (const std::shared_ptr<P2pCompletion>& ack : std::as_const(m_mobileBackupAcks)) {
        ack->complete(false);
    }
    m_mobileBackupAcks.clear();
}

QCoro::Task<> P2pDataChannelService::logoutDevice() {
    // With no open socket the logout is skipped entirely, and nothing waits.
    if (!socketOpen()) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    auto ack = std::make_shared<P2pCompletion>();
    // The ack is matched by the "device-logout-ack" branch of handleSignal, which takes
    // m_logoutAck and completes it.
    m_logoutAck = ack;
    sendSignal(OrderedJson::object({{QStringLiteral("type"), "logout-device"}}));
    QCoro::Task<bool> waiting = P2pCompletion::wait(ack, kLogoutAckLimit);
    co_await std::move(waiting);  // a missing acknowledgement is no error
    // The pointer is cleared only if it still holds this call's ack, so a later logout's ack is
    // left alone.
    if (self && m_logoutAck == ack) {
        m_logoutAck.reset();
    }
}

// ---------------------------------------------------------------- connecting

QCoro::Task<> P2pDataChannelService::prepareServerSignaling() {
    QPointer<P2pDataChannelService> self(this);
    if (m_registerDevice) {
        QCoro::Task<> registering = m_registerDevice();
        co_await std::move(registering);
        if (!self) {
            co_return;
        }
    }
    if (m_deviceKeys.initializeAndRegister) {
        bool repair = false;
        try {
            QCoro::Task<> keys = m_deviceKeys.initializeAndRegister();
            co_await std::move(keys);
        } catch (const PelmarApiException& error) {
            // Only a 404 leads to the repair; any other API error, and any other exception type,
            // fails this preparation.
            if (error.statusCode() != 404) {
                throw;
            }
            repair = true;
        }
        if (!self) {
            co_return;
        }
        if (repair) {
            // The server lost this device as the account's: register it again, then the keys once
            // more; a second failure is the attempt's failure.
            log(QStringLiteral("[DEVICE_REGISTER] E2EE ownership missing; repairing deviceId=%1")
                    .arg(m_deviceId));
            if (m_registerDevice) {
                QCoro::Task<> registering = m_registerDevice();
                co_await std::move(registering);
                if (!self) {
                    co_return;
                }
            }
            // A failure of this second key registration propagates out of prepareServerSignaling
            // with no further retry.
            QCoro::Task<> keys = m_deviceKeys.initializeAndRegister();
            co_await std::move(keys);
            if (!self) {
                co_return;
            }
        }
    }
    // The ICE configuration is fetched again on every preparation, and it is stored before
    // connecting so that sessions opened after registration use the new servers and policy.
    QCoro::Task<IceConfiguration> fetching = m_api.getNetworkIceConfiguration(m_deviceId);
    const IceConfiguration ice = co_await std::move(fetching);
    if (!self) {
        co_return;
    }
    m_iceServers = ice.servers;
    m_relayPolicy = ice.policy;
    m_lastIceFetch = Timestamp::now();
    QCoro::Task<> connecting = connectServerSignaling();
    co_await std::move(connecting);
}

QCoro::Task<> P2pDataChannelService::connectServerSignaling() {
    // A second caller returns at once while an opening is in progress; it does not wait for that
    // opening or learn its result.
    if (m_closed || socketOpen() || m_connecting) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    m_connecting = true;
    // Any earlier registration belongs to the previous socket, so the service reads as
    // unregistered until the new one answers "registered".
    setRegistered(false);
    log(QStringLiteral("[DEVICE_WS] connecting deviceId=%1").arg(m_deviceId));
    m_reconnectTimer.stop();

    // Not a child while opening: a service destroyed meanwhile must not take the socket with it
    // under the waiting coroutine.
    QPointer<QWebSocket> socket = new QWebSocket();
    QNetworkRequest request(signalingUrl());
    request.setRawHeader("authorization", "Bearer " + bearerToken());
    // The opening gets the registration's limit so a server that never answers the upgrade cannot
    // hold the connecting flag for good.
    QCoro::Task<bool> opening = qCoro(socket.data()).open(request, kRegistrationTimeout);
    // Resolves to false both on a connection error and when kRegistrationTimeout passes without
    // the upgrade finishing.
    const bool opened = co_await std::move(opening);
    if (!self) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
        co_return;
    }
    // The QPointer may be null if something deleted the socket during the opening, so every access
    // below checks it.
    if (!opened || !socket || socket->state() != QAbstractSocket::ConnectedState) {
        m_connecting = false;
        const QAbstractSocket::SocketError code =
            socket ? socket->error() : QAbstractSocket::UnknownSocketError;
        QString text = socket ? socket->errorString() : QString();
        // An empty text or an unknown error code gets a fixed message, so the log and exception
        // always carry readable text.
        if (text.isEmpty() || code == QAbstractSocket::UnknownSocketError) {
            text = QStringLiteral("The signaling socket did not open.");
        }
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
        throw P2pWebSocketError(code, text);
    }
    // close() ran during the opening: the new socket is dropped and never becomes m_socket.
    if (m_closed) {
        socket->close();
        socket->deleteLater();
        m_connecting = false;
        co_return;
    }
    // From here the socket is a child, destroyed together with the service.
    socket->setParent(this);
    m_socket = socket;
    QWebSocket* raw = socket.data();
    connect(raw, &QWebSocket::textMessageReceived, this,
            [this, raw](const QString& text) { receiveFrame(raw, text); });
    connect(raw, &QWebSocket::disconnected, this, [this, raw] { handleSocketClosed(raw); });
    // The error signal counts as a close only once the socket has left the connected state. If
    // disconnected also fires, the second call to handleSocketClosed returns early because
    // m_socket was already cleared.
    connect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, raw](QAbstractSocket::SocketError) {
                if (raw->state() != QAbstractSocket::ConnectedState) {
                    handleSocketClosed(raw);
                }
            });
    // The back-off restarts from its first delay once a socket opens, even before the server
    // accepts the registration.
    m_reconnectAttempt = 0;
    log(QStringLiteral("[DEVICE_WS] connected deviceId=%1").arg(m_deviceId));
    sendSignal(OrderedJson::object(
        {{QStringLiteral("type"), "register-device"}, {QStringLiteral("deviceId"), m_deviceId}}));
    m_registrationSocket = raw;
    // If no "registered" arrives within kRegistrationTimeout, the timer's handler closes this
    // socket and the close handling reconnects.
    m_registrationTimer.start(kRegistrationTimeout);
    m_connecting = false;
}

void P2pDataChannelService::handleSocketClosed(QWebSocket* socket) {
    // Signals from a socket that is no longer m_socket are ignored, which also keeps a second
    // signal for the same socket from running this twice.
    if (socket == nullptr || socket != m_socket) {
        return;  // an earlier socket
    }
    m_heartbeatTimer.stop();
    m_registrationTimer.stop();
    m_registrationSocket.clear();
    setRegistered(false);
    // During shutdown the socket stays in m_socket and is not deleted here; its parent, the
    // service, owns it, and no reconnect is scheduled.
    if (m_closed) {
        return;
    }
    m_socket.clear();
    // The socket's signals are disconnected before deleteLater so that none of its pending events
    // reach this service.
    socket->disconnect(this);
    socket->deleteLater();
    log(QStringLiteral("[DEVICE_WS] disconnected deviceId=%1").arg(m_deviceId));
    // Openings fail and folder sessions end; whole-device sessions stay open.
    endFolderSessionsAfterSocketLoss();
    scheduleSignalingReconnect();
}

void P2pDataChannelService::scheduleSignalingReconnect() {
    // An active timer means a reconnect is already pending, so several failure paths reporting the
    // same loss add only one delay.
    if (m_closed || socketOpen() || m_reconnectTimer.isActive()) {
        return;
    }
    const std::chrono::milliseconds delay = p2pReconnectDelay(m_reconnectAttempt);
    // Each schedule raises the attempt count for the next delay; connectServerSignaling resets it
    // to zero once a socket opens.
    ++m_reconnectAttempt;
    log(QStringLiteral("[DEVICE_WS] reconnect scheduled deviceId=%1 delay=%2s")
            .arg(m_deviceId)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    m_reconnectTimer.start(delay);
}

QCoro::Task<> P2pDataChannelService::runReconnectTimer() {
    // m_reconnectRunning keeps timer firings from overlapping; a firing while an attempt is still
    // running is dropped.
    if (m_closed || m_reconnectRunning) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    m_reconnectRunning = true;
    std::exception_ptr failure;
    try {
        QCoro::Task<> ensuring = ensureSignalingConnected();
        co_await std::move(ensuring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // Also covers a socket that opened but was never registered. If ensureSignalingConnectedOnce
    // already scheduled a reconnect, this call is a no-op because the timer is active.
    if (failure) {
        log(QStringLiteral("[DEVICE_WS] reconnect attempt failed deviceId=%1 error=%2")
                .arg(m_deviceId, p2pErrorText(failure)));
        scheduleSignalingReconnect();
    } else if (!m_registered) {
        scheduleSignalingReconnect();
    }
    m_reconnectRunning = false;
}

QCoro::Task<> P2pDataChannelService::ensureSignalingConnected(bool forceReconnect) {
    if (m_closed) {
        co_return;
    }
    // An open, registered socket satisfies the call unless a reconnect is forced.
    if (!forceReconnect && socketOpen() && m_registered) {
        co_return;
    }
    // Callers that arrive while an attempt is running join it and keep their own force flag
    // unused. Only the caller that starts the attempt decides whether it forces.
    std::shared_ptr<P2pCompletion> attempt = m_connectionAttempt;
    if (!attempt) {
        attempt = std::make_shared<P2pCompletion>();
        m_connectionAttempt = attempt;
        // Started without being awaited, and the caller waits on `attempt` with no limit. Because
        // ensureSignalingConnectedOnce catches its own failures, they never reach the callers
        // here.
        ensureSignalingConnectedOnce(forceReconnect, attempt);
    }
    QCoro::Task<bool> waiting = P2pCompletion::wait(attempt);
    co_await std::move(waiting);
}

QCoro::Task<> P2pDataChannelService::ensureSignalingConnectedOnce(bool force,
                                                                   std::shared_ptr<P2pCompletion> attempt) {
    QPointer<P2pDataChannelService> self(this);
    std::exception_ptr failure;
    bool done = false;
    try {
        // An open socket that is still registering gets up to 5 s to finish, polled every 50 ms
        // (about 100 checks), before it is replaced.
        if (socketOpen() && !force) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (self && !m_closed && std::chrono::steady_clock::now() < deadline) {
                if (m_registered) {
                    done = true;
                    break;
                }
                QCoro::Task<> pause = QCoro::sleepFor(50ms);
                co_await std::move(pause);
            }
        }
        if (self && !done) {
            // Forgotten before closing, so its close is not taken for a disconnect.
            if (QWebSocket* old = m_socket.data()) {
                // m_socket is cleared before close() so that handleSocketClosed sees a foreign
                // socket and neither ends folder sessions nor schedules a second reconnect.
                m_socket.clear();
                old->disconnect(this);
                old->close();
                old->deleteLater();
                // The registration belonged to that socket; a preparation that fails next must not
                // leave the device looking reachable.
                m_registrationTimer.stop();
                setRegistered(false);
            }
            QCoro::Task<> preparing = prepareServerSignaling();
            co_await std::move(preparing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Failures are logged and rescheduled only while the service exists; the attempt is completed
    // in every case so its waiters always resume.
    if (self) {
        if (failure) {
            log(QStringLiteral("[DEVICE_WS] reconnect failed deviceId=%1: %2")
                    .arg(m_deviceId, p2pErrorText(failure)));
            scheduleSignalingReconnect();
        }
        // The slot is cleared only if no newer attempt has replaced this one, so the next call
        // starts a fresh attempt.
        if (m_connectionAttempt == attempt) {
            m_connectionAttempt.reset();
        }
    }
    attempt->complete();
}

QCoro::Task<> P2pDataChannelService::awaitSignalingReady(std::chrono::milliseconds limit) {
    QPointer<P2pDataChannelService> self(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass returns once the socket is open and registered, asks for a connection when no
    // socket is open, and pauses 50 ms between checks.
    while (self && !m_closed && std::chrono::steady_clock::now() < deadline) {
        if (socketOpen() && m_registered) {
            co_return;
        }
        if (!socketOpen()) {
            QCoro::Task<> ensuring = ensureSignalingConnected();
            co_await std::move(ensuring);
            if (!self) {
                break;
            }
        }
        QCoro::Task<> pause = QCoro::sleepFor(50ms);
        co_await std::move(pause);
    }
    // Reached when the limit passes, the service closes, or it is destroyed; start() catches this
    // and schedules a reconnect.
    throw P2pException(p2p_errors::kSignalingDisconnected, p2p_errors::kSignalingNotReadyMessage);
}

// ---------------------------------------------------------------- sending

QCoro::Task<> P2pDataChannelService::dispatchSignal(OrderedJson message) {
    // A LAN session's messages go over its LAN link first; the socket takes them when it fails.
    const QJsonValue connectionId = message.toJsonValue().toObject().value(QStringLiteral("connectionId"));
    if (connectionId.isString() && m_lan) {
        if (const SessionPointer session = sessionAt(connectionId.toString()); session && session->lan) {
            QPointer<P2pDataChannelService> self(this);
            QCoro::Task<bool> sending = m_lan->send(session->folderScope, message, session->peerDeviceId);
            const bool sent = co_await std::move(sending);
            // A false result from the LAN link falls through to the server socket. When that
            // socket is not open either, the message is dropped without an error.
            if (sent || !self) {
                co_return;
            }
        }
    }
    if (socketOpen()) {
        m_socket->sendTextMessage(QString::fromUtf8(message.toJson()));
    }
    co_return;
}

void P2pDataChannelService::sendSignal(OrderedJson message) {
    // The returned task is not awaited, so a LAN send continues in the background and the caller
    // gets no result.
    dispatchSignal(std::move(message));
}

void P2pDataChannelService::sendHeartbeat() {
    sendSignal(OrderedJson::object({
        {QStringLiteral("type"), "heartbeat"},
        {QStringLiteral("sentAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
    }));
}

// ---------------------------------------------------------------- receiving

void P2pDataChannelService::receiveFrame(QWebSocket* socket, const QString& text) {
    // Frames from a replaced socket, or any frame after signals close, are dropped before parsing.
    if (socket != m_socket || m_signalsClosed) {
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Invalid JSON and top-level arrays or scalars are dropped silently.
    if (!document.isObject()) {
        return;
    }
    QJsonObject message = document.object();
    // Only a LAN direct link may vouch that a message came over the LAN; from the server these marks
    // are forged, so they are taken off before anything reads them.
    for (const QString& mark : lanMarks()) {
        message.remove(mark);
    }
    // The queue and the m_draining flag make messages run one at a time in arrival order, even
    // when a handler awaits. Frames that arrive meanwhile are queued and picked up by the running
    // drain.
    m_signalQueue.append(message);
    if (!m_draining) {
        drainSignals();
    }
}

// One failing handler is logged and the loop moves on, so a bad message never stalls the ones
// queued behind it.
QCoro::Task<> P2pDataChannelService::drainSignals() {
    QPointer<P2pDataChannelService> self(this);
    m_draining = true;
    while (self && !m_signalQueue.isEmpty()) {
        const QJsonObject message = m_signalQueue.takeFirst();
        std::exception_ptr failure;
        try {
            QCoro::Task<> handling = handleSignal(message);
            co_await std::move(handling);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && failure) {
            log(QStringLiteral("[DEVICE_WS] signal handling failed deviceId=%1 type=%2 error=%3")
                    .arg(m_deviceId, typeOf(message), p2pErrorText(failure)));
        }
    }
    // If the service was destroyed mid-drain there is no member left to reset.
    if (self) {
        m_draining = false;
    }
}

QCoro::Task<> P2pDataChannelService::handleSignal(QJsonObject message) {
    const QString type = typeOf(message);
    // Socket frames lose this mark in receiveFrame, so only the LAN link can reach this branch,
    // and it is limited to these five session-negotiation types.
    if (isLanDelivered(message)) {
        // The server's events, revocations, errors and browser sessions come from the socket alone.
        static const QStringList kLanTypes = {QStringLiteral("connection-requested"),
                                              QStringLiteral("connection-accept"), QStringLiteral("offer"),
                                              QStringLiteral("answer"), QStringLiteral("ice-candidate")};
        if (!kLanTypes.contains(type)) {
            co_return;
        }
    }
    if (type == QLatin1String("registered")) {
        handleRegistered(message);
    } else if (type == QLatin1String("device-catalog-changed") ||
               type == QLatin1String("device-approval-needed")) {
        if (m_keyCoordinator) {
            m_keyCoordinator->forgetPeerKeys();  // a device's key may have been replaced or approved
        }
        if (!m_signalsClosed) {
            emit signalingRegisteredEvents();
        }
    } else if (catalogEventTypes().contains(type)) {
        handleCatalogEvent(message);
    } else if (type == QLatin1String("device-logout-ack")) {
        // std::exchange clears the slot first, so a duplicate acknowledgement finds nothing to
        // complete.
        if (std::shared_ptr<P2pCompletion> ack = std::exchange(m_logoutAck, nullptr)) {
            ack->complete();
        }
    } else if (type == QLatin1String("mobile-backup-requested")) {
        const std::optional<QString> from = json::optionalString(message, QStringLiteral("fromDeviceId"));
        // A request reported as coming from this device itself is not passed on.
        if (from && *from != m_deviceId && !m_signalsClosed) {
            emit mobileBackupRequestEvents(*from);
        }
    } else if (type == QLatin1String("mobile-backup-request-ack")) {
        const std::optional<QString> requestId = json::optionalString(message, QStringLiteral("requestId"));
        if (requestId) {
            // take() removes the ack, so a repeated acknowledgement for the same request id does
            // nothing; a missing or non-boolean "delivered" counts as false.
            if (std::shared_ptr<P2pCompletion> ack = m_mobileBackupAcks.take(*requestId)) {
                ack->complete(message.value(QStringLiteral("delivered")).toBool(false));
            }
        }
    } else if (type == QLatin1String("error")) {
        QCoro::Task<> handling = handleError(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("connection-request-ack")) {
        QCoro::Task<> handling = handleConnectionRequestAck(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("connection-requested")) {
        QCoro::Task<> handling = handleConnectionRequested(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("web-share-requested")) {
        QCoro::Task<> handling = handleWebShareRequested(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("connection-accept")) {
        QCoro::Task<> handling = handleConnectionAccept(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("offer") || type == QLatin1String("web-share-offer")) {
        QCoro::Task<> handling = handleOffer(message, type == QLatin1String("web-share-offer"));
        co_await std::move(handling);
    } else if (type == QLatin1String("answer")) {
        QCoro::Task<> handling = handleAnswer(message);
        co_await std::move(handling);
    } else if (type == QLatin1String("ice-candidate") || type == QLatin1String("web-share-ice-candidate")) {
        handleRemoteCandidate(message, type == QLatin1String("web-share-ice-candidate"));
    } else if (type == QLatin1String("web-share-close")) {
        const QString webSessionId = json::requireString(message, QStringLiteral("webSessionId"));
        const SessionPointer session = sessionAt(webSessionId);
        // Only web-share sessions end on "web-share-close"; an id naming any other kind of session
        // is ignored.
        if (session && session->webShare) {
            QCoro::Task<> ending = invalidatePeerConnection(webSessionId, p2p_errors::kWebShareClosed);
            co_await std::move(ending);
        }
    } else if (type == QLatin1String("share-access-revoked")) {
        QCoro::Task<> handling = handleShareChange(message, p2p_errors::kShareAccessRevoked);
        co_await std::move(handling);
    } else if (type == QLatin1String("share-permissions-changed")) {
        QCoro::Task<> handling = handleShareChange(message, p2p_errors::kPermissionsChanged);
        co_await std::move(handling);
    } else if (type == QLatin1String("e2ee-device-key-revoked")) {
        QCoro::Task<> handling = handleDeviceKeyRevoked(message);
        co_await std::move(handling);
    }
    // Any other type is ignored.
}

void P2pDataChannelService::handleRegistered(const QJsonObject& message) {
    // Clearing m_registrationSocket disarms the registration timeout for this socket even if the
    // timer had already been queued.
    m_registrationTimer.stop();
    m_registrationSocket.clear();
    setRegistered(true);
    log(QStringLiteral("[DEVICE_WS] authenticated deviceId=%1").arg(m_deviceId));
    // Zero or less would send heartbeats without pause and a huge interval would overflow the timer:
    // below one second the default holds, above an hour the hour.
    std::chrono::milliseconds interval = kDefaultHeartbeatInterval;
    const QJsonValue given = message.value(QStringLiteral("heartbeatIntervalSeconds"));
    // A non-number such as the string "30" keeps the default. Fractions are truncated: 2.9 gives 2
    // seconds, 30 gives 30 seconds, and 0.5 keeps the default.
    if (given.isDouble() && std::isfinite(given.toDouble()) && given.toDouble() >= 1.0) {
        const double seconds = std::min(given.toDouble(), double(kMaxHeartbeatInterval.count()));
        interval = std::chrono::seconds(static_cast<qint64>(seconds));
    }
    m_heartbeatTimer.start(interval);  // replaces the running one, never adds a second
    if (!m_signalsClosed) {
        emit signalingRegisteredEvents();
    }
}

void P2pDataChannelService::handleCatalogEvent(const QJsonObject& message) {
    std::optional<DeviceCatalogEvent> event;
    try {
        // A malformed event can't say which device changed, so every cached peer key is forgotten
        // and listeners are told to reload.
        event = DeviceCatalogEvent::fromSignal(message);
    } catch (const FormatError&) {
        if (m_keyCoordinator) {
            m_keyCoordinator->forgetPeerKeys();
        }
        if (!m_signalsClosed) {
            emit signalingRegisteredEvents();  // listeners reload the whole list instead
        }
        return;
    }
    if (m_keyCoordinator) {
        m_keyCoordinator->forgetPeerKeys(event->deviceId);  // added, removed or its key replaced
    }
    // The socket is left open here; with m_closed set, a later socket loss neither ends folder
    // sessions nor reconnects.
    if (event->deviceId == m_deviceId) {
        // The server no longer counts this device as present: never reconnect again.
        m_closed = true;
        m_reconnectTimer.stop();
        if (!m_signalsClosed) {
            emit currentDeviceRemovedEvents();
        }
        return;
    }
    if (!m_signalsClosed) {
        emit deviceCatalogEvents(*event);
    }
}

QCoro::Task<> P2pDataChannelService::handleError(QJsonObject message) {
    const QJsonObject error = json::requireObject(message, QStringLiteral("error"));
    const std::optional<QString> code = json::optionalString(error, QStringLiteral("code"));
    const std::optional<QString> text = json::optionalString(error, QStringLiteral("message"));
    log(QStringLiteral("[DEVICE_WS] server error deviceId=%1 code=%2 message=%3")
            .arg(m_deviceId, code.value_or(QString()), text.value_or(QString())));
    // A server error without a code is reported with the generic signaling code.
    const QString failureCode = code.value_or(p2p_errors::kSignalingError);
    // An error naming a pending request fails that opening alone.
    if (const std::optional<QString> requestId = json::optionalString(message, QStringLiteral("requestId"))) {
        // takeSession removes the "request:<id>" entry from the table; the error stops here only
        // when that session's opening is still pending, otherwise it goes on to the checks below.
        const SessionPointer session = takeSession(QStringLiteral("request:") + *requestId);
        if (session && !session->opening->isDone()) {
            session->active = false;
            session->failOpening(std::make_exception_ptr(
                P2pException(failureCode, text.value_or(p2p_errors::kSignalingErrorRequestMessage))));
            co_return;
        }
    }
    // One naming a known connection ends that session.
    if (const std::optional<QString> connectionId =
            json::optionalString(message, QStringLiteral("connectionId"))) {
        if (sessionAt(*connectionId)) {
            // The third argument passed here differs from the two-argument call used for
            // "web-share-close".
            QCoro::Task<> ending = invalidatePeerConnection(*connectionId, failureCode, false);
            co_await std::move(ending);
            co_return;
        }
    }
    // Otherwise every opening session hears it, and a socket not yet registered is given up.
    failOpeningSessions(failureCode, text.value_or(p2p_errors::kSignalingErrorBroadcastMessage), true);
    // An error before registration is taken as a failed registration: the socket is closed, and
    // handleSocketClosed schedules the reconnect with back-off.
    if (!m_registered && m_socket) {
        m_socket->close();  // the close handling reconnects
    }
}

}  // namespace pelmar
