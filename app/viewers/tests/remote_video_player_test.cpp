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
#include <QVideoFrame>
#include <QVideoSink>

#include "api/pelmar_api_client.h"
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
#include "viewers/tests/support/serving_device.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using pelmar::testing::finishTask;
using pelmar::testing::makeMediaSample;
using std::chrono::microseconds;
using std::chrono::milliseconds;

using testing::waitFor;

void wait(milliseconds time) {
    testing::waitAWhile(time);
}

// The samples, made once per run.
class VideoSamples {
  public:
    static const VideoSamples& get() {
        static VideoSamples samples;
        return samples;
    }
    QString path(const QString& name) const { return m_dir.path() + "/" + name; }
    QString folder() const { return m_dir.path(); }

  private:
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
        text.append(QByteArray(2'097'152 - text.size(), ' '));
        big.write(text);
        big.close();
        QFile bigger(path("bigger.srt"));
        EXPECT_TRUE(bigger.open(QIODevice::WriteOnly));
        bigger.write(text + " ");
        bigger.close();
        makeMediaSample(path("sample.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=10:size=640x360:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", "-shortest"});
        makeMediaSample(path("sample.mkv"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=10", "-i", srt, "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-c:s", "srt",
                         "-t", "10"});
        makeMediaSample(path("long.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=duration=120:size=640x360:rate=10", "-f", "lavfi", "-i",
                         "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-g", "20", "-c:a", "aac", "-shortest"});
    }
    QTemporaryDir m_dir;
};

// The sink's frames: how many arrived and the player position of the first.
struct FrameCounter {
    int frames = 0;
    std::optional<microseconds> firstAt;
};

class RemoteVideoPlayerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::startAudio(); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(device.serve(QStringLiteral("Movies"), VideoSamples::get().folder(),
                                             {"sample.mp4", "sample.mkv", "long.mp4", "sample.en.srt", "clip.srt",
                                              "big.srt", "bigger.srt"}));
    }

    void TearDown() override {
        controller.reset();
        // Let take-downs in flight end while the services still stand.
        wait(300ms);
    }

    RemoteEntry entryOf(const QString& name) { return device.entryOf(name); }
    QList<QJsonObject> sent(const QString& operation) const { return device.sent(operation); }

    std::shared_ptr<RemoteVideoPlayerController> makeController(const QString& name, QList<RemoteEntry> subtitles = {}) {
        RemoteVideoPlayerController::Options options;
        options.peer = RemoteVideoPeer::of(device.a->files);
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
                             if (!c->firstAt) {
                                 c->firstAt = self->timelineOffset() + microseconds(std::max<qint64>(0, frame.startTime()));
                             }
                         });
        return controller;
    }

    // Starts the controller and waits for it to play a few frames.
    void openAndPlay(const QString& name, int frames = 5) {
        makeController(name)->start();
        ASSERT_TRUE(waitFor([&] { return counter->frames >= frames || (!controller->loading() && !controller->player()); }))
            << "no frames";
        ASSERT_TRUE(controller->player()) << controller->errorText().value_or("").toStdString();
    }

    testing::ServingDevice device;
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
    EXPECT_NEAR(double(controller->absolutePosition().count()), 60.5e6, 1.5e6);
    auto takingDown = controller->disposePlayback();
    finishTask(std::move(takingDown));
    EXPECT_NEAR(double(store.load(entry.relativePath, entry.hash).count()), 60'500.0, 1'500.0);

    // From 105 s on the video counts as seen: 0 is stored.
    ASSERT_NO_FATAL_FAILURE(openAndPlay("long.mp4", 3));
    EXPECT_LT(*counter->firstAt, 62s);
    finishTask(controller->commitSeek(105s));
    wait(300ms);
    finishTask(controller->disposePlayback());
    EXPECT_EQ(store.load(entry.relativePath, entry.hash), 0ms);
}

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
    device.delays.insert("VIDEO_PROBE_REQUEST", 1500);
    makeController("sample.mp4")->start();
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_PROBE_REQUEST").isEmpty(); }, 5s));
    const QString session = controller->activeSessionId();
    controller->leave();
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_SESSION_STOP").isEmpty(); }, 20s));
    wait(500ms);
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
    const QList<RemoteEntry> matching = controller->matchingSubtitles();
    ASSERT_EQ(matching.size(), 1);
    EXPECT_EQ(matching[0].name, "sample.en.srt");

    finishTask(controller->loadSubtitle(matching[0]));
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Hello there"));
    EXPECT_EQ(controller->subtitleAt(2500ms), std::nullopt);
    const QString session = controller->activeSessionId() + "-subtitle";
    EXPECT_EQ(sent("VIDEO_RANGE_REQUEST").last().value("session_id").toString(), session);

    finishTask(controller->loadSubtitle(std::nullopt));
    EXPECT_TRUE(controller->subtitleCues().isEmpty());
}

TEST_F(RemoteVideoPlayerTest, ATwoMegabyteSubtitleIsReadInEightRangesAndTheNewestChoiceWins) {
    makeController("sample.mp4");
    const RemoteEntry matching = entryOf("sample.en.srt");
    // 2 MiB exactly: eight ranges of 256 KiB; one byte more is refused.
    const qsizetype before = sent("VIDEO_RANGE_REQUEST").size();
    finishTask(controller->loadSubtitle(entryOf("big.srt")));
    EXPECT_EQ(sent("VIDEO_RANGE_REQUEST").size() - before, 8);
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Big"));
    finishTask(controller->loadSubtitle(entryOf("bigger.srt")));
    EXPECT_EQ(controller->errorText(), QString("Subtitle files are limited to 2 MB."));
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Big"));

    // Two choices in a row, the first answered late: the second's cues stay.
    device.delays.insert("VIDEO_RANGE_REQUEST", 800);
    auto first = controller->loadSubtitle(entryOf("big.srt"));
    device.delays.remove("VIDEO_RANGE_REQUEST");
    finishTask(controller->loadSubtitle(matching));
    finishTask(std::move(first));
    EXPECT_EQ(controller->subtitleAt(1500ms), QString("Hello there"));
}

TEST_F(RemoteVideoPlayerTest, AnEmbeddedSubtitleStreamIsExtractedByTheServingDevice) {
    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mkv", 2));
    ASSERT_EQ(controller->metadata()->subtitleTracks.size(), 1);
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
    PelmarAudioHandler& handler = *AudioRuntime::handler();
    int cleanups = 0;
    MediaItem one{.id = "a.mp3", .title = "A"};
    MediaItem two{.id = "b.mp3", .title = "B"};
    handler.load(0, {one, two},
                 {QUrl::fromLocalFile(VideoSamples::get().path("sample.mp4")),
                  QUrl::fromLocalFile(VideoSamples::get().path("long.mp4"))});
    handler.setSessionCleanup([&] { ++cleanups; });
    handler.play();
    ASSERT_TRUE(waitFor([&] { return handler.position() > 300ms; }, 20s));

    ASSERT_NO_FATAL_FAILURE(openAndPlay("sample.mp4"));
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(handler.playing());
    EXPECT_EQ(handler.queue().size(), 1);
    ASSERT_TRUE(waitFor([&] { return handler.state().playing; }, 5s));
    EXPECT_TRUE(handler.state().controls.contains("pause"));

    // A stop from the media session: the video pauses at its zero and its later reports are ignored.
    handler.stop();
    EXPECT_EQ(handler.externalOwner(), nullptr);
    ASSERT_TRUE(waitFor([&] { return controller->player()->playbackState() == QMediaPlayer::PausedState; }, 5s));
    EXPECT_LT(controller->player()->position(), 500);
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
    finishTask(controller->commitSeek(1200ms));
    ASSERT_TRUE(waitFor([&] {
        screen->surface()->repaint();
        return screen->surface()->shownSubtitle() == "Hello there";
    }, 20s));
    EXPECT_FALSE(screen->surface()->frame().isNull());
    const QImage shot = screen->grab().toImage();
    EXPECT_GT(QSet<QRgb>({shot.pixel(shot.width() / 3, shot.height() / 3), shot.pixel(shot.width() / 2, shot.height() / 4),
                          shot.pixel(2 * shot.width() / 3, shot.height() / 3)}).size(), 1);
    const QString artifacts = QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"));
    if (!artifacts.isEmpty()) {
        shot.save(artifacts + "/../remote-video-player.png");
    }
    delete screen;
    ASSERT_TRUE(waitFor([&] { return !sent("VIDEO_SESSION_STOP").isEmpty(); }, 10s));
}

}  // namespace
}  // namespace pelmar
