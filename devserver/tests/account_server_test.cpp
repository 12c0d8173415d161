// The stand-in account server on its own: what it keeps in its SQLite file, token rotation, the
// reset-code limits, and its HTTP handling (keep-alive, malformed requests, unknown endpoints).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "account_server.h"
#include "test_runtime_folder.h"

namespace pelmar::devserver {
namespace {

class AccountServerTest : public ::testing::Test {
  protected:
    // Creates one QCoreApplication per process, because the server and the client sockets need its
    // event loop. argc and argv are static because Qt keeps using them for as long as the
    // application object lives.
    static void SetUpTestSuite() {
        if (QCoreApplication::instance() == nullptr) {
            pelmar::testing::TestRuntimeFolder::ensure();
            static int argc = 1;
            static char name[] = "account_server_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        DevServerOptions options;
        options.databasePath = folder.filePath(QStringLiteral("accounts.sqlite3"));
        options.passwordCost = {1, 1024, 1};
        // Collects every log line, so that tests can check that no secret reached the log.
        options.log = [this](const QString& line) { log.append(line); };
        server = std::make_unique<AccountServer>(options);
        ASSERT_TRUE(server->listen());
    }

    // Sends raw bytes on one connection and reads until `replies` complete answers arrived.
    QByteArray exchange(QTcpSocket& socket, const QByteArray& bytes, int replies = 1) {
        // An already connected socket is reused, so several exchanges share one keep-alive
        // connection. Bytes written before the connection is up are buffered until it connects.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            socket.connectToHost(QHostAddress::LocalHost, server->port());
        }
        socket.write(bytes);
        QByteArray received;
        QDeadlineTimer deadline(10'000);
        // Stops when `replies` status lines and all their bodies have arrived, when the 10-second
        // deadline passes, or when the server has closed the connection and nothing is left to
        // read.
        while (received.count("HTTP/1.1 ") < replies || !bodiesComplete(received, replies)) {
            if (deadline.hasExpired()) {
                ADD_FAILURE() << "no complete answer; got: " << received.toStdString();
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            received += socket.readAll();
            // A server that answers and then closes the connection ends the wait early, instead of
            // the loop running on until the deadline.
            if (socket.state() == QAbstractSocket::UnconnectedState && !socket.bytesAvailable()) {
                break;
            }
        }
        return received;
    }

    // Walks the replies one after another. Each head ends at the next blank line, and its body is
    // Content-Length bytes long. For example, a head ending at index 100 with "content-length: 20"
    // puts the next reply at 100 + 4 + 20 = 124.
    static bool bodiesComplete(const QByteArray& received, int replies) {
        qsizetype position = 0;
        for (int i = 0; i < replies; ++i) {
            const qsizetype headerEnd = received.indexOf("\r\n\r\n", position);
            if (headerEnd < 0) {
                return false;
            }
            // The head is lowercased so the header name matches whatever case the server uses.
            const QByteArray head = received.mid(position, headerEnd - position).toLower();
            const qsizetype lengthAt = head.indexOf("content-length: ");
            // 16 is the length of "content-length: ". A reply without that header counts as having
            // an empty body.
            const qsizetype length =
                lengthAt < 0
                    ? 0
                    : head.mid(lengthAt + 16, head.indexOf("\r\n", lengthAt) - lengthAt - 16).toLongLong();
            position = headerEnd + 4 + length;
            if (received.size() < position) {
                return false;
            }
        }
        return true;
    }

    static QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                              const QByteArray& extra = {}) {
        // Every request carries Content-Length, 0 for an empty body. `extra` must hold whole
        // header lines, each ending in CRLF.
        return method + ' ' + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" +
               extra + "\r\n" + body;
    }

    static QJsonObject bodyOf(const QByteArray& answer) {
        // Parses everything after the first blank line. A body that is not a JSON object yields an
        // empty object, so errorCode then returns an empty string.
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    }
    static QString errorCode(const QByteArray& answer) {
        return bodyOf(answer).value("error").toObject().value("code").toString();
    }
    static QString token(const QJsonObject& session, const char* kind) {
        return session.value("tokens").toObject().value(QLatin1String(kind)).toString();
    }

    QTemporaryDir folder;
    std::unique_ptr<AccountServer> server;
    QStringList log;
};

TEST_F(AccountServerTest, PasswordsAndTokensAreStoredOnlyAsHashes) {
    QTcpSocket socket;
    const QByteArray password = "plain secret 123";
    const QByteArray answer = exchange(
        socket, request("POST", "/pelmar/auth/register",
                        R"({"email":"a@b.test","password":")" + password + R"(","displayName":"A"})"));
    ASSERT_TRUE(answer.startsWith("HTTP/1.1 201")) << answer.toStdString();
    const QJsonObject tokens = bodyOf(answer).value("tokens").toObject();
    ASSERT_FALSE(tokens["accessToken"].toString().isEmpty());

    // A second connection opened directly on the server's file shows what is really stored there.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(folder.filePath("accounts.sqlite3").toUtf8().constData(), &db), SQLITE_OK);
    const auto firstText = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        QString value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_TRUE(firstText("SELECT password_hash FROM accounts").startsWith("$argon2id$"));
    // Joins both digests of the first session row, so one check covers both tokens.
    const QString stored = firstText("SELECT access_digest || refresh_digest FROM sessions");
    EXPECT_FALSE(stored.contains(tokens["accessToken"].toString()));
    EXPECT_FALSE(stored.contains(tokens["refreshToken"].toString()));
    sqlite3_close(db);
    // Neither the password nor the access token may appear in any log line.
    for (const QString& line : log) {
        EXPECT_FALSE(line.contains(QString::fromLatin1(password)));
        EXPECT_FALSE(line.contains(tokens["accessToken"].toString()));
    }
}

TEST_F(AccountServerTest, RefreshTokensRotateAndWorkOnlyOnce) {
    QTcpSocket socket;
    const QJsonObject session =
        bodyOf(exchange(socket, request("POST", "/pelmar/auth/register",
                                        R"({"email":"a@b.test","password":"long enough"})")));
    const QByteArray refreshBody =
        QJsonDocument(QJsonObject{{"refreshToken", token(session, "refreshToken")}})
            .toJson(QJsonDocument::Compact);
    // The first refresh returns a new pair of tokens. The same refresh token sent again is
    // refused, so each refresh token works once.
    const QByteArray first = exchange(socket, request("POST", "/pelmar/auth/refresh", refreshBody));
    ASSERT_TRUE(first.startsWith("HTTP/1.1 200")) << first.toStdString();
    EXPECT_NE(token(bodyOf(first), "accessToken"), token(session, "accessToken"));

    const QByteArray again = exchange(socket, request("POST", "/pelmar/auth/refresh", refreshBody));
    EXPECT_TRUE(again.startsWith("HTTP/1.1 401"));
    EXPECT_EQ(errorCode(again), QStringLiteral("invalid_refresh_token"));

    // The old access token went with the rotation; the new one works.
    const QByteArray oldBearer = "Authorization: Bearer " + token(session, "accessToken").toUtf8() + "\r\n";
    EXPECT_TRUE(
        exchange(socket, request("GET", "/pelmar/devices", {}, oldBearer)).startsWith("HTTP/1.1 401"));
    const QByteArray newBearer =
        "Authorization: Bearer " + token(bodyOf(first), "accessToken").toUtf8() + "\r\n";
    EXPECT_TRUE(
        exchange(socket, request("GET", "/pelmar/devices", {}, newBearer)).startsWith("HTTP/1.1 200"));
}

TEST_F(AccountServerTest, ResetCodesAreLimitedToFiveWrongAttempts) {
    QTcpSocket socket;
    exchange(socket,
             request("POST", "/pelmar/auth/register", R"({"email":"a@b.test","password":"long enough"})"));
    // The answer does not tell whether an address has an account.
    const QByteArray unknown = exchange(
        socket, request("POST", "/pelmar/auth/password-reset/request", R"({"email":"nobody@b.test"})"));
    const QByteArray known =
        exchange(socket, request("POST", "/pelmar/auth/password-reset/request", R"({"email":"A@B.test"})"));
    // Everything from the blank line on is compared, bodies included. Head lines that vary per
    // reply are left out.
    EXPECT_EQ(unknown.mid(unknown.indexOf("\r\n\r\n")), known.mid(known.indexOf("\r\n\r\n")));
    const QString code = server->lastResetCode(QStringLiteral("a@b.test"));
    ASSERT_EQ(code.size(), 6);

    const QByteArray wrong = R"({"email":"a@b.test","code":"wrong","newPassword":"new password"})";
    // Five wrong guesses are each answered invalid_reset_code.
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(errorCode(exchange(socket, request("POST", "/pelmar/auth/password-reset/complete", wrong))),
                  QStringLiteral("invalid_reset_code"));
    }
    const QByteArray right =
        R"({"email":"a@b.test","code":")" + code.toUtf8() + R"(","newPassword":"new password"})";
    // After five wrong guesses even the right code is answered 429, so the limit locks the code
    // itself and not only further wrong guesses.
    const QByteArray limited =
        exchange(socket, request("POST", "/pelmar/auth/password-reset/complete", right));
    EXPECT_TRUE(limited.startsWith("HTTP/1.1 429"));
    EXPECT_EQ(errorCode(limited), QStringLiteral("rate_limited"));
}

TEST_F(AccountServerTest, HttpHandlingKeepAliveErrorsAndEnvelope) {
    QTcpSocket socket;
    // Two requests in one write are answered in order on the same connection.
    const QByteArray both =
        exchange(socket, request("GET", "/pelmar/health") + request("GET", "/pelmar/nowhere"), 2);
    EXPECT_TRUE(both.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(both.contains("HTTP/1.1 404"));
    // The error envelope is checked byte for byte: the keys are sorted and details is null.
    EXPECT_TRUE(
        both.contains(R"({"error":{"code":"not_found","details":null,"message":"No such endpoint."}})"));

    struct Case {
        QByteArray raw;
        const char* status;
    };
    // Each case uses a fresh connection, because the server may close a connection after a
    // malformed request.
    const QList<Case> cases = {
        {request("PUT", "/pelmar/health"), "HTTP/1.1 405"},
        {request("GET", "/elsewhere"), "HTTP/1.1 404"},
        {request("POST", "/pelmar/auth/login", "not json"), "HTTP/1.1 400"},
        {request("POST", "/pelmar/auth/login", R"({"email":5})"), "HTTP/1.1 400"},
        {request("GET", "/pelmar/subscription/me"), "HTTP/1.1 401"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"POST /pelmar/auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501"},
        {"POST /pelmar/auth/login HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", "HTTP/1.1 413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        QTcpSocket fresh;
        EXPECT_TRUE(exchange(fresh, c.raw).startsWith(c.status));
    }
    // Only requests that parsed reach the handler and its record.
    EXPECT_EQ(server->requests().size(), 7);
}

TEST_F(AccountServerTest, HeadLimitHoldsHoweverTheHeadArrivesAndBareLineFeedsAreAnswered) {
    // A 131 KiB header goes past the head limit, while the 60 KiB case below passes. So the limit
    // lies between those two sizes.
    const QByteArray longHeader = "X-Filler: " + QByteArray(131 * 1024, 'f') + "\r\n";
    const QByteArray registration = R"({"email":"lf@b.test","password":"long enough"})";
    struct Case {
        const char* what;
        QList<QByteArray> writes;  // sent one by one, the event loop running between them
        const char* status;
    };
    const QList<Case> cases = {
        {"a 131 KiB head in one write", {request("GET", "/pelmar/health", {}, longHeader)}, "HTTP/1.1 431"},
        {"a 131 KiB head in pieces",
         {request("GET", "/pelmar/health", {}, longHeader).left(40 * 1024),
          request("GET", "/pelmar/health", {}, longHeader).mid(40 * 1024)},
         "HTTP/1.1 431"},
        {"a head just under the limit",
         {request("GET", "/pelmar/health", {}, "X-Filler: " + QByteArray(60 * 1024, 'f') + "\r\n")},
         "HTTP/1.1 200"},
        {"lines ending in LF only", {"GET /pelmar/health HTTP/1.1\nHost: 127.0.0.1\n\n"}, "HTTP/1.1 200"},
        {"a body after LF-only lines",
         {"POST /pelmar/auth/register HTTP/1.1\nHost: 127.0.0.1\nContent-Length: " +
          QByteArray::number(registration.size()) + "\n\n" + registration},
         "HTTP/1.1 201"},
        {"CR LF and LF mixed", {"GET /pelmar/health HTTP/1.1\r\nHost: 127.0.0.1\n\r\n"}, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTcpSocket fresh;
        // Every write but the last is sent with the event loop running in between, so the server
        // receives them as separate reads. The last write goes through exchange, which reuses the
        // connected socket.
        for (qsizetype i = 0; i + 1 < c.writes.size(); ++i) {
            fresh.connectToHost(QHostAddress::LocalHost, server->port());
            ASSERT_TRUE(fresh.waitForConnected(5000));
            fresh.write(c.writes[i]);
            ASSERT_TRUE(fresh.waitForBytesWritten(5000));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        }
        const QByteArray answer = exchange(fresh, c.writes.last());
        EXPECT_TRUE(answer.startsWith(c.status)) << answer.left(200).toStdString();
    }
}

TEST_F(AccountServerTest, TheDatabaseFileIsTheOwnersOnly) {
    QTcpSocket socket;
    exchange(socket,
             request("POST", "/pelmar/auth/register", R"({"email":"a@b.test","password":"long enough"})"));
    struct stat info {};
    ASSERT_EQ(
        ::stat(QFile::encodeName(folder.filePath(QStringLiteral("accounts.sqlite3"))).constData(), &info), 0);
    // 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(AccountServerTest, ResetCodeRequestsAreLimitedPerAddressAndHour) {
    QTcpSocket socket;
    exchange(socket,
             request("POST", "/pelmar/auth/register", R"({"email":"a@b.test","password":"long enough"})"));
    // Both addresses get the same five accepted requests and the same 429, so the limit does not
    // reveal whether an account exists. The count restarts for the second address, so it is kept
    // per address.
    for (const QByteArray email : {"a@b.test", "nobody@b.test"}) {
        SCOPED_TRACE(email.toStdString());
        const QByteArray body = R"({"email":")" + email + R"("})";
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(exchange(socket, request("POST", "/pelmar/auth/password-reset/request", body))
                            .startsWith("HTTP/1.1 202"));
        }
        // A sixth request in the hour arms no new guesses, and says the same for an unknown address.
        const QString code = server->lastResetCode(QStringLiteral("a@b.test"));
        const QByteArray limited =
            exchange(socket, request("POST", "/pelmar/auth/password-reset/request", body));
        EXPECT_TRUE(limited.startsWith("HTTP/1.1 429")) << limited.toStdString();
        EXPECT_EQ(errorCode(limited), QStringLiteral("rate_limited"));
        EXPECT_EQ(server->lastResetCode(QStringLiteral("a@b.test")), code);
    }
}

TEST_F(AccountServerTest, IdleConnectionsAreClosedAndTheRecordKeepsOnlyTheLatestRequests) {
    // The fixture's server is destroyed first, so only one server holds the database file at a
    // time.
    server.reset();
    DevServerOptions options;
    options.databasePath = folder.filePath(QStringLiteral("accounts.sqlite3"));
    options.log = [this](const QString& line) { log.append(line); };
    // A 300 ms idle timeout lets the server close the silent clients quickly.
    options.connectionIdleTimeout = std::chrono::milliseconds(300);
    server = std::make_unique<AccountServer>(options);
    ASSERT_TRUE(server->listen());

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {  // within the listener's backlog, so that all connect at once
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, server->port());
    }
    // A client that sends half a request head and stops is idle as well.
    idle.back()->write("GET /pelmar/health HTTP/1.1\r\n");
    QDeadlineTimer deadline(10'000);
    const auto connected = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& socket) {
            return socket->state() != QAbstractSocket::UnconnectedState;
        });
    };
    // Waits until the server has closed every client, the half-sent request included.
    while (connected() > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(connected(), 0);

    // 1,100 requests on one connection: the record holds the newest 1,000.
    QTcpSocket socket;
    QByteArray many;
    // 1,100 requests go out pipelined in one write. The record keeps the newest 1,000, so the
    // first 100 drop out and the oldest kept target is /nowhere/100. Targets are recorded without
    // the "/pelmar" prefix.
    for (int i = 0; i < 1100; ++i) {
        many += request("GET", "/pelmar/nowhere/" + QByteArray::number(i));
    }
    exchange(socket, many, 1100);
    ASSERT_EQ(server->requests().size(), 1000);
    EXPECT_EQ(server->requests().front().target, QStringLiteral("/nowhere/100"));
    EXPECT_EQ(server->requests().back().target, QStringLiteral("/nowhere/1099"));
}

// A verifier and its S256 challenge, as a client makes them.
struct Pkce {
    QByteArray verifier;
    QByteArray challenge;
};
// The verifier is 64 copies of one character. The challenge is the unpadded base64url form of its
// SHA-256 digest, as the S256 method defines it.
Pkce makePkce(char fill) {
    const QByteArray verifier(64, fill);
    return {verifier, QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
}

TEST_F(AccountServerTest, BrowserFlowAnswersPendingUntilFinishedAndChecksTheVerifier) {
    QTcpSocket socket;
    const Pkce pkce = makePkce('a');
    const QByteArray started =
        exchange(socket, request("POST", "/pelmar/auth/oauth/browser/start",
                                 R"({"provider":"google","codeChallenge":")" + pkce.challenge + R"("})"));
    ASSERT_TRUE(started.startsWith("HTTP/1.1 200")) << started.toStdString();
    const QString flowId = bodyOf(started).value("flowId").toString();
    EXPECT_EQ(flowId, server->lastBrowserFlowId());
    const QUrl page(bodyOf(started).value("authorizationUrl").toString());
    EXPECT_EQ(page.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(page.port(), server->port());

    const auto complete = [&](const QByteArray& verifier) {
        return exchange(socket, request("POST", "/pelmar/auth/oauth/browser/complete",
                                        R"({"flowId":")" + flowId.toUtf8() + R"(","codeVerifier":")" +
                                            verifier + R"("})"));
    };
    // Until the flow is finished, completion answers oauth_pending.
    EXPECT_EQ(errorCode(complete(pkce.verifier)), QStringLiteral("oauth_pending"));
    // finishBrowserFlow plays the sign-in that happens in the browser, and names the email the
    // flow signs in as.
    ASSERT_TRUE(server->finishBrowserFlow(flowId, QStringLiteral("new@b.test")));
    // Someone who saw the flow id but not the verifier gets nothing.
    EXPECT_EQ(errorCode(complete(makePkce('b').verifier)), QStringLiteral("invalid_code_verifier"));
    const QByteArray done = complete(pkce.verifier);
    ASSERT_TRUE(done.startsWith("HTTP/1.1 200")) << done.toStdString();
    EXPECT_EQ(bodyOf(done).value("user").toObject().value("email").toString(), QStringLiteral("new@b.test"));
    // A flow signs in once.
    EXPECT_EQ(errorCode(complete(pkce.verifier)), QStringLiteral("oauth_flow_not_found"));

    // Bad starts are refused.
    for (const QByteArray& body : {QByteArray(R"({"provider":"google","codeChallenge":"short"})"),
                                   R"({"provider":"other","codeChallenge":")" + pkce.challenge + R"("})"}) {
        EXPECT_EQ(errorCode(exchange(socket, request("POST", "/pelmar/auth/oauth/browser/start", body))),
                  QStringLiteral("validation_error"));
    }
}

TEST_F(AccountServerTest, BrowserFlowForAnExistingAddressNeedsAPasswordSignInToLink) {
    QTcpSocket socket;
    const QJsonObject owner =
        bodyOf(exchange(socket, request("POST", "/pelmar/auth/register",
                                        R"({"email":"a@b.test","password":"long enough"})")));
    const QJsonObject other =
        bodyOf(exchange(socket, request("POST", "/pelmar/auth/register",
                                        R"({"email":"c@b.test","password":"long enough"})")));
    const Pkce pkce = makePkce('z');
    const auto startAndFinish = [&] {
        exchange(socket, request("POST", "/pelmar/auth/oauth/browser/start",
                                 R"({"provider":"google","codeChallenge":")" + pkce.challenge + R"("})"));
        EXPECT_TRUE(server->finishBrowserFlow(server->lastBrowserFlowId(), QStringLiteral("A@b.test")));
        // The completion body is returned so the same flow and verifier can be used for both
        // /complete and /link.
        return R"({"flowId":")" + server->lastBrowserFlowId().toUtf8() + R"(","codeVerifier":")" +
               pkce.verifier + R"("})";
    };
    const QByteArray attempt = startAndFinish();
    EXPECT_EQ(errorCode(exchange(socket, request("POST", "/pelmar/auth/oauth/browser/complete", attempt))),
              QStringLiteral("account_link_required"));
    const auto bearer = [&](const QJsonObject& session) {
        return "Authorization: Bearer " + token(session, "accessToken").toUtf8() + "\r\n";
    };
    // Only the account that owns the address may link it.
    EXPECT_EQ(errorCode(exchange(socket,
                                 request("POST", "/pelmar/auth/oauth/browser/link", attempt, bearer(other)))),
              QStringLiteral("forbidden"));
    // The owner's bearer links the address, and the server answers 204 with no body.
    EXPECT_TRUE(exchange(socket, request("POST", "/pelmar/auth/oauth/browser/link", attempt, bearer(owner)))
                    .startsWith("HTTP/1.1 204"));

    // Once linked, the next browser sign-in goes straight to that account.
    const QByteArray linked = startAndFinish();
    const QByteArray done = exchange(socket, request("POST", "/pelmar/auth/oauth/browser/complete", linked));
    ASSERT_TRUE(done.startsWith("HTTP/1.1 200")) << done.toStdString();
    EXPECT_EQ(bodyOf(done).value("user").toObject().value("id"), owner.value("user").toObject().value("id"));
}

TEST_F(AccountServerTest, BrowserSignInPageFinishesTheFlowAsTheTestUser) {
    QTcpSocket socket;
    const Pkce pkce = makePkce('q');
    const QUrl page(bodyOf(exchange(socket, request("POST", "/pelmar/auth/oauth/browser/start",
                                                    R"({"provider":"apple","codeChallenge":")" +
                                                        pkce.challenge + R"("})")))
                        .value("authorizationUrl")
                        .toString());
    // Only the path and query are kept, so the page request goes to the same server over this
    // socket.
    const QByteArray target = page.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    const QByteArray shown = exchange(socket, request("GET", target));
    ASSERT_TRUE(shown.startsWith("HTTP/1.1 200")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("text/html"));
    EXPECT_TRUE(shown.contains(kBrowserTestUserEmail));

    // The form sends the flow id and the percent-encoded test-user email, as the page's form
    // would.
    const QByteArray form = "flowId=" + server->lastBrowserFlowId().toUtf8() +
                            "&email=" + QUrl::toPercentEncoding(QString::fromLatin1(kBrowserTestUserEmail));
    const QByteArray submitted = exchange(
        socket, request("POST", target, form, "Content-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_TRUE(submitted.startsWith("HTTP/1.1 200")) << submitted.toStdString();
    const QByteArray done = exchange(socket, request("POST", "/pelmar/auth/oauth/browser/complete",
                                                     R"({"flowId":")" + server->lastBrowserFlowId().toUtf8() +
                                                         R"(","codeVerifier":")" + pkce.verifier + R"("})"));
    EXPECT_EQ(bodyOf(done).value("user").toObject().value("email").toString(),
              QString::fromLatin1(kBrowserTestUserEmail));
    // A finished flow cannot be finished again from the page.
    EXPECT_TRUE(
        exchange(socket, request("POST", target, form, "Content-Type: application/x-www-form-urlencoded\r\n"))
            .startsWith("HTTP/1.1 400"));
}

TEST_F(AccountServerTest, ShareUploadUsageAddsUpOncePerTransferUntilATestRouteRefusesIt) {
    // A second server with test hooks on a separate database file replaces the fixture's server.
    // No log callback is set here.
    DevServerOptions options;
    options.databasePath = folder.filePath(QStringLiteral("hooks.sqlite3"));
    options.passwordCost = {1, 1024, 1};
    options.testHooks = true;
    server = std::make_unique<AccountServer>(options);
    ASSERT_TRUE(server->listen());
    QTcpSocket socket;
    const QJsonObject session =
        bodyOf(exchange(socket, request("POST", "/pelmar/auth/register",
                                        R"({"email":"a@b.test","password":"long enough"})")));
    const QByteArray bearer = "Authorization: Bearer " + token(session, "accessToken").toUtf8() + "\r\n";
    exchange(socket,
             request("POST", "/pelmar/shares/folders", R"({"folderPublicId":"f1","name":"Shared"})", bearer));
    // Each report names a provider device, an uploader device and a transfer id. The transfer id
    // is what stops one transfer from being counted twice.
    const auto report = [&](const char* folder, const QByteArray& transfer, qint64 bytes) {
        return exchange(
            socket, request("POST", "/pelmar/shares/" + QByteArray(folder) + "/upload-usage",
                            R"({"providerDevicePublicId":"windows-p","uploaderDevicePublicId":"windows-u",)"
                            R"("transferId":")" +
                                transfer + R"(","bytesUploaded":)" + QByteArray::number(bytes) + "}",
                            bearer));
    };
    // Worked totals: t1 adds 100 (100), t2 adds 50 (150), and a repeat of t2 adds nothing (still
    // 150). An unknown folder and a negative byte count are refused.
    EXPECT_EQ(bodyOf(report("f1", "t1", 100)).value("uploadedBytes").toInteger(), 100);
    EXPECT_EQ(bodyOf(report("f1", "t2", 50)).value("uploadedBytes").toInteger(), 150);
    EXPECT_EQ(bodyOf(report("f1", "t2", 50)).value("uploadedBytes").toInteger(), 150);
    EXPECT_EQ(errorCode(report("nope", "t3", 1)), "share_folder_not_found");
    EXPECT_EQ(errorCode(report("f1", "t3", -1)), "invalid_request");

    // While the test route refuses, a report is answered 403 and adds nothing. Once allowed again,
    // t4 takes the total from 150 to 160.
    exchange(socket, request("POST", "/pelmar/test/shares/f1/upload-usage", R"({"refuse":true})"));
    const QByteArray refused = report("f1", "t4", 10);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 403")) << refused.toStdString();
    EXPECT_EQ(errorCode(refused), "upload_quota_exceeded");
    exchange(socket, request("POST", "/pelmar/test/shares/f1/upload-usage", R"({"refuse":false})"));
    EXPECT_EQ(bodyOf(report("f1", "t4", 10)).value("uploadedBytes").toInteger(), 160);

    // A member's device counts on from what the member's share says it used; only the folder's own
    // account reports usage.
    const QJsonObject member =
        bodyOf(exchange(socket, request("POST", "/pelmar/auth/register",
                                        R"({"email":"m@b.test","password":"long enough"})")));
    const QByteArray memberBearer = "Authorization: Bearer " + token(member, "accessToken").toUtf8() + "\r\n";
    exchange(socket, request("POST", "/pelmar/devices",
                             R"({"devicePublicId":"windows-m","displayName":"M","platform":"windows"})",
                             memberBearer));
    // The test route shares f1 with the member and gives the member's share a starting count of
    // 1000 uploaded bytes.
    exchange(socket, request("POST", "/pelmar/test/shares",
                             R"({"folderPublicId":"f1","email":"m@b.test",)"
                             R"("permissions":{"canUpload":true,"uploadedBytes":1000}})"));
    const auto reportAs = [&](const QByteArray& auth, const QByteArray& transfer) {
        return exchange(socket, request("POST", "/pelmar/shares/f1/upload-usage",
                                        R"({"providerDevicePublicId":"windows-p","uploaderDevicePublicId":)"
                                        R"("windows-m","transferId":")" +
                                            transfer + R"(","bytesUploaded":5})",
                                        auth));
    };
    // The owner reports for the member's device, so 1000 + 5 = 1005. The member's own token is
    // refused. The owner's next report for windows-u gives 160 + 1 = 161, so the member's count is
    // kept apart from the folder's own.
    EXPECT_EQ(bodyOf(reportAs(bearer, "m1")).value("uploadedBytes").toInteger(), 1005);
    EXPECT_EQ(errorCode(reportAs(memberBearer, "m2")), "share_folder_not_found");
    EXPECT_EQ(bodyOf(report("f1", "t5", 1)).value("uploadedBytes").toInteger(), 161);

    // Listed to its own account, the folder stays one entry and takes the listed rights.
    exchange(socket, request("POST", "/pelmar/test/shares",
                             R"({"folderPublicId":"f1","email":"a@b.test",)"
                             R"("permissions":{"canView":true,"canDownload":true,"canEdit":false}})"));
    const QJsonArray folders = bodyOf(exchange(socket, request("GET", "/pelmar/shares", {}, bearer)))
                                   .value("folders")
                                   .toArray();
    // There is still one entry, and its permissions are now exactly the ones just listed.
    ASSERT_EQ(folders.size(), 1);
    const QJsonObject own = folders[0].toObject();
    EXPECT_EQ(own.value("folderPublicId").toString(), "f1");
    EXPECT_TRUE(own.value("ownedByCurrentUser").toBool());
    EXPECT_EQ(own.value("permissions").toObject(),
              (QJsonObject{{"canView", true}, {"canDownload", true}, {"canEdit", false}}));
}

}  // namespace
}  // namespace pelmar::devserver
