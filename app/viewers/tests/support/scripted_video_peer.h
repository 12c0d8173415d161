// The video player's peer as the tests script it: every request goes on to the real peer service,
// except what a test sets here: the transport figures and relay allowance it reports, and opens of
// transcodes that fail.
#pragma once

#include <QJsonObject>
#include <optional>

#include "peer/p2p_errors.h"
#include "viewers/remote_video_peer.h"

namespace pelmar::testing {

// The script fields are read on each call, so a test may change them between requests; a field
// left empty passes that call to the real peer.
class ScriptedVideoPeer : public RemoteVideoPeer {
  public:
    explicit ScriptedVideoPeer(std::shared_ptr<RemoteVideoPeer> real) : m_real(std::move(real)) {}

    std::shared_ptr<MediaPeerRequests> media() override { return m_real->media(); }
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                       QString sessionId) override {
        return m_real->requestVideoProbe(std::move(entry), std::move(deviceId), std::move(rootId),
                                         std::move(sessionId));
    }
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack, std::chrono::microseconds duration,
                                                 RemoteEntry entry, QString deviceId, VideoQuality quality,
                                                 QString rootId, QString sessionId,
                                                 std::chrono::microseconds startPosition) override {
        // Every start is counted, including those made to fail; the failure is raised inside the
        // coroutine, so it comes out of the task the call returns.
        ++transcodeStarts;
        if (failingStarts > 0) {
            --failingStarts;
            throw P2pException(QStringLiteral("transcode_failed"), QStringLiteral("The transcode did not start."));
        }
        auto starting = m_real->startVideoTranscode(audioTrack, duration, std::move(entry), std::move(deviceId),
                                                    quality, std::move(rootId), std::move(sessionId), startPosition);
        co_return co_await std::move(starting);
    }
    QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId) override {
        return m_real->stopVideoTranscode(std::move(deviceId), std::move(rootId), std::move(sessionId));
    }
    // A set policy replaces both the current policy and the refreshed one.
    RelayPlaybackPolicy relayPlaybackPolicy() const override { return policy ? *policy : m_real->relayPlaybackPolicy(); }
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy() override {
        // Refreshes are counted whether or not a policy is set.
        ++policyRefreshes;
        if (policy) {
            co_return *policy;
        }
        auto refreshing = m_real->refreshRelayPlaybackPolicy();
        co_return co_await std::move(refreshing);
    }
    // A set value is reported for every device id.
    TransportStats mediaTransportStats(const QString& deviceId) const override {
        return stats ? *stats : m_real->mediaTransportStats(deviceId);
    }

    std::optional<TransportStats> stats;
    std::optional<RelayPlaybackPolicy> policy;
    // The next this many transcode starts fail.
    int failingStarts = 0;
    // Counts every start asked for, the failing ones included.
    int transcodeStarts = 0;
    int policyRefreshes = 0;

  private:
    std::shared_ptr<RemoteVideoPeer> m_real;
};

}  // namespace pelmar::testing
