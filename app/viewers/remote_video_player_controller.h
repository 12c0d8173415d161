// One viewing of videos that lie on another device, with the playlist around the chosen one. An open
// reads the stored resume position, probes the video, chooses direct play through the loopback media
// proxy or a transcode through the loopback HLS proxy (by quality, the serving device's FFmpeg and the
// relay allowance), starts the platform player, and hands the media session to this playback. A
// take-down saves the resume position and ends the player, the proxies and the remote session.
//
// The screen shows it and lets it go on leaving: `leave` starts the take-down, which holds the
// controller (and with it player and proxies) until it ends, whatever happened to the screen.
// Runs on the application's event loop; tells its listeners (`changed`) of every change.
#pragma once

#include <QList>
#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/remote_entry.h"
#include "files/video_stream.h"
#include "viewers/play_history_store.h"
#include "viewers/remote_video_peer.h"
#include "viewers/subtitle_parser.h"

class QAudioOutput;
class QVideoSink;

namespace pelmar {

class MediaStreamProxy;
class PelmarAudioHandler;
class VideoHlsProxy;

class RemoteVideoPlayerController : public QObject,
                                    public std::enable_shared_from_this<RemoteVideoPlayerController> {
    Q_OBJECT

  public:
    static constexpr std::chrono::seconds kPlayerLoadLimit{30};
    static constexpr qint64 kDataSavingBelowBytes = 536'870'912;
    static constexpr qint64 kSubtitleLimitBytes = 2'097'152;
    static constexpr qint64 kSubtitleRangeBytes = 262'144;

    struct Options {
        std::shared_ptr<RemoteVideoPeer> peer;
        QString providerDeviceId;
        QString rootId;
        RemoteEntry entry;
        QList<RemoteEntry> playlist;
        std::optional<int> initialIndex;
        QList<RemoteEntry> subtitleCandidates;
        // Holds "video-play-history.json"; by default the application support folder.
        QString supportFolder;
        // The media session's handler; by default the process's.
        PelmarAudioHandler* audioHandler = nullptr;
        std::chrono::milliseconds playerLoadLimit = kPlayerLoadLimit;
    };

    static std::shared_ptr<RemoteVideoPlayerController> create(Options options);
    ~RemoteVideoPlayerController() override;

    // Chooses the playlist and the current video and starts the first open.
    void start();
    // The screen went away: the playback is taken down in the background.
    void leave();

    // Opens the current video; true when it plays. A failure ends in `errorText`.
    QCoro::Task<bool> open(std::optional<std::chrono::microseconds> startAt = std::nullopt);
    // Takes the current playback down: resume position, player, proxies, remote session.
    QCoro::Task<> disposePlayback();
    // Fails with "playback_cancelled" once the screen has gone.
    void ensurePlaybackActive() const;

    // The playlist moves: to the next video, or back (restarting the current one past its first 2 s).
    void nextVideo();
    void previousVideo();
    // One back in the playlist, whatever the position (the failure column's move).
    void previousInPlaylist();
    // Plays the video from `position` on its own timeline.
    QCoro::Task<> commitSeek(std::chrono::microseconds position);
    void togglePlayback();
    // Takes the playback down and opens it again where it last started.
    void retryPlayback();

    // --- subtitles
    // The candidates named after the current video that are ".srt" or ".vtt".
    QList<RemoteEntry> matchingSubtitles() const;
    // A subtitle file of the menu; none clears the cues.
    QCoro::Task<> loadSubtitle(std::optional<RemoteEntry> file);
    // A subtitle stream of the video, extracted by the serving device; none clears the cues.
    QCoro::Task<> loadInternalSubtitle(std::optional<qint64> trackIndex);
    std::optional<QString> subtitleAt(std::chrono::microseconds position) const;

    // --- state
    const QList<RemoteEntry>& playlist() const { return m_playlist; }
    int playlistIndex() const { return m_playlistIndex; }
    const RemoteEntry& currentVideo() const { return m_playlist[m_playlistIndex]; }
    const QString& activeSessionId() const { return m_activeSessionId; }
    VideoQuality selectedQuality() const { return m_selectedQuality; }
    VideoQuality effectiveQuality() const { return m_effectiveQuality; }
    std::optional<qint64> audioTrack() const { return m_audioTrack; }
    const std::optional<RemoteVideoMetadata>& metadata() const { return m_metadata; }
    QMediaPlayer* player() const { return m_player; }
    QVideoSink* videoSink() const { return m_sink; }
    MediaStreamProxy* mediaProxy() const { return m_mediaProxy.get(); }
    VideoHlsProxy* hlsProxy() const { return m_hlsProxy.get(); }
    std::chrono::microseconds timelineOffset() const { return m_timelineOffset; }
    std::chrono::microseconds lastStartAt() const { return m_lastStartAt; }
    bool loading() const { return m_loading; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    bool relayQuotaExceeded() const { return m_relayQuotaExceeded; }
    bool busy() const { return m_busy; }
    bool disposed() const { return m_disposed; }
    bool wakeLockHeld() const { return m_wakeLockHeld; }
    bool finished() const { return m_finished; }
    const QList<SubtitleCue>& subtitleCues() const { return m_subtitleCues; }
    // Where the playback is on the video's own timeline: the offset plus the player's position.
    std::chrono::microseconds absolutePosition() const;
    // The metadata's duration, else the player's from the offset on.
    std::chrono::microseconds totalDuration() const;
    const VideoPlayHistoryStore& history() const { return m_history; }

    // "video-<hash of the entry>-<epoch microseconds>".
    static QString newSessionId(const RemoteEntry& entry);
    // The MIME type of a direct playback by the name's extension.
    static QString videoMime(const QString& name);
    // The text shown for a failure.
    static QString videoPlaybackError(const std::exception_ptr& failure);
    // The quality `auto` stands for.
    static VideoQuality resolveQuality(VideoQuality selected, const RemoteVideoMetadata& metadata, bool dataSaving);
    // The height tier a transcode is asked for.
    static VideoQuality transcodeQuality(VideoQuality effective, const RemoteVideoMetadata& metadata);
    // Data saving by the relay policy: "throttle", or less than 512 MiB of the allowance left.
    static bool dataSavingFor(const RelayPlaybackPolicy& policy);

  signals:
    void changed();

  private:
    explicit RemoteVideoPlayerController(Options options);

    QCoro::Task<> waitForPlayer(QMediaPlayer* player);
    QCoro::Task<> resumeAt(QMediaPlayer* player, std::chrono::microseconds position);
    QCoro::Task<> move(int step);
    QCoro::Task<> runTransition(std::function<QCoro::Task<>()> action);
    void syncVideoWakeLock();
    void releaseWakeLock();
    void attachMediaSession();
    void notify() { emit changed(); }

    Options m_options;
    std::shared_ptr<RemoteVideoPeer> m_peer;
    PelmarAudioHandler* m_handler;
    VideoPlayHistoryStore m_history;
    QList<RemoteEntry> m_playlist;
    int m_playlistIndex = 0;
    QString m_activeSessionId;
    VideoQuality m_selectedQuality = VideoQuality::automatic;
    VideoQuality m_effectiveQuality = VideoQuality::original;
    std::optional<qint64> m_audioTrack;
    std::optional<RemoteVideoMetadata> m_metadata;
    QPointer<QMediaPlayer> m_player;
    QAudioOutput* m_audioOutput = nullptr;
    QVideoSink* m_sink;
    std::shared_ptr<MediaStreamProxy> m_mediaProxy;
    std::shared_ptr<VideoHlsProxy> m_hlsProxy;
    std::chrono::microseconds m_timelineOffset{0};
    std::chrono::microseconds m_lastStartAt{0};
    bool m_loading = true;
    std::optional<QString> m_errorText;
    bool m_relayQuotaExceeded = false;
    bool m_busy = false;
    bool m_disposed = false;
    bool m_wakeLockHeld = false;
    bool m_holdFrames = false;

    // Supervision.
    bool m_finished = false;
    bool m_userWantsPlay = true;
    std::chrono::microseconds m_lastProgressedPosition{0};
    std::chrono::microseconds m_maxAbsolutePosition{0};
    struct Published {
        std::chrono::steady_clock::time_point at;
        bool playing = false;
        int processing = 0;
    };
    std::optional<Published> m_lastPublished;

    QList<SubtitleCue> m_subtitleCues;
    // Only the newest subtitle load for the current video may set the cues.
    qint64 m_subtitleGeneration = 0;
    // Ranges of subtitle files are numbered across every file chosen in this playback: a range is
    // known by its session and number on both ends (a pending one is joined, an answered one is
    // replayed), so a new choice must not reuse the numbers of one still on its way.
    qint64 m_nextSubtitleRange = 0;
};

}  // namespace pelmar
