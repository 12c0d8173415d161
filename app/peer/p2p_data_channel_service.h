// The application's peer stack on one object, one per signed-in session: the signaling socket to the
// server with its registration, heartbeat and reconnect back-off, the device catalog and mobile
// backup events that arrive on it, and (as they are added) the peer sessions, the LAN service and
// the tables of the remote file protocol.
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
#include "files/p2p_file_session.h"
#include "files/p2p_file_transfers.h"
#include "files/p2p_frames.h"
#include "files/p2p_media_ranges.h"
#include "bridge/remote_entry.h"
#include "peer/lan_direct_service.h"
#include "peer/p2p_errors.h"
#include "api/api_records.h"
#include "api/relay_records.h"
#include "api/account.h"
#include "api/cloud_device.h"
#include "api/shared_folder.h"
#include "bridge/automatic_folder_sync_interfaces.h"
#include "bridge/sync_core_records_replication.h"
#include "files/remote_document_metadata.h"
#include "files/remote_text_metadata.h"
#include "files/video_stream.h"

class QWebSocket;

namespace pelmar {

class PelmarApiClient;
class DeviceKeyCoordinator;
class E2eeKeyManager;
class DesktopP2pFileProvider;  // the answering side's files, served over the file protocol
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

class P2pDataChannelService : public QObject, public AutomaticFolderSyncTransport {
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
                          DesktopP2pFileProvider* fileProvider, AuthSession session, DeviceKeys deviceKeys,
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

    // A new request id: epoch microseconds, "-", and a secure random integer below 2^32.
    static QString _id();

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
    // that applies now, then handed to `_handleSignal`.
    QCoro::Task<> _handleLanSignal(QJsonObject message);

    // What handles a session's frames (the file protocol); frames are dropped while none is set.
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

    QCoro::Task<SessionPointer> _ensureConnected(QString deviceId, std::optional<QString> folderPublicId,
                                                 std::chrono::milliseconds timeout = kConnectTimeout);
    QCoro::Task<SessionPointer> _ensureConnectedWithWake(QString deviceId,
                                                         std::optional<QString> folderPublicId,
                                                         QString wakeKind, QString operation, bool resilient);
    QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> folderPublicId);
    QCoro::Task<> _closeConnectionsForDevice(QString deviceId);
    QCoro::Task<> _invalidatePeerConnection(QString key, QString reason, bool reportFailure = true);
    QCoro::Task<> _createPeer(SessionPointer session, bool offerer);
    void _bindChannel(SessionPointer session, PeerDataChannel* channel);
    void _addRemoteCandidate(const SessionPointer& session, const QJsonObject& candidate);
    void _flushRemoteCandidates(const SessionPointer& session);
    QCoro::Task<> _reportConnectedPath(SessionPointer session);
    QCoro::Task<> _reportConnectionTimeout(SessionPointer session);
    QCoro::Task<> _reportWebTransfer(SessionPointer session, QString fileName, qint64 fileSize,
                                     bool succeeded, std::optional<QString> failureCode = std::nullopt);

    // ---- relays and the relay allowance
    static bool _isStunOnlyIceServer(const QJsonObject& server);
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy();
    struct MediaTransportStats {
        qint64 bytes = 0;
        bool relay = false;
    };
    MediaTransportStats mediaTransportStats(const QString& deviceId) const;
    // "lan_direct", "turn", "stun", "internet_direct" or "unknown".
    QString _selectedConnectionMethod(const P2pPeerSession& session) const;

    // The steps of signaling, used by the session and file-protocol layers.
    QCoro::Task<> _prepareServerSignaling();
    QCoro::Task<> _connectServerSignaling();
    void _scheduleSignalingReconnect();
    // Completes when the socket is open and registered; fails with "signaling_disconnected" when
    // `limit` passes or the service closes first.
    QCoro::Task<> _awaitSignalingReady(std::chrono::milliseconds limit);
    QCoro::Task<> _handleSignal(QJsonObject message);
    // Sends over the socket when it is open, else drops the message. Keys go out in the order they
    // were written.
    QCoro::Task<> _dispatchSignal(OrderedJson message);
    // Starts `_dispatchSignal` without waiting.
    void _sendSignal(OrderedJson message);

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
    QCoro::Task<QJsonObject> _deviceKey(QString peerDeviceId, std::optional<QString> folderPublicId);
    QCoro::Task<> _cacheAuthorization(QString peerDeviceId, std::optional<QString> folderPublicId,
                                      QJsonObject permissions);
    QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice> devices, QList<SharedFolder> sharedFolders,
                                           bool force = false);
    // The server's word that another device's key was revoked: that device's LAN grants go, then its
    // sessions close ("device_key_revoked"), even when the grants could not be removed. A message
    // without a device id fails (the chain logs it).
    QCoro::Task<> _handleDeviceKeyRevoked(QJsonObject message);
    // Caches the LAN grant for the peer of a connection the server delivered, with the permissions
    // it sent; started without waiting, a failure is logged. Without device keys there is nothing
    // to cache.
    QCoro::Task<> cacheConnectionGrant(QString peerDeviceId, std::optional<QString> folderPublicId,
                                       bool sameAccount, QJsonValue permissions);

    // --- the remote file protocol (files/p2p_file_answering.cpp, files/p2p_file_requests.cpp)
    using FileSession = std::shared_ptr<P2pFileSession>;
    // How the requesting side reaches a peer: a ready session for a device and folder scope (its
    // wake category and operation choose how long opening may take), and closing that scope's
    // session so that the next attempt opens a new one.
    struct FileSessionSource {
        std::function<QCoro::Task<FileSession>(QString deviceId, std::optional<QString> scope, QString wake,
                                               QString operation, bool resilient)>
            connect;
        std::function<QCoro::Task<>(QString deviceId, std::optional<QString> scope)> reconnect;
        // The session of that scope when one is open, without opening one.
        std::function<FileSession(QString deviceId, std::optional<QString> scope)> openSession = nullptr;
    };
    // Replaces the peer sessions below (tests that join two services without WebRTC).
    void useFileSessionSource(FileSessionSource source);
    // The file protocol's view of a peer session: its rights as they are now, its channel.
    FileSession _fileSessionOf(const SessionPointer& session);
    // A peer session ended: requests that went out on it fail with `error`.
    void _invalidateFileSessionOf(const SessionPointer& session, const P2pException& error);
    // How long a reply may take; the table of `p2pRpcResponseTimeout` unless replaced (tests).
    void useRpcResponseTimeout(std::function<std::chrono::milliseconds(const QString&, bool)> timeout);

    // Every frame of a session's data channel, in the dispatcher's order.
    QCoro::Task<> _handleDataMessage(FileSession session, QJsonObject frame);
    // One reply as one frame, as chunks with back-pressure, or as the 64 MB error; nothing once
    // the session or its channel is gone.
    QCoro::Task<> _sendRpcResponse(FileSession session, QString id, std::optional<QJsonObject> result,
                                   std::optional<QString> error);
    // The session layer ended a connection: its pending requests fail with `error`, its reply
    // buffers are dropped.
    void _invalidateFileConnection(const QString& connectionId, const P2pException& error);

    static int p2pRequestMaxAttempts(const QString& operation, bool resilient);
    static std::chrono::milliseconds p2pRpcResponseTimeout(const QString& operation, bool recursiveListing);
    static bool isP2pSessionBoundOperation(const QString& operation);
    // "browse", "preview", "edit" or "download".
    static QString _pendingOperation(const QString& operation);

    QCoro::Task<QJsonObject> _request(QString deviceId, QString operation, QJsonObject arguments,
                                      bool resilient = false);
    QCoro::Task<QJsonObject> _requestOnce(QString deviceId, QString operation, QJsonObject arguments,
                                          bool resilient);
    void _completeRpcResponse(const QJsonObject& frame);
    void _acceptRpcResponseChunk(const FileSession& session, const QJsonObject& frame);
    void _failRpc(const QString& requestId, const QString& message);
    int pendingRpcCount() const { return static_cast<int>(m_pendingRpcs.size()); }

    QCoro::Task<QList<RemoteRoot>> listRoots(QString deviceId, bool resilient = false);
    QCoro::Task<QList<RemoteEntry>> listEntries(QString path, QString deviceId, bool recursive,
                                                QString rootId, bool includeLocation = false,
                                                bool resilient = false);
    QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) override;
    // How many of the batch's first changes fit in one "SYNC_BATCH_PUSH" frame of at most
    // `p2p_frames::kRequestFrameLimit` bytes; 0 when not even the first one does.
    qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const override;
    // The UTF-8 JSON text of one "rpc_request" frame, as it goes on the channel.
    static QByteArray rpcRequestFrame(const QString& requestId, const QString& operation,
                                      const QJsonObject& arguments);
    QCoro::Task<QString> _remoteSyncRoot(QString collectionId, QString rootId, QString deviceId);
    QCoro::Task<RemoteImagePayload> requestImage(RemoteEntry entry, QString deviceId, int quality, int height,
                                                 int width, QString rootId, RemoteImageRequestType type);
    QCoro::Task<> validateImageOriginal(RemoteEntry entry, QString deviceId, QString rootId);

    // --- whole-file transfers (files/p2p_file_transfers_*.cpp)
    // The folder that holds "remote_downloads"; by default the application support folder.
    void useSupportFolder(QString folder) { m_supportFolder = std::move(folder); }
    QString downloadCacheFolder() const;
    // At start: makes the support and download folders the user's own, and removes the finished
    // downloads an earlier process left there (whoever fetched them has taken or lost them by now).
    // ".part" files stay, for their downloads to resume.
    void clearFinishedDownloads();
    // How transfers look up another device's keys; `_deviceKey` unless replaced (tests without a server).
    using PeerKeyLookup = std::function<QCoro::Task<QJsonObject>(QString, std::optional<QString>)>;
    void usePeerKeyLookup(PeerKeyLookup lookup) { m_peerKeyLookup = std::move(lookup); }
    // Waits of the transfers, shortened by tests that show a time-out.
    struct TransferLimits {
        std::chrono::milliseconds uploadReady{30'000};
        std::chrono::milliseconds uploadComplete{1'800'000};
        std::chrono::milliseconds downloadAttempt{43'200'000};
        std::chrono::milliseconds retryUnit{1'000};
    };
    void useTransferLimits(TransferLimits limits) { m_transferLimits = limits; }

    // Answering side.
    QCoro::Task<> _handleDownloadRequest(FileSession session, QJsonObject frame);
    QCoro::Task<> _serveDownload(FileSession session, QString id, QJsonObject arguments);
    QCoro::Task<> _handleUploadStart(FileSession session, QJsonObject frame);
    void _handleUploadChunk(FileSession session, const QJsonObject& frame);
    QCoro::Task<> _handleUploadEnd(FileSession session, QJsonObject frame);
    int openUploadSinkCount() const { return int(m_uploadSinks.size()); }

    // Requesting side. Answers count only on the connection their transfer went out on.
    QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId);
    QCoro::Task<QString> downloadExternalEdit(RemoteEntry entry, QString deviceId, QString rootId);
    QCoro::Task<QString> downloadSyncContent(QString collectionId, QString deviceId,
                                             SyncContentRequestInfo request, QString rootId) override;
    QCoro::Task<QString> _download(RemoteEntry entry, QString deviceId, QString purpose, QString rootId);
    QCoro::Task<bool> _recoverBetweenTransferAttempts(QString deviceId, QString rootId,
                                                      std::exception_ptr failure, int attempt);
    // Up to four attempts of one transfer, the connection recovered between them; a failure that
    // `retryable` refuses, the fourth, or one after the service ended is the caller's. The log names
    // the transfer by `tag` and `subject`.
    template <typename T>
    QCoro::Task<T> _retryTransfer(QString deviceId, QString rootId, std::function<QCoro::Task<T>()> attempt,
                                  bool (*retryable)(const std::exception_ptr&), QString tag, QString subject);
    QCoro::Task<QString> _downloadAttempt(RemoteEntry entry, QString deviceId, QString purpose,
                                          QString rootId);
    QCoro::Task<QJsonObject> upload(qint64 dateTakenMs, QString fileName, QString localPath, QString deviceId,
                                    QString relativeDirectory, QString rootId,
                                    QJsonObject extraArguments = {});
    QCoro::Task<QJsonObject> _uploadAttempt(qint64 dateTakenMs, QJsonObject arguments, QString fileName,
                                            QString localPath, QString deviceId, QString relativeDirectory,
                                            QString rootId);
    QCoro::Task<QString> saveText(QString expectedVersion, QString fileId, QString jobId, QString deviceId,
                                  QString rootId, QString localPath);
    QCoro::Task<QString> saveExternalEdit(QString expectedVersion, QString fileId, QString localPath,
                                          QString deviceId, QString rootId, QString jobId);
    QCoro::Task<> uploadExternalConflictCopy(QString remotePath, QString localPath, QString deviceId,
                                             QString rootId);
    void _applyDownloadFrame(const QString& connectionId, const QJsonObject& frame);
    QCoro::Task<> _applyDownloadStart(QString connectionId, QJsonObject frame);
    void _applyUploadAnswer(const QString& connectionId, const QJsonObject& frame);

    // --- byte ranges of media, documents and text (files/p2p_media_range_serving.cpp answers them,
    // files/p2p_media_requests.cpp asks for them)
    // Answering side: every range request joins one queue for all peers; at most four are served
    // at once, highest priority first.
    void _enqueueMediaRange(FileSession session, QJsonObject frame);
    void _drainMediaRangeQueue();
    QCoro::Task<> _serveMediaRange(FileSession session, QJsonObject frame);
    // One frame, or "MEDIA_RANGE_RESPONSE_CHUNK" frames with back-pressure; nothing once the session
    // or its channel is gone.
    QCoro::Task<> _sendMediaRangeResponse(FileSession session, QJsonObject frame);
    // "MEDIA_SESSION_CLOSE", "VIDEO_SESSION_STOP", "DOCUMENT_SESSION_CLOSE", "TEXT_SESSION_CLOSE": only
    // a session that this connection opened is closed.
    void _handleMediaSessionClose(const FileSession& session, const QJsonObject& frame);
    // How the bytes of a range are read (tests hold reads back with their own); by default one
    // open, seek and read of the file.
    using MediaRangeReader =
        std::function<QCoro::Task<QByteArray>(QString path, qint64 offset, qint64 length)>;
    void useMediaRangeReader(MediaRangeReader reader) { m_rangeReader = std::move(reader); }
    int mediaRangesInFlight() const { return m_rangesInFlight; }
    int queuedMediaRanges() const { return m_rangeQueue.size(); }
    int cachedMediaRangeReplies() const { return m_rangeReplies.size(); }

    // Requesting side: the operations of players, viewers and the text editor.
    QCoro::Task<RemoteMediaMetadata> openMediaSession(RemoteEntry entry, QString deviceId, QString rootId,
                                                      QString sessionId);
    QCoro::Task<RemoteMediaMetadata> requestMediaMetadata(RemoteEntry entry, QString deviceId, QString rootId,
                                                          QString sessionId);
    QCoro::Task<MediaRangeResponse> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                      QString deviceId, QString rootId, qint64 sequence,
                                                      QString sessionId);
    QCoro::Task<> closeMediaSession(QString deviceId, QString sessionId);
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                       QString sessionId);
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64> audioTrack,
                                                 std::chrono::microseconds duration, RemoteEntry entry,
                                                 QString deviceId, VideoQuality quality, QString rootId,
                                                 QString sessionId, std::chrono::microseconds startPosition);
    QCoro::Task<> stopVideoTranscode(QString deviceId, QString rootId, QString sessionId);
    QCoro::Task<QByteArray> requestVideoSegment(QString name, QString deviceId, QString rootId,
                                                QString sessionId);
    QCoro::Task<MediaRangeResponse> requestVideoRange(
        RemoteEntry entry, qint64 length, qint64 offset, QString deviceId, QString rootId, qint64 sequence,
        QString sessionId, std::optional<int> priority = p2p_ranges::kVideoPriority);
    QCoro::Task<> closeVideoSession(QString deviceId, QString rootId, QString sessionId);
    QCoro::Task<RemoteDocumentMetadata> requestDocumentProbe(bool canDownload, bool canPrint,
                                                             RemoteEntry entry, QString deviceId,
                                                             QString rootId, QString sessionId);
    QCoro::Task<DocumentConversionStatus> startDocumentConversion(RemoteEntry entry, QString jobId,
                                                                  QString deviceId, QString rootId,
                                                                  QString sessionId);
    QCoro::Task<DocumentConversionStatus> documentConversionStatus(QString jobId, QString deviceId);
    QCoro::Task<> cancelDocumentConversion(QString jobId, QString deviceId);
    QCoro::Task<MediaRangeResponse> requestDocumentRange(RemoteEntry entry, qint64 length, qint64 offset,
                                                         QString deviceId, QString rootId, qint64 sequence,
                                                         QString sessionId);
    QCoro::Task<> closeDocumentSession(QString deviceId, QString sessionId);
    QCoro::Task<RemoteTextMetadata> requestTextProbe(RemoteEntry entry, QString deviceId, QString rootId,
                                                     QString sessionId);
    QCoro::Task<MediaRangeResponse> requestTextRange(QString fileId, std::optional<QString> fileVersion,
                                                     qint64 length, qint64 offset, QString deviceId,
                                                     QString rootId, qint64 sequence, QString sessionId);
    QCoro::Task<> closeTextSession(QString deviceId, QString sessionId);

    // Replies to range requests, as the receiver hands them on.
    void _completeMediaRangeResponse(const FileSession& session, const QJsonObject& frame);
    void _acceptMediaRangeResponseChunk(const FileSession& session, const QJsonObject& frame);
    // How long a range request waits for its reply (20 s unless a test shortens it).
    void useMediaRangeWait(std::chrono::milliseconds wait) { m_rangeWait = wait; }
    int pendingMediaRangeCount() const { return static_cast<int>(m_pendingRanges.size()); }

  signals:
    // The download-progress stream.
    void downloadProgress(const pelmar::RemoteDownloadProgress& progress);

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
    void _handleSocketClosed(QWebSocket* socket);
    QCoro::Task<> runReconnectTimer();
    QCoro::Task<> _ensureSignalingConnectedOnce(bool force, std::shared_ptr<P2pCompletion> attempt);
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

    // Held in the order the service declares its state; the API client, the session, the file
    // provider and the callback belong to the session controller.
    PelmarApiClient& m_api;
    AuthSession m_session;
    QString m_deviceId;
    DesktopP2pFileProvider* m_fileProvider;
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
    FrameObserver m_frameObserver;
    std::shared_ptr<E2eeKeyManager> m_keyManager;
    std::shared_ptr<DeviceKeyCoordinator> m_keyCoordinator;
    std::optional<LanTestSetting> m_lanTestSetting;
    std::unique_ptr<LanDirectService> m_lan;

    // The remote file protocol's tables.
    struct PendingRpc;
    QCoro::Task<> _handleRpcRequest(FileSession session, QJsonObject frame);
    FileSessionSource m_fileSessions;
    std::function<std::chrono::milliseconds(const QString&, bool)> m_rpcTimeout;
    QHash<QString, std::shared_ptr<PendingRpc>> m_pendingRpcs;
    RpcResponseChunkAssembler m_rpcChunks;
    QHash<QString, QString> m_remoteSyncRoots;  // device id + ":" + local root id -> the peer's root

    // The transfers' tables.
    void _endTransfersOfConnection(const QString& connectionId, const P2pException& error);
    QCoro::Task<FileSession> _transferSession(QString deviceId, QString rootId, QString wake,
                                              QString operation);
    QCoro::Task<QJsonObject> _transferPeerKey(QString deviceId, QString rootId);
    QString m_supportFolder;
    PeerKeyLookup m_peerKeyLookup;
    TransferLimits m_transferLimits;
    QHash<QString, std::shared_ptr<P2pUploadSink>> m_uploadSinks;
    QHash<QString, std::shared_ptr<P2pDownloadSink>> m_downloadSinks;
    QHash<QString, std::shared_ptr<P2pUploadSource>> m_uploadSources;
    struct DownloadFlight;
    QHash<QString, std::shared_ptr<DownloadFlight>> m_downloadFlights;  // cache name -> attempt in flight

    // Byte ranges: the answering side's queue and replies, the requesting side's waiting requests.
    struct PendingRange;
    enum class RangeKind { media, video, document, text };
    QCoro::Task<MediaRangeResponse> requestRange(RangeKind kind, QString fileId,
                                                 std::optional<QString> fileVersion, qint64 length,
                                                 qint64 offset, QString deviceId, QString rootId,
                                                 qint64 sequence, QString sessionId,
                                                 std::optional<int> priority);
    QCoro::Task<MediaRangeResponse> awaitRange(std::shared_ptr<PendingRange> pending);
    QCoro::Task<> runMediaRange(PrioritizedMediaRequest request);
    // The open session of a device and folder, without opening one.
    FileSession openFileSession(const QString& deviceId, const QString& rootId);
    void sendSessionClose(const QString& type, const QString& deviceId, const QString& rootId,
                          const QString& sessionId);
    // A connection ended: its waiting ranges fail with `error`, its chunk buffers and kept replies go.
    void _invalidateMediaRanges(const QString& connectionId, const P2pException& error);
    void rememberMediaSessionRoot(const QString& deviceId, const QString& sessionId, const QString& rootId);
    MediaRangeQueue m_rangeQueue;
    int m_rangesInFlight = 0;
    MediaRangeReplyCache m_rangeReplies;
    MediaRangeReader m_rangeReader;
    QHash<QString, std::shared_ptr<PendingRange>> m_pendingRanges;  // "session_id:sequence"
    MediaRangeChunkAssembler m_rangeChunks;
    QHash<QString, QString> m_mediaSessionRoots;  // device id + ":" + session id -> root it was opened in
    std::chrono::milliseconds m_rangeWait = p2p_ranges::kRangeWait;
};

}  // namespace pelmar

Q_DECLARE_METATYPE(pelmar::DeviceCatalogEvent)
Q_DECLARE_METATYPE(pelmar::RemoteDownloadProgress)
