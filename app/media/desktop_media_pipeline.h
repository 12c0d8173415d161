// The serving side of video and audio for peers: probing a shared video, HLS transcodes with their
// playlist and segments, seek thumbnails, embedded subtitles and AAC copies of audio that peers
// cannot play. Every session belongs to the peer that opened it: another peer naming the same id
// reaches nothing of it.
#pragma once

#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_media_pipeline.h"
#include "api/session_services.h"
#include "bridge/sync_core_bridge.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace pelmar {

class DesktopDocumentConversions;
class DesktopImageVariants;

// Pure pieces of a transcode, kept apart so their tables can be checked without running FFmpeg.
struct VideoTranscodePlan {
    int height = 480;
    QString bitrate, maxrate, bufsize;
    QString encoder = QStringLiteral("libx264");
    std::optional<qint64> audioTrack;
    qint64 startMs = 0;
    qint64 durationMs = 0;
    int threads = 1;
};

// The quality ladder: "1080p", "720p", anything else 480 lines.
VideoTranscodePlan videoQualityPlan(const QString& quality);
// min(maxThreads, max(1, floor(percent × processors ÷ 100))).
int videoTranscodeThreads(qint64 maxThreads, qint64 cpuPercentLimit, int processors);
// The encoder for a `hardwareAcceleration` setting, given which hardware encoders passed their
// test encode on this machine.
QString videoEncoderFor(const QString& hardwareAcceleration, bool nvenc, bool qsv, bool amf);
QStringList videoTranscodeArguments(const VideoTranscodePlan& plan, const QString& source,
                                    const QString& folder);
QString buildVideoVodPlaylist(qint64 durationMs);
// Deletes the least recently written session folders that do not fit under `limitBytes`; the
// folders in `kept` are never deleted and always count.
void trimVideoTranscodeCache(const QString& cacheFolder, qint64 limitBytes, const QSet<QString>& kept);

class DesktopMediaPipeline : public QObject, public P2pMediaPipeline {
    Q_OBJECT
  public:
    // The file a peer names: throws the resolution's own error when it is not shared or not found.
    using ResolveDownload = std::function<SyncCoreResolvedFile(const QString& rootId, const QString& path)>;

    DesktopMediaPipeline(QString supportFolder, ResolveDownload resolveDownload, QObject* parent = nullptr);
    ~DesktopMediaPipeline() override;

    // Peer operations. The asking peer is read from "_peer_device_id" (absent: the empty owner).
    QCoro::Task<QJsonObject> probeVideo(QJsonObject arguments) override;
    QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject arguments) override;
    QCoro::Task<QJsonObject> readVideoSegment(QJsonObject arguments) override;
    // "VIDEO_TRANSCODE_STOP": the asking peer's session only.
    QJsonObject stopVideoTranscode(const QJsonObject& arguments);
    // The file provider does not name the peer for audio copies: they are kept under the session
    // id alone.
    QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file, QString sessionId) override;
    // Ends the transcode of one peer's media session, forgets its file and deletes the audio copy
    // made for it (only that copy, never a file that merely lies in a folder of the same name).
    void closePeerMediaSession(const QString& peerDeviceId, const QString& sessionId) override;
    // Without a peer (a connection that ended, a close frame): that session id of every peer.
    void closeMediaSession(const QString& sessionId) override;

    // Image variants are made by their own part, in the same support folder.
    QCoro::Task<QJsonObject> createImageVariant(QString operation, QJsonObject arguments) override;
    DesktopImageVariants& images() const { return *m_images; }
    // Documents are probed and converted by their own part, whose sessions are read here too.
    QCoro::Task<QJsonObject> probeDocument(QJsonObject arguments) override;
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject arguments) override;
    QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject arguments) override;
    QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject arguments) override;
    void setSessionPublisher(SessionPublisher publisher) override;
    DesktopDocumentConversions& documents() const { return *m_documents; }

    std::optional<SyncCoreResolvedFile> mediaSession(const QString& owner, const QString& sessionId) const;
    std::optional<SyncCoreResolvedFile> peerMediaSession(const QString& peerDeviceId,
                                                         const QString& sessionId) const override {
        return mediaSession(peerDeviceId, sessionId);
    }
    int runningTranscodes() const { return static_cast<int>(m_transcodes.size()); }
    QString transcodeCacheFolder() const;
    QString sessionFolder(const QString& owner, const QString& sessionId) const;

  private:
    struct TranscodeSession {
        std::unique_ptr<QProcess> process;
        QString directory;
        quint64 generation = 0;
    };

    QCoro::Task<QJsonObject> createVideoAccessory(QString key, QString name);
    QCoro::Task<void> waitForPlayableHlsPlaylist(QString key, quint64 generation);
    QCoro::Task<void> waitForFile(QString key, quint64 generation, QString file);
    void endVideoTranscode(const QString& key);
    // The session's process, or none when it was stopped or replaced meanwhile.
    QProcess* liveProcess(const QString& key, quint64 generation) const;

    QString m_supportFolder;
    ResolveDownload m_resolveDownload;
    QHash<QString, SyncCoreResolvedFile> m_mediaSessions;
    QHash<QString, std::shared_ptr<TranscodeSession>> m_transcodes;
    QSet<QString> m_startingTranscodes;  // a slot taken by a start that has not registered yet
    // Starts under way per session, and the close that came while one was (a number from
    // m_closeSerial, later than the serial the start saw when it began).
    QHash<QString, int> m_startsInFlight;
    QHash<QString, quint64> m_closedWhileStarting;
    quint64 m_closeSerial = 0;
    QHash<QString, QString> m_audioCopies;
    quint64 m_nextGeneration = 1;
    std::unique_ptr<DesktopImageVariants> m_images;
    std::unique_ptr<DesktopDocumentConversions> m_documents;
};

// This PC's file provider with its media pipeline in the provider's support folder (by default the
// folder of the sync index, where "media-tools.json" lies). The pipeline resolves the files peers
// name through the provider, with its folder checks, and the sessions it opens are read in ranges
// through the provider's table.
std::shared_ptr<DesktopP2pFileProvider> createDesktopFileProvider(
    std::shared_ptr<SyncCoreBridge> syncCore, QString deviceId,
    DesktopP2pFileProvider::BackupFolder backupFolder, DesktopP2pFileProvider::BackupRefresh backupRefresh,
    std::optional<QString> supportFolder = std::nullopt);
// The signed-in session's factory of that provider.
std::function<std::shared_ptr<SessionFileProvider>(FileProviderArguments)> desktopFileProviderFactory();

}  // namespace pelmar
