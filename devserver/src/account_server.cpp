/*
 * A development account server: one AccountServer owns an SQLite database, an HTTP listener and a
 * signaling router, and answers the account, device, sign-in and shared-folder API under the
 * "/pelmar" path prefix. Each request enters through handle, which records it in a bounded
 * in-memory log, offers it to an optional interceptor, tries the test routes when test hooks are
 * on, and then passes it to dispatch. dispatch matches the route table built by addRoutes, parses
 * the query and the body, checks a Bearer token against stored digests, and calls the member
 * handler. Handlers leave through fail, and handle turns a caught ApiError into a JSON error body.
 * The signaling router reaches accounts, devices and folders only through the directory of
 * callbacks that the constructor hands it.
 */
#include "account_server.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>
#include <cstdio>

#include "route_context.h"
#include "sqlite_db.h"

namespace pelmar::devserver {
namespace {

// 15 minutes, so 900,000 ms; completePasswordReset refuses a code once its expires_at_ms is at or
// before the current time.
constexpr qint64 kResetCodeLifetimeMs = 15 * 60 * 1000;
// completePasswordReset answers 429 once the stored attempts count reaches this value, so each
// code allows five wrong guesses.
constexpr qint64 kResetAttempts = 5;
// Each request for a code arms five new guesses, so the requests are limited too.
constexpr qsizetype kResetRequestsPerHour = 5;
constexpr qint64 kHourMs = 60 * 60 * 1000;
// Caps for the in-memory request log in record: at most 1,000 requests and about 16 MiB of bodies,
// dropping the oldest first.
constexpr qsizetype kRecordedRequestLimit = 1000;
constexpr qsizetype kRecordedBodyLimit = 16 * 1024 * 1024;
// Checked both at registration and when a password reset sets the new password.
constexpr qsizetype kMinimumPasswordLength = 8;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Milliseconds since the epoch as UTC ISO text with milliseconds; 0 gives
// "1970-01-01T00:00:00.000Z".
QString isoUtc(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

}  // namespace

// The schema is created before anything queries the database, and the signaling router is built
// only after its directory is filled, because the router reads accounts and devices through those
// callbacks.
AccountServer::AccountServer(DevServerOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_db(std::make_unique<SqliteDb>(m_options.databasePath)) {
    createSchema();
    addRoutes();
    m_http.setIdleTimeout(m_options.connectionIdleTimeout);
    // The handler captures this; m_http is a member, so it is destroyed with the server and never
    // calls into a destroyed object.
    m_http.setHandler([this](const HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
        handle(request, std::move(responder));
    });
    // The directory lets the router look up tokens, devices, folders and web shares through this
    // object's database without touching the database itself.
    SignalingDirectory directory;
    directory.accountForToken = [this](const QString& token) { return accountForAccessToken(token); };
    directory.accountOfDevice = [this](const QString& id) { return accountOfDevice(id); };
    directory.sharedFolderPermissions = [this](const QString& accountId, const QString& folderPublicId,
                                               const QString& targetDeviceId) {
        return sharedFolderPermissions(accountId, folderPublicId, targetDeviceId);
    };
    directory.deviceBlockedFromFolder = [this](const QString& deviceId, const QString& folderPublicId) {
        return deviceBlockedFromFolder(deviceId, folderPublicId);
    };
    directory.deviceJson = [this](const QString& id) {
        // deviceJson fails with 404 for an unknown id, so the ownership check first turns an
        // unknown device into an empty object instead of an error raised inside the router.
        return accountOfDevice(id) ? deviceJson(id) : QJsonObject();
    };
    // Gives nullopt both for an unknown folder and for a folder whose provider_device_id is NULL.
    directory.folderProvider = [this](const QString& folderPublicId) -> std::optional<QString> {
        auto provider =
            m_db->prepare("SELECT provider_device_id FROM shared_folders WHERE folder_public_id = ?1");
        provider.bind(1, folderPublicId);
        return provider.step() ? provider.optionalText(0) : std::nullopt;
    };
    directory.webSessionStarting = [this](const QString& webShareId) { return startWebSession(webShareId); };
    directory.webTransferReported = [this](const QString& webShareId, const QJsonObject& report) {
        recordWebTransfer(webShareId, report);
    };
    directory.log = [this](const QString& line) { log(line); };
    m_signaling = std::make_unique<SignalingRouter>(std::move(directory));
    // Runs only after m_signaling is set.
    restoreWebShares();
    // Upgrade requests are recorded too, with no body or content type; mid(7) drops the first
    // seven bytes of the target, the length of "/pelmar".
    m_http.setUpgradeHandler([this](const HttpRequest& request, QTcpSocket* socket) {
        record(RecordedRequest{QString::fromLatin1(request.method),
                               QString::fromUtf8(request.target.mid(7)),
                               {},
                               request.header("authorization"),
                               {}});
        m_signaling->handleUpgrade(request, socket);
    });
}

AccountServer::~AccountServer() {
    m_signaling.reset();  // before the database its directory reads
}

bool AccountServer::listen(quint16 port) {
    return m_http.listen(port);
}

QUrl AccountServer::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/pelmar").arg(port()));
}

// Drops the oldest entries while either cap is exceeded; the body cap stops at one entry, so a
// single request larger than 16 MiB is still kept until a later one arrives. The 1,001st request
// removes the first.
void AccountServer::record(RecordedRequest request) {
    m_recordedBodyBytes += request.body.size();
    m_requests.append(std::move(request));
    while (m_requests.size() > kRecordedRequestLimit ||
           (m_recordedBodyBytes > kRecordedBodyLimit && m_requests.size() > 1)) {
        m_recordedBodyBytes -= m_requests.front().body.size();
        m_requests.removeFirst();
    }
}

// Method must match exactly and the target by prefix; targets of prefixed requests are stored
// without "/pelmar" and still carry their query string.
QList<RecordedRequest> AccountServer::requestsTo(const QString& method, const QString& targetPrefix) const {
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests) {
        if (request.method == method && request.target.startsWith(targetPrefix)) {
            matching.append(request);
        }
    }
    return matching;
}

// The log callback in the options takes precedence; without one each line goes to standard error.
void AccountServer::log(const QString& line) const {
    if (m_options.log) {
        m_options.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }
}

// Every table is created only if missing, so reopening an existing database keeps its data. The
// schema declares cascades from accounts to sessions, devices, social identities and shared
// folders, and from a device to the backup target it is the source of.
void AccountServer::createSchema() {
    m_db->exec(R"sql(
        CREATE TABLE IF NOT EXISTS accounts (
            id TEXT PRIMARY KEY,
            email TEXT NOT NULL UNIQUE COLLATE NOCASE,
            display_name TEXT,
            password_hash TEXT NOT NULL,
            account_status TEXT NOT NULL,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS sessions (
            id TEXT PRIMARY KEY,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            access_digest TEXT NOT NULL UNIQUE,
            access_expires_at_ms INTEGER NOT NULL,
            refresh_digest TEXT NOT NULL UNIQUE,
            refresh_expires_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS password_resets (
            email TEXT PRIMARY KEY COLLATE NOCASE,
            code_digest TEXT NOT NULL,
            expires_at_ms INTEGER NOT NULL,
            attempts INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE IF NOT EXISTS devices (
            device_public_id TEXT PRIMARY KEY,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            display_name TEXT NOT NULL,
            platform TEXT NOT NULL,
            device_type TEXT,
            app_version TEXT,
            os_version TEXT,
            created_at_ms INTEGER NOT NULL,
            last_seen_at_ms INTEGER NOT NULL,
            capabilities_json TEXT);
        CREATE TABLE IF NOT EXISTS backup_targets (
            source_device_id TEXT PRIMARY KEY REFERENCES devices(device_public_id) ON DELETE CASCADE,
            target_device_id TEXT NOT NULL);
        CREATE TABLE IF NOT EXISTS oauth_flows (
            flow_id TEXT PRIMARY KEY,
            provider TEXT NOT NULL,
            code_challenge TEXT NOT NULL,
            state TEXT NOT NULL,
            email TEXT,
            account_id TEXT,
            expires_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS social_identities (
            provider TEXT NOT NULL,
            email TEXT NOT NULL COLLATE NOCASE,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            PRIMARY KEY (provider, email));
        CREATE TABLE IF NOT EXISTS shared_folders (
            folder_public_id TEXT PRIMARY KEY,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            name TEXT NOT NULL,
            provider_device_id TEXT,
            created_at_ms INTEGER NOT NULL);
    )sql");
}

void AccountServer::addRoute(const char* method, const char* pattern, bool authenticated,
                             HttpResponse (AccountServer::*handler)(Context&)) {
    m_routes.append(Route{QString::fromLatin1(method),
                          QString::fromLatin1(pattern).split(QLatin1Char('/'), Qt::SkipEmptyParts), authenticated,
                          handler});
}

// dispatch walks the routes in the order they are added here and takes the first whose path and
// method both match; the share, collaboration, end-to-end and device-link routes follow the ones
// listed here.
void AccountServer::addRoutes() {
    const auto add = [this](const char* method, const char* pattern, bool authenticated,
                            HttpResponse (AccountServer::*handler)(Context&)) {
        addRoute(method, pattern, authenticated, handler);
    };
    add("GET", "/health", false, &AccountServer::health);
    add("POST", "/auth/register", false, &AccountServer::registerAccount);
    add("POST", "/auth/login", false, &AccountServer::login);
    add("POST", "/auth/refresh", false, &AccountServer::refresh);
    add("POST", "/auth/logout", true, &AccountServer::logout);
    add("DELETE", "/auth/account", true, &AccountServer::deleteAccount);
    add("POST", "/auth/password-reset/request", false, &AccountServer::requestPasswordReset);
    add("POST", "/auth/password-reset/complete", false, &AccountServer::completePasswordReset);
    add("POST", "/auth/oauth/browser/start", false, &AccountServer::startBrowserOAuth);
    add("POST", "/auth/oauth/browser/complete", false, &AccountServer::completeBrowserOAuth);
    add("POST", "/auth/oauth/browser/link", true, &AccountServer::linkBrowserOAuth);
    add("GET", "/auth/oauth/browser/authorize", false, &AccountServer::browserAuthorizePage);
    add("POST", "/auth/oauth/browser/authorize", false, &AccountServer::browserAuthorizeSubmit);
    add("GET", "/subscription/me", true, &AccountServer::subscription);
    add("GET", "/devices", true, &AccountServer::listDevices);
    add("POST", "/devices", true, &AccountServer::registerDevice);
    add("DELETE", "/devices/*", true, &AccountServer::deleteDevice);
    add("GET", "/devices/*/relationships/backup-target", true, &AccountServer::getBackupTarget);
    add("PUT", "/devices/*/relationships/backup-target", true, &AccountServer::setBackupTarget);
    add("DELETE", "/devices/*/relationships/backup-target", true, &AccountServer::clearBackupTarget);
    add("GET", "/network/ice-servers", true, &AccountServer::iceServers);
    add("POST", "/network/relay-latency", true, &AccountServer::relayLatency);
    add("POST", "/mobile-provider/requests", true, &AccountServer::queueMobileProviderRequest);
    add("GET", "/network/sync-policy", true, &AccountServer::syncPolicy);
    add("GET", "/nas/devices", true, &AccountServer::nasDevices);
    add("GET", "/mobile-provider/devices", true, &AccountServer::listProviderCapabilities);
    add("PATCH", "/mobile-provider/devices/*/capabilities", true, &AccountServer::updateProviderCapabilities);
    add("GET", "/shares", true, &AccountServer::listShares);
    add("POST", "/shares/folders", true, &AccountServer::registerSharedFolder);
    add("DELETE", "/shares/folders/*", true, &AccountServer::deleteSharedFolder);
    add("POST", "/shares/*/upload-usage", true, &AccountServer::recordShareUpload);
    addShareRoutes();
    addCollaborationRoutes();
    addE2eeRoutes();
    addDeviceLinkRoutes();
}

HttpResponse AccountServer::jsonResponse(int status, const QJsonObject& body) {
    return HttpResponse{status, "application/json; charset=utf-8",
                        QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

// details becomes JSON null when empty, e.g. {"error":{"code":"not_found","message":"No such
// endpoint.","details":null}}.
HttpResponse AccountServer::errorResponse(int status, const QString& code, const QString& message,
                                          const QJsonObject& details) {
    QJsonObject error{{"code", code}, {"message", message}};
    error.insert(QStringLiteral("details"),
                 details.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(details));
    return jsonResponse(status, QJsonObject{{"error", error}});
}

void AccountServer::handle(const HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
    // "/pelmar" and "/pelmar/devices" are under the prefix; "/pelmarx" is not, because the check
    // needs the exact path or the prefix followed by '/'.
    static const QByteArray kPrefix = "/pelmar";
    const bool underPrefix = request.path == kPrefix || (request.path.startsWith(kPrefix + '/'));
    RecordedRequest recorded{
        QString::fromLatin1(request.method),
        QString::fromUtf8(underPrefix ? request.target.mid(kPrefix.size()) : request.target), request.body,
        request.header("authorization"), request.header("content-type")};
    // Recording happens before the interceptor and before any routing, so intercepted, unknown and
    // failing requests all appear in the log.
    record(recorded);
    // An interceptor that returns true has answered through the responder itself, and nothing more
    // is sent.
    if (m_interceptor && m_interceptor(recorded, responder)) {
        return;
    }
    if (!underPrefix) {
        responder->send(errorResponse(404, QStringLiteral("not_found"), QStringLiteral("No such endpoint.")));
        return;
    }
    // "/pelmar/devices/abc" becomes "/devices/abc"; plain "/pelmar" becomes an empty path, which
    // no route matches and dispatch answers 404.
    const QString path = QString::fromLatin1(request.path.mid(kPrefix.size()));
    // Test routes are tried before the normal table: first this server's, then the signaling
    // router's; a nullopt from both falls through to dispatch.
    if (m_options.testHooks) {
        if (std::optional<HttpResponse> answer = handleServerTestRoute(request, path)) {
            responder->send(*answer);
            return;
        }
        if (std::optional<HttpResponse> answer = m_signaling->handleTestRoute(request, path)) {
            responder->send(*answer);
            return;
        }
    }
    // An ApiError keeps its status, code, message and details; any other std::exception is logged
    // and answered with a generic 500 that hides its text.
    try {
        responder->send(dispatch(request, path));
    } catch (const ApiError& error) {
        responder->send(errorResponse(error.status, error.code, error.message, error.details));
    } catch (const std::exception& error) {
        log(QStringLiteral("[DEVSERVER] internal error: %1").arg(QString::fromUtf8(error.what())));
        responder->send(
            errorResponse(500, QStringLiteral("internal_error"), QStringLiteral("Internal server error.")));
    }
}

HttpResponse AccountServer::dispatch(const HttpRequest& request, const QString& path) {
    const QStringList rawSegments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList segments;
    for (const QString& raw : rawSegments) {
        segments.append(QUrl::fromPercentEncoding(raw.toLatin1()));
    }
    // Set when some route's path matches whatever its method, so a wrong method gets 405 and an
    // unknown path 404; PATCH /devices gives 405.
    bool pathKnown = false;
    for (const Route& route : m_routes) {
        if (route.pattern.size() != segments.size()) {
            continue;
        }
        QStringList params;
        bool matches = true;
        for (qsizetype i = 0; i < segments.size() && matches; ++i) {
            if (route.pattern[i] == QLatin1String("*")) {
                params.append(segments[i]);
            } else {
                matches = route.pattern[i] == segments[i];
            }
        }
        if (!matches) {
            continue;
        }
        pathKnown = true;
        // A method mismatch moves on rather than failing, since routes with the same pattern and
        // other methods may follow, as with GET, PUT and DELETE on backup-target.
        if (route.method != QString::fromLatin1(request.method)) {
            continue;
        }
        // Form decoding: "+" is a space in a query.
        QByteArray query = request.query;
        // "q=a+b" becomes "q=a%20b", which QUrlQuery decodes to "a b"; without the replacement the
        // '+' would stay a plus sign.
        query.replace('+', "%20");
        Context context{request, params, QUrlQuery(QString::fromLatin1(query)), {}, {}, {}, {}};
        if (request.header("content-type").startsWith("application/x-www-form-urlencoded")) {
            // Only the sign-in page of the browser flow posts a form.
            QByteArray form = request.body;
            form.replace('+', "%20");
            context.form = QUrlQuery(QString::fromLatin1(form));
        } else if (!request.body.isEmpty()) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
            if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
                fail(400, "invalid_json", QStringLiteral("The request body must be a JSON object."));
            }
            context.body = document.object();
        }
        // Authentication runs after the body is parsed, so a malformed body on an authenticated
        // route answers 400 before any token is looked at.
        if (route.authenticated) {
            const QByteArray authorization = request.header("authorization");
            if (!authorization.startsWith("Bearer ")) {
                fail(401, "unauthorized", QStringLiteral("Sign in to continue."));
            }
            const QString token = QString::fromLatin1(authorization.mid(7));
            // Only the digest of the token is stored and compared; a session whose
            // access_expires_at_ms is at or before now is treated like an unknown token.
            auto statement = m_db->prepare(
                "SELECT id, account_id FROM sessions WHERE access_digest = ?1 AND access_expires_at_ms > ?2");
            statement.bind(1, tokenDigest(token)).bind(2, nowMs());
            if (!statement.step()) {
                fail(401, "unauthorized", QStringLiteral("The access token is invalid or has expired."));
            }
            context.sessionId = statement.text(0);
            context.accountId = statement.text(1);
        }
        return (this->*route.handler)(context);
    }
    if (pathKnown) {
        fail(405, "method_not_allowed", QStringLiteral("This endpoint does not accept that method."));
    }
    fail(404, "not_found", QStringLiteral("No such endpoint."));
}

// ---------------------------------------------------------------- health and sessions

HttpResponse AccountServer::health(Context&) {
    return jsonResponse(200, QJsonObject{{"status", "ok"}, {"protocolVersion", m_options.protocolVersion}});
}

// Answers 401 when the account is gone, e.g. deleted while a caller still holds a token; a NULL
// display name becomes JSON null.
QJsonObject AccountServer::accountJson(const QString& accountId) {
    auto statement =
        m_db->prepare("SELECT id, email, display_name, account_status FROM accounts WHERE id = ?1");
    statement.bind(1, accountId);
    if (!statement.step()) {
        fail(401, "unauthorized", QStringLiteral("The account no longer exists."));
    }
    const std::optional<QString> displayName = statement.optionalText(2);
    return QJsonObject{{"id", statement.text(0)},
                       {"email", statement.text(1)},
                       {"displayName", displayName ? QJsonValue(*displayName) : QJsonValue(QJsonValue::Null)},
                       {"accountStatus", statement.text(3)}};
}

// Creates (or, with an id, rotates) a session and answers its tokens with the account.
QJsonObject AccountServer::issueSession(const QString& accountId, const QString& sessionId) {
    // The plain tokens exist only in this reply; the table keeps their digests, so a lost token
    // cannot be read back from the database.
    const QString accessToken = randomToken();
    const QString refreshToken = randomToken();
    const qint64 now = nowMs();
    // With a session id the row is updated in place only when it also belongs to accountId;
    // without one a new row gets a fresh UUID as its id.
    const char* sql =
        sessionId.isEmpty()
            ? "INSERT INTO sessions (id, account_id, access_digest, access_expires_at_ms, "
              "refresh_digest, refresh_expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
            : "UPDATE sessions SET access_digest = ?3, access_expires_at_ms = ?4, refresh_digest = ?5, "
              "refresh_expires_at_ms = ?6 WHERE id = ?1 AND account_id = ?2";
    auto statement = m_db->prepare(sql);
    statement.bind(1, sessionId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : sessionId)
        .bind(2, accountId)
        .bind(3, tokenDigest(accessToken))
        .bind(4, now + m_options.accessTokenLifetimeSeconds * 1000)
        .bind(5, tokenDigest(refreshToken))
        .bind(6, now + m_options.refreshTokenLifetimeSeconds * 1000)
        .run();
    return QJsonObject{{"tokens", QJsonObject{{"accessToken", accessToken},
                                              {"refreshToken", refreshToken},
                                              {"expiresIn", m_options.accessTokenLifetimeSeconds}}},
                       {"user", accountJson(accountId)}};
}

HttpResponse AccountServer::registerAccount(Context& context) {
    // The e-mail check only needs an '@' that is neither first nor last: "a@b" passes, "@b", "a@"
    // and "ab" fail.
    const QString email = context.text("email").trimmed();
    const QString password = context.text("password");
    const QString displayName = context.optionalText("displayName").value_or(QString()).trimmed();
    if (!email.contains(QLatin1Char('@')) || email.startsWith(QLatin1Char('@')) ||
        email.endsWith(QLatin1Char('@'))) {
        fail(400, "validation_error", QStringLiteral("Enter a valid e-mail address."));
    }
    if (password.size() < kMinimumPasswordLength) {
        fail(400, "validation_error", QStringLiteral("The password must have at least 8 characters."));
    }
    auto existing = m_db->prepare("SELECT 1 FROM accounts WHERE email = ?1");
    existing.bind(1, email);
    if (existing.step()) {
        fail(409, "conflict", QStringLiteral("An account with this e-mail address already exists."));
    }
    const QString accountId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_db->prepare(
            "INSERT INTO accounts (id, email, display_name, password_hash, account_status, created_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, 'active', ?5)")
        .bind(1, accountId)
        .bind(2, email)
        .bind(3, displayName.isEmpty() ? std::nullopt : std::optional<QString>(displayName))
        .bind(4, hashPassword(password, m_options.passwordCost))
        .bind(5, nowMs())
        .run();
    log(QStringLiteral("[DEVSERVER] account registered id=%1").arg(accountId));
    // A new account answers 201 with a fresh session, so the caller is signed in at once.
    return jsonResponse(201, issueSession(accountId, QString()));
}

HttpResponse AccountServer::login(Context& context) {
    const QString email = context.text("email").trimmed();
    const QString password = context.text("password");
    auto statement = m_db->prepare("SELECT id, password_hash FROM accounts WHERE email = ?1");
    statement.bind(1, email);
    // Unknown address and wrong password give the same 401, so the answer does not reveal which
    // addresses have accounts.
    if (!statement.step() || !verifyPassword(password, statement.text(1))) {
        fail(401, "unauthorized", QStringLiteral("The e-mail address or password is incorrect."));
    }
    return jsonResponse(200, issueSession(statement.text(0), QString()));
}

HttpResponse AccountServer::refresh(Context& context) {
    const QString refreshToken = context.text("refreshToken");
    auto statement = m_db->prepare(
        "SELECT id, account_id FROM sessions WHERE refresh_digest = ?1 AND refresh_expires_at_ms > ?2");
    statement.bind(1, tokenDigest(refreshToken)).bind(2, nowMs());
    if (!statement.step()) {
        fail(401, "invalid_refresh_token", QStringLiteral("The session has ended. Sign in again."));
    }
    // Rotation: the refresh token is good for one exchange only.
    return jsonResponse(200, issueSession(statement.text(1), statement.text(0)));
}

HttpResponse AccountServer::logout(Context& context) {
    const QString refreshToken = context.text("refreshToken");
    // Removes the session that carries the given refresh token or the one whose access token
    // authenticated this call, only within the caller's account; answers 204 even when nothing
    // matched.
    m_db->prepare("DELETE FROM sessions WHERE account_id = ?1 AND (refresh_digest = ?2 OR id = ?3)")
        .bind(1, context.accountId)
        .bind(2, tokenDigest(refreshToken))
        .bind(3, context.sessionId)
        .run();
    return HttpResponse{204, {}, {}};
}

HttpResponse AccountServer::deleteAccount(Context& context) {
    // A missing confirmation is nullopt, which never equals the text, so it fails the same way as
    // a wrong one.
    if (context.optionalText("confirmation") != QStringLiteral("DELETE_ACCOUNT")) {
        fail(400, "confirmation_required", QStringLiteral("Confirm the deletion with DELETE_ACCOUNT."));
    }
    m_db->prepare("DELETE FROM accounts WHERE id = ?1").bind(1, context.accountId).run();
    log(QStringLiteral("[DEVSERVER] account deleted id=%1").arg(context.accountId));
    return HttpResponse{204, {}, {}};
}

// Setting the expiry to 0 makes every later access-token check fail for that account, while its
// refresh tokens still work.
void AccountServer::expireAccessTokens(const QString& email) {
    m_db->prepare(
            "UPDATE sessions SET access_expires_at_ms = 0 WHERE account_id = "
            "(SELECT id FROM accounts WHERE email = ?1)")
        .bind(1, email)
        .run();
}

HttpResponse AccountServer::requestPasswordReset(Context& context) {
    const QString email = context.text("email").trimmed();
    // Counted per address whether or not it has an account, so the limit does not tell which do.
    const qint64 now = nowMs();
    if (m_resetRequests.size() > 10'000) {  // addresses whose last request is an hour old are forgotten
        m_resetRequests.removeIf([&](const auto& entry) { return now - entry.value().back() >= kHourMs; });
    }
    // A sliding one-hour window per lower-cased address: requests at minutes 0, 10, 20, 30 and 40
    // make a sixth at minute 50 fail with 429, and at minute 61 the first has aged out and one
    // more is allowed.
    QList<qint64>& requested = m_resetRequests[email.toLower()];
    requested.removeIf([&](qint64 at) { return now - at >= kHourMs; });
    if (requested.size() >= kResetRequestsPerHour) {
        fail(429, "rate_limited", QStringLiteral("Too many reset requests. Try again later."));
    }
    requested.append(now);
    auto statement = m_db->prepare("SELECT 1 FROM accounts WHERE email = ?1");
    statement.bind(1, email);
    // The answer is the same whether or not the address has an account.
    if (statement.step()) {
        // A code from 000000 to 999999, zero-padded: 4213 becomes "004213".
        const QString code =
            QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1'000'000), 6, 10, QLatin1Char('0'));
        // REPLACE drops any earlier code for the address and sets its attempt count back to 0.
        m_db->prepare(
                "INSERT OR REPLACE INTO password_resets (email, code_digest, expires_at_ms, attempts) "
                "VALUES (?1, ?2, ?3, 0)")
            .bind(1, email)
            .bind(2, tokenDigest(code))
            .bind(3, nowMs() + kResetCodeLifetimeMs)
            .run();
        // The plain code is also kept in memory under the lower-cased address.
        m_resetCodes.insert(email.toLower(), code);
        // The stand-in has no mail service: the code goes to its own log instead.
        log(QStringLiteral("[DEVSERVER] password reset code email=%1 code=%2").arg(email, code));
    }
    return jsonResponse(202, QJsonObject{{"status", "sent"}});
}

HttpResponse AccountServer::completePasswordReset(Context& context) {
    const QString email = context.text("email").trimmed();
    const QString code = context.text("code").trimmed();
    const QString newPassword = context.text("newPassword");
    auto statement =
        m_db->prepare("SELECT code_digest, expires_at_ms, attempts FROM password_resets WHERE email = ?1");
    statement.bind(1, email);
    // An unknown address and an expired code give the same 400.
    if (!statement.step() || statement.integer(1) <= nowMs()) {
        fail(400, "invalid_reset_code", QStringLiteral("The reset code is invalid or has expired."));
    }
    // Checked before the code is compared, so after five wrong guesses even the right code is
    // refused until a new one is requested.
    if (statement.integer(2) >= kResetAttempts) {
        fail(429, "rate_limited", QStringLiteral("Too many attempts. Request a new code."));
    }
    if (statement.text(0) != tokenDigest(code)) {
        m_db->prepare("UPDATE password_resets SET attempts = attempts + 1 WHERE email = ?1")
            .bind(1, email)
            .run();
        fail(400, "invalid_reset_code", QStringLiteral("The reset code is invalid or has expired."));
    }
    // The length is checked only after the code matched, so a too-short password fails without
    // spending an attempt and the code stays usable.
    if (newPassword.size() < kMinimumPasswordLength) {
        fail(400, "validation_error", QStringLiteral("The password must have at least 8 characters."));
    }
    m_db->prepare("UPDATE accounts SET password_hash = ?2 WHERE email = ?1")
        .bind(1, email)
        .bind(2, hashPassword(newPassword, m_options.passwordCost))
        .run();
    // Deleting the row makes each code usable once.
    m_db->prepare("DELETE FROM password_resets WHERE email = ?1").bind(1, email).run();
    // Every session ends with the old password.
    m_db->prepare("DELETE FROM sessions WHERE account_id = (SELECT id FROM accounts WHERE email = ?1)")
        .bind(1, email)
        .run();
    m_resetCodes.remove(email.toLower());
    return jsonResponse(200, QJsonObject{{"status", "reset"}});
}

// ---------------------------------------------------------------- browser sign-in

namespace {

// Ten minutes, the lifetime of a browser sign-in flow.
constexpr qint64 kBrowserFlowLifetimeSeconds = 600;

// The SHA-256 digest of the verifier, base64url-encoded without '=' padding; 32 bytes encode to
// the 43 characters that isCodeChallenge requires.
QString s256(const QString& verifier) {
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isCodeChallenge(const QString& challenge) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern.match(challenge).hasMatch();
}

QString htmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

// Only the title is escaped here; body is inserted as HTML, so callers escape anything they put
// into it.
HttpResponse htmlPage(int status, const QString& title, const QString& body) {
    const QString page = QStringLiteral(
                             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                             "<body style=\"font-family:sans-serif;max-width:420px;margin:48px auto\">"
                             "<h1>%1</h1>%2</body></html>")
                             .arg(htmlEscaped(title), body);
    return HttpResponse{status, "text/html; charset=utf-8", page.toUtf8()};
}

}  // namespace

// Only "google" and "apple" are accepted, and the challenge must already be a 43-character S256
// value. The flow starts in state "pending" until the sign-in page finishes it.
HttpResponse AccountServer::startBrowserOAuth(Context& context) {
    const QString provider = context.text("provider");
    const QString challenge = context.text("codeChallenge");
    if (provider != QLatin1String("google") && provider != QLatin1String("apple")) {
        fail(400, "validation_error", QStringLiteral("Unknown sign-in provider."));
    }
    if (!isCodeChallenge(challenge)) {
        fail(400, "validation_error", QStringLiteral("The code challenge must be an S256 challenge."));
    }
    const QString flowId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_db->prepare(
            "INSERT INTO oauth_flows (flow_id, provider, code_challenge, state, expires_at_ms) "
            "VALUES (?1, ?2, ?3, 'pending', ?4)")
        .bind(1, flowId)
        .bind(2, provider)
        .bind(3, challenge)
        .bind(4, nowMs() + kBrowserFlowLifetimeSeconds * 1000)
        .run();
    // The id of the most recently started flow is also kept in memory.
    m_lastBrowserFlowId = flowId;
    // The stand-in is its own identity provider: its sign-in page lives beside the API.
    QUrl page = baseUrl();
    page.setPath(page.path() + QStringLiteral("/auth/oauth/browser/authorize"));
    page.setQuery(QUrlQuery{{QStringLiteral("flowId"), flowId}});
    return jsonResponse(200, QJsonObject{{"flowId", flowId},
                                         {"authorizationUrl", page.toString(QUrl::FullyEncoded)},
                                         {"expiresIn", kBrowserFlowLifetimeSeconds}});
}

AccountServer::BrowserFlow AccountServer::verifiedBrowserFlow(Context& context) {
    const QString flowId = context.text("flowId");
    const QString verifier = context.text("codeVerifier");
    auto statement = m_db->prepare(
        "SELECT provider, code_challenge, state, email, account_id, expires_at_ms FROM oauth_flows "
        "WHERE flow_id = ?1");
    statement.bind(1, flowId);
    if (!statement.step()) {
        // An unknown id answers 404; a flow removed after expiry or completion is unknown from
        // then on.
        fail(404, "oauth_flow_not_found", QStringLiteral("The browser sign-in is unknown or has ended."));
    }
    BrowserFlow flow{flowId, statement.text(0), statement.text(2),
                     statement.optionalText(3).value_or(QString()),
                     statement.optionalText(4).value_or(QString())};
    // The verifier is checked before anything about the flow is revealed.
    if (s256(verifier) != statement.text(1)) {
        fail(400, "invalid_code_verifier", QStringLiteral("The code verifier does not match."));
    }
    // An expired flow is deleted as soon as its verifier has been checked, so asking again gives
    // 404 instead of 410.
    if (statement.integer(5) <= nowMs()) {
        m_db->prepare("DELETE FROM oauth_flows WHERE flow_id = ?1").bind(1, flowId).run();
        fail(410, "oauth_expired", QStringLiteral("The browser sign-in has expired."));
    }
    return flow;
}

HttpResponse AccountServer::completeBrowserOAuth(Context& context) {
    const BrowserFlow flow = verifiedBrowserFlow(context);
    // "pending" means the sign-in page has not been submitted yet, and "link_required" that the
    // address belongs to an existing account without this provider identity; only "finished"
    // reaches the session.
    if (flow.state == QLatin1String("pending")) {
        fail(409, "oauth_pending", QStringLiteral("Finish signing in in the browser."));
    }
    if (flow.state == QLatin1String("link_required")) {
        fail(409, "account_link_required",
             QStringLiteral(
                 "An account with this email already exists. Sign in with its password to link it."));
    }
    // The flow is deleted before the session is issued, so each finished flow yields one session.
    m_db->prepare("DELETE FROM oauth_flows WHERE flow_id = ?1").bind(1, flow.flowId).run();
    return jsonResponse(200, issueSession(flow.accountId, QString()));
}

HttpResponse AccountServer::linkBrowserOAuth(Context& context) {
    const BrowserFlow flow = verifiedBrowserFlow(context);
    // Linking needs a signed-in caller whose account is the one holding the flow's address, which
    // proves they know its password.
    if (flow.state != QLatin1String("link_required")) {
        fail(409, "conflict", QStringLiteral("This browser sign-in has nothing to link."));
    }
    if (flow.accountId != context.accountId) {
        fail(403, "forbidden", QStringLiteral("This browser sign-in belongs to another account."));
    }
    // REPLACE binds the provider address to this account; later flows for the same provider and
    // address find the identity and end in "finished".
    m_db->prepare(
            "INSERT OR REPLACE INTO social_identities (provider, email, account_id) VALUES (?1, ?2, ?3)")
        .bind(1, flow.provider)
        .bind(2, flow.email)
        .bind(3, flow.accountId)
        .run();
    m_db->prepare("DELETE FROM oauth_flows WHERE flow_id = ?1").bind(1, flow.flowId).run();
    log(QStringLiteral("[DEVSERVER] %1 identity linked account=%2").arg(flow.provider, flow.accountId));
    return HttpResponse{204, {}, {}};
}

// Returns false for an address without '@' and for a flow that is unknown, expired or no longer
// "pending", so a second submission of the same page fails.
bool AccountServer::finishBrowserFlow(const QString& flowId, const QString& email) {
    const QString address = email.trimmed();
    if (!address.contains(QLatin1Char('@'))) {
        return false;
    }
    auto flow = m_db->prepare(
        "SELECT provider FROM oauth_flows WHERE flow_id = ?1 AND state = 'pending' AND expires_at_ms > ?2");
    flow.bind(1, flowId).bind(2, nowMs());
    if (!flow.step()) {
        return false;
    }
    const QString provider = flow.text(0);
    QString state = QStringLiteral("finished");
    QString accountId;
    auto identity =
        m_db->prepare("SELECT account_id FROM social_identities WHERE provider = ?1 AND email = ?2");
    identity.bind(1, provider).bind(2, address);
    // Three outcomes: a known provider identity finishes with its account, an existing password
    // account by that address requires linking, and a new address creates an account and its
    // identity.
    if (identity.step()) {
        accountId = identity.text(0);
    } else {
        auto account = m_db->prepare("SELECT id FROM accounts WHERE email = ?1");
        account.bind(1, address);
        if (account.step()) {
            // Someone else may hold that address at the provider: only a password sign-in proves
            // the account is theirs.
            accountId = account.text(0);
            state = QStringLiteral("link_required");
        } else {
            accountId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // No password hash verifies an empty text, so this account signs in through the
            // provider only, until a password reset gives it one.
            m_db->prepare(
                    "INSERT INTO accounts (id, email, display_name, password_hash, account_status, "
                    "created_at_ms) VALUES (?1, ?2, NULL, '', 'active', ?3)")
                .bind(1, accountId)
                .bind(2, address)
                .bind(3, nowMs())
                .run();
            m_db->prepare("INSERT INTO social_identities (provider, email, account_id) VALUES (?1, ?2, ?3)")
                .bind(1, provider)
                .bind(2, address)
                .bind(3, accountId)
                .run();
            log(QStringLiteral("[DEVSERVER] account registered through %1 id=%2").arg(provider, accountId));
        }
    }
    m_db->prepare("UPDATE oauth_flows SET state = ?2, email = ?3, account_id = ?4 WHERE flow_id = ?1")
        .bind(1, flowId)
        .bind(2, state)
        .bind(3, address)
        .bind(4, accountId)
        .run();
    return true;
}

HttpResponse AccountServer::browserAuthorizePage(Context& context) {
    const QString flowId = context.query.queryItemValue(QStringLiteral("flowId"), QUrl::FullyDecoded);
    // The form has no action, so it posts back to this same URL; the flow id goes into a hidden
    // field, escaped because it comes from the query.
    const QString form =
        QStringLiteral(
            "<p>This is the local stand-in server's sign-in page. Continue as a test user to finish "
            "signing in to Pelmar.</p>"
            "<form method=\"post\"><input type=\"hidden\" name=\"flowId\" value=\"%1\">"
            "<label>Email <input type=\"email\" name=\"email\" value=\"%2\" size=\"32\"></label> "
            "<button type=\"submit\">Continue</button></form>")
            .arg(htmlEscaped(flowId), htmlEscaped(QString::fromLatin1(kBrowserTestUserEmail)));
    return htmlPage(200, QStringLiteral("Sign in to Pelmar"), form);
}

HttpResponse AccountServer::browserAuthorizeSubmit(Context& context) {
    // context.form is filled only for form-encoded bodies, so any other post leaves both fields
    // empty and gets the 400 page.
    const QString flowId = context.form.queryItemValue(QStringLiteral("flowId"), QUrl::FullyDecoded);
    const QString email = context.form.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded);
    if (!finishBrowserFlow(flowId, email)) {
        return htmlPage(400, QStringLiteral("Sign-in not finished"),
                        QStringLiteral("<p>This sign-in is unknown, finished or expired, or the email is "
                                       "not valid. Start again in Pelmar.</p>"));
    }
    return htmlPage(200, QStringLiteral("Signed in"),
                    QStringLiteral("<p>You can close this page and return to Pelmar.</p>"));
}

HttpResponse AccountServer::subscription(Context&) {
    // relayUsageBytes is read from the configured relay policy and becomes 0 when the policy lacks
    // it.
    return jsonResponse(
        200, QJsonObject{{"plan", "free"},
                         {"relayUsageBytes", m_options.relayPolicy.value("relayUsageBytes").toInteger()},
                         {"limits", QJsonObject{{"relayQuotaBytes", m_options.relayQuotaBytes}}}});
}

// ---------------------------------------------------------------- devices

QJsonObject AccountServer::deviceJson(const QString& devicePublicId) {
    // Fails with 404 for an unknown id. onlineStatus asks the signaling router when one exists and
    // is "offline" otherwise; "linked" starts false and listDevices sets it for devices of other
    // accounts.
    auto statement = m_db->prepare(
        "SELECT device_public_id, display_name, platform, device_type, app_version, os_version, "
        "last_seen_at_ms "
        "FROM devices WHERE device_public_id = ?1");
    statement.bind(1, devicePublicId);
    if (!statement.step()) {
        fail(404, "device_not_found", QStringLiteral("No such device."));
    }
    const auto optional = [&](int column) {
        const std::optional<QString> value = statement.optionalText(column);
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    const QString id = statement.text(0);
    QJsonObject device{{"devicePublicId", statement.text(0)},
                       {"displayName", statement.text(1)},
                       {"platform", statement.text(2)},
                       {"deviceType", optional(3)},
                       {"appVersion", optional(4)},
                       {"osVersion", optional(5)},
                       {"onlineStatus", m_signaling && m_signaling->isOnline(id) ? "online" : "offline"},
                       {"lastSeenAt", isoUtc(statement.integer(6))},
                       {"linked", false}};
    addTestDeviceState(devicePublicId, device);
    return device;
}

// The same check as dispatch's Bearer lookup, but gives nullopt instead of failing, for the
// signaling router.
std::optional<QString> AccountServer::accountForAccessToken(const QString& token) {
    auto statement = m_db->prepare(
        "SELECT account_id FROM sessions WHERE access_digest = ?1 AND access_expires_at_ms > ?2");
    statement.bind(1, tokenDigest(token)).bind(2, nowMs());
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

std::optional<QString> AccountServer::accountOfDevice(const QString& devicePublicId) {
    auto statement = m_db->prepare("SELECT account_id FROM devices WHERE device_public_id = ?1");
    statement.bind(1, devicePublicId);
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

// A device of another account gets the same 404 as an unknown id, so the answer does not tell them
// apart.
void AccountServer::requireOwnDevice(Context& context, const QString& devicePublicId) {
    auto statement = m_db->prepare("SELECT 1 FROM devices WHERE device_public_id = ?1 AND account_id = ?2");
    statement.bind(1, devicePublicId).bind(2, context.accountId);
    if (!statement.step()) {
        fail(404, "device_not_found", QStringLiteral("No such device."));
    }
}

HttpResponse AccountServer::listDevices(Context& context) {
    // An absent excludeDeviceId gives an empty string, which no stored id equals because
    // registerDevice refuses empty ids.
    const QString excluded =
        context.query.queryItemValue(QStringLiteral("excludeDeviceId"), QUrl::FullyDecoded);
    // Own devices come first in creation order, rowid breaking ties; devices linked in from other
    // accounts are appended after them.
    auto statement = m_db->prepare(
        "SELECT device_public_id FROM devices WHERE account_id = ?1 AND device_public_id <> ?2 ORDER BY "
        "created_at_ms, "
        "rowid");
    statement.bind(1, context.accountId).bind(2, excluded);
    QStringList ids;
    while (statement.step()) {
        ids.append(statement.text(0));
    }
    QJsonArray devices;
    for (const QString& id : ids) {
        devices.append(deviceJson(id));
    }
    // Devices of other accounts linked into this account's device group.
    for (const QString& id : devicesLinkedToAccount(context.accountId)) {
        if (id != excluded) {
            QJsonObject device = deviceJson(id);
            device.insert(QStringLiteral("linked"), true);
            devices.append(device);
        }
    }
    return jsonResponse(200, QJsonObject{{"devices", devices}});
}

HttpResponse AccountServer::registerDevice(Context& context) {
    const QString id = context.text("devicePublicId").trimmed();
    const QString displayName = context.text("displayName");
    const QString platform = context.text("platform");
    if (id.isEmpty()) {
        fail(400, "invalid_request", QStringLiteral("\"devicePublicId\" must not be empty."));
    }
    // An id already held by the caller updates that device; one held by another account answers
    // 409.
    const std::optional<QString> owner = accountOfDevice(id);
    if (owner && *owner != context.accountId) {
        fail(409, "conflict", QStringLiteral("This device id belongs to another account."));
    }
    const qint64 now = nowMs();
    // ?8 fills both timestamps on insert, while an update touches only last_seen_at_ms and keeps
    // created_at_ms. Absent optional fields are bound as NULL, also on update.
    m_db->prepare(
            "INSERT INTO devices (device_public_id, account_id, display_name, platform, device_type, "
            "app_version, "
            "os_version, created_at_ms, last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
            "ON CONFLICT (device_public_id) DO UPDATE SET display_name = ?3, platform = ?4, device_type = "
            "?5, "
            "app_version = ?6, os_version = ?7, last_seen_at_ms = ?8")
        .bind(1, id)
        .bind(2, context.accountId)
        .bind(3, displayName)
        .bind(4, platform)
        .bind(5, context.optionalText("deviceType"))
        .bind(6, context.optionalText("appVersion"))
        .bind(7, context.optionalText("osVersion"))
        .bind(8, now)
        .run();
    // The event depends on whether the id had an owner before the write: DEVICE_UPDATED for an
    // existing device, DEVICE_ADDED for a new one.
    m_signaling->announceDevice(
        context.accountId, owner ? QStringLiteral("DEVICE_UPDATED") : QStringLiteral("DEVICE_ADDED"), id);
    return jsonResponse(200, QJsonObject{{"device", deviceJson(id)}});
}

HttpResponse AccountServer::deleteDevice(Context& context) {
    requireOwnDevice(context, context.params[0]);
    m_db->prepare("DELETE FROM devices WHERE device_public_id = ?1").bind(1, context.params[0]).run();
    m_signaling->announceDevice(context.accountId, QStringLiteral("DEVICE_REMOVED"), context.params[0]);
    return HttpResponse{204, {}, {}};
}

HttpResponse AccountServer::getBackupTarget(Context& context) {
    requireOwnDevice(context, context.params[0]);
    auto statement = m_db->prepare("SELECT target_device_id FROM backup_targets WHERE source_device_id = ?1");
    statement.bind(1, context.params[0]);
    if (!statement.step()) {
        // No backup target is not an error: the relationship is JSON null.
        return jsonResponse(200, QJsonObject{{"relationship", QJsonValue::Null}});
    }
    return jsonResponse(200,
                        QJsonObject{{"relationship", QJsonObject{{"sourceDeviceId", context.params[0]},
                                                                 {"targetDeviceId", statement.text(0)}}}});
}

HttpResponse AccountServer::setBackupTarget(Context& context) {
    // Both the source in the path and the target in the body must belong to the caller; REPLACE
    // swaps out any earlier target of the source.
    requireOwnDevice(context, context.params[0]);
    const QString target = context.text("targetDeviceId");
    requireOwnDevice(context, target);
    m_db->prepare(
            "INSERT OR REPLACE INTO backup_targets (source_device_id, target_device_id) VALUES (?1, ?2)")
        .bind(1, context.params[0])
        .bind(2, target)
        .run();
    return jsonResponse(200, QJsonObject{});
}

HttpResponse AccountServer::clearBackupTarget(Context& context) {
    requireOwnDevice(context, context.params[0]);
    // Answers 204 whether or not a target was set.
    m_db->prepare("DELETE FROM backup_targets WHERE source_device_id = ?1").bind(1, context.params[0]).run();
    return HttpResponse{204, {}, {}};
}

// ---------------------------------------------------------------- network, NAS and the mobile provider

HttpResponse AccountServer::iceServers(Context& context) {
    // deviceId is required but not otherwise used.
    if (context.query.queryItemValue(QStringLiteral("deviceId")).isEmpty()) {
        fail(400, "invalid_request", QStringLiteral("The query needs a deviceId."));
    }
    // The reply starts from the configured relay policy; "relays" always comes from the options,
    // and relayQuotaBytes only when the policy has none of its own.
    QJsonObject reply = m_options.relayPolicy;
    reply.insert(QStringLiteral("relays"), m_options.relays);
    if (!reply.contains(QStringLiteral("relayQuotaBytes"))) {
        reply.insert(QStringLiteral("relayQuotaBytes"), m_options.relayQuotaBytes);
    }
    return jsonResponse(200, reply);
}

HttpResponse AccountServer::relayLatency(Context& context) {
    context.text("deviceId");
    // The samples are only checked to be a list; nothing is stored.
    if (!context.body.value(QStringLiteral("samples")).isArray()) {
        fail(400, "invalid_request", QStringLiteral("\"samples\" must be a list."));
    }
    return HttpResponse{204, {}, {}};
}

HttpResponse AccountServer::queueMobileProviderRequest(Context& context) {
    // The stand-in only keeps the request (tests read it back); it wakes nothing.
    context.text("requesterDeviceId");
    context.text("targetDeviceId");
    context.text("operation");
    // The reply echoes the body with a fresh UUID as its id.
    QJsonObject queued = context.body;
    queued.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    return jsonResponse(201, QJsonObject{{"request", queued}});
}

std::optional<HttpResponse> AccountServer::handleServerTestRoute(const HttpRequest& request,
                                                                 const QString& path) {
    // Lists recorded requests whose target, with the query string removed, equals the "path"
    // parameter exactly: path=/devices matches "/devices?excludeDeviceId=x" but not
    // "/devices/abc". A body that is not a JSON object becomes null.
    if (path == QLatin1String("/test/requests") && request.method == "GET") {
        QByteArray query = request.query;
        query.replace('+', "%20");
        const QString wanted =
            QUrlQuery(QString::fromLatin1(query)).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        QJsonArray requests;
        for (const RecordedRequest& recorded : std::as_const(m_requests)) {
            const QString target = recorded.target.section(u'?', 0, 0);
            if (target != wanted) {
                continue;
            }
            const QJsonDocument body = QJsonDocument::fromJson(recorded.body);
            requests.append(
                QJsonObject{{"method", recorded.method},
                            {"target", recorded.target},
                            {"body", body.isObject() ? QJsonValue(body.object()) : QJsonValue()}});
        }
        return jsonResponse(200, QJsonObject{{"requests", requests}});
    }
    // {"refuse": true} makes every later usage report of that folder fail; false lets them pass again.
    static const QRegularExpression usageRoute(QStringLiteral("^/test/shares/([^/]+)/upload-usage$"));
    if (const QRegularExpressionMatch match = usageRoute.match(path);
        match.hasMatch() && request.method == "POST") {
        // The folder id is percent-decoded to match the path parameter that recordShareUpload
        // receives; a body that is not an object counts as refuse=false.
        const QString folder = QUrl::fromPercentEncoding(match.captured(1).toLatin1());
        if (QJsonDocument::fromJson(request.body).object().value(QStringLiteral("refuse")).toBool()) {
            m_refusedUploadUsage.insert(folder);
        } else {
            m_refusedUploadUsage.remove(folder);
        }
        return jsonResponse(200, QJsonObject{});
    }
    if (path == QLatin1String("/test/shares") && request.method == "POST") {
        return shareFolderRoute(request);
    }
    if (path == QLatin1String("/test/nas-devices") && request.method == "POST") {
        return nasTestRoute(request);
    }
    if (path == QLatin1String("/test/e2ee/device-keys") && request.method == "POST") {
        return deviceKeyTestRoute(request);
    }
    // Each key is optional and replaces its option only when present; relays is applied before
    // relayPolicy is checked, so a 400 for relayPolicy keeps the new relays.
    if (path == QLatin1String("/test/network") && request.method == "POST") {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body.contains(QStringLiteral("relays"))) {
            if (!body.value(QStringLiteral("relays")).isArray()) {
                return errorResponse(400, QStringLiteral("invalid_request"),
                                     QStringLiteral("\"relays\" must be a list."));
            }
            m_options.relays = body.value(QStringLiteral("relays")).toArray();
        }
        if (body.contains(QStringLiteral("relayPolicy"))) {
            if (!body.value(QStringLiteral("relayPolicy")).isObject()) {
                return errorResponse(400, QStringLiteral("invalid_request"),
                                     QStringLiteral("\"relayPolicy\" must be an object."));
            }
            m_options.relayPolicy = body.value(QStringLiteral("relayPolicy")).toObject();
        }
        return jsonResponse(200, QJsonObject{});
    }
    // Not a server test route; handle tries the signaling router's test routes next.
    return std::nullopt;
}

HttpResponse AccountServer::syncPolicy(Context&) {
    return jsonResponse(200, QJsonObject{{"policy", m_options.syncPolicy}});
}


HttpResponse AccountServer::listProviderCapabilities(Context& context) {
    // Only devices that have stored capabilities are listed; a stored text that no longer parses
    // as an object becomes an empty object.
    auto statement = m_db->prepare(
        "SELECT device_public_id, capabilities_json FROM devices WHERE account_id = ?1 AND capabilities_json "
        "IS NOT "
        "NULL ORDER BY created_at_ms, rowid");
    statement.bind(1, context.accountId);
    QJsonArray devices;
    while (statement.step()) {
        devices.append(
            QJsonObject{{"devicePublicId", statement.text(0)},
                        {"capabilities", QJsonDocument::fromJson(statement.text(1).toUtf8()).object()}});
    }
    return jsonResponse(200, QJsonObject{{"devices", devices}});
}

HttpResponse AccountServer::updateProviderCapabilities(Context& context) {
    requireOwnDevice(context, context.params[0]);
    // The whole body, not only roots, is stored in compact form and replaces whatever was stored
    // before.
    if (!context.body.value(QStringLiteral("roots")).isArray()) {
        fail(400, "invalid_request", QStringLiteral("\"roots\" must be a list."));
    }
    m_db->prepare("UPDATE devices SET capabilities_json = ?2 WHERE device_public_id = ?1")
        .bind(1, context.params[0])
        .bind(2, QString::fromUtf8(QJsonDocument(context.body).toJson(QJsonDocument::Compact)))
        .run();
    return jsonResponse(200, QJsonObject{});
}

// ---------------------------------------------------------------- shared folders

HttpResponse AccountServer::listShares(Context& context) {
    // The LEFT JOIN keeps folders with no provider or with a provider device that no longer
    // exists; their provider name is then null.
    auto statement = m_db->prepare(
        "SELECT f.folder_public_id, f.name, f.provider_device_id, d.display_name FROM shared_folders f "
        "LEFT JOIN devices d ON d.device_public_id = f.provider_device_id WHERE f.account_id = ?1 "
        "ORDER BY f.created_at_ms, f.rowid");
    statement.bind(1, context.accountId);
    QJsonArray folders;
    // The owner of a folder gets every permission, no upload quota and no extension filter.
    const QJsonObject ownerPermissions{{"canView", true},
                                       {"canDownload", true},
                                       {"canPrint", true},
                                       {"canEdit", true},
                                       {"canUpload", true},
                                       {"canRename", true},
                                       {"canMove", true},
                                       {"canDelete", true},
                                       {"canShare", true},
                                       {"canManage", true},
                                       {"canViewOwnUploads", true},
                                       {"canEditOwnUploads", true},
                                       {"uploadQuotaBytes", QJsonValue::Null},
                                       {"uploadedBytes", 0},
                                       {"allowedExtensions", QJsonArray()}};
    while (statement.step()) {
        const std::optional<QString> provider = statement.optionalText(2);
        const std::optional<QString> providerName = statement.optionalText(3);
        folders.append(QJsonObject{
            {"folderPublicId", statement.text(0)},
            {"name", statement.text(1)},
            {"ownedByCurrentUser", true},
            {"providerDeviceId", provider ? QJsonValue(*provider) : QJsonValue(QJsonValue::Null)},
            {"providerDeviceName", providerName ? QJsonValue(*providerName) : QJsonValue(QJsonValue::Null)},
            {"providerStatus", provider ? "published" : "unpublished"},
            {"permissions", ownerPermissions}});
    }
    // Joined, collaboration and listed folders follow the caller's own folders, in that order.
    addJoinedFolders(context.accountId, folders);
    addCollaborationFolders(context.accountId, folders);
    addFoldersListedForAccount(context.accountId, folders);
    return jsonResponse(200, QJsonObject{{"folders", folders}});
}

HttpResponse AccountServer::registerSharedFolder(Context& context) {
    const QString id = context.text("folderPublicId");
    const QString name = context.text("name");
    const std::optional<QString> provider = context.optionalText("providerDeviceId");
    // A provider, when given, must be one of the caller's own devices.
    if (provider) {
        requireOwnDevice(context, *provider);
    }
    auto owner = m_db->prepare("SELECT account_id FROM shared_folders WHERE folder_public_id = ?1");
    owner.bind(1, id);
    if (owner.step() && owner.text(0) != context.accountId) {
        fail(409, "conflict", QStringLiteral("This folder id belongs to another account."));
    }
    // On conflict the name is replaced, but owner and created_at_ms stay; COALESCE keeps the
    // earlier provider when none is given, so a provider is never cleared here.
    m_db->prepare(
            "INSERT INTO shared_folders (folder_public_id, account_id, name, provider_device_id, "
            "created_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (folder_public_id) DO UPDATE SET name = ?3, "
            "provider_device_id = COALESCE(?4, provider_device_id)")
        .bind(1, id)
        .bind(2, context.accountId)
        .bind(3, name)
        .bind(4, provider)
        .bind(5, nowMs())
        .run();
    // The reply is taken from the listing so it has the same shape as in GET /shares; the folder
    // is looked up there by its id.
    const HttpResponse list = listShares(context);
    for (const QJsonValue& folder : QJsonDocument::fromJson(list.body).object().value("folders").toArray()) {
        if (folder.toObject().value("folderPublicId").toString() == id) {
            return jsonResponse(200, QJsonObject{{"folder", folder}});
        }
    }
    fail(500, "internal_error", QStringLiteral("The folder was not stored."));
}

HttpResponse AccountServer::recordShareUpload(Context& context) {
    const QString folder = context.params[0];
    // Only the account that provides the folder reports what was uploaded into it.
    auto known =
        m_db->prepare("SELECT 1 FROM shared_folders WHERE folder_public_id = ?1 AND account_id = ?2");
    known.bind(1, folder).bind(2, context.accountId);
    if (!known.step()) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    const QJsonValue bytes = context.body.value(QStringLiteral("bytesUploaded"));
    // Must be a non-negative whole JSON number: 12.5, -1 and "12" all fail with 400.
    if (!bytes.isDouble() || bytes.toDouble() < 0 || bytes.toDouble() != double(bytes.toInteger())) {
        fail(400, "invalid_request", QStringLiteral("\"bytesUploaded\" must be a whole number of bytes."));
    }
    const QString transfer = context.text("transferId");
    context.text("providerDevicePublicId");
    const QString uploader = context.text("uploaderDevicePublicId");
    // The refusal applies after the checks above, so a malformed report still gets 400 or 404
    // first.
    if (m_refusedUploadUsage.contains(folder)) {
        fail(403, "upload_quota_exceeded", QStringLiteral("The shared folder's upload quota is used up."));
    }
    // Usage is kept per uploading account and starts at what its share says it used already.
    const std::optional<QString> account = accountOfDevice(uploader);
    // Keyed by folder and uploading account, or by folder and device id when the device has no
    // account; a new key is seeded once from uploadedBytesOfShare, or 0 for an unknown device.
    const QString usageKey = folder + u'|' + account.value_or(uploader);
    if (!m_uploadUsage.contains(usageKey)) {
        m_uploadUsage.insert(usageKey, account ? uploadedBytesOfShare(*account, folder) : 0);
    }
    // A report sent again for the same transfer is counted once.
    if (!m_countedUploads.contains(folder + u'|' + transfer)) {
        m_countedUploads.insert(folder + u'|' + transfer);
        m_uploadUsage[usageKey] += bytes.toInteger();
    }
    return jsonResponse(200, QJsonObject{{"uploadedBytes", m_uploadUsage.value(usageKey)}});
}

HttpResponse AccountServer::deleteSharedFolder(Context& context) {
    auto owned = m_db->prepare("SELECT 1 FROM shared_folders WHERE folder_public_id = ?1 AND account_id = ?2");
    owned.bind(1, context.params[0]).bind(2, context.accountId);
    // Connections and web links are ended only when the caller owns the folder, so a request for
    // someone else's folder changes nothing before its 404.
    if (owned.step()) {
        // Every other account loses the folder now: its live connections end, its browser links close.
        endShareConnections(context.params[0], QString(), QStringLiteral("share-access-revoked"));
        auto links = m_db->prepare("SELECT id FROM share_invitations WHERE folder_public_id = ?1");
        links.bind(1, context.params[0]);
        while (links.step()) {
            m_signaling->removeWebShare(links.text(0));
        }
    }
    m_db->prepare("DELETE FROM shared_folders WHERE folder_public_id = ?1 AND account_id = ?2")
        .bind(1, context.params[0])
        .bind(2, context.accountId)
        .run();
    // changes() counts the rows of the DELETE just run, so an unknown folder and one of another
    // account both answer 404.
    if (m_db->changes() == 0) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    return HttpResponse{204, {}, {}};
}

}  // namespace pelmar::devserver
