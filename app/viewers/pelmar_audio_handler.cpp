/*
 * Plays a music queue through one QMediaPlayer per track, each living on its own QThread, and
 * publishes an AudioPlaybackState for the application's screens. startPlayer creates a thread and
 * a home object, then posts the player's creation to that thread. The player's signals come back
 * to the application thread through report, which applies a change only while the generation it
 * captured still equals m_playerGeneration, so a left track's late reports are dropped. command
 * posts actions to the home object in order, and endPlayer bumps the generation and quits the
 * thread without waiting. While a screen owns the session (m_owner set), play, pause, seek and
 * stop go to its ExternalMediaActions, and publishExternal replaces publish.
 */
#include "viewers/pelmar_audio_handler.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QPointer>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <atomic>

#include "viewers/playback_wake_lock.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Raised when a player's home object is made and lowered when that object is destroyed, so a
// player still being taken down on its thread stays counted.
std::atomic<int> g_players{0};

// How long the handler's destructor lets the last player end at the application's exit.
constexpr unsigned long kExitWaitMs = 2000;

}  // namespace

PelmarAudioHandler::PelmarAudioHandler(QObject* parent) : QObject(parent) {}

PelmarAudioHandler::~PelmarAudioHandler() {
    PlaybackWakeLock::release(this);
    // Taken before endPlayer clears m_playerThread; the bounded wait gives that thread's loop time
    // to delete the player and its pipeline.
    QThread* last = m_playerThread;
    endPlayer();
    if (last) {
        // A tear-down that never ends leaves its thread behind rather than hold up the exit.
        last->wait(kExitWaitMs);
    }
}

int PelmarAudioHandler::playerCount() {
    return g_players.load();
}

void PelmarAudioHandler::startPlayer(const QUrl& source) {
    endPlayer();
    // endPlayer has already bumped the generation once, so every report of the previous player
    // fails the check against this new value.
    const quint64 generation = ++m_playerGeneration;
    m_seen = PlayerReport{};
    // Until the new player reports, playing() reads false and publish shows the track as loading.
    m_seen.status = QMediaPlayer::LoadingMedia;
    // Not parented: a thread whose tear-down never ends is left behind, never destroyed running.
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("audio track"));
    // The home object is the parent of the player made on the thread; command finds the player as
    // its direct child named "player".
    auto* home = new QObject;
    home->moveToThread(thread);
    // When the thread's loop ends (after the commands sent before), the player is deleted on it, its
    // pipeline with it, and then the thread object.
    ++g_players;
    // The counter is atomic because destroyed fires on the player's thread when deleteLater runs
    // there.
    connect(home, &QObject::destroyed, [] { --g_players; });
    connect(thread, &QThread::finished, home, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    m_playerThread = thread;
    m_playerHome = home;
    // The loop setting is captured now from the repeat mode; setRepeatMode later changes a running
    // player through command.
    const bool loops = m_repeat == AudioRepeatMode::one;
    // A report posted after the handler is gone finds the QPointer null and does nothing.
    QPointer<PelmarAudioHandler> self(this);
    // The player is made on its thread, so that its pipeline's messages are handled there too.
    QMetaObject::invokeMethod(home, [home, source, loops, generation, self] {
        auto* player = new QMediaPlayer(home);
        player->setObjectName(QStringLiteral("player"));
        player->setAudioOutput(new QAudioOutput(player));
        player->setLoops(loops ? QMediaPlayer::Infinite : QMediaPlayer::Once);
        // Posts each change to the application object's thread, so the handler's fields are only
        // ever touched there.
        const auto report = [self, generation](auto change) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, generation, change] {
                if (self && self->m_playerGeneration == generation) {
                    change(*self);
                }
            });
        };
        // With the player as the context, each lambda runs on the player's thread and only
        // forwards its value through report.
        connect(player, &QMediaPlayer::playbackStateChanged, player, [report](QMediaPlayer::PlaybackState state) {
            report([state](PelmarAudioHandler& handler) {
                handler.m_seen.playback = state;
                handler.onPlaybackEvent();
            });
        });
        connect(player, &QMediaPlayer::mediaStatusChanged, player, [report](QMediaPlayer::MediaStatus status) {
            report([status](PelmarAudioHandler& handler) {
                handler.m_seen.status = status;
                // When the queue advances here, setIndex has already reset m_seen for the next
                // track, so the publish that follows shows that track loading; with no next index
                // the state stays completed.
                if (status == QMediaPlayer::EndOfMedia) {
                    handler.onEndOfMedia();
                }
                handler.onPlaybackEvent();
            });
        });
        connect(player, &QMediaPlayer::errorOccurred, player, [report](QMediaPlayer::Error error, const QString&) {
            report([error](PelmarAudioHandler& handler) {
                handler.m_seen.error = error;
                handler.onPlaybackEvent();
            });
        });
        connect(player, &QMediaPlayer::positionChanged, player, [report](qint64 position) {
            report([position](PelmarAudioHandler& handler) {
                handler.m_seen.position = milliseconds(position);
                // Position changes do not publish a whole state; the signal is emitted only while
                // no screen owns the session.
                if (!handler.m_owner) {
                    emit handler.positionChanged(milliseconds(position));
                }
            });
        });
        connect(player, &QMediaPlayer::durationChanged, player, [report](qint64 duration) {
            report([duration](PelmarAudioHandler& handler) { handler.m_seen.duration = milliseconds(duration); });
        });
        connect(player, &QMediaPlayer::seekableChanged, player, [report](bool seekable) {
            report([seekable](PelmarAudioHandler& handler) { handler.m_seen.seekable = seekable; });
        });
        connect(player, &QMediaPlayer::playbackRateChanged, player, [report](qreal rate) {
            report([rate](PelmarAudioHandler& handler) { handler.m_seen.rate = rate; });
        });
        // The source is set only after every connection exists, so the first status changes reach
        // the handler.
        player->setSource(source);
    });
}

// Commands sent right after startPlayer still find the player, because its creation was queued to
// the same object first; with no player the action is dropped.
void PelmarAudioHandler::command(std::function<void(QMediaPlayer&)> action) {
    if (!m_playerHome) {
        return;
    }
    QMetaObject::invokeMethod(m_playerHome, [home = m_playerHome, action = std::move(action)] {
        if (auto* player = home->findChild<QMediaPlayer*>(QStringLiteral("player"), Qt::FindDirectChildrenOnly)) {
            action(*player);
        }
    });
}

void PelmarAudioHandler::endPlayer() {
    if (!m_playerHome) {
        return;
    }
    ++m_playerGeneration;  // what the ended player still reports is dropped
    m_seen = PlayerReport{};
    m_playerHome = nullptr;
    // The thread is only asked to quit; its finished signal then deletes the home, the player and
    // the thread itself, so nothing here blocks on a pipeline tear-down.
    std::exchange(m_playerThread, nullptr)->quit();
}

std::optional<int> PelmarAudioHandler::currentIndex() const {
    if (m_index < 0 || m_index >= m_queue.size()) {
        return std::nullopt;
    }
    return m_index;
}

QList<int> PelmarAudioHandler::order() const {
    // The shuffled list is used only while its size matches the queue; for example a 3-entry order
    // left over after a 5-item queue arrives falls back to 0..4.
    if (m_shuffle && m_shuffleOrder.size() == m_queue.size()) {
        return m_shuffleOrder;
    }
    QList<int> plain;
    for (int i = 0; i < m_queue.size(); ++i) {
        plain.append(i);
    }
    return plain;
}

// Example: with order {2,0,1} and current 1 at the end, repeat all wraps to 2 and repeat none
// gives nothing; repeat one always returns the current index.
std::optional<int> PelmarAudioHandler::nextIndex() const {
    const auto current = currentIndex();
    if (!current) {
        return std::nullopt;
    }
    if (m_repeat == AudioRepeatMode::one) {
        return current;
    }
    const QList<int> sequence = order();
    const qsizetype at = sequence.indexOf(*current);
    if (at + 1 < sequence.size()) {
        return sequence[at + 1];
    }
    return m_repeat == AudioRepeatMode::all ? std::optional<int>(sequence.first()) : std::nullopt;
}

// Mirrors nextIndex: at the start of the order, repeat all wraps to the order's last entry.
std::optional<int> PelmarAudioHandler::previousIndex() const {
    const auto current = currentIndex();
    if (!current) {
        return std::nullopt;
    }
    if (m_repeat == AudioRepeatMode::one) {
        return current;
    }
    const QList<int> sequence = order();
    const qsizetype at = sequence.indexOf(*current);
    if (at > 0) {
        return sequence[at - 1];
    }
    return m_repeat == AudioRepeatMode::all ? std::optional<int>(sequence.last()) : std::nullopt;
}

milliseconds PelmarAudioHandler::position() const {
    return m_seen.position;
}

std::optional<milliseconds> PelmarAudioHandler::duration() const {
    // A zero duration means the player has not reported one yet.
    return m_seen.duration > 0ms ? std::optional(m_seen.duration) : std::nullopt;
}

bool PelmarAudioHandler::playing() const {
    return m_seen.playback == QMediaPlayer::PlayingState;
}

void PelmarAudioHandler::runSessionCleanup() {
    // The function is taken out before it runs, so each cleanup runs at most once, even if it
    // calls back into the handler.
    if (auto cleanup = std::exchange(m_sessionCleanup, nullptr)) {
        cleanup();
    }
}

void PelmarAudioHandler::clearExternal() {
    m_owner = nullptr;
    m_external = {};
    m_externalPlaying = false;
    m_externalPosition = milliseconds(0);
    m_externalBuffered = milliseconds(0);
    m_externalProcessing = AudioProcessingState::idle;
}

void PelmarAudioHandler::load(int startIndex, QList<MediaItem> items, QList<QUrl> addresses) {
    // The lending and the old player end before the old proxy's cleanup runs, and the generation
    // bump tells an earlier loader the queue is no longer its own.
    clearExternal();
    endPlayer();
    runSessionCleanup();
    ++m_queueGeneration;
    m_queue = std::move(items);
    m_addresses = std::move(addresses);
    m_shuffleOrder.clear();
    if (m_shuffle) {
        // The shuffle order was just cleared, so it is redrawn over the new queue's size.
        setShuffleMode(true);
    }
    emit queueChanged();
    setIndex(std::clamp(startIndex, 0, int(m_queue.size()) - 1));
    publish();
}

void PelmarAudioHandler::setIndex(int index) {
    m_index = index;
    // A player starts only for an index that has an address; the current item and the signal
    // follow only for an index inside the queue.
    if (index >= 0 && index < m_addresses.size()) {
        startPlayer(m_addresses[index]);
    }
    if (const auto current = currentIndex()) {
        m_currentItem = m_queue[*current];
        emit currentIndexChanged(*current);
    }
}

void PelmarAudioHandler::play() {
    if (m_owner) {
        if (m_external.play) {
            m_external.play();
        }
        return;
    }
    command([](QMediaPlayer& player) { player.play(); });
}

void PelmarAudioHandler::pause() {
    if (m_owner) {
        if (m_external.pause) {
            m_external.pause();
        }
        return;
    }
    if (playing()) {
        m_seen.playback = QMediaPlayer::PausedState;  // as the player reports it shortly
    }
    command([](QMediaPlayer& player) { player.pause(); });
}

void PelmarAudioHandler::seek(milliseconds position) {
    if (m_owner) {
        if (m_external.seek) {
            m_external.seek(position);
        }
        return;
    }
    command([position](QMediaPlayer& player) { player.setPosition(position.count()); });
}

void PelmarAudioHandler::stop() {
    // A lending screen without a stop action falls through to the music path below.
    if (m_owner && m_external.stop) {
        // Copied before clearExternal empties m_external and run after it, so a stop that calls
        // back, for example into detach, finds the session already released.
        const auto stopAction = m_external.stop;
        clearExternal();
        stopAction();
        m_state = AudioPlaybackState{};
        emit stateChanged();
        return;
    }
    // The proxy closes next, so the stopped track's player is ended rather than kept.
    endPlayer();
    runSessionCleanup();
    PlaybackWakeLock::release(this);
    publish();
}

void PelmarAudioHandler::skipToQueueItem(int index) {
    if (index < 0 || index >= m_queue.size()) {
        return;
    }
    // Read before setIndex, because startPlayer resets m_seen to the stopped state.
    const bool wasPlaying = playing();
    setIndex(index);
    if (wasPlaying) {
        play();
    }
    publish();
}

void PelmarAudioHandler::setRepeatMode(AudioRepeatMode mode) {
    m_repeat = mode;
    // Under repeat one the player itself loops, which is why onEndOfMedia leaves that case alone.
    command([one = mode == AudioRepeatMode::one](QMediaPlayer& player) {
        player.setLoops(one ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    });
    publish();
}

void PelmarAudioHandler::setShuffleMode(bool on) {
    m_shuffle = on;
    m_shuffleOrder.clear();
    if (on) {
        for (int i = 0; i < m_queue.size(); ++i) {
            m_shuffleOrder.append(i);
        }
        // A fresh permutation of all queue indices is drawn on every call, including the one load
        // makes.
        std::shuffle(m_shuffleOrder.begin(), m_shuffleOrder.end(), *QRandomGenerator::global());
    }
    publish();
}

void PelmarAudioHandler::updateQueueItem(int index, const MediaItem& item) {
    if (index < 0 || index >= m_queue.size()) {
        return;
    }
    m_queue[index] = item;
    if (index == m_index) {
        // Editing the current item updates m_currentItem but publishes no new playback state.
        m_currentItem = item;
    }
    emit queueChanged();
}

void PelmarAudioHandler::onEndOfMedia() {
    // A lending screen's media end and a looping track never advance the queue.
    if (m_owner || m_repeat == AudioRepeatMode::one) {
        return;
    }
    if (const auto next = nextIndex()) {
        setIndex(*next);
        play();
    }
}

void PelmarAudioHandler::onPlaybackEvent() {
    if (m_owner) {
        return;
    }
    // The wake lock is held only while the handler's own player plays.
    if (playing()) {
        PlaybackWakeLock::acquire(this);
    } else {
        PlaybackWakeLock::release(this);
    }
    publish();
}

void PelmarAudioHandler::publish() {
    if (m_owner) {
        return;
    }
    AudioPlaybackState state;
    state.playing = playing();
    state.controls = {QStringLiteral("previous"), state.playing ? QStringLiteral("pause") : QStringLiteral("play"),
                      QStringLiteral("stop"), QStringLiteral("next")};
    state.systemActions = {QStringLiteral("seek"), QStringLiteral("seekForward"), QStringLiteral("seekBackward")};
    // Indices into controls: previous, play or pause, and next.
    state.compactControls = {0, 1, 3};
    switch (m_seen.status) {
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::InvalidMedia:
            state.processingState = AudioProcessingState::idle;
            break;
        case QMediaPlayer::LoadingMedia:
            state.processingState = AudioProcessingState::loading;
            break;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            state.processingState = AudioProcessingState::buffering;
            break;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
            state.processingState = AudioProcessingState::ready;
            break;
        case QMediaPlayer::EndOfMedia:
            state.processingState = AudioProcessingState::completed;
            break;
    }
    state.position = position();
    // The player reports no buffered position, so the played position stands in for it.
    state.bufferedPosition = position();
    state.speed = m_seen.rate;
    state.queueIndex = currentIndex();
    state.repeat = m_repeat;
    state.shuffle = m_shuffle;
    m_state = state;
    emit stateChanged();
}

void PelmarAudioHandler::attachExternalMediaSession(const MediaItem& item, ExternalMediaActions actions,
                                                    const void* owner) {
    // The own player and the previous proxy end before the screen takes over; the queue becomes
    // the single item with no addresses, so no track player can start for it.
    endPlayer();
    runSessionCleanup();
    PlaybackWakeLock::release(this);
    ++m_queueGeneration;
    m_owner = owner;
    m_external = std::move(actions);
    m_externalPlaying = false;
    m_externalPosition = milliseconds(0);
    m_externalBuffered = milliseconds(0);
    m_externalProcessing = AudioProcessingState::idle;
    m_queue = {item};
    m_addresses.clear();
    m_index = 0;
    m_currentItem = item;
    emit queueChanged();
    publishExternal();
}

void PelmarAudioHandler::updateExternalMediaState(const void* owner, bool playing, milliseconds position,
                                                  milliseconds bufferedPosition,
                                                  AudioProcessingState processingState) {
    // Reports from a screen that has lost the session, to a load or to another lending, do
    // nothing.
    if (!owner || owner != m_owner) {
        return;
    }
    m_externalPlaying = playing;
    m_externalPosition = position;
    m_externalBuffered = bufferedPosition;
    m_externalProcessing = processingState;
    publishExternal();
}

void PelmarAudioHandler::detachExternalMediaSession(const void* owner) {
    if (!owner || owner != m_owner) {
        return;
    }
    clearExternal();
    m_state = AudioPlaybackState{};
    emit stateChanged();
}

void PelmarAudioHandler::publishExternal() {
    if (!m_owner) {
        return;
    }
    AudioPlaybackState state;
    if (m_external.previous) {
        state.controls.append(QStringLiteral("previous"));
    }
    state.controls.append(m_externalPlaying ? QStringLiteral("pause") : QStringLiteral("play"));
    state.controls.append(QStringLiteral("stop"));
    if (m_external.next) {
        state.controls.append(QStringLiteral("next"));
    }
    state.systemActions = {QStringLiteral("seek")};
    // Controls depend on which actions exist; with neither previous nor next they are {play, stop}
    // and the compact indices {0,1} pick both, with both they are {previous, play, stop, next} and
    // {0,1,3} skips stop.
    state.compactControls = m_external.previous && m_external.next ? QList<int>{0, 1, 3} : QList<int>{0, 1};
    state.processingState = m_externalProcessing;
    state.playing = m_externalPlaying;
    state.position = m_externalPosition;
    state.bufferedPosition = m_externalBuffered;
    state.speed = 1.0;
    state.queueIndex = 0;
    m_state = state;
    emit stateChanged();
}

namespace {
// Parented to the application object, so the handler is destroyed with it and its destructor's
// bounded wait runs at exit.
PelmarAudioHandler* g_handler = nullptr;
}

void AudioRuntime::initialize() {
    if (g_handler) {
        return;
    }
    // Of the player's two backends, the GStreamer one reads a stream in threads of its own; the
    // other opens it on the calling thread, which would wait forever on the loopback proxies that
    // answer on this very thread.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) {
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    }
    // The media backend and its device list are made here, on the application's thread, before
    // any track's player on a thread of its own asks for them.
    QMediaDevices::defaultAudioOutput();
    g_handler = new PelmarAudioHandler(QCoreApplication::instance());
}

PelmarAudioHandler* AudioRuntime::handler() {
    if (!g_handler) {
        // A caller that comes before initialize still gets a handler, made with the same backend
        // choice.
        initialize();
    }
    return g_handler;
}

}  // namespace pelmar
