#include "viewers/remote_video_peer.h"

#include "media/p2p_media_peer_requests.h"
#include "peer/p2p_data_channel_service.h"

namespace pelmar {

namespace {

class ServiceVideoPeer : public RemoteVideoPeer {
  public:
    explicit ServiceVideoPeer(std::shared_ptr<P2pDataChannelService> service)
        : m_service(std::move(service)), m_media(std::make_shared<P2pMediaPeerRequests>(*m_service)) {}

    std::shared_ptr<MediaPeerRequests> media() override {
        // The requests keep the service alive as long as a proxy holds them.
        auto service = m_service;
        return std::shared_ptr<MediaPeerRequests>(m_media.get(), [media = m_media, service](auto*) {});
    }
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                       QString sessionId) override {
        const auto service = m_service;
        auto probing = service->requestVideoProbe(std::move(entry), std::move(deviceId), std::move(rootId),
                                                  std::move(sessionId));
        co_return co_await std::move(probing);
    }
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack,
                                                 std::chrono::microseconds duration, RemoteEntry entry,
                                                 QString deviceId, VideoQuality quality, QString rootId,
                                                 QString sessionId, std::chrono::microseconds start) override {
        const auto service = m_service;
        auto starting = service->startVideoTranscode(audioTrack, duration, std::move(entry), std::move(deviceId),
                                                     quality, std::move(rootId), std::move(sessionId), start);
        co_return co_await std::move(starting);
    }
    QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId) override {
        const auto service = m_service;
        auto stopping = service->stopVideoTranscode(std::move(deviceId), std::move(rootId), std::move(sessionId));
        co_await std::move(stopping);
    }
    RelayPlaybackPolicy relayPlaybackPolicy() const override { return m_service->relayPlaybackPolicy(); }
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy() override {
        const auto service = m_service;
        auto refreshing = service->refreshRelayPlaybackPolicy();
        co_return co_await std::move(refreshing);
    }
    TransportStats mediaTransportStats(const QString& deviceId) const override {
        const auto stats = m_service->mediaTransportStats(deviceId);
        return TransportStats{stats.bytes, stats.relay};
    }

  private:
    std::shared_ptr<P2pDataChannelService> m_service;
    std::shared_ptr<P2pMediaPeerRequests> m_media;
};

}  // namespace

std::shared_ptr<RemoteVideoPeer> RemoteVideoPeer::of(std::shared_ptr<P2pDataChannelService> service) {
    return std::make_shared<ServiceVideoPeer>(std::move(service));
}

}  // namespace pelmar
