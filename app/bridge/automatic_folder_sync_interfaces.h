// What the automatic folder sync needs of the sync core and of the peer link, as two narrow
// interfaces: the cycle can then be built and tested without the library or the network.
// `SyncCoreBridge` implements the first, `P2pDataChannelService` the second.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/sync_core_records.h"
#include "bridge/sync_core_records_replication.h"

namespace pelmar {

// The most changes one sync batch holds.
inline constexpr qint64 kMaxSyncBatchChanges = 256;

// The sync core operations the folder sync calls; each is synchronous and throws what the library
// reported.
class AutomaticFolderSyncCore {
  public:
    virtual ~AutomaticFolderSyncCore() = default;

    virtual QList<SyncRootInfo> listRoots() const = 0;
    // The action "getSyncStatus"; fails for a root that has no replication collection yet.
    virtual DeviceSyncStatusInfo getDeviceSyncStatus(const QString& rootId) const = 0;
    virtual DeviceSyncStatusInfo configureSync(const QString& rootId, const QString& collectionId,
                                               const QString& localDeviceId) const = 0;
    virtual WatcherStatusInfo startWatcher(const QString& rootId) const = 0;
    virtual SyncRootConfiguration getRootConfiguration(const QString& rootId) const = 0;
    // At most `maxChanges` (and never more than 256) changes that the peer has not acknowledged yet,
    // the oldest first: a smaller limit gives the first changes of the larger batch or fewer.
    virtual SyncBatchInfo createSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                          qint64 maxChanges) const = 0;
    virtual void acknowledgeSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                      qint64 throughSequence) const = 0;
    virtual QList<SyncContentRequestInfo> listSyncContentRequests(
        const QString& rootId, const QStringList& onlineDeviceIds) const = 0;
    // Hands a staged file to the core, which places it (or keeps it as a conflict copy).
    virtual void completeSyncContentRequest(const QString& rootId, const QString& contentRequestId,
                                            const QString& stagedPath) const = 0;
    // The newest sequence in the root's change log (local changes and those other devices sent), to
    // notice that it grew without building a batch; none when the core cannot tell.
    virtual std::optional<qint64> changeLogHead(const QString& rootId) const {
        Q_UNUSED(rootId);
        return std::nullopt;
    }

  protected:
    AutomaticFolderSyncCore() = default;
    AutomaticFolderSyncCore(const AutomaticFolderSyncCore&) = default;
    AutomaticFolderSyncCore& operator=(const AutomaticFolderSyncCore&) = default;
};

// The peer operations the folder sync calls, each a request to one of the account's devices.
class AutomaticFolderSyncTransport {
  public:
    virtual ~AutomaticFolderSyncTransport() = default;

    // Offers the batch of this device's root to the peer; returns the sequence the peer accepted
    // through.
    virtual QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) = 0;
    // How many of the batch's first changes one push can carry; a transport whose requests have a
    // size limit counts them, any other takes the whole batch.
    virtual qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const {
        Q_UNUSED(rootId);
        return batch.changes.size();
    }
    // Fetches the content a request asks for from the device; returns the path of the staged file.
    virtual QCoro::Task<QString> downloadSyncContent(QString collectionId, QString deviceId,
                                                     SyncContentRequestInfo request, QString rootId) = 0;

  protected:
    AutomaticFolderSyncTransport() = default;
};

}  // namespace pelmar
