// The loopback proxies over a real WebRTC data channel in one process on loopback. Device A plays
// device B's files: a 64 MiB file is read once in sequential 1 MiB peer ranges (4 in flight) and
// once by curl through the media proxy, and the time from the start of a 720p transcode to
// ffprobe's first answer through the HLS proxy is taken. Prints figures; run by hand.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include <QCoroProcess>
#include <QCoroTask>

#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_stream_proxy.h"
#include "media/media_tool_settings.h"
#include "media/p2p_media_peer_requests.h"
#include "media/video_hls_proxy.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/peer_link.h"
#include "api/pelmar_api_client.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "files/video_stream.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::run;
using bench::unit;

// 64 ranges of 1 MiB cover the file, four requested at a time.
constexpr qint64 kFileBytes = 64LL * 1024 * 1024;
constexpr qint64 kRangeBytes = 1'048'576;
constexpr int kInFlight = 4;

// The helper supplies each offset and sequence number. The lambda turns them into video range
// requests to device B under the session "bench", holding copies of the entry and root.
QCoro::Task<qint64> readSequentially(testing::TestPeerFiles* service, RemoteEntry entry, QString root) {
    return bench::readSequentially(kFileBytes, kRangeBytes, kInFlight,
                                   [service, entry, root](qint64 offset, qint64 sequence) {
                                       return service->media()->requestVideoRange(
                                           entry, kRangeBytes, offset, "windows-b", root, sequence, "bench");
                                   });
}

// Waits up to five minutes and returns the exit code with standard output only; standard error is
// not read.
QCoro::Task<std::pair<int, QByteArray>> runTool(QString program, QStringList arguments) {
    QProcess process;
    process.start(program, arguments);
    co_await qCoro(process).waitForFinished(std::chrono::minutes(5));
    co_return std::pair{process.exitCode(), process.readAllStandardOutput()};
}

// Returns the first entry in the root's listing with that name, or a default-constructed entry if
// none has it.
RemoteEntry entryNamed(SyncCoreBridge& bridge, const QString& root, const QString& name) {
    for (const RemoteEntry& e : bridge.listRemoteEntries(root, "", false, std::nullopt)) {
        if (e.name == name) {
            return e;
        }
    }
    return RemoteEntry{};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (ffmpeg.isEmpty() || ffprobe.isEmpty() || curl.isEmpty()) {
        std::printf("ffmpeg, ffprobe and curl are needed\n");
        return 1;
    }
    QTemporaryDir support;
    QTemporaryDir shared;
    const QString folder = shared.filePath("R");
    QDir().mkpath(folder);
    // clip.mp4 is random bytes, not a playable video. It is only read as bytes, by the ranges and
    // by curl.
    bench::writeRandomFile(folder + "/clip.mp4", kFileBytes, kRangeBytes);
    QProcess make;
    // movie.mkv is real media to transcode: 10 s of 1920x1080 test pattern at 25 fps, with
    // sine-tone audio, H.264 video and AC-3 audio.
    make.start(ffmpeg, {"-v",        "error",
                        "-f",        "lavfi",
                        "-i",        "testsrc2=duration=10:size=1920x1080:rate=25",
                        "-f",        "lavfi",
                        "-i",        "sine=duration=10",
                        "-c:v",      "libx264",
                        "-preset",   "ultrafast",
                        "-pix_fmt",  "yuv420p",
                        "-c:a",      "ac3",
                        "-shortest", folder + "/movie.mkv"});
    make.waitForFinished(120'000);
    QString root;
    // The scan runs after both files are written, so the listing holds them.
    const auto bridge = bench::scannedBridge(support.path(), folder, root);
    const RemoteEntry clip = entryNamed(*bridge, root, "clip.mp4");
    const RemoteEntry movie = entryNamed(*bridge, root, "movie.mkv");
    // The ffmpeg settings are saved into the support folder before the serving device is made from
    // that folder.
    run(unit(
        MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg}).save(support.path())));
    const auto serving = bench::servingDevice(support.path(), bridge);
    bench::ServicePair services(serving->provider.get());
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    testing::TestPeerFiles& a = services.a;
    LinkSessionSource sessions = services.sessionsToB();
    // Every session A opens goes to B's one session, whatever arguments are given.
    sessions.openSession = [toB = services.toB](
                               QString, std::optional<QString>) -> LinkSessionPointer {
        return toB;
    };
    a.requests()->useSessionSource(sessions);
    // One request adapter over A's media, shared by the media proxy and the HLS proxy.
    auto peer = std::make_shared<P2pMediaPeerRequests>(*a.media());
    // Probes the clip before the clock starts, so that cost stays out of the range figure.
    run(a.media()->requestVideoProbe(clip, "windows-b", root, "bench"));

    QElapsedTimer clock;
    clock.start();
    const std::optional<qint64> received = run(readSequentially(&a, clip, root));
    const double rangeSeconds = clock.nsecsElapsed() / 1e9;
    // An empty result or a short count stops the bench with exit 1.
    if (!received || *received != kFileBytes) {
        std::printf("the ranges did not arrive whole\n");
        return 1;
    }
    std::printf("%-48s  %6.1f MB/s  (%lld MiB in %.2f s)\n", "sequential 1 MiB video ranges, 4 in flight",
                double(*received) / 1e6 / rangeSeconds, static_cast<long long>(kFileBytes >> 20),
                rangeSeconds);

    {
        // 1 MiB chunks, a memory cap of 64 MiB (the whole file) and three chunks prefetched ahead
        // of the reader.
        MediaStreamProxy proxy(kRangeBytes, peer, {.maxMemoryBytes = 67'108'864, .prefetchChunks = 3});
        auto source = run(proxy.registerVideo(true, 0ms, clip, QStringLiteral("video/mp4"), "windows-b", root,
                                              "bench-proxy", kFileBytes));
        clock.restart();
        // curl discards the body and fails on HTTP errors. --write-out prints the downloaded byte
        // count to stdout, which is parsed below.
        const auto fetched = run(runTool(curl, {"--silent", "--fail", "--output", "/dev/null", "--write-out",
                                                "%{size_download}", proxy.uri(**source)}));
        const double proxySeconds = clock.nsecsElapsed() / 1e9;
        // If the tool did not run, or its output is not a number, bytes is 0.
        const qint64 bytes = fetched ? fetched->second.toLongLong() : 0;
        std::printf("%-48s  %6.1f MB/s  (%lld MiB in %.2f s)\n", "curl through the media proxy, same file",
                    double(bytes) / 1e6 / proxySeconds, static_cast<long long>(bytes >> 20), proxySeconds);
        run(unit(proxy.close()));
    }

    // This clock covers the probe, the start of the transcode and ffprobe's answer together.
    clock.restart();
    const auto probe = run(a.media()->requestVideoProbe(movie, "windows-b", root, "bench-hls"));
    if (!probe) {
        return 1;
    }
    const auto started = run(a.media()->startVideoTranscode(std::nullopt, probe->duration, movie, "windows-b",
                                                   VideoQuality::p720, root, "bench-hls", 0us));
    if (!started) {
        return 1;
    }
    VideoHlsProxy hls(peer, "windows-b", root, "bench-hls");
    const QString url = hls.start((*started)["playlist"].toString());
    // Prints -1 as the exit code when runTool yields nothing.
    const auto probed = run(runTool(ffprobe, {"-v", "error", "-show_streams", "-of", "json", url}));
    const double firstAnswer = clock.nsecsElapsed() / 1e9;
    std::printf("%-48s  %6.2f s  (ffprobe exit %d)\n", "720p transcode: probe to ffprobe's first answer",
                firstAnswer, probed ? probed->first : -1);
    // The HLS proxy is closed before the transcode it reads from is stopped.
    run(unit(hls.close()));
    run(unit(a.media()->stopVideoTranscode("windows-b", root, "bench-hls")));
    return 0;
}
