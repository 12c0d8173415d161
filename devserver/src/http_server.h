// A small HTTP/1.1 server on a loopback TCP port: enough for the stand-in account server and its
// tests (keep-alive, Content-Length bodies, answers that may come later or never).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QTcpSocket;

namespace pelmar::devserver {

struct HttpRequest {
    QByteArray method;
    QByteArray target;                             // the raw request target, still percent-encoded
    QByteArray path;                               // the target up to "?"
    QByteArray query;                              // the target after "?", without it
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty array.
    QByteArray header(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};

class HttpConnection;

// Answers one request. A handler may keep it and answer later, or never (the client then sees no
// answer at all); answering twice, or after the client went away, does nothing.
class HttpResponder {
  public:
    explicit HttpResponder(QPointer<HttpConnection> connection) : m_connection(std::move(connection)) {}
    void send(const HttpResponse& response);
    bool sent() const { return m_sent; }

  private:
    QPointer<HttpConnection> m_connection;
    bool m_sent = false;
};

using HttpHandler = std::function<void(const HttpRequest&, std::shared_ptr<HttpResponder>)>;
// Takes a request that asks to upgrade to a WebSocket ("upgrade: websocket"). The request carries
// its line and headers only; its bytes are still unread on the socket, which the handler now owns.
using UpgradeHandler = std::function<void(const HttpRequest&, QTcpSocket*)>;

class HttpServer : public QObject {
    Q_OBJECT
  public:
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // Listens on 127.0.0.1 only; port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString errorString() const { return m_server.errorString(); }
    void setHandler(HttpHandler handler) { m_handler = std::move(handler); }
    void setUpgradeHandler(UpgradeHandler handler) { m_upgradeHandler = std::move(handler); }
    // A connection that brings no complete request for this long after it opened or after its last
    // answer is closed, so that idle clients cannot use up the descriptors. A request still waiting for
    // its answer is never cut off.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

  private:
    QTcpServer m_server;
    HttpHandler m_handler;
    UpgradeHandler m_upgradeHandler;
    std::chrono::milliseconds m_idleTimeout{30'000};
};

// One client connection; requests on it are answered in order.
class HttpConnection : public QObject {
    Q_OBJECT
  public:
    HttpConnection(QTcpSocket* socket, const HttpHandler& handler, const UpgradeHandler& upgradeHandler,
                   std::chrono::milliseconds idleTimeout);
    void respond(const HttpResponse& response);

  private:
    void readAvailable();
    void fail(int status, const QByteArray& message);
    bool handOverUpgrade();

    QTcpSocket* m_socket;
    const HttpHandler& m_handler;
    const UpgradeHandler& m_upgradeHandler;
    QByteArray m_buffer;
    QTimer m_idle;
    bool m_waitingForAnswer = false;
    bool m_closeAfterAnswer = false;
};

QByteArray httpReasonPhrase(int status);

}  // namespace pelmar::devserver
