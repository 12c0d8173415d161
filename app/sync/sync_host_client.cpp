/*
 * Sends one command to the background sync host over a loopback TCP connection and turns its reply
 * into a JSON object or a BackgroundSyncException. SyncHostClient::send passes the state file path
 * and timeouts to sendCommand, which reads the port and token from that file, connects, writes one
 * request line and then collects bytes until it has a first line, the peer closes, or the size
 * limit is passed. Each socket event raises the single SocketWatch signal, so both waits run
 * through waitUntil, which rechecks its condition after every wake until the deadline. Each
 * failing stage throws its own code.
 */
#include "sync/sync_host_client.h"
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QObject>
#include <QTcpSocket>
#include <functional>
#include <optional>

namespace pelmar {
namespace {

// The sync host's replies are a few hundred bytes; a peer that streams more without ending its
// line is not the sync host.
constexpr qsizetype kMaxReplyBytes = 1 << 20;

// One signal for everything a command waits on: the connection settling, bytes arriving, the
// other side closing.
class SocketWatch : public QObject {
    Q_OBJECT

  public:
    explicit SocketWatch(QTcpSocket& socket) {
        connect(&socket, &QAbstractSocket::connected, this, &SocketWatch::woke);
        connect(&socket, &QAbstractSocket::disconnected, this, &SocketWatch::woke);
        connect(&socket, &QIODevice::readyRead, this, &SocketWatch::woke);
        connect(&socket, &QAbstractSocket::errorOccurred, this, [this] { emit woke(); });
    }

  signals:
    void woke();
};

// Lets the event loop run until `done` holds (true) or the deadline passes (false).
QCoro::Task<bool> waitUntil(SocketWatch& watch, std::function<bool()> done, QDeadlineTimer deadline) {
    // The condition is tested before any wait, so a state that is already reached returns true
    // without waiting for a signal.
    while (!done()) {
        if (deadline.hasExpired()) {
            co_return false;
        }
        // The wait is bounded by the time left, so a wake that never comes still leads back to the
        // expiry check; a wake for an unrelated event just loops and tests again.
        co_await nextSignal(&watch, &SocketWatch::woke, std::chrono::milliseconds(deadline.remainingTime()));
    }
    co_return true;
}

// A missing, unreadable or malformed state file and a bad port all throw this same code, so
// callers cannot tell them apart.
BackgroundSyncException stateFileUnavailable() {
    return BackgroundSyncException(QStringLiteral("runtime_state_unavailable"),
                                   QStringLiteral("Runtime state file is unavailable."));
}

QJsonObject readStateFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw stateFileUnavailable();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw stateFileUnavailable();
    }
    return document.object();
}

quint16 portOf(const QJsonObject& state) {
    const QJsonValue port = state.value(QStringLiteral("port"));
    // Qt holds every JSON number as a double: 8080 passes, while 8080.5 fails the integer test,
    // and 0 or 70000 fail the range test.
    const double number = port.toDouble(-1);
    if (!port.isDouble() || number < 1 || number > 65535 || number != static_cast<int>(number)) {
        throw stateFileUnavailable();
    }
    return static_cast<quint16>(number);
}

// One JSON value in compact form (Qt writes whole documents only).
QByteArray compactJson(const QJsonValue& value) {
    // Wraps the value in a one-element array, serialises that and strips the brackets: the string
    // abc becomes ["abc"] and then "abc", and the number 5 becomes [5] and then 5.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// {"token":…,"action":…} in that order. The token goes back exactly as the state file holds it.
QByteArray requestLine(const QJsonValue& token, const QString& action) {
    // The token keeps whatever JSON type the state file gave it, and the trailing newline ends the
    // request line.
    return "{\"token\":" + compactJson(token) + ",\"action\":" + compactJson(action) + "}\n";
}

// The first line of `buffer`, ended by "\n", "\r\n" or "\r", or by the end of the stream.
std::optional<QByteArray> firstLine(const QByteArray& buffer, bool streamEnded) {
    // Stops at the first CR or LF, so "\r\n" ends at the CR. A reply that begins with a line break
    // yields an empty line, and resultOf then rejects it as invalid_reply.
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        if (buffer[i] == '\n' || buffer[i] == '\r') {
            return buffer.left(i);
        }
    }
    // An unterminated buffer only counts as a line once the peer has closed. Closing with nothing
    // received yields no line, which the caller reports as connection_closed.
    if (streamEnded && !buffer.isEmpty()) {
        return buffer;
    }
    return std::nullopt;
}

QJsonObject resultOf(const QByteArray& line) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        throw BackgroundSyncException(QStringLiteral("invalid_reply"),
                                      QStringLiteral("The background sync host sent an invalid reply."));
    }
    QJsonObject reply = document.object();
    const QJsonValue ok = reply.value(QStringLiteral("ok"));
    // Only a JSON true counts as success; "ok": 1 or "ok": "true" take the refusal path.
    if (ok.isBool() && ok.toBool()) {
        return reply;
    }
    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    const QJsonValue code = error.value(QStringLiteral("code"));
    const QJsonValue message = error.value(QStringLiteral("message"));
    // A code or message that is missing or not a string is replaced by the generic fallback text.
    throw BackgroundSyncException(code.isString() ? code.toString() : QStringLiteral("command_failed"),
                                  message.isString()
                                      ? message.toString()
                                      : QStringLiteral("The background sync host refused the command."));
}

// Everything the exchange needs is passed by value, so nothing outside the coroutine frame is
// touched once it has suspended.
QCoro::Task<QJsonObject> sendCommand(QString stateFile, SyncHostClient::Timeouts timeouts, QString action) {
    // send passes an empty path when the client has no runtime folder.
    if (stateFile.isEmpty()) {  // no runtime folder yet
        throw stateFileUnavailable();
    }
    const QJsonObject state = readStateFile(stateFile);
    const quint16 port = portOf(state);

    QTcpSocket socket;
    // The watch is connected before connectToHost, so the connected or error signal from the
    // attempt cannot be missed.
    SocketWatch watch(socket);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    const bool settled = co_await waitUntil(
        watch,
        [&] {
            // Both success and failure settle the wait; only the deadline makes it return false.
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        QDeadlineTimer(timeouts.connect));
    if (!settled) {
        // Cancels the pending attempt before throwing.
        socket.abort();
        throw BackgroundSyncException(
            QStringLiteral("connection_timeout"),
            QStringLiteral("The background sync host did not accept the connection in time."));
    }
    // Reached when the attempt failed, for example because the connection was refused; errorString
    // carries the socket's reason.
    if (socket.state() != QAbstractSocket::ConnectedState) {
        throw BackgroundSyncException(QStringLiteral("connection_failed"), socket.errorString());
    }

    socket.write(requestLine(state.value(QStringLiteral("token")), action));

    QByteArray buffer;
    std::optional<QByteArray> line;
    bool ended = false;
    const bool finished = co_await waitUntil(
        watch,
        [&] {
            // Each wake drains every available byte, and firstLine rescans the whole buffer.
            buffer += socket.readAll();
            ended = socket.state() == QAbstractSocket::UnconnectedState;
            line = firstLine(buffer, ended);
            // Stops on a line, on a close, or once more than kMaxReplyBytes (1 MiB) have arrived
            // without a line.
            return line.has_value() || ended || buffer.size() > kMaxReplyBytes;
        },
        QDeadlineTimer(timeouts.reply));
    // Closes the connection in every outcome before anything is thrown, since only the first line
    // is used.
    socket.abort();

    if (!finished) {
        throw BackgroundSyncException(QStringLiteral("reply_timeout"),
                                      QStringLiteral("The background sync host did not reply in time."));
    }
    if (!line) {
        // With no line, an open socket means the size limit was passed; a closed one means nothing
        // at all arrived.
        if (!ended) {  // too long
            throw BackgroundSyncException(QStringLiteral("invalid_reply"),
                                          QStringLiteral("The background sync host sent an invalid reply."));
        }
        throw BackgroundSyncException(
            QStringLiteral("connection_closed"),
            QStringLiteral("The background sync host closed the connection without a reply."));
    }
    co_return resultOf(*line);
}

}  // namespace

BackgroundSyncException::BackgroundSyncException(QString code, QString message)
    : std::runtime_error(message.toStdString()), m_code(std::move(code)), m_message(std::move(message)) {}

SyncHostClient::SyncHostClient(QString runtimeFolder, Timeouts timeouts)
    : m_runtimeFolder(std::move(runtimeFolder)), m_timeouts(timeouts) {}

QString SyncHostClient::stateFilePath() const {
    return QDir(m_runtimeFolder).filePath(kStateFileName);
}

QCoro::Task<QJsonObject> SyncHostClient::send(const QString& action) const {
    // An empty folder becomes an empty path so that sendCommand throws runtime_state_unavailable,
    // because QDir with an empty path would resolve the file name against the current directory.
    return sendCommand(m_runtimeFolder.isEmpty() ? QString() : stateFilePath(), m_timeouts, action);
}

}  // namespace pelmar

#include "sync_host_client.moc"
