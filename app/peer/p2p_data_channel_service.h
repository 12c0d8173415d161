// The application's peer link, one per signed-in session: the signaling socket to the server with its
// registration, heartbeat and reconnect back-off, the device catalog and mobile backup events that
// arrive on it, the peer sessions over WebRTC and LAN, and this device's keys. The protocols above it
// (app/files/) see a session as a `LinkSession`, reach sessions through `sessionSource`, and register
// the frame types they handle and their clean-up for an ended session; the link knows none of them.
//
// The session controller builds the service after this device's registration succeeded, starts it,
// listens to its signals and closes it at sign-out and before every rebuild after a wake. A closed
// service is never started again; a new one is built instead.
//
// Everything runs on the Qt event loop. Single-flight flags and shared in-flight attempts take the
// place of locks; socket messages are handled strictly one after another in arrival order.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "common/ordered_json.h"
#include "common/timestamp.h"
#include "peer/frame_handlers.h"
#include "peer/lan_direct_service.h"
#include "peer/link_session.h"
#include "peer/p2p_errors.h"
#include "api/api_records.h"
#include "api/relay_records.h"
#include "api/account.h"
#include "api/cloud_device.h"
#include "api/shared_folder.h"

class QWebSocket;

namespace pelmar {

class PelmarApiClient;
class DeviceKeyCoordinator;
class E2eeKeyManager;
class PeerLink;
class PeerDataChannel;

// One outcome that any number of coroutines wait for: an attempt in flight, an acknowledgement.
class P2pCompletion : public QObject {
    Q_OBJECT
  public:
    bool isDone() const { return m_done; }
    bool value() const { return m_value; }
    // The first call counts; later ones do nothing.
    void complete(bool value = true);

    // Waits until complete; false when `limit` passed first.
    static QCoro::Task<bool> wait(std::shared_ptr<P2pCompletion> completion,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

  signals:
    void finished();

  private:
    bool m_done = false;
    bool m_value = false;
};

// The twelve frame types that are handled as they arrive instead of in their session's order.
bool shouldDispatchP2pMessageConcurrently(const std::optional<QString>& type);

// The order in which one session's frames are handled: the concurrent types run at once, every
// other frame runs after all earlier chained frames of the session have finished.
class P2pMessageDispatcher {
  public:
    using Handler = std::function<QCoro::Task<>()>;
    using ErrorAction = std::function<void(std::exception_ptr)>;

    void dispatch(Handler handler, const std::optional<QString>& type, ErrorAction onError);
    // Frames chained and not yet finished.
    int pending() const { return int(m_chain.size()) + (m_running ? 1 : 0); }

  private:
    static QCoro::Task<> runOne(Handler handler, ErrorAction onError);
    QCoro::Task<> drain();

    QList<std::pair<Handler, ErrorAction>> m_chain;
    bool m_running = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  public:
    ~P2pMessageDispatcher() { *m_alive = false; }
};

// One peer connection with its data channel to another device or a browser. (The leading
// underscore of its design name is left out: C++ reserves such names.)
struct P2pPeerSession {
    P2pPeerSession(std::optional<QString> folderScope, QString peerDeviceId,
                   std::optional<QString> connectionId = std::nullopt,
                   std::optional<QString> webSessionId = std::nullopt, bool webShare = false);
    ~P2pPeerSession();

    // Takes the flags, quota and extensions of a permissions object; a value that is not an
    // object changes nothing. A known key with a value of another type fails with FormatError.
    void applyPermissions(const QJsonValue& permissions);

    QString peerDeviceId;
    std::optional<QString> folderScope;
    bool webShare = false;
    std::optional<QString> webSessionId;
    std::optional<QString> connectionId;
    bool canView = false;
    bool canDownload = false;
    bool canPrint = false;
    bool canEdit = false;
    bool canUpload = false;
    bool canRename = false;
    bool canMove = false;
    bool canDelete = false;
    bool sameAccount = false;
    bool active = true;
    bool closed = false;
    bool disconnected = false;
    bool channelOpen = false;
    bool lan = false;
    bool stateReported = false;
    std::optional<qint64> uploadQuotaBytes;
    std::optional<qint64> maxFileSizeBytes;
    qint64 uploadedBytes = 0;
    QSet<QString> allowedExtensions;
    std::unique_ptr<PeerLink> peer;
    QPointer<PeerDataChannel> channel;
    std::unique_ptr<QTimer> graceTimer;
    QList<QJsonObject> queuedCandidates;
    QSet<QString> mediaSessionIds;
    // Completes true when the channel opened, false with `openingFailure` when the opening failed.
    std::shared_ptr<P2pCompletion> opening = std::make_shared<P2pCompletion>();
    std::exception_ptr openingFailure;
    P2pMessageDispatcher dispatcher;

    void failOpening(std::exception_ptr failure);
};

class P2pDataChannelService : public QObject {
    Q_OBJECT
  public:
    // Makes sure this device is registered with the server (the session controller's own
    // registration of this device).
    using RegisterDeviceCallback = std::function<QCoro::Task<>()>;

    // What the service needs of this device's end-to-end key manager: load or create the identity,
    // and do that and register the keys with the server (which fails with the server's 404 when the
    // server no longer knows the device as the account's).
    struct DeviceKeys {
        std::function<QCoro::Task<>()> initialize;
        std::function<QCoro::Task<>()> initializeAndRegister;
    };

    static constexpr std::chrono::milliseconds kRegistrationTimeout{10'000};
    static constexpr std::chrono::milliseconds kStartReadyLimit{10'000};
    static constexpr std::chrono::milliseconds kRequestReadyLimit{5'000};
    static constexpr std::chrono::milliseconds kLogoutAckLimit{2'000};
    static constexpr std::chrono::seconds kDefaultHeartbeatInterval{20};
    // A server-given interval above this would overflow the timer; an hour keeps the socket alive.
    static constexpr std::chrono::seconds kMaxHeartbeatInterval{3600};

    P2pDataChannelService(PelmarApiClient& apiClient, QString deviceId, RegisterDeviceCallback registerDevice,
                          AuthSession session, DeviceKeys deviceKeys,
                          QObject* parent = nullptr);
    ~P2pDataChannelService() override;

    // Initialises the key manager (its failure is `start`'s only failure), then makes the first
    // signaling attempt and waits up to 10 s for the registration; a failed or slow attempt is
    // logged and left to the reconnect back-off.
    QCoro::Task<> start();
    // Stops reconnecting, cancels the timers, closes the socket and ends every signal for good.
    QCoro::Task<> close();
    // Tells the server that this device signs out and waits at most 2 s for its acknowledgement;
    // returns at once without an open socket. A missing acknowledgement is no error.
    QCoro::Task<> logoutDevice();

    // Completes when a connection attempt has ended; never fails (failures schedule a reconnect).
    // Callers share one attempt in flight. `forceReconnect` replaces even a registered socket.
    QCoro::Task<> ensureSignalingConnected(bool forceReconnect = false);

    const QString& deviceId() const { return m_deviceId; }
    // The socket is open and the server confirmed this device's registration on it.
    bool isSignalingRegistered() const { return m_registered; }
    // The socket is open, registered or not.
    bool isSignalingOpen() const { return socketOpen(); }
    bool isClosed() const { return m_closed; }
    // The API address with "ws"/"wss" and "/ws/signaling" added to its path.
    QUrl signalingUrl() const;
    const QList<QJsonObject>& iceServers() const { return m_iceServers; }
    const RelayPlaybackPolicy& relayPlaybackPolicy() const { return m_relayPolicy; }
    std::optional<Timestamp> lastIceConfigurationFetch() const { return m_lastIceFetch; }
    // The period of the running heartbeat; none while no heartbeat runs.
    std::optional<std::chrono::milliseconds> heartbeatInterval() const;


    // ---- peer sessions
    using SessionPointer = std::shared_ptr<P2pPeerSession>;
    static constexpr std::chrono::milliseconds kConnectTimeout{25'000};
    static constexpr std::chrono::milliseconds kDisconnectedGrace{2'000};
    static constexpr std::chrono::seconds kWakeInterval{300};
    static constexpr std::chrono::seconds kPolicyFreshness{30};
    static inline const QString kChannelLabel = QStringLiteral("pelmar-files");
    static inline const QString kChannelProtocol = QStringLiteral("pelmar-file-v1");

    // Settings for tests only, unset in the product: the ICE local addresses (ICE skips loopback
    // otherwise) and relayed pairs only.
    struct PeerLinkTestOptions {
        QStringList iceLocalAddresses;
        bool relayOnly = false;
    };
    void setPeerLinkTestOptions(PeerLinkTestOptions options) { m_peerLinkTestOptions = std::move(options); }

    // ---- LAN discovery and links
    static constexpr std::chrono::milliseconds kLanAttemptLimit{1'800};
    // A setting for tests only, unset in the product: LAN discovery off, or pinned as the options
    // say. Unset, the environment variable PELMAR_TEST_LAN may say the same ("off", or interface
    // names joined by ","), so that test programs never announce on the machine's network.
    enum class LanMode { Off, Pinned };
    struct LanTestSetting {
        LanMode mode = LanMode::Off;
        LanDirectService::TestOptions options;
        // Test programs whose processes start data channels on a loaded machine: more time for the
        // LAN attempt than kLanAttemptLimit; unset, that limit holds.
        std::optional<std::chrono::milliseconds> attemptLimit = std::nullopt;
    };
    void setLanTestSetting(LanTestSetting setting) { m_lanTestSetting = std::move(setting); }
    // The LAN service while discovery runs; none when it failed to start or is off.
    LanDirectService* lanService() const { return m_lan.get(); }
    // The LAN-visible devices; empty without LAN discovery.
    QSet<QString> lanPeerDeviceIds() const;
    // A message that a LAN link received, marked with its peer and folder: checked against the grant
    // that applies now, then handed to `handleSignal`.
    QCoro::Task<> handleLanSignal(QJsonObject message);

    // ---- what the protocols above the link use
    // The protocols register the frame types they handle and their clean-up for a session that
    // ended; every frame of a session goes to its type's handler, every ended session to each
    // clean-up in turn.
    void registerFrameHandler(const QStringList& types, FrameHandlers::Handler handler);
    void registerSessionEndHandler(FrameHandlers::SessionEndHandler handler);
    FrameHandlers& frameHandlers() { return m_frames; }
    // A ready session to a device in a folder scope (none: the whole device), opened when there is
    // none; its wake category and operation choose how long opening may take.
    QCoro::Task<LinkSessionPointer> ensureSession(QString deviceId, std::optional<QString> scope, QString wake,
                                                  QString operation, bool resilient);
    // The same and the rest of the link's session operations, for a protocol's requesting side.
    LinkSessionSource sessionSource();
    // What a protocol sees of a peer session: its rights as they are now, its channel (through which
    // `send` goes).
    LinkSessionPointer viewOf(const SessionPointer& session);

    // Replaces the frame table (tests that watch a session's frames themselves).
    using DataMessageHandler = std::function<QCoro::Task<>(SessionPointer session, QJsonObject frame)>;
    void setDataMessageHandler(DataMessageHandler handler) { m_dataMessageHandler = std::move(handler); }
    // Sees the text of every data-channel frame as it arrives (before it is handled) and as it is
    // sent; for the frame logs of test tools, unset in the product.
    using FrameObserver =
        std::function<void(const P2pPeerSession& session, bool outgoing, const QString& text)>;
    void setFrameObserver(FrameObserver observer) { m_frameObserver = std::move(observer); }

    // The session table in its order: key and session.
    const QList<std::pair<QString, SessionPointer>>& sessions() const { return m_sessions; }
    SessionPointer sessionAt(const QString& key) const;

    QCoro::Task<SessionPointer> ensureConnected(QString deviceId, std::optional<QString> folderPublicId,
                                                 std::chrono::milliseconds timeout = kConnectTimeout);
    QCoro::Task<SessionPointer> ensureConnectedWithWake(QString deviceId,
                                                         std::optional<QString> folderPublicId,
                                                         QString wakeKind, QString operation, bool resilient);
    QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> folderPublicId);
    QCoro::Task<> closeConnectionsForDevice(QString deviceId);
    QCoro::Task<> invalidatePeerConnection(QString key, QString reason, bool reportFailure = true);
    QCoro::Task<> createPeer(SessionPointer session, bool offerer);
    void bindChannel(SessionPointer session, PeerDataChannel* channel);
    void addRemoteCandidate(const SessionPointer& session, const QJsonObject& candidate);
    void flushRemoteCandidates(const SessionPointer& session);
    QCoro::Task<> reportConnectedPath(SessionPointer session);
    QCoro::Task<> reportConnectionTimeout(SessionPointer session);
    QCoro::Task<> reportWebTransfer(SessionPointer session, QString fileName, qint64 fileSize,
                                     bool succeeded, std::optional<QString> failureCode = std::nullopt);

    // ---- relays and the relay allowance
    static bool isStunOnlyIceServer(const QJsonObject& server);
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy();
    struct MediaTransportStats {
        qint64 bytes = 0;
        bool relay = false;
    };
    MediaTransportStats mediaTransportStats(const QString& deviceId) const;
    // "lan_direct", "turn", "stun", "internet_direct" or "unknown".
    QString selectedConnectionMethod(const P2pPeerSession& session) const;

    // The steps of signaling, used by the session and file-protocol layers.
    QCoro::Task<> prepareServerSignaling();
    QCoro::Task<> connectServerSignaling();
    void scheduleSignalingReconnect();
    // Completes when the socket is open and registered; fails with "signaling_disconnected" when
    // `limit` passes or the service closes first.
    QCoro::Task<> awaitSignalingReady(std::chrono::milliseconds limit);
    QCoro::Task<> handleSignal(QJsonObject message);
    // Sends over the socket when it is open, else drops the message. Keys go out in the order they
    // were written.
    QCoro::Task<> dispatchSignal(OrderedJson message);
    // Starts `dispatchSignal` without waiting.
    void sendSignal(OrderedJson message);

    // --- this device's end-to-end keys (p2p_data_channel_service_keys.cpp)
    // Hands the service this device's key manager before `start`: the service then initialises and
    // registers the keys through it (unless other device-key steps were given at construction) and
    // answers the members below with it, its own API client, device id and session.
    void useKeyManager(std::shared_ptr<E2eeKeyManager> keys);
    E2eeKeyManager* keyManager() const { return m_keyManager.get(); }
    QCoro::Task<QList<QJsonObject>> listPendingDeviceApprovals();
    QCoro::Task<> approveDevice(QJsonObject request);
    // The pending requests with their check, and the approval of one a person confirmed.
    QCoro::Task<QList<PendingDeviceApproval>> checkPendingDeviceApprovals();
    QCoro::Task<> approveCheckedDevice(QJsonObject request);
    QCoro::Task<int> approvePendingSameAccountDevices();
    QCoro::Task<> revokeDevice(QString deviceId);
    QCoro::Task<QString> createRecoveryKey();
    QCoro::Task<QJsonObject> deviceKey(QString peerDeviceId, std::optional<QString> folderPublicId);
    QCoro::Task<> cacheAuthorization(QString peerDeviceId, std::optional<QString> folderPublicId,
                                      QJsonObject permissions);
    QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice> devices, QList<SharedFolder> sharedFolders,
                                           bool force = false);
    // The server's word that another device's key was revoked: that device's LAN grants go, then its
    // sessions close ("device_key_revoked"), even when the grants could not be removed. A message
    // without a device id fails (the chain logs it).
    QCoro::Task<> handleDeviceKeyRevoked(QJsonObject message);
    // Caches the LAN grant for the peer of a connection the server delivered, with the permissions
    // it sent; started without waiting, a failure is logged. Without device keys there is nothing
    // to cache.
    QCoro::Task<> cacheConnectionGrant(QString peerDeviceId, std::optional<QString> folderPublicId,
                                       bool sameAccount, QJsonValue permissions);

  signals:
    // The registration was confirmed, the server announced a catalog change or a device waiting for
    // approval, or a catalog message could not be read: listeners refresh devices and approvals.
    void signalingRegisteredEvents();
    // "DEVICE_ADDED", "DEVICE_ONLINE", "DEVICE_OFFLINE", "DEVICE_UPDATED", "DEVICE_REMOVED" of every
    // other device.
    void deviceCatalogEvents(const pelmar::DeviceCatalogEvent& event);
    // A catalog message named this device: the service stopped reconnecting for good.
    void currentDeviceRemovedEvents();
    // Another device asked this PC for a mobile backup.
    void mobileBackupRequestEvents(const QString& fromDeviceId);
    // The LAN-visible devices (only while LAN discovery runs).
    void lanPeerEvents(const QSet<QString>& deviceIds);
    // `isSignalingRegistered` changed: the device is reachable through the server, or no longer.
    void signalingRegisteredChanged(bool registered);

  private:
    bool socketOpen() const;
    void setRegistered(bool registered);
    QByteArray bearerToken() const;
    void receiveFrame(QWebSocket* socket, const QString& text);
    QCoro::Task<> drainSignals();
    QCoro::Task<> startLan();
    void handleSocketClosed(QWebSocket* socket);
    QCoro::Task<> runReconnectTimer();
    QCoro::Task<> ensureSignalingConnectedOnce(bool force, std::shared_ptr<P2pCompletion> attempt);
    void handleRegistered(const QJsonObject& message);
    void handleCatalogEvent(const QJsonObject& message);
    QCoro::Task<> handleError(QJsonObject message);
    void sendHeartbeat();
    void log(const QString& line) const;
    // Session handling of the signaling messages.
    QCoro::Task<> handleConnectionRequestAck(QJsonObject message);
    QCoro::Task<> handleConnectionRequested(QJsonObject message);
    QCoro::Task<> handleConnectionAccept(QJsonObject message);
    QCoro::Task<> handleOffer(QJsonObject message, bool web);
    QCoro::Task<> handleAnswer(QJsonObject message);
    void handleRemoteCandidate(const QJsonObject& message, bool web);
    QCoro::Task<> handleWebShareRequested(QJsonObject message);
    QCoro::Task<> handleShareChange(QJsonObject message, QString reason);
    // The session of a LAN- or server-delivered set-up message, when the message may act on it.
    SessionPointer sessionForSignal(const QJsonObject& message, const QString& key) const;
    void failOpeningSessions(const QString& code, const QString& message, bool lanToo);
    void endFolderSessionsAfterSocketLoss();
    QCoro::Task<> closeSessionsForShutdown();
    void storeSession(const QString& key, SessionPointer session);
    SessionPointer takeSession(const QString& key);
    void sendStateReport(const P2pPeerSession& session, const QString& state, const QString& method,
                         std::optional<QString> failureCode = std::nullopt,
                         std::optional<QString> failureDetail = std::nullopt);
    QCoro::Task<> closeTransports(SessionPointer session);
    QCoro::Task<> dispatchFrame(SessionPointer session, QString text);

    // Held in the order the service declares its state; the API client, the session and the
    // callback belong to the session controller.
    PelmarApiClient& m_api;
    AuthSession m_session;
    QString m_deviceId;
    RegisterDeviceCallback m_registerDevice;
    DeviceKeys m_deviceKeys;
    QPointer<QWebSocket> m_socket;
    QList<QJsonObject> m_signalQueue;  // the handling chain: messages wait here in arrival order
    bool m_draining = false;
    QTimer m_heartbeatTimer;
    QTimer m_registrationTimer;
    QPointer<QWebSocket> m_registrationSocket;
    QTimer m_reconnectTimer;
    int m_reconnectAttempt = 0;
    bool m_reconnectRunning = false;
    bool m_connecting = false;
    std::shared_ptr<P2pCompletion> m_connectionAttempt;
    std::shared_ptr<P2pCompletion> m_logoutAck;
    QHash<QString, std::shared_ptr<P2pCompletion>> m_mobileBackupAcks;
    QList<QJsonObject> m_iceServers;
    RelayPlaybackPolicy m_relayPolicy;
    std::optional<Timestamp> m_lastIceFetch;
    bool m_closed = false;
    bool m_registered = false;
    bool m_signalsClosed = false;  // set by `close`; the closed flag alone may come from the server
    QList<std::pair<QString, SessionPointer>> m_sessions;
    QHash<QString, Timestamp> m_wakeRequests;  // device:folder:kind -> when the last wake was asked
    std::shared_ptr<P2pCompletion> m_policyRefresh;
    PeerLinkTestOptions m_peerLinkTestOptions;
    DataMessageHandler m_dataMessageHandler;
    FrameHandlers m_frames;
    FrameObserver m_frameObserver;
    std::shared_ptr<E2eeKeyManager> m_keyManager;
    std::shared_ptr<DeviceKeyCoordinator> m_keyCoordinator;
    std::optional<LanTestSetting> m_lanTestSetting;
    std::unique_ptr<LanDirectService> m_lan;
};

}  // namespace pelmar

Q_DECLARE_METATYPE(pelmar::DeviceCatalogEvent)
