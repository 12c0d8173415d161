// The speed of what users notice, each figure beside the tool they would pick instead, measured in the
// same run on the same machine, with the load average before and after:
// - 1,000 small files and one 100 MiB file, written on A until equal on B (folder_sync_bench: two test
//   nodes, their sync hosts, real WebRTC), beside a local `cp -a` of the same files and, where they are
//   installed, rsync (`rsync -a`, local) and Syncthing;
// - a sealed 1 GiB download between two test nodes (p2p_download_bench), beside plain TCP on loopback
//   and the raw data channel; then the same with the nodes' direct LAN links on loopback (`--lan lo`);
// - an unchanged rescan of 100,000 files (scanner_bench) beside a `find -printf '%s %T@'` walk;
// - the first HLS segment of a 60 s 1080p source (video opened, probed, transcode started, first
//   segment read, as a peer asks for them), beside FFmpeg run directly with the same arguments.
// The figures come from the other benchmarks of this build, run as programs; run by hand through
// `./dev.sh bench`. PELMAR_SIDE_BY_SIDE_MIB sets the download's size (default 1024).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoroTask>

#include "media/desktop_media_pipeline.h"
#include "media/media_tool_runner.h"
#include "media/media_tool_settings.h"
#include "support/file_hash.h"
#include "support/node_processes.h"

namespace {

using pelmar::bench::builtProgram;

// Formats the 1-, 5- and 15-minute averages with one decimal. getloadavg returns how many samples
// it filled, and fewer than one is reported as unknown.
QString loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) {
        return QStringLiteral("load average unknown");
    }
    return QStringLiteral("load average %1 %2 %3")
        .arg(load[0], 0, 'f', 1)
        .arg(load[1], 0, 'f', 1)
        .arg(load[2], 0, 'f', 1);
}

// Runs a benchmark of this build to its end and returns what it printed.
QString runBench(const char* name, const QStringList& arguments, const QProcessEnvironment& environment) {
    // Output and errors are merged, so the patterns in main can match a line from either.
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(builtProgram(QStringLiteral("bench"), name), arguments);
    // Waits up to one hour. Whatever was printed so far is returned even after a timeout or a
    // failure, and the patterns then find nothing, which shows as "failed".
    process.waitForFinished(3'600'000);
    return QString::fromUtf8(process.readAll());
}

// Returns the first capture group as a number, or nullopt on no match. For example, "all on B
// after  2.35 s" with "all on B after\\s+([0-9.]+) s" gives 2.35.
std::optional<double> number(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toDouble();
}

double secondsOf(const std::function<void()>& body) {
    QElapsedTimer clock;
    clock.start();
    body();
    return clock.nsecsElapsed() / 1e9;
}

// True only for a normal exit with code 0 within an hour. Standard output is discarded and errors
// still reach the terminal.
bool runQuietly(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(3'600'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Writes `size` random bytes in blocks of at most 8 MiB, and the last write is clipped to what
// remains. 100 MiB is 12 full blocks plus 4 MiB, while a 3,000-byte file uses one 3,000-byte block
// written once.
void writeRandom(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(int(std::min<qint64>(size, 8 << 20)), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        // fillRange counts 32-bit words, hence size / 4. The block is refilled on every iteration,
        // so no two blocks are equal.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block.constData(), std::min<qint64>(block.size(), size - written));
    }
}

// Local copies of the folder-sync work: 1,000 files of 0.5-4 KiB, then one of 100 MiB.
struct CopyFigures {
    // Seconds for the 1,000-file tree and for the 100 MiB file, timed separately.
    double small = 0;
    double large = 0;
};

// Generates the work inside `folder`, times `copy` first on the small tree and then on the large
// folder, and removes `folder` so the next tool starts from nothing.
CopyFigures copyWith(const QString& folder, const std::function<bool(const QString&, const QString&)>& copy) {
    const QString small = folder + QStringLiteral("/small");
    // The 1,000 files are spread over subfolders 0 to 9, 100 each; file i goes to i / 100, so
    // file-250 lands in folder 2.
    for (int i = 0; i < 1000; ++i) {
        // Sizes are 512 plus a value in [0, 3584), so 512 to 4,095 bytes.
        writeRandom(small + QStringLiteral("/%1/file-%2.txt").arg(i / 100).arg(i),
                    512 + QRandomGenerator::global()->bounded(3584));
    }
    // 100 << 20 = 104,857,600 bytes.
    writeRandom(folder + QStringLiteral("/large/large.bin"), 100LL << 20);
    CopyFigures figures;
    figures.small = secondsOf([&] { copy(small, folder + QStringLiteral("/small-copy")); });
    figures.large =
        secondsOf([&] { copy(folder + QStringLiteral("/large"), folder + QStringLiteral("/large-copy")); });
    QDir(folder).removeRecursively();
    return figures;
}

// Bytes from one thread to another over a TCP connection on loopback, in 1 MiB writes: MB/s.
double plainTcpMBps(qint64 bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The address is zeroed, so the port is 0 and bind takes a free port. getsockname then reads
    // the chosen port back into `address`, which the writer connects to.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        // -1 reports that no listening socket could be set up.
        return -1;
    }
    qint64 received = 0;
    // Accepts a single connection and counts bytes until read returns 0 (end of stream) or an
    // error.
    std::thread reader([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        for (ssize_t got; (got = ::read(connection, buffer.data(), buffer.size())) > 0;) {
            // `received` is written only by this thread and read after join, which orders the two.
            received += got;
        }
        ::close(connection);
    });
    const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    std::vector<char> block(1 << 20, 'x');
    // The timed span covers connect, all writes, the shutdown and the join, so it ends only once
    // the reader has consumed the last byte.
    const double seconds = secondsOf([&] {
        if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // For 1 GiB this is 1,024 writes when each write takes the whole 1 MiB; a shorter
            // write advances `sent` only by what was taken.
            for (qint64 sent = 0; sent < bytes;) {
                const ssize_t put = ::write(writer, block.data(), block.size());
                if (put <= 0) {
                    break;
                }
                sent += put;
            }
        }
        ::shutdown(writer, SHUT_WR);
        reader.join();
    });
    ::close(writer);
    ::close(listener);
    // A rate only if exactly `bytes` arrived. For example, 1 GiB in 0.5 s gives 1073.74 / 0.5 ≈
    // 2147 MB/s.
    return received == bytes ? double(bytes) / 1e6 / seconds : -1;
}

// The first HLS segment as a peer gets it: the video is opened (probed), its transcode started, and
// the first segment read. The second opening is the figure (the tools were found once before, as in
// a session that has opened a video); FFmpeg direct runs the same arguments under the same CPU
// policy until its playlist names the first segment.
struct HlsFigures {
    // -1 means not measured. The table shows any non-positive figure as "failed".
    double firstOpening = -1;
    double pelmar = -1;
    double ffmpeg = -1;
};

// Each call builds its own pipeline on the same support folder and resolves any file to `source`,
// with its content hash as version. The clock starts after construction and covers the probe, the
// transcode start and the first segment read.
QCoro::Task<double> openAndReadFirstSegment(QString support, QString source, QString session) {
    pelmar::DesktopMediaPipeline pipeline(support, [source](const QString&, const QString&) {
        return pelmar::SyncCoreResolvedFile{source, QFileInfo(source).size(), pelmar::bench::hashOf(source)};
    });
    const QString version = pelmar::bench::hashOf(source);
    QElapsedTimer clock;
    clock.start();
    auto probing = pipeline.probeVideo(QJsonObject{
        {"root_id", "bench"}, {"file_id", "source.mp4"}, {"file_version", version}, {"session_id", session}});
    co_await std::move(probing);
    auto starting = pipeline.startVideoTranscode(QJsonObject{{"root_id", "bench"},
                                                             {"file_id", "source.mp4"},
                                                             {"file_version", version},
                                                             {"session_id", session},
                                                             {"quality", "720p"},
                                                             {"duration_ms", 60'000}});
    co_await std::move(starting);
    auto reading =
        pipeline.readVideoSegment(QJsonObject{{"session_id", session}, {"name", "segment-000000.ts"}});
    co_await std::move(reading);
    const double seconds = clock.nsecsElapsed() / 1e9;
    // The session is closed after the time has been taken, so closing is outside the figure.
    pipeline.closePeerMediaSession(QString(), session);
    co_return seconds;
}

HlsFigures hlsFigures(const QString& folder) {
    HlsFigures figures;
    const QString source = folder + QStringLiteral("/source.mp4");
    // 60 s of a 1080p30 test pattern with a sine tone, encoded as H.264 and AAC. If this fails,
    // every figure stays -1.
    if (!runQuietly(QStringLiteral("ffmpeg"),
                    {"-hide_banner", "-loglevel", "error",   "-y",
                     "-f",           "lavfi",     "-i",      "testsrc2=duration=60:size=1920x1080:rate=30",
                     "-f",           "lavfi",     "-i",      "sine=duration=60",
                     "-c:v",         "libx264",   "-preset", "veryfast",
                     "-pix_fmt",     "yuv420p",   "-c:a",    "aac",
                     "-shortest",    source})) {
        return figures;
    }
    const QString support = folder + QStringLiteral("/support");
    // FFmpeg is enabled at a fixed path, and the settings are saved into the support folder before
    // either pipeline is created there.
    const pelmar::MediaToolSettings settings =
        pelmar::MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = "/usr/bin/ffmpeg"});
    QCoro::waitFor(settings.save(support));
    // The two openings use distinct session names. Only the second is the reported figure; the
    // first is printed on its own line.
    figures.firstOpening = QCoro::waitFor(openAndReadFirstSegment(support, source, QStringLiteral("first")));
    figures.pelmar = QCoro::waitFor(openAndReadFirstSegment(support, source, QStringLiteral("second")));

    // The direct run gets the plan for "720p" with the same duration and a thread count from the
    // same settings, so it runs the same arguments under the same CPU policy.
    pelmar::VideoTranscodePlan plan = pelmar::videoQualityPlan(QStringLiteral("720p"));
    plan.durationMs = 60'000;
    plan.threads = pelmar::videoTranscodeThreads(settings.maxThreads, settings.videoCpuPercentLimit,
                                                 QThread::idealThreadCount());
    const QString output = folder + QStringLiteral("/direct");
    QDir().mkpath(output);
    QProcess ffmpeg;
    ffmpeg.setProgram(QStringLiteral("/usr/bin/ffmpeg"));
    ffmpeg.setArguments(pelmar::videoTranscodeArguments(plan, source, output));
    ffmpeg.setStandardOutputFile(QProcess::nullDevice());
    ffmpeg.setStandardErrorFile(QProcess::nullDevice());
    pelmar::applyProcessCpuPolicy(ffmpeg, plan.threads);
    QElapsedTimer clock;
    clock.start();
    ffmpeg.start();
    // Checks the playlist every 2 ms for up to 30 s and records the time at which it first names
    // segment-000000.ts. If it never does, the figure stays -1.
    while (clock.elapsed() < 30'000) {
        QFile playlist(output + QStringLiteral("/index.m3u8"));
        if (playlist.open(QIODevice::ReadOnly) && playlist.readAll().contains("segment-000000.ts")) {
            figures.ffmpeg = clock.nsecsElapsed() / 1e9;
            break;
        }
        QThread::usleep(2000);
    }
    // The rest of the transcode is not measured, so FFmpeg is killed in every case.
    ffmpeg.kill();
    ffmpeg.waitForFinished(5000);
    return figures;
}

// One Markdown table row, with column widths matching the header printed in main.
void row(const char* work, const QString& pelmar, const QString& reference, const QString& ratio) {
    std::printf("| %-44s | %-18s | %-58s | %-16s |\n", work, pelmar.toUtf8().constData(),
                reference.toUtf8().constData(), ratio.toUtf8().constData());
}

QString seconds(std::optional<double> value) {
    return value ? QStringLiteral("%1 s").arg(*value, 0, 'f', 2) : QStringLiteral("failed");
}

// Ours over theirs with one decimal; 3.0 s against 1.5 s gives "2.0x". Gives "-" when either is
// missing or theirs is not positive.
QString ratio(std::optional<double> ours, std::optional<double> theirs) {
    return ours && theirs && *theirs > 0 ? QStringLiteral("%1x").arg(*ours / *theirs, 0, 'f', 1)
                                         : QStringLiteral("-");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString loadBefore = loadAverage();
    const QString downloadMiB = qEnvironmentVariable("PELMAR_SIDE_BY_SIDE_MIB", QStringLiteral("1024"));
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // References of the folder sync: local copies of the same work.
    QTemporaryDir scratch;
    // With `cp -a from to` and `to` absent, the folder is copied under the new name. rsync gets
    // trailing slashes so it copies the contents of `from` into `to`.
    const CopyFigures cp =
        copyWith(scratch.filePath(QStringLiteral("cp")), [](const QString& from, const QString& to) {
            return runQuietly(QStringLiteral("cp"), {"-a", from, to});
        });
    const QString rsync = QStandardPaths::findExecutable(QStringLiteral("rsync"));
    std::optional<CopyFigures> rsyncFigures;
    if (!rsync.isEmpty()) {
        rsyncFigures =
            copyWith(scratch.filePath(QStringLiteral("rsync")), [&](const QString& from, const QString& to) {
                return runQuietly(rsync, {"-a", from + u'/', to + u'/'});
            });
    }
    // Syncthing is only detected; the output says whether it is installed.
    const bool syncthing = !QStandardPaths::findExecutable(QStringLiteral("syncthing")).isEmpty();

    const QString folderSync = runBench("folder_sync_bench", {}, environment);
    // Both patterns read lines printed by folder_sync_bench. A missing line leaves nullopt, shown
    // as "failed".
    const std::optional<double> small = number(folderSync, QStringLiteral("all on B after\\s+([0-9.]+) s"));
    const std::optional<double> large =
        number(folderSync, QStringLiteral("MiB file on B after\\s+([0-9.]+) s"));

    // 1 << 30 bytes, 1 GiB, regardless of PELMAR_SIDE_BY_SIDE_MIB.
    const double tcp = plainTcpMBps(1LL << 30);
    const QString download = runBench("p2p_download_bench", {downloadMiB}, environment);
    QProcessEnvironment lanEnvironment = environment;
    // The same download run again with PELMAR_BENCH_LAN set to "lo".
    lanEnvironment.insert(QStringLiteral("PELMAR_BENCH_LAN"), QStringLiteral("lo"));
    const QString lanDownload = runBench("p2p_download_bench", {downloadMiB}, lanEnvironment);
    const auto sealed = [](const QString& text) {
        return number(text, QStringLiteral("sealed download\\s+([0-9.]+) MB/s"));
    };
    // The raw data channel rate is read only from the first download run.
    const std::optional<double> raw =
        number(download, QStringLiteral("raw data channel \\(direct\\)\\s+([0-9.]+) MB/s"));

    QProcessEnvironment scanEnvironment = environment;
    // The scan benchmark runs once here, so its rates come from a single run and not the best of
    // several.
    scanEnvironment.insert(QStringLiteral("PELMAR_SCAN_BENCH_RUNS"), QStringLiteral("1"));
    const QString scan = runBench("scanner_bench", {}, scanEnvironment);
    // The file count is read from the "N files, " summary line. The two rates are read from the
    // rescan row and the walk row, the latter found by the end of its label, "%T@'".
    const std::optional<double> scanFiles = number(scan, QStringLiteral("([0-9]+) files, "));
    const std::optional<double> rescanRate = number(scan, QStringLiteral("unchanged rescan\\s+([0-9]+)"));
    const std::optional<double> walkRate = number(scan, QStringLiteral("%T@'\\s+([0-9]+)"));
    // Converts files/s into seconds per run; 100,004 files at 50,002 files/s give 2.0 s. Gives
    // nullopt when a figure is missing or the rate is not positive.
    const auto perRun = [&](std::optional<double> rate) -> std::optional<double> {
        if (!rate || !scanFiles || *rate <= 0) {
            return std::nullopt;
        }
        return *scanFiles / *rate;
    };

    QTemporaryDir media;
    const HlsFigures hls = hlsFigures(media.path());

    std::printf("%s before\n", loadBefore.toUtf8().constData());
    std::printf("| %-44s | %-18s | %-58s | %-16s |\n", "work", "Pelmar", "reference", "ratio");
    QString smallReference = QStringLiteral("cp -a %1 s").arg(cp.small, 0, 'f', 2);
    QString largeReference = QStringLiteral("cp -a %1 s").arg(cp.large, 0, 'f', 2);
    if (rsyncFigures) {
        smallReference += QStringLiteral("; rsync %1 s").arg(rsyncFigures->small, 0, 'f', 2);
        largeReference += QStringLiteral("; rsync %1 s").arg(rsyncFigures->large, 0, 'f', 2);
    }
    // The ratio is taken against rsync when it is installed, otherwise against cp. The reference
    // text lists both when both ran.
    const std::optional<double> smallBase =
        rsyncFigures ? std::optional(rsyncFigures->small) : std::optional(cp.small);
    const std::optional<double> largeBase =
        rsyncFigures ? std::optional(rsyncFigures->large) : std::optional(cp.large);
    row("1,000 small files: write on A -> equal on B", seconds(small), smallReference,
        ratio(small, smallBase));
    row("one 100 MiB file: write on A -> equal on B", seconds(large), largeReference,
        ratio(large, largeBase));
    const auto rate = [](std::optional<double> value) {
        return value ? QStringLiteral("%1 MB/s").arg(*value, 0, 'f', 1) : QStringLiteral("failed");
    };
    const std::optional<double> sealedDirect = sealed(download);
    const std::optional<double> sealedLan = sealed(lanDownload);
    // The ratio column shows plain TCP over the sealed rate, then the sealed rate as a percentage
    // of the raw channel. For example, 3,000 and 600 MB/s give "5.0x", and 600 against 800 raw
    // gives "75 %".
    row(QStringLiteral("sealed %1 MiB download between two nodes").arg(downloadMiB).toUtf8().constData(),
        rate(sealedDirect),
        QStringLiteral("plain TCP on loopback %1 MB/s; raw data channel %2")
            .arg(tcp, 0, 'f', 0)
            .arg(rate(raw)),
        QStringLiteral("%1 / %2 raw")
            .arg(ratio(tcp, sealedDirect),
                 sealedDirect && raw ? QStringLiteral("%1 %").arg(100 * *sealedDirect / *raw, 0, 'f', 0)
                                     : QStringLiteral("-")));
    // The LAN run has no reference of its own, so its last two columns are empty.
    row("the same with the direct LAN link (--lan lo)", rate(sealedLan), QString(), QString());
    row(QStringLiteral("unchanged rescan of %1 files")
            .arg(scanFiles.value_or(0), 0, 'f', 0)
            .toUtf8()
            .constData(),
        seconds(perRun(rescanRate)), QStringLiteral("find -printf '%s %T@' ") + seconds(perRun(walkRate)),
        ratio(perRun(rescanRate), perRun(walkRate)));
    // Non-positive HLS figures become nullopt, so they print as "failed" and give "-" as the
    // ratio.
    row("first HLS segment, 60 s 1080p source (720p)",
        seconds(hls.pelmar > 0 ? std::optional(hls.pelmar) : std::nullopt),
        QStringLiteral("ffmpeg with the same arguments ") +
            seconds(hls.ffmpeg > 0 ? std::optional(hls.ffmpeg) : std::nullopt),
        ratio(hls.pelmar > 0 ? std::optional(hls.pelmar) : std::nullopt,
              hls.ffmpeg > 0 ? std::optional(hls.ffmpeg) : std::nullopt));
    std::printf(
        "first HLS segment of the session's first opening (tools found then): %s\n",
        seconds(hls.firstOpening > 0 ? std::optional(hls.firstOpening) : std::nullopt).toUtf8().constData());
    std::printf("rsync: %s\n", rsync.isEmpty() ? "not installed (the references are local cp -a copies)"
                                               : "installed, run locally");
    std::printf("Syncthing: %s\n",
                syncthing ? "installed, not driven by this benchmark (it needs two configured instances)"
                          : "not installed");
    std::printf("%s after\n", loadAverage().toUtf8().constData());
    // When the main sync or download figures are missing, the raw outputs are printed so the line
    // that failed to match can be seen.
    if (!small || !large || !sealedDirect) {
        std::printf("\nfolder sync said:\n%s\ndownload said:\n%s\n", folderSync.toUtf8().constData(),
                    download.toUtf8().constData());
    }
    // Returns 0 even when figures are missing; failures show only in the printed table.
    return 0;
}
