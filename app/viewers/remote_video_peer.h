// What the video player asks of the device that holds the video and of the peer service: the probe,
// transcodes, segments and ranges, the session's end, and the relay allowance and transport figures.
// `of` forwards to the peer service; tests hand in their own to script answers.
#pragma once

#include <QJsonObject>
#include <chrono>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "api/relay_records.h"
#include "bridge/remote_entry.h"
#include "files/video_stream.h"
#include "media/media_peer_requests.h"

namespace pelmar {

struct PeerFiles;

class RemoteVideoPeer {
  public:
    struct TransportStats {
        qint64 bytes = 0;
        bool relay = false;
    };

    virtual ~RemoteVideoPeer() = default;

    // The requests the loopback proxies, the subtitle ranges and the segments go through.
    virtual std::shared_ptr<MediaPeerRequests> media() = 0;
    virtual QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId,
                                                               QString rootId, QString sessionId) = 0;
    virtual QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack,
                                                         std::chrono::microseconds duration, RemoteEntry entry,
                                                         QString deviceId, VideoQuality quality, QString rootId,
                                                         QString sessionId,
                                                         std::chrono::microseconds startPosition) = 0;
    virtual QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId) = 0;
    virtual RelayPlaybackPolicy relayPlaybackPolicy() const = 0;
    virtual QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy() = 0;
    virtual TransportStats mediaTransportStats(const QString& deviceId) const = 0;

    // The peer service's own operations; the service lives as long as the answer.
    static std::shared_ptr<RemoteVideoPeer> of(const PeerFiles& files);
};

}  // namespace pelmar
