// Another device's media as the loopback proxies see it: every call goes to `RemoteMedia` unchanged,
// its records mapped to the proxies' own.
#pragma once

#include "media/media_peer_requests.h"

namespace pelmar {

// A forward declaration is enough, because the class holds only a reference.
class RemoteMedia;

class P2pMediaPeerRequests : public MediaPeerRequests {
  public:
    // Keeps a reference, not ownership: the RemoteMedia must outlive this object and every task it
    // has started.
    explicit P2pMediaPeerRequests(RemoteMedia& media) : m_service(media) {}

    QCoro::Task<Metadata> requestMediaMetadata(RemoteEntry entry, QString providerDeviceId, QString rootId,
                                               QString sessionId) override;
    QCoro::Task<Metadata> openMediaSession(RemoteEntry entry, QString providerDeviceId, QString rootId,
                                           QString sessionId) override;
    QCoro::Task<RangeBytes> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset,
                                              QString providerDeviceId, QString rootId, qint64 sequence,
                                              QString sessionId) override;
    QCoro::Task<RangeBytes> requestVideoRange(RemoteEntry entry, qint64 length, qint64 offset,
                                              QString deviceId, QString rootId, qint64 sequence,
                                              QString sessionId, int priority) override;
    QCoro::Task<> closeMediaSession(QString providerDeviceId, QString sessionId) override;
    QCoro::Task<> closeVideoSession(QString deviceId, QString rootId, QString sessionId) override;
    QCoro::Task<QByteArray> requestVideoSegment(QString name, QString deviceId, QString rootId,
                                                QString sessionId) override;
    QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> rootId) override;

  private:
    // Every call is forwarded here; nothing else is stored, so the object keeps no state of its
    // own between calls.
    RemoteMedia& m_service;
};

}  // namespace pelmar
