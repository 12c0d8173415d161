// The loopback HLS proxy of one transcode session: serves the playlist that the transcode start
// returned and fetches each segment from the serving device when the player asks for it, reading
// the next two ahead, keeping a small cache and retrying a transient failure once.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>

#include <QCoroTask>

#include "media/loopback_http_server.h"
#include "media/media_flight.h"
#include "media/media_peer_requests.h"

namespace pelmar {

// Entries of the segment cache, the playlist included.
inline constexpr int kVideoHlsCacheEntries = 12;

class VideoHlsProxy : public QObject {
    Q_OBJECT

  public:
    VideoHlsProxy(std::shared_ptr<MediaPeerRequests> service, QString providerDeviceId, QString rootId,
                  QString sessionId);
    ~VideoHlsProxy() override;

    // Serves `playlist` on 127.0.0.1 and returns its URL ("http://127.0.0.1:<port>/video-hls/<token>/
    // index.m3u8"). Once only: a second call fails with std::logic_error.
    QString start(const QString& playlist);
    // Stops the server (open answers are cut), waits at most 2 seconds for the fetches under way and
    // empties the cache. Later calls do nothing.
    QCoro::Task<> close();

    // The failure behind the last 503 answer; none until one happened.
    std::exception_ptr lastError() const { return m_lastError; }
    QString lastErrorText() const;

    bool isClosed() const { return m_closed; }
    bool playlistComplete() const { return m_playlistComplete; }
    // Names in the cache, oldest first.
    const QStringList& cachedNames() const { return m_order; }

    QCoro::Task<QByteArray> fetchSegment(QString name);
    QCoro::Task<QByteArray> requestRemote(QString name);

  private:
    QCoro::Task<> handleRequest(LoopbackHttpRequest request, std::shared_ptr<LoopbackHttpResponse> response);
    void store(const QString& name, const QByteArray& bytes);
    void prefetch(const QString& name);

    std::shared_ptr<MediaPeerRequests> m_service;
    QString m_providerDeviceId;
    QString m_rootId;
    QString m_sessionId;
    std::unique_ptr<LoopbackHttpServer> m_server;
    QString m_token;
    QHash<QString, QByteArray> m_segments;
    QStringList m_order;
    QHash<QString, std::shared_ptr<MediaFlight<QByteArray>>> m_segmentsInFlight;
    bool m_playlistServed = false;
    bool m_playlistComplete = false;
    bool m_closed = false;
    std::exception_ptr m_lastError;
};

}  // namespace pelmar
