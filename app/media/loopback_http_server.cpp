/*
 * Runs a small HTTP server on the loopback address. The server accepts sockets in acceptPending
 * and wraps each one in a LoopbackHttpConnection. The connection collects bytes in m_buffer, cuts
 * request heads at the blank line and checks them with parseHead. It then runs the handler
 * coroutine in serve, one request at a time. LoopbackHttpResponse writes the head and body through
 * the connection's writeRaw and waits on outputProgress for the output to drain. The response and
 * the connection share m_closeAfterResponse, and one timer per connection serves the idle, head
 * and closing waits that armTimer picks.
 */
#include "media/loopback_http_server.h"
#include "common/signal_wait.h"

#include <sys/resource.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include <QCoroSignal>

namespace pelmar {

namespace {

// A status code not listed here gets the generic phrase "Status", so the status line stays well
// formed.
QByteArray reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Letters, digits and the listed punctuation are allowed; spaces, colons, quotes and control bytes
// are not.
bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Empty text is not a token. A request line with a leading or doubled space gives an empty method
// and is refused.
bool isToken(const QByteArray& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (!isTokenCharacter(c)) {
            return false;
        }
    }
    return true;
}

// Each comma-separated part is trimmed and lower-cased before it is compared, so `token` must be
// given in lower case. For example, "Keep-Alive, Upgrade" matches "keep-alive".
bool headerHasToken(const std::optional<QByteArray>& value, const QByteArray& token) {
    if (!value) {
        return false;
    }
    for (const QByteArray& part : value->split(',')) {
        if (part.trimmed().toLower() == token) {
            return true;
        }
    }
    return false;
}

// keepAlive tells whether the connection stays open after the answer. bodyLength is the count of
// body bytes that follow the head; the connection skips them unread.
struct ParsedHead {
    LoopbackHttpRequest request;
    bool keepAlive = true;
    qint64 bodyLength = 0;
};

// The request line and header fields of one request; none when they break the message syntax or
// carry a body whose end this server could not find.
std::optional<ParsedHead> parseHead(QByteArray head) {
    // A client may send empty lines before the request line.
    while (head.startsWith("\r\n")) {
        head.remove(0, 2);
    }
    QList<QByteArray> lines;
    // Splits only at CRLF, so a bare "\n" stays inside a line and is refused below. The list
    // always has at least one entry, since even an empty head yields one empty line, and the empty
    // request line then fails the three-part check.
    for (qsizetype from = 0;;) {
        const qsizetype next = head.indexOf("\r\n", from);
        lines.append(head.mid(from, next < 0 ? -1 : next - from));
        if (next < 0) {
            break;
        }
        from = next + 2;
    }
    ParsedHead parsed;
    const QByteArray& requestLine = lines.first();
    const QList<QByteArray> parts = requestLine.split(' ');
    // The target must start with "/", so absolute-form targets and "*" are refused.
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') ||
        (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
        return std::nullopt;
    }
    parsed.request.method = parts[0];
    parsed.request.target = parts[1];
    const qsizetype query = parts[1].indexOf('?');
    // For example, "/a%20b?x=1" gives the path "/a b", and the query stays only in target.
    parsed.request.path = QUrl::fromPercentEncoding(query < 0 ? parts[1] : parts[1].left(query));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // A bare CR or LF inside a header line is refused.
        if (line.contains('\n') || line.contains('\r')) {
            return std::nullopt;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            return std::nullopt;  // also refuses folded continuation lines
        }
        // Names are lower-cased so that header() lookups use one spelling. A repeated name gets
        // its values joined with ", ".
        const QByteArray name = line.left(colon).toLower();
        if (!isToken(name)) {
            return std::nullopt;
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        auto existing = parsed.request.headers.find(name);
        if (existing == parsed.request.headers.end()) {
            parsed.request.headers.insert(name, value);
        } else {
            *existing += ", " + value;
        }
    }
    // Any transfer-encoding is refused, whatever its value.
    if (parsed.request.headers.contains("transfer-encoding")) {
        return std::nullopt;
    }
    if (const auto length = parsed.request.header("content-length")) {
        bool ok = false;
        parsed.bodyLength = length->toLongLong(&ok);
        // A repeated content-length, joined here as "5, 5", is refused, as is a negative or
        // non-numeric one.
        if (!ok || parsed.bodyLength < 0 || length->contains(',')) {
            return std::nullopt;
        }
    }
    const auto connection = parsed.request.header("connection");
    // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 closes unless "keep-alive" is listed.
    parsed.keepAlive = parts[2] == "HTTP/1.1" ? !headerHasToken(connection, "close")
                                              : headerHasToken(connection, "keep-alive");
    return parsed;
}

// Answers still unread by the client beyond this hold back the next request.
constexpr qint64 kMaxUnreadOutputBetweenRequests = 64 * 1024;

}  // namespace

// Returns false for a negative descriptor, when the limit cannot be read, or when the limit is
// unlimited. For example, a soft limit of 1024 gives a reserve of max(64, 256) = 256, so
// descriptors from 768 up are in the reserve; a limit of 200 gives a reserve of 64, so the cut-off
// is 136.
bool loopbackSocketInDescriptorReserve(qintptr descriptor) {
    rlimit limit{};
    if (descriptor < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    const auto soft = static_cast<qint64>(limit.rlim_cur);
    const qint64 reserve = std::max<qint64>(64, soft / 4);
    // The system hands out the lowest free number, so every number below this one is taken.
    return descriptor >= soft - reserve;
}

// The name is not lower-cased here; the caller must pass it in lower case to match the stored
// keys.
std::optional<QByteArray> LoopbackHttpRequest::header(const QByteArray& lowerCaseName) const {
    const auto found = headers.constFind(lowerCaseName);
    if (found == headers.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

// For example, "/a//b/" gives ["a", "b"].
QStringList LoopbackHttpRequest::pathSegments() const {
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// ---- response

LoopbackHttpResponse::LoopbackHttpResponse(QPointer<LoopbackHttpConnection> connection, bool headRequest)
    : m_connection(std::move(connection)), m_headRequest(headRequest) {}

// Names are compared exactly, so "Content-Length" and "content-length" become two entries.
void LoopbackHttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& header : m_headers) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

bool LoopbackHttpResponse::connectionAlive() const {
    return m_connection && !m_connection->isGone();
}

// A content-length value that does not parse counts as 0. When several entries differ only in
// case, the last one sets m_declaredLength.
void LoopbackHttpResponse::sendHead() {
    m_headSent = true;
    bool hasLength = false;
    for (const auto& header : m_headers) {
        if (header.first.compare("content-length", Qt::CaseInsensitive) == 0) {
            hasLength = true;
            m_declaredLength = header.second.toLongLong();
        }
    }
    if (!hasLength) {
        // m_ended set here means end() came before any write, so the body is empty and a length of
        // 0 is correct.
        if (m_ended) {
            m_headers.append(std::pair<QByteArray, QByteArray>("content-length", "0"));
            m_declaredLength = 0;
        } else {
            // Without a length only the end of the connection marks the end of the body.
            m_connection->m_closeAfterResponse = true;
        }
    }
    if (m_connection->m_closeAfterResponse) {
        m_headers.append(std::pair<QByteArray, QByteArray>("connection", "close"));
    }
    // The status line always says HTTP/1.1, whatever version the request used.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + reasonPhrase(m_status) + "\r\n";
    for (const auto& header : m_headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    // Callers check connectionAlive() before calling, since m_connection is dereferenced
    // throughout.
    m_connection->writeRaw(head);
}

QCoro::Task<bool> LoopbackHttpResponse::write(QByteArray data) {
    if (!connectionAlive() || m_ended) {
        co_return false;
    }
    if (!m_headSent) {
        sendHead();
    }
    // For a HEAD request, only the head goes out and the data is dropped. Empty data returns
    // without waiting.
    if (m_headRequest || data.isEmpty()) {
        co_return connectionAlive();
    }
    if (m_declaredLength && m_bodyBytes + data.size() > *m_declaredLength) {
        // Bytes beyond the announced length are cut. For example, with 100 declared and 90 sent, a
        // 20-byte write sends 10; once all 100 are sent, later writes send nothing.
        data.truncate(*m_declaredLength - m_bodyBytes);
    }
    m_connection->writeRaw(data);
    m_bodyBytes += data.size();
    // For example, a 64 KiB write waits until fewer than 65536 bytes are queued, so about two
    // writes at most sit in the socket. The minimum of 1 makes an empty (truncated) write wait for
    // the queue to empty.
    const qint64 limit = std::max<qint64>(1, data.size());
    while (connectionAlive() && m_connection->pendingOutput() >= limit) {
        // onDisconnected also emits outputProgress, so this wait ends when the socket goes away,
        // and the loop then sees that the connection is gone.
        auto progressed = nextSignal(m_connection.data(), &LoopbackHttpConnection::outputProgress);
        co_await std::move(progressed);
    }
    co_return connectionAlive();
}

void LoopbackHttpResponse::end() {
    if (m_ended) {
        return;
    }
    // It is set even when the connection is gone, so later write calls return false.
    m_ended = true;
    if (!connectionAlive()) {
        return;
    }
    if (!m_headSent) {
        sendHead();
    }
    // serve reads m_closeAfterResponse after calling end(), so a short body closes the connection
    // before the next request is read.
    if (!m_headRequest && m_declaredLength && m_bodyBytes < *m_declaredLength) {
        m_connection->m_closeAfterResponse = true;
    }
}

// ---- connection

LoopbackHttpConnection::LoopbackHttpConnection(QTcpSocket* socket, LoopbackHttpServer::Handler handler,
                                               const LoopbackHttpLimits& limits)
    : m_socket(socket), m_handler(std::move(handler)), m_limits(limits) {
    // Parenting the socket makes it die with the connection, which lets the connection outlive its
    // disconnected socket until serve finishes.
    m_socket->setParent(this);
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    // A single timer serves every kind of wait; m_waiting records which one is running.
    connect(&m_timer, &QTimer::timeout, this, &LoopbackHttpConnection::onTimeout);
    // Qt stops reading from the system once this much waits unread, which holds back a client that
    // sends requests faster than they are answered.
    m_socket->setReadBufferSize(kLoopbackHttpMaxHeadBytes + 4096);
    connect(m_socket, &QTcpSocket::readyRead, this, &LoopbackHttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &LoopbackHttpConnection::onDisconnected);
    // bytesWritten both wakes writes that wait for the output to drain and resumes reading that a
    // backlog held back.
    connect(m_socket, &QTcpSocket::bytesWritten, this, &LoopbackHttpConnection::outputProgress);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &LoopbackHttpConnection::onOutputProgress);
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_gone = true;
        // The server holds only a QPointer to the connection, so the entry becomes null after
        // deletion.
        deleteLater();
        return;
    }
    // Bytes that arrived before readyRead was connected are read now; otherwise the idle wait
    // starts.
    if (m_socket->bytesAvailable() > 0) {
        onReadyRead();
    } else {
        armTimer();
    }
}

void LoopbackHttpConnection::abort() {
    // onDisconnected returns early once m_gone is set, so calling it here, and again through a
    // later disconnected signal, does no harm.
    m_socket->abort();
    onDisconnected();
}

void LoopbackHttpConnection::onReadyRead() {
    // Unread bytes stay in the socket, where the capped read buffer stops Qt from reading further.
    // serve's readAll and onOutputProgress pick them up later.
    if (m_busy || m_gone || m_closing || outputBacklogged()) {
        return;
    }
    m_buffer.append(m_socket->readAll());
    processBuffer();
}

void LoopbackHttpConnection::onOutputProgress() {
    if (m_waiting == Wait::closing) {
        // Each bit of progress restarts the grace period, so closeGrace counts from the last
        // progress.
        m_timer.start(m_limits.closeGrace);  // still taking its last bytes
    }
    // Reading resumes here once the backlog drains below the limit.
    if (m_busy || m_gone || m_closing || outputBacklogged() || m_socket->bytesAvailable() == 0) {
        return;
    }
    m_buffer.append(m_socket->readAll());
    processBuffer();
}

bool LoopbackHttpConnection::outputBacklogged() const {
    return pendingOutput() > kMaxUnreadOutputBetweenRequests;
}

// The head wait also covers a buffer that waits unread behind backlogged output, so a client that
// never reads its answers still times out.
void LoopbackHttpConnection::armTimer() {
    Wait wanted = Wait::none;
    std::chrono::milliseconds after{0};
    if (m_gone || (m_busy && !m_closing)) {
        wanted = Wait::none;
    } else if (m_closing) {
        wanted = Wait::closing;
        after = m_limits.closeGrace;
    } else if (m_buffer.isEmpty() && m_bodyToSkip == 0) {
        wanted = Wait::idle;
        after = m_limits.idleTimeout;
    } else {
        wanted = Wait::head;  // a request begun, or answers the client leaves unread
        after = m_limits.headTimeout;
    }
    if (wanted == m_waiting) {
        // Keeping the running timer makes headTimeout count from the first byte of a head, however
        // slowly the rest arrives.
        return;  // the running time-out counts from when this state began
    }
    m_waiting = wanted;
    if (wanted == Wait::none) {
        m_timer.stop();
    } else {
        m_timer.start(after);
    }
}

void LoopbackHttpConnection::onTimeout() {
    // Clearing m_waiting first makes a later armTimer call start a fresh timer, even for the same
    // kind of wait.
    const Wait expired = std::exchange(m_waiting, Wait::none);
    if (m_gone) {
        return;
    }
    switch (expired) {
        case Wait::idle:
            m_closing = true;
            // If unsent output is left at the idle time-out, the connection is cut at once;
            // otherwise it closes gracefully and gets closeGrace.
            if (pendingOutput() > 0) {
                abort();
                return;
            }
            m_socket->disconnectFromHost();
            armTimer();
            return;
        case Wait::head:
            refuse("HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
            return;
        case Wait::closing:
            abort();  // a client that takes nothing more
            return;
        case Wait::none:
            return;
    }
}

void LoopbackHttpConnection::onDisconnected() {
    if (m_gone) {
        return;
    }
    m_gone = true;
    m_timer.stop();
    m_waiting = Wait::none;
    // Wakes any write that waits for the output to drain, so the write sees the connection gone.
    emit outputProgress();
    // While a handler runs, deletion waits until serve finishes with the connection.
    if (!m_busy) {
        deleteLater();
    }
}

void LoopbackHttpConnection::processBuffer() {
    processRequests();
    armTimer();
}

void LoopbackHttpConnection::processRequests() {
    // If the handler finishes without waiting, m_busy is false again by the time serve returns, so
    // the loop goes on to the next pipelined request.
    while (!m_busy && !m_gone && !m_closing && !outputBacklogged()) {
        // Body bytes of the previous request are discarded. If not all of them have arrived, the
        // loop returns and waits for more.
        if (m_bodyToSkip > 0) {
            const qint64 skipped = std::min<qint64>(m_bodyToSkip, m_buffer.size());
            m_buffer.remove(0, skipped);
            m_bodyToSkip -= skipped;
            if (m_bodyToSkip > 0) {
                return;
            }
        }
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // For example, 16385 buffered bytes without a terminator are refused, while 16384
            // bytes still wait for more.
            if (m_buffer.size() > kLoopbackHttpMaxHeadBytes) {
                rejectBadRequest();
            }
            return;
        }
        // A terminator was found, but the head it ends is longer than the limit.
        if (end + 4 > kLoopbackHttpMaxHeadBytes) {
            rejectBadRequest();
            return;
        }
        std::optional<ParsedHead> parsed = parseHead(m_buffer.left(end));
        m_buffer.remove(0, end + 4);
        if (!parsed) {
            rejectBadRequest();
            return;
        }
        // Request bodies are never handed to the handler; they are only skipped.
        m_bodyToSkip = parsed->bodyLength;
        serve(std::move(parsed->request), parsed->keepAlive);  // runs until its first wait
    }
}

void LoopbackHttpConnection::rejectBadRequest() {
    refuse("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

void LoopbackHttpConnection::refuse(const QByteArray& answer) {
    // m_closing stops further reading and processing. disconnectFromHost lets Qt send the queued
    // answer before the socket closes.
    m_closing = true;
    m_buffer.clear();
    writeRaw(answer);
    m_socket->disconnectFromHost();
    armTimer();
}

QCoro::Task<> LoopbackHttpConnection::serve(LoopbackHttpRequest request, bool keepAlive) {
    m_busy = true;
    // m_busy is already set, so this stops any running time-out while the handler runs.
    armTimer();
    // The flag is reset for each request; the response may still set it while sending.
    m_closeAfterResponse = !keepAlive;
    auto response = std::make_shared<LoopbackHttpResponse>(QPointer<LoopbackHttpConnection>(this),
                                                           request.method == "HEAD");
    try {
        auto handling = m_handler(std::move(request), response);
        co_await std::move(handling);
    } catch (...) {
        // Once the head has gone out, nothing can be changed, and end() below decides whether a
        // short body closes the connection.
        if (!response->headSent()) {
            // The handler's headers are cleared so that a length it set does not carry over to the
            // 500 answer.
            response->m_headers.clear();
            response->setStatus(500);
            response->setHeader("content-length", "0");
        }
    }
    response->end();
    m_busy = false;
    // evictIdlest compares this time point to find the longest-idle connection.
    m_idleSince = std::chrono::steady_clock::now();
    if (m_gone) {
        deleteLater();
        co_return;
    }
    if (m_closeAfterResponse) {
        m_closing = true;
        m_socket->disconnectFromHost();
        armTimer();
        co_return;
    }
    // Resetting m_waiting makes armTimer start a fresh idle or head time-out instead of keeping an
    // older one. readAll then picks up bytes held back while busy.
    m_waiting = Wait::none;  // the wait for the next request starts now
    m_timer.stop();
    m_buffer.append(m_socket->readAll());
    processBuffer();
}

void LoopbackHttpConnection::writeRaw(const QByteArray& bytes) {
    if (!m_gone) {
        m_socket->write(bytes);
    }
}

qint64 LoopbackHttpConnection::pendingOutput() const {
    // Reports 0 once gone, so drain waits end.
    return m_gone ? 0 : m_socket->bytesToWrite();
}

// ---- server

LoopbackHttpServer::LoopbackHttpServer(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    close();
}

void LoopbackHttpServer::listen() {
    // Calling listen again while a server exists does nothing.
    if (m_server != nullptr) {
        return;
    }
    auto* server = new QTcpServer(this);
    // Taken at once, so that no socket waits unlimited in the server's own queue.
    server->setMaxPendingConnections(1);
    // Port 0 lets the system pick a free port.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const QString reason = server->errorString();
        delete server;
        throw std::runtime_error(
            QStringLiteral("The loopback media server could not listen: %1").arg(reason).toStdString());
    }
    connect(server, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptPending);
    // Out of descriptors (or another lasting accept failure) pauses accepting; the idlest connection
    // gives its descriptor back and accepting resumes shortly.
    connect(server, &QTcpServer::acceptError, this, [this, server](QAbstractSocket::SocketError) {
        evictIdlest();
        // The timer's context is the server, so the retry is dropped if close() deletes the server
        // first.
        QTimer::singleShot(std::chrono::milliseconds(100), server, [server] { server->resumeAccepting(); });
    });
    m_server = server;
}

bool LoopbackHttpServer::isListening() const {
    return m_server != nullptr && m_server->isListening();
}

quint16 LoopbackHttpServer::port() const {
    return m_server != nullptr ? m_server->serverPort() : 0;
}

QHostAddress LoopbackHttpServer::address() const {
    return m_server != nullptr ? m_server->serverAddress() : QHostAddress();
}

void LoopbackHttpServer::close() {
    if (m_server != nullptr) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    // The list is taken out before any connection is aborted, so m_connections is empty once
    // close() returns.
    const auto connections = std::exchange(m_connections, {});
    for (const QPointer<LoopbackHttpConnection>& connection : connections) {
        if (connection) {
            connection->abort();
        }
    }
}

// Entries that are null or gone are skipped; the list keeps them until the next accept prunes it.
int LoopbackHttpServer::connectionCount() const {
    int count = 0;
    for (const auto& connection : m_connections) {
        count += (connection && !connection->isGone()) ? 1 : 0;
    }
    return count;
}

void LoopbackHttpServer::acceptPending() {
    while (m_server != nullptr && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        m_connections.removeIf(
            [](const QPointer<LoopbackHttpConnection>& c) { return c.isNull() || c->isGone(); });
        // A socket in the reserve is always refused. Eviction still runs for it, freeing a
        // descriptor for later sockets.
        const bool inReserve = loopbackSocketInDescriptorReserve(socket->socketDescriptor());
        // At the limit, for example 64 open connections with one idle, that one is evicted and the
        // new socket is kept. When all 64 are answering, the new socket is cut.
        if (inReserve || m_connections.size() >= m_limits.maxConnections) {
            const bool madeRoom = evictIdlest();
            if (inReserve || !madeRoom) {
                socket->abort();
                delete socket;
                continue;
            }
        }
        // The connection has no parent; it deletes itself after it disconnects.
        m_connections.append(new LoopbackHttpConnection(socket, m_handler, m_limits));
    }
}

// The connection with the smallest idleSince among those that are not busy is chosen; on a tie,
// the earliest in the list wins. A new connection counts as idle from its creation.
bool LoopbackHttpServer::evictIdlest() {
    LoopbackHttpConnection* idlest = nullptr;
    for (const QPointer<LoopbackHttpConnection>& connection : std::as_const(m_connections)) {
        if (connection && !connection->isGone() && !connection->isBusy() &&
            (idlest == nullptr || connection->idleSince() < idlest->idleSince())) {
            idlest = connection.data();
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    idlest->abort();
    return true;
}

}  // namespace pelmar
