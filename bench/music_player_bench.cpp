// The music player over a real WebRTC data channel in one process on loopback: device B serves 200
// tracks (one 30 s MP3 made by ffmpeg, copied), device A's controller queues them all. Prints the
// time from opening the queue to a growing position, from a queue pick of a track not prepared yet
// and from Next to a prepared track to a growing position, the proxy's peak cache over the run, and
// beside them the same player starting a local copy of the track as the reference. Run by hand.
#include <QDir>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <memory>

#include <QCoroTask>

#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_stream_proxy.h"
#include "media/media_tool_settings.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "test_support/pulse_audio_sink.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/remote_music_controller.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::run;
using bench::unit;

constexpr int kTracks = 200;

// Runs the event loop until the condition holds (true) or the limit passes (false), noting the
// proxy's cache on the way.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               const std::function<void()>& sample = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (sample) {
            sample();
        }
    }
    return true;
}

// Milliseconds until the handler plays `index` past its first 100 ms, from `clock`'s start.
double untilGrowing(PelmarAudioHandler& handler, int index, QElapsedTimer& clock,
                    const std::function<void()>& sample = {}) {
    const bool grew = waitUntil([&] { return handler.currentIndex() == index && handler.position() > 100ms; }, 30s,
                                sample);
    return grew ? double(clock.nsecsElapsed()) / 1e6 : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    pelmar::testing::PulseAudioSink sink;
    if (ffmpeg.isEmpty() || !sink.start()) {
        std::printf("ffmpeg and pulseaudio are needed\n");
        return 1;
    }
    AudioRuntime::initialize();
    PelmarAudioHandler& handler = *AudioRuntime::handler();
    QTemporaryDir support;
    QTemporaryDir shared;
    QTemporaryDir history;
    const QString folder = shared.filePath("Music");
    QDir().mkpath(folder);
    const QString sample = shared.filePath("tone.mp3");
    QProcess make;
    make.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-c:a", "libmp3lame",
                        "-b:a", "128k", sample});
    make.waitForFinished(120'000);
    for (int i = 0; i < kTracks; ++i) {
        QFile::copy(sample, folder + QStringLiteral("/track-%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
    }
    QString root;
    const auto bridge = bench::scannedBridge(support.path(), folder, root);
    QList<RemoteEntry> entries = bridge->listRemoteEntries(root, "", false, std::nullopt);
    std::sort(entries.begin(), entries.end(),
              [](const RemoteEntry& x, const RemoteEntry& y) { return x.name < y.name; });
    run(unit(MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg}).save(support.path())));
    const auto serving = bench::servingDevice(support.path(), bridge);
    bench::ServicePair services(serving->provider.get());
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    LinkSessionSource sessions = services.sessionsToB();
    sessions.openSession = [toB = services.toB](QString, std::optional<QString>) -> LinkSessionPointer { return toB; };
    services.a.requests()->useSessionSource(sessions);

    // The reference: the same player starting a local copy.
    QElapsedTimer clock;
    clock.start();
    handler.load(0, {MediaItem{}}, {QUrl::fromLocalFile(sample)});
    handler.play();
    const double local = untilGrowing(handler, 0, clock);
    handler.stop();

    RemoteMusicController::Options options;
    options.peer = RemoteVideoPeer::of(services.a.files);
    options.providerDeviceId = "windows-b";
    options.rootId = root;
    options.entries = entries;
    options.supportFolder = history.path();
    auto controller = RemoteMusicController::create(options);
    qint64 peak = 0;
    const auto sampleCache = [&] { peak = std::max(peak, controller->proxy()->cachedBytes()); };

    clock.restart();
    run(unit(controller->initialize()));
    const double opened = untilGrowing(handler, 0, clock, sampleCache);
    // A track far ahead of the background preparation.
    clock.restart();
    run(unit(controller->playAt(kTracks - 20)));
    const double lazy = untilGrowing(handler, kTracks - 20, clock, sampleCache);
    // The track after it is prepared as soon as the player reports its index.
    waitUntil([&] { return controller->sources()[kTracks - 19]->sessionReady; }, 20s, sampleCache);
    clock.restart();
    run(unit(controller->next()));
    const double prepared = untilGrowing(handler, kTracks - 19, clock, sampleCache);
    // The whole queue prepared in the background.
    const bool allPrepared = waitUntil(
        [&] {
            return std::all_of(controller->sources().begin(), controller->sources().end(),
                               [](const auto& source) { return source->sessionReady; });
        },
        180s, sampleCache);

    std::printf("%-52s  %8.1f ms\n", "reference: local file to a growing position", local);
    std::printf("%-52s  %8.1f ms\n", "open the queue to a growing position", opened);
    std::printf("%-52s  %8.1f ms\n", "queue pick of an unprepared track", lazy);
    std::printf("%-52s  %8.1f ms\n", "Next to a prepared track", prepared);
    std::printf("%-52s  %8.1f MiB  (%s)\n", "proxy cache peak over 200 tracks", double(peak) / 1'048'576.0,
                allPrepared ? "all tracks prepared" : "not all tracks prepared in 180 s");
    controller->stop();
    controller->dispose();
    waitUntil([] { return false; }, 500ms);
    return 0;
}
