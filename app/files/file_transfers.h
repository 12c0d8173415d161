// Whole-file transfers over the peer link. Requesting side: downloads into this PC's download cache,
// resumed from the ".part" file an earlier attempt left, and uploads that continue from the other
// device's staged copy, both retried with a fresh connection after a connection failure, every chunk
// sealed. Answering side: downloads served from this PC's file provider and uploads received into
// it. It registers the download and upload frames with the link and owns the sinks, sources and
// downloads in flight. It is also the folder sync's transport: batches go as requests of the file
// protocol, content comes as downloads.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "bridge/automatic_folder_sync_interfaces.h"
#include "bridge/remote_entry.h"
#include "files/p2p_file_transfers.h"
#include "peer/frame_handlers.h"
#include "peer/link_session.h"

namespace pelmar {

class E2eeKeyManager;
class PelmarApiClient;
class RemoteFileProtocol;

class FileTransfers : public QObject, public AutomaticFolderSyncTransport {
    Q_OBJECT
  public:
    // Registers its frame types and its clean-up in `frames`; reaches peers and this PC's provider
    // through `requests`, records a share's uploads with the server through `api` as `deviceId`.
    // `requests` and `api` must outlive it.
    FileTransfers(FrameHandlers& frames, RemoteFileProtocol& requests, PelmarApiClient& api, QString deviceId,
                  QObject* parent = nullptr);
    ~FileTransfers() override;

    // This device's key manager, which opens the keys that seal a transfer's chunks.
    void useKeyManager(std::shared_ptr<E2eeKeyManager> keys) { m_keyManager = std::move(keys); }
    // The folder that holds "remote_downloads"; by default the application support folder.
    void useSupportFolder(QString folder) { m_supportFolder = std::move(folder); }
    QString downloadCacheFolder() const;
    // At start: makes the support and download folders the user's own, and removes the finished
    // downloads an earlier process left there (whoever fetched them has taken or lost them by now).
    // ".part" files stay, for their downloads to resume.
    void clearFinishedDownloads();
    // How transfers look up another device's keys: the link's device keys in the product, a test's
    // own without a server.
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
    int openUploadSinkCount() const { return int(m_uploadSinks.size()); }

    // Requesting side. Answers count only on the connection their transfer went out on.
    QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId);
    // A download for `purpose` ("download", "external_edit_cache", "sync_content", ...).
    QCoro::Task<QString> downloadFor(RemoteEntry entry, QString deviceId, QString purpose, QString rootId);
    QCoro::Task<QString> downloadExternalEdit(RemoteEntry entry, QString deviceId, QString rootId);
    QCoro::Task<QString> downloadSyncContent(QString collectionId, QString deviceId,
                                             SyncContentRequestInfo request, QString rootId) override;
    QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) override;
    qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const override;
    QCoro::Task<QJsonObject> upload(qint64 dateTakenMs, QString fileName, QString localPath, QString deviceId,
                                    QString relativeDirectory, QString rootId,
                                    QJsonObject extraArguments = {});
    QCoro::Task<QString> saveText(QString expectedVersion, QString fileId, QString jobId, QString deviceId,
                                  QString rootId, QString localPath);
    QCoro::Task<QString> saveExternalEdit(QString expectedVersion, QString fileId, QString localPath,
                                          QString deviceId, QString rootId, QString jobId);
    QCoro::Task<> uploadExternalConflictCopy(QString remotePath, QString localPath, QString deviceId,
                                             QString rootId);

  signals:
    // The download-progress stream.
    void downloadProgress(const pelmar::RemoteDownloadProgress& progress);

  private:
    // Answering side.
    QCoro::Task<> handleDownloadRequest(LinkSessionPointer session, QJsonObject frame);
    QCoro::Task<> serveDownload(LinkSessionPointer session, QString id, QJsonObject arguments);
    QCoro::Task<> handleUploadStart(LinkSessionPointer session, QJsonObject frame);
    void handleUploadChunk(LinkSessionPointer session, const QJsonObject& frame);
    QCoro::Task<> handleUploadEnd(LinkSessionPointer session, QJsonObject frame);

    // Requesting side.
    QCoro::Task<bool> recoverBetweenAttempts(QString deviceId, QString rootId, std::exception_ptr failure,
                                             int attempt);
    // Up to four attempts of one transfer, the connection recovered between them; a failure that
    // `retryable` refuses, the fourth, or one after the service ended is the caller's. The log names
    // the transfer by `tag` and `subject`.
    template <typename T>
    QCoro::Task<T> retryTransfer(QString deviceId, QString rootId, std::function<QCoro::Task<T>()> attempt,
                                 bool (*retryable)(const std::exception_ptr&), QString tag, QString subject);
    QCoro::Task<QString> downloadAttempt(RemoteEntry entry, QString deviceId, QString purpose, QString rootId);
    QCoro::Task<QJsonObject> uploadAttempt(qint64 dateTakenMs, QJsonObject arguments, QString fileName,
                                           QString localPath, QString deviceId, QString relativeDirectory,
                                           QString rootId);
    void applyDownloadFrame(const QString& connectionId, const QJsonObject& frame);
    QCoro::Task<> applyDownloadStart(QString connectionId, QJsonObject frame);
    void applyUploadAnswer(const QString& connectionId, const QJsonObject& frame);
    // A session ended: its sinks abort, its downloads and uploads fail with `error`.
    void endConnection(const QString& connectionId, const P2pException& error);
    QCoro::Task<LinkSessionPointer> transferSession(QString deviceId, QString rootId, QString wake,
                                                    QString operation);
    QCoro::Task<QJsonObject> transferPeerKey(QString deviceId, QString rootId);

    RemoteFileProtocol& m_requests;
    PelmarApiClient& m_api;
    QString m_deviceId;
    std::shared_ptr<E2eeKeyManager> m_keyManager;
    QString m_supportFolder;
    PeerKeyLookup m_peerKeyLookup;
    TransferLimits m_transferLimits;
    QHash<QString, std::shared_ptr<P2pUploadSink>> m_uploadSinks;
    QHash<QString, std::shared_ptr<P2pDownloadSink>> m_downloadSinks;
    QHash<QString, std::shared_ptr<P2pUploadSource>> m_uploadSources;
    struct DownloadFlight;
    QHash<QString, std::shared_ptr<DownloadFlight>> m_downloadFlights;  // cache name -> attempt in flight
};

}  // namespace pelmar

Q_DECLARE_METATYPE(pelmar::RemoteDownloadProgress)
