// Media, documents and text of another device over the peer link. Requesting side: the operations
// of players, viewers and the text editor (sessions, probes, transcodes, conversions) as requests of
// the file protocol, and their byte ranges with the waiting ranges they own. Answering side: every
// range request joins one queue for all peers, at most four served at once, replies kept for a
// repeat, and the frames that close a playback, document or text session. It registers the range
// and session-closing frames with the link and, when a session ends, fails its waiting ranges and
// closes the media sessions the peer opened over it.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/remote_entry.h"
#include "files/p2p_media_ranges.h"
#include "files/remote_document_metadata.h"
#include "files/remote_text_metadata.h"
#include "files/video_stream.h"
#include "peer/frame_handlers.h"
#include "peer/link_session.h"

namespace pelmar {

class RemoteFileProtocol;

class RemoteMedia : public QObject {
    Q_OBJECT
  public:
    // Registers its frame types and its clean-up in `frames`; asks and answers through `requests`
    // (its sessions and this PC's provider), which must outlive it.
    RemoteMedia(FrameHandlers& frames, RemoteFileProtocol& requests, QObject* parent = nullptr);
    ~RemoteMedia() override;

    // Answering side: every range request joins one queue for all peers; at most four are served
    // at once, highest priority first.
    void enqueueMediaRange(LinkSessionPointer session, QJsonObject frame);
    // How the bytes of a range are read (tests hold reads back with their own); by default one
    // open, seek and read of the file.
    using MediaRangeReader =
        std::function<QCoro::Task<QByteArray>(QString path, qint64 offset, qint64 length)>;
    void useMediaRangeReader(MediaRangeReader reader) { m_rangeReader = std::move(reader); }
    int mediaRangesInFlight() const { return m_rangesInFlight; }
    int queuedMediaRanges() const { return m_rangeQueue.size(); }
    int cachedMediaRangeReplies() const { return m_rangeReplies.size(); }

    // Requesting side: the operations of players, viewers and the text editor.
    QCoro::Task<RemoteMediaMetadata> openMediaSession(RemoteEntry entry, QString deviceId, QString rootId,
                                                      QString sessionId);
    QCoro::Task<RemoteMediaMetadata> requestMediaMetadata(RemoteEntry entry, QString deviceId, QString rootId,
                                                          QString sessionId);
    QCoro::Task<MediaRangeResponse> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                      QString deviceId, QString rootId, qint64 sequence,
                                                      QString sessionId);
    QCoro::Task<> closeMediaSession(QString deviceId, QString sessionId);
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                       QString sessionId);
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack,
                                                 std::chrono::microseconds duration, RemoteEntry entry,
                                                 QString deviceId, VideoQuality quality, QString rootId,
                                                 QString sessionId, std::chrono::microseconds startPosition);
    QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId);
    QCoro::Task<QByteArray> requestVideoSegment(QString name, QString deviceId, QString rootId,
                                                QString sessionId);
    QCoro::Task<MediaRangeResponse> requestVideoRange(
        RemoteEntry entry, qint64 length, qint64 offset, QString deviceId, QString rootId, qint64 sequence,
        QString sessionId, std::optional<int> priority = p2p_ranges::kVideoPriority);
    QCoro::Task<> closeVideoSession(QString deviceId, QString rootId, QString sessionId);
    QCoro::Task<RemoteDocumentMetadata> requestDocumentProbe(bool canDownload, bool canPrint,
                                                             RemoteEntry entry, QString deviceId,
                                                             QString rootId, QString sessionId);
    QCoro::Task<DocumentConversionStatus> startDocumentConversion(RemoteEntry entry, QString jobId,
                                                                  QString deviceId, QString rootId,
                                                                  QString sessionId);
    QCoro::Task<DocumentConversionStatus> documentConversionStatus(QString jobId, QString deviceId);
    QCoro::Task<> cancelDocumentConversion(QString jobId, QString deviceId);
    QCoro::Task<MediaRangeResponse> requestDocumentRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                         QString deviceId, QString rootId, qint64 sequence,
                                                         QString sessionId);
    QCoro::Task<> closeDocumentSession(QString deviceId, QString sessionId);
    QCoro::Task<RemoteTextMetadata> requestTextProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                     QString sessionId);
    QCoro::Task<MediaRangeResponse> requestTextRange(QString fileId, std::optional<QString> fileVersion,
                                                     qint64 length, qint64 offset, QString deviceId,
                                                     QString rootId, qint64 sequence, QString sessionId);
    QCoro::Task<> closeTextSession(QString deviceId, QString sessionId);

    // Replies to range requests, as the receiver hands them on.
    void completeMediaRangeResponse(const LinkSessionPointer& session, const QJsonObject& frame);
    void acceptMediaRangeResponseChunk(const LinkSessionPointer& session, const QJsonObject& frame);
    // How long a range request waits for its reply (20 s unless a test shortens it).
    void useMediaRangeWait(std::chrono::milliseconds wait) { m_rangeWait = wait; }
    int pendingMediaRangeCount() const { return static_cast<int>(m_pendingRanges.size()); }


    // Closes the device's session of that scope so that the next request opens a new one.
    QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> scope);

  private:
    void drainMediaRangeQueue();
    QCoro::Task<> serveMediaRange(LinkSessionPointer session, QJsonObject frame);
    // One frame, or "MEDIA_RANGE_RESPONSE_CHUNK" frames with back-pressure; nothing once the session
    // or its channel is gone.
    QCoro::Task<> sendMediaRangeResponse(LinkSessionPointer session, QJsonObject frame);
    // "MEDIA_SESSION_CLOSE", "VIDEO_SESSION_STOP", "DOCUMENT_SESSION_CLOSE", "TEXT_SESSION_CLOSE": only
    // a session that this connection opened is closed.
    void handleMediaSessionClose(const LinkSessionPointer& session, const QJsonObject& frame);

    struct PendingRange;
    enum class RangeKind { media, video, document, text };
    QCoro::Task<MediaRangeResponse> requestRange(RangeKind kind, QString fileId,
                                                 std::optional<QString> fileVersion, qint64 length,
                                                 qint64 offset, QString deviceId, QString rootId,
                                                 qint64 sequence, QString sessionId,
                                                 std::optional<int> priority);
    QCoro::Task<MediaRangeResponse> awaitRange(std::shared_ptr<PendingRange> pending);
    QCoro::Task<> runMediaRange(PrioritizedMediaRequest request);
    // The open session of a device and folder, without opening one.
    LinkSessionPointer openFileSession(const QString& deviceId, const QString& rootId);
    void sendSessionClose(const QString& type, const QString& deviceId, const QString& rootId,
                          const QString& sessionId);
    // A connection ended: its waiting ranges fail with `error`, its chunk buffers and kept replies go.
    void invalidateMediaRanges(const QString& connectionId, const P2pException& error);
    // A session ended: the media sessions its peer opened over it close with the provider.
    void closePeerMediaSessions(const LinkSession& session);
    void rememberMediaSessionRoot(const QString& deviceId, const QString& sessionId, const QString& rootId);

    RemoteFileProtocol& m_requests;
    MediaRangeQueue m_rangeQueue;
    int m_rangesInFlight = 0;
    MediaRangeReplyCache m_rangeReplies;
    MediaRangeReader m_rangeReader;
    QHash<QString, std::shared_ptr<PendingRange>> m_pendingRanges;  // "session_id:sequence"
    MediaRangeChunkAssembler m_rangeChunks;
    QHash<QString, QString> m_mediaSessionRoots;  // device id + ":" + session id -> root it was opened in
    std::chrono::milliseconds m_rangeWait = p2p_ranges::kRangeWait;
};

}  // namespace pelmar
