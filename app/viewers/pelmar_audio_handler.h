// The process's one audio player and media-session handler. It plays the music queue (its own queue
// of URL sources with repeat and shuffle) and publishes its state; it lends that session to a video
// screen, whose play, pause, seek, stop, previous and next actions then drive the video instead, and
// whose later reports count only while it still owns the session. It outlives every screen: music
// goes on after its screen closes. No operating-system media session is connected on this platform;
// the published state serves the application's own screens (and tests).
//
// Each track plays in a player of its own that lives on a thread of its own: the handler sends it
// commands and keeps what it last reported. Leaving a track ends its player on that thread. Taking
// down a player's pipeline can wait on the pipeline's own threads, and Debian 12's GStreamer (1.22)
// can leave such a wait unanswered for ever when it takes down an Ogg stream read over HTTP; on the
// application's thread that would freeze every window and the loopback proxies, which answer there.
#pragma once

#include <QList>
#include <QMediaPlayer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>

class QThread;

namespace pelmar {

struct MediaItem {
    QString id;
    QString title;
    QString album;
    QString artist;
    std::chrono::milliseconds duration{0};
    QUrl artwork;
    bool playable = true;
    QVariantMap extras;
};

enum class AudioProcessingState { idle, loading, buffering, ready, completed };
enum class AudioRepeatMode { none, one, all };

// What the handler publishes.
struct AudioPlaybackState {
    QStringList controls;       // "previous", "play" or "pause", "stop", "next"
    QStringList systemActions;  // "seek", "seekForward", "seekBackward"
    QList<int> compactControls;
    AudioProcessingState processingState = AudioProcessingState::idle;
    bool playing = false;
    std::chrono::milliseconds position{0};
    std::chrono::milliseconds bufferedPosition{0};
    double speed = 1.0;
    std::optional<int> queueIndex;
    AudioRepeatMode repeat = AudioRepeatMode::none;
    bool shuffle = false;
};

// What a screen that borrows the media session hands over.
struct ExternalMediaActions {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> stop;
    std::function<void(std::chrono::milliseconds)> seek;
    std::function<void()> previous;  // none: no previous control
    std::function<void()> next;      // none: no next control
};

class PelmarAudioHandler : public QObject {
    Q_OBJECT

  public:
    explicit PelmarAudioHandler(QObject* parent = nullptr);
    ~PelmarAudioHandler() override;

    // Replaces the queue: any lending ends, the player stops, the session clean-up runs.
    void load(int startIndex, QList<MediaItem> items, QList<QUrl> addresses);
    void play();
    void pause();
    void seek(std::chrono::milliseconds position);
    void stop();
    void skipToQueueItem(int index);
    void setRepeatMode(AudioRepeatMode mode);
    void setShuffleMode(bool on);
    void updateQueueItem(int index, const MediaItem& item);
    // Closes the current music proxy; run once by the next load, a lending, or a stop.
    void setSessionCleanup(std::function<void()> cleanup) { m_sessionCleanup = std::move(cleanup); }

    void attachExternalMediaSession(const MediaItem& item, ExternalMediaActions actions, const void* owner);
    void updateExternalMediaState(const void* owner, bool playing, std::chrono::milliseconds position,
                                  std::chrono::milliseconds bufferedPosition,
                                  AudioProcessingState processingState);
    void detachExternalMediaSession(const void* owner);

    const AudioPlaybackState& state() const { return m_state; }
    const QList<MediaItem>& queue() const { return m_queue; }
    const std::optional<MediaItem>& currentItem() const { return m_currentItem; }
    const void* externalOwner() const { return m_owner; }
    // Counts every queue load and every lending: a caller that remembers it after its own load
    // can tell whether the queue is still the one it loaded.
    quint64 queueGeneration() const { return m_queueGeneration; }
    // The player's current queue index; none without a queue.
    std::optional<int> currentIndex() const;
    // The indices the player plays after and before the current one, by its repeat and shuffle order.
    std::optional<int> nextIndex() const;
    std::optional<int> previousIndex() const;
    // What the current track's player last reported.
    std::chrono::milliseconds position() const;
    std::optional<std::chrono::milliseconds> duration() const;
    bool playing() const;
    QMediaPlayer::MediaStatus mediaStatus() const { return m_seen.status; }
    bool failed() const { return m_seen.error != QMediaPlayer::NoError; }
    bool seekable() const { return m_seen.seekable; }
    // Track players that exist: the current one and those still being taken down (tests watch a
    // left track's player end).
    static int playerCount();

  signals:
    void stateChanged();
    void queueChanged();
    void currentIndexChanged(int index);
    void positionChanged(std::chrono::milliseconds position);

  private:
    void runSessionCleanup();
    void clearExternal();
    void publish();
    void publishExternal();
    void setIndex(int index);
    void onPlaybackEvent();
    void onEndOfMedia();
    // Play order: the queue order, or the shuffled one.
    QList<int> order() const;

    // The current track's player: made on a new thread for `source`, commanded through `command`
    // (run on that thread in order), ended by `endPlayer` without waiting for it.
    void startPlayer(const QUrl& source);
    void command(std::function<void(QMediaPlayer&)> action);
    void endPlayer();

    struct PlayerReport {
        QMediaPlayer::PlaybackState playback = QMediaPlayer::StoppedState;
        QMediaPlayer::MediaStatus status = QMediaPlayer::NoMedia;
        QMediaPlayer::Error error = QMediaPlayer::NoError;
        std::chrono::milliseconds position{0};
        std::chrono::milliseconds duration{0};
        bool seekable = false;
        double rate = 1.0;
    };

    QThread* m_playerThread = nullptr;
    QObject* m_playerHome = nullptr;  // lives on that thread; owns the player
    quint64 m_playerGeneration = 0;   // reports of an ended player are ignored
    PlayerReport m_seen;
    QList<MediaItem> m_queue;
    QList<QUrl> m_addresses;
    int m_index = -1;
    QList<int> m_shuffleOrder;
    AudioRepeatMode m_repeat = AudioRepeatMode::none;
    bool m_shuffle = false;
    std::optional<MediaItem> m_currentItem;
    std::function<void()> m_sessionCleanup;
    AudioPlaybackState m_state;
    quint64 m_queueGeneration = 0;

    const void* m_owner = nullptr;
    ExternalMediaActions m_external;
    bool m_externalPlaying = false;
    std::chrono::milliseconds m_externalPosition{0};
    std::chrono::milliseconds m_externalBuffered{0};
    AudioProcessingState m_externalProcessing = AudioProcessingState::idle;
};

// The process's audio handler, created by `initialize` at start-up before the first screen.
class AudioRuntime {
  public:
    // Chooses the player backend that plays the proxies' streams (unless the environment chose one)
    // and creates the handler. Later calls keep the first handler.
    static void initialize();
    static PelmarAudioHandler* handler();
};

}  // namespace pelmar
