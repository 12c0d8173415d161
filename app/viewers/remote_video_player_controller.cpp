/*
 * Drives the playback of a video held on another device: it probes the file, then plays it either
 * directly through a local range proxy or as a transcode that the serving device produces and an
 * HLS proxy relays, and it also keeps the playlist, the resume history, subtitles, seek previews
 * and the relay allowance. Instances exist only as shared pointers from create(), and each
 * asynchronous flow holds shared_from_this() so that it outlives the page. Next, previous, retry,
 * quality and audio-track changes go through runTransition, which tears down with disposePlayback
 * before calling open. Clock timers poll transport figures and playback health, and a stalled
 * transcode is restarted through recoverTranscodedPlayback. leave() marks the controller disposed,
 * and pending steps stop at their next ensurePlaybackActive or disposed check.
 */
#include "viewers/remote_video_player_controller.h"

#include <QAudioOutput>
#include <QDateTime>
#include <QMediaPlayer>
#include <QScopeGuard>
#include <QVideoFrame>
#include <QStringDecoder>
#include <QVideoSink>

#include "common/app_log.h"
#include "common/precise_sleep.h"
#include "files/p2p_media_ranges.h"
#include "media/media_stream_proxy.h"
#include "media/video_hls_proxy.h"
#include "peer/p2p_errors.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/playback_wake_lock.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// User-facing texts: the errors that open, recovery and the allowance check put into m_errorText,
// and the sentences that showNotice pairs with a remaining size.
const QString kTranscodeUnavailable = QStringLiteral(
    "이 동영상 코덱을 재생하려면 원본 PC에 FFmpeg가 필요합니다. PC에서 FFmpeg를 설치한 뒤 Pelmar 설정 > 미디어 도구에서 "
    "'외부 FFmpeg 사용'을 켜주세요.");
const QString kTimeoutText =
    QStringLiteral("원격 영상 응답 시간이 초과되었습니다. 연결을 확인한 뒤 다시 시도해 주세요.");
const QString kSubtitleTooLarge = QStringLiteral("Subtitle files are limited to 2 MB.");
const QString kRemoteVideoAlbum = QStringLiteral("Pelmar 원격 영상");
const QString kRecoveryFailed = QStringLiteral("영상 연결을 자동으로 복구하지 못했습니다. 다시 연결을 눌러 주세요.");
const QString kSeventyPercent = QStringLiteral("원격 연결 보조 데이터를 70% 이상 사용했습니다.");
const QString kTenPercentLeft = QStringLiteral("원격 연결 보조 데이터가 10% 미만 남았습니다.");
const QString kRemaining = QStringLiteral("남은 용량");
const QString kAllowanceUsed = QStringLiteral(
    "이번 달 원격 연결 보조 데이터를 모두 사용했습니다. 현재 네트워크에서는 기기와 직접 연결할 수 없어 재생을 계속할 수 "
    "없습니다. 같은 Wi-Fi에서 다시 시도하거나 다음 달 초기화를 기다려 주세요. 직접 P2P 연결에서는 차감되지 않습니다.");
const QString kPlayerFailed = QStringLiteral("The video cannot be played.");

// Truncates rather than rounds: 1999 µs gives 1 ms.
milliseconds toMs(microseconds value) {
    return duration_cast<milliseconds>(value);
}

// Runs a task that nobody awaits; its failure is logged, never thrown into the event loop.
QCoro::Task<> detached(std::shared_ptr<RemoteVideoPlayerController> keep, QCoro::Task<> task, QString what) {
    // The shared pointer in `keep` holds the controller alive until the task has ended, and it is
    // dropped only after that, so a controller whose page already let it go can still finish the
    // step.
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[VIDEO_PLAYER] %1 failed error=%2").arg(what, QString::fromUtf8(error.what())));
    }
    keep.reset();
}

// Awaits and ignores a failure: the take-down goes on whatever one step says.
QCoro::Task<> ignoringFailure(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Maps the player's media status onto the three states the media session knows. Stalled counts as
// buffering, the end of the media counts as ready, and every other status (no media, loading,
// invalid) counts as loading.
AudioProcessingState processingOf(const QMediaPlayer& player) {
    switch (player.mediaStatus()) {
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::StalledMedia:
            return AudioProcessingState::buffering;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
        case QMediaPlayer::EndOfMedia:
            return AudioProcessingState::ready;
        default:
            return AudioProcessingState::loading;
    }
}

}  // namespace

// The constructor is private to this path, so every controller is owned by a shared pointer, which
// shared_from_this() in the coroutines needs.
std::shared_ptr<RemoteVideoPlayerController> RemoteVideoPlayerController::create(Options options) {
    return std::shared_ptr<RemoteVideoPlayerController>(new RemoteVideoPlayerController(std::move(options)));
}

RemoteVideoPlayerController::RemoteVideoPlayerController(Options options)
    : m_options(std::move(options)),
      m_peer(m_options.peer),
      m_handler(m_options.audioHandler ? m_options.audioHandler : AudioRuntime::handler()),
      m_history(m_options.supportFolder),
      m_sink(new QVideoSink(this)) {
    // Tests can hand in their own clock. Every timer and every progress timestamp comes from this
    // clock, while the polling deadlines use steady_clock.
    m_clock = m_options.clock ? m_options.clock : PlaybackClock::system();
    m_lastProgressTime = m_clock->now();
    // An empty playlist becomes a list holding only the entry that was opened.
    m_playlist = m_options.playlist.isEmpty() ? QList<RemoteEntry>{m_options.entry} : m_options.playlist;
    m_playlistIndex = 0;
    // A given index is used only if it lies within the playlist; otherwise the entry is looked up
    // by relative path, and index 0 is kept if it is not found. For example, index 7 with three
    // videos is ignored and the search runs.
    if (m_options.initialIndex && *m_options.initialIndex >= 0 && *m_options.initialIndex < m_playlist.size()) {
        m_playlistIndex = *m_options.initialIndex;
    } else {
        for (int i = 0; i < m_playlist.size(); ++i) {
            if (m_playlist[i].relativePath == m_options.entry.relativePath) {
                m_playlistIndex = i;
                break;
            }
        }
    }
    // start() replaces this id before the first open, so the one made here only covers calls that
    // come before start().
    m_activeSessionId = newSessionId(currentVideo());
}

RemoteVideoPlayerController::~RemoteVideoPlayerController() {
    // A controller that goes without its take-down (the process ends) still gives the display back.
    PlaybackWakeLock::release(this);
    if (m_handler) {
        m_handler->detachExternalMediaSession(this);
    }
}

// The id combines a hash of the path and content hash with the current microseconds since the
// epoch. Every open after a take-down therefore asks the serving device for a session distinct
// from the one it just closed.
QString RemoteVideoPlayerController::newSessionId(const RemoteEntry& entry) {
    const auto now = std::chrono::duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return QStringLiteral("video-%1-%2")
        .arg(qHash(entry.relativePath + u':' + entry.hash.value_or(QString())))
        .arg(now.count());
}

QString RemoteVideoPlayerController::videoMime(const QString& name) {
    // Only the text after the last dot counts, compared case-insensitively: "Clip.MP4" gives
    // video/mp4, "a.tar.gz" looks at "gz", and a name without a dot gives
    // application/octet-stream.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (extension == QLatin1String("mp4") || extension == QLatin1String("m4v")) {
        return QStringLiteral("video/mp4");
    }
    if (extension == QLatin1String("mov")) {
        return QStringLiteral("video/quicktime");
    }
    if (extension == QLatin1String("mkv")) {
        return QStringLiteral("video/x-matroska");
    }
    return QStringLiteral("application/octet-stream");
}

QString RemoteVideoPlayerController::videoPlaybackError(const std::exception_ptr& failure) {
    // Rethrowing the stored exception lets the catch clauses pick the text by type; a peer timeout
    // and a range timeout show the same timeout sentence.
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

bool RemoteVideoPlayerController::dataSavingFor(const RelayPlaybackPolicy& policy) {
    // Data saving applies when the relay policy says to throttle, or when a positive remainder is
    // below kDataSavingBelowBytes. A remainder of zero or less does not switch it on here.
    if (policy.relayAction == QLatin1String("throttle")) {
        return true;
    }
    const qint64 remaining = policy.remainingBytes();
    return remaining > 0 && remaining < kDataSavingBelowBytes;
}

// Only Auto is resolved here; any quality the user chose is returned as it is.
VideoQuality RemoteVideoPlayerController::resolveQuality(VideoQuality selected, const RemoteVideoMetadata& metadata,
                                                         bool dataSaving) {
    if (selected != VideoQuality::automatic) {
        return selected;
    }
    // Original is used when the file can play directly and no data saving applies, or when the
    // serving device has no FFmpeg, since nothing else could be produced then. Otherwise, for
    // example, a 1080-line file gives 720p, and 480p under data saving; a 480-line file gives
    // 480p.
    if ((metadata.directPlay && !dataSaving) || !metadata.ffmpegAvailable) {
        return VideoQuality::original;
    }
    if (dataSaving || metadata.height <= 480) {
        return VideoQuality::p480;
    }
    return VideoQuality::p720;
}

// Original on a file that must be transcoded becomes the nearest transcode height: 2160 or 1080
// lines give 1080p, exactly 720 lines give 720p, and 480 lines or fewer give 480p.
VideoQuality RemoteVideoPlayerController::transcodeQuality(VideoQuality effective,
                                                           const RemoteVideoMetadata& metadata) {
    if (effective != VideoQuality::original) {
        return effective;
    }
    if (metadata.height > 720) {
        return VideoQuality::p1080;
    }
    return metadata.height > 480 ? VideoQuality::p720 : VideoQuality::p480;
}

// A transcode's player counts from the position the transcode started at. For example, an offset
// of 598 s plus a player position of 5000 ms gives 603 s on the file's timeline.
microseconds RemoteVideoPlayerController::absolutePosition() const {
    return m_timelineOffset + (m_player ? microseconds(m_player->position() * 1000) : 0us);
}

microseconds RemoteVideoPlayerController::totalDuration() const {
    // The probe's length wins over the player's, because a transcode's player only knows the part
    // from the offset on.
    if (m_metadata && m_metadata->duration > 0us) {
        return m_metadata->duration;
    }
    return m_timelineOffset + (m_player ? microseconds(m_player->duration() * 1000) : 0us);
}

void RemoteVideoPlayerController::start() {
    // A new session id is made for each start, so a start after an earlier playback never reuses
    // its session.
    m_activeSessionId = newSessionId(currentVideo());
    // The wrapper turns open's Task<bool> into the Task<> that detached takes.
    auto opening = [](RemoteVideoPlayerController* self) -> QCoro::Task<> {
        auto running = self->open();
        co_await std::move(running);
    }(this);
    detached(shared_from_this(), std::move(opening), QStringLiteral("open"));
}

void RemoteVideoPlayerController::leave() {
    if (m_disposed) {
        return;
    }
    // The flag is set before the take-down begins, so any open still in flight throws at its next
    // ensurePlaybackActive and cleans up after itself. A second call does nothing.
    m_disposed = true;
    auto takingDown = disposePlayback();
    detached(shared_from_this(), std::move(takingDown), QStringLiteral("take-down"));
}

void RemoteVideoPlayerController::ensurePlaybackActive() const {
    if (m_disposed) {
        // Thrown from inside open's try block, this exception is caught there and leads into the
        // same clean-up path as any other failure.
        throw P2pException(QStringLiteral("playback_cancelled"), QStringLiteral("Video playback was closed."));
    }
}

QCoro::Task<> RemoteVideoPlayerController::waitForPlayer(QMediaPlayer* player) {
    // "Initialised": the player has read the media's header. Polled, so that nothing waits on a
    // signal of a player that a take-down deleted meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + m_options.playerLoadLimit;
    // The QPointer becomes null if the player is deleted while this loop sleeps between polls.
    QPointer<QMediaPlayer> watched(player);
    while (true) {
        if (!watched) {
            throw P2pException(QStringLiteral("playback_cancelled"), QStringLiteral("Video playback was closed."));
        }
        if (watched->error() != QMediaPlayer::NoError) {
            throw P2pException(QStringLiteral("player_error"), watched->errorString());
        }
        const auto status = watched->mediaStatus();
        // Buffering counts as loaded too, because the header has been read by the time the player
        // buffers.
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
            status == QMediaPlayer::BufferingMedia) {
            co_return;
        }
        if (status == QMediaPlayer::InvalidMedia) {
            throw P2pException(QStringLiteral("player_error"), watched->errorString().isEmpty()
                                                                  ? QStringLiteral("The video cannot be played.")
                                                                  : watched->errorString());
        }
        // The limit comes from the options, and it is checked every 20 ms after the status checks,
        // so a player that fails just before the deadline still reports its own error.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw P2pException(QStringLiteral("player_timeout"),
                               QStringLiteral("The video player did not start in time."));
        }
        auto pausing = preciseSleep(20ms);
        co_await std::move(pausing);
    }
}

QCoro::Task<> RemoteVideoPlayerController::resumeAt(QMediaPlayer* player, microseconds position) {
    // The player takes a seek only once its pipeline runs: start it, seek at its first progress, and
    // show frames again once the position got there (each wait at most 10 s).
    QPointer<QMediaPlayer> watched(player);
    m_holdFrames = true;
    // The guard clears the hold on every exit, including a deleted player or a timeout, so frames
    // can never stay held.
    const auto release = qScopeGuard([this] { m_holdFrames = false; });
    watched->play();
    // The wait ends on the condition, on a player error, on the player being deleted, or after 10
    // s; none of these throws, so a slow source simply goes on from wherever it got to.
    const auto waitUntil = [&](std::function<bool()> condition) -> QCoro::Task<> {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (watched && !condition() && watched->error() == QMediaPlayer::NoError &&
               std::chrono::steady_clock::now() < deadline) {
            auto pausing = preciseSleep(10ms);
            co_await std::move(pausing);
        }
    };
    // The player ignores a position it is given before it knows the source can seek.
    auto starting = waitUntil([&] { return watched->position() > 0 && watched->isSeekable(); });
    co_await std::move(starting);
    if (!watched) {
        co_return;
    }
    // The resume position counts as reached within one second of the target: for a target of
    // 120000 ms, 119000 ms is enough.
    const qint64 target = toMs(position).count();
    watched->setPosition(target);
    auto seeking = waitUntil([&] { return watched->position() >= target - 1000; });
    co_await std::move(seeking);
}

QCoro::Task<bool> RemoteVideoPlayerController::open(std::optional<microseconds> startAt) {
    const auto keep = shared_from_this();
    if (m_disposed) {
        co_return false;
    }
    const RemoteEntry video = currentVideo();
    const QString sessionId = m_activeSessionId;
    // An explicit start, including 0, skips the resume history. Only a call without a start reads
    // the stored position, and only for a file that has a content hash.
    microseconds start = startAt.value_or(0us);
    if (!startAt && video.hash) {
        start = duration_cast<microseconds>(m_history.load(video.relativePath, video.hash));
    }
    // Remembered so that retryPlayback and a recovery without a player can open at the same point
    // again.
    m_lastStartAt = start;
    m_loading = true;
    m_errorText.reset();
    notify();

    std::shared_ptr<MediaStreamProxy> mediaProxy;
    std::shared_ptr<VideoHlsProxy> hlsProxy;
    QMediaPlayer* player = nullptr;
    std::exception_ptr failure;
    try {
        auto probing = m_peer->requestVideoProbe(video, m_options.providerDeviceId, m_options.rootId, sessionId);
        RemoteVideoMetadata metadata = co_await std::move(probing);
        ensurePlaybackActive();
        m_metadata = metadata;
        // The relay policy is read from its cached value, without a refresh, so the choice of
        // quality never waits on the service.
        const bool dataSaving = dataSavingFor(m_peer->relayPlaybackPolicy());
        m_effectiveQuality = resolveQuality(m_selectedQuality, metadata, dataSaving);
        QUrl url;
        // Direct play is used only for Original on a file the probe marks playable as it is.
        // Everything else, including a chosen 480p of a directly playable file, goes through a
        // transcode.
        if (m_effectiveQuality == VideoQuality::original && metadata.directPlay) {
            m_timelineOffset = 0us;
            mediaProxy = std::make_shared<MediaStreamProxy>(
                1'048'576, m_peer->media(), MediaStreamProxy::Options{.maxMemoryBytes = 67'108'864, .prefetchChunks = 3});
            auto registering = mediaProxy->registerVideo(
                metadata.chunkedRangeTransport, duration_cast<milliseconds>(metadata.duration), video,
                videoMime(video.name), m_options.providerDeviceId, m_options.rootId, sessionId, metadata.size);
            const auto source = co_await std::move(registering);
            ensurePlaybackActive();
            // The first part is loaded before the player gets the address, so the player's first
            // reads find data ready.
            auto preloading = mediaProxy->preload(source);
            co_await std::move(preloading);
            ensurePlaybackActive();
            url = QUrl(mediaProxy->uri(*source));
        } else {
            if (!metadata.ffmpegAvailable) {
                throw P2pException(QStringLiteral("transcode_unavailable"), kTranscodeUnavailable);
            }
            const VideoQuality quality = transcodeQuality(m_effectiveQuality, metadata);
            auto starting = m_peer->startVideoTranscode(m_audioTrack, metadata.duration, video,
                                                        m_options.providerDeviceId, quality, m_options.rootId,
                                                        sessionId, start);
            const QJsonObject reply = co_await std::move(starting);
            ensurePlaybackActive();
            // The serving device reports where its transcode actually starts, which can lie before
            // the asked position, and that becomes the timeline offset. A missing field gives 0.
            m_timelineOffset = milliseconds(qint64(reply.value(QStringLiteral("startPositionMs")).toDouble(0)));
            hlsProxy = std::make_shared<VideoHlsProxy>(m_peer->media(), m_options.providerDeviceId,
                                                       m_options.rootId, sessionId);
            url = QUrl(hlsProxy->start(reply.value(QStringLiteral("playlist")).toString()));
        }
        player = new QMediaPlayer(this);
        // One audio output is made and then reused by every later player.
        m_audioOutput = m_audioOutput ? m_audioOutput : new QAudioOutput(this);
        player->setAudioOutput(m_audioOutput);
        // The player's frames reach the surface through the controller's one sink, held back while a
        // resume seek is under way so that the first frame shown is the one at the resume position.
        auto* frames = new QVideoSink(player);
        player->setVideoOutput(frames);
        connect(frames, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            if (!m_holdFrames) {
                m_sink->setVideoFrame(frame);
            }
        });
        player->setLoops(QMediaPlayer::Once);
        // The video frames are wired before the source is set, so no frame of the new source can
        // miss the hold.
        player->setSource(url);
        auto loading = waitForPlayer(player);
        co_await std::move(loading);
        ensurePlaybackActive();
        // A streamed source may not know its length yet when it is loaded: the probe's length counts then.
        const microseconds length =
            player->duration() > 0 ? microseconds(player->duration() * 1000) : metadata.duration;
        // The seek-based resume is needed only for direct play, since a transcode already starts
        // at the position. Starts of 5 s or less begin from the start, and so does a start at or
        // past the length, such as a stored position of the full length.
        if (m_timelineOffset == 0us && start > 5s && start < length) {
            auto resuming = resumeAt(player, start);
            co_await std::move(resuming);
            ensurePlaybackActive();
        }
        // The auto-advance check starts from the position actually reached, not from the asked
        // start.
        m_maxAbsolutePosition = m_timelineOffset + microseconds(player->position() * 1000);
        connect(player, &QMediaPlayer::positionChanged, this, &RemoteVideoPlayerController::syncVideoWakeLock);
        connect(player, &QMediaPlayer::playbackStateChanged, this, &RemoteVideoPlayerController::syncVideoWakeLock);
        connect(player, &QMediaPlayer::mediaStatusChanged, this, &RemoteVideoPlayerController::syncVideoWakeLock);
        connect(player, &QMediaPlayer::errorOccurred, this, [this] {
            showPlayerError();
            syncVideoWakeLock();
        });
        // The player and proxies become members only once the open has succeeded, so the failure
        // path below cleans up the locals alone and leaves the members as they were.
        m_player = player;
        m_mediaProxy = mediaProxy;
        m_hlsProxy = hlsProxy;
        m_finished = false;
        m_userWantsPlay = true;
        m_lastProgressedPosition = 0us;
        m_lastProgressTime = m_clock->now();
        player->play();
        attachMediaSession();
        syncVideoWakeLock();
        startTicks();
        m_loading = false;
        notify();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // The HLS proxy's own error takes the place of the caught one when it has one, since it is
        // what the player stumbled on.
        if (hlsProxy && hlsProxy->lastError()) {
            failure = hlsProxy->lastError();
        }
        if (player) {
            // Disconnected first, so the player's stop and deletion do not call back into the
            // controller.
            player->disconnect(this);
        }
        m_handler->detachExternalMediaSession(this);
        releaseWakeLock();
        if (player) {
            player->stop();
            player->deleteLater();
        }
        if (mediaProxy) {
            auto closing = ignoringFailure(mediaProxy->close());
            co_await std::move(closing);
        }
        // A transcode or a failed probe has no direct-play proxy, so the serving device's session
        // is closed explicitly.
        if (!mediaProxy) {
            auto stopping =
                ignoringFailure(m_peer->media()->closeVideoSession(m_options.providerDeviceId, m_options.rootId, sessionId));
            co_await std::move(stopping);
        }
        if (hlsProxy) {
            auto closing = ignoringFailure(hlsProxy->close());
            co_await std::move(closing);
        }
        // The text comes from the exception actually thrown, and a relay quota error is kept apart
        // so that the health check stops trying to recover.
        m_errorText = videoPlaybackError(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const P2pException& error) {
            m_relayQuotaExceeded = error.code() == p2p_errors::kRelayQuotaExceeded;
        } catch (...) {
            m_relayQuotaExceeded = false;
        }
        appLog(QStringLiteral("[VIDEO_PLAYER] open failed session=%1 error=%2").arg(sessionId, *m_errorText));
        m_loading = false;
        notify();
        co_return false;
    }
}

void RemoteVideoPlayerController::attachMediaSession() {
    const RemoteEntry video = currentVideo();
    MediaItem item;
    // The relative path serves as the media item's id.
    item.id = video.relativePath;
    item.title = video.name;
    item.album = kRemoteVideoAlbum;
    // Without probe data the session is given a length of 0 ms.
    item.duration = m_metadata ? toMs(m_metadata->duration) : 0ms;
    item.playable = true;
    ExternalMediaActions actions;
    // Every action holds a QPointer and checks it, so a system media control pressed after the
    // controller has gone does nothing.
    QPointer<RemoteVideoPlayerController> self(this);
    actions.play = [self] {
        if (self && self->m_player) {
            self->m_userWantsPlay = true;
            self->m_player->play();
        }
    };
    actions.pause = [self] {
        if (self && self->m_player) {
            self->m_userWantsPlay = false;
            self->m_player->pause();
        }
    };
    // Stop pauses and goes to position 0 rather than stopping the player, so the pipeline and its
    // source stay loaded.
    actions.stop = [self] {
        if (self && self->m_player) {
            self->m_userWantsPlay = false;
            self->m_player->pause();
            self->m_player->setPosition(0);
        }
    };
    actions.seek = [self](milliseconds position) {
        if (self) {
            auto seeking = self->commitSeek(position);
            // The seek runs detached with its own shared pointer, because the media session's
            // callback cannot await it.
            detached(self->shared_from_this(), std::move(seeking), QStringLiteral("seek"));
        }
    };
    actions.previous = [self] {
        if (self) {
            self->previousVideo();
        }
    };
    actions.next = [self] {
        if (self) {
            self->nextVideo();
        }
    };
    m_handler->attachExternalMediaSession(item, std::move(actions), this);
}

void RemoteVideoPlayerController::releaseWakeLock() {
    if (m_wakeLockHeld) {
        PlaybackWakeLock::release(this);
        m_wakeLockHeld = false;
    }
}

bool RemoteVideoPlayerController::advanceIfSourceTimelineEnded() {
    const microseconds position = absolutePosition();
    const microseconds sourceTotal = m_metadata ? m_metadata->duration : 0us;
    // m_maxAbsolutePosition is raised only after the test, so the test compares this position with
    // the highest one seen before it.
    const bool ended = shouldAutoAdvanceBySourceTimeline(m_finished, position, m_maxAbsolutePosition, m_userWantsPlay,
                                                         int(m_playlist.size()), sourceTotal, m_busy);
    m_maxAbsolutePosition = std::max(m_maxAbsolutePosition, position);
    if (!ended) {
        return false;
    }
    // Setting m_finished before nextVideo keeps further calls from advancing a second time for the
    // same ending.
    m_finished = true;
    nextVideo();
    return true;
}

bool RemoteVideoPlayerController::advanceIfEnded(QMediaPlayer& player) {
    // Stalled media counts as buffering here through processingOf, so a stall near the end is told
    // apart from a real end.
    const bool buffering = processingOf(player) == AudioProcessingState::buffering;
    const bool playing = player.playbackState() == QMediaPlayer::PlayingState;
    if (!shouldAutoAdvanceVideo(m_finished, buffering, player.mediaStatus() == QMediaPlayer::EndOfMedia,
                                totalDuration(), player.error() != QMediaPlayer::NoError, m_loading, playing,
                                int(m_playlist.size()), absolutePosition(), m_busy)) {
        return false;
    }
    m_finished = true;
    nextVideo();
    return true;
}

// It runs on every position, state and status change of the player, and is also called from open
// after the player starts. Steps 1, 2 and 5 return early after advancing, so the wake lock and the
// notify below are left to the next video's own calls.
void RemoteVideoPlayerController::syncVideoWakeLock() {
    if (!m_player) {
        return;
    }
    QMediaPlayer& player = *m_player;
    const int length = int(m_playlist.size());
    const microseconds position = absolutePosition();
    const microseconds playerPosition(player.position() * 1000);
    // 1. The source's own timeline ended.
    if (advanceIfSourceTimelineEnded()) {
        return;
    }
    // 2. A transcode's playlist started over.
    if (m_hlsProxy && m_userWantsPlay &&
        shouldAutoAdvanceAfterHlsWrap(m_finished, playerPosition, microseconds(player.duration() * 1000), length,
                                      m_lastProgressedPosition, m_busy)) {
        m_finished = true;
        nextVideo();
        return;
    }
    // 3. Progress; 20 s of it after a restart gives automatic recovery its three restarts back.
    const auto now = m_clock->now();
    // Position changes of 150 ms or less do not count as progress, so a player that jitters in
    // place still counts as stalled.
    if (playerPosition - m_lastProgressedPosition > 150ms) {
        m_lastProgressedPosition = playerPosition;
        m_lastProgressTime = now;
        if (m_restartCount > 0 && m_lastRestartTime && now - *m_lastRestartTime > kSteadyProgress) {
            m_restartCount = 0;
            m_lastRestartTime.reset();
        }
    }
    // 4. The media session.
    const bool playing = player.playbackState() == QMediaPlayer::PlayingState;
    const AudioProcessingState processing = processingOf(player);
    // The media session is updated on a change of playing state or processing state, and otherwise
    // at most once per second. For example, steady playback updates each second rather than on
    // every position change.
    if (!m_lastPublished || m_lastPublished->playing != playing || m_lastPublished->processing != int(processing) ||
        now - m_lastPublished->at >= 1s) {
        m_handler->updateExternalMediaState(this, playing, toMs(position), toMs(position), processing);
        m_lastPublished = Published{now, playing, int(processing)};
    }
    // 5. The end of the video.
    if (advanceIfEnded(player)) {
        return;
    }
    // 6. The wake lock follows the playing flag.
    if (playing && !m_wakeLockHeld) {
        PlaybackWakeLock::acquire(this);
        m_wakeLockHeld = true;
    } else if (!playing && m_wakeLockHeld) {
        releaseWakeLock();
    }
    notify();
}

void RemoteVideoPlayerController::showPlayerError() {
    // A transcode's failures are the health check's to recover; a direct playback would otherwise
    // stand on its last picture with nothing to press.
    if (!m_player || m_hlsProxy || m_player->error() == QMediaPlayer::NoError) {
        return;
    }
    const QString text = m_player->errorString();
    m_errorText = text.isEmpty() ? kPlayerFailed : text;
    appLog(QStringLiteral("[VIDEO_PLAYER] player failed session=%1 error=%2").arg(m_activeSessionId, *m_errorText));
    notify();
}

QCoro::Task<> RemoteVideoPlayerController::disposePlayback() {
    const auto keep = shared_from_this();
    stopTicks();
    // A preview thumbnail that is still due would belong to the playback that goes.
    m_thumbnailTimer.reset();
    // A recovery waiting to try again belongs to the playback that goes.
    m_recoveryTimer.reset();
    QPointer<QMediaPlayer> player = m_player;
    // Cleared before any await, so the ticks, the health check and commitSeek see no player while
    // the take-down runs.
    m_player = nullptr;
    const auto mediaProxy = std::exchange(m_mediaProxy, nullptr);
    const auto hlsProxy = std::exchange(m_hlsProxy, nullptr);
    const QString sessionId = m_activeSessionId;
    if (player) {
        player->disconnect(this);
    }
    releaseWakeLock();
    m_handler->detachExternalMediaSession(this);
    const RemoteEntry video = currentVideo();
    if (player && video.hash) {
        const microseconds playerDuration(player->duration() * 1000);
        const microseconds total = m_metadata && m_metadata->duration > 0us ? m_metadata->duration : playerDuration;
        // A finished video is saved with its full length as the position; otherwise the position
        // on the file's timeline, offset included, is saved.
        const microseconds position = m_finished ? total : m_timelineOffset + microseconds(player->position() * 1000);
        try {
            // A failure to save is logged and the take-down goes on regardless.
            m_history.save(video.relativePath, video.hash, toMs(position), toMs(total));
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[VIDEO_PLAYER] resume position not saved error=%1").arg(QString::fromUtf8(error.what())));
        }
    }
    if (player) {
        player->stop();
        player->setSource(QUrl());
        // Deleted at once rather than later, because the player no longer has connections to this
        // controller and its source was already cleared.
        delete player.data();
    }
    if (mediaProxy) {
        auto closing = ignoringFailure(mediaProxy->close());
        co_await std::move(closing);
    }
    m_lastPublished.reset();
    // The session's close goes before the proxy's, which waits for segments B makes until then.
    if (!mediaProxy) {
        auto stopping =
            ignoringFailure(m_peer->media()->closeVideoSession(m_options.providerDeviceId, m_options.rootId, sessionId));
        co_await std::move(stopping);
    }
    if (hlsProxy) {
        auto closing = ignoringFailure(hlsProxy->close());
        co_await std::move(closing);
    }
    notify();
}

QCoro::Task<> RemoteVideoPlayerController::runTransition(std::function<QCoro::Task<>()> action) {
    const auto keep = shared_from_this();
    // A transition asked for while another runs, or after leave, is dropped rather than queued.
    // For example, a second tap on next during a move does nothing.
    if (m_busy || m_disposed) {
        co_return;
    }
    m_busy = true;
    m_loading = true;
    m_errorText.reset();
    notify();
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        m_loading = false;
        m_errorText = videoPlaybackError(std::current_exception());
    }
    m_busy = false;
    notify();
}

QCoro::Task<> RemoteVideoPlayerController::move(int step) {
    // With fewer than two videos there is nothing to move to, and the call does nothing.
    if (m_playlist.size() < 2) {
        co_return;
    }
    auto transition = runTransition([this, step]() -> QCoro::Task<> {
        auto takingDown = disposePlayback();
        co_await std::move(takingDown);
        const int length = int(m_playlist.size());
        // The index wraps around in both directions: index 0 with step -1 in a five-video list
        // gives (0 - 1 + 5) % 5 = 4.
        m_playlistIndex = (m_playlistIndex + step + length) % length;
        // Quality, audio track, probe data and subtitles are per video and are reset. The
        // generation is bumped so that a subtitle load still under way for the old video drops its
        // result.
        m_selectedQuality = VideoQuality::automatic;
        m_effectiveQuality = VideoQuality::original;
        m_audioTrack.reset();
        m_metadata.reset();
        m_subtitleCues.clear();
        ++m_subtitleGeneration;
        m_timelineOffset = 0us;
        m_activeSessionId = newSessionId(currentVideo());
        // The next video opens at 0, because an explicit start bypasses its stored resume
        // position.
        auto opening = open(0us);
        co_await std::move(opening);
    });
    co_await std::move(transition);
}

void RemoteVideoPlayerController::nextVideo() {
    auto moving = move(1);
    detached(shared_from_this(), std::move(moving), QStringLiteral("next"));
}

void RemoteVideoPlayerController::previousVideo() {
    // Depending on how far the current video has played, the previous action restarts the current
    // one instead of moving; previousInPlaylist always moves.
    if (shouldRestartCurrentVideoOnPrevious(absolutePosition())) {
        auto seeking = commitSeek(0us);
        detached(shared_from_this(), std::move(seeking), QStringLiteral("restart"));
        return;
    }
    auto moving = move(-1);
    detached(shared_from_this(), std::move(moving), QStringLiteral("previous"));
}

void RemoteVideoPlayerController::previousInPlaylist() {
    auto moving = move(-1);
    detached(shared_from_this(), std::move(moving), QStringLiteral("previous"));
}

void RemoteVideoPlayerController::retryPlayback() {
    // The quota flag is cleared so that a retry may play over the relay again until the next stats
    // tick finds the allowance used up once more.
    m_relayQuotaExceeded = false;
    auto retrying = runTransition([this]() -> QCoro::Task<> {
        auto takingDown = disposePlayback();
        co_await std::move(takingDown);
        m_activeSessionId = newSessionId(currentVideo());
        // A retry reopens at the last open's start, not at the position reached since then.
        auto opening = open(m_lastStartAt);
        co_await std::move(opening);
    });
    detached(shared_from_this(), std::move(retrying), QStringLiteral("retry"));
}

void RemoteVideoPlayerController::togglePlayback() {
    if (!m_player) {
        return;
    }
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        m_userWantsPlay = false;
        m_player->pause();
        return;
    }
    m_userWantsPlay = true;
    // A transcode that has not progressed for over 10 s is restarted at its position instead of
    // being resumed with play.
    if (m_hlsProxy && m_clock->now() - m_lastProgressTime > 10s) {
        // A transcode left standing this long may have been ended by the serving device.
        launch(recoverTranscodedPlayback(), QStringLiteral("recovery"));
        return;
    }
    m_player->play();
}

QCoro::Task<> RemoteVideoPlayerController::commitSeek(microseconds position) {
    const auto keep = shared_from_this();
    // The guard clears the preview and its thumbnail on every exit, including the early returns
    // and an exception.
    const auto clearPreview = qScopeGuard([this] {
        m_previewPosition.reset();
        m_seekThumbnail.clear();
        m_thumbnailTimer.reset();
        notify();
    });
    if (m_busy || m_disposed) {
        co_return;
    }
    // A transcode, or a state with no player because an open failed, starts a transcode at the
    // position instead of seeking.
    if (m_hlsProxy || !m_player) {
        // A transcode starts over at the position on the serving device.
        auto restarting = restartTranscodeAt(position);
        co_await std::move(restarting);
        co_return;
    }
    QPointer<QMediaPlayer> player = m_player;
    const bool wasPlaying = player->playbackState() == QMediaPlayer::PlayingState;
    m_busy = true;
    const auto done = qScopeGuard([this] {
        m_busy = false;
        m_loading = false;
    });
    // Just after an open the player ignores a position until it knows the source can seek.
    const auto seekableBy = std::chrono::steady_clock::now() + 10s;
    // The wait ends once the source can seek, or, when it was playing, once it also shows a
    // position past 0. It also ends on a player error, on deletion, after leave, or after 10 s.
    while (player && !m_disposed && player->error() == QMediaPlayer::NoError &&
           !(player->isSeekable() && (!wasPlaying || player->position() > 0)) &&
           std::chrono::steady_clock::now() < seekableBy) {
        auto polling = preciseSleep(20ms);
        co_await std::move(polling);
    }
    if (!player || m_disposed) {
        co_return;
    }
    // The highest position is set to the target, so a backward seek is not read against the old
    // maximum by the auto-advance check.
    m_maxAbsolutePosition = position;
    player->pause();
    m_loading = true;
    notify();
    // The player's position is relative to the timeline offset; for direct play the offset is 0,
    // so the target is used as it is.
    player->setPosition(toMs(position - m_timelineOffset).count());
    // The 100 ms pause gives the player time to enter buffering, so the loop below does not see
    // the old status and end at once.
    auto settling = preciseSleep(100ms);
    co_await std::move(settling);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (player && !m_disposed && player->mediaStatus() == QMediaPlayer::BufferingMedia &&
           std::chrono::steady_clock::now() < limit) {
        auto polling = preciseSleep(50ms);
        co_await std::move(polling);
    }
    // Playback resumes only if it was playing before and the player is still there without an
    // error; a paused video stays paused at its new place.
    if (wasPlaying && player && !m_disposed && player->error() == QMediaPlayer::NoError) {
        player->play();
    }
}

QCoro::Task<> RemoteVideoPlayerController::restartTranscodeAt(microseconds position) {
    const auto keep = shared_from_this();
    // Like the transitions, a restart is dropped while anything else holds m_busy.
    if (m_busy || m_disposed) {
        co_return;
    }
    m_busy = true;
    // FFmpeg writes no segment at the very end: a transcode started there would never play.
    const microseconds total = totalDuration();
    // For example, a total of 3600 s turns 3600 s into 3599 s. A negative position becomes 0, and
    // a total of 1 s or less leaves no room to clamp the upper end.
    if (total > 1s) {
        position = std::min(position, total - 1s);
    }
    position = std::max(position, 0us);
    stopTicks();
    m_thumbnailTimer.reset();
    QPointer<QMediaPlayer> player = m_player;
    m_player = nullptr;
    const auto mediaProxy = std::exchange(m_mediaProxy, nullptr);
    const auto hlsProxy = std::exchange(m_hlsProxy, nullptr);
    const QString oldSession = m_activeSessionId;
    if (player) {
        player->disconnect(this);
        player->pause();
    }
    // B stops its transcode while this side takes the player down (which can take a while). The stop
    // goes before the proxy's close: the close waits for the proxy's segment requests in flight, which
    // B answers only once FFmpeg has written those segments or the transcode stopped.
    std::optional<QCoro::Task<>> stopping;
    if (!mediaProxy) {
        // The stop's task is created here but awaited only after the player's take-down, so the
        // serving device can stop its transcode meanwhile.
        stopping.emplace(ignoringFailure(m_peer->stopVideoTranscode(m_options.providerDeviceId, m_options.rootId, oldSession)));
    }
    m_handler->detachExternalMediaSession(this);
    releaseWakeLock();
    m_loading = true;
    m_errorText.reset();
    // The last seek thumbnail stands in for the picture while the new transcode starts, and is
    // cleared once the restart ends.
    m_transitionFrame = m_seekThumbnail;
    notify();
    if (player) {
        player->stop();
        player->setSource(QUrl());
        delete player.data();
    }
    if (stopping) {
        co_await std::move(*stopping);
    }
    if (hlsProxy) {
        auto closing = ignoringFailure(hlsProxy->close());
        co_await std::move(closing);
    }
    m_lastPublished.reset();
    m_activeSessionId = newSessionId(currentVideo());
    try {
        // open reports its own failures through m_errorText and returns false; this handler only
        // logs what might escape it.
        auto opening = open(position);
        co_await std::move(opening);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[VIDEO_PLAYER] restart failed error=%1").arg(QString::fromUtf8(error.what())));
    }
    // A direct-play proxy, present when an open failed and left no player, is closed only after
    // the new open.
    if (mediaProxy) {
        auto closing = ignoringFailure(mediaProxy->close());
        co_await std::move(closing);
    }
    m_busy = false;
    m_loading = false;
    m_transitionFrame.clear();
    notify();
}

void RemoteVideoPlayerController::previewSeek(microseconds position) {
    m_previewPosition = position;
    notify();
    // The preview position is shown in every case, but a thumbnail is asked for only when the
    // serving device can make one with FFmpeg.
    if (!m_metadata || !m_metadata->ffmpegAvailable) {
        return;
    }
    m_thumbnailTimer.reset();
    // Each preview bumps the generation, so a thumbnail that arrives for an earlier position is
    // dropped, and a new timer replaces the pending one, so fast dragging asks only after it has
    // paused for kThumbnailDelay.
    const qint64 generation = ++m_thumbnailGeneration;
    // Whole seconds, clamped to the six digits of the file name: 83.5 s gives 83, which becomes
    // "thumbnail-000083.jpg".
    const qint64 seconds = std::clamp<qint64>(position.count() / 1'000'000, 0, 999'999);
    m_thumbnailTimer = m_clock->start(kThumbnailDelay, false, [this, generation, seconds] {
        launch(fetchThumbnail(generation, seconds), QStringLiteral("thumbnail"));
    });
}

QCoro::Task<> RemoteVideoPlayerController::fetchThumbnail(qint64 generation, qint64 seconds) {
    const auto keep = shared_from_this();
    const QString name = QStringLiteral("thumbnail-%1.jpg").arg(seconds, 6, 10, QLatin1Char('0'));
    try {
        auto asking = m_peer->media()->requestVideoSegment(name, m_options.providerDeviceId, m_options.rootId,
                                                           m_activeSessionId);
        const QByteArray bytes = co_await std::move(asking);
        // A thumbnail that comes after leave, or after a newer preview started, is thrown away.
        if (m_disposed || generation != m_thumbnailGeneration) {
            co_return;
        }
        m_seekThumbnail = bytes;
        notify();
    } catch (...) {
        // A missing preview leaves the time alone.
    }
}

void RemoteVideoPlayerController::checkPlaybackHealth() {
    // Only a transcode the user wants playing is watched. A used-up allowance, a transition, a
    // take-down or a load in progress all skip the check.
    if (!m_userWantsPlay || m_relayQuotaExceeded || !m_player || !m_hlsProxy || m_busy || m_disposed || m_loading) {
        return;
    }
    if (advanceIfSourceTimelineEnded()) {
        return;
    }
    QMediaPlayer& player = *m_player;
    // A reached end is never treated as a stall, even when no next video was started.
    if (advanceIfEnded(player) || player.mediaStatus() == QMediaPlayer::EndOfMedia) {
        return;
    }
    if (player.error() != QMediaPlayer::NoError || m_clock->now() - m_lastProgressTime >= kStallLimit) {
        launch(recoverTranscodedPlayback(), QStringLiteral("recovery"));
    }
}

QCoro::Task<> RemoteVideoPlayerController::recoverTranscodedPlayback() {
    const auto keep = shared_from_this();
    if (m_recovering || m_busy || m_disposed) {
        co_return;
    }
    // Once the restarts are used up, the loading state ends with an error the user must act on; a
    // steady stretch of progress in syncVideoWakeLock is what resets the count.
    if (m_restartCount >= kMaxRestarts) {
        m_loading = false;
        m_errorText = kRecoveryFailed;
        notify();
        co_return;
    }
    m_recovering = true;
    ++m_restartCount;
    m_lastRestartTime = m_clock->now();
    // After a failed restart no player is left, so the position comes from m_lastStartAt, which
    // that restart's open set to its own start.
    const microseconds at = m_player ? absolutePosition() : m_lastStartAt;
    appLog(QStringLiteral("[VIDEO_PLAYER] recovering restart=%1 at=%2ms").arg(m_restartCount).arg(toMs(at).count()));
    auto restarting = restartTranscodeAt(at);
    co_await std::move(restarting);
    // The 20 s of steady progress count from the restarted playback on: a restart that itself waited
    // long on a slow serving device is no progress.
    m_lastRestartTime = m_clock->now();
    m_recovering = false;
    // While restarts remain and no player came up, another attempt is scheduled with a growing
    // delay: 500 ms after the first restart, 1000 ms after the second.
    if (!m_disposed && !m_player && m_restartCount < kMaxRestarts) {
        m_recoveryTimer = m_clock->start(m_restartCount * 500ms, false, [this] {
            launch(recoverTranscodedPlayback(), QStringLiteral("recovery"));
        });
    }
}

void RemoteVideoPlayerController::startTicks() {
    // The two timers share one interval, and stopTicks ends both together.
    m_statsTimer = m_clock->start(kTickInterval, true, [this] {
        launch(updateTransportStats(), QStringLiteral("transport statistics"));
    });
    m_healthTimer = m_clock->start(kTickInterval, true, [this] { checkPlaybackHealth(); });
}

void RemoteVideoPlayerController::stopTicks() {
    m_statsTimer.reset();
    m_healthTimer.reset();
}

QCoro::Task<> RemoteVideoPlayerController::updateTransportStats() {
    const auto keep = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    const RemoteVideoPeer::TransportStats stats = m_peer->mediaTransportStats(m_options.providerDeviceId);
    const auto now = m_clock->now();
    // The first sample becomes the baseline, so the session bytes count only traffic since this
    // playback's first tick.
    if (!m_baselineBytes) {
        m_baselineBytes = stats.bytes;
    }
    m_bitrate = 0;
    if (m_lastSampleTime) {
        const qint64 elapsedMs = duration_cast<milliseconds>(now - *m_lastSampleTime).count();
        if (elapsedMs > 0) {
            // The rate is in bits per second over the time since the last sample: 2,500,000 bytes
            // over 2000 ms give 8 × 2,500,000 / 2 = 10,000,000. A counter that went down counts as
            // 0.
            m_bitrate = qRound64(8.0 * double(std::max<qint64>(0, stats.bytes - m_lastSampleBytes)) /
                                 (double(elapsedMs) / 1000.0));
        }
    }
    m_lastSampleBytes = stats.bytes;
    m_lastSampleTime = now;
    m_sessionBytes = std::max<qint64>(0, stats.bytes - *m_baselineBytes);
    // Repainting happens when the relay flag flips or 5 s have passed, not on every tick.
    const bool repaint = stats.relay != m_relayed || !m_lastRepaint || now - *m_lastRepaint >= 5s;
    m_relayed = stats.relay;
    if (repaint) {
        m_lastRepaint = now;
        notify();
    }
    RelayPlaybackPolicy policy = m_peer->relayPlaybackPolicy();
    if (m_relayed) {
        // The policy is refreshed only while relayed; a failed refresh falls back to the cached
        // policy.
        try {
            auto refreshing = m_peer->refreshRelayPlaybackPolicy();
            policy = co_await std::move(refreshing);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[VIDEO_PLAYER] relay policy not refreshed error=%1").arg(QString::fromUtf8(error.what())));
        }
        if (m_disposed) {
            co_return;
        }
    }
    // Usage adds this session's bytes to what the policy already counts, so the warnings can run
    // ahead of the service's own figure.
    const qint64 used = m_sessionBytes + policy.relayUsageBytes;
    const int level = relayLevel(m_relayed, used, policy.relayQuotaBytes);
    // Each level is announced once, as it rises: 70 shows the first sentence and 90 the second.
    // The last warned level is never lowered here.
    if (level > m_warnedLevel && level < 100) {
        m_warnedLevel = level;
        if (policy.relayQuotaBytes > 0) {
            showNotice(Notice{level < 90 ? kSeventyPercent : kTenPercentLeft,
                              friendlyDataSize(std::max<qint64>(0, policy.relayQuotaBytes - used))});
        }
    }
    // At 100 the player is paused and the quota flag stops both the health check's recovery and a
    // second announcement.
    if (m_relayed && level == 100 && !m_relayQuotaExceeded) {
        if (m_player) {
            m_player->pause();
        }
        m_relayQuotaExceeded = true;
        m_errorText = kAllowanceUsed;
        notify();
    }
}

void RemoteVideoPlayerController::showNotice(Notice notice) {
    m_notice = std::move(notice);
    // A new notice replaces the pending timer, so the latest notice is shown for the full
    // kNoticeTime.
    m_noticeTimer = m_clock->start(kNoticeTime, false, [this] {
        m_notice.reset();
        notify();
    });
    notify();
}

QCoro::Task<> RemoteVideoPlayerController::changeQuality(VideoQuality quality) {
    auto changing = runTransition([this, quality]() -> QCoro::Task<> {
        // The position is read before the take-down, since the player is gone afterwards.
        const microseconds at = absolutePosition();
        m_selectedQuality = quality;
        auto takingDown = disposePlayback();
        co_await std::move(takingDown);
        m_activeSessionId = newSessionId(currentVideo());
        auto opening = open(at);
        co_await std::move(opening);
    });
    co_await std::move(changing);
}

QCoro::Task<> RemoteVideoPlayerController::changeAudioTrack(qint64 track) {
    auto changing = runTransition([this, track]() -> QCoro::Task<> {
        const microseconds at = absolutePosition();
        // Under Auto the reopen keeps the quality in use: a new probe must not pick another one.
        const bool wasAuto = m_selectedQuality == VideoQuality::automatic;
        if (wasAuto) {
            m_selectedQuality = m_effectiveQuality;
        }
        m_audioTrack = track;
        auto takingDown = disposePlayback();
        co_await std::move(takingDown);
        m_activeSessionId = newSessionId(currentVideo());
        auto opening = open(at);
        co_await std::move(opening);
        // Auto is restored after the open, so later reopens may choose the quality again.
        if (wasAuto) {
            m_selectedQuality = VideoQuality::automatic;
        }
    });
    co_await std::move(changing);
}

void RemoteVideoPlayerController::launch(QCoro::Task<> task, const QString& what) {
    detached(shared_from_this(), std::move(task), what);
}

QString RemoteVideoPlayerController::friendlyDataSize(qint64 bytes) {
    // Below 1 GiB the size is given in whole MiB, rounded: 524,288,000 bytes give "500MB". From 1
    // GiB on it is given in GiB with one decimal: 1,610,612,736 bytes give "1.5GB".
    if (bytes < 1'073'741'824) {
        return QString::number(qRound64(double(bytes) / 1'048'576.0)) + QStringLiteral("MB");
    }
    return QString::number(double(bytes) / 1'073'741'824.0, 'f', 1) + QStringLiteral("GB");
}

QString RemoteVideoPlayerController::allowanceText() {
    return kAllowanceUsed;
}

QString RemoteVideoPlayerController::recoveryFailedText() {
    return kRecoveryFailed;
}

// A level is a threshold band: 7 of 10 used gives 70, 9.5 gives 90, and 10 or more gives 100.
// Direct connections, and quotas of zero or less, give 0.
int RemoteVideoPlayerController::relayLevel(bool relayed, qint64 used, qint64 quota) {
    if (!relayed || quota <= 0) {
        return 0;
    }
    const double share = double(used) / double(quota);
    return share >= 1.0 ? 100 : share >= 0.9 ? 90 : share >= 0.7 ? 70 : 0;
}

QString RemoteVideoPlayerController::Notice::text() const {
    return sentence + u' ' + kRemaining + u' ' + remaining;
}

QList<RemoteEntry> RemoteVideoPlayerController::matchingSubtitles() const {
    const QString name = currentVideo().name.toLower();
    // The stem is the lower-cased name without its last extension: "Movie.mkv" gives "movie".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot < 0 ? name : name.left(dot);
    QList<RemoteEntry> matching;
    for (const RemoteEntry& candidate : m_options.subtitleCandidates) {
        const QString lower = candidate.name.toLower();
        // Matching is by prefix and case-insensitive, so for "movie" the files "movie.en.srt",
        // "Movie.vtt" and "movie2.srt" all match.
        if ((lower.endsWith(QLatin1String(".srt")) || lower.endsWith(QLatin1String(".vtt"))) &&
            lower.startsWith(stem)) {
            matching.append(candidate);
        }
    }
    return matching;
}

QCoro::Task<> RemoteVideoPlayerController::loadSubtitle(std::optional<RemoteEntry> file) {
    const auto keep = shared_from_this();
    // Each call bumps the generation, so any load that started earlier drops its bytes when they
    // arrive.
    const qint64 generation = ++m_subtitleGeneration;
    if (!file) {
        m_subtitleCues.clear();
        notify();
        co_return;
    }
    // Too large a file sets an error and keeps the current cues.
    if (file->size > kSubtitleLimitBytes) {
        m_errorText = kSubtitleTooLarge;
        notify();
        co_return;
    }
    // Subtitle ranges use their own session id, derived from the playback's, and their own range
    // counter.
    const QString sessionId = m_activeSessionId + QStringLiteral("-subtitle");
    QByteArray bytes;
    try {
        while (bytes.size() < file->size) {
            const qint64 offset = bytes.size();
            auto reading = m_peer->media()->requestVideoRange(*file, std::min(kSubtitleRangeBytes, file->size - offset),
                                                              offset, m_options.providerDeviceId, m_options.rootId,
                                                              m_nextSubtitleRange++, sessionId);
            const MediaPeerRequests::RangeBytes range = co_await std::move(reading);
            if (generation != m_subtitleGeneration || m_disposed) {
                co_return;  // a newer choice, or another video, took over
            }
            bytes.append(range.bytes);
            // An empty range or an end-of-file mark ends the reading even if fewer bytes than the
            // listed size came.
            if (range.bytes.isEmpty() || range.eof) {
                break;
            }
        }
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[VIDEO_PLAYER] subtitle not read error=%1").arg(QString::fromUtf8(error.what())));
        co_return;
    }
    if (generation != m_subtitleGeneration) {
        co_return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    // Text that is not valid UTF-8 is dropped silently, and the previous cues stay.
    if (decoder.hasError()) {
        co_return;
    }
    m_subtitleCues = SubtitleParser::parse(text);
    notify();
}

QCoro::Task<> RemoteVideoPlayerController::loadInternalSubtitle(std::optional<qint64> trackIndex) {
    const auto keep = shared_from_this();
    const qint64 generation = ++m_subtitleGeneration;
    if (!trackIndex) {
        m_subtitleCues.clear();
        notify();
        co_return;
    }
    try {
        // The embedded track is asked for as a segment of the current session, named by its index:
        // track 2 gives "subtitle-2.vtt".
        auto extracting = m_peer->media()->requestVideoSegment(QStringLiteral("subtitle-%1.vtt").arg(*trackIndex),
                                                               m_options.providerDeviceId, m_options.rootId,
                                                               m_activeSessionId);
        const QByteArray bytes = co_await std::move(extracting);
        if (generation != m_subtitleGeneration || m_disposed) {
            co_return;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) {
            throw std::runtime_error("The subtitle is not valid UTF-8.");
        }
        m_subtitleCues = SubtitleParser::parse(text);
    } catch (...) {
        // A failure that belongs to a load something newer took over is not shown.
        if (generation != m_subtitleGeneration || m_disposed) {
            co_return;
        }
        m_errorText = p2pErrorText(std::current_exception());
    }
    notify();
}

std::optional<QString> RemoteVideoPlayerController::subtitleAt(microseconds position) const {
    // The position is truncated to milliseconds before the cues are searched.
    return SubtitleParser::textAt(m_subtitleCues, toMs(position));
}

}  // namespace pelmar
