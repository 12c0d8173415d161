// The loopback media proxy: serves files of another device to the local audio and video players
// under unguessable URLs on 127.0.0.1, turning the players' HTTP byte ranges into peer range
// requests chunk by chunk, with a bounded chunk cache, read-ahead for video and one peer reconnect
// when a chunk fails. One proxy serves one player.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "bridge/remote_entry.h"
#include "media/loopback_http_server.h"
#include "media/media_flight.h"
#include "media/media_peer_requests.h"

namespace pelmar {

// Ranges that the serving device answers in one frame when it does not send chunked replies.
inline constexpr qint64 kUnchunkedMediaRangeBytes = 24'576;

// One registered remote file.
struct RemoteMediaSource {
    enum class RangeKind { audio, video };

    QString token;
    QString sessionId;
    QString providerDeviceId;
    QString rootId;
    RemoteEntry entry;
    MediaPeerRequests::Metadata metadata;
    RangeKind rangeKind = RangeKind::audio;
    bool chunkedRangeTransport = false;
    bool sessionReady = false;
    std::shared_ptr<MediaFlight<bool>> pendingOpen;
    qint64 sequence = 0;
    qint64 seekGeneration = 0;
    qint64 lastPosition = 0;

    struct Chunk {
        QString key;
        qint64 offset = 0;
        QByteArray bytes;
    };
    std::list<Chunk> chunks;  // insertion order, oldest first
    QHash<QString, std::list<Chunk>::iterator> chunkIndex;
    QHash<QString, std::shared_ptr<MediaFlight<QByteArray>>> chunksInFlight;

    // Opened through the metadata request (which may hand out a converted copy): a new session after
    // a reconnect must be opened the same way before any byte is read again.
    bool openedWithMetadata = false;
    // Set by `close`: late answers are no longer cached.
    bool forgotten = false;

    qint64 effectiveChunk(qint64 chunkSize) const {
        return chunkedRangeTransport ? chunkSize : kUnchunkedMediaRangeBytes;
    }
};

struct HttpByteRange {
    qint64 start = 0;
    qint64 end = 0;
    bool operator==(const HttpByteRange&) const = default;
};

// The first range of a "bytes=" header against a file of `size` bytes; none when it cannot be
// served.
std::optional<HttpByteRange> parseSingleHttpByteRange(const QString& header, qint64 size);

struct MediaStreamProxyOptions {
    qint64 maxMemoryBytes = 16'777'216;  // all cached chunks together
    qint64 prefetchChunks = 2;           // chunks read ahead for video
};

class MediaStreamProxy : public QObject {
    Q_OBJECT

  public:
    using Options = MediaStreamProxyOptions;

    MediaStreamProxy(qint64 chunkSize, std::shared_ptr<MediaPeerRequests> service, Options options = {});
    ~MediaStreamProxy() override;

    // Starts the loopback server once; later calls return at once.
    QCoro::Task<> start();

    // An audio file whose metadata (and session) the serving device gives now. (`register` is a
    // reserved word of the language, hence the underscore.)
    QCoro::Task<std::shared_ptr<RemoteMediaSource>> registerSource(RemoteEntry entry, QString providerDeviceId,
                                                              QString rootId);
    // An audio file whose session opens on its first read; placeholder metadata until then.
    QCoro::Task<std::shared_ptr<RemoteMediaSource>> registerLazy(RemoteEntry entry, QString providerDeviceId,
                                                                 QString rootId);
    // A video whose session the video probe already opened.
    QCoro::Task<std::shared_ptr<RemoteMediaSource>> registerVideo(bool chunkedRangeTransport,
                                                                  std::chrono::milliseconds duration,
                                                                  RemoteEntry entry, QString mimeType,
                                                                  QString providerDeviceId, QString rootId,
                                                                  QString sessionId, qint64 size);

    QString uri(const RemoteMediaSource& source) const;
    // Loads the first chunk, so that the player's first read is answered at once.
    QCoro::Task<> preload(std::shared_ptr<RemoteMediaSource> source);

    // Forgets every source and stops the server (open answers are cut), then closes the remote
    // sessions that were opened, all together and for at most 2 seconds. The proxy can be used again.
    QCoro::Task<> close();

    static QString playableMime(const QString& mimeType, const QString& name);

    qint64 chunkSize() const { return m_chunkSize; }
    qint64 cachedBytes() const { return m_cachedBytes; }
    const QList<std::shared_ptr<RemoteMediaSource>>& sources() const { return m_sources; }
    // The loopback server while running (tests read its address).
    const LoopbackHttpServer* server() const { return m_server.get(); }

    QCoro::Task<QByteArray> readRange(std::shared_ptr<RemoteMediaSource> source, qint64 offset, qint64 length,
                                   bool force = false);

  private:
    QCoro::Task<> handleRequest(LoopbackHttpRequest request, std::shared_ptr<LoopbackHttpResponse> response);
    QCoro::Task<> ensureSession(std::shared_ptr<RemoteMediaSource> source);
    QCoro::Task<bool> reopenAfterReconnect(std::shared_ptr<RemoteMediaSource> source);
    QCoro::Task<MediaPeerRequests::RangeBytes> requestRange(std::shared_ptr<RemoteMediaSource> source,
                                                            qint64 offset, qint64 length, int priority);
    void prefetchAhead(std::shared_ptr<RemoteMediaSource> source, qint64 position, qint64 rangeEnd,
                   qint64 generation);
    QCoro::Task<> prefetchChunk(std::shared_ptr<RemoteMediaSource> source, qint64 offset, qint64 length,
                                int priority);
    // Stores the bytes unless a chunk is already stored under the key; returns what the cache holds.
    QByteArray store(RemoteMediaSource& source, const QString& key, qint64 offset, const QByteArray& bytes);
    std::optional<QByteArray> cached(const RemoteMediaSource& source, const QString& key, qint64 offset,
                                     qint64 length) const;
    void trimMemory();
    std::shared_ptr<RemoteMediaSource> addSource(std::shared_ptr<RemoteMediaSource> source);

    std::shared_ptr<MediaPeerRequests> m_service;
    qint64 m_chunkSize;
    qint64 m_maxMemoryBytes;
    qint64 m_prefetchChunks;
    QList<std::shared_ptr<RemoteMediaSource>> m_sources;
    QHash<QString, std::shared_ptr<RemoteMediaSource>> m_sourcesByToken;
    std::unique_ptr<LoopbackHttpServer> m_server;
    qint64 m_cachedBytes = 0;
};

}  // namespace pelmar
