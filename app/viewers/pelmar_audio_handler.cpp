#include "viewers/pelmar_audio_handler.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaPlayer>
#include <QRandomGenerator>
#include <algorithm>

#include "viewers/playback_wake_lock.h"

namespace pelmar {

using std::chrono::milliseconds;

PelmarAudioHandler::PelmarAudioHandler(QObject* parent)
    : QObject(parent), m_player(new QMediaPlayer(this)), m_output(new QAudioOutput(this)) {
    m_player->setAudioOutput(m_output);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &PelmarAudioHandler::onPlaybackEvent);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia) {
            onEndOfMedia();
        }
        onPlaybackEvent();
    });
    connect(m_player, &QMediaPlayer::errorOccurred, this, &PelmarAudioHandler::onPlaybackEvent);
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        if (!m_owner) {
            emit positionChanged(milliseconds(position));
        }
    });
}

PelmarAudioHandler::~PelmarAudioHandler() {
    PlaybackWakeLock::release(this);
}

std::optional<int> PelmarAudioHandler::currentIndex() const {
    if (m_index < 0 || m_index >= m_queue.size()) {
        return std::nullopt;
    }
    return m_index;
}

QList<int> PelmarAudioHandler::order() const {
    if (m_shuffle && m_shuffleOrder.size() == m_queue.size()) {
        return m_shuffleOrder;
    }
    QList<int> plain;
    for (int i = 0; i < m_queue.size(); ++i) {
        plain.append(i);
    }
    return plain;
}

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
    return milliseconds(m_player->position());
}

std::optional<milliseconds> PelmarAudioHandler::duration() const {
    return m_player->duration() > 0 ? std::optional(milliseconds(m_player->duration())) : std::nullopt;
}

bool PelmarAudioHandler::playing() const {
    return m_player->playbackState() == QMediaPlayer::PlayingState;
}

void PelmarAudioHandler::runSessionCleanup() {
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
    clearExternal();
    m_player->stop();
    runSessionCleanup();
    ++m_queueGeneration;
    m_queue = std::move(items);
    m_addresses = std::move(addresses);
    m_shuffleOrder.clear();
    if (m_shuffle) {
        setShuffleMode(true);
    }
    emit queueChanged();
    setIndex(std::clamp(startIndex, 0, int(m_queue.size()) - 1));
    publish();
}

void PelmarAudioHandler::setIndex(int index) {
    m_index = index;
    if (index >= 0 && index < m_addresses.size()) {
        m_player->setSource(m_addresses[index]);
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
    m_player->play();
}

void PelmarAudioHandler::pause() {
    if (m_owner) {
        if (m_external.pause) {
            m_external.pause();
        }
        return;
    }
    m_player->pause();
}

void PelmarAudioHandler::seek(milliseconds position) {
    if (m_owner) {
        if (m_external.seek) {
            m_external.seek(position);
        }
        return;
    }
    m_player->setPosition(position.count());
}

void PelmarAudioHandler::stop() {
    if (m_owner && m_external.stop) {
        const auto stopAction = m_external.stop;
        clearExternal();
        stopAction();
        m_state = AudioPlaybackState{};
        emit stateChanged();
        return;
    }
    m_player->stop();
    runSessionCleanup();
    PlaybackWakeLock::release(this);
    publish();
}

void PelmarAudioHandler::skipToQueueItem(int index) {
    if (index < 0 || index >= m_queue.size()) {
        return;
    }
    const bool wasPlaying = playing();
    m_player->pause();
    setIndex(index);
    m_player->setPosition(0);
    if (wasPlaying) {
        m_player->play();
    }
    publish();
}

void PelmarAudioHandler::setRepeatMode(AudioRepeatMode mode) {
    m_repeat = mode;
    m_player->setLoops(mode == AudioRepeatMode::one ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    publish();
}

void PelmarAudioHandler::setShuffleMode(bool on) {
    m_shuffle = on;
    m_shuffleOrder.clear();
    if (on) {
        for (int i = 0; i < m_queue.size(); ++i) {
            m_shuffleOrder.append(i);
        }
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
        m_currentItem = item;
    }
    emit queueChanged();
}

void PelmarAudioHandler::onEndOfMedia() {
    if (m_owner || m_repeat == AudioRepeatMode::one) {
        return;
    }
    if (const auto next = nextIndex()) {
        setIndex(*next);
        m_player->play();
    }
}

void PelmarAudioHandler::onPlaybackEvent() {
    if (m_owner) {
        return;
    }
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
    state.compactControls = {0, 1, 3};
    switch (m_player->mediaStatus()) {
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
    state.bufferedPosition = position();
    state.speed = m_player->playbackRate();
    state.queueIndex = currentIndex();
    state.repeat = m_repeat;
    state.shuffle = m_shuffle;
    m_state = state;
    emit stateChanged();
}

void PelmarAudioHandler::attachExternalMediaSession(const MediaItem& item, ExternalMediaActions actions,
                                                    const void* owner) {
    m_player->stop();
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
    g_handler = new PelmarAudioHandler(QCoreApplication::instance());
}

PelmarAudioHandler* AudioRuntime::handler() {
    if (!g_handler) {
        initialize();
    }
    return g_handler;
}

}  // namespace pelmar
