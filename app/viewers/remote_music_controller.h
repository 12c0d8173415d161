// One opening of the music player: a list of audio files that lie in a shared folder of another
// device. Every track becomes a source of one loopback media proxy; the queue goes to the process's
// audio handler, which plays it and keeps playing after the screen closes. The controller remembers
// positions in the music play history, prepares upcoming tracks in the background (one at a time,
// the track after the current one first), and watches the relay data allowance every 2 seconds.
//
// The proxy outlives the controller: the handler's session clean-up closes it when the next queue
// loads, a video takes the media session, or the handler stops. Work that ends after the controller
// was disposed, or after another queue was loaded, leaves the handler's queue alone.
// Runs on the application's event loop; tells its listeners (`changed`) of every change.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/remote_entry.h"
#include "media/media_flight.h"
#include "media/media_peer_requests.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/play_history_store.h"
#include "viewers/remote_video_peer.h"

namespace pelmar {

class MediaStreamProxy;
struct RemoteMediaSource;

class RemoteMusicController : public QObject, public std::enable_shared_from_this<RemoteMusicController> {
    Q_OBJECT

  public:
    static constexpr qint64 kChunkBytes = 524'288;
    static constexpr std::chrono::milliseconds kSwitchWait{3000};
    static constexpr std::chrono::milliseconds kTickInterval{2000};
    static constexpr std::chrono::milliseconds kSaveInterval{6000};

    struct Options {
        std::shared_ptr<RemoteVideoPeer> peer;
        QString providerDeviceId;
        QString rootId;
        QList<RemoteEntry> entries;
        int initialIndex = 0;
        // Holds "music-play-history.json" and "media_album_art"; by default the application support
        // folder.
        QString supportFolder;
        // By default the process's handler.
        PelmarAudioHandler* audioHandler = nullptr;
    };

    static std::shared_ptr<RemoteMusicController> create(Options options);
    ~RemoteMusicController() override;

    // Builds the queue, hands it to the handler and starts playing; a failure ends in `errorText`.
    QCoro::Task<> initialize();
    // Play or pause. After a stop (or once a video took the media session) Play builds the queue
    // again at the track where playback stopped and resumes its saved position.
    void togglePlay();
    void seek(std::chrono::milliseconds position);
    QCoro::Task<> next();
    QCoro::Task<> previous();
    // Plays the track from its stored position.
    QCoro::Task<> playAt(int index);
    void setRepeat(AudioRepeatMode mode);
    void setShuffle(bool on);
    // Saves the position and stops the handler, which closes the proxy.
    void stop();
    // Builds the queue anew on the same proxy (after a failure or the relay allowance ran out).
    QCoro::Task<> retry();
    // The screen closed: the position is saved, the listeners go; the music plays on.
    void dispose();
    // One round of the 2-second tick: transport figures, relay levels, the periodic save.
    QCoro::Task<> tick();

    // --- read-outs
    const QList<std::shared_ptr<RemoteMediaSource>>& sources() const { return m_sources; }
    int currentIndex() const;
    // The metadata of the current track; none outside the sources.
    std::optional<MediaPeerRequests::Metadata> currentMetadata() const;
    bool loading() const { return m_loading; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    bool relayed() const { return m_relayed; }
    bool relayQuotaExceeded() const { return m_relayQuotaExceeded; }
    const std::optional<QString>& relayNotice() const { return m_relayNotice; }
    qint64 sessionBytes() const { return m_sessionBytes; }
    int warnedLevel() const { return m_warnedLevel; }
    bool busy() const { return m_busy; }
    bool disposed() const { return m_disposed; }
    PelmarAudioHandler* handler() const { return m_handler; }
    const std::shared_ptr<MediaStreamProxy>& proxy() const { return m_proxy; }
    // The album-art file of a track's queue item; empty when it has none.
    QString albumArtPath(int index) const;
    const MusicPlayHistoryStore& history() const { return m_history; }

    // The file of a track's cover under `folder`: named by the lower-case hex SHA-256 of device,
    // root and the entry's hash (its path when it has none), so that no text of the serving device
    // picks the name. ".png" for PNG art, else ".jpg".
    static QString albumArtFileName(const QString& providerDeviceId, const QString& rootId, const RemoteEntry& entry,
                                    const std::optional<QString>& mimeType);
    // The text shown for a failure.
    static QString mediaPlaybackError(const std::exception_ptr& failure);
    // The relay level reached: 100, 90, 70 or 0.
    static int relayLevel(bool relayed, qint64 sessionBytes, const RelayPlaybackPolicy& policy);
    // The allowance text shown when the relay data ran out.
    static const QString& allowanceText();

  signals:
    void changed();

  private:
    explicit RemoteMusicController(Options options);

    QCoro::Task<> build();
    MediaItem mediaItem(const RemoteMediaSource& source, int index);
    QUrl albumArt(const RemoteMediaSource& source);
    QCoro::Task<> prepareSource(int index);
    QCoro::Task<> prepareQueueFrom(int start);
    void prepareNext(int index);
    QCoro::Task<> switchTo(int index, bool resumeSavedPosition);
    // Seeks once the player has read the track's header (a seek before that is lost).
    QCoro::Task<> seekWhenLoaded(std::chrono::milliseconds position);
    QCoro::Task<> runExclusive(std::function<QCoro::Task<>()> action);
    // After a stop: the queue is built again at `index`, from its stored position when `resume`.
    QCoro::Task<> rebuildAt(int index, bool resume);
    // The track that Next (`forward`) or Previous moves to from the current one.
    int neighbour(bool forward) const;
    void savePosition(int index, std::chrono::milliseconds position);
    void saveCurrentPosition();
    void startListening();
    void stopListening();
    // The handler's queue is still the one this controller loaded.
    bool ownsQueue() const;
    void notify();

    Options m_options;
    std::shared_ptr<RemoteVideoPeer> m_peer;
    PelmarAudioHandler* m_handler;
    MusicPlayHistoryStore m_history;
    std::shared_ptr<MediaStreamProxy> m_proxy;
    QList<std::shared_ptr<RemoteMediaSource>> m_sources;
    QList<QString> m_albumArt;  // per source, the cover file ("" without one)
    bool m_loading = true;
    std::optional<QString> m_errorText;
    bool m_relayed = false;
    bool m_relayQuotaExceeded = false;
    std::optional<QString> m_relayNotice;
    qint64 m_sessionBytes = 0;
    std::optional<qint64> m_baselineBytes;
    int m_warnedLevel = 0;
    bool m_busy = false;
    // Whether the next build starts its first track from the stored position (Next and Previous
    // after a stop start theirs at the beginning).
    bool m_resumeStart = true;
    bool m_disposed = false;
    int m_currentIndex = 0;
    std::chrono::milliseconds m_lastPosition{0};
    std::chrono::steady_clock::time_point m_lastSave{};
    QHash<int, std::shared_ptr<MediaFlight<bool>>> m_preparing;
    // The handler's queue generation of this controller's last load; none before it.
    std::optional<quint64> m_loadedQueue;
    // Set by the session clean-up: the proxy closed, the queue plays nothing until built again.
    std::shared_ptr<bool> m_sessionClosed = std::make_shared<bool>(false);
    // Each build counts up: a background preparation of an older build stops.
    quint64 m_build = 0;
    bool m_ticking = false;
    QTimer m_tick;
    QList<QMetaObject::Connection> m_listeners;
};

}  // namespace pelmar
