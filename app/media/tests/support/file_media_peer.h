// A serving device for the proxy tests, in one process: it answers the peer requests from real
// local files the way the answering side does (a session serves the file it was opened over, a
// range outside any session reads the root's file by its path, a reconnect ends every session),
// logs each request, and can be made slow, failing or silent. Plus a raw HTTP/1.1 client over a
// real socket for exact status lines and headers.
#pragma once

#include "media/media_peer_requests.h"
#include "peer/p2p_errors.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include <QCoroAbstractSocket>
#include <QCoroIODevice>

namespace pelmar::testing {

class FileMediaPeer : public MediaPeerRequests {
  public:
    struct RangeCall {
        QString operation;  // "MEDIA_RANGE_REQUEST" or "VIDEO_RANGE_REQUEST"
        qint64 offset = 0;
        qint64 length = 0;
        qint64 sequence = 0;
        int priority = 0;
        QString sessionId;
    };

    // Files are "rootFolder/relativePath"; the root id is only checked to be `rootId`.
    FileMediaPeer(QString rootId, QString rootFolder)
        : m_rootId(std::move(rootId)), m_root(std::move(rootFolder)) {}

    // The file that the metadata request hands out for an entry instead of the original (the
    // converted copy of a file the players cannot play).
    QHash<QString, QString> convertedCopies;  // relative path -> local file
    bool chunked = true;                      // the transport flag of the answers
    std::chrono::milliseconds rangeDelay{0};
    int failOpens = 0;                                              // that many openings fail
    std::function<bool(const RangeCall&)> failRange;                // true: that range fails once asked
    bool muteCloses = false;                                        // closes never answer
    std::function<QCoro::Task<QByteArray>(QString name)> segments;  // HLS files

    QList<RangeCall> ranges;
    QStringList calls;                 // every request in order: operation and session id
    QHash<QString, QString> sessions;  // session id -> local file it serves
    int reconnects = 0;

    QString pathOf(const RemoteEntry& entry) const { return m_root + "/" + entry.relativePath; }

    QCoro::Task<Metadata> requestMediaMetadata(RemoteEntry entry, QString, QString rootId,
                                               QString sessionId) override {
        calls << "MEDIA_METADATA_REQUEST " + sessionId;
        checkEntry(entry, rootId);
        const QString file = convertedCopies.value(entry.relativePath, pathOf(entry));
        sessions.insert(sessionId, file);
        Metadata metadata;
        metadata.title = entry.name;
        metadata.size = QFileInfo(file).size();
        metadata.mimeType = convertedCopies.contains(entry.relativePath)
                                ? QStringLiteral("audio/mp4")
                                : entry.mimeType.value_or(QStringLiteral("application/octet-stream"));
        metadata.chunkedRangeTransport = chunked;
        metadata.sessionId = sessionId;
        co_return metadata;
    }

    QCoro::Task<Metadata> openMediaSession(RemoteEntry entry, QString, QString rootId,
                                           QString sessionId) override {
        calls << "MEDIA_SESSION_OPEN_REQUEST " + sessionId;
        checkEntry(entry, rootId);
        if (failOpens > 0) {
            --failOpens;
            throw P2pException(QStringLiteral("remote_error"), QStringLiteral("open failed"));
        }
        sessions.insert(sessionId, pathOf(entry));
        Metadata metadata;
        metadata.title = entry.name;
        metadata.format = QFileInfo(entry.name).suffix();
        metadata.size = QFileInfo(pathOf(entry)).size();
        metadata.mimeType = entry.mimeType.value_or(QStringLiteral("application/octet-stream"));
        metadata.chunkedRangeTransport = chunked;
        metadata.sessionId = sessionId;
        co_return metadata;
    }

    QCoro::Task<RangeBytes> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset, QString,
                                              QString rootId, qint64 sequence, QString sessionId) override {
        auto reading = range(QStringLiteral("MEDIA_RANGE_REQUEST"), entry, length, offset, rootId, sequence,
                             sessionId, 50);
        co_return co_await std::move(reading);
    }

    QCoro::Task<RangeBytes> requestVideoRange(RemoteEntry entry, qint64 length, qint64 offset, QString,
                                              QString rootId, qint64 sequence, QString sessionId,
                                              int priority) override {
        auto reading = range(QStringLiteral("VIDEO_RANGE_REQUEST"), entry, length, offset, rootId, sequence,
                             sessionId, priority);
        co_return co_await std::move(reading);
    }

    QCoro::Task<> closeMediaSession(QString, QString sessionId) override {
        calls << "MEDIA_SESSION_CLOSE " + sessionId;
        if (muteCloses) {
            co_await QCoro::sleepFor(std::chrono::seconds(30));
        }
        sessions.remove(sessionId);
    }

    QCoro::Task<> closeVideoSession(QString, QString, QString sessionId) override {
        calls << "VIDEO_SESSION_STOP " + sessionId;
        if (muteCloses) {
            co_await QCoro::sleepFor(std::chrono::seconds(30));
        }
        sessions.remove(sessionId);
    }

    QCoro::Task<QByteArray> requestVideoSegment(QString name, QString, QString, QString sessionId) override {
        calls << "VIDEO_SEGMENT_REQUEST " + sessionId + " " + name;
        if (!segments) {
            throw P2pException(QStringLiteral("remote_error"), QStringLiteral("no transcode"));
        }
        auto fetching = segments(name);
        co_return co_await std::move(fetching);
    }

    QCoro::Task<> reconnectPeer(QString, std::optional<QString>) override {
        calls << QStringLiteral("RECONNECT");
        ++reconnects;
        // The serving device ends every session of the old connection.
        sessions.clear();
        co_return;
    }

    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& call : calls) {
            n += call.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

  private:
    void checkEntry(const RemoteEntry& entry, const QString& rootId) const {
        if (rootId != m_rootId || !entry.hash) {
            throw P2pException(QStringLiteral("missing_file_version"),
                               QStringLiteral("파일 버전이 없습니다."));
        }
    }

    QCoro::Task<RangeBytes> range(QString operation, RemoteEntry entry, qint64 length, qint64 offset,
                                  QString rootId, qint64 sequence, QString sessionId, int priority) {
        const RangeCall call{operation, offset, length, sequence, priority, sessionId};
        ranges << call;
        calls << operation + " " + sessionId;
        if (length < 1 || offset < 0 || !entry.hash) {
            throw P2pException(QStringLiteral("invalid_media_range"), QStringLiteral("bad range"));
        }
        if (rangeDelay.count() > 0) {
            co_await QCoro::sleepFor(rangeDelay);
        }
        if (failRange && failRange(call)) {
            throw P2pException(QStringLiteral("connection_interrupted"),
                               QStringLiteral("The channel closed."));
        }
        checkEntry(entry, rootId);
        // As the answering side does: the session's file, else the root's file by its path.
        QFile file(sessions.value(sessionId, pathOf(entry)));
        if (!file.open(QIODevice::ReadOnly)) {
            throw P2pException(QStringLiteral("remote_error"), QStringLiteral("file not found"));
        }
        file.seek(offset);
        RangeBytes answer;
        answer.bytes = file.read(std::min<qint64>(length, 1'048'576));
        answer.eof = offset + answer.bytes.size() >= file.size();
        co_return answer;
    }

    QString m_rootId;
    QString m_root;
};

// One HTTP exchange over a fresh or given socket: the status, lower-cased headers and the body
// (read to its content length, or to the end of the connection).
struct RawHttpReply {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    bool closed = false;  // the server closed the connection after the answer
};

inline QCoro::Task<std::optional<RawHttpReply>> readRawHttpReply(QTcpSocket* socket, bool headRequest,
                                                                 std::chrono::milliseconds limit) {
    QByteArray buffer;
    qsizetype headEnd = -1;
    while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (socket->bytesAvailable() == 0) {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                co_return std::nullopt;
            }
            const bool ready = co_await qCoro(socket).waitForReadyRead(limit);
            if (!ready && socket->bytesAvailable() == 0) {
                co_return std::nullopt;
            }
        }
        buffer += socket->read(1);  // one by one: later answers stay in the socket
    }
    RawHttpReply reply;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    reply.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        reply.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    const qint64 length = reply.headers.value("content-length", "-1").toLongLong();
    const qint64 wanted = headRequest ? 0 : length;
    while (wanted < 0 || reply.body.size() < wanted) {
        if (socket->bytesAvailable() > 0) {
            reply.body += socket->read(wanted < 0 ? socket->bytesAvailable() : wanted - reply.body.size());
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            break;
        }
        const bool ready = co_await qCoro(socket).waitForReadyRead(limit);
        if (!ready && socket->bytesAvailable() == 0) {
            break;
        }
    }
    const bool complete = wanted >= 0 && reply.body.size() >= wanted;
    if (socket->state() == QAbstractSocket::ConnectedState &&
        (!complete || reply.headers.value("connection") == "close")) {
        // The server announced or needs the end of the connection: give it a moment to arrive.
        co_await qCoro(socket).waitForDisconnected(std::chrono::milliseconds(1000));
    }
    reply.closed = socket->state() != QAbstractSocket::ConnectedState;
    co_return reply;
}

inline QCoro::Task<std::optional<RawHttpReply>> rawHttp(
    quint16 port, QByteArray request, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket).waitForConnected(limit)) {
        co_return std::nullopt;
    }
    socket.write(request);
    auto reading = readRawHttpReply(&socket, request.startsWith("HEAD "), limit);
    co_return co_await std::move(reading);
}

}  // namespace pelmar::testing
