#include "http_server.h"

#include <QTcpSocket>
#include <optional>

namespace pelmar::devserver {

namespace {

// A request of that method and target, its path and query split at the first "?".
HttpRequest requestFor(const QByteArray& method, const QByteArray& target) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    const qsizetype questionMark = target.indexOf('?');
    request.path = questionMark < 0 ? target : target.left(questionMark);
    request.query = questionMark < 0 ? QByteArray() : target.mid(questionMark + 1);
    return request;
}

// Adds one "name: value" line of the head (the name in lower case); false for a line without a
// name, which is left out.
bool addHeader(HttpRequest& request, const QByteArray& headLine) {
    const QByteArray line = headLine.trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
        return false;
    }
    request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    return true;
}

// Where the head of the request at the start of `bytes` ends: the length of its lines without the
// empty line that closes them, and the length with it; none while that empty line has not arrived.
// Lines may end in CR LF or in a bare LF, which clients written by hand often send.
struct HeadEnd {
    qsizetype linesLength = 0;
    qsizetype totalLength = 0;
};

std::optional<HeadEnd> findHeadEnd(const QByteArray& bytes) {
    for (qsizetype feed = bytes.indexOf('\n'); feed >= 0; feed = bytes.indexOf('\n', feed + 1)) {
        if (feed + 1 < bytes.size() && bytes[feed + 1] == '\n') {
            return HeadEnd{feed, feed + 2};
        }
        if (feed + 2 < bytes.size() && bytes[feed + 1] == '\r' && bytes[feed + 2] == '\n') {
            return HeadEnd{feed, feed + 3};
        }
    }
    return std::nullopt;
}

}  // namespace

QByteArray HttpRequest::header(const QByteArray& name) const {
    const QByteArray lower = name.toLower();
    for (const auto& [key, value] : headers) {
        if (key == lower) {
            return value;
        }
    }
    return {};
}

void HttpResponder::send(const HttpResponse& response) {
    if (m_sent) {
        return;
    }
    m_sent = true;
    if (m_connection) {
        m_connection->respond(response);
    }
}

HttpServer::HttpServer(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto* connection = new HttpConnection(socket, m_handler, m_upgradeHandler, m_idleTimeout);
            connection->setParent(this);
            connect(socket, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
        }
    });
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(quint16 port) {
    return m_server.listen(QHostAddress::LocalHost, port);
}

quint16 HttpServer::port() const {
    return m_server.serverPort();
}

HttpConnection::HttpConnection(QTcpSocket* socket, const HttpHandler& handler,
                               const UpgradeHandler& upgradeHandler, std::chrono::milliseconds idleTimeout)
    : m_socket(socket), m_handler(handler), m_upgradeHandler(upgradeHandler) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (m_socket != nullptr && !m_waitingForAnswer) {
            m_socket->abort();
            deleteLater();
        }
    });
    m_idle.start();
}

void HttpConnection::fail(int status, const QByteArray& message) {
    m_closeAfterAnswer = true;
    respond(HttpResponse{status, "text/plain; charset=utf-8", message});
}

// At the start of a request, looks at its head without reading it: a WebSocket upgrade goes to the
// upgrade handler with its bytes unread, so the WebSocket side reads the handshake itself. True when
// the socket was handed over or the head is still incomplete.
bool HttpConnection::handOverUpgrade() {
    if (!m_upgradeHandler || !m_buffer.isEmpty() || m_waitingForAnswer) {
        return false;
    }
    const QByteArray head = m_socket->peek(HttpServer::kMaxHeaderBytes + 1);
    const std::optional<HeadEnd> headEnd = findHeadEnd(head);
    if (!headEnd) {
        return head.size() <= HttpServer::kMaxHeaderBytes;  // wait for the rest of the head
    }
    if (headEnd->totalLength > HttpServer::kMaxHeaderBytes) {
        return false;  // refused as too large like any other request
    }
    const QList<QByteArray> lines = head.left(headEnd->linesLength).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        return false;
    }
    HttpRequest request = requestFor(requestLine[0], requestLine[1]);
    // Only the upgrade header matters here: the WebSocket side reads the whole head again itself.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        addHeader(request, lines[i]);
    }
    if (request.header("upgrade").toLower() != "websocket") {
        return false;
    }
    m_idle.stop();  // the WebSocket side keeps its own connection
    QTcpSocket* socket = m_socket;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    m_socket = nullptr;
    deleteLater();
    m_upgradeHandler(request, socket);
    return true;
}

void HttpConnection::readAvailable() {
    if (m_socket == nullptr || handOverUpgrade()) {
        return;
    }
    m_buffer += m_socket->readAll();
    while (!m_waitingForAnswer) {
        const std::optional<HeadEnd> headEnd = findHeadEnd(m_buffer);
        // The limit holds however the head arrived: in pieces or whole in one read.
        if (headEnd ? headEnd->totalLength > HttpServer::kMaxHeaderBytes
                    : m_buffer.size() > HttpServer::kMaxHeaderBytes) {
            fail(431, "Request header too large");
            return;
        }
        if (!headEnd) {
            return;
        }
        const QList<QByteArray> lines = m_buffer.left(headEnd->linesLength).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            fail(400, "Bad request line");
            return;
        }
        HttpRequest request = requestFor(requestLine[0], requestLine[1]);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (!addHeader(request, lines[i])) {
                fail(400, "Bad header line");
                return;
            }
        }
        if (!request.header("transfer-encoding").isEmpty()) {
            fail(501, "Chunked request bodies are not supported");
            return;
        }
        bool lengthOk = true;
        const QByteArray lengthHeader = request.header("content-length");
        const qint64 length = lengthHeader.isEmpty() ? 0 : lengthHeader.toLongLong(&lengthOk);
        if (!lengthOk || length < 0 || length > HttpServer::kMaxBodyBytes) {
            fail(413, "Bad or too large Content-Length");
            return;
        }
        const qsizetype total = headEnd->totalLength + length;
        if (m_buffer.size() < total) {
            return;  // wait for the rest of the body
        }
        request.body = m_buffer.mid(headEnd->totalLength, length);
        m_buffer.remove(0, total);
        m_closeAfterAnswer =
            request.header("connection").toLower() == "close" || requestLine[2] == "HTTP/1.0";
        m_waitingForAnswer = true;
        m_handler(request, std::make_shared<HttpResponder>(QPointer<HttpConnection>(this)));
    }
}

void HttpConnection::respond(const HttpResponse& response) {
    if (m_socket == nullptr || m_socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + httpReasonPhrase(response.status) + "\r\n";
    const bool noBody = response.status == 204 || response.status == 304;
    if (!response.contentType.isEmpty() && !noBody) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    if (!noBody) {
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    out += m_closeAfterAnswer ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!noBody) {
        out += response.body;
    }
    m_socket->write(out);
    m_waitingForAnswer = false;
    m_idle.start();
    if (m_closeAfterAnswer) {
        m_socket->disconnectFromHost();
        return;
    }
    if (!m_buffer.isEmpty()) {
        QMetaObject::invokeMethod(this, &HttpConnection::readAvailable, Qt::QueuedConnection);
    }
}

QByteArray httpReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace pelmar::devserver
