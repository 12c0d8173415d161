// The peer requests that the loopback proxies turn the players' HTTP reads into: media metadata
// and sessions, byte ranges of audio and video, HLS segments, and the reconnection of a peer.
// The peer service answers them over the data channel; the proxies see only this interface.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

#include <QCoroTask>

#include "bridge/remote_entry.h"

namespace pelmar {

class MediaPeerRequests {
  public:
    // What the serving device reports of an audio file or an opened media session.
    struct Metadata {
        QString title;
        QString artist = QStringLiteral("Unknown artist");
        QString album = QStringLiteral("Unknown album");
        std::chrono::milliseconds duration{0};
        QString format;
        qint64 size = 0;
        QString mimeType = QStringLiteral("application/octet-stream");
        QByteArray albumArt;
        std::optional<QString> albumArtMimeType;
        bool chunkedRangeTransport = false;  // ranges of up to 1 MiB come back in chunks
        std::optional<QString> sessionId;
    };
    // One answered range: the bytes, and whether they reach the end of the file.
    struct RangeBytes {
        QByteArray bytes;
        bool eof = false;
    };

    virtual ~MediaPeerRequests() = default;

    // Asks for an audio file's metadata and opens its media session on the serving device (which
    // may convert the file for playing first).
    virtual QCoro::Task<Metadata> requestMediaMetadata(RemoteEntry entry, QString providerDeviceId,
                                                       QString rootId, QString sessionId) = 0;
    // Opens a media session over the file as it is, without reading its tags.
    virtual QCoro::Task<Metadata> openMediaSession(RemoteEntry entry, QString providerDeviceId,
                                                   QString rootId, QString sessionId) = 0;
    virtual QCoro::Task<RangeBytes> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                      QString providerDeviceId, QString rootId,
                                                      qint64 sequence, QString sessionId) = 0;
    virtual QCoro::Task<RangeBytes> requestVideoRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                      QString deviceId, QString rootId, qint64 sequence,
                                                      QString sessionId, int priority = 100) = 0;
    virtual QCoro::Task<> closeMediaSession(QString providerDeviceId, QString sessionId) = 0;
    virtual QCoro::Task<> closeVideoSession(QString deviceId, QString rootId, QString sessionId) = 0;
    // One file of a transcode's HLS output ("index.m3u8" or "segment-NNNNNN.ts").
    virtual QCoro::Task<QByteArray> requestVideoSegment(QString name, QString deviceId, QString rootId,
                                                        QString sessionId) = 0;
    // Drops the peer connection to the device for the root, so the next request opens a new one.
    virtual QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> rootId) = 0;
};

// An unguessable URL token: 24 bytes of the system's secure random source in base64url without
// "=" (32 characters).
QString newMediaProxyToken();

}  // namespace pelmar
