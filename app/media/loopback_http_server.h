// A small HTTP/1.1 server on 127.0.0.1 for the platform players: GET and HEAD with keep-alive, the
// request line and headers bounded, and bodies written with back-pressure, so that a player that
// reads slowly holds up the reads behind the body instead of filling memory.
//
// Everything runs on the Qt event loop. Each request is handed to the handler as a coroutine; the
// requests of one connection are answered one after another in their order.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class QTcpServer;
class QTcpSocket;

namespace pelmar {

// The most bytes a request line with its headers may take; a longer request is answered 400.
inline constexpr qsizetype kLoopbackHttpMaxHeadBytes = 16 * 1024;

struct LoopbackHttpRequest {
    QByteArray method;  // as sent ("GET", "HEAD", ...)
    QByteArray target;  // the request target as sent
    QString path;       // the target's path, percent-decoded, without query
    // Header names in lower case; a repeated header's values joined with ", ".
    QHash<QByteArray, QByteArray> headers;

    std::optional<QByteArray> header(const QByteArray& lowerCaseName) const;
    // The path split at "/" with empty segments left out.
    QStringList pathSegments() const;
};

class LoopbackHttpConnection;

// The answer to one request. The head goes out with the first body bytes or at `end`; a response
// that sets no "content-length" gets one of 0 when it writes nothing, and otherwise closes its
// connection after the body.
class LoopbackHttpResponse {
  public:
    explicit LoopbackHttpResponse(QPointer<LoopbackHttpConnection> connection, bool headRequest);

    void setStatus(int status) { m_status = status; }
    int status() const { return m_status; }
    // Names are sent as given (lower case by convention here); a second call replaces the value.
    void setHeader(const QByteArray& name, const QByteArray& value);

    // Sends the head when not yet sent, then `data` (nothing for a HEAD request), and waits until
    // fewer than `data.size()` bytes wait in the connection's output. False once the connection is
    // gone: the caller stops producing.
    QCoro::Task<bool> write(QByteArray data);
    // Sends the head when not yet sent. Idempotent. A body shorter than its announced length closes
    // the connection, since the player could not tell where the next answer begins.
    void end();

    bool isHeadRequest() const { return m_headRequest; }
    bool headSent() const { return m_headSent; }
    bool connectionAlive() const;

  private:
    friend class LoopbackHttpConnection;
    void sendHead();

    QPointer<LoopbackHttpConnection> m_connection;
    bool m_headRequest;
    int m_status = 200;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    bool m_headSent = false;
    bool m_ended = false;
    std::optional<qint64> m_declaredLength;
    qint64 m_bodyBytes = 0;
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT

  public:
    using Handler = std::function<QCoro::Task<>(LoopbackHttpRequest request,
                                                std::shared_ptr<LoopbackHttpResponse> response)>;

    explicit LoopbackHttpServer(Handler handler, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Binds 127.0.0.1 on a port the system picks. Fails with std::runtime_error and the system's
    // reason.
    void listen();
    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const;

    // Stops listening and cuts every open connection, responses under way included.
    void close();

    // Connections open now (tests watch keep-alive with it).
    int connectionCount() const;

  private:
    void acceptPending();

    Handler m_handler;
    QTcpServer* m_server = nullptr;
    QList<QPointer<LoopbackHttpConnection>> m_connections;
};

// One accepted socket. It outlives its socket while a handler still answers on it, so that the
// handler's writes fail cleanly; it deletes itself afterwards.
class LoopbackHttpConnection : public QObject {
    Q_OBJECT

  public:
    LoopbackHttpConnection(QTcpSocket* socket, LoopbackHttpServer::Handler handler);

    bool isGone() const { return m_gone; }
    void abort();

  signals:
    // Output drained a little, or the socket went away.
    void outputProgress();

  private:
    friend class LoopbackHttpResponse;
    void onReadyRead();
    void onDisconnected();
    void processBuffer();
    void rejectBadRequest();
    QCoro::Task<> serve(LoopbackHttpRequest request, bool keepAlive);
    void writeRaw(const QByteArray& bytes);
    qint64 pendingOutput() const;

    QTcpSocket* m_socket;
    LoopbackHttpServer::Handler m_handler;
    QByteArray m_buffer;
    qint64 m_bodyToSkip = 0;
    bool m_busy = false;
    bool m_gone = false;
    bool m_closing = false;
    bool m_closeAfterResponse = false;  // the current answer ends the connection
};

}  // namespace pelmar
