// How long the video player takes from opening a video of another device to its first frame, over a
// real WebRTC data channel on loopback with both devices' peer services, the serving device's sync
// core and media pipeline (ffprobe, FFmpeg): a video played directly (640x360 H.264), one transcoded to
// 720p (a 1080p Matroska file), and a long one resumed at 90 s. Beside each, the same platform player
// on the same file read from this disk, measured in the same run; then the bytes the link carried
// before the first frame, and the CPU this process spends on five seconds of 1080p playback over the
// link and from disk. Goals: 1.5 s direct, 4 s transcoded. Then steering a playing video: from a seek to
// the first frame at the new position, played directly and transcoded (goals 1 s and 4 s), and from
// Next to the next video's first frame, each beside the same step of the platform player on the file
// from disk. Run by hand (`./dev.sh bench`).
#include <sys/resource.h>

#include <QApplication>
#include <QAudioOutput>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/sync_core_bridge.h"
#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "test_support/pulse_audio_sink.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/play_history_store.h"
#include "viewers/remote_video_player_controller.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::run;
using bench::unit;

bool makeSample(const QString& output, QStringList arguments) {
    arguments = QStringList{"-loglevel", "error", "-y"} + arguments + QStringList{output};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    return ffmpeg.waitForFinished(300'000) && ffmpeg.exitCode() == 0;
}

// Runs the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Five seconds of playback once it showed its first frame: CPU seconds of this process per second.
double cpuShareOverFiveSeconds() {
    const double before = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    waitFor([] { return false; }, 5s);
    return (processCpuSeconds() - before) / (clock.nsecsElapsed() / 1e9);
}

// The platform player on a file of this disk, resumed at `start` when given: seconds to its first
// frame, and the CPU share of five more seconds when `measureCpu`.
struct LocalRun {
    std::optional<double> firstFrameSeconds;
    std::optional<double> cpuShare;
};

LocalRun playFromDisk(const QString& path, std::optional<std::chrono::milliseconds> start, bool measureCpu) {
    LocalRun result;
    QMediaPlayer player;
    QAudioOutput audio;
    QVideoSink sink;
    player.setAudioOutput(&audio);
    player.setVideoOutput(&sink);
    bool seeked = !start;
    bool shown = false;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&](const QVideoFrame& frame) {
        if (frame.isValid() && seeked && (!start || frame.startTime() / 1000 >= start->count() - 1000)) {
            shown = true;
        }
    });
    QElapsedTimer clock;
    clock.start();
    player.setSource(QUrl::fromLocalFile(path));
    player.play();
    if (start) {
        waitFor([&] { return player.isSeekable() && player.position() > 0; }, 20s);
        player.setPosition(start->count());
        seeked = true;
    }
    if (waitFor([&] { return shown; }, 30s)) {
        result.firstFrameSeconds = clock.nsecsElapsed() / 1e9;
        if (measureCpu) {
            result.cpuShare = cpuShareOverFiveSeconds();
        }
    }
    player.stop();
    return result;
}

// The platform player on a file of this disk, playing: seconds from a seek to `target` to the first
// frame at or past it.
std::optional<double> seekOnDisk(const QString& path, std::chrono::milliseconds target) {
    QMediaPlayer player;
    QAudioOutput audio;
    QVideoSink sink;
    player.setAudioOutput(&audio);
    player.setVideoOutput(&sink);
    bool seeking = false;
    bool shown = false;
    bool playing = false;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&](const QVideoFrame& frame) {
        playing = playing || frame.isValid();
        if (frame.isValid() && seeking && frame.startTime() / 1000 >= target.count() - 40) {
            shown = true;
        }
    });
    player.setSource(QUrl::fromLocalFile(path));
    player.play();
    if (!waitFor([&] { return playing && player.isSeekable() && player.position() > 0; }, 20s)) {
        return std::nullopt;
    }
    QElapsedTimer clock;
    clock.start();
    seeking = true;
    player.setPosition(target.count());
    std::optional<double> seconds;
    if (waitFor([&] { return shown; }, 30s)) {
        seconds = clock.nsecsElapsed() / 1e9;
    }
    player.stop();
    return seconds;
}

// The remote player on a video of the serving device: seconds to its first frame, the bytes the
// link carried by then, and the CPU share of five more seconds when `measureCpu`.
struct RemoteRun {
    std::optional<double> firstFrameSeconds;
    qint64 bytesBeforeFirstFrame = 0;
    std::optional<double> cpuShare;
    QString failure;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        std::printf("ffmpeg is not installed\n");
        return 1;
    }
    pelmar::testing::PulseAudioSink audioSink;
    if (!audioSink.start()) {
        std::printf("pulseaudio did not start (tools/debian-packages.txt lists it)\n");
        return 1;
    }
    AudioRuntime::initialize();

    QTemporaryDir support;
    QTemporaryDir shared;
    QTemporaryDir history;
    const QString folder = shared.filePath(QStringLiteral("Movies"));
    QDir().mkpath(folder);
    std::printf("making the samples with ffmpeg...\n");
    const bool made =
        makeSample(folder + "/sample.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=duration=10:size=640x360:rate=25", "-f", "lavfi", "-i",
                    "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest"}) &&
        makeSample(folder + "/sample.mkv",
                   {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                    "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "ac3", "-shortest"}) &&
        makeSample(folder + "/long.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=duration=120:size=640x360:rate=10", "-f", "lavfi", "-i",
                    "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-g", "20", "-c:a", "aac", "-shortest"}) &&
        makeSample(folder + "/full-hd.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=duration=20:size=1920x1080:rate=30", "-f", "lavfi", "-i",
                    "sine=duration=20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest"});
    if (!made) {
        std::printf("ffmpeg could not make the samples\n");
        return 1;
    }

    QString root;
    const auto bridge = bench::scannedBridge(support.path(), folder, root);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // One transcode slot, as a PC has by default: each measurement opens its playback right after the
    // last one's take-down.
    run(unit(MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg}).save(support.path())));
    const auto serving = bench::servingDevice(support.path(), bridge);
    bench::ServicePair services(serving->provider.get());
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    services.a.requests()->useSessionSource(services.sessionsToB());
    qint64 carried = 0;
    for (PeerDataChannel* end : {services.pair->atA, services.pair->atB}) {
        QObject::connect(end, &PeerDataChannel::textMessageReceived, end,
                         [&carried](const QString& text) { carried += text.size(); });
    }
    const auto entryOf = [&](const QString& name) {
        for (const RemoteEntry& entry : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
            if (entry.name == name) {
                return entry;
            }
        }
        return RemoteEntry{};
    };
    const auto playRemote = [&](const QString& name, bool measureCpu) {
        RemoteRun result;
        RemoteVideoPlayerController::Options options;
        options.peer = RemoteVideoPeer::of(services.a.files);
        options.providerDeviceId = "windows-b";
        options.rootId = root;
        options.entry = entryOf(name);
        options.supportFolder = history.path();
        auto controller = RemoteVideoPlayerController::create(std::move(options));
        bool shown = false;
        QObject::connect(controller->videoSink(), &QVideoSink::videoFrameChanged, controller.get(),
                         [&shown](const QVideoFrame& frame) { shown = shown || frame.isValid(); });
        carried = 0;
        QElapsedTimer clock;
        clock.start();
        controller->start();
        if (waitFor([&] { return shown || (!controller->loading() && !controller->player()); }, 60s) &&
            shown) {
            result.firstFrameSeconds = clock.nsecsElapsed() / 1e9;
            result.bytesBeforeFirstFrame = carried;
            if (measureCpu) {
                result.cpuShare = cpuShareOverFiveSeconds();
            }
        } else {
            result.failure = controller->errorText().value_or(QStringLiteral("no frame within 60 s"));
        }
        run(unit(controller->disposePlayback()));
        controller.reset();
        waitFor([] { return false; }, 300ms);
        return result;
    };
    const auto report = [](const char* what, const RemoteRun& remote, const LocalRun& local,
                           const char* goal) {
        if (!remote.firstFrameSeconds) {
            std::printf("%-34s  failed: %s\n", what, qPrintable(remote.failure));
            return;
        }
        std::printf("%-34s  %6.2f s   (from disk %s)  %8.1f KiB before it   goal %s\n", what,
                    *remote.firstFrameSeconds,
                    local.firstFrameSeconds
                        ? qPrintable(QString::asprintf("%.2f s", *local.firstFrameSeconds))
                        : "failed",
                    remote.bytesBeforeFirstFrame / 1024.0, goal);
    };

    std::printf("\nopening to the first frame (another device, loopback)\n");
    report("direct, sample.mp4 640x360", playRemote("sample.mp4", false),
           playFromDisk(folder + "/sample.mp4", std::nullopt, false), "1.5 s");
    report("transcoded 720p, sample.mkv 1080p", playRemote("sample.mkv", false),
           playFromDisk(folder + "/sample.mkv", std::nullopt, false), "4 s");
    const RemoteEntry longVideo = entryOf("long.mp4");
    VideoPlayHistoryStore(history.path()).save(longVideo.relativePath, longVideo.hash, 90'000ms, 120'000ms);
    report("resumed at 90 s, long.mp4", playRemote("long.mp4", false),
           playFromDisk(folder + "/long.mp4", 90'000ms, false), "-");

    // Where a step's time goes: each request as B gets it and each answer as A gets it, in seconds
    // from the step, while `timeline` is on.
    bool timeline = false;
    QElapsedTimer stepClock;
    QHash<QString, QString> askedById;
    QStringList events;
    QObject::connect(services.pair->atB, &PeerDataChannel::textMessageReceived, services.pair->atB, [&](const QString& text) {
        if (!timeline) {
            return;
        }
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        if (frame.value("type") != "rpc_request") {
            return;
        }
        const QString what = (frame.value("operation").toString() + " " +
                              frame.value("arguments").toObject().value("name").toString())
                                 .trimmed();
        askedById.insert(frame.value("id").toString(), what);
        events.append(QString::asprintf("  %6.3f s  B gets %s", stepClock.nsecsElapsed() / 1e9, qPrintable(what)));
    });
    QObject::connect(services.pair->atA, &PeerDataChannel::textMessageReceived, services.pair->atA, [&](const QString& text) {
        if (!timeline) {
            return;
        }
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        const bool whole = frame.value("type") == "rpc_response" ||
                           (frame.value("type") == "rpc_response_chunk" &&
                            frame.value("sequence").toInt() + 1 == frame.value("total").toInt());
        if (whole && askedById.contains(frame.value("id").toString())) {
            events.append(QString::asprintf("  %6.3f s  A has the answer to %s", stepClock.nsecsElapsed() / 1e9,
                                            qPrintable(askedById.value(frame.value("id").toString()))));
        }
    });

    // A playing remote video, then one step: seconds to the first frame that `done` accepts.
    const auto steer = [&](const QString& name, const QStringList& playlist,
                           const std::function<void(RemoteVideoPlayerController&)>& step,
                           const std::function<bool(RemoteVideoPlayerController&, std::chrono::microseconds)>& done)
        -> std::optional<double> {
        RemoteVideoPlayerController::Options options;
        options.peer = RemoteVideoPeer::of(services.a.files);
        options.providerDeviceId = "windows-b";
        options.rootId = root;
        options.entry = entryOf(name);
        for (const QString& item : playlist) {
            options.playlist.append(entryOf(item));
        }
        options.supportFolder = history.path();
        auto controller = RemoteVideoPlayerController::create(std::move(options));
        bool playing = false;
        bool stepped = false;
        bool shown = false;
        RemoteVideoPlayerController* self = controller.get();
        QObject::connect(controller->videoSink(), &QVideoSink::videoFrameChanged, self, [&, self](const QVideoFrame& frame) {
            if (!frame.isValid()) {
                return;
            }
            playing = true;
            const std::chrono::microseconds at = self->timelineOffset() + std::chrono::microseconds(frame.startTime());
            shown = shown || (stepped && done(*self, at));
        });
        controller->start();
        std::optional<double> seconds;
        if (waitFor([&] { return playing; }, 60s)) {
            waitFor([] { return false; }, 500ms);
            QElapsedTimer clock;
            clock.start();
            stepClock.start();
            events.clear();
            stepped = true;
            step(*controller);
            bool loaded = false;
            if (waitFor([&] {
                    if (!loaded && controller->player() && !controller->busy()) {
                        loaded = true;
                        events.append(QString::asprintf("  %6.3f s  A's player has loaded the new source",
                                                        clock.nsecsElapsed() / 1e9));
                    }
                    return shown;
                }, 60s)) {
                seconds = clock.nsecsElapsed() / 1e9;
                events.append(QString::asprintf("  %6.3f s  the first frame at the new place", *seconds));
            } else {
                std::printf("  (%s: %s, at %lld ms)\n", qPrintable(name),
                            qPrintable(controller->errorText().value_or(QStringLiteral("no frame within 60 s"))),
                            qint64(controller->absolutePosition().count() / 1000));
            }
        } else {
            std::printf("  (%s did not play: %s)\n", qPrintable(name),
                        qPrintable(controller->errorText().value_or(QStringLiteral("no frame within 60 s"))));
        }
        run(unit(controller->disposePlayback()));
        controller.reset();
        waitFor([] { return false; }, 300ms);
        return seconds;
    };
    const auto seekTo = [](std::chrono::milliseconds target) {
        return [target](RemoteVideoPlayerController& c) { c.launch(c.commitSeek(target), QStringLiteral("seek")); };
    };
    const auto atOrPast = [](std::chrono::milliseconds target) {
        return [target](RemoteVideoPlayerController&, std::chrono::microseconds at) { return at >= target - 40ms; };
    };
    const auto line = [](const char* what, std::optional<double> remote, std::optional<double> local,
                         const char* goal) {
        std::printf("%-34s  %s   (from disk %s)   goal %s\n", what,
                    remote ? qPrintable(QString::asprintf("%6.2f s", *remote)) : "failed",
                    local ? qPrintable(QString::asprintf("%.2f s", *local)) : "failed", goal);
    };
    std::printf("\nsteering a playing video (another device, loopback)\n");
    line("seek to 6 s, direct sample.mp4", steer("sample.mp4", {}, seekTo(6000ms), atOrPast(6000ms)),
         seekOnDisk(folder + "/sample.mp4", 6000ms), "1 s");
    timeline = true;
    line("seek to 6 s, transcoded sample.mkv", steer("sample.mkv", {}, seekTo(6000ms), atOrPast(6000ms)),
         seekOnDisk(folder + "/sample.mkv", 6000ms), "4 s");
    timeline = false;
    for (const QString& event : std::as_const(events)) {
        std::printf("%s\n", qPrintable(event));
    }
    line("Next to long.mp4's first frame",
         steer("sample.mp4", {"sample.mp4", "long.mp4"}, [](RemoteVideoPlayerController& c) { c.nextVideo(); },
               [](RemoteVideoPlayerController& c, std::chrono::microseconds) { return c.playlistIndex() == 1; }),
         playFromDisk(folder + "/long.mp4", std::nullopt, false).firstFrameSeconds, "-");

    std::printf("\nCPU of this process over 5 s of 1080p30 playback (1.0 = one core)\n");
    const RemoteRun remote = playRemote("full-hd.mp4", true);
    const LocalRun local = playFromDisk(folder + "/full-hd.mp4", std::nullopt, true);
    std::printf("%-34s  %s\n", "another device, played directly",
                remote.cpuShare ? qPrintable(QString::asprintf("%.2f", *remote.cpuShare)) : "failed");
    std::printf("%-34s  %s\n", "from disk",
                local.cpuShare ? qPrintable(QString::asprintf("%.2f", *local.cpuShare)) : "failed");
    return 0;
}
