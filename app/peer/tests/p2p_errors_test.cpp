// How the peer layer judges a failure: retry, reconnect or give up, and the error a caller finally
// sees; the reconnect back-off, the channel-opening limits, scope matching and safe closing.
#include <gtest/gtest.h>

#include <QStringList>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/p2p_errors.h"
#include "api/pelmar_api_exception.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Table-driven checks of the peer error helpers. Each row pairs a thrown exception with the
// verdicts expected from the retry and terminal-state predicates, and with the code and message of
// the normalized P2pException. The rows show that a P2pException keeps its own code and message
// whatever its text says, while other exceptions are judged by their type or their text. The
// remaining tests cover the reconnect back-off, the per-operation connection limits, scope
// matching, and the close helper's logging. The only state the tests share is the global log sink,
// which the last test swaps in and then restores.
struct ErrorCase {
    const char* name;
    std::exception_ptr error;
    bool retryable;
    bool terminal;
    QString normalizedCode;
    QString normalizedMessage;
};

// Plain runtime_error rows are matched on their text without regard to letter case, as the
// upper-case CLOSED and mixed-case Closed rows show. Socket, WebSocket, network and state
// exception types all normalize to the connection-failed code and message. Any other exception
// becomes operation_failed with its own text, and an API exception's own code is dropped.
TEST(P2pErrorsTest, FailuresAreJudgedByCodeForPeerErrorsAndByTextForOthers) {
    // Expected results for every transport failure: one shared code, and a message that replaces
    // the original text.
    const QString connectionFailed = p2p_errors::kConnectionFailed;
    const QString interrupted = p2p_errors::kConnectionFailedMessage;
    // Fields run name, error, retryable, terminal, code, message. Only the terminal-state text row
    // is terminal, and it is also retryable, so the two predicates are independent. Among
    // P2pException codes, only permissions_changed and peer_timeout are retried.
    const std::vector<ErrorCase> cases = {
        {"permissions_changed is retried with new permissions",
         std::make_exception_ptr(P2pException("permissions_changed", "Permissions changed.")), true, false,
         "permissions_changed", "Permissions changed."},
        {"a revoked share is final",
         std::make_exception_ptr(P2pException("share_access_revoked", "Access was revoked.")), false, false,
         "share_access_revoked", "Access was revoked."},
        {"a peer error mentioning a closed data channel is judged by its code",
         std::make_exception_ptr(P2pException("file_not_found", "The data channel is closed.")), false, false,
         "file_not_found", "The data channel is closed."},
        {"a peer error mentioning a terminal state is no terminal-state error",
         std::make_exception_ptr(P2pException("quota", "terminal state")), false, false, "quota",
         "terminal state"},
        {"peer_timeout stays itself", std::make_exception_ptr(P2pException("peer_timeout", "No channel.")),
         true, false, "peer_timeout", "No channel."},
        {"a closed data channel in any letter case",
         std::make_exception_ptr(std::runtime_error("RTCDataChannel: Data Channel is CLOSED")), true, false,
         connectionFailed, interrupted},
        {"a data channel that is not closed",
         std::make_exception_ptr(std::runtime_error("Data channel is still connecting")), false, false,
         "operation_failed", "Data channel is still connecting"},
        {"a closed peer connection", std::make_exception_ptr(std::runtime_error("PeerConnection was Closed")),
         true, false, connectionFailed, interrupted},
        {"a terminal state is retryable and terminal",
         std::make_exception_ptr(std::runtime_error("ICE agent entered a Terminal State")), true, true,
         connectionFailed, interrupted},
        {"a state error", std::make_exception_ptr(P2pStateError("Cannot send after the channel closed")),
         true, false, connectionFailed, interrupted},
        {"a socket error",
         std::make_exception_ptr(P2pSocketError(QAbstractSocket::ConnectionRefusedError, "refused")), true,
         false, connectionFailed, interrupted},
        {"a WebSocket error",
         std::make_exception_ptr(P2pWebSocketError(QAbstractSocket::RemoteHostClosedError, "gone")), true,
         false, connectionFailed, interrupted},
        {"a server that cannot be reached counts as a socket error",
         std::make_exception_ptr(NetworkConnectionError(QNetworkReply::ConnectionRefusedError, "refused")),
         true, false, connectionFailed, interrupted},
        {"a format error ends as operation_failed with its text",
         std::make_exception_ptr(FormatError("Unexpected character at offset 3")), false, false,
         "operation_failed", "Unexpected character at offset 3"},
        {"a server error is not retried",
         std::make_exception_ptr(PelmarApiException("forbidden", "Not allowed.", 403)), false, false,
         "operation_failed", "Not allowed."},
    };
    for (const ErrorCase& row : cases) {
        // SCOPED_TRACE attaches the row name to any failure below, so a mismatch names its case.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isRetryableP2pConnectionError(row.error), row.retryable);
        EXPECT_EQ(isTerminalP2pStateError(row.error), row.terminal);
        // what() is checked to hold the same UTF-8 text as message(), so code that logs what()
        // sees the normalized message, not the original.
        const P2pException normalized = normalizedP2pConnectionFailure(row.error);
        EXPECT_EQ(normalized.code(), row.normalizedCode);
        EXPECT_EQ(normalized.message(), row.normalizedMessage);
        EXPECT_EQ(QString::fromUtf8(normalized.what()), row.normalizedMessage);
    }
}

// The delay is one second doubled per attempt and capped at 30 s. Negative attempts act as zero.
// Attempt 4 gives 16 s, and attempt 5 would give 32 s but is clipped to 30 s. Attempt 1000 is
// still expected to yield 30 s.
TEST(P2pErrorsTest, ReconnectDelayDoublesUpToThirtySeconds) {
    const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
        {-3, 1s}, {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {1000, 30s},
    };
    for (const auto& [attempt, delay] : cases) {
        EXPECT_EQ(p2pReconnectDelay(attempt), delay) << "attempt " << attempt;
    }
}

// The listing operations entries.list and roots.list get 8 s unless the caller asks for
// resilience, which raises them to 25 s. VIDEO_PROBE_REQUEST gets 25 s either way.
TEST(P2pErrorsTest, ListingsGetAShortLimitUnlessResilient) {
    const std::vector<std::tuple<QString, bool, std::chrono::milliseconds>> cases = {
        {"entries.list", true, 25s}, {"entries.list", false, 8s},         {"roots.list", false, 8s},
        {"roots.list", true, 25s},   {"VIDEO_PROBE_REQUEST", false, 25s}, {"VIDEO_PROBE_REQUEST", true, 25s},
    };
    for (const auto& [operation, resilient, limit] : cases) {
        EXPECT_EQ(p2pConnectionTimeoutForOperation(operation, resilient), limit)
            << operation.toStdString() << " resilient=" << resilient;
    }
}

// nullopt stands for the whole device. A session serves a request only when both scopes are
// nullopt, or both hold the same folder id. An empty folder id still counts as a folder scope, not
// as the whole device.
TEST(P2pErrorsTest, SessionsServeOnlyTheirOwnScope) {
    using Scope = std::optional<QString>;
    const std::vector<std::tuple<Scope, Scope, bool>> cases = {
        {std::nullopt, std::nullopt, true},    {QString("f1"), QString("f1"), true},
        {std::nullopt, QString("f1"), false},  {QString("f1"), std::nullopt, false},
        {QString("f1"), QString("f2"), false}, {QString(""), std::nullopt, false},
    };
    // value_or prints <device> for a whole-device scope in failure output.
    for (const auto& [session, requested, matches] : cases) {
        EXPECT_EQ(p2pConnectionScopeMatches(session, requested), matches)
            << session.value_or("<device>").toStdString() << " / "
            << requested.value_or("<device>").toStdString();
    }
}

// The helper awaits the given close coroutine. If that coroutine throws, it logs one [P2P_CLOSE]
// line naming the transport and swallows the exception.
TEST(P2pErrorsTest, FailedTransportCloseIsLoggedAndSwallowed) {
    QStringList lines;
    // setAppLogSink returns the sink it replaces, so it can be put back at the end and later tests
    // log as before.
    const AppLogSink previous = setAppLogSink([&](const QString& line) { lines.append(line); });

    bool closed = false;
    testing::await(closeP2pTransportSafely(
        [&]() -> QCoro::Task<> {
            closed = true;
            co_return;
        },
        QStringLiteral("data-channel")));
    EXPECT_TRUE(closed);
    // An empty close function is skipped and nothing is logged.
    testing::await(closeP2pTransportSafely({}, QStringLiteral("peer-connection")));
    EXPECT_TRUE(lines.isEmpty());

    testing::await(closeP2pTransportSafely(
        []() -> QCoro::Task<> {
            // co_return makes the lambda a coroutine, so the throw happens inside its body and
            // reaches the helper through the task it awaits.
            throw P2pStateError(QStringLiteral("already closed"));
            co_return;
        },
        QStringLiteral("peer-connection")));
    // Exactly one line is logged, ending with the exception's text after the transport name.
    EXPECT_EQ(lines,
              QStringList{QStringLiteral("[P2P_CLOSE] ignored peer-connection close error: already closed")});
    setAppLogSink(previous);
}

}  // namespace
}  // namespace pelmar
