// A 1 GiB download between two devices as processes over loopback: the stand-in server and two test
// nodes, real WebRTC, every chunk sealed. Prints the download's MB/s beside the raw data-channel MB/s
// that the data-channel benchmark measures in the same run, and each node's peak memory. Run by hand.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include <QCoroTask>

#include "api/pelmar_api_client.h"
#include "support/node_processes.h"

namespace {

using pelmar::bench::Lines;

using namespace std::chrono_literals;

// 1 GiB unless the first argument gives another size in MiB.
qint64 kFileBytes = 1024LL * 1024 * 1024;
const QString kEmail = QStringLiteral("bench@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-be000000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-be000000-aaaa-4bbb-8ccc-00000000000b");

// Peak resident memory of a running process, in MiB.
double peakMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1) {
        kFileBytes = QByteArray(argv[1]).toLongLong() * 1024 * 1024;
    }
    QTemporaryDir dir;

    // The raw channel first, so the two figures come from the same machine state.
    QProcess raw;
    raw.start(pelmar::bench::builtProgram(QStringLiteral("bench"), "datachannel_bench"), {});
    raw.waitForFinished(600000);
    const QString rawText = QString::fromUtf8(raw.readAllStandardOutput());
    const QRegularExpressionMatch rawMatch =
        QRegularExpression(QStringLiteral("direct \\(host/host\\)\\s+([0-9.]+) MB/s")).match(rawText);
    const double rawMBps = rawMatch.hasMatch() ? rawMatch.captured(1).toDouble() : -1;

    const QString folder = dir.filePath(QStringLiteral("B"));
    QDir().mkpath(folder);
    {
        QFile file(folder + QStringLiteral("/one-gib.bin"));
        file.open(QIODevice::WriteOnly);
        QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
        for (qint64 written = 0; written < kFileBytes; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            file.write(block);
        }
    }
    pelmar::bench::ServerAndNodePair processes;
    if (!pelmar::bench::startServerAndNodePair(processes, kEmail, kPassword, kDeviceA, kDeviceB,
                                               QDir(dir.path()))) {
        return 1;
    }
    Lines& a = processes.a;
    Lines& b = processes.b;
    const QJsonObject added = b.command({{"cmd", "add-root"}, {"path", folder}}, 600000);
    const QString root = added.value("root").toObject().value("id").toString();
    // A first, small request opens the connection, so the figure is the transfer's alone.
    a.command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", root}}, 60000);

    QElapsedTimer clock;
    clock.start();
    const QJsonObject done = a.command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", "one-gib.bin"}}, 3600000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (!done.value("ok").toBool()) {
        std::printf("the download failed: %s\n",
                    QJsonDocument(done).toJson(QJsonDocument::Compact).constData());
        return 1;
    }
    const double downloadMBps = double(kFileBytes) / 1e6 / seconds;
    std::printf("raw data channel (direct)    %7.1f MB/s\n", rawMBps);
    std::printf(
        "%5lld MiB sealed download    %7.1f MB/s  (%.1f s, with both ends' SHA-256 passes and the node's own "
        "check of the result)\n",
        static_cast<long long>(kFileBytes / 1024 / 1024), downloadMBps, seconds);
    if (rawMBps > 0) {
        std::printf("download / raw               %7.1f %%\n", 100.0 * downloadMBps / rawMBps);
    }
    if (qEnvironmentVariableIsSet("PELMAR_BENCH_PAUSE")) {
        std::printf("nodes: requesting %lld, answering %lld\n", a.process.processId(), b.process.processId());
    }
    std::printf("peak memory: requesting node %.0f MiB, answering node %.0f MiB\n",
                peakMiB(a.process.processId()), peakMiB(b.process.processId()));
    a.command({{"cmd", "quit"}}, 10000);
    b.command({{"cmd", "quit"}}, 10000);
    return 0;
}
