// Copies the photos and videos of the account's phones into a folder on this PC. It pulls: for each
// selected phone that is online it lists the phone's shared roots and their media entries over the
// data channel, downloads what is new or changed since the last copy, places it under the backup
// folder and records it in a manifest, so that nothing is copied twice. It also keeps the list of
// backed-up files that the backup screen shows.
//
// Everything runs on the UI event loop: a running flag with one coalesced rerun takes the place of
// locks. The session controller creates the service once the peer service runs, awaits
// `initialize`, and disposes it at sign-out or before it makes a new one.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoroTask>

#include "channel/method_channel.h"
#include "bridge/remote_entry.h"
#include "files/session_service_factories.h"

namespace pelmar {

struct PeerFiles;

// Reads and writes the configuration as stored in secure storage. A stored value of the wrong shape
// reads as the empty configuration (no destination, no phones, disabled).
MobileBackupConfiguration mobileBackupConfigurationFromJson(const QString& text);
QString mobileBackupConfigurationToJson(const MobileBackupConfiguration& configuration);

// One phone, in memory only.
struct MobileBackupDeviceStatus {
    QString deviceId;
    bool running = false;
    int copiedCount = 0;                       // files copied from the phone since the service was made
    std::optional<QDateTime> lastCompletedAt;  // end of the last pass that got through, local time
    std::optional<QString> error;              // what went wrong in the last pass

    bool operator==(const MobileBackupDeviceStatus&) const = default;
};

// One backed-up file as the screen lists it.
struct MobileBackupFile {
    QString path;          // absolute
    QString relativePath;  // against the absolute destination folder
    QString name;
    qint64 size = 0;
    QDateTime modified;
    bool isVideo = false;

    bool operator==(const MobileBackupFile&) const = default;
};

// Lower-cased, with the dot.
bool isMobileBackupImageExtension(const QString& extension);
bool isMobileBackupVideoExtension(const QString& extension);

// A path that may not hold a backup copy; its text reads "Bad state: " and the message.
class MobileBackupPathError : public std::runtime_error {
  public:
    explicit MobileBackupPathError(const QString& message);
    const QString& message() const { return m_message; }

  private:
    QString m_message;
};

// What a run needs of the peer service.
class MobileBackupTransport {
  public:
    virtual ~MobileBackupTransport() = default;
    // The phone's shared roots.
    virtual QCoro::Task<QList<RemoteRoot>> listRoots(QString deviceId) = 0;
    // Every entry of a root, recursively from its top.
    virtual QCoro::Task<QList<RemoteEntry>> listEntries(QString deviceId, QString rootId) = 0;
    // A complete local copy of the entry, in the download staging folder; the caller takes it away.
    virtual QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId) = 0;
};

// The file protocols as a transport: resilient listings and downloads with the purpose "download".
// The protocol is kept alive by every call in flight.
std::shared_ptr<MobileBackupTransport> p2pMobileBackupTransport(PeerFiles files);

// Writes a manifest in one step: the text goes to "<file>.new", is flushed and renamed over the old
// file, so a crash leaves the old manifest or the new one, never none.
void writeMobileBackupManifestAtomically(const QString& file, const QMap<QString, QString>& map);

struct MobileBackupOptions {
    // The host channel whose secure storage keeps the configuration.
    channel::MethodChannel channel{QString::fromLatin1(channel::kHostChannelName)};
    // Holds "mobile_backup"; the application support folder when empty.
    QString supportFolder;
    // Where the default backup folder is made; the user's documents folder when empty.
    QString documentsFolder;
    std::chrono::milliseconds tickPeriod{5000};
};

class MobileBackupService : public QObject, public SessionMobileBackup {
    Q_OBJECT

  public:
    using TransportSource = std::function<std::shared_ptr<MobileBackupTransport>()>;
    using Publisher = std::function<QCoro::Task<>(MobileBackupConfiguration)>;

    using Options = MobileBackupOptions;

    MobileBackupService(DevicesSource devices, Publisher publish, TransportSource transport, Options options,
                        QObject* parent = nullptr);
    ~MobileBackupService() override;

    // The factory of the session's default options: the transport is the session's peer service.
    static std::function<std::unique_ptr<SessionMobileBackup>(MobileBackupArguments)> factory(
        Options options = {});

    QCoro::Task<> initialize() override;
    void syncNow(std::optional<QString> deviceId = std::nullopt, bool photoRootsOnly = false) override;
    QCoro::Task<> refreshFiles() override;
    void dispose() override;
    MobileBackupConfiguration configuration() const override { return m_configuration; }

    QCoro::Task<> setDeviceEnabled(QString deviceId, bool enabled);
    QCoro::Task<> setDestination(QString path);
    // The run itself; `syncNow` starts it without waiting. The refresh button waits for it.
    QCoro::Task<> runSync(std::optional<QString> deviceId = std::nullopt, bool photoRootsOnly = false);

    QMap<QString, MobileBackupDeviceStatus> statuses() const { return m_statuses; }
    QList<MobileBackupFile> visibleFiles() const { return m_visibleFiles; }
    bool isRunning() const { return m_running; }
    bool isDisposed() const { return m_disposed; }

    // The manifest of a destination (of none: "unconfigured") in the support folder.
    QString manifestFileFor(const std::optional<QString>& destination) const;
    QMap<QString, QString> manifest() const { return m_manifest; }

    static bool isPhotoRoot(const RemoteRoot& root);
    // The file a phone's entry is copied to: destination / device label / root label / the entry's
    // path, each part made a safe name. Throws `MobileBackupPathError`.
    static QString safeTargetPath(const QString& destination, const QString& deviceLabel,
                               const QString& rootLabel, const QString& relativePath);
    static QString manifestKey(const QString& deviceId, const QString& rootId, const RemoteEntry& entry);
    static QString manifestValue(const RemoteEntry& entry);

    // One tick of the periodic timer (public for the tests of what a tick starts).
    void runTick();

  signals:
    // The configuration, the statuses or the visible files changed, or a run ended.
    void changed();

  private:
    QCoro::Task<> backupDevice(std::shared_ptr<MobileBackupTransport> transport, CloudDevice device,
                                bool photoRootsOnly);
    QCoro::Task<> saveConfiguration();
    void publish();
    void notify();
    void loadManifest();
    void saveManifest();
    void setStatus(MobileBackupDeviceStatus status);
    void upsertVisibleFile(const QString& path);
    QString placeCopy(const QString& staged, const QString& target);
    QString targetFor(const QString& key, const QString& safeTarget) const;
    QStringList phoneIds() const;

    DevicesSource m_devices;
    Publisher m_publish;
    TransportSource m_transport;
    Options m_options;

    MobileBackupConfiguration m_configuration;
    QMap<QString, QString> m_manifest;
    // Where each key's copy was placed (absolute), kept beside the manifest, so that two entries
    // whose names become equal once made safe never replace each other's copy.
    QMap<QString, QString> m_targets;
    std::optional<QString> m_manifestFile;
    QMap<QString, MobileBackupDeviceStatus> m_statuses;
    QList<MobileBackupFile> m_visibleFiles;

    bool m_running = false;
    bool m_rerunPending = false;
    bool m_rerunAllRoots = false;
    std::optional<QString> m_rerunDeviceId;
    int m_ticks = 0;
    QTimer m_timer;
    bool m_disposed = false;
};

}  // namespace pelmar
