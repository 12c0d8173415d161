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
#include "viewers/playback_clock.h"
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
    static constexpr std::chrono::milliseconds kTickInterval{2000};
    static constexpr std::chrono::seconds kStallLimit{12};
    static constexpr std::chrono::seconds kSteadyProgress{20};
    static constexpr int kMaxRestarts = 3;
    static constexpr std::chrono::milliseconds kThumbnailDelay{250};
    static constexpr std::chrono::seconds kNoticeTime{5};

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
        // The time and timers of the supervision; by default the event loop's.
        std::shared_ptr<PlaybackClock> clock;
    };

    // A relay-allowance notice: the sentence and the remaining size ("900MB").
    struct Notice {
        QString sentence;
        QString remaining;
        // The whole text: the sentence, "남은 용량" and the size.
        QString text() const;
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
    // Plays the video from `position` on its own timeline: a seek of the player, or a new transcode
    // that starts there.
    QCoro::Task<> commitSeek(std::chrono::microseconds position);
    // The slider is dragged over `position`: shown at once, and a thumbnail asked for after 250 ms
    // when the serving device has FFmpeg (only the newest request counts).
    void previewSeek(std::chrono::microseconds position);
    // Pause, or play; a transcode that showed no progress for over 10 s restarts where it stands.
    void togglePlayback();
    // Takes the playback down and opens it again where it last started.
    void retryPlayback();
    // A new playback of the current video at its position in another quality, or with another audio
    // track (which only a transcode carries).
    QCoro::Task<> changeQuality(VideoQuality quality);
    QCoro::Task<> changeAudioTrack(qint64 track);
    // Ends the transcode and starts a new one at `position`, no later than 1 s before the end.
    QCoro::Task<> restartTranscodeAt(std::chrono::microseconds position);

    // --- supervision (the ticks call these every 2 s)
    void checkPlaybackHealth();
    QCoro::Task<> recoverTranscodedPlayback();
    QCoro::Task<> updateTransportStats();
    // Runs a task nobody awaits; its failure is logged.
    void launch(QCoro::Task<> task, const QString& what);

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
    PlaybackClock& clock() const { return *m_clock; }
    bool userWantsPlay() const { return m_userWantsPlay; }
    bool recovering() const { return m_recovering; }
    int restartCount() const { return m_restartCount; }
    const std::optional<std::chrono::microseconds>& previewPosition() const { return m_previewPosition; }
    const QByteArray& seekThumbnail() const { return m_seekThumbnail; }
    const QByteArray& transitionFrame() const { return m_transitionFrame; }
    qint64 bitrate() const { return m_bitrate; }
    bool relayed() const { return m_relayed; }
    qint64 sessionBytes() const { return m_sessionBytes; }
    int warnedLevel() const { return m_warnedLevel; }
    // The relay-allowance notice while it is shown (5 s).
    const std::optional<Notice>& notice() const { return m_notice; }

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
    // Whole "MB" below 1 GiB, else "GB" with one decimal: "900MB", "1.5GB".
    static QString friendlyDataSize(qint64 bytes);
    // Why playback stopped when the relay allowance ran out.
    static QString allowanceText();
    // How much of the relay allowance is used: 100, 90, 70 or 0.
    static int relayLevel(bool relayed, qint64 used, qint64 quota);
    // "영상 연결을 자동으로 복구하지 못했습니다. ..."
    static QString recoveryFailedText();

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
    void startTicks();
    void stopTicks();
    // The end-of-video test of the listener; true when it moved on.
    bool advanceIfEnded(QMediaPlayer& player);
    bool advanceIfSourceTimelineEnded();
    void showNotice(Notice notice);
    QCoro::Task<> fetchThumbnail(qint64 generation, qint64 seconds);
    // A direct playback whose player failed shows the failure with the retry button.
    void showPlayerError();
    void notify() { emit changed(); }

    Options m_options;
    std::shared_ptr<PlaybackClock> m_clock;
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
    PlaybackClock::TimePoint m_lastProgressTime;
    std::chrono::microseconds m_maxAbsolutePosition{0};
    bool m_recovering = false;
    int m_restartCount = 0;
    std::optional<PlaybackClock::TimePoint> m_lastRestartTime;
    struct Published {
        PlaybackClock::TimePoint at;
        bool playing = false;
        int processing = 0;
    };
    std::optional<Published> m_lastPublished;
    qint64 m_sessionBytes = 0;
    std::optional<qint64> m_baselineBytes;
    qint64 m_lastSampleBytes = 0;
    std::optional<PlaybackClock::TimePoint> m_lastSampleTime;
    qint64 m_bitrate = 0;
    bool m_relayed = false;
    std::optional<PlaybackClock::TimePoint> m_lastRepaint;
    int m_warnedLevel = 0;
    std::optional<Notice> m_notice;
    std::optional<std::chrono::microseconds> m_previewPosition;
    QByteArray m_seekThumbnail;
    qint64 m_thumbnailGeneration = 0;
    QByteArray m_transitionFrame;
    std::unique_ptr<PlaybackClock::Timer> m_statsTimer;
    std::unique_ptr<PlaybackClock::Timer> m_healthTimer;
    std::unique_ptr<PlaybackClock::Timer> m_thumbnailTimer;
    std::unique_ptr<PlaybackClock::Timer> m_noticeTimer;
    std::unique_ptr<PlaybackClock::Timer> m_recoveryTimer;

    QList<SubtitleCue> m_subtitleCues;
    // Only the newest subtitle load for the current video may set the cues.
    qint64 m_subtitleGeneration = 0;
    // Ranges of subtitle files are numbered across every file chosen in this playback: a range is
    // known by its session and number on both ends (a pending one is joined, an answered one is
    // replayed), so a new choice must not reuse the numbers of one still on its way.
    qint64 m_nextSubtitleRange = 0;
};

}  // namespace pelmar
