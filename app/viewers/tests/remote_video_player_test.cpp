// The video player over the real peer service: device A's requests travel as data-channel frames to
// device B's answering side, which serves its folder through the real sync core and media pipeline
// (ffprobe, FFmpeg). A's player is the real platform player on an audio device of the test's own;
// its frames reach a video sink. Samples are made by ffmpeg once per run.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QWindow>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>

#include <QTest>

#include "api/pelmar_api_client.h"
#include "l10n/app_strings.h"
#include "bridge/sync_core_bridge.h"
#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "media/tests/support/media_samples.h"
#include "peer/link_session.h"
#include "test_support/test_peer_files.h"
#include "test_support/sync_core_scan.h"
#include "test_support/task_outcome.h"
#include "test_support/wait_until.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/remote_video_player_controller.h"
#include "viewers/remote_video_player_screen.h"
#include "viewers/tests/support/manual_playback_clock.h"
#include "viewers/tests/support/scripted_video_peer.h"
#include "viewers/tests/support/serving_device.h"
#include "viewers/video_controls.h"
#include "screen_capture.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using pelmar::testing::finishTask;
using pelmar::testing::makeMediaSample;
using std::chrono::microseconds;
using std::chrono::milliseconds;

using testing::waitFor;

// Delegates to testing::waitAWhile, so tests can write wait(300ms).
void wait(milliseconds time) {
    testing::waitAWhile(time);
}

// On the X display of the screenshot cases there is no GPU: with the GL integration the platform
// player's decoders cannot agree on a frame format with its sink and the playback fails. (Set before
// the application object exists; the offscreen cases do not read it.)
const bool withoutGl = qputenv("QT_XCB_GL_INTEGRATION", "none");

// The samples, made once per run.
class VideoSamples {
  public:
    // A function-local static builds the samples on first use, once per process. The temporary
    // directory lasts until exit, so every test shares the same files.
    static const VideoSamples& get() {
        static VideoSamples samples;
        return samples;
    }
    QString path(const QString& name) const { return m_dir.path() + "/" + name; }
    QString folder() const { return m_dir.path(); }

  private:
    // sample.en.srt has a UTF-8 BOM, CRLF endings, an italic tag and two cues: 1–2 s "Hello there"
    // and 3–4 s "Again". clip.srt is a copy of it. big.srt is padded to exactly 2'097'152 bytes (2
    // MiB), and bigger.srt is one byte more.
    VideoSamples() {
        const QString srt = path("sample.en.srt");
        QFile subtitles(srt);
        EXPECT_TRUE(subtitles.open(QIODevice::WriteOnly));
        subtitles.write("\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\n<i>Hello</i> there\r\n\r\n"
                        "2\r\n00:00:03,000 --> 00:00:04,000\r\nAgain\r\n");
        subtitles.close();
        QFile::copy(srt, path("clip.srt"));
        QFile big(path("big.srt"));
        EXPECT_TRUE(big.open(QIODevice::WriteOnly));
        QByteArray text = "1\n00:00:01,000 --> 00:00:02,000\nBig\n\n";
        // The cue's own length is subtracted, so the padded file is exactly 2 MiB.
        text.append(QByteArray(2'097'152 - text.size(), ' '));
        big.write(text);
        big.close();
        QFile bigger(path("bigger.srt"));
        EXPECT_TRUE(bigger.open(QIODevice::WriteOnly));
        bigger.write(text + " ");
        bigger.close();
        // 10 s of 640x360 H.264 with AAC in MP4, the directly playable sample.
        makeMediaSample(path("sample.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=10:size=640x360:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", "-shortest"});
        // 1080-line H.264 with AC3 audio in Matroska, with the SRT muxed in as a subtitle stream.
        // The maps make the streams 0 video, 1 audio, 2 subtitles, which is why the
        // embedded-subtitle test expects index 2.
        makeMediaSample(path("sample.mkv"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=10", "-i", srt, "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-c:s", "srt",
                         "-t", "10"});
        // 120 s at 10 fps with a keyframe every 20 frames (2 s), long enough for the 90 s and 105
        // s resume cases.
        makeMediaSample(path("long.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=120:size=640x360:rate=10", "-f", "lavfi", "-i",
                         "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-g", "20", "-c:a", "aac", "-shortest"});
        // The playlist's three clips; b is not directly playable, 1080 lines, with two audio tracks.
        for (const QString name : {"a.mp4", "c.mp4"}) {
            // 8 s clips with a keyframe every 25 frames, that is every second.
            makeMediaSample(path(name), {"-f", "lavfi", "-i", "testsrc2=duration=8:size=640x360:rate=25", "-f",
                                         "lavfi", "-i", "sine=duration=8", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest"});
        }
        // Two audio tracks at 440 and 880 Hz; the second is titled "Second", the text the audio
        // menu shows.
        makeMediaSample(path("b.mkv"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=8:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=8:frequency=440", "-f", "lavfi", "-i", "sine=duration=8:frequency=880", "-map",
                         "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "ac3", "-metadata:s:a:1", "title=Second", "-t", "8"});
    }
    QTemporaryDir m_dir;
};

// The sink's frames: how many arrived and the player position of the first.
struct FrameCounter {
    // Only valid frames are counted.
    int frames = 0;
    std::optional<microseconds> firstAt;
    // Every frame's place on the video's own timeline.
    std::vector<microseconds> positions;
};

class RemoteVideoPlayerTest : public ::testing::Test {
  protected:
    // Audio is started once for the whole suite, before any controller exists.
    static void SetUpTestSuite() { testing::startAudio(); }

    void SetUp() override {
        // B serves the sample folder under a root named "Movies", listing only these files.
        ASSERT_NO_FATAL_FAILURE(device.serve(QStringLiteral("Movies"), VideoSamples::get().folder(),
                                             {"sample.mp4", "sample.mkv", "long.mp4", "sample.en.srt", "clip.srt",
                                              "big.srt", "bigger.srt", "a.mp4", "b.mkv", "c.mp4"}));
    }

    void TearDown() override {
        // The controller goes first so its playback is taken down while the device still serves.
        controller.reset();
        // Let take-downs in flight end while the services still stand.
        wait(300ms);
    }

    RemoteEntry entryOf(const QString& name) { return device.entryOf(name); }
    QList<QJsonObject> sent(const QString& operation) const { return device.sent(operation); }

    // Each call replaces scripted with a new peer over A's files, so failing starts, policy, stats
    // and counters begin fresh for each controller. The shared manual clock drives the
    // controller's timers, and history's folder is where VideoPlayHistoryStore entries are found.
    std::shared_ptr<RemoteVideoPlayerController> makeController(const QString& name, QList<RemoteEntry> subtitles = {},
                                                                QStringList playlist = {}) {
        RemoteVideoPlayerController::Options options;
        scripted = std::make_shared<testing::ScriptedVideoPeer>(RemoteVideoPeer::of(device.a->files));
        options.peer = scripted;
        options.clock = clock;
        for (const QString& item : playlist) {
            options.playlist.append(entryOf(item));
        }
        options.providerDeviceId = "windows-b";
        options.rootId = device.root;
        options.entry = entryOf(name);
        options.subtitleCandidates = std::move(subtitles);
        options.supportFolder = history.path();
        controller = RemoteVideoPlayerController::create(std::move(options));
        counter = std::make_shared<FrameCounter>();
        QObject::connect(controller->videoSink(), &QVideoSink::videoFrameChanged, controller.get(),
                         [c = counter, self = controller.get()](const QVideoFrame& frame) {
                             if (!frame.isValid()) {
                                 return;
                             }
                             ++c->frames;
                             // startTime is in microseconds from the start of the current source;
                             // adding timelineOffset places frames of a source that begins
                             // mid-video on the whole video's timeline. A negative start counts as
                             // 0.
                             const microseconds at =
                                 self->timelineOffset() + microseconds(std::max<qint64>(0, frame.startTime()));
                             if (!c->firstAt) {
                                 c->firstAt = at;
                             }
                             c->positions.push_back(at);
                         });
        return controller;
    }

    // Starts the controller and waits for it to play a few frames.
    void openAndPlay(const QString& name, int frames = 5, QStringList playlist = {}) {
        makeController(name, {}, playlist)->start();
        // Stops on enough frames or on a finished load without a player; the second assert then
        // reports errorText.
        ASSERT_TRUE(waitFor([&] { return counter->frames >= frames || (!controller->loading() && !controller->player()); }))
            << "no frames";
        ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    }

    // Frames from B's log since `from`: the operations sent by A.
    QList<QJsonObject> sentSince(const QString& operation, qsizetype from) const { return sent(operation).mid(from); }

    // Runs the task on the event loop for at most `limit`.
    static bool completes(QCoro::Task<> task, milliseconds limit = 60s) {
        // The flag lives in a shared pointer because the wrapping coroutine may outlive this call
        // when the limit passes. It catches every exception, so a failing task still counts as
        // completed; on timeout it returns false and the task goes on.
        auto done = std::make_shared<bool>(false);
        auto running = [](QCoro::Task<> inner, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            try {
                co_await std::move(inner);
            } catch (...) {
            }
            *flag = true;
        }(std::move(task), done);
        return waitFor([&] { return *done; }, limit);
    }

    // Waits for a new frame at or past `position` on the video's own timeline.
    bool frameAtOrPast(microseconds position, milliseconds limit = 30s) {
        // Only frames arriving after the call are counted.
        const size_t from = counter->positions.size();
        return waitFor([&] {
            for (size_t i = from; i < counter->positions.size(); ++i) {
                if (counter->positions[i] >= position) {
                    return true;
                }
            }
            return false;
        }, limit);
    }

    testing::ServingDevice device;
    // Tests advance this clock by hand to trigger the controller's timers exactly.
    std::shared_ptr<testing::ManualPlaybackClock> clock = std::make_shared<testing::ManualPlaybackClock>();
    std::shared_ptr<testing::ScriptedVideoPeer> scripted;
    QTemporaryDir history;
    std::shared_ptr<RemoteVideoPlayerController> controller;
    std::shared_ptr<FrameCounter> counter;
};

TEST_F(RemoteVideoPlayerTest, ADirectlyPlayableVideoPlaysThroughTheMediaProxyAndEndsItsSessionOnLeaving) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mp4"));
    EXPECT_EQ(controller->effectiveQuality(), VideoQuality::original);
    EXPECT_TRUE(controller->mediaProxy() && !controller->hlsProxy());
    const QList<QJsonObject> probes = sent("VIDEO_PROBE_REQUEST");
    ASSERT_EQ(probes.size(), 1);
    const QString session = probes[0].value("session_id").toString();
    EXPECT_TRUE(QRegularExpression("^video-\\d+-\\d{16}$").match(session).hasMatch()) << session.toStdString();
    const QList<QJsonObject> ranges = sent("VIDEO_RANGE_REQUEST");
    ASSERT_FALSE(ranges.isEmpty());
    // The player's own reads go first (100); the proxy's read-ahead asks below them.
    EXPECT_EQ(ranges.first().value("priority").toInt(), 100);
    for (const QJsonObject& range : ranges) {
        EXPECT_LE(range.value("priority").toInt(), 100);
        EXPECT_EQ(range.value("response_transport").toString(), "chunked_v1");
        EXPECT_EQ(range.value("session_id").toString(), session);
    }
    EXPECT_TRUE(sent("VIDEO_TRANSCODE_START").isEmpty());
    // The media session is this playback's.
    EXPECT_EQ(AudioRuntime::handler()->externalOwner(), controller.get());
    EXPECT_EQ(AudioRuntime::handler()->currentItem()->album, "Pelmar 원격 영상");

    // Leaving stops B's session under the probe's id, frees the media session, clears its controls
    // and drops the player.
    controller->leave();
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_SESSION_STOP").isEmpty(); }, 10s));
    EXPECT_EQ(sent("VIDEO_SESSION_STOP")[0].value("session_id").toString(), session);
    EXPECT_EQ(AudioRuntime::handler()->externalOwner(), nullptr);
    EXPECT_TRUE(AudioRuntime::handler()->state().controls.isEmpty());
    EXPECT_FALSE(controller->player());
}

TEST_F(RemoteVideoPlayerTest, TheStoredPositionResumesPastFiveSecondsAndLeavingStoresWhereItStopped) {
    const RemoteEntry entry = entryOf("long.mp4");
    VideoPlayHistoryStore store(history.path());
    store.save(entry.relativePath, entry.hash, 3000ms, 0ms);
    // A stored 3000 ms is under the 5 s threshold, so playback starts near the beginning.
    ASSERT_NO_FATAL_FAILURE(openAndPlay("long.mp4", 3));
    EXPECT_LT(*counter->firstAt, 5s);
    controller->leave();
    wait(500ms);

    store.save(entry.relativePath, entry.hash, 90'000ms, 0ms);
    ASSERT_NO_FATAL_FAILURE(openAndPlay("long.mp4", 3));
    EXPECT_GE(*counter->firstAt, 90s);
    // A seek back to about 60 s, then leaving: about 60000 is stored.
    finishTask(controller->commitSeek(60s));
    wait(500ms);
    // About 60.5 s: the seek target plus roughly the 500 ms that played afterwards, with 1.5 s of
    // tolerance.
    EXPECT_NEAR(double(controller->absolutePosition().count()), 60.5e6, 1.5e6);
    auto takingDown = controller->disposePlayback();
    finishTask(std::move(takingDown));
    // The store holds milliseconds, so the same position is compared as 60'500 ms.
    EXPECT_NEAR(double(store.load(entry.relativePath, entry.hash).count()), 60'500.0, 1'500.0);

    // From 105 s on the video counts as seen: 0 is stored.
    ASSERT_NO_FATAL_FAILURE(openAndPlay("long.mp4", 3));
    // The third open resumes from the stored ~60.5 s, so the first frame comes before 62 s.
    EXPECT_LT(*counter->firstAt, 62s);
    finishTask(controller->commitSeek(105s));
    wait(300ms);
    finishTask(controller->disposePlayback());
    EXPECT_EQ(store.load(entry.relativePath, entry.hash), 0ms);
}

// Matroska needs a transcode: the open goes through the HLS proxy at 720p, the default audio track
// (null) and about 10 s of duration.
TEST_F(RemoteVideoPlayerTest, AMatroskaVideoIsTranscodedAt720pUnderAuto) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv"));
    EXPECT_TRUE(controller->hlsProxy() && !controller->mediaProxy());
    const QList<QJsonObject> starts = sent("VIDEO_TRANSCODE_START");
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0].value("quality").toString(), "720p");
    EXPECT_TRUE(starts[0].value("audio_track").isNull());
    EXPECT_NEAR(double(starts[0].value("duration_ms").toInteger()), 10000.0, 100.0);  // the audio's padding
    const QString session = starts[0].value("session_id").toString();
    finishTask(controller->disposePlayback());
    EXPECT_EQ(sent("VIDEO_SESSION_STOP").last().value("session_id").toString(), session);
}

TEST_F(RemoteVideoPlayerTest, ClosingDuringADelayedProbeStopsTheSessionAndMakesNoPlayer) {
    // A probe answered 1.5 s late gives time to leave before it returns.
    device.delays.insert("VIDEO_PROBE_REQUEST", 1500);
    makeController("sample.mp4")->start();
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_PROBE_REQUEST").isEmpty(); }, 5s));
    const QString session = controller->activeSessionId();
    controller->leave();
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_SESSION_STOP").isEmpty(); }, 20s));
    wait(500ms);
    // The stop carries the session that was active during the probe, and no range was asked for
    // nor frame shown.
    EXPECT_EQ(sent("VIDEO_SESSION_STOP").last().value("session_id").toString(), session);
    EXPECT_FALSE(controller->player());
    EXPECT_TRUE(sent("VIDEO_RANGE_REQUEST").isEmpty());
    EXPECT_EQ(counter->frames, 0);
}

TEST_F(RemoteVideoPlayerTest, SubtitleFilesAndStreamsLoadAndOnlyTheNewestChoiceCounts) {
    QList<RemoteEntry> candidates;
    for (const QString name : {"sample.en.srt", "clip.srt", "big.srt", "bigger.srt"}) {
        candidates.append(entryOf(name));
    }
    makeController("sample.mp4", candidates);
    // Of the four candidates only sample.en.srt matches sample.mp4.
    const QList<RemoteEntry> matching = controller->matchingSubtitles();
    ASSERT_EQ(matching.size(), 1);
    EXPECT_EQ(matching[0].name, "sample.en.srt");

    finishTask(controller->loadSubtitle(matching[0]));
    // The italic tag is removed; at 2.5 s, after the first cue's end, no cue is shown.
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Hello there"));
    EXPECT_EQ(controller->subtitleAt(2500ms), std::nullopt);
    // Subtitle reads use the active session id with "-subtitle" appended.
    const QString session = controller->activeSessionId() + "-subtitle";
    EXPECT_EQ(sent("VIDEO_RANGE_REQUEST").last().value("session_id").toString(), session);

    // Choosing no subtitle empties the cues.
    finishTask(controller->loadSubtitle(std::nullopt));
    EXPECT_TRUE(controller->subtitleCues().isEmpty());
}

TEST_F(RemoteVideoPlayerTest, ATwoMegabyteSubtitleIsReadInEightRangesAndTheNewestChoiceWins) {
    makeController("sample.mp4");
    const RemoteEntry matching = entryOf("sample.en.srt");
    // 2 MiB exactly: eight ranges of 256 KiB; one byte more is refused.
    const qsizetype before = sent("VIDEO_RANGE_REQUEST").size();
    finishTask(controller->loadSubtitle(entryOf("big.srt")));
    // 2'097'152 bytes in 262'144-byte ranges is eight requests.
    EXPECT_EQ(sent("VIDEO_RANGE_REQUEST").size() - before, 8);
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Big"));
    // The refused file leaves the error and keeps the cues already loaded.
    finishTask(controller->loadSubtitle(entryOf("bigger.srt")));
    EXPECT_EQ(controller->errorText(), QString("Subtitle files are limited to 2 MB."));
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Big"));

    // Two choices in a row, the first answered late: the second's cues stay.
    device.delays.insert("VIDEO_RANGE_REQUEST", 800);
    // Only the first choice's reads are delayed by 800 ms; the second finishes first, and the
    // first's late result must not replace its cues.
    auto first = controller->loadSubtitle(entryOf("big.srt"));
    device.delays.remove("VIDEO_RANGE_REQUEST");
    finishTask(controller->loadSubtitle(matching));
    finishTask(std::move(first));
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Hello there"));
}

TEST_F(RemoteVideoPlayerTest, AnEmbeddedSubtitleStreamIsExtractedByTheServingDevice) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    ASSERT_EQ(controller->metadata()->subtitleTracks.size(), 1);
    // The muxed SRT is stream 2, so B is asked for the segment "subtitle-2.vtt".
    const qint64 index = controller->metadata()->subtitleTracks[0].index;
    EXPECT_EQ(index, 2);
    finishTask(controller->loadInternalSubtitle(index));
    EXPECT_FALSE(controller->errorText()) << controller->errorText()->toStdString();
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Hello there"));
    bool asked = false;
    for (const QJsonObject& request : sent("VIDEO_SEGMENT_REQUEST")) {
        asked |= request.value("name").toString() == "subtitle-2.vtt";
    }
    EXPECT_TRUE(asked);
}

TEST_F(RemoteVideoPlayerTest, OpeningAVideoTakesTheMediaSessionFromTheMusicAndAStopPausesTheVideo) {
    // The media session hears of the playback again every second on the playback's own clock.
    clock.reset();
    PelmarAudioHandler& handler = *AudioRuntime::handler();
    int cleanups = 0;
    MediaItem one{.id = "a.mp3", .title = "A"};
    MediaItem two{.id = "b.mp3", .title = "B"};
    // Two local files stand in as the music queue so the handler really plays before the video
    // takes over.
    handler.load(0, {one, two},
                 {QUrl::fromLocalFile(VideoSamples::get().path("sample.mp4")),
                  QUrl::fromLocalFile(VideoSamples::get().path("long.mp4"))});
    handler.setSessionCleanup([&] { ++cleanups; });
    handler.play();
    ASSERT_TRUE(waitFor([&] { return handler.position() > 300ms; }, 20s));

    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mp4"));
    // Opening the video runs the music's session cleanup once, stops the music and leaves one item
    // in the queue.
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(handler.playing());
    EXPECT_EQ(handler.queue().size(), 1);
    ASSERT_TRUE(waitFor([&] { return handler.state().playing; }, 5s));
    EXPECT_TRUE(handler.state().controls.contains("pause"));

    // A stop from the media session: the video pauses at its zero and its later reports are ignored.
    handler.stop();
    // After the stop the handler no longer names the video as its owner.
    EXPECT_EQ(handler.externalOwner(), nullptr);
    ASSERT_TRUE(waitFor([&] { return controller->player()->playbackState() == QMediaPlayer::PausedState; }, 5s));
    // The video is paused near its start, under 500 ms.
    EXPECT_LT(controller->player()->position(), 500);
    // Resuming from the page must no longer republish a playing state, nor run the cleanup again.
    controller->togglePlayback();
    wait(1500ms);
    EXPECT_FALSE(handler.state().playing);
    EXPECT_EQ(cleanups, 1);
}

TEST_F(RemoteVideoPlayerTest, TheScreenPaintsThePictureAndTheCueWithoutTags) {
    QList<RemoteEntry> candidates{entryOf("sample.en.srt")};
    makeController("sample.mp4", candidates);
    auto* screen = new RemoteVideoPlayerScreen(controller);
    screen->resize(960, 640);
    screen->show();
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 3; }, 60s));
    finishTask(controller->loadSubtitle(candidates[0]));
    // 1.2 s falls inside the 1–2 s cue.
    finishTask(controller->commitSeek(1200ms));
    ASSERT_TRUE(waitFor([&] {
        // Repainting inside the wait updates what the surface reports as shown.
        screen->surface()->repaint();
        return screen->surface()->shownSubtitle() == "Hello there";
    }, 20s));
    EXPECT_FALSE(screen->surface()->frame().isNull());
    const QImage shot = screen->grab().toImage();
    // Three sample points must not all share one colour, so the picture was really drawn.
    EXPECT_GT(QSet<QRgb>({shot.pixel(shot.width() / 3, shot.height() / 3), shot.pixel(shot.width() / 2, shot.height() / 4),
                          shot.pixel(2 * shot.width() / 3, shot.height() / 3)}).size(), 1);
    const QString artifacts = QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"));
    // The screenshot is saved only when PELMAR_BIN_DIR is set.
    if (!artifacts.isEmpty()) {
        shot.save(artifacts + "/../remote-video-player.png");
    }
    // Deleting the screen ends the playback, and B hears a session stop.
    delete screen;
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_SESSION_STOP").isEmpty(); }, 10s));
}

TEST_F(RemoteVideoPlayerTest, ADirectSeekLandsAtTheNewPositionWithoutANewProbe) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mp4"));
    const qsizetype probes = sent("VIDEO_PROBE_REQUEST").size();
    const size_t from = counter->positions.size();
    ASSERT_TRUE(completes(controller->commitSeek(6s), 20s)) << "the seek did not end";
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->loading());
    ASSERT_TRUE(waitFor([&] { return counter->positions.size() > from; }, 20s)) << "no frame after the seek";
    // The first frame after the seek is at the new place, not one from before it.
    EXPECT_GE(counter->positions[from], 6s);
    // A direct seek asks for no new probe and starts no transcode.
    EXPECT_EQ(sent("VIDEO_PROBE_REQUEST").size(), probes);
    EXPECT_TRUE(sent("VIDEO_TRANSCODE_START").isEmpty());
}

TEST_F(RemoteVideoPlayerTest, ATranscodeSeekEndsTheOldTranscodeAndStartsOneAtThePosition) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv"));
    const QString oldSession = controller->activeSessionId();
    ASSERT_TRUE(completes(controller->commitSeek(6s), 60s)) << "the seek did not end";
    const QList<QJsonObject> stops = sent("VIDEO_TRANSCODE_STOP");
    // The old transcode is stopped under its own session, and the new one starts at 6000 ms under
    // a new session.
    ASSERT_EQ(stops.size(), 1);
    EXPECT_EQ(stops[0].value("session_id").toString(), oldSession);
    const QList<QJsonObject> starts = sent("VIDEO_TRANSCODE_START");
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(starts[1].value("start_position_ms").toInteger(), 6000);
    EXPECT_NE(starts[1].value("session_id").toString(), oldSession);
    // A restart is not a leaving: the old session is not closed and no history is written.
    EXPECT_TRUE(sent("VIDEO_SESSION_STOP").isEmpty());
    ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    // The absolute position already reads 00:06 after the restart.
    EXPECT_EQ(VideoControls::clockText(controller->absolutePosition()), "00:06");
    ASSERT_TRUE(frameAtOrPast(6s, 30s)) << "no frame of the new transcode";

    // +10 s at 9 s of a 10 s video: the new transcode starts no later than 1 s before the end and plays.
    ASSERT_TRUE(completes(controller->commitSeek(9s), 60s));
    auto* controls = new VideoControls(controller);
    controls->refresh(false);
    controls->button("videoForward10")->click();
    ASSERT_TRUE(waitFor([&] { return sent("VIDEO_TRANSCODE_START").size() == 4 && !controller->busy(); }, 60s))
        << "no transcode after +10 s";
    const qint64 lastStart = std::chrono::duration_cast<milliseconds>(controller->totalDuration() - 1s).count();
    EXPECT_EQ(sent("VIDEO_TRANSCODE_START").last().value("start_position_ms").toInteger(), lastStart);
    ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    EXPECT_FALSE(controller->errorText());
    EXPECT_TRUE(frameAtOrPast(milliseconds(lastStart), 30s)) << "the last second did not play";
    delete controls;
}

TEST_F(RemoteVideoPlayerTest, DraggingAsksForTheNewestThumbnailAfterAQuarterSecond) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    const auto thumbnails = [&] {
        QStringList names;
        for (const QJsonObject& request : sent("VIDEO_SEGMENT_REQUEST")) {
            if (request.value("name").toString().startsWith("thumbnail-")) {
                names.append(request.value("name").toString());
            }
        }
        return names;
    };
    // Thumbnail requests wait 250 ms on the manual clock, counted from the latest drag. At 200 +
    // 249 ms only 249 ms have passed since the drag to 7 s, so nothing is asked; one more ms asks
    // only for 7 s.
    controller->previewSeek(5s);
    EXPECT_EQ(controller->previewPosition(), microseconds(5s));
    clock->advance(200ms);
    controller->previewSeek(7s);  // dragged on before the first was asked for
    clock->advance(249ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(thumbnails().isEmpty());
    clock->advance(1ms);
    ASSERT_TRUE(waitFor([&] { return !controller->seekThumbnail().isEmpty(); }, 20s)) << "no thumbnail";
    // The name holds whole seconds padded to six digits.
    EXPECT_EQ(thumbnails(), QStringList{"thumbnail-000007.jpg"});
    EXPECT_TRUE(QImage::fromData(controller->seekThumbnail()).width() > 0);
    // The panel shows it in the preview box with the time under it.
    VideoControls controls(controller);
    controls.refresh(false);
    EXPECT_FALSE(controls.previewBox()->isHidden());
    // The preview box shows while dragging, at the fixed preview height and thumbnail size, and
    // the slider is at 7000 ms.
    EXPECT_EQ(controls.previewBox()->height(), VideoControls::kPreviewHeight);
    EXPECT_EQ(controls.thumbnail()->pixmap().size(), VideoControls::kThumbnailSize);
    EXPECT_EQ(controls.slider()->value(), 7000);
    ASSERT_TRUE(completes(controller->commitSeek(7s), 60s));
    // Committing the seek clears the preview position and the thumbnail.
    EXPECT_FALSE(controller->previewPosition());
    EXPECT_TRUE(controller->seekThumbnail().isEmpty());
}

TEST_F(RemoteVideoPlayerTest, QualityAndAudioTrackChangesStartNewTranscodes) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    ASSERT_TRUE(completes(controller->changeQuality(VideoQuality::p480), 60s));
    ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    ASSERT_TRUE(completes(controller->changeQuality(VideoQuality::original), 60s));
    ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    QStringList qualities;
    for (const QJsonObject& start : sent("VIDEO_TRANSCODE_START")) {
        qualities.append(start.value("quality").toString());
    }
    // Auto opens at 720p, then 480p; original on a 1080-line file is sent as 1080p.
    EXPECT_EQ(qualities, (QStringList{"720p", "480p", "1080p"}));
    EXPECT_EQ(controller->selectedQuality(), VideoQuality::original);
    // B has one transcode slot: the next video opens once this playback's session ended there.
    const QString ended = controller->activeSessionId();
    ASSERT_TRUE(completes(controller->disposePlayback(), 30s));
    // The next open waits until B has seen this session's stop.
    ASSERT_TRUE(waitFor([&] {
        const QList<QJsonObject> stops = sent("VIDEO_SESSION_STOP");
        return !stops.isEmpty() && stops.last().value("session_id").toString() == ended;
    }, 10s));
    wait(300ms);

    // b's second audio track under Auto: the resolved 720p stays, the menu shows Auto again.
    ASSERT_NO_FATAL_FAILURE(openAndPlay("b.mkv", 2));
    ASSERT_EQ(controller->metadata()->audioTracks.size(), 2);
    const qint64 second = controller->metadata()->audioTracks[1].index;
    VideoControls controls(controller);
    controls.refresh(false);
    EXPECT_FALSE(controls.button("videoAudioMenu")->isHidden());
    // Emitting aboutToShow fills the audio menu, as opening it would.
    emit controls.audioMenu()->aboutToShow();
    const QList<QAction*> items = controls.audioMenu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1]->text(), "Second");
    const qsizetype before = sent("VIDEO_TRANSCODE_START").size();
    items[1]->trigger();
    ASSERT_TRUE(waitFor([&] { return sent("VIDEO_TRANSCODE_START").size() > before && !controller->busy(); }, 60s));
    const QJsonObject start = sent("VIDEO_TRANSCODE_START").last();
    // Switching the audio track keeps the resolved 720p while the chosen quality stays automatic.
    EXPECT_EQ(start.value("quality").toString(), "720p");
    EXPECT_EQ(start.value("audio_track").toInteger(), second);
    EXPECT_EQ(controller->selectedQuality(), VideoQuality::automatic);
    EXPECT_EQ(controller->audioTrack(), second);
    EXPECT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
}

TEST_F(RemoteVideoPlayerTest, ThePlaylistMovesOnAtTheEndAndBothWaysOnRequest) {
    const RemoteEntry b = entryOf("b.mkv");
    // b has a stored 4 s of 8 s, yet an automatic move to b must start it at 0.
    VideoPlayHistoryStore(history.path()).save(b.relativePath, b.hash, 4000ms, 8000ms);
    ASSERT_NO_FATAL_FAILURE(openAndPlay("a.mp4", 2, {"a.mp4", "b.mkv", "c.mp4"}));
    EXPECT_EQ(controller->playlistIndex(), 0);
    // a plays to its end; b opens as a transcode from its beginning, not from its stored position.
    ASSERT_TRUE(waitFor([&] { return controller->playlistIndex() == 1 && controller->player(); }, 60s))
        << "b did not open: " << controller->errorText().value_or("").toStdString();
    const QList<QJsonObject> starts = sent("VIDEO_TRANSCODE_START");
    ASSERT_EQ(starts.size(), 1);
    // a is MP4 and plays directly, so the only transcode start is b's, at 0 ms.
    EXPECT_EQ(starts[0].value("start_position_ms").toInteger(), 0);
    EXPECT_EQ(controller->selectedQuality(), VideoQuality::automatic);

    controller->nextVideo();
    ASSERT_TRUE(waitFor([&] { return controller->playlistIndex() == 2 && controller->player() && !controller->busy(); }, 60s));
    // c is MP4 again, so it plays through the media proxy.
    EXPECT_TRUE(controller->mediaProxy());
    // Next on the last video opens the first.
    controller->nextVideo();
    ASSERT_TRUE(waitFor([&] { return controller->playlistIndex() == 0 && controller->player() && !controller->busy(); }, 60s));
    EXPECT_EQ(controller->currentVideo().name, "a.mp4");

    // Previous past 2 s starts the video over; within 2 s it opens the one before (from the first:
    // the last).
    // (Paused where it is asked, so that the position cannot pass 2 s meanwhile.)
    ASSERT_TRUE(completes(controller->commitSeek(2500ms), 20s));
    controller->togglePlayback();
    ASSERT_GE(controller->absolutePosition(), 2500ms);
    const qsizetype probes = sent("VIDEO_PROBE_REQUEST").size();
    const size_t from = counter->positions.size();
    controller->previousVideo();
    ASSERT_TRUE(waitFor([&] {
        return !controller->busy() && counter->positions.size() > from && counter->positions.back() < 1s;
    }, 20s)) << "not back at the start";
    EXPECT_EQ(controller->playlistIndex(), 0);
    // Restarting the same video sends no new probe.
    EXPECT_EQ(sent("VIDEO_PROBE_REQUEST").size(), probes);
    controller->togglePlayback();
    ASSERT_TRUE(completes(controller->commitSeek(1500ms), 20s));
    controller->togglePlayback();
    ASSERT_LT(controller->absolutePosition(), 2s);
    controller->previousVideo();
    // Previous from the first video under 2 s wraps round to the last, index 2.
    ASSERT_TRUE(waitFor([&] { return controller->playlistIndex() == 2 && controller->player() && !controller->busy(); }, 60s));
}

TEST_F(RemoteVideoPlayerTest, APlaylistOfOneNeverMovesOn) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("a.mp4", 2));
    VideoControls controls(controller);
    controls.refresh(false);
    // With a playlist of one, previous and next are disabled.
    EXPECT_FALSE(controls.button("videoPrevious")->isEnabled());
    EXPECT_FALSE(controls.button("videoNext")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return controller->player()->mediaStatus() == QMediaPlayer::EndOfMedia; }, 30s))
        << "a did not end";
    wait(500ms);
    // Reaching the end neither marks the playback finished nor opens anything, and nextVideo does
    // nothing either.
    EXPECT_FALSE(controller->finished());
    EXPECT_EQ(sent("VIDEO_PROBE_REQUEST").size(), 1);
    controller->nextVideo();
    wait(300ms);
    EXPECT_EQ(sent("VIDEO_PROBE_REQUEST").size(), 1);
}

TEST_F(RemoteVideoPlayerTest, AStalledTranscodeRestartsWhereItStoodAndGivesUpAfterThree) {
    // long.mp4 opens directly; the switch to 480p makes it a transcode through the HLS proxy.
    ASSERT_NO_FATAL_FAILURE(openAndPlay("long.mp4", 2));  // start as a transcode: 480p chosen by hand below
    ASSERT_TRUE(completes(controller->changeQuality(VideoQuality::p480), 60s));
    ASSERT_TRUE(controller->hlsProxy()) << controller->errorText().value_or("").toStdString();
    ASSERT_TRUE(frameAtOrPast(1s, 30s));
    // The supervision clock moves on 12 s with no progress noticed meanwhile: one restart at the
    // position, not earlier.
    const qsizetype starts = sent("VIDEO_TRANSCODE_START").size();
    const microseconds stalledAt = controller->absolutePosition();
    // The stall counts on the manual clock: 11'999 ms gives no restart, 12 s gives the first.
    clock->advance(11'999ms);
    EXPECT_EQ(controller->restartCount(), 0) << "restarted before 12 s";
    clock->advance(1ms);
    EXPECT_EQ(controller->restartCount(), 1);
    ASSERT_TRUE(waitFor([&] { return sent("VIDEO_TRANSCODE_START").size() == starts + 1 && !controller->busy(); }, 60s))
        << "no restart";
    EXPECT_EQ(controller->restartCount(), 1);
    EXPECT_NEAR(double(sent("VIDEO_TRANSCODE_START").last().value("start_position_ms").toInteger()),
                double(stalledAt.count() / 1000), 1500.0);
    ASSERT_TRUE(controller->player());
    ASSERT_TRUE(frameAtOrPast(stalledAt, 30s)) << "playback did not go on";
    // Two more stalls before 20 s of progress: two more restarts; a fourth gives up with the text.
    for (int restart = 2; restart <= 3; ++restart) {
        // Each further 12 s without progress restarts again, up to three restarts.
        clock->advance(12s);
        ASSERT_TRUE(waitFor([&] { return controller->restartCount() == restart && !controller->busy(); }, 60s))
            << "no restart " << restart;
        ASSERT_TRUE(controller->player());
    }
    // The fourth stall gives up with recoveryFailedText, after exactly three more starts.
    clock->advance(12s);
    ASSERT_TRUE(waitFor([&] { return controller->errorText().has_value(); }, 10s));
    EXPECT_EQ(*controller->errorText(), RemoteVideoPlayerController::recoveryFailedText());
    EXPECT_EQ(sent("VIDEO_TRANSCODE_START").size(), starts + 3);
}

TEST_F(RemoteVideoPlayerTest, FailedReopensAreTriedAgainAfterHalfASecondAndASecond) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    // The next three transcode starts fail.
    scripted->failingStarts = 3;
    const int before = scripted->transcodeStarts;
    // The 12 s stall triggers the first reopen, which fails and leaves no player.
    clock->advance(12s);
    ASSERT_TRUE(waitFor([&] { return scripted->transcodeStarts == before + 1 && !controller->busy(); }, 30s));
    EXPECT_FALSE(controller->player());
    // The second reopen comes after exactly 500 ms and the third after a further 1000 ms, as the
    // one-millisecond-short checks show.
    clock->advance(499ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(scripted->transcodeStarts, before + 1);
    clock->advance(1ms);
    ASSERT_TRUE(waitFor([&] { return scripted->transcodeStarts == before + 2 && !controller->busy(); }, 30s));
    clock->advance(999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(scripted->transcodeStarts, before + 2);
    clock->advance(1ms);
    ASSERT_TRUE(waitFor([&] { return scripted->transcodeStarts == before + 3 && !controller->busy(); }, 30s));
    // The third failed reopen leaves the open's own failure; nothing more is tried.
    clock->advance(10s);
    wait(300ms);
    EXPECT_EQ(scripted->transcodeStarts, before + 3);
    EXPECT_EQ(controller->errorText(), QString("The transcode did not start."));
    EXPECT_FALSE(controller->loading());
    // The retry button opens it again.
    controller->retryPlayback();
    ASSERT_TRUE(waitFor([&] { return controller->player() && !controller->busy(); }, 60s));
}

TEST_F(RemoteVideoPlayerTest, ATranscodePausedByTheUserIsLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    // While the user has paused, even 30 s without progress causes no restart.
    controller->togglePlayback();
    ASSERT_FALSE(controller->userWantsPlay());
    const int before = scripted->transcodeStarts;
    clock->advance(30s);
    wait(300ms);
    EXPECT_EQ(scripted->transcodeStarts, before);
    EXPECT_EQ(controller->restartCount(), 0);
    // Resumed after more than 10 s without progress: restarted where it stood rather than resumed.
    controller->togglePlayback();
    // Resuming after that long a pause restarts the transcode where it stood.
    ASSERT_TRUE(waitFor([&] { return scripted->transcodeStarts == before + 1 && !controller->busy(); }, 60s));
    EXPECT_TRUE(controller->player());
}

TEST_F(RemoteVideoPlayerTest, TheRelayAllowanceWarnsOnceAtEachLevelAndStopsWhenUsedUp) {
    makeController("sample.mp4");
    RelayPlaybackPolicy policy;
    policy.relayAllowed = true;
    policy.relayAction = "relay";
    // Enough left (4000 MiB) that the open saves no data and plays directly.
    policy.relayQuotaBytes = 10'000LL * 1'048'576;
    policy.relayUsageBytes = 6'000LL * 1'048'576;
    scripted->policy = policy;
    // The stats give the bytes so far and whether the session is relayed; the first sample is the
    // baseline for session bytes.
    scripted->stats = RemoteVideoPeer::TransportStats{1'000'000, true};
    auto* screen = new RemoteVideoPlayerScreen(controller);  // starts the playback
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 2; }, 60s)) << "no frames";
    EXPECT_TRUE(controller->mediaProxy()) << "4000 MiB left is no reason to save data";
    // Relayed data since the first sample moves the usage: 60 % (nothing), 72 %, 65 % (falling back),
    // 91 %, 95 % (already warned).
    struct Step {
        qint64 sessionMiB;
        int warnedLevel;
        bool notice;
    };
    // The sessionMiB values are totals since the first sample, not increments. Usage is (6000 +
    // session) / 10000: 1200 makes 72 % and warns at 70, 500 makes 65 % with no new notice, 3100
    // makes 91 % and warns at 90, and 3500 makes 95 % with no new warning.
    const Step steps[] = {{0, 0, false}, {1'200, 70, true}, {500, 70, false}, {3'100, 90, true}, {3'500, 90, false}};
    for (const Step& step : steps) {
        scripted->stats = RemoteVideoPeer::TransportStats{1'000'000 + step.sessionMiB * 1'048'576, true};
        clock->advance(2s);
        ASSERT_TRUE(waitFor([&] { return controller->sessionBytes() == step.sessionMiB * 1'048'576; }, 5s));
        wait(50ms);
        EXPECT_EQ(controller->warnedLevel(), step.warnedLevel) << step.sessionMiB;
        EXPECT_EQ(controller->notice().has_value(), step.notice) << step.sessionMiB;
        if (step.notice) {
            // The notice shows what remains: quota minus the earlier usage minus this session.
            const qint64 remaining = policy.relayQuotaBytes - policy.relayUsageBytes - step.sessionMiB * 1'048'576;
            EXPECT_EQ(controller->notice()->remaining, RemoteVideoPlayerController::friendlyDataSize(remaining));
            EXPECT_FALSE(screen->stage()->notice()->isHidden());
        }
        // The notice clears after 5 s on the manual clock.
        clock->advance(5s);  // the notice's time runs out
        EXPECT_FALSE(controller->notice().has_value());
    }
    EXPECT_TRUE(controller->relayed());
    EXPECT_GT(scripted->policyRefreshes, 0);
    EXPECT_FALSE(screen->relayText()->isHidden());
    // The relay label shows this session's 3500 MiB.
    EXPECT_EQ(screen->relayText()->text(), AppStrings::current().literal("보조 연결") + " 3500.0 MB");
    EXPECT_FALSE(controller->relayQuotaExceeded());
    delete screen;
}

TEST_F(RemoteVideoPlayerTest, AnAllowanceAlreadyUsedPausesAndOffersTheDirectRetry) {
    makeController("sample.mp4");
    RelayPlaybackPolicy policy;
    policy.relayAllowed = true;
    policy.relayAction = "relay";
    // 100 of 100 MiB: the allowance is used up before the playback starts.
    policy.relayQuotaBytes = 100 * 1'048'576;
    policy.relayUsageBytes = 100 * 1'048'576;
    scripted->policy = policy;
    scripted->stats = RemoteVideoPeer::TransportStats{5'000'000, true};
    auto* screen = new RemoteVideoPlayerScreen(controller);
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 2; }, 60s)) << "no frames";
    clock->advance(2s);
    // The first 2 s sample finds the quota used up, pauses the player and shows the allowance text
    // as an error, not as a notice.
    ASSERT_TRUE(waitFor([&] { return controller->relayQuotaExceeded(); }, 5s)) << "not blocked";
    EXPECT_EQ(controller->errorText(), RemoteVideoPlayerController::allowanceText());
    ASSERT_TRUE(waitFor([&] { return controller->player()->playbackState() == QMediaPlayer::PausedState; }, 5s));
    EXPECT_FALSE(controller->notice());  // used up is not a warning
    EXPECT_FALSE(screen->stage()->errorCard()->isHidden());
    EXPECT_EQ(screen->stage()->cardRetry()->text(), AppStrings::current().literal("직접 연결 다시 시도"));
    // The retry clears the flag and opens again; the health check let the blocked playback be.
    scripted->stats = RemoteVideoPeer::TransportStats{5'000'000, false};
    screen->stage()->cardRetry()->click();
    EXPECT_FALSE(controller->relayQuotaExceeded());
    ASSERT_TRUE(waitFor([&] { return controller->player() && !controller->busy(); }, 60s));
    EXPECT_FALSE(controller->errorText());
    EXPECT_EQ(sent("VIDEO_PROBE_REQUEST").size(), 2);
    delete screen;
}

TEST_F(RemoteVideoPlayerTest, ADirectPlaybackWhoseServingDeviceWentShowsTheFailureWithTheRetry) {
    makeController("long.mp4");
    auto* screen = new RemoteVideoPlayerScreen(controller);
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 3; }, 60s)) << "no frames";
    // B goes: nothing reaches it any more, and the player's reads past the cache fail.
    device.toB->isActive = [] { return false; };
    device.toB->isChannelOpen = [] { return false; };
    // Kept for the rest of the test. A seek to 100 s needs reads past the cache, so they fail
    // while the player is kept.
    auto seeking = controller->commitSeek(100s);
    ASSERT_TRUE(waitFor([&] { return controller->errorText().has_value() && !controller->busy(); }, 90s))
        << "no failure shown";
    ASSERT_TRUE(controller->player());
    EXPECT_FALSE(screen->stage()->errorCard()->isHidden());
    EXPECT_EQ(screen->stage()->cardRetry()->text(), AppStrings::current().literal("다시 연결"));
    // B back: the button plays on.
    device.toB->isActive = [] { return true; };
    device.toB->isChannelOpen = [] { return true; };
    // With B back, the retry plays on and new frames arrive.
    screen->stage()->cardRetry()->click();
    ASSERT_TRUE(waitFor([&] { return controller->player() && !controller->busy() && !controller->loading(); }, 60s));
    const int frames = counter->frames;
    ASSERT_TRUE(waitFor([&] { return counter->frames > frames + 3; }, 30s)) << "no frames after the retry";
    EXPECT_FALSE(controller->errorText());
    delete screen;
}

TEST_F(RemoteVideoPlayerTest, InFullScreenTheControlsHideWhilePlayingAndBackLeavesFullScreen) {
    makeController("long.mp4");
    auto* screen = new RemoteVideoPlayerScreen(controller);
    screen->resize(960, 640);
    screen->show();
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 3; }, 60s)) << "no frames";
    bool left = false;
    QObject::connect(screen, &DesktopPageScaffold::backRequested, [&] { left = true; });
    VideoStage& stage = *screen->stage();
    EXPECT_FALSE(stage.controls()->menuRow()->isHidden());

    screen->toggleFullScreen();
    ASSERT_TRUE(screen->fullScreen());
    EXPECT_TRUE(screen->isFullScreen());
    EXPECT_TRUE(screen->findChild<QWidget*>("pageTopBar")->isHidden());
    EXPECT_TRUE(stage.controls()->menuRow()->isHidden());
    EXPECT_EQ(stage.surface()->geometry(), stage.rect());  // the picture fills the screen
    EXPECT_TRUE(stage.controlsVisible());
    // While playing, the controls hide exactly 3000 ms after full screen begins and then let mouse
    // events pass through.
    clock->advance(2999ms);
    EXPECT_TRUE(stage.controlsVisible());
    clock->advance(1ms);
    EXPECT_FALSE(stage.controlsVisible());
    EXPECT_TRUE(stage.controls()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // A tap shows them and hides them again 3 s later.
    QTest::mouseClick(stage.surface(), Qt::LeftButton);
    EXPECT_TRUE(stage.controlsVisible());
    clock->advance(3s);
    EXPECT_FALSE(stage.controlsVisible());
    // Pausing brings them back and keeps them.
    controller->togglePlayback();
    ASSERT_TRUE(waitFor([&] { return stage.controlsVisible(); }, 5s));
    clock->advance(5s);
    EXPECT_TRUE(stage.controlsVisible());

    // Back leaves full screen, not the page.
    screen->requestBack();
    EXPECT_FALSE(screen->fullScreen());
    EXPECT_FALSE(screen->isFullScreen());
    EXPECT_FALSE(left);
    EXPECT_FALSE(stage.controls()->menuRow()->isHidden());
    EXPECT_FALSE(screen->findChild<QWidget*>("pageTopBar")->isHidden());
    screen->requestBack();
    EXPECT_TRUE(left);
    delete screen;
}

TEST_F(RemoteVideoPlayerTest, TheFailureColumnInFullScreenOffersAWayOut) {
    makeController("sample.mkv");
    // One failing start makes the open fail; the failure column is expected as state 1.
    scripted->failingStarts = 1;
    auto* screen = new RemoteVideoPlayerScreen(controller);
    screen->resize(960, 640);
    screen->show();
    ASSERT_TRUE(waitFor([&] { return !controller->loading(); }, 60s));
    EXPECT_EQ(screen->shownState(), 1);
    // Its full-screen exit controls stay hidden until full screen.
    EXPECT_TRUE(screen->failureExitFullScreen()->isHidden());
    EXPECT_TRUE(screen->exitArrow()->isHidden());
    // A playlist of one: no playlist moves in the failure column.
    EXPECT_TRUE(screen->findChild<QPushButton*>("videoNextInPlaylist")->isHidden());
    screen->toggleFullScreen();
    EXPECT_FALSE(screen->failureExitFullScreen()->isHidden());
    EXPECT_FALSE(screen->exitArrow()->isHidden());
    EXPECT_EQ(screen->exitArrow()->toolTip(), AppStrings::current().literal("전체화면 종료"));
    // The exit arrow leaves full screen.
    screen->exitArrow()->click();
    EXPECT_FALSE(screen->fullScreen());
    delete screen;
}

TEST_F(RemoteVideoPlayerTest, TheFullScreenPlayerWithItsControlsAndQualityMenuUnderXvfb) {
    // Needs a real X display, because the capture reads actual screen pixels.
    ASSERT_TRUE(testing::onXDisplay()) << "tools/run-test puts this case on an X display";
    makeController("sample.mkv", {entryOf("sample.en.srt")});
    auto* screen = new RemoteVideoPlayerScreen(controller);
    screen->setWindowTitle("Video");
    screen->resize(1280, 720);
    screen->show();
    ASSERT_TRUE(waitFor([&] { return counter->frames >= 5; }, 60s))
        << "no frames: " << controller->errorText().value_or("").toStdString() << " player "
        << (controller->player() ? int(controller->player()->mediaStatus()) : -1) << " position "
        << (controller->player() ? controller->player()->position() : -1);
    screen->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return screen->windowHandle() && screen->windowHandle()->isExposed(); }, 10s));
    wait(500ms);
    VideoControls& controls = *screen->controls();
    ASSERT_TRUE(screen->stage()->controlsVisible());
    // Shown and settled first: making the window active later would close the menu.
    ASSERT_FALSE(testing::captureFromScreen(screen).isNull()) << "the window was not exposed";
    QMenu* menu = controls.qualityMenu();
    // aboutToShow fills the menu so sizeHint gives its real height, and the popup is placed just
    // above the controls panel.
    emit menu->aboutToShow();  // filled now, so that its height is known to place it over the panel
    const QPoint anchor = controls.mapToGlobal(QPoint(controls.width() / 2, 0));
    menu->popup(anchor - QPoint(0, menu->sizeHint().height()));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 5s));
    ASSERT_EQ(menu->actions().size(), 5);
    wait(300ms);
    const QRect area(screen->mapToGlobal(QPoint(0, 0)), screen->size());
    // grabWindow(0, …) takes the screen region covered by the page, so the open menu is captured
    // with it.
    const QImage shot = screen->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), screen->size());
    // The shot must match the page size and look drawn, and it is saved as an artifact.
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, "remote-video-full-screen.png").isEmpty());
    delete screen;
}

}  // namespace
}  // namespace pelmar
