/*
 * Copies photos and videos from the chosen phones into a local destination folder and keeps a list
 * of what has been copied. initialize loads the configuration from secure storage, or creates a
 * default one under the documents folder. It then loads the manifest for that destination, scans
 * the folder and starts the tick timer. Each tick or request goes through syncNow and runSync,
 * which call backupDevice for each selected online phone. For each new or changed photo or video
 * entry, backupDevice picks a place (safeTargetPath, then targetFor), downloads the entry through
 * the transport and places it with placeCopy. After each copy it records the entry in m_manifest
 * (key to fingerprint) and m_targets (key to placed path) and saves both. Only one run goes at a
 * time; requests that arrive during a run fold into one pending rerun. dispose stops the timer and
 * silences change signals and publishing.
 */
#include "sync/mobile_backup_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/app_log.h"
#include "engine/support/durable_file.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "platform/desktop_secure_storage.h"

namespace pelmar {
namespace {

const QString kDefaultFolderName = QStringLiteral("Pelmar Mobile Backup");
// Downloads become target plus this suffix before they are committed, and refreshFiles leaves such
// files out of the visible list.
const QString kPartSuffix = QStringLiteral(".pelmar-part");
const QString kInvalidPath = QStringLiteral("The backup file path is invalid.");
const QString kEscaped = QStringLiteral("The backup path escaped its destination.");

bool isPhonePlatform(const QString& platform) {
    // Only these two platforms count as phones, both for the default selection and in phoneIds.
    return platform == QLatin1String("android") || platform == QLatin1String("ios");
}

QString lowerExtension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // Unlike the external-edit extension, this keeps the dot and is empty without one: "clip.MOV"
    // gives ".mov" and "name" gives "".
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

// A name of a backup path as the folder name rules allow it: characters no folder name may hold
// become "_", and white space around it goes.
QString replacedName(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const bool forbidden = c.unicode() < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' ||
                               c == u'/' || c == u'\\' || c == u'|' || c == u'?' || c == u'*';
        out.append(forbidden ? QChar(u'_') : c);
    }
    // Trimming comes after the replacement, so a tab becomes "_" and stays, while " a " gives "a"
    // and an all-space name gives "", which callers drop or replace.
    return out.trimmed();
}

// A name that is "." or ".." would point at its own folder or at its parent, so it is spelled with
// underscores instead.
QString withoutDotNames(const QString& name) {
    // The replacement keeps the length: "." gives "_" and ".." gives "__". Callers apply it after
    // replacedName, so "  ..  " trims to ".." and then becomes "__".
    return name == QLatin1String(".") || name == QLatin1String("..") ? QString(name.size(), u'_') : name;
}

// The phone's or root's folder name; one that would be empty is "_".
QString safeLabel(const QString& text) {
    const QString name = withoutDotNames(replacedName(text));
    return name.isEmpty() ? QStringLiteral("_") : name;
}

// The failure's text as a phone's status shows it.
QString failureText(const std::exception_ptr& failure) {
    // MobileBackupPathError derives from std::runtime_error, so its branch gives the same what()
    // text as the next one, including the "Bad state: " prefix.
    try {
        std::rethrow_exception(failure);
    } catch (const P2pException& error) {
        return error.message();
    } catch (const MobileBackupPathError& error) {
        return QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown failure.");
    }
}

// A file-system step of a copy that failed.
[[noreturn]] void fileFailure(const QString& what, const QString& path, const QString& reason = QString()) {
    // Example: fileFailure("Cannot place", "/b/x.jpg", "disk full") throws "Cannot place: /b/x.jpg
    // (disk full)". Because it throws a std::runtime_error, failureText shows it through the
    // std::exception branch.
    QString text = QStringLiteral("%1: %2").arg(what, path);
    if (!reason.isEmpty()) {
        text += QStringLiteral(" (") + reason + u')';
    }
    throw std::runtime_error(text.toStdString());
}

bool liesInside(const QString& base, const QString& path) {
    // The test is on strings and is strict: base itself does not lie inside, and "/b" does not
    // contain "/bc/x" because the prefix is "/b/". Callers clean both paths first.
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    return path.startsWith(prefix) && path.size() > prefix.size();
}

// "name (n).ext" for the n-th copy that needs another name beside "name.ext".
QString numberedSibling(const QString& path, int n) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // Example: "/b/IMG.jpg" with n = 2 gives "/b/IMG (2).jpg". Requiring dot > 0 makes ".hidden"
    // give ".hidden (2)".
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return info.path() + u'/' + QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
}

// Accepts only a JSON object whose values are all strings. A missing file, a parse error or a
// single non-string value gives an empty map with *ok left false; loadManifest ignores the flag
// and simply uses the empty map.
QMap<QString, QString> readTextMap(const QString& path, bool* ok) {
    QMap<QString, QString> map;
    *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return map;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return map;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            return {};
        }
        map.insert(it.key(), it.value().toString());
    }
    *ok = true;
    return map;
}

// Serves the service's three transport calls from PeerFiles: listings go through its requests
// member, downloads through its transfers member. Each call builds the task first and then awaits
// it.
class P2pTransport : public MobileBackupTransport {
  public:
    explicit P2pTransport(PeerFiles files) : m_files(std::move(files)) {}

    QCoro::Task<QList<RemoteRoot>> listRoots(QString deviceId) override {
        auto service = m_files.requests;
        QCoro::Task<QList<RemoteRoot>> listing = service->listRoots(deviceId, true);
        co_return co_await std::move(listing);
    }
    QCoro::Task<QList<RemoteEntry>> listEntries(QString deviceId, QString rootId) override {
        auto service = m_files.requests;
        QCoro::Task<QList<RemoteEntry>> listing =
            service->listEntries(QString(), deviceId, true, rootId, false, true);
        co_return co_await std::move(listing);
    }
    QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId) override {
        auto service = m_files.transfers;
        QCoro::Task<QString> downloading =
            service->downloadFor(std::move(entry), deviceId, QStringLiteral("download"), rootId);
        co_return co_await std::move(downloading);
    }

  private:
    PeerFiles m_files;
};

}  // namespace

// ------------------------------------------------------------------ records

MobileBackupConfiguration mobileBackupConfigurationFromJson(const QString& text) {
    // Text that is not a JSON object gives the default configuration. Each field may be missing or
    // null, but any field of the wrong type discards the whole configuration: {"enabled":"yes"}
    // gives the default.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        return {};
    }
    const QJsonObject object = document.object();
    MobileBackupConfiguration configuration;
    const QJsonValue destination = object.value(QStringLiteral("destinationPath"));
    if (destination.isString()) {
        configuration.destinationPath = destination.toString();
    } else if (!destination.isNull() && !destination.isUndefined()) {
        return {};
    }
    const QJsonValue ids = object.value(QStringLiteral("deviceIds"));
    if (ids.isArray()) {
        for (const QJsonValue& id : ids.toArray()) {
            if (!id.isString()) {
                return {};
            }
            // Duplicate ids are dropped and the first order is kept: ["a","a","b"] gives
            // ["a","b"].
            if (!configuration.deviceIds.contains(id.toString())) {
                configuration.deviceIds.append(id.toString());
            }
        }
    } else if (!ids.isNull() && !ids.isUndefined()) {
        return {};
    }
    const QJsonValue enabled = object.value(QStringLiteral("enabled"));
    if (enabled.isBool()) {
        configuration.enabled = enabled.toBool();
    } else if (!enabled.isNull() && !enabled.isUndefined()) {
        return {};
    }
    return configuration;
}

QString mobileBackupConfigurationToJson(const MobileBackupConfiguration& configuration) {
    // An unset destination is written as null, which the reader above takes back as unset.
    const QJsonObject object{
        {"destinationPath",
         configuration.destinationPath ? QJsonValue(*configuration.destinationPath) : QJsonValue()},
        {"deviceIds", QJsonArray::fromStringList(configuration.deviceIds)},
        {"enabled", configuration.enabled},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool isMobileBackupImageExtension(const QString& extension) {
    // These sets hold lower-case extensions with their dot, matching what lowerExtension returns.
    static const QSet<QString> images{".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic"};
    return images.contains(extension);
}

bool isMobileBackupVideoExtension(const QString& extension) {
    static const QSet<QString> videos{".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm"};
    return videos.contains(extension);
}

// what() carries a "Bad state: " prefix, while m_message keeps the plain text. backupDevice logs
// the plain message and shows the prefixed what() in the device status.
MobileBackupPathError::MobileBackupPathError(const QString& message)
    : std::runtime_error((QStringLiteral("Bad state: ") + message).toStdString()), m_message(message) {}

std::shared_ptr<MobileBackupTransport> p2pMobileBackupTransport(PeerFiles files) {
    return std::make_shared<P2pTransport>(std::move(files));
}

// Serializes the map as compact JSON and creates the parent folder first. It then hands the bytes
// to durable_file::replace_file with mode 0600 and a sibling ".new" path. A std::system_error from
// that call becomes the std::runtime_error thrown by fileFailure.
void writeMobileBackupManifestAtomically(const QString& file, const QMap<QString, QString>& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        object.insert(it.key(), it.value());
    }
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        fileFailure(QStringLiteral("Cannot create the folder"), QFileInfo(file).absolutePath());
    }
    const std::filesystem::path target(file.toStdString());
    try {
        durable_file::replace_file(target, std::string_view(bytes.constData(), size_t(bytes.size())), 0600,
                                   std::filesystem::path((file + QStringLiteral(".new")).toStdString()));
    } catch (const std::system_error& error) {
        fileFailure(QStringLiteral("Cannot write the manifest"), file, QString::fromUtf8(error.what()));
    }
}

// ------------------------------------------------------------------ the service

MobileBackupService::MobileBackupService(DevicesSource devices, Publisher publish, TransportSource transport,
                                         Options options, QObject* parent)
    : QObject(parent),
      m_devices(std::move(devices)),
      m_publish(std::move(publish)),
      m_transport(std::move(transport)),
      m_options(std::move(options)) {
    // Empty folders in the options fall back to the platform's standard app-data and documents
    // locations.
    if (m_options.supportFolder.isEmpty()) {
        m_options.supportFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    if (m_options.documentsFolder.isEmpty()) {
        m_options.documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
    // The timer only starts at the end of initialize; each timeout counts a tick in runTick.
    connect(&m_timer, &QTimer::timeout, this, &MobileBackupService::runTick);
}

MobileBackupService::~MobileBackupService() = default;

std::function<std::unique_ptr<SessionMobileBackup>(MobileBackupArguments)> MobileBackupService::factory(
    Options options) {
    // Each service built here gets the arguments' channel for secure storage. The transport is
    // resolved again at every run: when peers is empty or gives no transfers, it returns null and
    // runSync skips the run.
    return [options](MobileBackupArguments arguments) -> std::unique_ptr<SessionMobileBackup> {
        Options own = options;
        own.channel = arguments.channel;
        auto peers = arguments.peers;
        TransportSource transport = [peers]() -> std::shared_ptr<MobileBackupTransport> {
            PeerFiles files = peers ? peers() : PeerFiles();
            return files.transfers ? p2pMobileBackupTransport(std::move(files)) : nullptr;
        };
        return std::make_unique<MobileBackupService>(
            std::move(arguments.devices), std::move(arguments.publish), std::move(transport), std::move(own));
    };
}

QStringList MobileBackupService::phoneIds() const {
    QStringList ids;
    // A missing devices source gives no ids. Duplicates keep the first order.
    for (const CloudDevice& device : m_devices ? m_devices() : QList<CloudDevice>()) {
        if (isPhonePlatform(device.platform) && !ids.contains(device.devicePublicId)) {
            ids.append(device.devicePublicId);
        }
    }
    return ids;
}

QCoro::Task<> MobileBackupService::initialize() {
    QPointer<MobileBackupService> self(this);
    DesktopSecureStorage storage(m_options.channel);
    std::optional<QString> stored;
    // A failed read is treated like nothing stored.
    try {
        QCoro::Task<std::optional<QString>> reading =
            storage.read(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey));
        stored = co_await std::move(reading);
    } catch (...) {
        stored.reset();
    }
    // The service may be destroyed while suspended, so every await below is followed by this guard
    // before any member is touched.
    if (!self) {
        co_return;
    }
    // Blank stored text gives the default configuration. Whenever the result has no destination,
    // the branch below replaces it.
    m_configuration = stored && !stored->trimmed().isEmpty() ? mobileBackupConfigurationFromJson(*stored)
                                                             : MobileBackupConfiguration{};
    if (!m_configuration.destinationPath) {
        // Nothing chosen yet: phones back up to a folder of the documents folder right away.
        const QString destination = QDir(m_options.documentsFolder).filePath(kDefaultFolderName);
        // In the aggregate order: enabled, the destination, and every phone known now.
        m_configuration = MobileBackupConfiguration{true, destination, phoneIds()};
        QDir().mkpath(destination);
        try {
            QCoro::Task<> saving = saveConfiguration();
            co_await std::move(saving);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[MOBILE_BACKUP] configuration not saved: %1")
                       .arg(QString::fromUtf8(error.what())));
        }
        if (!self) {
            co_return;
        }
    }
    // The manifest file is chosen by the destination, so it is loaded only once the configuration
    // is settled.
    loadManifest();
    QCoro::Task<> refreshing = refreshFiles();
    co_await std::move(refreshing);
    // A dispose during the refresh keeps the timer from starting.
    if (!self || m_disposed) {
        co_return;
    }
    // Stopping and resetting first makes a repeated initialize restart the tick count from zero.
    m_timer.stop();
    m_ticks = 0;
    m_timer.setInterval(m_options.tickPeriod);
    m_timer.start();
    if (m_configuration.isConfigured()) {
        syncNow();
    }
    publish();
    notify();
}

void MobileBackupService::runTick() {
    ++m_ticks;
    // Eleven of twelve ticks look at photo roots only; every twelfth visits all roots.
    syncNow(std::nullopt, m_ticks % 12 != 0);
}

void MobileBackupService::syncNow(std::optional<QString> deviceId, bool photoRootsOnly) {
    // Not awaited: a failure ends the run, which has already set everything straight.
    [](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[MOBILE_BACKUP] run failed: %1").arg(QString::fromUtf8(error.what())));
        } catch (...) {
        }
    }(runSync(std::move(deviceId), photoRootsOnly));
}

QCoro::Task<> MobileBackupService::runSync(std::optional<QString> deviceId, bool photoRootsOnly) {
    if (!m_configuration.isConfigured()) {
        co_return;
    }
    // While a run is going, requests fold into one pending rerun. It becomes a full pass if any
    // request asked for all roots, and it takes the first device named by a folded request;
    // requests for all devices record none.
    if (m_running) {
        m_rerunPending = true;
        m_rerunAllRoots = m_rerunAllRoots || !photoRootsOnly;
        if (!m_rerunDeviceId) {
            m_rerunDeviceId = deviceId;
        }
        co_return;
    }
    // With no transport the run ends before m_running is set, so it queues nothing.
    const std::shared_ptr<MobileBackupTransport> transport = m_transport ? m_transport() : nullptr;
    if (!transport) {
        co_return;
    }
    QPointer<MobileBackupService> self(this);
    m_running = true;
    std::exception_ptr failure;
    try {
        const QString destination = *m_configuration.destinationPath;
        if (!QDir().mkpath(destination)) {
            fileFailure(QStringLiteral("Cannot create the backup folder"), destination);
        }
        const QList<CloudDevice> devices = m_devices ? m_devices() : QList<CloudDevice>();
        for (const CloudDevice& device : devices) {
            // Skips phones not selected, phones offline, and phones other than the one asked for.
            if (!m_configuration.deviceIds.contains(device.devicePublicId) || !device.isOnline() ||
                (deviceId && *deviceId != device.devicePublicId)) {
                continue;
            }
            QCoro::Task<> backingUp = backupDevice(transport, device, photoRootsOnly);
            co_await std::move(backingUp);
            if (!self) {
                co_return;
            }
        }
    } catch (...) {
        // The failure is held so that the steps below still run before it is rethrown: m_running
        // is reset, the folder is rescanned on full passes, and the rerun starts.
        failure = std::current_exception();
    }
    m_running = false;
    // Full passes rescan the whole destination; photo-only passes rely on upsertVisibleFile for
    // their new copies. Errors of the rescan are swallowed.
    if (!photoRootsOnly) {
        try {
            QCoro::Task<> refreshing = refreshFiles();
            co_await std::move(refreshing);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    notify();
    if (m_rerunPending) {
        const std::optional<QString> rerunDevice = m_rerunDeviceId;
        const bool allRoots = m_rerunAllRoots;
        // The rerun fields are cleared before syncNow because the new run starts right away and
        // must not find its own request still pending. The rerun also starts before the held
        // failure is rethrown, so a failed run keeps the queued request.
        m_rerunPending = false;
        m_rerunAllRoots = false;
        m_rerunDeviceId.reset();
        syncNow(rerunDevice, !allRoots);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> MobileBackupService::backupDevice(std::shared_ptr<MobileBackupTransport> transport,
                                                 CloudDevice device, bool photoRootsOnly) {
    QPointer<MobileBackupService> self(this);
    const QString id = device.devicePublicId;
    // The count and last completion of the previous pass carry over, so the count grows across
    // passes. The second field is true while this pass runs and false at its end.
    const std::optional<MobileBackupDeviceStatus> previous =
        m_statuses.contains(id) ? std::optional(m_statuses.value(id)) : std::nullopt;
    const int previousCount = previous ? previous->copiedCount : 0;
    const std::optional<QDateTime> previousCompleted = previous ? previous->lastCompletedAt : std::nullopt;
    setStatus({id, true, previousCount, previousCompleted, std::nullopt});

    int copied = 0;
    // An entry that may not be placed is skipped, so it cannot hold back the files after it; the
    // pass then ends with its error shown.
    std::optional<QString> skipped;
    try {
        QCoro::Task<QList<RemoteRoot>> listing = transport->listRoots(id);
        const QList<RemoteRoot> listed = co_await std::move(listing);
        if (!self) {
            co_return;
        }
        QList<RemoteRoot> roots;
        // Photo roots come first; the other roots follow only on full passes.
        for (const RemoteRoot& root : listed) {
            if (isPhotoRoot(root)) {
                roots.append(root);
            }
        }
        if (!photoRootsOnly) {
            for (const RemoteRoot& root : listed) {
                if (!isPhotoRoot(root)) {
                    roots.append(root);
                }
            }
        }
        // Blank phone and root names fall back to their ids. These labels name the folders the
        // copies go into.
        const QString deviceLabel = device.displayName.trimmed().isEmpty() ? id : device.displayName;
        for (const RemoteRoot& root : roots) {
            QCoro::Task<QList<RemoteEntry>> entriesListing = transport->listEntries(id, root.id);
            const QList<RemoteEntry> entries = co_await std::move(entriesListing);
            if (!self) {
                co_return;
            }
            const QString rootLabel = root.name.trimmed().isEmpty() ? root.id : root.name;
            for (const RemoteEntry& entry : entries) {
                // Only files whose preview action is photo or video are backed up.
                if (entry.isDirectory() || (entry.previewAction != RemotePreviewAction::photo &&
                                            entry.previewAction != RemotePreviewAction::video)) {
                    continue;
                }
                const QString key = manifestKey(id, root.id, entry);
                const QString value = manifestValue(entry);
                // An unchanged fingerprint skips the entry. A changed one, with a new hash or a
                // new size or time, copies it again, and targetFor reuses the key's own earlier
                // place.
                if (m_manifest.contains(key) && m_manifest.value(key) == value) {
                    continue;
                }
                QString target;
                try {
                    // Before the download: a path that may not be used costs no transfer.
                    target = targetFor(key, safeTargetPath(*m_configuration.destinationPath, deviceLabel,
                                                        rootLabel, entry.relativePath));
                } catch (const MobileBackupPathError& error) {
                    appLog(QStringLiteral("[MOBILE_BACKUP] skipped device=%1 root=%2 error=%3")
                               .arg(id, root.id, error.message()));
                    // Only the last skipped entry's error is kept. The pass still completes and
                    // its status shows that error.
                    skipped = QString::fromUtf8(error.what());
                    continue;
                }
                QCoro::Task<QString> downloading = transport->download(entry, id, root.id);
                const QString staged = co_await std::move(downloading);
                if (!self) {
                    co_return;
                }
                // A failed placement throws out of the whole pass before the manifest records the
                // entry, so the next pass tries it again.
                const QString placed = placeCopy(staged, target);
                m_manifest.insert(key, value);
                m_targets.insert(key, placed);
                // Progress is saved after each copy, not only at the end of the pass.
                saveManifest();
                ++copied;
                upsertVisibleFile(placed);
                setStatus({id, true, previousCount + copied, previousCompleted, std::nullopt});
            }
        }
        // This final save runs even when nothing was copied.
        saveManifest();
        setStatus({id, false, previousCount + copied, QDateTime::currentDateTime(), skipped});
    } catch (...) {
        if (self) {
            setStatus({id, false, previousCount + copied, previousCompleted,
                       failureText(std::current_exception())});
        }
    }
}

// The copy of one key: its own earlier copy when it has one that fits, else the safe target unless
// another key's copy is there, else the first free "name (n).ext" beside it.
QString MobileBackupService::targetFor(const QString& key, const QString& safeTarget) const {
    QSet<QString> takenByOthers;
    for (auto it = m_targets.begin(); it != m_targets.end(); ++it) {
        if (it.key() != key) {
            takenByOthers.insert(it.value());
        }
    }
    const QString own = m_targets.value(key);
    if (!own.isEmpty() && !takenByOthers.contains(own)) {
        if (own == safeTarget) {
            return own;
        }
        // The earlier copy is kept only when it is the safe target or one of its numbered siblings
        // up to 10,000. Example: with safe target "/d/P/Cam/IMG.jpg", an own copy "/d/P/Cam/IMG
        // (3).jpg" is kept, but one under a folder for an older phone name is not.
        for (int n = 1; n <= 10'000; ++n) {
            if (own == numberedSibling(safeTarget, n)) {
                return own;
            }
        }
    }
    // Example: when another key holds "IMG.jpg", the result is "IMG (1).jpg", or "IMG (2).jpg" if
    // that is held too. The search always ends because takenByOthers is finite.
    if (!takenByOthers.contains(safeTarget)) {
        return safeTarget;
    }
    for (int n = 1;; ++n) {
        const QString candidate = numberedSibling(safeTarget, n);
        if (!takenByOthers.contains(candidate)) {
            return candidate;
        }
    }
}

// Moves the downloaded file into place through a part file, so the target is either the old copy
// or the whole new one; the staged download is gone afterwards (a move, or a copy and a delete
// across file systems), so the backup does not take its space twice.
QString MobileBackupService::placeCopy(const QString& staged, const QString& target) {
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder)) {
        fileFailure(QStringLiteral("Cannot create the folder"), folder);
    }
    const QString part = target + kPartSuffix;
    // A part file left by an earlier failed placement is cleared first; if it cannot be removed,
    // the copy fails.
    if (QFileInfo::exists(part) && !QFile::remove(part)) {
        fileFailure(QStringLiteral("Cannot remove"), part);
    }
    // A move where the staging folder shares the file system, else a copy and a delete.
    if (!QFile::rename(staged, part)) {
        // Clears whatever the failed move left at the part path.
        QFile::remove(part);
        fileFailure(QStringLiteral("Cannot move the download to"), part);
    }
    try {
        // durable_file::commit turns the part into the target. On failure the part is removed, so
        // no stray part file stays behind.
        durable_file::commit(std::filesystem::path(part.toStdString()),
                             std::filesystem::path(target.toStdString()));
    } catch (const std::system_error& error) {
        QFile::remove(part);
        fileFailure(QStringLiteral("Cannot place"), target, QString::fromUtf8(error.what()));
    }
    return target;
}

bool MobileBackupService::isPhotoRoot(const RemoteRoot& root) {
    // A case-insensitive substring test on the id and name together: a root named "DCIM" matches,
    // while "Screenshots" does not.
    const QString text = (root.id + u' ' + root.name).toLower();
    for (const QString& word : {QStringLiteral("photo"), QStringLiteral("camera"), QStringLiteral("dcim"),
                                QStringLiteral("image"), QStringLiteral("사진"), QStringLiteral("写真")}) {
        if (text.contains(word)) {
            return true;
        }
    }
    return false;
}

QString MobileBackupService::safeTargetPath(const QString& destination, const QString& deviceLabel,
                                         const QString& rootLabel, const QString& relativePath) {
    QString normalized = relativePath;
    // Backslashes become slashes, then empty, "." and ".." segments are dropped before any
    // replacing. A segment that trims to nothing is dropped as well.
    normalized.replace(u'\\', u'/');
    QStringList segments;
    for (const QString& segment : normalized.split(u'/')) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            continue;
        }
        const QString safe = replacedName(segment);
        if (!safe.isEmpty()) {
            // Example: "..\DCIM//a:b.jpg" for phone "Pixel" and root "Camera" gives
            // "<base>/Pixel/Camera/DCIM/a_b.jpg". A path that leaves no segment throws
            // kInvalidPath.
            segments.append(withoutDotNames(safe));
        }
    }
    if (segments.isEmpty()) {
        throw MobileBackupPathError(kInvalidPath);
    }
    // The destination is made absolute and cleaned, so liesInside compares normalized strings.
    const QString base = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    const QString own = base + u'/' + safeLabel(deviceLabel) + u'/' + safeLabel(rootLabel);
    const QString result = QDir::cleanPath(own + u'/' + segments.join(u'/'));
    // Every copy stays inside its own phone's and root's folder.
    if (!liesInside(base, result) || !liesInside(own, result)) {
        throw MobileBackupPathError(kEscaped);
    }
    return result;
}

QString MobileBackupService::manifestKey(const QString& deviceId, const QString& rootId,
                                         const RemoteEntry& entry) {
    // The form is "device:root:relative path", using the relative path as the phone reports it,
    // not the normalized one.
    return deviceId + u':' + rootId + u':' + entry.relativePath;
}

QString MobileBackupService::manifestValue(const RemoteEntry& entry) {
    // The fingerprint is the hash when the phone gives one, else "size:time" to the millisecond.
    // Example: 2048 bytes with no time gives "2048:null".
    if (entry.hash) {
        return *entry.hash;
    }
    const QString time =
        entry.modifiedAt ? entry.modifiedAt->toQDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                         : QStringLiteral("null");
    return QString::number(entry.size) + u':' + time;
}

QString MobileBackupService::manifestFileFor(const std::optional<QString>& destination) const {
    // There is one manifest per destination: the SHA-256 hex of the destination text, or of
    // "unconfigured" when there is none. Switching back to an earlier destination therefore finds
    // its old manifest again.
    const QByteArray name =
        QCryptographicHash::hash(destination.value_or(QStringLiteral("unconfigured")).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex();
    return m_options.supportFolder + QStringLiteral("/mobile_backup/") + QString::fromLatin1(name) +
           QStringLiteral(".json");
}

void MobileBackupService::loadManifest() {
    const QString file = manifestFileFor(m_configuration.destinationPath);
    m_manifestFile = file;
    // When the file is missing, the map in memory stays as it is, which is why setDestination
    // clears it first.
    if (QFileInfo::exists(file)) {
        bool ok = false;
        m_manifest = readTextMap(file, &ok);
    }
    QString targetsFile = file;
    // chop(5) removes ".json": ".../abc.json" becomes ".../abc.targets.json".
    targetsFile.chop(5);
    targetsFile += QStringLiteral(".targets.json");
    m_targets.clear();
    if (QFileInfo::exists(targetsFile)) {
        bool ok = false;
        const QMap<QString, QString> targets = readTextMap(targetsFile, &ok);
        // Only copies that lie inside this destination count; anything else is ignored.
        const QString base = QDir::cleanPath(
            QFileInfo(m_configuration.destinationPath.value_or(QString())).absoluteFilePath());
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            if (liesInside(base, QDir::cleanPath(it.value()))) {
                m_targets.insert(it.key(), QDir::cleanPath(it.value()));
            }
        }
    }
}

void MobileBackupService::saveManifest() {
    // Nothing is written before loadManifest has chosen a file.
    if (!m_manifestFile) {
        return;
    }
    // The places first: a manifest that names a copy is never ahead of the record of where it is.
    QString targetsFile = *m_manifestFile;
    targetsFile.chop(5);
    targetsFile += QStringLiteral(".targets.json");
    writeMobileBackupManifestAtomically(targetsFile, m_targets);
    writeMobileBackupManifestAtomically(*m_manifestFile, m_manifest);
}

QCoro::Task<> MobileBackupService::refreshFiles() {
    QPointer<MobileBackupService> self(this);
    const std::optional<QString> destination = m_configuration.destinationPath;
    // With no destination or no such folder, the list is cleared without emitting a change.
    if (!destination || !QFileInfo(*destination).isDir()) {
        m_visibleFiles.clear();
        co_return;
    }
    const QString base = QFileInfo(*destination).absoluteFilePath();
    const QDir baseDir(base);
    QList<MobileBackupFile> files;
    // The scan is recursive and includes hidden files but not symbolic links. It runs
    // synchronously inside the task.
    QDirIterator it(base, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(kPartSuffix)) {
            continue;
        }
        const QString extension = lowerExtension(path);
        const bool video = isMobileBackupVideoExtension(extension);
        if (!video && !isMobileBackupImageExtension(extension)) {
            continue;
        }
        const QFileInfo info = it.fileInfo();
        files.append(MobileBackupFile{info.absoluteFilePath(),
                                      baseDir.relativeFilePath(info.absoluteFilePath()), info.fileName(),
                                      info.size(), info.lastModified(), video});
    }
    // Newest first; the stable sort keeps files with equal times in scan order.
    std::stable_sort(files.begin(), files.end(), [](const MobileBackupFile& a, const MobileBackupFile& b) {
        return a.modified > b.modified;
    });
    m_visibleFiles = std::move(files);
    notify();
    co_return;
}

// Adds or replaces one file in the visible list without rescanning the folder: the new entry goes
// first, any older entry with the same path is dropped, and the list is sorted again.
void MobileBackupService::upsertVisibleFile(const QString& path) {
    if (!m_configuration.destinationPath || !QFileInfo::exists(path)) {
        return;
    }
    const QFileInfo info(path);
    const QString base = QFileInfo(*m_configuration.destinationPath).absoluteFilePath();
    QList<MobileBackupFile> files{MobileBackupFile{
        info.absoluteFilePath(), QDir(base).relativeFilePath(info.absoluteFilePath()), info.fileName(),
        info.size(), info.lastModified(), isMobileBackupVideoExtension(lowerExtension(path))}};
    for (const MobileBackupFile& file : std::as_const(m_visibleFiles)) {
        if (file.path != info.absoluteFilePath()) {
            files.append(file);
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const MobileBackupFile& a, const MobileBackupFile& b) {
        return a.modified > b.modified;
    });
    m_visibleFiles = std::move(files);
    notify();
}

void MobileBackupService::setStatus(MobileBackupDeviceStatus status) {
    // The map is rebuilt and reassigned rather than edited in place; each phone has one status,
    // and the new one replaces the old.
    QMap<QString, MobileBackupDeviceStatus> statuses = m_statuses;
    statuses.insert(status.deviceId, std::move(status));
    m_statuses = std::move(statuses);
    notify();
}

QCoro::Task<> MobileBackupService::setDeviceEnabled(QString deviceId, bool enabled) {
    QPointer<MobileBackupService> self(this);
    QStringList ids = m_configuration.deviceIds;
    if (enabled) {
        if (!ids.contains(deviceId)) {
            ids.append(deviceId);
        }
    } else {
        ids.removeAll(deviceId);
    }
    // The selection changes in memory before the save, so a failed save throws to the caller with
    // the change already made.
    m_configuration.deviceIds = ids;
    QCoro::Task<> saving = saveConfiguration();
    co_await std::move(saving);
    if (!self) {
        co_return;
    }
    notify();
    publish();
    if (enabled) {
        // Enabling starts a run for that phone only; disabling starts nothing.
        syncNow(deviceId);
    }
}

QCoro::Task<> MobileBackupService::setDestination(QString path) {
    QPointer<MobileBackupService> self(this);
    // A folder that cannot be created throws before anything changes.
    if (!QDir().mkpath(path)) {
        fileFailure(QStringLiteral("Cannot create the backup folder"), path);
    }
    QStringList ids = m_configuration.deviceIds;
    if (ids.isEmpty()) {
        // An empty selection becomes every phone known now, and backup is switched on.
        ids = phoneIds();
    }
    m_configuration = MobileBackupConfiguration{true, path, ids};
    // Clearing comes first because loadManifest keeps the old map when the new destination has no
    // manifest file.
    m_manifest.clear();
    loadManifest();
    QCoro::Task<> refreshing = refreshFiles();
    co_await std::move(refreshing);
    if (!self) {
        co_return;
    }
    QCoro::Task<> saving = saveConfiguration();
    co_await std::move(saving);
    if (!self) {
        co_return;
    }
    notify();
    publish();
    syncNow();
}

QCoro::Task<> MobileBackupService::saveConfiguration() {
    DesktopSecureStorage storage(m_options.channel);
    // Errors of the write reach the caller: initialize logs them, setDeviceEnabled and
    // setDestination pass them on.
    QCoro::Task<> writing = storage.write(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey),
                                          mobileBackupConfigurationToJson(m_configuration));
    co_await std::move(writing);
}

void MobileBackupService::publish() {
    if (!m_publish || m_disposed) {
        return;
    }
    // Fire-and-forget; a failed publish is ignored.
    [](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            // The session publishes again with its next change; nothing to undo here.
        }
    }(m_publish(m_configuration));
}

void MobileBackupService::notify() {
    if (!m_disposed) {
        // After dispose, no change signals are emitted.
        emit changed();
    }
}

void MobileBackupService::dispose() {
    // A run already going continues, but its signals and publishing go quiet, and an initialize
    // still pending will not start the timer.
    m_timer.stop();
    m_disposed = true;
}

}  // namespace pelmar
