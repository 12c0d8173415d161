/*
 * Adapts RemoteMedia to the MediaPeerRequests interface. Each method starts the matching
 * RemoteMedia call with the same arguments, awaits it and returns the result converted by one of
 * the two fromRemote overloads. Any exception thrown by the RemoteMedia call passes through the
 * co_await to the caller unchanged.
 */
#include "media/p2p_media_peer_requests.h"

#include "files/p2p_media_ranges.h"
#include "files/remote_media.h"

namespace pelmar {

namespace {

// Copies the remote metadata field by field. Absent album art becomes an empty QByteArray, and the
// session id is the one the caller asked with, not one from the remote record.
MediaPeerRequests::Metadata fromRemote(const RemoteMediaMetadata& remote, const QString& sessionId) {
    MediaPeerRequests::Metadata metadata;
    metadata.title = remote.title;
    metadata.artist = remote.artist;
    metadata.album = remote.album;
    metadata.duration = remote.duration;
    metadata.format = remote.format;
    metadata.size = remote.size;
    metadata.mimeType = remote.mimeType;
    metadata.albumArt = remote.albumArt.value_or(QByteArray());
    metadata.albumArtMimeType = remote.albumArtMimeType;
    metadata.chunkedRangeTransport = remote.chunkedRangeTransport;
    metadata.sessionId = sessionId;
    return metadata;
}

// A range answer keeps only its bytes and the end-of-file flag.
MediaPeerRequests::RangeBytes fromRemote(const MediaRangeResponse& remote) {
    return MediaPeerRequests::RangeBytes{remote.bytes, remote.eof};
}

}  // namespace

QCoro::Task<MediaPeerRequests::Metadata> P2pMediaPeerRequests::requestMediaMetadata(RemoteEntry entry,
                                                                                    QString providerDeviceId,
                                                                                    QString rootId,
                                                                                    QString sessionId) {
    // The task is held in a local and then awaited as an rvalue, the form every method here
    // follows.
    auto asking = m_service.requestMediaMetadata(entry, providerDeviceId, rootId, sessionId);
    const RemoteMediaMetadata remote = co_await std::move(asking);
    co_return fromRemote(remote, sessionId);
}

QCoro::Task<MediaPeerRequests::Metadata> P2pMediaPeerRequests::openMediaSession(RemoteEntry entry,
                                                                                QString providerDeviceId,
                                                                                QString rootId,
                                                                                QString sessionId) {
    auto opening = m_service.openMediaSession(entry, providerDeviceId, rootId, sessionId);
    const RemoteMediaMetadata remote = co_await std::move(opening);
    co_return fromRemote(remote, sessionId);
}

QCoro::Task<MediaPeerRequests::RangeBytes> P2pMediaPeerRequests::requestMediaRange(
    RemoteEntry entry, qint64 length, qint64 offset, QString providerDeviceId, QString rootId,
    qint64 sequence, QString sessionId) {
    auto reading =
        m_service.requestMediaRange(entry, length, offset, providerDeviceId, rootId, sequence, sessionId);
    const MediaRangeResponse remote = co_await std::move(reading);
    co_return fromRemote(remote);
}

QCoro::Task<MediaPeerRequests::RangeBytes> P2pMediaPeerRequests::requestVideoRange(
    RemoteEntry entry, qint64 length, qint64 offset, QString deviceId, QString rootId, qint64 sequence,
    QString sessionId, int priority) {
    // The priority is handed through untouched; only video ranges carry one.
    auto reading =
        m_service.requestVideoRange(entry, length, offset, deviceId, rootId, sequence, sessionId, priority);
    const MediaRangeResponse remote = co_await std::move(reading);
    co_return fromRemote(remote);
}

QCoro::Task<> P2pMediaPeerRequests::closeMediaSession(QString providerDeviceId, QString sessionId) {
    auto closing = m_service.closeMediaSession(providerDeviceId, sessionId);
    co_await std::move(closing);
}

QCoro::Task<> P2pMediaPeerRequests::closeVideoSession(QString deviceId, QString rootId, QString sessionId) {
    auto closing = m_service.closeVideoSession(deviceId, rootId, sessionId);
    co_await std::move(closing);
}

QCoro::Task<QByteArray> P2pMediaPeerRequests::requestVideoSegment(QString name, QString deviceId,
                                                                  QString rootId, QString sessionId) {
    auto fetching = m_service.requestVideoSegment(name, deviceId, rootId, sessionId);
    // The segment's bytes are returned as RemoteMedia delivered them, with no mapping.
    co_return co_await std::move(fetching);
}

QCoro::Task<> P2pMediaPeerRequests::reconnectPeer(QString deviceId, std::optional<QString> rootId) {
    // The ids are moved into the call, since this coroutine does not use them again.
    auto reconnecting = m_service.reconnectPeer(std::move(deviceId), std::move(rootId));
    co_await std::move(reconnecting);
}

}  // namespace pelmar
