// The photo grid over a real WebRTC data channel in one process on loopback: device B serves a root
// of 2,000 photos of 12 megapixels (eight distinct JPEGs made by ffmpeg, each hard-linked 250 times)
// through the real sync core and media pipeline; device A lists the root and opens the grid at
// 1100 x 800. Prints the time from choosing the root to a first screenful of thumbnails with both
// caches empty (cold), with B's made thumbnails kept but A's cache empty, and with A's own cache
// (warm); the most thumbnail loads in flight while scrolling to the end and back; and the process's
// peak memory (A and B together). Beside them, as references, the time to decode the same screenful
// of thumbnails from A's cache files on disk, and the time B takes to make them from the photos with
// no channel between. Run by hand.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonObject>
#include <QListView>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>
#include <unistd.h>
#include <utime.h>

#include <QCoroTask>

#include "files/desktop_p2p_file_provider.h"
#include "home/media_library_grid.h"
#include "media/desktop_image_variants.h"
#include "media/desktop_media_pipeline.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "viewers/media_library_model.h"
#include "viewers/media_thumbnail_loader.h"
#include "viewers/remote_image_cache_service.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::run;

constexpr int kDistinct = 8;
constexpr int kPhotos = 2000;
const QString kDeviceB = QStringLiteral("windows-b");

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

long peakMemoryKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// The keys of the photo tiles the grid shows now.
QStringList visibleKeys(MediaLibraryGrid& grid) {
    QStringList keys;
    const QRect viewport = grid.view()->viewport()->rect();
    for (int row = 0; row < grid.model()->rowCount(); ++row) {
        const MediaLibraryModel::Row& shown = grid.model()->row(row);
        if (shown.item && grid.view()->visualRect(grid.model()->index(row)).intersects(viewport)) {
            keys.append(shown.key);
        }
    }
    return keys;
}

// The entries of those tiles.
QList<RemoteEntry> visibleEntries(MediaLibraryGrid& grid) {
    QList<RemoteEntry> entries;
    for (const QString& key : visibleKeys(grid)) {
        entries.append(grid.model()->row(grid.model()->rowOfKey(key)).item->entry);
    }
    return entries;
}

// B making the thumbnails of `entries` itself, four at a time as the grid asks, with no channel
// between: what a cold screenful costs at the least.
QCoro::Task<int> makeThumbnails(DesktopImageVariants& variants, QString root, QList<RemoteEntry> entries) {
    int made = 0;
    for (qsizetype first = 0; first < entries.size(); first += MediaThumbnailLoader::kMaxInFlight) {
        std::vector<QCoro::Task<QJsonObject>> batch;
        for (qsizetype i = first; i < std::min<qsizetype>(first + MediaThumbnailLoader::kMaxInFlight, entries.size());
             ++i) {
            batch.push_back(variants.createImageVariant(
                QStringLiteral("IMAGE_THUMBNAIL_REQUEST"),
                QJsonObject{{"root_id", root}, {"file_id", entries[i].relativePath},
                            {"file_version", entries[i].hash.value_or(QString())}, {"requested_width", 320},
                            {"requested_height", 320}, {"quality", 76}}));
        }
        for (auto& task : batch) {
            co_await std::move(task);
            ++made;
        }
    }
    co_return made;
}

bool screenfulDone(MediaLibraryGrid& grid) {
    if (!grid.ready() || grid.thumbnails() == nullptr) {
        return false;
    }
    const QStringList keys = visibleKeys(grid);
    return !keys.isEmpty() && std::all_of(keys.begin(), keys.end(), [&](const QString& key) {
        const MediaThumbnailLoader::State state = grid.thumbnails()->state(key);
        return state == MediaThumbnailLoader::State::ready || state == MediaThumbnailLoader::State::failed;
    });
}

struct Opening {
    double milliseconds = -1;
    double listingMilliseconds = -1;
    int tiles = 0;
    int failed = 0;
    std::unique_ptr<MediaLibraryGrid> grid;
};

// Lists B's root as choosing it does, opens the grid on the listing and waits for its screenful.
Opening open(bench::ServicePair& services, const QString& root, const QString& supportFolder) {
    Opening opening;
    QElapsedTimer clock;
    clock.start();
    std::optional<QList<RemoteEntry>> entries =
        run(services.a.files.requests->listEntries(QString(), kDeviceB, true, root));
    if (!entries) {
        return opening;
    }
    opening.listingMilliseconds = double(clock.nsecsElapsed()) / 1e6;
    opening.grid = std::make_unique<MediaLibraryGrid>(services.a.files, kDeviceB, root, *entries,
                                                      MediaLibraryGrid::OpenAction(), MediaLibraryGrid::OpenAction(),
                                                      MediaLibraryGrid::Options{supportFolder, nullptr});
    opening.grid->resize(1100, 800);
    opening.grid->show();
    if (waitUntil([&] { return screenfulDone(*opening.grid); }, 120s)) {
        opening.milliseconds = double(clock.nsecsElapsed()) / 1e6;
    }
    const QStringList keys = visibleKeys(*opening.grid);
    opening.tiles = int(keys.size());
    for (const QString& key : keys) {
        opening.failed += opening.grid->thumbnails()->state(key) == MediaThumbnailLoader::State::failed ? 1 : 0;
    }
    return opening;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        std::printf("ffmpeg is needed\n");
        return 1;
    }
    QTemporaryDir work;
    const QString support = work.filePath("b-support");
    const QString folder = work.filePath("Camera");
    QDir().mkpath(support);
    QDir().mkpath(folder);

    // Eight distinct 4000 x 3000 pictures, each in a month of its own.
    QStringList distinct;
    for (int i = 0; i < kDistinct; ++i) {
        const QString path = work.filePath(QStringLiteral("source-%1.jpg").arg(i));
        QProcess make;
        make.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i",
                            QStringLiteral("testsrc2=size=4000x3000:rate=1:duration=1,hue=h=%1").arg(i * 45),
                            "-frames:v", "1", "-q:v", "4", path});
        make.waitForFinished(120'000);
        const QDateTime month(QDate(2024, 1 + i, 15), QTime(12, 0));
        const utimbuf times{month.toSecsSinceEpoch(), month.toSecsSinceEpoch()};
        if (make.exitCode() != 0 || ::utime(QFile::encodeName(path).constData(), &times) != 0) {
            std::printf("could not make %s\n", qPrintable(path));
            return 1;
        }
        distinct.append(path);
    }
    for (int i = 0; i < kPhotos; ++i) {
        const QString name = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        if (::link(QFile::encodeName(distinct[i % kDistinct]).constData(), QFile::encodeName(name).constData()) != 0) {
            std::printf("could not link %s\n", qPrintable(name));
            return 1;
        }
    }

    QString root;
    const auto bridge = bench::scannedBridge(support, folder, root);
    const auto serving = bench::servingDevice(support, bridge, kDeviceB);
    bench::ServicePair services(serving->provider.get());
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    LinkSessionSource sessions = services.sessionsToB();
    sessions.openSession = [toB = services.toB](QString, std::optional<QString>) -> LinkSessionPointer { return toB; };
    services.a.requests()->useSessionSource(sessions);

    // Cold: nothing made on B, nothing cached on A.
    const QString aCold = work.filePath("a-cold");
    Opening cold = open(services, root, aCold);
    if (!cold.grid) {
        std::printf("could not list the root\n");
        return 1;
    }
    const QStringList screenful = visibleKeys(*cold.grid);
    const QList<RemoteEntry> screenfulEntries = visibleEntries(*cold.grid);

    // Scrolling to the end and back one screen at a time, 50 ms a screen.
    QScrollBar* bar = cold.grid->view()->verticalScrollBar();
    const int step = std::max(1, cold.grid->view()->viewport()->height());
    const auto dwell = [] { waitUntil([] { return false; }, 50ms); };
    for (int at = 0; at < bar->maximum(); at += step) {
        bar->setValue(std::min(at + step, bar->maximum()));
        dwell();
    }
    for (int at = bar->maximum(); at > 0; at -= step) {
        bar->setValue(std::max(0, at - step));
        dwell();
    }
    const int mostInFlight = cold.grid->thumbnails()->mostInFlight();
    const int started = cold.grid->thumbnails()->started();
    waitUntil([&] { return cold.grid->thumbnails()->inFlight() == 0; }, 60s);
    const QString coldCache = cold.grid->images()->cacheFolder();
    cold.grid.reset();

    // B's thumbnails made, A's cache empty.
    Opening madeOnB = open(services, root, work.filePath("a-second"));
    madeOnB.grid.reset();
    // Warm: A's own cache.
    Opening warm = open(services, root, aCold);
    warm.grid.reset();

    // The reference: the screenful's thumbnail files decoded from A's cache.
    QStringList files = QDir(coldCache).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Time);
    files = files.mid(0, std::min<qsizetype>(files.size(), screenful.size()));
    QElapsedTimer clock;
    clock.start();
    int decoded = 0;
    for (const QString& file : files) {
        QImageReader reader(coldCache + u'/' + file);
        decoded += reader.read().isNull() ? 0 : 1;
    }
    const double fromDisk = double(clock.nsecsElapsed()) / 1e6;
    // The second reference: B making the same screenful from the photos, without the channel.
    DesktopImageVariants variants(work.filePath("reference-support"), [&](const QString&, const QString& path) {
        const QString file = folder + u'/' + path;
        QString version;
        for (const RemoteEntry& entry : screenfulEntries) {
            if (entry.relativePath == path) {
                version = entry.hash.value_or(QString());
            }
        }
        return SyncCoreResolvedFile{file, QFileInfo(file).size(), version};
    });
    clock.restart();
    const std::optional<int> made = run(makeThumbnails(variants, root, screenfulEntries));
    const double onB = double(clock.nsecsElapsed()) / 1e6;

    std::printf("%d photos of 4000 x 3000 (12 MP), grid 1100 x 800: %d tiles in the first screenful\n", kPhotos,
                int(screenful.size()));
    for (const auto& [what, opening] : {std::pair<const char*, const Opening*>{
                                            "cold: choosing the root to a screenful of thumbnails", &cold},
                                        {"B's thumbnails made, A's cache empty", &madeOnB},
                                        {"warm: A's own cache", &warm}}) {
        std::printf("%-58s  %8.1f ms  (listing %.1f ms, %d failed)\n", what, opening->milliseconds,
                    opening->listingMilliseconds, opening->failed);
    }
    std::printf("%-58s  %8.1f ms  (%d files)\n", "reference: decoding those thumbnails from disk", fromDisk, decoded);
    std::printf("%-58s  %8.1f ms  (%d made)\n", "reference: B making them from the photos, no channel", onB,
                made.value_or(0));
    std::printf("%-58s  %8d     (limit %d; %d loads started)\n", "most loads in flight, scrolling to the end and back",
                mostInFlight, MediaThumbnailLoader::kMaxInFlight, started);
    std::printf("%-58s  %8.1f MiB\n", "peak memory of the process (A and B)", double(peakMemoryKiB()) / 1024.0);
    return 0;
}
