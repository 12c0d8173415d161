/*
 * Plays a music queue of another device's files through a local stream proxy and a shared audio
 * handler. `initialize` runs `build`, which fully registers and preloads the starting entry,
 * registers the rest lazily, hands items and proxy URIs to the handler, and records the handler's
 * queue generation; `ownsQueue` compares against that record, so the controller stops steering the
 * handler once anything else loads a queue. Navigation goes through `runExclusive`, and after the
 * handler's session cleanup has closed the proxy it rebuilds the queue instead of skipping. A
 * timer tick tracks relay data use and saves the play position, and `m_build` and the queue
 * generation discard stale background work.
 */
#include "viewers/remote_music_controller.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMediaPlayer>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <algorithm>

#include "common/app_log.h"
#include "common/precise_sleep.h"
#include "files/p2p_media_ranges.h"
#include "files/video_stream.h"
#include "media/media_stream_proxy.h"
#include "peer/p2p_errors.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Text of the logic_error that `build` throws for an empty entry list; `initialize` turns it into
// the error text through the std::exception branch of `mediaPlaybackError`.
const QString kNoMusic = QStringLiteral("재생할 음악이 없습니다.");
// Shown instead of the error's own message for a peer-timeout P2pException or a
// P2pRangeTimeoutError.
const QString kTimeoutText =
    QStringLiteral("원격 미디어 응답 시간이 초과되었습니다. 연결을 확인한 뒤 다시 시도해 주세요.");
// Notice that `tick` sets when the relay level first reaches 90.
const QString kRelayLow = QStringLiteral("원격 연결 보조 데이터가 10% 미만 남았습니다.");
// Notice that `tick` sets when the relay level first reaches 70.
const QString kRelaySeventy = QStringLiteral("원격 연결 보조 데이터를 70% 이상 사용했습니다.");
// A resumed track counts as there once it plays no further back than this from the stored position.
constexpr milliseconds kSeekTolerance{1000};
// How long a resume seek may take to show in the position before it is made again.
constexpr milliseconds kSeekConfirmWait{1500};

// Runs a task that nobody awaits, holding the controller; a failure is logged, never thrown into
// the event loop.
QCoro::Task<> detached(std::shared_ptr<RemoteMusicController> keep, QCoro::Task<> task, QString what) {
    // The task is awaited here, so `keep` holds the controller for the task's whole run; only
    // std::exception failures are caught and logged.
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MUSIC_PLAYER] %1 failed error=%2").arg(what, QString::fromUtf8(error.what())));
    }
    keep.reset();
}

}  // namespace

// Callers always get shared ownership, which is needed because ticks, detached tasks and
// coroutines call shared_from_this.
std::shared_ptr<RemoteMusicController> RemoteMusicController::create(Options options) {
    return std::shared_ptr<RemoteMusicController>(new RemoteMusicController(std::move(options)));
}

// The handler falls back to the application-wide one when the options give none; the proxy serves
// the peer's media in kChunkBytes chunks.
RemoteMusicController::RemoteMusicController(Options options)
    : m_options(std::move(options)),
      m_peer(m_options.peer),
      m_handler(m_options.audioHandler ? m_options.audioHandler : AudioRuntime::handler()),
      m_history(m_options.supportFolder),
      m_proxy(std::make_shared<MediaStreamProxy>(kChunkBytes, m_peer->media())) {
    m_tick.setInterval(kTickInterval);
    // Fires every kTickInterval; a timeout is skipped while a tick is still running or after
    // dispose, and each tick runs detached, holding the controller.
    connect(&m_tick, &QTimer::timeout, this, [this] {
        if (m_ticking || m_disposed) {
            return;
        }
        auto ticking = tick();
        detached(shared_from_this(), std::move(ticking), QStringLiteral("tick"));
    });
}

RemoteMusicController::~RemoteMusicController() {
    // Disconnects the handler signals and stops the timer, so no lambda that captured `this` runs
    // after destruction.
    stopListening();
}

const QString& RemoteMusicController::allowanceText() {
    static const QString text = QStringLiteral(
        "이번 달 원격 연결 보조 데이터를 모두 사용했습니다. 현재 네트워크에서는 기기와 직접 연결할 수 없어 음악 재생을 계속할 수 "
        "없습니다. 같은 Wi-Fi에서 다시 시도하거나 다음 달 초기화를 기다려 주세요. 직접 P2P 연결에서는 차감되지 않습니다.");
    return text;
}

// `failure` must hold an exception. A P2pException maps to the timeout text only for the
// peer-timeout code and otherwise to its own message; anything not derived from std::exception
// gives a fixed English text.
QString RemoteMusicController::mediaPlaybackError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const P2pException& error) {
        return error.code() == p2p_errors::kPeerTimeout ? kTimeoutText : error.message();
    } catch (const P2pRangeTimeoutError&) {
        return kTimeoutText;
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Counts this session's bytes on top of the policy's prior relay usage. With a quota of 1000 and a
// usage of 600: 150 session bytes → 0.75 → 70, 300 → 90, 400 → 100. It is 0 when not relayed or
// when there is no positive quota; `tick` only reacts when the level rises.
int RemoteMusicController::relayLevel(bool relayed, qint64 sessionBytes, const RelayPlaybackPolicy& policy) {
    if (!relayed || policy.relayQuotaBytes <= 0) {
        return 0;
    }
    const double used = double(sessionBytes + policy.relayUsageBytes) / double(policy.relayQuotaBytes);
    if (used >= 1.0) {
        return 100;
    }
    if (used >= 0.9) {
        return 90;
    }
    return used >= 0.7 ? 70 : 0;
}

// A known content hash is preferred to the path, so the same file under another path reuses its
// cover file. Only an "image/png" MIME type gets ".png"; any other type, or none, gets ".jpg".
QString RemoteMusicController::albumArtFileName(const QString& providerDeviceId, const QString& rootId,
                                                const RemoteEntry& entry, const std::optional<QString>& mimeType) {
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // Each part ends in a NUL, which none of them can hold: two different triples never meet.
    for (const QString& part : {providerDeviceId, rootId,
                                entry.hash ? QStringLiteral("hash:") + *entry.hash
                                           : QStringLiteral("path:") + entry.relativePath}) {
        digest.addData(part.toUtf8());
        digest.addData(QByteArrayView("\0", 1));
    }
    const bool png = mimeType && *mimeType == QLatin1String("image/png");
    return QString::fromLatin1(digest.result().toHex()) + (png ? QStringLiteral(".png") : QStringLiteral(".jpg"));
}

// An existing file is reused without being rewritten. A failed mkpath or write returns an empty
// URL, so the item simply has no artwork.
QUrl RemoteMusicController::albumArt(const RemoteMediaSource& source) {
    const QString base = m_options.supportFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                             : m_options.supportFolder;
    const QString folder = base + QStringLiteral("/media_album_art");
    if (!QDir().mkpath(folder)) {
        return QUrl();
    }
    const QString path = folder + u'/' +
                         albumArtFileName(m_options.providerDeviceId, m_options.rootId, source.entry,
                                          source.metadata.albumArtMimeType);
    if (!QFile::exists(path)) {
        // Through a temporary sibling: a reader never sees half a cover.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(source.metadata.albumArt) != source.metadata.albumArt.size() ||
            !file.commit()) {
            appLog(QStringLiteral("[MUSIC_PLAYER] album art not written"));
            return QUrl();
        }
    }
    return QUrl::fromLocalFile(path);
}

// Records the artwork's local path (empty when there is none) in slot `index` for `albumArtPath`;
// an index outside the list leaves the slots untouched.
MediaItem RemoteMusicController::mediaItem(const RemoteMediaSource& source, int index) {
    MediaItem item;
    item.id = source.entry.relativePath;
    item.title = source.metadata.title;
    item.album = source.metadata.album;
    item.artist = source.metadata.artist;
    item.duration = source.metadata.duration;
    if (!source.metadata.albumArt.isEmpty()) {
        item.artwork = albumArt(source);
    }
    if (index >= 0 && index < m_albumArt.size()) {
        m_albumArt[index] = item.artwork.toLocalFile();
    }
    item.playable = true;
    // The extras carry the content hash, or an empty string when the entry has none.
    item.extras.insert(QStringLiteral("fileVersion"), source.entry.hash.value_or(QString()));
    item.extras.insert(QStringLiteral("format"), source.metadata.format);
    return item;
}

QString RemoteMusicController::albumArtPath(int index) const {
    return index >= 0 && index < m_albumArt.size() ? m_albumArt[index] : QString();
}

// True only while the handler's queue generation is still the one `build` recorded. Any later load
// by another caller changes the generation, and the controller then stops seeking, saving and
// skipping in the handler.
bool RemoteMusicController::ownsQueue() const {
    return m_loadedQueue && *m_loadedQueue == m_handler->queueGeneration();
}

int RemoteMusicController::currentIndex() const {
    if (ownsQueue()) {
        // A handler without a current index reads as 0 here.
        return m_handler->currentIndex().value_or(0);
    }
    // While the queue is not owned, the index kept from the last track change or stop stands in.
    return m_currentIndex;
}

std::optional<MediaPeerRequests::Metadata> RemoteMusicController::currentMetadata() const {
    const int index = currentIndex();
    // Covers the time before a build and after `retry` has cleared the sources.
    if (index < 0 || index >= m_sources.size()) {
        return std::nullopt;
    }
    return m_sources[index]->metadata;
}

void RemoteMusicController::notify() {
    // After dispose no listener hears `changed` any more; its connections are also cut there.
    if (!m_disposed) {
        emit changed();
    }
}

// `m_loading` stays true for the whole run, which makes `retry` and the rebuild in `togglePlay`
// return without acting.
QCoro::Task<> RemoteMusicController::initialize() {
    const auto keep = shared_from_this();
    m_loading = true;
    m_errorText.reset();
    notify();
    std::exception_ptr failure;
    try {
        auto building = build();
        co_await std::move(building);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The build fails before the queue is handed over: sessions it opened end with it.
        auto closing = m_proxy->close();
        // The proxy is closed before the error is recorded, so the screen never shows an error
        // while sessions are still open.
        co_await std::move(closing);
        try {
            std::rethrow_exception(failure);
        } catch (const P2pException& error) {
            // Only the relay-quota code sets the flag; every other failure clears it.
            m_relayQuotaExceeded = error.code() == p2p_errors::kRelayQuotaExceeded;
        } catch (...) {
            m_relayQuotaExceeded = false;
        }
        m_errorText = mediaPlaybackError(failure);
        appLog(QStringLiteral("[MUSIC_PLAYER] queue not built error=%1").arg(*m_errorText));
    }
    m_loading = false;
    notify();
}

QCoro::Task<> RemoteMusicController::build() {
    const auto& entries = m_options.entries;
    if (entries.isEmpty()) {
        throw std::logic_error(kNoMusic.toStdString());
    }
    // Bumping the build number makes the preparation loop of any earlier build stop at its next
    // step.
    const quint64 build = ++m_build;
    m_handler->stop();
    // Out-of-range starts are pulled in: initialIndex 7 with 3 entries starts at 2, and -1 starts
    // at 0.
    const int start = std::clamp(m_options.initialIndex, 0, int(entries.size()) - 1);
    auto registering = m_proxy->registerSource(entries[start], m_options.providerDeviceId, m_options.rootId);
    // The starting track is registered and preloaded before anything plays; the other entries are
    // only registered lazily, one after another.
    const std::shared_ptr<RemoteMediaSource> first = co_await std::move(registering);
    auto preloading = m_proxy->preload(first);
    co_await std::move(preloading);
    QList<std::shared_ptr<RemoteMediaSource>> sources;
    for (int i = 0; i < entries.size(); ++i) {
        if (i == start) {
            sources.append(first);
            continue;
        }
        auto lazy = m_proxy->registerLazy(entries[i], m_options.providerDeviceId, m_options.rootId);
        sources.append(co_await std::move(lazy));
    }
    if (m_disposed) {
        // The screen closed while the queue was on its way: nothing is handed to the handler.
        throw std::runtime_error("The music player was closed.");
    }
    m_sources = sources;
    // One empty slot per source, which `mediaItem` fills below.
    m_albumArt = QList<QString>(sources.size());
    QList<MediaItem> items;
    QList<QUrl> addresses;
    for (int i = 0; i < sources.size(); ++i) {
        items.append(mediaItem(*sources[i], i));
        addresses.append(QUrl(m_proxy->uri(*sources[i])));
    }
    m_handler->load(start, items, addresses);
    // The generation is recorded right after the load, so from here `ownsQueue` holds until
    // another load replaces it.
    m_loadedQueue = m_handler->queueGeneration();
    // exchange returns the previous flag and sets it back to true: the stored position is used
    // unless `rebuildAt` turned that off for this build.
    const milliseconds resume = std::exchange(m_resumeStart, true)
                                    ? m_history.load(entries[start].relativePath, entries[start].hash)
                                    : 0ms;
    *m_sessionClosed = false;
    // The proxy lives as long as its close runs, whatever happened to the controller meanwhile.
    m_handler->setSessionCleanup([proxy = m_proxy, closed = m_sessionClosed] {
        *closed = true;
        // The proxy is held by this coroutine's own by-value parameter, not by the controller, and
        // close failures are only logged.
        [](std::shared_ptr<MediaStreamProxy> proxy) -> QCoro::Task<> {
            try {
                auto closing = proxy->close();
                co_await std::move(closing);
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[MUSIC_PLAYER] proxy close failed error=%1").arg(QString::fromUtf8(error.what())));
            }
        }(proxy);
    });
    // Each build starts without repeat, whatever mode the handler had before.
    m_handler->setRepeatMode(AudioRepeatMode::none);
    m_currentIndex = start;
    m_lastPosition = 0ms;
    // Listening and the tick start only once the queue is the handler's; `startListening` first
    // stops the timer, so the timer is started after it.
    startListening();
    m_tick.start();
    m_handler->play();
    // The resume seek runs detached so that `build` does not wait for the track to load.
    if (resume > 0ms) {
        auto resuming = seekWhenLoaded(resume);
        detached(shared_from_this(), std::move(resuming), QStringLiteral("resume"));
    }
    // With 5 sources and start 3 the order is 4, 0, 1, 2. A failure skips only that track, and the
    // loop ends early on dispose or when a newer build starts. `this` is raw here, but the
    // detached task below holds the controller.
    auto preparing = [](RemoteMusicController* self, int start, quint64 build) -> QCoro::Task<> {
        // Indices after the start, then those before it, one after the other.
        const int count = int(self->m_sources.size());
        for (int step = 1; step < count; ++step) {
            if (self->m_disposed || build != self->m_build) {
                co_return;
            }
            try {
                auto preparing = self->prepareSource((start + step) % count);
                co_await std::move(preparing);
            } catch (...) {
            }
        }
    }(this, start, build);
    detached(shared_from_this(), std::move(preparing), QStringLiteral("prepare"));
}

QCoro::Task<> RemoteMusicController::prepareSource(int index) {
    const auto keep = shared_from_this();
    // A load of the same index that is already running is joined rather than repeated.
    if (const auto running = m_preparing.value(index)) {
        auto waiting = MediaFlight<bool>::wait(running);
        co_await std::move(waiting);
        co_return;
    }
    // Checked after the join, so an index that is already running is still awaited.
    if (index < 0 || index >= m_sources.size()) {
        co_return;
    }
    // Stored before the first await, so a caller arriving during the preload finds it.
    const auto flight = std::make_shared<MediaFlight<bool>>();
    m_preparing.insert(index, flight);
    const std::shared_ptr<RemoteMediaSource> source = m_sources[index];
    // The generation is captured before the await and compared afterwards, which ties the update
    // to the queue that existed when the preload began.
    const std::optional<quint64> queue = m_loadedQueue;
    try {
        auto preloading = m_proxy->preload(source);
        co_await std::move(preloading);
        // Only into the queue this controller loaded, and only while it is still the handler's: a
        // late preparation must not put this track into a newer screen's queue or a video's.
        if (queue && queue == m_loadedQueue && ownsQueue() && !source->forgotten) {
            m_handler->updateQueueItem(index, mediaItem(*source, index));
        }
    } catch (...) {
        // Removed only if the entry is still this flight: `retry` may have cleared the map and a
        // newer flight may hold the index.
        if (m_preparing.value(index) == flight) {
            m_preparing.remove(index);
        }
        flight->fail(std::current_exception());
        notify();
        throw;
    }
    if (m_preparing.value(index) == flight) {
        m_preparing.remove(index);
    }
    flight->succeed(true);
    notify();
}

// Does nothing when the handler has no next track, when the next is the current one (for example a
// single track that repeats), or after dispose.
void RemoteMusicController::prepareNext(int index) {
    const auto next = m_handler->nextIndex();
    if (!next || *next == index || m_disposed) {
        return;
    }
    auto preparing = prepareSource(*next);
    detached(shared_from_this(), std::move(preparing), QStringLiteral("prepare next"));
}

// Polls every 20 ms for up to 10 s. Asked for 60 s: the seek is made once the media is loaded or
// buffering and seekable, and the loop ends when the position reaches 59 s (the 1 s tolerance). If
// the position is still short after 1.5 s, the seek is made again on a later poll.
QCoro::Task<> RemoteMusicController::seekWhenLoaded(milliseconds position) {
    const auto keep = shared_from_this();
    const quint64 queue = m_handler->queueGeneration();
    const int index = m_handler->currentIndex().value_or(-1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A seek that the player takes while it still sets the track up can be dropped without a word:
    // the position is watched, and the seek made again when it did not get there.
    std::optional<std::chrono::steady_clock::time_point> sought;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_handler->queueGeneration() != queue || m_handler->currentIndex().value_or(-1) != index) {
            co_return;  // another track or queue took over
        }
        const auto status = m_handler->mediaStatus();
        // Failure, invalid media and end of media end the wait silently.
        if (m_handler->failed() || status == QMediaPlayer::InvalidMedia ||
            status == QMediaPlayer::EndOfMedia) {
            co_return;
        }
        if (sought) {
            if (m_handler->position() >= position - kSeekTolerance) {
                co_return;
            }
            if (std::chrono::steady_clock::now() - *sought >= kSeekConfirmWait) {
                sought.reset();
            }
        } else if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
                    status == QMediaPlayer::BufferingMedia) &&
                   m_handler->seekable()) {
            m_handler->seek(position);
            sought = std::chrono::steady_clock::now();
        }
        auto pausing = preciseSleep(20ms);
        co_await std::move(pausing);
    }
    // Logged only when the deadline passes; the returns above log nothing.
    appLog(QStringLiteral("[MUSIC_PLAYER] stored position not reached position_ms=%1").arg(position.count()));
}

QCoro::Task<> RemoteMusicController::switchTo(int index, bool resumeSavedPosition) {
    const auto keep = shared_from_this();
    auto preparing = [](RemoteMusicController* self, int index) -> QCoro::Task<> {
        try {
            auto running = self->prepareSource(index);
            co_await std::move(running);
        } catch (...) {
        }
    }(this, index);
    // This is whatever `m_preparing` holds for the index at this point; with nothing there, the
    // loop below does not wait.
    const auto flight = m_preparing.value(index);
    // Polled up to the limit: the preparation goes on in the background after it.
    detached(keep, std::move(preparing), QStringLiteral("prepare"));
    const auto deadline = std::chrono::steady_clock::now() + kSwitchWait;
    // After kSwitchWait the switch happens whether or not the preparation has finished or
    // succeeded.
    while (flight && !flight->done && std::chrono::steady_clock::now() < deadline) {
        auto pausing = preciseSleep(20ms);
        co_await std::move(pausing);
    }
    // Skipping only when the queue is still this controller's: the wait may have let another queue
    // take over.
    if (!ownsQueue()) {
        co_return;
    }
    m_handler->skipToQueueItem(index);
    m_handler->play();
    // The stored position is looked up only for playAt, not for next or previous.
    if (resumeSavedPosition && index < m_sources.size()) {
        const RemoteEntry& entry = m_sources[index]->entry;
        const milliseconds stored = m_history.load(entry.relativePath, entry.hash);
        if (stored > 0ms) {
            auto resuming = seekWhenLoaded(stored);
            co_await std::move(resuming);
        }
    }
}

// A call made while another action runs is dropped, not queued. `m_busy` is announced so the
// screen can show it, and only std::exception failures are caught.
QCoro::Task<> RemoteMusicController::runExclusive(std::function<QCoro::Task<>()> action) {
    const auto keep = shared_from_this();
    if (m_busy) {
        co_return;
    }
    m_busy = true;
    notify();
    try {
        auto running = action();
        co_await std::move(running);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MUSIC_PLAYER] switch failed error=%1").arg(QString::fromUtf8(error.what())));
    }
    m_busy = false;
    notify();
}

QCoro::Task<> RemoteMusicController::rebuildAt(int index, bool resume) {
    m_options.initialIndex = index;
    // Read once by `build` through the exchange there.
    m_resumeStart = resume;
    auto rebuilding = retry();
    co_await std::move(rebuilding);
    // `retry` returns at once while a build is loading, so the flag is reset here and is not left
    // false for a later build.
    m_resumeStart = true;  // also when no build ran (one was under way)
}

// Callers check that sources exist before asking.
int RemoteMusicController::neighbour(bool forward) const {
    const int count = int(m_sources.size());
    if (ownsQueue()) {
        // The handler's order, with its repeat and shuffle; past either end it wraps.
        const std::optional<int> index = forward ? m_handler->nextIndex() : m_handler->previousIndex();
        // The handler gives no index past the end, which maps to the first track going forward and
        // to the last going back.
        return index.value_or(forward ? 0 : count - 1);
    }
    // Plain wrap while the queue is not owned: with 4 sources, 3 forward gives 0 and 0 back gives
    // 3.
    return forward ? (m_currentIndex + 1) % count : (m_currentIndex + count - 1) % count;
}

void RemoteMusicController::togglePlay() {
    // Once the handler's session cleanup has closed the proxy, play rebuilds the queue at the
    // remembered track, from its stored position, instead of resuming the handler.
    if (*m_sessionClosed && !m_sources.isEmpty() && !m_loading) {
        auto rebuilding = rebuildAt(m_currentIndex, true);
        detached(shared_from_this(), std::move(rebuilding), QStringLiteral("play after stop"));
        return;
    }
    if (m_handler->playing()) {
        m_handler->pause();
    } else {
        m_handler->play();
    }
}

void RemoteMusicController::seek(milliseconds position) {
    // Ignored while another queue is the handler's.
    if (ownsQueue()) {
        m_handler->seek(position);
    }
}

QCoro::Task<> RemoteMusicController::next() {
    auto running = runExclusive([this]() -> QCoro::Task<> {
        // One track has no next.
        if (m_sources.size() < 2) {
            co_return;
        }
        if (*m_sessionClosed) {
            // Nothing plays: the queue is built again right at the next track.
            auto rebuilding = rebuildAt(neighbour(true), false);
            co_await std::move(rebuilding);
            co_return;
        }
        auto switching = switchTo(neighbour(true), false);
        co_await std::move(switching);
    });
    co_await std::move(running);
}

QCoro::Task<> RemoteMusicController::previous() {
    auto running = runExclusive([this]() -> QCoro::Task<> {
        if (m_sources.isEmpty()) {
            co_return;
        }
        if (*m_sessionClosed) {
            // Nothing plays, so there is no position to restart from: the queue is built again at
            // the previous track (the only one's beginning when it is alone).
            auto rebuilding = rebuildAt(m_sources.size() < 2 ? m_currentIndex : neighbour(false), false);
            co_await std::move(rebuilding);
            co_return;
        }
        // When this test passes, the current track rewinds to its start instead of switching.
        if (shouldRestartCurrentVideoOnPrevious(m_handler->position())) {
            m_handler->seek(0ms);
            co_return;
        }
        if (m_sources.size() < 2) {
            co_return;
        }
        auto switching = switchTo(neighbour(false), false);
        co_await std::move(switching);
    });
    co_await std::move(running);
}

QCoro::Task<> RemoteMusicController::playAt(int index) {
    auto running = runExclusive([this, index]() -> QCoro::Task<> {
        // Out-of-range indices are ignored.
        if (index < 0 || index >= m_sources.size()) {
            co_return;
        }
        if (*m_sessionClosed) {
            auto rebuilding = rebuildAt(index, true);
            co_await std::move(rebuilding);
            co_return;  // built at the track, from its stored position
        }
        auto switching = switchTo(index, true);
        co_await std::move(switching);
    });
    co_await std::move(running);
}

void RemoteMusicController::setRepeat(AudioRepeatMode mode) {
    m_handler->setRepeatMode(mode);
    notify();
}

void RemoteMusicController::setShuffle(bool on) {
    m_handler->setShuffleMode(on);
    notify();
}

void RemoteMusicController::stop() {
    // Saved first, while the handler still knows the position.
    saveCurrentPosition();
    if (ownsQueue()) {
        // The index is remembered so that a later play rebuilds at this track.
        m_currentIndex = m_handler->currentIndex().value_or(m_currentIndex);
        m_handler->stop();
    }
    notify();
}

QCoro::Task<> RemoteMusicController::retry() {
    const auto keep = shared_from_this();
    if (m_loading) {
        co_return;
    }
    // Relay warnings and the byte baseline start over, so the new session counts its own data from
    // zero.
    m_relayQuotaExceeded = false;
    m_relayNotice.reset();
    m_warnedLevel = 0;
    m_baselineBytes.reset();
    stopListening();
    m_handler->stop();
    // The proxy is closed before its sources are dropped; the preparation map is cleared with
    // them.
    auto closing = m_proxy->close();
    co_await std::move(closing);
    m_sources.clear();
    m_albumArt.clear();
    m_preparing.clear();
    auto building = initialize();
    co_await std::move(building);
}

void RemoteMusicController::dispose() {
    // A second dispose does nothing.
    if (m_disposed) {
        return;
    }
    // Saved before `m_disposed` is set and the listeners are cut.
    saveCurrentPosition();
    m_disposed = true;
    stopListening();
    // Every receiver of `changed` is cut, and `notify` stays silent from now on.
    disconnect(this, &RemoteMusicController::changed, nullptr, nullptr);
}

// With metadata saying 180 000 ms and the player saying 30 000 ms, 180 000 is kept. With no
// metadata length, the player's 30 000 counts only at end of media; otherwise 0 is stored as the
// length. Indices outside the sources are ignored and save failures are only logged.
void RemoteMusicController::savePosition(int index, milliseconds position) {
    if (index < 0 || index >= m_sources.size()) {
        return;
    }
    const RemoteMediaSource& source = *m_sources[index];
    milliseconds duration = source.metadata.duration;
    // The player's length of a stream it has only partly read can fall short (an Ogg file reports
    // the length of its first pages at first, and grows it as it reads): such a length would store a
    // track far from its end as finished. Beside the serving device's length it counts only where it
    // is the longer one; without that length, only once the player has reached the end of the media.
    // Otherwise the length stays unknown and the position is kept as it is.
    if (ownsQueue() && m_handler->currentIndex() == index && m_handler->duration()) {
        if (duration.count() > 0) {
            duration = std::max(duration, *m_handler->duration());
        } else if (m_handler->mediaStatus() == QMediaPlayer::EndOfMedia) {
            duration = *m_handler->duration();
        }
    }
    try {
        m_history.save(source.entry.relativePath, source.entry.hash, position, duration);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MUSIC_PLAYER] position not saved error=%1").arg(QString::fromUtf8(error.what())));
    }
}

void RemoteMusicController::saveCurrentPosition() {
    // Only while the handler plays this controller's queue (after a stop it knows no position).
    if (!ownsQueue() || *m_sessionClosed) {
        return;
    }
    // Falls back to the remembered index when the handler has none.
    savePosition(m_handler->currentIndex().value_or(m_currentIndex), m_handler->position());
}

// On a real index change, the old track's last seen position is saved before the new index and a
// zero position are taken over; the next track is then prepared.
void RemoteMusicController::startListening() {
    stopListening();
    m_listeners.append(connect(m_handler, &PelmarAudioHandler::currentIndexChanged, this, [this](int index) {
        if (!ownsQueue()) {
            return;
        }
        if (index != m_currentIndex) {
            savePosition(m_currentIndex, m_lastPosition);
            m_currentIndex = index;
            m_lastPosition = 0ms;
        }
        prepareNext(index);
        notify();
    }));
    m_listeners.append(connect(m_handler, &PelmarAudioHandler::positionChanged, this, [this](milliseconds position) {
        // A new track's source reports its zero before the index change is told: it is not the
        // position of the track that `m_currentIndex` still names.
        if (ownsQueue() && m_handler->currentIndex() == m_currentIndex) {
            m_lastPosition = position;
        }
    }));
}

void RemoteMusicController::stopListening() {
    // The listener list is emptied by the exchange, so a second call finds nothing to cut.
    for (const auto& connection : std::exchange(m_listeners, {})) {
        disconnect(connection);
    }
    // The timer stops here too, which is why `build` starts it after `startListening`.
    m_tick.stop();
}

// The byte baseline is taken on the first tick after a build or retry; a counter that falls below
// it gives 0 session bytes.
QCoro::Task<> RemoteMusicController::tick() {
    const auto keep = shared_from_this();
    if (m_ticking || m_disposed) {
        co_return;
    }
    m_ticking = true;
    // Clears the running flag on every exit, including the early return after dispose.
    const auto done = qScopeGuard([this] { m_ticking = false; });
    const RemoteVideoPeer::TransportStats stats = m_peer->mediaTransportStats(m_options.providerDeviceId);
    m_relayed = stats.relay;
    if (!m_baselineBytes) {
        m_baselineBytes = stats.bytes;
    }
    m_sessionBytes = std::max<qint64>(0, stats.bytes - *m_baselineBytes);
    // The cached policy is used as it stands when not relayed, or when the refresh fails.
    RelayPlaybackPolicy policy = m_peer->relayPlaybackPolicy();
    if (m_relayed) {
        try {
            auto refreshing = m_peer->refreshRelayPlaybackPolicy();
            policy = co_await std::move(refreshing);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[MUSIC_PLAYER] relay policy not refreshed error=%1")
                       .arg(QString::fromUtf8(error.what())));
        }
        // The refresh awaited, so the controller may have been disposed meanwhile.
        if (m_disposed) {
            co_return;
        }
    }
    const int level = relayLevel(m_relayed, m_sessionBytes, policy);
    // Each level is announced once: the warned level only rises until `retry` resets it.
    if (level > m_warnedLevel) {
        m_warnedLevel = level;
        // At the full quota, playback pauses only if this controller's queue is playing, and the
        // error text replaces any notice.
        if (level == 100) {
            m_relayQuotaExceeded = true;
            m_relayNotice.reset();
            m_errorText = allowanceText();
            if (ownsQueue()) {
                m_handler->pause();
            }
        } else if (level == 90) {
            m_relayNotice = kRelayLow;
        } else {
            m_relayNotice = kRelaySeventy;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    // The position is saved at most once per kSaveInterval, rather than on every tick.
    if (now - m_lastSave >= kSaveInterval) {
        m_lastSave = now;
        saveCurrentPosition();
    }
    notify();
}

}  // namespace pelmar
