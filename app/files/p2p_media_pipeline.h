// What the file provider hands to the media pipeline: image variants, audio copies, video probes and
// transcodes, document probes and conversions, and the end of a media session. The media
// subsystem implements it; the provider only routes requests to it.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

#include "bridge/sync_core_bridge.h"

namespace pelmar {

class P2pMediaPipeline {
  public:
    virtual ~P2pMediaPipeline() = default;

    // An AAC copy of an audio file that peers cannot play as it is: the same hash, the copy's path
    // and size.
    virtual QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file,
                                                             QString sessionId) = 0;
    // "IMAGE_THUMBNAIL_REQUEST" and "IMAGE_PREVIEW_REQUEST".
    virtual QCoro::Task<QJsonObject> createImageVariant(QString operation, QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> probeVideo(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> readVideoSegment(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> probeDocument(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject arguments) = 0;
    virtual QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject arguments) = 0;
    // Stops the session's transcode and conversions and deletes its transcoded copy.
    virtual void closeMediaSession(const QString& sessionId) = 0;
    // "VIDEO_TRANSCODE_STOP" from one peer: a pipeline that keeps sessions per peer ends only that
    // peer's session of the id, so one device cannot stop another's playback.
    virtual void closePeerMediaSession(const QString& peerDeviceId, const QString& sessionId) {
        (void)peerDeviceId;
        closeMediaSession(sessionId);
    }
    // Sessions that the pipeline opens or ends later on its own (a conversion that became ready or
    // was cancelled): the provider enters the file for range serving under the connection named in
    // the request's arguments, or withdraws it when there is none.
    using SessionPublisher = std::function<void(const QJsonObject& requestArguments, const QString& sessionId,
                                                std::optional<SyncCoreResolvedFile> file)>;
    virtual void setSessionPublisher(SessionPublisher publisher) { (void)publisher; }
    // The file that a peer's session opened by the pipeline (a video or document probe) reads in
    // ranges; none when the pipeline keeps no such session.
    virtual std::optional<SyncCoreResolvedFile> peerMediaSession(const QString& peerDeviceId,
                                                                 const QString& sessionId) const {
        (void)peerDeviceId;
        (void)sessionId;
        return std::nullopt;
    }
};

}  // namespace pelmar
