// The peer layer's error type and the functions that decide, for every requesting operation of the
// peer protocol, whether a failure is worth another attempt, a new connection, or the caller's eyes.
#pragma once

#include <QAbstractSocket>
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace pelmar {

// A failure of the peer layer: a stable snake_case code that callers test, and a sentence for people
// that is shown, logged and sent unchanged (it is also `what()`).
class P2pException : public std::exception {
  public:
    P2pException(QString code, QString message);

    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

  private:
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

// The three kinds of failure that the connection layer treats as transient whatever their text.
//
// An operation on a transport (socket, data channel, peer connection) whose state forbids it, such
// as sending on a channel that has closed.
class P2pStateError : public std::runtime_error {
  public:
    explicit P2pStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Connecting or using a TCP socket failed; carries Qt's socket error.
class P2pSocketError : public std::runtime_error {
  public:
    P2pSocketError(QAbstractSocket::SocketError error, const QString& message)
        : std::runtime_error(message.toStdString()), m_error(error) {}
    QAbstractSocket::SocketError error() const { return m_error; }

  private:
    QAbstractSocket::SocketError m_error;
};

// Opening or using a WebSocket failed (the upgrade was refused, the connection broke); carries Qt's
// socket error of the WebSocket.
class P2pWebSocketError : public std::runtime_error {
  public:
    P2pWebSocketError(QAbstractSocket::SocketError error, const QString& message)
        : std::runtime_error(message.toStdString()), m_error(error) {}
    QAbstractSocket::SocketError error() const { return m_error; }

  private:
    QAbstractSocket::SocketError m_error;
};

namespace p2p_errors {
inline const QString kPeerOffline = QStringLiteral("peer_offline");
inline const QString kRelayQuotaExceeded = QStringLiteral("relay_quota_exceeded");
inline const QString kSignalingDisconnected = QStringLiteral("signaling_disconnected");
inline const QString kSignalingError = QStringLiteral("signaling_error");
inline const QString kConnectionFailed = QStringLiteral("connection_failed");
inline const QString kConnectionInterrupted = QStringLiteral("connection_interrupted");
inline const QString kPeerTimeout = QStringLiteral("peer_timeout");
inline const QString kPermissionsChanged = QStringLiteral("permissions_changed");
inline const QString kShareAccessRevoked = QStringLiteral("share_access_revoked");
inline const QString kDeviceKeyRevoked = QStringLiteral("device_key_revoked");
inline const QString kWebShareClosed = QStringLiteral("web_share_closed");
inline const QString kOperationFailed = QStringLiteral("operation_failed");

inline const QString kPeerOfflineMessage = QStringLiteral("원격 기기가 오프라인이거나 연결할 수 없습니다.");
inline const QString kRelayQuotaExceededMessage = QStringLiteral(
    "원격 기기와 직접 연결할 수 없고 이번 달 원격 연결 보조 데이터도 모두 사용했습니다. 같은 Wi-Fi에서 다시 "
    "시도하거나 다음 달 초기화를 기다리거나 요금제를 변경해 주세요. 직접 P2P 연결에서는 데이터가 차감되지 "
    "않습니다.");
// The signaling socket was not registered in time for a request.
inline const QString kSignalingNotReadyMessage =
    QStringLiteral("서버 연결을 복구하는 중입니다. 잠시 후 자동으로 다시 시도합니다.");
// The signaling socket closed while a session was still opening.
inline const QString kSignalingClosedMessage = QStringLiteral("시그널링 연결이 끊어졌습니다.");
// A server "error" without a message, for the request it names, and for every opening session.
inline const QString kSignalingErrorRequestMessage = QStringLiteral("A signaling error occurred.");
inline const QString kSignalingErrorBroadcastMessage = QStringLiteral("시그널링 오류가 발생했습니다.");
inline const QString kConnectionFailedMessage =
    QStringLiteral("The device connection was interrupted. Reconnecting; please try again.");
}  // namespace p2p_errors

// The error's text as shown and logged: the message of a `P2pException`, else `what()`.
QString p2pErrorText(const std::exception_ptr& error);

// True for a state, socket or WebSocket error (a server that cannot be reached at all counts as a
// socket error), for the `P2pException` codes "connection_failed", "connection_interrupted",
// "peer_offline", "peer_timeout", "signaling_disconnected" and "permissions_changed", and for any
// other error whose text, in any letter case, holds "terminal state", or "data channel" and "closed",
// or "peerconnection" and "closed". A `P2pException` is judged by its code alone.
bool isRetryableP2pConnectionError(const std::exception_ptr& error);

// An error that is not a `P2pException` and whose text holds "terminal state" in any letter case:
// the transport underneath is gone and only a new signaling connection helps.
bool isTerminalP2pStateError(const std::exception_ptr& error);

// The error that a caller sees after the last attempt of a retried operation: "connection_failed"
// for a retryable error that is no `P2pException` and for a terminal-state error, the
// `P2pException` itself, else "operation_failed" with the error's text.
P2pException normalizedP2pConnectionFailure(const std::exception_ptr& error);

// Back-off before the next reconnect: 1, 2, 4, 8, 16 s for attempts 0 to 4, then 30 s; 1 s for a
// negative attempt.
std::chrono::milliseconds p2pReconnectDelay(int attempt);

// How long a data channel may take to open for `operation`: 25 s, except 8 s for listing roots and
// entries ("roots.list", "entries.list") when the caller does not ask for a resilient connection.
std::chrono::milliseconds p2pConnectionTimeoutForOperation(const QString& operation, bool resilient);

// A session serves a request only for the same folder scope: both whole-device (none) or the same
// folder id.
bool p2pConnectionScopeMatches(const std::optional<QString>& sessionScope,
                               const std::optional<QString>& requestedScope);

// Awaits `closeAction` when there is one; a failure is logged as "[P2P_CLOSE] ignored <what> close
// error: <text>" and goes no further. `what` is "data-channel" or "peer-connection".
QCoro::Task<> closeP2pTransportSafely(std::function<QCoro::Task<>()> closeAction, QString what);

}  // namespace pelmar
