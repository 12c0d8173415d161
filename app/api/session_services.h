// The services of other parts of the application that a signed-in session starts, as the session
// controller sees them: only the operations it calls. Each real service comes with its own factory;
// a factory that is not set gives no service, and the controller then skips the steps that need it.
// The controller owns every service it creates and closes or disposes it before dropping it.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "channel/method_channel.h"
#include "api/account.h"
#include "api/api_records.h"
#include "api/cloud_device.h"
#include "api/folder_sync_outcome.h"
#include "api/shared_folder.h"

namespace pelmar {

class PelmarApiClient;
class SyncCoreBridge;

// The peer service: signalling, LAN discovery and the data channels to the account's other devices.
// Its events are signals; the controller's subscriptions are connections it cancels by disconnecting.
class SessionPeerService : public QObject {
    Q_OBJECT

  public:
    ~SessionPeerService() override = default;

    // Initialises the keys, starts LAN discovery and opens signalling. Only a key failure fails it.
    virtual QCoro::Task<> start() = 0;
    // Stops everything; the service is not used again.
    virtual QCoro::Task<> close() = 0;
    // Tells the signalling server that this device signs out (at most a short wait).
    virtual QCoro::Task<> logoutDevice() = 0;
    virtual QSet<QString> lanPeerDeviceIds() const = 0;
    // Rebuilds the LAN access grants; without `force` at most once a minute.
    virtual QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice> devices,
                                                   QList<SharedFolder> sharedFolders, bool force = false) = 0;
    // Approves the pending key approvals of the account's own devices; returns how many.
    virtual QCoro::Task<int> approvePendingSameAccountDevices() = 0;
    // The signalling connection was answered "registered" and is still open.
    virtual bool signalingRegistered() const = 0;

    // ---- the device security screen's key operations
    // The key approvals other devices wait for, each with the result of checking it.
    virtual QCoro::Task<QList<PendingDeviceApproval>> listPendingDeviceApprovals() = 0;
    // Approves one request after checking it again; refuses an unknown or unverified requester.
    virtual QCoro::Task<> approveDevice(QJsonObject request) = 0;
    // Revokes the device's key and closes its sessions.
    virtual QCoro::Task<> revokeDevice(QString deviceId) = 0;
    // Creates the account's encrypted recovery package; the key text, to be shown once.
    virtual QCoro::Task<QString> createRecoveryKey() = 0;

  signals:
    void lanPeerEvents(QSet<QString> deviceIds);
    void signalingRegisteredEvents();
    // `signalingRegistered` changed: the device became reachable through the server, or no longer.
    void signalingRegisteredChanged(bool registered);
    void deviceCatalogEvents(DeviceCatalogEvent event);
    void currentDeviceRemovedEvents();
    void mobileBackupRequestEvents(QString deviceId);
};

// Answers the peers' requests for this PC's folders. The controller only hands it to the peer
// service.
class SessionFileProvider {
  public:
    virtual ~SessionFileProvider() = default;
};

// The automatic folder sync between this PC and the account's online devices.
class SessionFolderSync {
  public:
    virtual ~SessionFolderSync() = default;
    // Starts the periodic passes and awaits one pass.
    virtual QCoro::Task<> start() = 0;
    // Starts one pass now, not awaited.
    virtual void trigger() = 0;
    // Later `start` and `trigger` calls do nothing.
    virtual void close() = 0;
    // What the passes last did with each folder; nothing known by default.
    virtual FolderSyncOutcome outcome() const { return {}; }
};

struct MobileBackupConfiguration {
    bool enabled = false;
    std::optional<QString> destinationPath;
    QStringList deviceIds;  // the phones that back up to this PC

    // Enabled and with a destination that is not blank.
    bool isConfigured() const { return enabled && destinationPath && !destinationPath->trimmed().isEmpty(); }

    bool operator==(const MobileBackupConfiguration&) const = default;
};

// The backup of the account's phones to this PC.
class SessionMobileBackup {
  public:
    virtual ~SessionMobileBackup() = default;
    virtual QCoro::Task<> initialize() = 0;
    // Starts one backup run, not awaited.
    virtual void syncNow(std::optional<QString> deviceId = std::nullopt, bool photoRootsOnly = false) = 0;
    virtual QCoro::Task<> refreshFiles() = 0;
    virtual void dispose() = 0;
    virtual MobileBackupConfiguration configuration() const = 0;
};

using DevicesSource = std::function<QList<CloudDevice>()>;

struct FileProviderArguments {
    std::shared_ptr<SyncCoreBridge> syncCore;
    QString deviceId;
    // The backup service's destination folder, none without a backup service.
    std::function<std::optional<QString>()> backupDestination;
    // Re-reads the backup service's file list (nothing without a backup service).
    std::function<QCoro::Task<>()> refreshBackupFiles;
};

struct PeerServiceArguments {
    PelmarApiClient* api = nullptr;
    QString deviceId;
    // Registers this device at the server again, with the id the service was built for.
    std::function<QCoro::Task<>()> reRegisterDevice;
    std::shared_ptr<SessionFileProvider> fileProvider;
    AuthSession session;
    // The host program's channel, whose secure storage keeps the device's keys.
    channel::MethodChannel channel{QString::fromLatin1(channel::kHostChannelName)};
    // The folder of the sync index: downloads are staged in its "remote_downloads", where the sync
    // core takes fetched contents from. Empty: the application support folder.
    QString supportFolder{};
};

}  // namespace pelmar
