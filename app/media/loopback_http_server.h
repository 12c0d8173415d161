// A small HTTP/1.1 server on 127.0.0.1 for the platform players: GET and HEAD with keep-alive, the
// request line and headers bounded, and bodies written with back-pressure, so that a player that
// reads slowly holds up the reads behind the body instead of filling memory.
//
// Everything runs on the Qt event loop. Each request is handed to the handler as a coroutine; the
// requests of one connection are answered one after another in their order.
//
// Any local process can connect, so connections are limited: a connection that waits for its next
// request, or is slow to send a request's head, is closed after a time-out; at the connection limit,
// or when a new socket would eat into the descriptors kept in reserve for the rest of the process,
// the connection idle longest makes room (or the new one is refused when all are answering).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class QTcpServer;
class QTcpSocket;

namespace pelmar {

// The most bytes a request line with its headers may take; a longer request is answered 400.
inline constexpr qsizetype kLoopbackHttpMaxHeadBytes = 16 * 1024;

struct LoopbackHttpLimits {
    // Connections open at once; players keep one or two, a few more while they seek.
    int maxConnections = 64;
    // A connection with no request under way is closed after this long.
    std::chrono::milliseconds idleTimeout{15'000};
    // A request's line and headers must be complete this long after their first byte arrived, however
    // slowly they keep coming; otherwise the answer is 408 and the connection closes.
    std::chrono::milliseconds headTimeout{10'000};
    // A connection that is closing gets this long without any output progress to take its last bytes.
    std::chrono::milliseconds closeGrace{10'000};
};

// Whether a socket with this descriptor number would leave fewer descriptors free than the process
// keeps in reserve (a quarter of its limit, at least 64) for its players, files, pipes and peers.
bool loopbackSocketInDescriptorReserve(qintptr descriptor);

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

    // Applies to connections accepted from now on.
    void setLimits(const LoopbackHttpLimits& limits) { m_limits = limits; }
    const LoopbackHttpLimits& limits() const { return m_limits; }

  private:
    void acceptPending();
    // Closes the connection that has waited longest without a request under way; false when every
    // connection is answering one.
    bool evictIdlest();

    Handler m_handler;
    LoopbackHttpLimits m_limits;
    QTcpServer* m_server = nullptr;
    QList<QPointer<LoopbackHttpConnection>> m_connections;
};

// One accepted socket. It outlives its socket while a handler still answers on it, so that the
// handler's writes fail cleanly; it deletes itself afterwards.
class LoopbackHttpConnection : public QObject {
    Q_OBJECT

  public:
    LoopbackHttpConnection(QTcpSocket* socket, LoopbackHttpServer::Handler handler,
                           const LoopbackHttpLimits& limits = {});

    bool isGone() const { return m_gone; }
    // A handler is answering a request of this connection.
    bool isBusy() const { return m_busy; }
    // When the connection last started to wait without a request under way.
    std::chrono::steady_clock::time_point idleSince() const { return m_idleSince; }
    void abort();

  signals:
    // Output drained a little, or the socket went away.
    void outputProgress();

  private:
    friend class LoopbackHttpResponse;
    void onReadyRead();
    void onDisconnected();
    void processBuffer();
    void processRequests();
    void rejectBadRequest();
    // Sends `answer` and closes the connection; what the client sends afterwards is not read.
    void refuse(const QByteArray& answer);
    QCoro::Task<> serve(LoopbackHttpRequest request, bool keepAlive);
    void writeRaw(const QByteArray& bytes);
    qint64 pendingOutput() const;
    // Unanswered output from earlier answers holds back reading the next request, so that a client
    // that sends requests but never reads cannot make the answers pile up in memory.
    bool outputBacklogged() const;
    void onOutputProgress();
    // Starts the time-out that fits the connection's state (none while a request is answered).
    void armTimer();
    void onTimeout();

    enum class Wait { none, idle, head, closing };

    QTcpSocket* m_socket;
    LoopbackHttpServer::Handler m_handler;
    QByteArray m_buffer;
    qint64 m_bodyToSkip = 0;
    bool m_busy = false;
    bool m_gone = false;
    bool m_closing = false;
    bool m_closeAfterResponse = false;  // the current answer ends the connection
    LoopbackHttpLimits m_limits;
    QTimer m_timer;
    Wait m_waiting = Wait::none;
    std::chrono::steady_clock::time_point m_idleSince = std::chrono::steady_clock::now();
};

}  // namespace pelmar
