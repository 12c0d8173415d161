// The signed-in session of the main window.
//
// The controller signs the user in (or restores the stored session), registers this PC as a device
// of the account, starts the services of the session (peer connections, folder sync, phone backup,
// the network report and the administrator's policy), keeps the account's device list and shared
// folders current, publishes the folders the user chose on this PC, and ends the session again.
// Screens read its state and rebuild on `changed`.
//
// Everything runs on the application's event loop. The controller may be disposed or destroyed while
// an operation waits for the server: that operation then ends with `SessionEnded` without touching
// the controller again.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "channel/method_channel.h"
#include "platform/desktop_secure_storage.h"
#include "api/account.h"
#include "api/api_records.h"
#include "api/cloud_device.h"
#include "api/device_repository.h"
#include "api/pelmar_api_client.h"
#include "session/session_platform.h"
#include "api/session_services.h"
#include "files/peer_files.h"
#include "files/session_service_factories.h"
#include "api/shared_folder.h"
#include "session/social_auth.h"
#include "bridge/sync_core_records.h"

namespace pelmar {

class BackgroundSyncService;
class SyncCoreBridge;

// An operation of a controller that was disposed while it waited.
class SessionEnded : public std::runtime_error {
  public:
    SessionEnded() : std::runtime_error("The session controller was disposed.") {}
};

// `ensureCore` found the library but its engine does not report ready.
class SyncCoreNotReady : public std::logic_error {
  public:
    SyncCoreNotReady() : std::logic_error("Pelmar sync core is not ready.") {}
};

// A state the operation needs is missing (for example no device id yet).
class SessionStateError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class DesktopSessionController : public QObject {
    Q_OBJECT

  public:
    // Asks the user whether this PC, named by its host name, may join the account as a device.
    using RegistrationPrompt = std::function<QCoro::Task<bool>(QString hostName)>;

    enum class Timer { networkRuntime, policy, reconnectCheck, approval, registrationRetry };

    struct Timings {
        std::chrono::milliseconds networkRuntime{30'000};
        std::chrono::milliseconds policy{900'000};
        std::chrono::milliseconds reconnectCheck{10'000};
        std::chrono::milliseconds approval{30'000};
    };

    struct Options {
        // The account server's service address (see `PelmarApiClient`).
        QUrl serverUrl;
        // The host program's channel: secure storage and the power state.
        channel::MethodChannel channel{QString::fromLatin1(channel::kHostChannelName)};
        // Opens the sync core library over the sync index.
        std::function<SyncCoreBridge()> createSyncCore;
        SessionServiceFactories services;
        SessionPlatform platform;
        // Its wake events rebuild the connections; a rebuild makes sure it runs. None in tests.
        BackgroundSyncService* backgroundSync = nullptr;
        // Where the diagnostic lines go; standard output when not set.
        std::function<void(const QString&)> log;
        Timings timings;

        // The sync core beside the program, this computer's answers, the process's background
        // sync service and the peer service over the signaling server.
        static Options defaults(QUrl serverUrl);
    };

    DesktopSessionController(RegistrationPrompt registrationPrompt, Options options,
                             QObject* parent = nullptr);
    ~DesktopSessionController() override;

    // --- state ---
    PelmarApiClient& api() { return *m_api; }
    DeviceRepository& deviceRepository() { return m_deviceRepository; }
    SocialAuthCoordinator& socialAuth() { return *m_socialAuth; }
    const std::optional<AuthSession>& session() const { return m_session; }
    const std::optional<QString>& deviceId() const { return m_deviceId; }
    bool busy() const { return m_busy; }
    bool persistSession() const { return m_persistSession; }
    bool deviceRegistrationApproved() const { return m_deviceRegistrationApproved; }
    int registrationAttempt() const { return m_registrationAttempt; }
    bool rebuildingConnections() const { return m_rebuildingConnections; }
    bool reconcilingDevices() const { return m_reconcilingDevices; }
    const QList<CloudDevice>& devices() const { return m_devices; }
    const QList<SharedFolder>& sharedFolders() const { return m_sharedFolders; }
    const std::optional<RelayUsage>& relayUsage() const { return m_relayUsage; }
    const QSet<QString>& publishedBackupSources() const { return m_publishedBackupSources; }
    std::shared_ptr<SyncCoreBridge> syncCore() const { return m_syncCore; }
    SessionPeerService* p2p() const { return m_p2p.get(); }
    // The file protocols on the peer service's link; empty while there is no link of ours.
    const PeerFiles& peerFiles() const { return m_peerFiles; }
    // The process's background sync service; none in tests that do not give one.
    BackgroundSyncService* backgroundSync() const { return m_options.backgroundSync; }
    SessionFolderSync* folderSync() const { return m_folderSync.get(); }
    SessionMobileBackup* mobileBackup() const { return m_mobileBackup.get(); }
    bool timerRunning(Timer timer) const;
    bool disposed() const { return m_life->ended; }

    // --- sign-in and start-up ---
    // Restores the stored session; ends with `busy` false and never fails.
    QCoro::Task<> initialize();
    // Each completes when the sign-in and the start-up are done and fails with the error that
    // stopped them; a declined registration completes normally, signed out.
    // `automaticLogin`: the session is kept for the next start only with the user's consent (the
    // sign-in screen's "Sign in automatically"); otherwise it ends with the program.
    QCoro::Task<> login(QString email, QString password, bool automaticLogin);
    QCoro::Task<> registerAccount(QString email, QString password, QString displayName,
                                  bool automaticLogin = true);
    QCoro::Task<> socialLogin(SocialProvider provider, bool automaticLogin = true);
    QCoro::Task<> requestPasswordReset(QString email);
    QCoro::Task<> resetPassword(QString email, QString code, QString newPassword);

    QCoro::Task<> authenticateWith(std::function<QCoro::Task<AuthSession>()> action);
    QCoro::Task<> initializeAuthenticatedSession();
    QCoro::Task<> registerCurrentDeviceWithServer(std::optional<QString> explicitDeviceId = std::nullopt);
    // The one offline, unlinked Windows computer of the list named like this PC, if exactly one.
    static std::optional<CloudDevice> recoverableReinstalledDevice(const QList<CloudDevice>& devices,
                                                                   const QString& hostName);
    void scheduleDeviceRegistrationRetry();
    QCoro::Task<> retryAuthenticatedSessionInitialization();
    QCoro::Task<> saveSession();
    QCoro::Task<> handleRefreshedSession(AuthSession session);
    QCoro::Task<> handleInvalidatedSession();

    // --- devices, peers, policy, network, wake and sign-out ---
    QCoro::Task<> refreshDevices();
    QCoro::Task<> refreshDevicesSafely();
    void applyLanPeers(const QSet<QString>& lanDeviceIds);
    void bindDeviceCatalogEvents();
    void applyDeviceCatalogEvent(const DeviceCatalogEvent& event);
    void bindMobileBackupRequestEvents();
    void buildP2pService();
    QCoro::Task<> approveWaitingDevicesOfThisAccount();
    QCoro::Task<> reconcileSameAccountDevices();
    QCoro::Task<> refreshDevicesAfterReconnect();
    QCoro::Task<> refreshAdministratorPolicy();
    QCoro::Task<> applyNetworkRuntime();
    // The bridge, created and probed on first use.
    QCoro::Task<std::shared_ptr<SyncCoreBridge>> ensureCore();
    QCoro::Task<> handleSystemResume();
    // Signs out; a failing server sign-out still signs out here and is passed on afterwards.
    QCoro::Task<> logout();
    QCoro::Task<> deleteAccount();
    // Stops everything at once; the controller is not used afterwards.
    void dispose();

    // --- remembered and published folders ---
    QCoro::Task<QStringList> loadRememberedFolderPaths();
    QCoro::Task<> rememberFolderPath(QString path);
    QCoro::Task<> replaceRememberedFolderPath(QString oldPath, QString newPath);
    QCoro::Task<> removeRememberedFolder(SyncRootInfo root);
    // The form in which folder paths are compared: cleaned, case kept, no trailing "/" but for "/".
    static QString normalizedDesktopPath(const QString& path);
    QCoro::Task<> publishLocalRoot(SyncRootInfo root);
    QCoro::Task<> reconcileLocalSharedFolders();
    QCoro::Task<> publishDesktopProviderCapabilities(QList<SyncRootInfo> roots);
    QCoro::Task<> publishMobileBackupConfiguration(MobileBackupConfiguration configuration);
    static QString mobileBackupDestinationLabel(const MobileBackupConfiguration& configuration);

  signals:
    // The state changed; screens rebuild.
    void changed();
    // Internal: the remembered folder list is free again.
    void rememberedFoldersReleased();

  private:
    struct Life {
        bool ended = false;
    };

    void notifyListeners();
    void log(const QString& line) const;
    QString newDeviceId() const;
    QCoro::Task<> signOutLocally();
    QCoro::Task<> closePeerService();
    void closeFolderSync();
    void disposeMobileBackup();
    void startRepeating(QTimer& timer, std::chrono::milliseconds interval,
                        std::function<QCoro::Task<>()> run);
    // Starts a background step whose failure is ignored.
    void runInBackground(std::function<QCoro::Task<>()> step);
    void cancelSubscription(QMetaObject::Connection& subscription);
    void subscribeToPeerEvents(bool afterWake);
    QCoro::Task<QStringList> readRememberedFolderPaths();
    QCoro::Task<> writeRememberedFolderPaths(QStringList paths);
    QCoro::Task<> changeRememberedFolderPaths(std::function<bool(QStringList&)> change);
    QCoro::Task<> lockRememberedFolders();
    QCoro::Task<> waitForRememberedFolders();
    void unlockRememberedFolders();
    QSet<QString> normalizedSet(const QStringList& paths) const;
    QCoro::Task<QList<SyncRootInfo>> currentRoots();
    QCoro::Task<> refreshLanAuthorizationsIfPeer();

    RegistrationPrompt m_registrationPrompt;
    Options m_options;
    std::shared_ptr<Life> m_life = std::make_shared<Life>();
    std::unique_ptr<PelmarApiClient> m_api;
    DesktopSecureStorage m_storage;
    DeviceRepository m_deviceRepository;
    std::unique_ptr<SocialAuthCoordinator> m_socialAuth;

    std::optional<AuthSession> m_session;
    std::optional<QString> m_deviceId;
    std::shared_ptr<SyncCoreBridge> m_syncCore;
    std::unique_ptr<SessionPeerService> m_p2p;
    PeerFiles m_peerFiles;
    std::unique_ptr<SessionFolderSync> m_folderSync;
    std::unique_ptr<SessionMobileBackup> m_mobileBackup;
    QList<CloudDevice> m_devices;
    QList<SharedFolder> m_sharedFolders;
    std::optional<RelayUsage> m_relayUsage;
    bool m_busy = true;
    bool m_persistSession = true;
    QString m_lastDeviceFetchLine;
    bool m_deviceRegistrationApproved = false;
    int m_registrationAttempt = 0;
    bool m_rebuildingConnections = false;
    bool m_reconcilingDevices = false;
    bool m_rememberedFoldersLocked = false;
    QSet<QString> m_publishedBackupSources;

    QTimer m_networkRuntimeTimer;
    QTimer m_policyTimer;
    QTimer m_reconnectCheckTimer;
    QTimer m_approvalTimer;
    QTimer m_registrationRetryTimer;

    QMetaObject::Connection m_lanSubscription;
    QMetaObject::Connection m_registeredSubscription;
    QMetaObject::Connection m_catalogSubscription;
    QMetaObject::Connection m_removedSubscription;
    QMetaObject::Connection m_backupRequestSubscription;
    QMetaObject::Connection m_wakeSubscription;
};

}  // namespace pelmar
