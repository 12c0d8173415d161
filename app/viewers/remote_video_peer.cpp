/*
 * Adapts the peer service and the media protocol carried in a PeerFiles bundle to the
 * RemoteVideoPeer interface the video player uses. ServiceVideoPeer holds its own copy of the
 * bundle, the bundle's link service and a P2pMediaPeerRequests built over the bundle's media
 * protocol. Probe and transcode calls go straight to that protocol. The relay allowance and
 * transport figures come from the link service, with empty defaults when the bundle has none. `of`
 * is the only way to make one.
 */
#include "viewers/remote_video_peer.h"

#include "media/p2p_media_peer_requests.h"
#include "files/peer_files.h"
#include "files/remote_media.h"
#include "peer/p2p_data_channel_service.h"

namespace pelmar {

namespace {

class ServiceVideoPeer : public RemoteVideoPeer {
  public:
    explicit ServiceVideoPeer(PeerFiles files)
        : m_files(std::move(files)), m_service(m_files.link), m_media(std::make_shared<P2pMediaPeerRequests>(*m_files.media)) {}

    // The returned pointer aliases m_media with a deleter that deletes nothing; it only holds
    // copies of m_media and the files bundle, so both stay alive until the caller's last copy of
    // the pointer goes, even after this peer is gone.
    std::shared_ptr<MediaPeerRequests> media() override {
        // The requests keep the protocols alive as long as a proxy holds them.
        auto files = m_files;
        return std::shared_ptr<MediaPeerRequests>(m_media.get(), [media = m_media, files](auto*) {});
    }
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                       QString sessionId) override {
        // A local copy of the handle is taken before the call, so the await uses a handle held in
        // the coroutine's frame rather than a member of this object.
        const auto media = m_files.media;
        auto probing = media->requestVideoProbe(std::move(entry), std::move(deviceId), std::move(rootId),
                                                  std::move(sessionId));
        co_return co_await std::move(probing);
    }
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack,
                                                 std::chrono::microseconds duration, RemoteEntry entry,
                                                 QString deviceId, VideoQuality quality, QString rootId,
                                                 QString sessionId, std::chrono::microseconds start) override {
        const auto media = m_files.media;
        auto starting = media->startVideoTranscode(audioTrack, duration, std::move(entry), std::move(deviceId),
                                                     quality, std::move(rootId), std::move(sessionId), start);
        co_return co_await std::move(starting);
    }
    QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId) override {
        const auto media = m_files.media;
        auto stopping = media->stopVideoTranscode(std::move(deviceId), std::move(rootId), std::move(sessionId));
        co_await std::move(stopping);
    }
    RelayPlaybackPolicy relayPlaybackPolicy() const override {
        // Without a link service the policy is default-constructed rather than an error.
        return m_service ? m_service->relayPlaybackPolicy() : RelayPlaybackPolicy{};
    }
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy() override {
        // The service pointer is copied into the frame, so it stays alive across the await even if
        // this peer goes meanwhile.
        const auto service = m_service;
        if (!service) {
            co_return RelayPlaybackPolicy{};
        }
        auto refreshing = service->refreshRelayPlaybackPolicy();
        co_return co_await std::move(refreshing);
    }
    TransportStats mediaTransportStats(const QString& deviceId) const override {
        if (!m_service) {
            return TransportStats{};
        }
        // Only the byte count and the relay flag of the service's figures are carried over into
        // this interface's own struct.
        const auto stats = m_service->mediaTransportStats(deviceId);
        return TransportStats{stats.bytes, stats.relay};
    }

  private:
    PeerFiles m_files;
    std::shared_ptr<P2pDataChannelService> m_service;
    std::shared_ptr<P2pMediaPeerRequests> m_media;
};

}  // namespace

// Each call makes a new peer over a copy of the given files.
std::shared_ptr<RemoteVideoPeer> RemoteVideoPeer::of(const PeerFiles& files) {
    return std::make_shared<ServiceVideoPeer>(files);
}

}  // namespace pelmar
