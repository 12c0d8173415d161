// Prints how many 320×320 thumbnails per second this PC makes from 24-megapixel (6000×4000) JPEG
// photos, one at a time and eight at once, and how many it serves from its cache; then how long
// LibreOffice takes to convert a short document to PDF (a fresh profile each time, as every job).
#include "media/desktop_document_conversions.h"
#include "media/desktop_image_variants.h"
#include "support/file_hash.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <vector>

using namespace pelmar;

namespace {

// Every photo is a copy of one generated image, so each pass requests 24 thumbnails and its
// per-second figure is 24 divided by the pass's elapsed seconds.
constexpr int kPhotos = 24;

using bench::hashOf;

// The request for one 320×320 thumbnail at quality 76 of the named file. The version string
// separates cache entries, so two calls with the same name and version ask for the same thumbnail.
QJsonObject thumbnailOf(const QString& name, const QString& version) {
    return QJsonObject{{"root_id", "bench"},     {"file_id", name},         {"file_version", version},
                       {"requested_width", 320}, {"requested_height", 320}, {"quality", 76}};
}

// Requests every photo, `parallel` at a time; thumbnails per second.
QCoro::Task<double> pass(DesktopImageVariants& images, QStringList names, QHash<QString, QString> versions,
                         int parallel) {
    QElapsedTimer clock;
    clock.start();
    // Photos go out in batches of `parallel`. With 24 photos and parallel 8 that is three batches
    // (0-7, 8-15, 16-23); with parallel 1 it is 24 batches. A batch starts only after every task
    // of the previous one has been awaited, so no more than `parallel` requests are outstanding.
    for (int first = 0; first < names.size(); first += parallel) {
        std::vector<QCoro::Task<QJsonObject>> batch;
        for (int i = first; i < std::min<int>(first + parallel, names.size()); ++i) {
            // All tasks of the batch are created before any of them is awaited; awaiting them in
            // order then collects them all.
            batch.push_back(images.createImageVariant("IMAGE_THUMBNAIL_REQUEST",
                                                      thumbnailOf(names[i], versions[names[i]])));
        }
        for (auto& task : batch) {
            co_await std::move(task);
        }
    }
    // For example, 24 photos in 3,000 ms give 24 / 3.0 = 8 thumbnails per second.
    co_return names.size() / (clock.elapsed() / 1000.0);
}

QCoro::Task<void> run(QString folder) {
    const QString photos = folder + "/photos";
    QDir().mkpath(photos);
    QProcess ffmpeg;
    // FFmpeg renders one frame of its built-in test pattern at 6000×4000 as a JPEG, and that
    // single file is the source of every photo.
    ffmpeg.start("ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000",
                  "-frames:v", "1", "-q:v", "3", photos + "/photo-00.jpg"});
    // Waits up to 120 s. A timeout or a non-zero exit prints FFmpeg's error output and ends the
    // run before anything is measured.
    if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0) {
        std::printf("could not make the photo: %s\n", ffmpeg.readAllStandardError().constData());
        co_return;
    }
    QStringList names;
    QHash<QString, QString> versions;
    for (int i = 0; i < kPhotos; ++i) {
        // Two-digit zero-padded names, photo-00.jpg to photo-23.jpg. photo-00 already exists, so
        // only 1 to 23 are copied.
        const QString name = QString("photo-%1.jpg").arg(i, 2, 10, QChar('0'));
        if (i > 0) {
            QFile::copy(photos + "/photo-00.jpg", photos + "/" + name);
        }
        names.append(name);
        // The copies share one content hash, so the index is appended to make each version
        // distinct. Without it the miss pass could be served from a single cache entry.
        versions.insert(name, hashOf(photos + "/" + name) + QString::number(i));  // one cache entry each
    }
    std::printf("%d photos of 6000x4000 (%.1f MB each), %d logical processors\n", kPhotos,
                QFileInfo(photos + "/photo-00.jpg").size() / 1e6, QThread::idealThreadCount());
    // Each parallelism gets its own support folder, so the eight-at-once pass starts with an empty
    // cache and not with the thumbnails of the first pass.
    for (const int parallel : {1, 8}) {
        const QString support = folder + QString("/support-%1").arg(parallel);
        DesktopImageVariants images(support, [&](const QString&, const QString& path) {
            const QString file = photos + "/" + path;
            return SyncCoreResolvedFile{file, QFileInfo(file).size(), versions[path]};
        });
        // The first pass fills the cache. The second repeats the same names and versions, so it
        // measures hits.
        auto missing = pass(images, names, versions, parallel);
        const double misses = co_await std::move(missing);
        auto hitting = pass(images, names, versions, parallel);
        const double hits = co_await std::move(hitting);
        std::printf("%d at a time: misses %.1f thumbnails/s, hits %.1f thumbnails/s\n", parallel, misses,
                    hits);
        std::fflush(stdout);
    }

    const QString soffice = QStandardPaths::findExecutable("soffice");
    if (soffice.isEmpty()) {
        std::printf("conversion: skipped, soffice is not installed\n");
        co_return;
    }
    const QString document = folder + "/report.rtf";
    QFile rtf(document);
    rtf.open(QIODevice::WriteOnly);
    rtf.write("{\\rtf1\\ansi Quarterly report\\par Revenue grew in every region\\par}");
    rtf.close();
    const QString support = folder + "/support-documents";
    QDir().mkpath(support);
    // The settings file enabling LibreOffice at the found path is written into the support folder
    // before the conversions object is built on it.
    QFile settings(support + "/media-tools.json");
    settings.open(QIODevice::WriteOnly);
    settings.write("{\"libreOfficeEnabled\":true,\"libreOfficePath\":\"" + soffice.toUtf8() + "\"}");
    settings.close();
    // Every file request resolves to the RTF, with the fixed version "v1".
    DesktopDocumentConversions documents(support, [&](const QString&, const QString&) {
        return SyncCoreResolvedFile{document, QFileInfo(document).size(), "v1"};
    });
    for (int run = 1; run <= 2; ++run) {
        const QString job = QString("job-%1").arg(run);
        QElapsedTimer clock;
        clock.start();
        // Awaiting this only starts the job; completion is found by polling its status below.
        auto starting = documents.startDocumentConversion({{"root_id", "bench"},
                                                           {"file_id", "report.rtf"},
                                                           {"file_version", "v1"},
                                                           {"job_id", job},
                                                           {"session_id", "doc-" + job}});
        co_await std::move(starting);
        QJsonObject status;
        // Polls every 50 ms while the state is "converting". Any other state ends the loop, so the
        // timed figure can include up to 50 ms of the last sleep.
        do {
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            status = documents.documentConversionStatus({{"job_id", job}});
        } while (status["state"] == "converting");
        std::printf("conversion %d of a short RTF: %s in %.2f s (%lld bytes of PDF)\n", run,
                    status["state"].toString().toUtf8().constData(), clock.elapsed() / 1000.0,
                    static_cast<long long>(status["size"].toInteger()));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // QTemporaryDir removes the folder and everything in it when main returns.
    QTemporaryDir folder;
    // Drives the event loop until the coroutine finishes.
    QCoro::waitFor(run(folder.path()));
    return 0;
}
