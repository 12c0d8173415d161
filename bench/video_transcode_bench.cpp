// Prints, for a generated 60 s 1080p30 H.264 source, how long a transcode start takes to answer
// (its first playable segment) and how fast the whole transcode runs as a multiple of real time,
// at 720p and 1080p, with the default settings and with 8 threads at 90 %.
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "support/file_hash.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

using namespace pelmar;

namespace {

// Length of the generated source; it also sets how many segments measure reads and is the
// numerator of the speed figure.
constexpr int kSourceSeconds = 60;

using bench::hashOf;

QCoro::Task<void> measure(QString supportFolder, QString source, QString quality, MediaToolSettings settings,
                          QString label) {
    // The settings are written into the support folder before the pipeline is built on it; both
    // runs of a quality share that folder, so each save replaces the previous one.
    auto saving = settings.save(supportFolder);
    co_await std::move(saving);
    // The resolver ignores both of its arguments and always answers the generated file, with its
    // size and hash.
    DesktopMediaPipeline pipeline(supportFolder, [source](const QString&, const QString&) {
        return SyncCoreResolvedFile{source, QFileInfo(source).size(), hashOf(source)};
    });
    // file_version is the same hash the resolver reports for the file.
    const QJsonObject arguments{
        {"root_id", "bench"},    {"file_id", "source.mp4"}, {"file_version", hashOf(source)},
        {"session_id", "bench"}, {"quality", quality},      {"duration_ms", kSourceSeconds * 1000}};
    QElapsedTimer clock;
    clock.start();
    auto starting = pipeline.startVideoTranscode(arguments);
    // startSeconds covers only the start call up to its reply.
    const QJsonObject reply = co_await std::move(starting);
    const double startSeconds = clock.elapsed() / 1000.0;
    // Reads segment-000000.ts through segment-000059.ts one after another, awaiting each before
    // asking for the next.
    for (int i = 0; i < kSourceSeconds; ++i) {
        QJsonObject segment{{"session_id", "bench"},
                            {"name", QString("segment-%1.ts").arg(i, 6, 10, QChar('0'))}};
        auto reading = pipeline.readVideoSegment(segment);
        co_await std::move(reading);
    }
    // The total includes the start time; the speed is kSourceSeconds / total, so 20 s gives 60 /
    // 20 = 3.00x real time.
    const double totalSeconds = clock.elapsed() / 1000.0;
    std::printf(
        "%-8s %-24s encoder=%-10s threads=%d  start->reply %.2f s (goal < 3 s)  speed %.2fx real time\n",
        quality.toUtf8().constData(), label.toUtf8().constData(),
        reply["encoder"].toString().toUtf8().constData(), reply["cpuThreads"].toInt(), startSeconds,
        kSourceSeconds / totalSeconds);
    std::fflush(stdout);
    // Every measurement uses the session id "bench", which is closed here before the next one
    // starts.
    pipeline.closePeerMediaSession(QString(), "bench");
}

QCoro::Task<void> run(QString folder) {
    const QString source = folder + "/source.mp4";
    QProcess ffmpeg;
    // Encodes a 1080p30 test pattern with a sine tone into H.264 and AAC using the ffmpeg found on
    // the search path.
    ffmpeg.start("ffmpeg",
                 {"-hide_banner", "-loglevel",
                  "error",        "-y",
                  "-f",           "lavfi",
                  "-i",           QString("testsrc2=duration=%1:size=1920x1080:rate=30").arg(kSourceSeconds),
                  "-f",           "lavfi",
                  "-i",           QString("sine=duration=%1").arg(kSourceSeconds),
                  "-c:v",         "libx264",
                  "-preset",      "veryfast",
                  "-pix_fmt",     "yuv420p",
                  "-c:a",         "aac",
                  "-shortest",    source});
    // Waits at most 600,000 ms, ten minutes; a timeout or a non-zero exit prints ffmpeg's error
    // output and ends without measuring.
    if (!ffmpeg.waitForFinished(600'000) || ffmpeg.exitCode() != 0) {
        std::printf("could not make the source: %s\n", ffmpeg.readAllStandardError().constData());
        co_return;
    }
    std::printf("source: %d s 1080p30 H.264 + AAC, %d logical processors\n", kSourceSeconds,
                QThread::idealThreadCount());
    // Both configurations run ffmpeg from /usr/bin/ffmpeg; the second changes only the thread cap
    // and the CPU percentage.
    const MediaToolSettings defaults =
        MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = "/usr/bin/ffmpeg"});
    const MediaToolSettings wide = defaults.copyWith({.maxThreads = 8, .videoCpuPercentLimit = 90});
    // Runs 720p default, 720p wide, 1080p default and 1080p wide, each finishing before the next
    // begins.
    for (const QString quality : {"720p", "1080p"}) {
        auto first = measure(folder + "/support", source, quality, defaults, "default settings");
        co_await std::move(first);
        auto second = measure(folder + "/support", source, quality, wide, "8 threads at 90 %");
        co_await std::move(second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The temporary folder, with the source and the support folder, is removed when main returns.
    QTemporaryDir folder;
    // waitFor drives the event loop until run completes; the exit code is 0 even when the source
    // could not be made.
    QCoro::waitFor(run(folder.path()));
    return 0;
}
