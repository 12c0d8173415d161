/*
 * Classifies failures of the peer layer, given as a std::exception_ptr, by rethrowing the pointer
 * and catching by type. A P2pException is judged by its code alone. The state, socket, WebSocket
 * and network connection errors count as transient, and any other error falls back to tests on its
 * lowercased text. normalizedP2pConnectionFailure combines these tests into the error a caller
 * sees after its retries. The remaining helpers give the reconnect back-off, the opening limit for
 * each operation, scope equality, and a close wrapper that logs a failure and swallows it.
 */
#include "peer/p2p_errors.h"

#include <algorithm>

#include "common/app_log.h"
#include "api/pelmar_api_exception.h"

namespace pelmar {

// m_what keeps the UTF-8 bytes of the message, so what() returns a pointer that stays valid for as
// long as the exception object lives.
P2pException::P2pException(QString code, QString message)
    : m_code(std::move(code)), m_message(std::move(message)), m_what(m_message.toUtf8()) {}

namespace {

template <typename E>
bool errorIs(const std::exception_ptr& error) {
    // A null pointer matches no type. Catching by const E& also matches any type derived from E.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A copy: rethrowing may itself copy the exception object, so no reference outlives the catch.
std::optional<P2pException> p2pExceptionOf(const std::exception_ptr& error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& p2p) {
        return p2p;
    } catch (...) {
        return std::nullopt;
    }
}

// NetworkConnectionError sits beside the three transport errors, so a server that cannot be
// reached at all is also treated as transient.
bool isStateSocketOrWebSocketError(const std::exception_ptr& error) {
    return errorIs<P2pStateError>(error) || errorIs<P2pSocketError>(error) ||
           errorIs<P2pWebSocketError>(error) || errorIs<NetworkConnectionError>(error);
}

}  // namespace

QString p2pErrorText(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& p2p) {
        return p2p.message();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool isRetryableP2pConnectionError(const std::exception_ptr& error) {
    if (isStateSocketOrWebSocketError(error)) {
        return true;
    }
    // A P2pException never reaches the text tests below. With a code outside this list, it is not
    // retryable even when its message says "closed".
    if (const std::optional<P2pException> p2p = p2pExceptionOf(error)) {
        static const QStringList kRetryableCodes = {
            p2p_errors::kConnectionFailed,      p2p_errors::kConnectionInterrupted,
            p2p_errors::kPeerOffline,           p2p_errors::kPeerTimeout,
            p2p_errors::kSignalingDisconnected, p2p_errors::kPermissionsChanged,
        };
        return kRetryableCodes.contains(p2p->code());
    }
    // Example: a std::runtime_error with "Data Channel is Closed" lowercases to text holding both
    // "data channel" and "closed", so it is retryable.
    const QString text = p2pErrorText(error).toLower();
    return text.contains(QLatin1String("terminal state")) ||
           (text.contains(QLatin1String("data channel")) && text.contains(QLatin1String("closed"))) ||
           (text.contains(QLatin1String("peerconnection")) && text.contains(QLatin1String("closed")));
}

bool isTerminalP2pStateError(const std::exception_ptr& error) {
    // Every P2pException is ruled out first, so only other errors whose text says "terminal state"
    // qualify.
    if (!error || errorIs<P2pException>(error)) {
        return false;
    }
    return p2pErrorText(error).toLower().contains(QLatin1String("terminal state"));
}

P2pException normalizedP2pConnectionFailure(const std::exception_ptr& error) {
    const std::optional<P2pException> p2p = p2pExceptionOf(error);
    // Example: a P2pStateError is retryable and not a P2pException, so it becomes
    // connection_failed. A P2pException with code peer_timeout skips this branch, because
    // isTerminalP2pStateError is false for every P2pException, and it comes back unchanged.
    if ((isRetryableP2pConnectionError(error) && !p2p) || isTerminalP2pStateError(error)) {
        return P2pException(p2p_errors::kConnectionFailed, p2p_errors::kConnectionFailedMessage);
    }
    if (p2p) {
        return *p2p;
    }
    return P2pException(p2p_errors::kOperationFailed, p2pErrorText(error));
}

std::chrono::milliseconds p2pReconnectDelay(int attempt) {
    // Example: attempt 7 clamps to exponent 5, and 1<<5 gives 32 s, which is cut to 30 s. Attempt
    // -3 clamps to exponent 0, which gives 1 s.
    const int exponent = std::clamp(attempt, 0, 5);
    const qint64 seconds = std::clamp<qint64>(qint64{1} << exponent, 1, 30);
    return std::chrono::seconds(seconds);
}

std::chrono::milliseconds p2pConnectionTimeoutForOperation(const QString& operation, bool resilient) {
    using namespace std::chrono_literals;
    if (resilient) {
        return 25s;
    }
    if (operation == QLatin1String("roots.list") || operation == QLatin1String("entries.list")) {
        return 8s;
    }
    return 25s;
}

bool p2pConnectionScopeMatches(const std::optional<QString>& sessionScope,
                               const std::optional<QString>& requestedScope) {
    // Two empty optionals are equal, and an empty one never equals a filled one.
    return sessionScope == requestedScope;
}

QCoro::Task<> closeP2pTransportSafely(std::function<QCoro::Task<>()> closeAction, QString what) {
    if (!closeAction) {
        co_return;
    }
    // Creating the task and awaiting it both sit inside the try, so an exception that closeAction
    // throws before its first suspension is caught as well.
    try {
        QCoro::Task<> closing = closeAction();
        co_await std::move(closing);
    } catch (...) {
        appLog(QStringLiteral("[P2P_CLOSE] ignored %1 close error: %2")
                   .arg(what, p2pErrorText(std::current_exception())));
    }
}

}  // namespace pelmar
