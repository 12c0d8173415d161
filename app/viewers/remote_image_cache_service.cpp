/*
 * Keeps JPEG thumbnails and previews of remote files on disk, fetched through two callbacks: one
 * asks the serving device for a scaled image, the other downloads the whole file. Each request
 * maps to a key built from device, root, path, file hash, kind, size and quality, and the key's
 * SHA-256 names the image, beside which a .json file holds the capture time. load lets one fetch
 * per folder and key run at a time and hands its result to callers who arrive meanwhile. loadWith
 * serves a persistent hit from disk; otherwise it fetches, writes the image and then its metadata,
 * each by rename from a private part file, and trims. trim drops the oldest image-and-metadata
 * pairs by age and total size, sparing the file just written and young part files.
 */
#include "viewers/remote_image_cache_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "common/millisecond_time.h"
#include "l10n/app_locale_controller.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "media/media_flight.h"
#include "peer/p2p_errors.h"

namespace pelmar {

// Shared by the service and every load it starts through a shared_ptr, so a load still running
// keeps the peer, folder and limits alive.
struct RemoteImageCacheService::State {
    Peer peer;
    bool persistent = false;
    QString folder;
    RemoteImageCacheLimits limits;
};

namespace {

constexpr char kCacheFolderName[] = "remote_media_cache";
constexpr char kMetadataSuffix[] = ".json";
// Ten minutes: trim leaves a part file younger than this alone.
constexpr qint64 kPartInProgressMs = 10 * 60 * 1000;

QString typeName(RemoteImageRequestType type) {
    return type == RemoteImageRequestType::thumbnail ? QStringLiteral("thumbnail")
                                                     : QStringLiteral("preview");
}

// Returns 0 when the file cannot be opened, is not a JSON object or has no numeric capturedAtMs; a
// stored 1700.9 comes back as 1700.
qint64 readCapturedAtMs(const QString& metadataPath) {
    QFile file(metadataPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonValue value = document.object().value(QStringLiteral("capturedAtMs"));
    return value.isDouble() ? qint64(std::trunc(value.toDouble())) : 0;
}

// Writes `bytes` to a part file of its own and renames it over `target` in one step. Two loads of
// one photo (two screens, or two running copies of the program) each write their own part file, so
// neither can rename the other's half-written bytes into place, and a reader of `target` sees the
// old file or the new one, never a mix.
void replaceWhole(const QString& target, const QByteArray& bytes) {
    // A random 64-bit value printed as 16 zero-padded hex digits makes each writer's part name its
    // own.
    const QString part = QStringLiteral("%1.%2.part")
                             .arg(target)
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    QFile out(part);
    // NewOnly fails if the part file already exists, so this write never opens a file another
    // writer is filling.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(bytes) != bytes.size() ||
        !out.flush()) {
        const QString reason = out.errorString();
        out.close();
        QFile::remove(part);
        throw RemoteImageCacheError(
            QStringLiteral("%1 could not be written: %2").arg(part, reason).toStdString());
    }
    out.close();
    // On failure the part file is removed and the error carries the system's reason from errno.
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(part);
        throw RemoteImageCacheError(
            QStringLiteral("%1 could not be renamed to %2: %3").arg(part, target, reason).toStdString());
    }
}

// Capture time is preferred over modification time; 0 when the entry has neither.
qint64 entryTimeMs(const RemoteEntry& entry) {
    if (entry.capturedAt) {
        return toEpochMilliseconds(*entry.capturedAt);
    }
    if (entry.modifiedAt) {
        return toEpochMilliseconds(*entry.modifiedAt);
    }
    return 0;
}

QCoro::Task<CachedRemoteImage> loadWith(std::shared_ptr<const RemoteImageCacheService::State> state,
                                        RemoteEntry entry, QString deviceId, QString rootId,
                                        RemoteImageRequestType type, int width, int height, int quality) {
    // The hash is part of the cache key, so a changed file gets a new key and a new image file.
    if (!entry.hash) {
        throw P2pException(QStringLiteral("missing_file_version"), QStringLiteral("파일 버전이 없습니다."));
    }
    const QString key =
        RemoteImageCacheService::cacheKey(entry, deviceId, rootId, type, width, height, quality);
    const QString name = RemoteImageCacheService::imageFileName(key);
    if (!QDir().mkpath(state->folder)) {
        throw RemoteImageCacheError(
            QStringLiteral("The folder %1 could not be created.").arg(state->folder).toStdString());
    }
    const QString imagePath = state->folder + QLatin1Char('/') + name;
    const QString metadataPath = imagePath + QLatin1String(kMetadataSuffix);

    // Only the persistent cache is trusted across loads; the temporary one always asks the peer
    // again.
    if (state->persistent && QFileInfo(imagePath).isFile()) {
        // A used file counts as new again, so the age and size limits drop what nobody looks at.
        QFile used(imagePath);
        if (used.open(QIODevice::ReadWrite)) {
            used.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
        }
        // The hit reports the requested width and height, not those of the stored image, and the
        // capture time from the .json file, 0 when that is unreadable.
        co_return CachedRemoteImage{imagePath, width, height, readCapturedAtMs(metadataPath)};
    }

    RemoteImagePayload payload;
    std::exception_ptr failure;
    // The failure is kept and handled after the try block because co_await may not appear inside a
    // catch handler.
    try {
        auto requesting = state->peer.requestImage(entry, deviceId, rootId, type, width, height, quality);
        payload = co_await std::move(requesting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a preview whose request failed with a retryable connection error falls back;
        // thumbnails and other errors propagate unchanged.
        if (type != RemoteImageRequestType::preview || !isRetryableP2pConnectionError(failure)) {
            std::rethrow_exception(failure);
        }
        // The fallback returns the downloaded original's path as is: nothing is written to the
        // cache and no trim runs.
        auto downloading = state->peer.download(entry, deviceId, rootId);
        const QString downloaded = co_await std::move(downloading);
        co_return CachedRemoteImage{downloaded, width, height, entryTimeMs(entry)};
    }

    // The image is written before its metadata, so a metadata file never exists without its image.
    replaceWhole(imagePath, payload.bytes);
    replaceWhole(metadataPath,
                 QJsonDocument(QJsonObject{{QStringLiteral("capturedAtMs"), payload.capturedAtMs}})
                     .toJson(QJsonDocument::Compact));
    // The name just written is passed as the one to keep, so a small size limit cannot delete the
    // image about to be returned.
    RemoteImageCacheService::trim(state->folder, state->limits, name);
    co_return CachedRemoteImage{imagePath, int(payload.width), int(payload.height), payload.capturedAtMs};
}

}  // namespace

// Adapts the request and transfer services of the peer files into the two callbacks of a Peer.
RemoteImageCacheService::RemoteImageCacheService(const PeerFiles& files, bool persistent, Options options)
    : RemoteImageCacheService(
          Peer{[service = files.requests](RemoteEntry entry, QString deviceId, QString rootId, RemoteImageRequestType type,
                         int width, int height, int quality) {
                   return service->requestImage(std::move(entry), std::move(deviceId), quality, height, width,
                                                std::move(rootId), type);
               },
               [service = files.transfers](RemoteEntry entry, QString deviceId, QString rootId) {
                   return service->download(std::move(entry), std::move(deviceId), std::move(rootId));
               }},
          persistent, std::move(options)) {}

RemoteImageCacheService::RemoteImageCacheService(Peer peer, bool persistent, Options options) {
    auto state = std::make_shared<State>();
    state->peer = std::move(peer);
    state->persistent = persistent;
    // For example, a persistent cache with an empty supportFolder lands in the application support
    // folder under remote_media_cache; a non-persistent one with an empty temporaryFolder lands in
    // the process's private temporary folder.
    QString base = persistent ? options.supportFolder : options.temporaryFolder;
    if (base.isEmpty()) {
        base = persistent ? AppLocaleController::applicationSupportFolder() : privateTemporaryFolder();
    }
    state->folder = base + QLatin1Char('/') + QLatin1String(kCacheFolderName);
    state->limits = options.limits;
    m_state = std::move(state);
}

bool RemoteImageCacheService::persistent() const {
    return m_state->persistent;
}

QString RemoteImageCacheService::cacheFolder() const {
    return m_state->folder;
}

QCoro::Task<CachedRemoteImage> RemoteImageCacheService::load(RemoteEntry entry, QString deviceId,
                                                             QString rootId, RemoteImageRequestType type,
                                                             int width, int height, int quality) const {
    using Flight = MediaFlight<CachedRemoteImage>;
    // Loads run on the UI thread; the loads of one file under way, so that later callers wait for the
    // first one's request instead of asking again and racing to replace the same file.
    static QHash<QString, std::weak_ptr<Flight>> flights;
    const std::shared_ptr<const State> state = m_state;
    // The folder is part of the key, so services with different folders never share a flight for
    // the same request.
    const QString flightKey =
        state->folder + QLatin1Char('/') + cacheKey(entry, deviceId, rootId, type, width, height, quality);
    // The map holds weak pointers; a flight that every caller has dropped locks to null and a new
    // fetch starts.
    if (const std::shared_ptr<Flight> running = flights.value(flightKey).lock()) {
        auto waiting = Flight::wait(running);
        co_return co_await std::move(waiting);
    }
    auto flight = std::make_shared<Flight>();
    flights.insert(flightKey, flight);
    try {
        auto loading = loadWith(state, std::move(entry), std::move(deviceId), std::move(rootId), type, width,
                                height, quality);
        flight->succeed(co_await std::move(loading));
    } catch (...) {
        flight->fail(std::current_exception());
    }
    // Removes the entry only if it still points to this flight, leaving a newer flight under the
    // same key in place.
    if (flights.value(flightKey).lock() == flight) {
        flights.remove(flightKey);
    }
    // Waiting on its own finished flight returns the image or rethrows the stored failure, the
    // same way waiting callers see it.
    auto finished = Flight::wait(flight);
    co_return co_await std::move(finished);
}

void RemoteImageCacheService::trimNow() const {
    trim(m_state->folder, m_state->limits);
}

QString RemoteImageCacheService::privateTemporaryFolder() {
    // mkdtemp makes the folder 0700 under a name nobody could have planted; it goes when the
    // process ends.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/pelmar-media-XXXXXX"));
    return folder.path();
}

QString RemoteImageCacheService::cacheKey(const RemoteEntry& entry, const QString& deviceId,
                                          const QString& rootId, RemoteImageRequestType type, int width,
                                          int height, int quality) {
    // A missing hash becomes an empty field; since fields are joined by colons, the key stays
    // readable but is only used hashed.
    return QStringList{deviceId,
                       rootId,
                       entry.relativePath,
                       entry.hash.value_or(QString()),
                       typeName(type),
                       QString::number(width),
                       QString::number(height),
                       QString::number(quality)}
        .join(QLatin1Char(':'));
}

QString RemoteImageCacheService::imageFileName(const QString& key) {
    // The 64 hex digits of SHA-256 keep path characters of the key out of the file name.
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".jpg");
}

void RemoteImageCacheService::trim(const QString& folder, const RemoteImageCacheLimits& limits,
                                   const QString& keep) {
    // With neither limit positive there is nothing to enforce, and the folder is not even listed.
    if (limits.maxBytes <= 0 && limits.retentionDays <= 0) {
        return;
    }
    // An image and its capture-time file live and go together; anything else (a part file a crashed
    // write left behind) is a group of its own.
    struct Group {
        QStringList paths;
        qint64 bytes = 0;
        qint64 newestMs = 0;
    };
    std::map<QString, Group> groups;
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& file : files) {
        QString name = file.fileName();
        // For example "ab12.jpg.json" is chopped to "ab12.jpg", joining its image's group; part
        // files keep their full names and stay alone.
        if (name.endsWith(QLatin1String(".jpg") + QLatin1String(kMetadataSuffix))) {
            name.chop(int(qstrlen(kMetadataSuffix)));
        }
        Group& group = groups[name];
        group.paths.append(file.absoluteFilePath());
        group.bytes += file.size();
        group.newestMs = std::max(group.newestMs, file.lastModified().toMSecsSinceEpoch());
    }
    std::vector<std::pair<QString, Group>> ordered(groups.begin(), groups.end());
    // Groups sort oldest first by their newest file time, so a pair counts as recent if either of
    // its files was touched.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second.newestMs < b.second.newestMs; });

    qint64 total = 0;
    for (const auto& [name, group] : ordered) {
        total += group.bytes;
    }
    // Thirty retention days put the cutoff 2,592,000,000 ms before now; with no retention the
    // minimum value makes nothing too old.
    const qint64 cutoffMs = limits.retentionDays > 0 ? QDateTime::currentMSecsSinceEpoch() -
                                                           limits.retentionDays * qint64(24 * 60 * 60 * 1000)
                                                     : std::numeric_limits<qint64>::min();
    for (const auto& [name, group] : ordered) {
        const bool tooOld = group.newestMs < cutoffMs;
        const bool overSize = limits.maxBytes > 0 && total > limits.maxBytes;
        if (!tooOld && !overSize) {
            // With total at or under the limit and this group inside the cutoff, later groups are
            // newer and total no longer changes, so none can qualify.
            break;  // everything after this one is newer still
        }
        // A part file this young may be another load's write in progress.
        const bool writing = name.endsWith(QLatin1String(".part")) &&
                             group.newestMs > QDateTime::currentMSecsSinceEpoch() - kPartInProgressMs;
        // Skipped groups stay counted in total; for example with a 100-byte limit and groups A 60
        // (oldest), B 50, C 30, A goes and total drops to 80, then B stops the loop.
        if (name == keep || writing) {
            continue;
        }
        bool removed = true;
        for (const QString& path : group.paths) {
            removed = QFile::remove(path) && removed;
        }
        // A group is subtracted only when every one of its files was deleted, so a partly failed
        // removal keeps the total on the high side.
        if (removed) {
            total -= group.bytes;
        }
    }
}

}  // namespace pelmar
