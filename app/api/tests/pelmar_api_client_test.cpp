// The API client's request core against the stand-in account server over loopback HTTP: sign-in,
// token refresh (ahead of expiry, after a 401, shared by concurrent callers), the JSON and HTML
// checks, the error model, the protocol check and requests that never get an answer.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTimer>

#include "account_server.h"
#include "common/json_reader.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::DevServerOptions;
using devserver::HttpResponder;
using devserver::HttpResponse;
using devserver::RecordedRequest;
using testing::apiErrorOf;
using testing::await;

// Credentials shared by every test. SetUp builds a new server object for each test, so the
// password change in the reset test does not reach the other tests.
constexpr char kEmail[] = "ada@example.test";
constexpr char kPassword[] = "correct horse battery";

class ApiClientTest : public ::testing::Test {
  protected:
    // The server and the client are Qt objects and need an application instance. It is created
    // once for the whole suite, not per test.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    // Replaces any earlier server and client, so a loop can call this once per case and get a new
    // server object each time. The default lifetime of 900 seconds is the bound checked by the
    // sign-in test.
    void startServer(qint64 accessLifetimeSeconds = 900) {
        DevServerOptions options = testing::testServerOptions();
        options.accessTokenLifetimeSeconds = accessLifetimeSeconds;
        // Every server log line is kept in serverLog. The password-reset test searches the last of
        // these lines for the issued code.
        options.log = [this](const QString& line) { serverLog.append(line); };
        server = std::make_unique<AccountServer>(options);
        // ASSERT_TRUE inside a void helper returns only from this helper, not from the calling
        // test.
        ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
        // The client waits at most 5000 ms for each answer. The time-out test builds its own
        // client with a shorter limit.
        client = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
    }

    // The display name is padded with spaces, and the first test expects the stored name to be
    // "Ada". Tests call client->session() straight after this, which relies on registration
    // installing the session in the client.
    AuthSession signUp() {
        return await(client->registerAccount(QStringLiteral(" Ada "), QString::fromLatin1(kEmail),
                                             QString::fromLatin1(kPassword)));
    }

    // Answers every request to `method` `target` with the given status, content type and body.
    void answer(const QString& method, const QString& target, int status, const QByteArray& contentType,
                const QByteArray& body) {
        // Only one interceptor is active at a time. Each call replaces the last one, and
        // setInterceptor({}) restores the server's normal handling. Returning false lets every
        // other method and target pass through to the normal routes.
        server->setInterceptor([=](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
            if (request.method != method || request.target != target) {
                return false;
            }
            responder->send(HttpResponse{status, contentType, body});
            return true;
        });
    }

    // Counts come from the server's recorded requests, which clearRequests empties.
    qsizetype countRequests(const QString& method, const QString& target) const {
        return server->requestsTo(method, target).size();
    }

    void SetUp() override { startServer(); }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> client;
    QStringList serverLog;
};

TEST_F(ApiClientTest, RegisterAndSignInHoldTheSessionAndSendTheBearerToken) {
    const AuthSession registered = signUp();
    EXPECT_EQ(registered.account.email, QString::fromLatin1(kEmail));
    EXPECT_EQ(registered.account.displayName, QStringLiteral("Ada"));
    EXPECT_EQ(registered.account.accountStatus, QStringLiteral("active"));
    // The difference in microseconds is divided down to whole seconds, truncating toward zero. For
    // example, 899.7 s left gives 899. The lower bound of 880 allows up to 20 seconds of slow
    // sign-up before the check fails.
    const qint64 secondsLeft =
        (registered.expiresAt.microsecondsSinceEpoch() - Timestamp::now().microsecondsSinceEpoch()) /
        1'000'000;
    EXPECT_GT(secondsLeft, 880);
    EXPECT_LE(secondsLeft, 900);

    // Clears the session so that the session checked below can only have come from login.
    client->setSession(std::nullopt);
    const AuthSession signedIn =
        await(client->login(QStringLiteral("  ada@example.test "), QString::fromLatin1(kPassword)));
    ASSERT_TRUE(client->session());
    EXPECT_EQ(client->session()->accessToken, signedIn.accessToken);
    // Each sign-in issues a fresh access token rather than returning the one from registration.
    EXPECT_NE(signedIn.accessToken, registered.accessToken);

    await(client->getSubscription());
    const RecordedRequest last = server->requests().last();
    // The header must be exactly "Bearer " followed by the current access token.
    EXPECT_EQ(last.authorization, "Bearer " + signedIn.accessToken.toUtf8());

    const auto wrong =
        apiErrorOf([&] { await(client->login(QString::fromLatin1(kEmail), QStringLiteral("nope-nope"))); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code(), QStringLiteral("unauthorized"));
    EXPECT_EQ(wrong->statusCode(), 401);
    // No refresh was sent at all. A 401 from login is reported as is, and sign-up and
    // getSubscription did not refresh either.
    EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")), 0);
}

// The client refreshes before a request only when fewer than 30 seconds remain. A 20-second token
// is already inside that window, so listDevices refreshes first. A 40-second token is not, so no
// refresh is sent. Each case starts its own server, so refresh counts begin at zero.
TEST_F(ApiClientTest, RefreshesAheadOfExpiryOnlyWithinThirtySeconds) {
    struct Case {
        qint64 lifetimeSeconds;
        bool refreshed;
    };
    for (const Case& c : {Case{20, true}, Case{40, false}}) {
        SCOPED_TRACE(c.lifetimeSeconds);
        startServer(c.lifetimeSeconds);
        const AuthSession first = signUp();
        int refreshedCallbacks = 0;
        // The callback is a coroutine and must be called exactly once per refresh.
        client->setOnSessionRefreshed([&](AuthSession) -> QCoro::Task<> {
            ++refreshedCallbacks;
            co_return;
        });
        await(client->listDevices());
        EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")),
                  c.refreshed ? 1 : 0);
        EXPECT_EQ(refreshedCallbacks, c.refreshed ? 1 : 0);
        EXPECT_EQ(client->session()->accessToken != first.accessToken, c.refreshed);
        // The request went out with whatever token was current after the refresh.
        EXPECT_EQ(server->requests().last().authorization,
                  "Bearer " + client->session()->accessToken.toUtf8());
    }
}

// expireAccessTokens makes the server reject the current token while the client still thinks it
// has 900 seconds left. Any refresh here is therefore triggered by a 401, not by the expiry check.
// clearRequests keeps sign-up traffic out of the counts.
TEST_F(ApiClientTest, ConcurrentUnauthorizedRequestsShareOneRefreshAndRetryOnce) {
    const AuthSession first = signUp();
    server->expireAccessTokens(QString::fromLatin1(kEmail));
    server->clearRequests();

    // Both requests are started before either is awaited, so both meet the expired token. Only one
    // refresh may follow, and each request is retried with the new token.
    QCoro::Task<QList<CloudDevice>> a = client->listDevices();
    QCoro::Task<RelayUsage> b = client->getSubscription();
    await(std::move(a));
    await(std::move(b));

    EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")), 1);
    const QByteArray oldBearer = "Bearer " + first.accessToken.toUtf8();
    const QByteArray newBearer = "Bearer " + client->session()->accessToken.toUtf8();
    ASSERT_NE(oldBearer, newBearer);
    // Each target is sent exactly twice: first with the old bearer, then once more with the
    // refreshed one.
    for (const QString& target : {QStringLiteral("/devices"), QStringLiteral("/subscription/me")}) {
        const QList<RecordedRequest> sent = server->requestsTo(QStringLiteral("GET"), target);
        ASSERT_EQ(sent.size(), 2) << target.toStdString();
        EXPECT_EQ(sent[0].authorization, oldBearer);
        EXPECT_EQ(sent[1].authorization, newBearer);
    }
}

// Every /subscription/me request is answered 401, the retry included. The first 401 causes one
// refresh. The second 401 becomes the error, with the code, message and details read from the JSON
// envelope. The session survives.
TEST_F(ApiClientTest, SecondUnauthorizedAnswerIsTheErrorWithoutAnotherRefresh) {
    signUp();
    answer(QStringLiteral("GET"), QStringLiteral("/subscription/me"), 401, "application/json",
           R"({"error":{"code":"plan_locked","message":"Locked","details":{"plan":"free"}}})");
    const auto error = apiErrorOf([&] { await(client->getSubscription()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("plan_locked"));
    EXPECT_EQ(error->message(), QStringLiteral("Locked"));
    EXPECT_EQ(error->statusCode(), 401);
    ASSERT_TRUE(error->details());
    EXPECT_EQ(error->details()->value("plan").toString(), QStringLiteral("free"));
    EXPECT_EQ(countRequests(QStringLiteral("GET"), QStringLiteral("/subscription/me")), 2);
    EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")), 1);
    EXPECT_TRUE(client->session());
}

// Swapping in a refresh token the server does not know makes the refresh itself fail with 401.
// Both concurrent callers get an error, the invalidation callback runs once, and the session is
// cleared.
TEST_F(ApiClientTest, RefusedRefreshEndsTheSessionOnceForConcurrentCallers) {
    signUp();
    server->expireAccessTokens(QString::fromLatin1(kEmail));
    // A copy of the session is changed and then installed again, so the access token stays the
    // same.
    AuthSession revoked = *client->session();
    revoked.refreshToken = QStringLiteral("revoked-refresh-token");
    client->setSession(revoked);
    int invalidated = 0;
    client->setOnSessionInvalidated([&]() -> QCoro::Task<> {
        ++invalidated;
        co_return;
    });

    QCoro::Task<QList<CloudDevice>> a = client->listDevices();
    QCoro::Task<RelayUsage> b = client->getSubscription();
    const auto first = apiErrorOf([&] { await(std::move(a)); });
    const auto second = apiErrorOf([&] { await(std::move(b)); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->statusCode(), 401);
    EXPECT_EQ(first->code(), QStringLiteral("invalid_refresh_token"));
    EXPECT_EQ(second->statusCode(), 401);
    EXPECT_EQ(invalidated, 1);
    EXPECT_FALSE(client->session());
    EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")), 1);
}

// When the refresh answers 503, that answer's code and status reach the caller. Only an
// unauthorized refresh ends the session.
TEST_F(ApiClientTest, FailedRefreshOtherThanUnauthorizedKeepsTheSession) {
    signUp();
    server->expireAccessTokens(QString::fromLatin1(kEmail));
    answer(QStringLiteral("POST"), QStringLiteral("/auth/refresh"), 503, "application/json",
           R"({"error":{"code":"maintenance","message":"Back soon"}})");
    const auto error = apiErrorOf([&] { await(client->listDevices()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("maintenance"));
    EXPECT_EQ(error->statusCode(), 503);
    EXPECT_TRUE(client->session());
}

// Without a session, requests carry no Authorization header and a 401 is returned without a
// refresh or retry, so only one request is recorded.
TEST_F(ApiClientTest, WithoutASessionNoTokenIsSentAndA401IsNotRetried) {
    const auto error = apiErrorOf([&] { await(client->listDevices()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 401);
    ASSERT_EQ(server->requests().size(), 1);
    EXPECT_TRUE(server->requests().first().authorization.isEmpty());

    // refreshTokens without a session fails before sending anything, with code unauthorized and a
    // fixed message. The request count stays at 1.
    const auto refresh = apiErrorOf([&] { await(client->refreshTokens()); });
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->code(), QStringLiteral("unauthorized"));
    EXPECT_EQ(refresh->message(), QStringLiteral("로그인이 필요합니다."));
    EXPECT_EQ(server->requests().size(), 1);
}

// How each kind of answer is read, before and regardless of its status.
TEST_F(ApiClientTest, AnswersAreCheckedForJsonBeforeTheStatus) {
    // An empty code means the call should succeed. Otherwise the error must carry this code and
    // message, and the answer's status.
    struct Case {
        const char* name;
        int status;
        QByteArray contentType;
        QByteArray body;
        std::optional<QString> code;  // none: the call succeeds
        QString message;
    };
    // The body is judged before the status. text/plain with leading spaces still parses as an
    // object and succeeds. An HTML page fails as invalid_server_response even on a 200. A 500 with
    // no body falls back to request_failed with a fixed message. An envelope without a code keeps
    // its message but becomes request_failed.
    const QList<Case> cases = {
        {"204 empty", 204, "", "", std::nullopt, {}},
        {"plain text holding an object", 200, "text/plain", "  {\"ok\":true}", std::nullopt, {}},
        {"html page", 200, "text/html", "<html>proxy</html>", QStringLiteral("invalid_server_response"),
         api_errors::htmlResponseMessage(200)},
        {"html page on a 401", 401, "text/html; charset=utf-8", "<html>login</html>",
         QStringLiteral("invalid_server_response"), api_errors::htmlResponseMessage(401)},
        {"broken json", 200, "application/json", "{\"a\":", QStringLiteral("invalid_server_response"),
         api_errors::malformedResponseMessage(200)},
        {"server error envelope", 500, "application/json", R"({"error":{"code":"x","message":"y"}})",
         QStringLiteral("x"), QStringLiteral("y")},
        {"500 with an empty body", 500, "", "", QStringLiteral("request_failed"),
         QStringLiteral("요청을 처리하지 못했습니다.")},
        {"error without a code", 418, "application/json", R"({"error":{"message":"teapot"}})",
         QStringLiteral("request_failed"), QStringLiteral("teapot")},
    };
    // Signing in first means requests carry a token, so a 401 could trigger a refresh. The
    // HTML-on-401 case checks that it does not.
    signUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(QStringLiteral("GET"), QStringLiteral("/probe"), c.status, c.contentType, c.body);
        // Clearing after the interceptor is set makes each case's refresh count start at zero.
        server->clearRequests();
        if (!c.code) {
            EXPECT_NO_THROW(await(client->sendRequest(QStringLiteral("GET"), QStringLiteral("/probe"))));
            continue;
        }
        const auto error =
            apiErrorOf([&] { await(client->sendRequest(QStringLiteral("GET"), QStringLiteral("/probe"))); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), *c.code);
        EXPECT_EQ(error->message(), c.message);
        EXPECT_EQ(error->statusCode(), c.status);
        // None of these answers carry a details object, so details() must be empty.
        EXPECT_FALSE(error->details());
        // A 401 that is not JSON is never refreshed.
        EXPECT_EQ(countRequests(QStringLiteral("POST"), QStringLiteral("/auth/refresh")), 0);
    }
}

TEST_F(ApiClientTest, NonObjectAndNonUtf8AnswersFailWithTypeAndFormatErrors) {
    // kAnonymous sends the request without a session. A top-level array or number is valid JSON
    // but not an object, so the call throws JsonTypeError rather than an API error.
    answer(QStringLiteral("GET"), QStringLiteral("/probe"), 200, "application/json", "[1,2]");
    EXPECT_THROW(
        await(client->sendRequest(QStringLiteral("GET"), QStringLiteral("/probe"), std::nullopt, kAnonymous)),
        JsonTypeError);
    answer(QStringLiteral("GET"), QStringLiteral("/probe"), 200, "application/json", "42");
    EXPECT_THROW(
        await(client->sendRequest(QStringLiteral("GET"), QStringLiteral("/probe"), std::nullopt, kAnonymous)),
        JsonTypeError);
    // String bytes that are not valid UTF-8 throw FormatError instead of being decoded.
    answer(QStringLiteral("GET"), QStringLiteral("/probe"), 200, "application/json", "{\"a\":\"\xff\xfe\"}");
    EXPECT_THROW(
        await(client->sendRequest(QStringLiteral("GET"), QStringLiteral("/probe"), std::nullopt, kAnonymous)),
        FormatError);
}

// Versions of 2 or higher pass, including fractional ones such as 2.5. A version of 1, a missing
// field or a null all fail as server_update_required with status 426.
TEST_F(ApiClientTest, ServerProtocolVersionMustBeAtLeastTwo) {
    struct Case {
        QByteArray body;
        bool compatible;
    };
    for (const Case& c : {Case{R"({"protocolVersion":2.5})", true}, Case{R"({"protocolVersion":7})", true},
                          Case{R"({"protocolVersion":1})", false}, Case{R"({})", false},
                          Case{R"({"protocolVersion":null})", false}}) {
        SCOPED_TRACE(c.body.toStdString());
        answer(QStringLiteral("GET"), QStringLiteral("/health"), 200, "application/json", c.body);
        if (c.compatible) {
            EXPECT_NO_THROW(await(client->requireCompatibleServer()));
            continue;
        }
        const auto error = apiErrorOf([&] { await(client->requireCompatibleServer()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), QStringLiteral("server_update_required"));
        EXPECT_EQ(error->statusCode(), 426);
    }
    // A string version is a type error, not an incompatible server, so only missing or null count
    // as absent.
    answer(QStringLiteral("GET"), QStringLiteral("/health"), 200, "application/json",
           R"({"protocolVersion":"2"})");
    EXPECT_THROW(await(client->requireCompatibleServer()), JsonTypeError);

    // Without the interceptor, the server's own health answer is accepted. No session exists in
    // this test, and the request goes out with no Authorization header.
    server->setInterceptor({});
    EXPECT_NO_THROW(await(client->requireCompatibleServer()));  // the stand-in itself speaks version 2
    EXPECT_TRUE(server->requests().last().authorization.isEmpty());
}

TEST_F(ApiClientTest, SilentServerFailsWithRequestTimeoutAndCloseAbortsRequests) {
    // Holding the responder keeps the request open without ever sending an answer.
    std::shared_ptr<HttpResponder> held;
    server->setInterceptor([&](const RecordedRequest&, std::shared_ptr<HttpResponder> responder) {
        held = std::move(responder);  // never answered
        return true;
    });
    // A separate client with a 300 ms limit times out quickly. The fixture's client keeps its 5000
    // ms limit, so the close at 50 ms comes first.
    PelmarApiClient impatient(server->baseUrl(), std::chrono::milliseconds(300));
    const auto timeout = apiErrorOf([&] { await(impatient.requireCompatibleServer()); });
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->code(), QStringLiteral("request_timeout"));
    EXPECT_EQ(timeout->statusCode(), 408);

    // Closing the client ends the waiting request as aborted, not as a time-out.
    QCoro::Task<> pending = client->requireCompatibleServer();
    // The timer fires inside the event loop that await runs, while the request is still waiting.
    QTimer::singleShot(50, [&] { client->close(); });
    try {
        await(std::move(pending));
        ADD_FAILURE() << "the closed client's request succeeded";
    } catch (const NetworkConnectionError& error) {
        // Aborting on close surfaces as OperationCanceledError, not as request_timeout.
        EXPECT_EQ(error.error(), QNetworkReply::OperationCanceledError);
    }
    // After close, any further request throws std::logic_error.
    EXPECT_THROW(await(client->requireCompatibleServer()), std::logic_error);
}

TEST_F(ApiClientTest, UnreachableServerIsAConnectionErrorAndHttpIsOnlyForLoopback) {
    const QUrl url = server->baseUrl();
    // Destroying the server closes its port, so the connection is refused rather than timed out.
    server.reset();  // nothing listens on that port any more
    PelmarApiClient unreachable(url);
    try {
        await(unreachable.requireCompatibleServer());
        ADD_FAILURE() << "a closed port answered";
    } catch (const NetworkConnectionError& error) {
        EXPECT_EQ(error.error(), QNetworkReply::ConnectionRefusedError);
    }

    // Plain http is rejected with invalid_argument for a non-loopback host. https to any host and
    // http to localhost are accepted. Only construction is checked, so port 9 is never contacted.
    EXPECT_THROW(PelmarApiClient(QUrl(QStringLiteral("http://pelmar.example.test/pelmar"))),
                 std::invalid_argument);
    EXPECT_NO_THROW(PelmarApiClient(QUrl(QStringLiteral("https://pelmar.example.test/pelmar"))));
    EXPECT_NO_THROW(PelmarApiClient(QUrl(QStringLiteral("http://localhost:9/pelmar"))));
}

TEST_F(ApiClientTest, LogoutClearsTheSessionEvenWhenTheServerFails) {
    signUp();
    // The logout request fails with 500, yet the session is still cleared.
    answer(QStringLiteral("POST"), QStringLiteral("/auth/logout"), 500, "", "");
    EXPECT_TRUE(apiErrorOf([&] { await(client->logout()); }));
    EXPECT_FALSE(client->session());

    await(client->login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    const QString refreshToken = client->session()->refreshToken;
    server->setInterceptor({});
    // The logout body must be exactly the compact JSON holding the session's refresh token.
    await(client->logout());  // the stand-in answers 204 with no body
    EXPECT_FALSE(client->session());
    EXPECT_EQ(server->requests().last().body,
              QJsonDocument(QJsonObject{{"refreshToken", refreshToken}}).toJson(QJsonDocument::Compact));

    // Without a session nothing is sent.
    const qsizetype before = server->requests().size();
    // With no session, logout sends nothing, so the request count is unchanged.
    await(client->logout());
    EXPECT_EQ(server->requests().size(), before);
}

TEST_F(ApiClientTest, DeleteAccountClearsTheSessionOnlyAfterSuccess) {
    signUp();
    // Unlike logout, a failed account deletion keeps the session.
    answer(QStringLiteral("DELETE"), QStringLiteral("/auth/account"), 503, "", "");
    EXPECT_TRUE(apiErrorOf([&] { await(client->deleteAccount()); }));
    EXPECT_TRUE(client->session());

    server->setInterceptor({});
    await(client->deleteAccount());
    EXPECT_FALSE(client->session());
    // The body must be exactly this confirmation object. Afterwards the deleted account can no
    // longer sign in.
    EXPECT_EQ(server->requests().last().body, R"({"confirmation":"DELETE_ACCOUNT"})");
    const auto gone = apiErrorOf(
        [&] { await(client->login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword))); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), QStringLiteral("unauthorized"));
}

TEST_F(ApiClientTest, PasswordResetWithTheCodeFromTheServerLog) {
    signUp();
    client->setSession(std::nullopt);
    await(client->requestPasswordReset(QStringLiteral(" ada@example.test ")));
    const QString code = server->lastResetCode(QString::fromLatin1(kEmail));
    // The server issues a six-character code, and the same code appears in its last log line.
    ASSERT_EQ(code.size(), 6);
    EXPECT_TRUE(serverLog.last().contains(code));

    const auto wrong = apiErrorOf([&] {
        // A wrong code fails with invalid_reset_code and leaves the password unchanged.
        await(client->resetPassword(QString::fromLatin1(kEmail), QStringLiteral("000000x"),
                                    QStringLiteral("new password 1")));
    });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code(), QStringLiteral("invalid_reset_code"));

    // The correct code is padded with spaces and still accepted. After the reset the old password
    // fails and the new one signs in.
    await(client->resetPassword(QString::fromLatin1(kEmail), QStringLiteral(" ") + code + QStringLiteral(" "),
                                QStringLiteral("new password 1")));
    EXPECT_TRUE(apiErrorOf(
        [&] { await(client->login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword))); }));
    EXPECT_NO_THROW(await(client->login(QString::fromLatin1(kEmail), QStringLiteral("new password 1"))));
}

}  // namespace
}  // namespace pelmar
