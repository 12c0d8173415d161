// The remote file protocol over the peer link: the requesting side's "rpc_request" per attempt on a
// session of the right scope, replies whole or in chunks, time-outs and retries with a fresh
// connection, and the typed operations (roots, entries, sync batches, images); the answering side's
// checks of what a connection may ask, in which folder, with which rights handed to this PC's file
// provider, and how the reply goes back. It registers "rpc_request", "rpc_response" and
// "rpc_response_chunk" with the link and owns the pending requests.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/remote_entry.h"
#include "bridge/sync_core_records_replication.h"
#include "files/p2p_frames.h"
#include "peer/frame_handlers.h"
#include "peer/link_session.h"

namespace pelmar {

class DesktopP2pFileProvider;

class RemoteFileProtocol : public QObject {
    Q_OBJECT
  public:
    // Registers its frame types and its clean-up in `frames`; reaches peers through `sessions`;
    // answers with `provider` (none: this PC serves no files), which must outlive it.
    RemoteFileProtocol(FrameHandlers& frames, LinkSessionSource sessions, DesktopP2pFileProvider* provider,
                       QObject* parent = nullptr);
    ~RemoteFileProtocol() override;

    DesktopP2pFileProvider* provider() const { return m_provider; }
    const LinkSessionSource& sessions() const { return m_sessions; }
    // Replaces the peer sessions (tests that join two protocols without WebRTC).
    void useSessionSource(LinkSessionSource sessions) { m_sessions = std::move(sessions); }
    // How long a reply may take; the table of `responseTimeout` unless replaced (tests).
    void useRpcResponseTimeout(std::function<std::chrono::milliseconds(const QString&, bool)> timeout);

    static int requestMaxAttempts(const QString& operation, bool resilient);
    static std::chrono::milliseconds responseTimeout(const QString& operation, bool recursiveListing);
    static bool isSessionBoundOperation(const QString& operation);
    // "browse", "preview", "edit" or "download".
    static QString pendingOperation(const QString& operation);

    // One operation, retried with a fresh connection as its operation allows.
    QCoro::Task<QJsonObject> request(QString deviceId, QString operation, QJsonObject arguments,
                                     bool resilient = false);
    // One reply as one frame, as chunks with back-pressure, or as the 64 MB error; nothing once
    // the session or its channel is gone.
    static QCoro::Task<> sendRpcResponse(LinkSessionPointer session, QString id, std::optional<QJsonObject> result,
                                         std::optional<QString> error);
    void completeRpcResponse(const QJsonObject& frame);
    void acceptRpcResponseChunk(const LinkSessionPointer& session, const QJsonObject& frame);
    int pendingRpcCount() const { return static_cast<int>(m_pendingRpcs.size()); }

    QCoro::Task<QList<RemoteRoot>> listRoots(QString deviceId, bool resilient = false);
    QCoro::Task<QList<RemoteEntry>> listEntries(QString path, QString deviceId, bool recursive,
                                                QString rootId, bool includeLocation = false,
                                                bool resilient = false);
    QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId);
    // How many of the batch's first changes fit in one "SYNC_BATCH_PUSH" frame of at most
    // `p2p_frames::kRequestFrameLimit` bytes; 0 when not even the first one does.
    qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const;
    // The UTF-8 JSON text of one "rpc_request" frame, as it goes on the channel.
    static QByteArray rpcRequestFrame(const QString& requestId, const QString& operation,
                                      const QJsonObject& arguments);
    // The peer's root that a local root syncs with, asked once per device and root.
    QCoro::Task<QString> remoteSyncRoot(QString collectionId, QString rootId, QString deviceId);
    QCoro::Task<RemoteImagePayload> requestImage(RemoteEntry entry, QString deviceId, int quality, int height,
                                                 int width, QString rootId, RemoteImageRequestType type);
    QCoro::Task<> validateImageOriginal(RemoteEntry entry, QString deviceId, QString rootId);
    // The device's fingerprint manifest of this PC's root `rootId` (the device answers for the
    // replica it holds of it): "DUPLICATE_FINGERPRINT_REQUEST", the reply as the device sent it.
    QCoro::Task<QJsonObject> requestDuplicateFingerprints(QString deviceId, QString rootId);

    // Closes the device's session of that scope so that the next request opens a new one.
    QCoro::Task<> reconnectPeer(QString deviceId, std::optional<QString> scope);
    // Replaces the link's signaling socket, even a registered one; nothing without a link.
    QCoro::Task<> restartSignaling();

  private:
    struct PendingRpc;
    QCoro::Task<QJsonObject> requestOnce(QString deviceId, QString operation, QJsonObject arguments,
                                         bool resilient);
    QCoro::Task<> handleRpcRequest(LinkSessionPointer session, QJsonObject frame);
    void failRpc(const QString& requestId, const QString& message);
    // A session ended: the requests that went out on it fail with `error`, its reply buffers go.
    void endConnection(const QString& connectionId, const P2pException& error);

    DesktopP2pFileProvider* m_provider;
    LinkSessionSource m_sessions;
    std::function<std::chrono::milliseconds(const QString&, bool)> m_rpcTimeout;
    QHash<QString, std::shared_ptr<PendingRpc>> m_pendingRpcs;
    RpcResponseChunkAssembler m_rpcChunks;
    QHash<QString, QString> m_remoteSyncRoots;  // device id + ":" + local root id -> the peer's root
};

}  // namespace pelmar
