// How long the folder sync takes to carry new files from one device to another, as processes over
// loopback: the stand-in server and two test nodes running the folder sync over real WebRTC with
// real watchers. Prints the seconds from writing 1,000 small files, then one 100 MiB file, into A's
// folder until every one stands whole on B. Run by hand.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>
#include <optional>

#include <QCoroTask>

#include "api/pelmar_api_client.h"
#include "support/file_hash.h"
#include "support/node_processes.h"

namespace {

using pelmar::bench::hashOf;
using pelmar::bench::Lines;

using namespace std::chrono_literals;

const QString kEmail = QStringLiteral("bench@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// The two device identifiers differ only in their last character. A owns the folder, and B
// receives its replica.
const QString kDeviceA = QStringLiteral("windows-f5000000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-f5000000-aaaa-4bbb-8ccc-00000000000b");
// The small files are spread over ten subfolders of 100 each, by i / 100.
constexpr int kSmallFiles = 1000;
// 104,857,600 bytes, written as 26,214,400 random 32-bit words.
constexpr qint64 kLargeBytes = 100LL * 1024 * 1024;

// Fills size / 4 whole 32-bit words of the buffer from the global generator.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), int(size / 4));
    return bytes;
}

// Creates the parent folders first. Returns true only when the file opened and every byte was
// written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Seconds until `done` holds, polled every 50 ms; none after `limitSeconds`.
std::optional<double> secondsUntil(const QElapsedTimer& clock, const std::function<bool()>& done,
                                   double limitSeconds) {
    // The clock is not restarted here, so the limit and the result count from whenever the caller
    // started it. The loop sleeps rather than running the event loop, because the work it waits on
    // happens in the node processes.
    while (!done()) {
        if (clock.nsecsElapsed() / 1e9 > limitSeconds) {
            return std::nullopt;
        }
        QThread::msleep(50);
    }
    // The result has about 50 ms resolution, plus whatever one call of done takes.
    return clock.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // PELMAR_BENCH_KEEP keeps the nodes' folders, logs and indexes for a look at where the time went.
    if (qEnvironmentVariableIsSet("PELMAR_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::printf("kept in %s\n", qPrintable(dir.path()));
    }

    pelmar::bench::ServerAndNodePair processes;
    if (!pelmar::bench::startServerAndNodePair(processes, kEmail, kPassword, kDeviceA, kDeviceB,
                                               QDir(dir.path()))) {
        return 1;
    }
    Lines& a = processes.a;
    Lines& b = processes.b;
    const QString folder = dir.filePath(QStringLiteral("A"));
    QDir().mkpath(folder);
    // The root id is read from the add-root reply and comes back as an empty string if the reply
    // lacks it. It names the replica path below.
    const QString root = a.command({{"cmd", "add-root"}, {"path", folder}}, 60000)
                             .value("root")
                             .toObject()
                             .value("id")
                             .toString();
    a.command({{"cmd", "sync-start"}}, 60000);
    b.command({{"cmd", "sync-start"}}, 60000);
    // Each device's background sync host watches its folders (those that exist when it starts).
    const auto startSyncHost = [&](Lines& host, const QString& name) {
        const QString runtime = dir.filePath(name + QStringLiteral("/sync-host"));
        host.process.start(pelmar::bench::builtProgram(QStringLiteral("bin"), "pelmar_sync_host"),
                           {"--runtime-dir", runtime, "--database",
                            dir.filePath(name + QStringLiteral("/support/pelmar-index.sqlite3"))});
        QElapsedTimer waiting;
        waiting.start();
        return secondsUntil(
                   waiting, [&] { return QFile::exists(runtime + QStringLiteral("/sync-host-state.json")); },
                   15)
            .has_value();
    };
    Lines hostA;
    Lines hostB;
    // A's host starts after its folder exists, so the host watches it.
    if (!startSyncHost(hostA, QStringLiteral("a"))) {
        std::printf("A's sync host did not start\n");
        return 1;
    }
    // The replica path is computed here: B's managed_replicas folder plus the first 24 hex digits
    // of the SHA-256 of the root id. Every wait below looks only at this path.
    const QString replica =
        dir.filePath(QStringLiteral("b/support/managed_replicas/")) +
        QString::fromLatin1(
            QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));

    // A first file opens the connection and makes B's replica, so the figures are the sync's alone.
    writeFile(folder + QStringLiteral("/warm-up.txt"), "warm up\n");
    QElapsedTimer warming;
    warming.start();
    // Waits up to 120 s for the first file. B's host starts only after this, because hosts watch
    // only folders that exist when they start, and B's replica exists only once the warm-up file
    // lands.
    if (!secondsUntil(
            warming, [&] { return QFile::exists(replica + QStringLiteral("/warm-up.txt")); }, 120)) {
        std::printf("the first file never reached B\n");
        return 1;
    }
    if (!startSyncHost(hostB, QStringLiteral("b"))) {
        std::printf("B's sync host did not start\n");
        return 1;
    }

    QHash<QString, QString> small;  // relative path -> SHA-256
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kSmallFiles; ++i) {
        // For example, i = 345 gives small/3/file-345.txt.
        const QString name = QStringLiteral("small/%1/file-%2.txt").arg(i / 100).arg(i);
        // Sizes run from 512 to 4,095 bytes, because bounded(3584) returns 0 to 3,583.
        const QByteArray bytes = randomBytes(512 + QRandomGenerator::global()->bounded(3584));
        writeFile(folder + u'/' + name, bytes);
        small.insert(
            name, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }
    // The clock keeps running, so the small-file figure counts from the first write and includes
    // the writing time.
    const double written = clock.nsecsElapsed() / 1e9;
    // Done once at least 1,000 files are present under the replica's small folder, counted
    // recursively. Their contents are checked only afterwards, by hash.
    const std::optional<double> smallSeconds = secondsUntil(
        clock,
        [&] {
            int present = 0;
            QDirIterator it(replica + QStringLiteral("/small"), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                ++present;
            }
            return present >= kSmallFiles;
        },
        1800);
    // Counts the replicas whose SHA-256 matches the one recorded at write time.
    int equal = 0;
    for (auto it = small.cbegin(); it != small.cend(); ++it) {
        equal += hashOf(replica + u'/' + it.key()) == it.value() ? 1 : 0;
    }

    // The large file is written outside the folder, then renamed in. The clock then starts at the
    // rename rather than during the 100 MiB write, and the watcher sees the file appear whole.
    const QString largeSource = dir.filePath(QStringLiteral("large.bin"));
    writeFile(largeSource, randomBytes(kLargeBytes));
    const QString largeSha = hashOf(largeSource);
    clock.restart();
    QFile::rename(largeSource, folder + QStringLiteral("/large.bin"));
    const std::optional<double> largeSeconds = secondsUntil(
        clock,
        [&] {
            // The size test comes first, so the replica is hashed only once it has reached 100
            // MiB.
            return QFileInfo(replica + QStringLiteral("/large.bin")).size() == kLargeBytes &&
                   hashOf(replica + QStringLiteral("/large.bin")) == largeSha;
        },
        1800);

    std::printf("%d small files (0.5-4 KiB) written in %.1f s\n", kSmallFiles, written);
    if (smallSeconds) {
        std::printf("  all on B after %7.1f s from the first write, %d of %d equal by SHA-256\n",
                    *smallSeconds, equal, kSmallFiles);
    } else {
        std::printf("  not all on B after 1800 s\n");
    }
    if (largeSeconds) {
        // Decimal MB: 104.9 MB in 10 s prints as 10.5 MB/s.
        std::printf("one %lld MiB file on B after %7.1f s (%.1f MB/s)\n",
                    static_cast<long long>(kLargeBytes / 1024 / 1024), *largeSeconds,
                    double(kLargeBytes) / 1e6 / *largeSeconds);
    } else {
        std::printf("the large file not on B after 1800 s\n");
    }
    a.command({{"cmd", "quit"}}, 10000);
    b.command({{"cmd", "quit"}}, 10000);
    // Succeeds only when both waits finished and all 1,000 small files match by hash.
    return smallSeconds && largeSeconds && equal == kSmallFiles ? 0 : 1;
}
