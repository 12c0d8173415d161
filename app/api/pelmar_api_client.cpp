/*
 * Wraps the account server's REST interface: a shared core checks the base URL, sends each HTTP
 * exchange through one QNetworkAccessManager, and turns the reply into a JSON object or a typed
 * exception. `request` adds bearer-token handling on top of `exchange`: it refreshes the token
 * before it expires and retries once after a 401. `refresh` sends concurrent refreshes through
 * `m_refreshGate` to `performRefresh`, which posts the refresh token anonymously and stores the
 * new session through `parseSession`. `PelmarApiClient` only forwards to that core, and each
 * coroutine holds its own `shared_ptr` to it, so the core outlives the client. `close` marks the
 * core closed and aborts the replies still in flight, and their awaiting coroutines then throw.
 */
#include "api/pelmar_api_client.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <stdexcept>

#include "common/json_reader.h"
#include "api/api_client_core.h"

namespace pelmar {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace detail {
namespace {

// Drops any parameters after ';' and lowercases the rest, so "Application/JSON; charset=utf-8"
// becomes "application/json". A missing header gives an empty string.
QString mediaTypeOf(const QNetworkReply& reply) {
    const QString header = QString::fromLatin1(reply.rawHeader("Content-Type"));
    return header.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

}  // namespace

ApiClientCore::ApiClientCore(QUrl url, std::chrono::milliseconds timeout)
    : baseUrl(std::move(url)),
      transferTimeout(timeout),
      m_network(std::make_unique<QNetworkAccessManager>()) {
    if (!baseUrl.isValid() || baseUrl.host().isEmpty()) {
        throw std::invalid_argument("The server address is not a valid URL.");
    }
    const bool https = baseUrl.scheme() == QLatin1String("https");
    const bool localHttp = baseUrl.scheme() == QLatin1String("http") && isLoopbackHost(baseUrl.host());
    if (!https && !localHttp) {
        throw std::invalid_argument("The server address must use https.");
    }
}

// Loops over a copy because each abort resumes the awaiting coroutine, which removes its reply
// from m_inFlight while the loop runs. QPointer skips replies already deleted. m_closed is set
// first so that `exchange` reports these aborts as network errors and not as timeouts.
void ApiClientCore::close() {
    m_closed = true;
    const QList<QPointer<QNetworkReply>> replies = m_inFlight;
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply) {
            reply->abort();
        }
    }
    m_network->clearConnectionCache();
}

// Returns every HTTP status, including 4xx and 5xx, together with the parsed body. Only transport
// failures and malformed bodies throw here; `request` decides what a status means.
QCoro::Task<std::pair<int, QJsonObject>> ApiClientCore::exchange(const QString& method, const QString& path,
                                                                 const std::optional<QString>& bearer,
                                                                 const std::optional<OrderedJson>& body) {
    if (m_closed) {
        throw std::logic_error("Bad state: the API client is closed.");
    }
    // Keeps the core alive across the suspension, so code after the co_await uses `self` even if
    // the last client reference is gone.
    auto self = shared_from_this();
    const QUrl url = QUrl::fromEncoded(baseUrl.toEncoded(QUrl::StripTrailingSlash) + path.toUtf8());
    QNetworkRequest request(url);
    request.setRawHeader("accept", "application/json");
    if (bearer) {
        request.setRawHeader("authorization", "Bearer " + bearer->toUtf8());
    }
    // Redirects stay on the same origin so the bearer token never reaches another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Qt's transfer timeout applies to inactivity, in milliseconds; the duration is narrowed to
    // int.
    request.setTransferTimeout(static_cast<int>(transferTimeout.count()));

    QNetworkReply* reply = nullptr;
    if (body) {
        request.setRawHeader("content-type", "application/json; charset=utf-8");
        // sendCustomRequest is used for every verb, GET included. The body is serialized from
        // OrderedJson, so keys go out in the order they were built.
        reply = m_network->sendCustomRequest(request, method.toLatin1(), body->toJson());
    } else {
        reply = m_network->sendCustomRequest(request, method.toLatin1());
    }
    // Recorded so `close` can abort it, and removed through `self` once the reply has finished.
    m_inFlight.append(reply);
    co_await reply;
    self->m_inFlight.removeAll(reply);
    // Schedules deletion of the reply on every exit path, including the throws below.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });

    // No HTTP status means no response reached the client. A timeout or a cancellation becomes 408
    // "request_timeout" unless the core was closed, in which case the abort is reported as a
    // connection error.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        const QNetworkReply::NetworkError error = reply->error();
        const bool cancelled = error == QNetworkReply::OperationCanceledError;
        if (!self->m_closed && (error == QNetworkReply::TimeoutError || cancelled)) {
            throw PelmarApiException(api_errors::kRequestTimeout, api_errors::kRequestTimeoutMessage, 408);
        }
        throw NetworkConnectionError(error, reply->errorString());
    }
    // The body is read once; `raw` is reused below for JSON parsing.
    const int status = statusAttribute.toInt();
    const QByteArray raw = reply->readAll();

    // Malformed UTF-8 is never repaired.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // A stateless decoder converts the whole body at once. Any invalid byte sequence raises
    // FormatError with the HTTP status in its message.
    const QString text = decoder.decode(raw);
    if (decoder.hasError()) {
        throw FormatError(QStringLiteral("The server's answer is not valid UTF-8 (HTTP %1).").arg(status));
    }

    // The form checks come before the status: a proxy's HTML page is reported as such, even for a 401.
    if (!text.isEmpty() && mediaTypeOf(*reply) != QLatin1String("application/json") &&
        !text.trimmed().startsWith(QLatin1Char('{'))) {
        // Fires only for a non-empty body whose media type is not application/json and whose text
        // does not start with '{'. A JSON object served with a wrong media type still passes, but
        // "<html>…" sent as text/html gives "invalid_server_response".
        throw PelmarApiException(api_errors::kInvalidServerResponse, api_errors::htmlResponseMessage(status),
                                 status);
    }
    // An empty body, such as that of a 204, yields an empty object.
    QJsonObject object;
    if (!text.isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(raw, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            // A valid scalar at the top level is a type error, not a malformed answer.
            const QJsonDocument wrapped = QJsonDocument::fromJson("[" + raw + "]", &parseError);
            // Tells a scalar from garbage: "\"ok\"" wrapped as "[\"ok\"]" parses to a one-element
            // array, so it is a JsonTypeError, while "{bad" wrapped as "[{bad]" still fails and is
            // reported as a malformed response.
            if (parseError.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
                throw JsonTypeError(QStringLiteral("The server's answer is not a JSON object."));
            }
            throw PelmarApiException(api_errors::kInvalidServerResponse,
                                     api_errors::malformedResponseMessage(status), status);
        }
        // A top-level array is valid JSON, but callers expect an object.
        if (!document.isObject()) {
            throw JsonTypeError(QStringLiteral("The server's answer is not a JSON object."));
        }
        object = document.object();
    }
    co_return std::pair{status, object};
}

// Refreshes before sending when the request is authenticated and the session expires within 30
// seconds. Passing no stale token makes `refresh` run unconditionally.
QCoro::Task<QJsonObject> ApiClientCore::request(QString method, QString path, std::optional<OrderedJson> body,
                                                ApiRequestOptions options) {
    auto self = shared_from_this();
    const bool authenticate = options.authenticated;
    if (authenticate && session && PelmarApiClient::tokenNeedsRefresh(*session)) {
        QCoro::Task<> refreshing = self->refresh(std::nullopt);
        co_await std::move(refreshing);
    }
    // Read after any refresh, so the new token is sent. Anonymous requests, or a client without a
    // session, send no authorization header.
    std::optional<QString> token;
    if (authenticate && self->session) {
        token = self->session->accessToken;
    }
    QCoro::Task<std::pair<int, QJsonObject>> sending = self->exchange(method, path, token, body);
    const std::pair<int, QJsonObject> answer = co_await std::move(sending);
    const int status = answer.first;
    const QJsonObject& object = answer.second;

    // Passes the token that was actually sent, so if another caller has already replaced it,
    // `refresh` returns at once and the retry uses the newer token. The retry has
    // retryAfterRefresh off, so a second 401 falls through to the error below; there is no retry
    // when no session is left.
    if (status == 401 && authenticate && options.retryAfterRefresh && self->session) {
        QCoro::Task<> refreshing = self->refresh(token);
        co_await std::move(refreshing);
        ApiRequestOptions once = options;
        once.retryAfterRefresh = false;
        QCoro::Task<QJsonObject> retrying = self->request(method, path, body, once);
        QJsonObject retried = co_await std::move(retrying);
        co_return retried;
    }
    if (status >= 200 && status <= 299) {
        co_return object;
    }
    // Reads the envelope {"error":{"code","message","details"}}. A missing field or one of the
    // wrong type falls back to the generic request-failed code and message, and details are kept
    // only when they are an object.
    const QJsonValue errorValue = object.value(QStringLiteral("error"));
    const QJsonObject error = errorValue.isObject() ? errorValue.toObject() : QJsonObject();
    const QJsonValue code = error.value(QStringLiteral("code"));
    const QJsonValue message = error.value(QStringLiteral("message"));
    const QJsonValue details = error.value(QStringLiteral("details"));
    throw PelmarApiException(
        code.isString() ? code.toString() : api_errors::kRequestFailed,
        message.isString() ? message.toString() : api_errors::kRequestFailedMessage, status,
        details.isObject() ? std::optional<QJsonObject>(details.toObject()) : std::nullopt);
}

// The stale-token check stops callers that saw a 401 from refreshing again after someone else
// already has, or after the session was dropped.
QCoro::Task<> ApiClientCore::refresh(std::optional<QString> staleAccessToken) {
    auto self = shared_from_this();
    if (staleAccessToken && (!session || session->accessToken != *staleAccessToken)) {
        co_return;  // someone refreshed already, or the session is gone
    }
    // The failure is only captured inside the handlers because co_await may not appear in a catch
    // block, and the invalidation callback below must be awaited.
    std::exception_ptr failure;
    bool refused = false;
    try {
        // Each refresh runs through m_refreshGate, so concurrent callers await that gate's run
        // instead of each posting their own refresh token.
        QCoro::Task<> shared = m_refreshGate.run([self]() { return self->performRefresh(); });
        co_await std::move(shared);
    } catch (const PelmarApiException& error) {
        failure = std::current_exception();
        refused = error.statusCode() == 401;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // Only a 401 from the refresh itself ends the session and fires the invalidation callback.
    // Network errors and other statuses keep the session so a later call can try again, and every
    // failure is rethrown.
    if (refused && self->session) {
        self->session.reset();
        if (self->onSessionInvalidated) {
            QCoro::Task<> notifying = self->onSessionInvalidated();
            co_await std::move(notifying);
        }
    }
    std::rethrow_exception(failure);
}

// Without a session there is nothing to send; the 401 thrown here reaches `refresh`, which then
// finds no session to reset.
QCoro::Task<> ApiClientCore::performRefresh() {
    auto self = shared_from_this();
    if (!session) {
        throw PelmarApiException(api_errors::kUnauthorized, api_errors::kUnauthorizedMessage, 401);
    }
    const OrderedJson body = OrderedJson::object({{QStringLiteral("refreshToken"), session->refreshToken}});
    // Sent anonymously: an authenticated request would check expiry and call `refresh` again from
    // inside the refresh.
    QCoro::Task<QJsonObject> sending =
        self->request(QStringLiteral("POST"), QStringLiteral("/auth/refresh"), body, kAnonymous);
    const QJsonObject reply = co_await std::move(sending);
    // The new session is stored in the core before the callback runs, so the callback and all
    // later requests see the new tokens.
    AuthSession refreshed = self->parseSession(reply);
    if (self->onSessionRefreshed) {
        QCoro::Task<> notifying = self->onSessionRefreshed(refreshed);
        co_await std::move(notifying);
    }
}

// Every required field is read before `session` is assigned, so a reply missing any of them throws
// and leaves the old session in place. Expiry is now plus expiresIn seconds: 900 gives 15 minutes,
// and with the 30-second margin the proactive refresh starts at 870 seconds.
AuthSession ApiClientCore::parseSession(const QJsonObject& reply) {
    const QJsonObject tokens = json::requireObject(reply, QStringLiteral("tokens"));
    Account account = Account::fromJson(json::requireObject(reply, QStringLiteral("user")));
    QString accessToken = json::requireString(tokens, QStringLiteral("accessToken"));
    QString refreshToken = json::requireString(tokens, QStringLiteral("refreshToken"));
    const qint64 expiresIn = json::requireInteger(tokens, QStringLiteral("expiresIn"));
    session = AuthSession{std::move(account), std::move(accessToken), std::move(refreshToken),
                          Timestamp::now().addSeconds(expiresIn)};
    return *session;
}

}  // namespace detail

PelmarApiClient::PelmarApiClient(const QUrl& baseUrl, std::chrono::milliseconds transferTimeout)
    : m_core(std::make_shared<detail::ApiClientCore>(baseUrl, transferTimeout)) {}

// Closing aborts pending replies; coroutines still waiting hold their own reference to the core,
// so they finish with the abort error.
PelmarApiClient::~PelmarApiClient() {
    m_core->close();
}

QUrl PelmarApiClient::baseUrl() const {
    return m_core->baseUrl;
}

std::optional<AuthSession> PelmarApiClient::session() const {
    return m_core->session;
}

// Replaces the session directly, without calling either callback.
void PelmarApiClient::setSession(std::optional<AuthSession> session) {
    m_core->session = std::move(session);
}

// Runs after each successful refresh with the session that `parseSession` just stored.
void PelmarApiClient::setOnSessionRefreshed(std::function<QCoro::Task<>(AuthSession)> callback) {
    m_core->onSessionRefreshed = std::move(callback);
}

// Runs only when a refresh is refused with 401 while a session exists, after that session is
// cleared.
void PelmarApiClient::setOnSessionInvalidated(std::function<QCoro::Task<>()> callback) {
    m_core->onSessionInvalidated = std::move(callback);
}

void PelmarApiClient::close() {
    m_core->close();
}

// Every coroutine below copies the core before its first suspension and touches only that copy
// afterwards, so it stays safe when the client object is destroyed while it waits. Tasks are started
// in their own statement and awaited by name: g++ 12 may destroy the temporaries of a full-expression
// that suspends twice, so no argument copies may live across a `co_await`.
QCoro::Task<QJsonObject> PelmarApiClient::sendRequest(QString method, QString path,
                                                   std::optional<OrderedJson> body,
                                                   ApiRequestOptions options) {
    // Not a coroutine itself: it hands back the core's task, so the client object is not touched
    // after this returns.
    return m_core->request(std::move(method), std::move(path), std::move(body), options);
}

// True when the token has less than 30 seconds left or has already expired.
bool PelmarApiClient::tokenNeedsRefresh(const AuthSession& session) {
    return session.expiresAt < Timestamp::now().addSeconds(30);
}

// A stale token makes this a no-op when the session no longer holds that token.
QCoro::Task<> PelmarApiClient::refreshTokens(std::optional<QString> staleAccessToken) {
    return m_core->refresh(std::move(staleAccessToken));
}

// Stores the parsed session in the core as well as returning it.
AuthSession PelmarApiClient::sessionFromReply(const QJsonObject& reply) {
    return m_core->parseSession(reply);
}

// Sent anonymously, so it works before sign-in.
QCoro::Task<> PelmarApiClient::requireCompatibleServer() {
    auto core = m_core;
    QCoro::Task<QJsonObject> sending =
        core->request(QStringLiteral("GET"), QStringLiteral("/health"), std::nullopt, kAnonymous);
    const QJsonObject reply = co_await std::move(sending);
    const QJsonValue version = reply.value(QStringLiteral("protocolVersion"));
    qint64 protocolVersion = 0;
    // An absent protocolVersion counts as 0 and so fails the check below.
    if (!json::isAbsent(version)) {
        protocolVersion = json::requireTruncatedNumber(reply, QStringLiteral("protocolVersion"));
    }
    // Any version below 2 raises 426 "server_update_required".
    if (protocolVersion < 2) {
        throw PelmarApiException(api_errors::kServerUpdateRequired, api_errors::kServerUpdateRequiredMessage,
                                 426);
    }
}

// Unreserved characters and "!~*'()" stay as they are; everything else, '/' included, is escaped,
// so "a b/c" becomes "a%20b%2Fc" and one value can never add path segments.
QString PelmarApiClient::encodePathSegment(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "!~*'()"));
}

// No pairs gives an empty string, so the path can be appended to unchanged.
QString PelmarApiClient::buildQuery(const QueryPairs& pairs) {
    if (pairs.isEmpty()) {
        return QString();
    }
    // Spaces are left unescaped and then turned into '+', while a literal '+' is escaped as %2B.
    // For example, ("q", "a b&c") becomes "q=a+b%26c".
    const auto encode = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text, " "))
            .replace(QLatin1Char(' '), QLatin1Char('+'));
    };
    QStringList parts;
    for (const auto& [key, value] : pairs) {
        parts.append(encode(key) + QLatin1Char('=') + encode(value));
    }
    return QLatin1Char('?') + parts.join(QLatin1Char('&'));
}

QString PelmarApiClient::shareCodeFromInput(const QString& input) {
    const QString trimmed = input.trimmed();
    QString candidate = trimmed;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid()) {
        QString path = url.path();
        if (path.startsWith(QLatin1Char('/'))) {
            path.remove(0, 1);
        }
        const QStringList segments = path.isEmpty() ? QStringList() : path.split(QLatin1Char('/'));
        // Only links with a "share" segment anywhere in the path are reduced to their last
        // segment, so a link ending in '/' gives an empty candidate and throws below.
        if (segments.contains(QLatin1String("share"))) {
            candidate = segments.last();
        }
    }
    QString cleaned;
    // Uppercases and then keeps only ASCII letters and digits, so separators, spaces and other
    // characters vanish before the length check.
    for (const QChar character : candidate.toUpper()) {
        const char16_t unit = character.unicode();
        if ((unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')) {
            cleaned.append(character);
        }
    }
    // Exactly 12 characters starting with "VORA" are required; anything else raises 400
    // "invalid_share_code" before a request is built.
    if (!cleaned.startsWith(QLatin1String("VORA")) || cleaned.size() != 12) {
        throw PelmarApiException(api_errors::kInvalidShareCode, api_errors::kInvalidShareCodeMessage, 400);
    }
    return QStringLiteral("VORA-%1-%2").arg(cleaned.mid(4, 4), cleaned.mid(8, 4));
}

}  // namespace pelmar
