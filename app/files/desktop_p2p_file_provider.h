// This PC's answers to the operations that the answering side of the file protocol allowed: listings
// of the enabled roots and their entries, sync batches that other devices push, the local root of a
// sync collection (created as a managed replica for the account's own devices), files for downloads
// and ranges, text probes, and the media operations, which go to the media pipeline.
//
// The arguments arrive with the connection's rights added by the receiver: "can_download",
// "can_print", "can_edit", "_authorized_root_id", "_peer_device_id", "_peer_connection_id" and
// "_allow_managed_replica".
//
// Media sessions belong to the connection that opened them ("_peer_connection_id"): session ids come
// from peers and can be guessed, so another connection naming one can neither read nor replace it.
// Every file and sync operation goes through the sync core; its failures pass through unchanged.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "api/session_services.h"
#include "bridge/sync_core_bridge.h"
#include "files/replica_creation_budget.h"

namespace pelmar {

class P2pCompletion;
class P2pMediaPipeline;

class DesktopP2pFileProvider : public SessionFileProvider {
  public:
    using BackupFolder = std::function<std::optional<QString>()>;
    using BackupRefresh = std::function<QCoro::Task<>()>;

    // `supportFolder` holds "managed_replicas"; by default the folder of the sync index.
    DesktopP2pFileProvider(std::shared_ptr<SyncCoreBridge> syncCore, QString deviceId,
                           BackupFolder backupFolder, BackupRefresh backupRefresh,
                           std::shared_ptr<P2pMediaPipeline> media = nullptr,
                           std::optional<QString> supportFolder = std::nullopt);
    ~DesktopP2pFileProvider() override;

    // The signed-in session's factory: a provider over the session's sync core and device id, with
    // the backup callbacks it is given and the media pipeline, when there is one.
    static std::function<std::shared_ptr<SessionFileProvider>(FileProviderArguments)> factory(
        std::shared_ptr<P2pMediaPipeline> media = nullptr);

    QCoro::Task<QJsonObject> handleRequest(QString operation, QJsonObject arguments);
    // The media pipeline the media operations go to; none on a PC without one.
    P2pMediaPipeline* mediaPipeline() const { return m_media.get(); }
    // "rootId" and "path" (texts): the version, local path and size of that file of an enabled root.
    SyncCoreResolvedFile resolveDownload(const QJsonObject& arguments) const;
    // Ends a media session: forgets its file and lets the media pipeline stop what it runs for it.
    void closeMediaSession(const QString& sessionId);
    // Ends a media session of one connection only: another connection's session of that id stays.
    void closePeerMediaSession(const QString& sessionId, const QString& ownerConnectionId,
                               const QString& peerDeviceId);
    std::optional<SyncCoreResolvedFile> mediaSession(const QString& sessionId) const;
    // The connection that opened the session, when there is one.
    std::optional<QString> mediaSessionOwner(const QString& sessionId) const;
    // The file a range request reads: the media session "session_id" of `ownerConnectionId`, else the
    // file "file_id" of "root_id". A session of another connection fails "document_range_forbidden";
    // a session file that changed on disk since it was opened fails "file_version_changed".
    SyncCoreResolvedFile resolveMediaRange(const QJsonObject& frame, const QString& ownerConnectionId) const;

    // Where an upload is staged and where it lands: the mobile-backup folder for a same-account
    // device's backup, the sync core's staging for an ordinary upload or an edit-mode save.
    struct UploadPaths {
        QString destinationPath;
        QString temporaryPath;
    };
    UploadPaths prepareUpload(const QJsonObject& arguments);
    // Finishes an upload that the sink placed: its time, the backup refresh or the folder's scan, or
    // the sync core's save. The result goes back to the uploading device.
    QCoro::Task<QJsonObject> completeUpload(QJsonObject arguments, QString finalPath);
    bool isManagedBackupUpload(const QJsonObject& arguments) const;
    static bool isEditUploadMode(const std::optional<QString>& mode);
    static constexpr qint64 kTextSaveLimit = 20'971'520;
    static constexpr qint64 kExternalEditLimit = 4'294'967'296;

    // Fails with "root_not_found" unless the root is registered and enabled.
    void requireFolderAccess(const QString& rootId) const;
    // A new replica counts against the budget of `peerDeviceId` (none: not counted); a spent budget
    // fails "replica_limit_reached".
    QCoro::Task<QString> resolveSyncRoot(QString collectionId, bool allowManagedReplica,
                                          QString peerDeviceId = QString());
    // The clock of the replica budget, replaced by tests that let its interval pass.
    void useReplicaCreationClock(ReplicaCreationBudget::Clock clock) {
        m_replicaBudget = ReplicaCreationBudget(std::move(clock));
    }
    QCoro::Task<QString> createManagedReplica(QString collectionId);
    QJsonObject probeText(const QJsonObject& arguments);
    // At most `byteLimit` bytes from the start of the file, as UTF-8 with bad sequences replaced.
    static QString readTextPreview(const QString& path, qint64 byteLimit);
    // The value when it is a text of 1 to 160 letters, digits, ".", "_" or "-"; else
    // "invalid_document_identifier".
    static QString documentProtocolId(const QJsonValue& value, const QString& name);
    // "managed_replicas/<first 24 hex digits of SHA-256 of the collection id>" in the support folder.
    QString managedReplicaPath(const QString& collectionId) const;

  private:
    SyncCoreResolvedFile resolveFile(const QString& rootId, const QString& relativePath) const;
    // The file of "root_id"/"file_id" whose version must still be "file_version".
    SyncCoreResolvedFile resolveVersioned(const QJsonObject& arguments, const QString& changedMessage) const;
    QCoro::Task<QJsonObject> pushSyncBatch(QJsonObject arguments);
    QCoro::Task<QJsonObject> resolveSyncRootRequest(QJsonObject arguments);
    QCoro::Task<QJsonObject> readMediaMetadata(QJsonObject arguments);
    QCoro::Task<QJsonObject> openMediaSession(QJsonObject arguments);
    // The file an audio session serves: the file itself in a format that players read, else an AAC
    // copy made by the media pipeline (then `copied` is set).
    QCoro::Task<SyncCoreResolvedFile> servedAudio(SyncCoreResolvedFile file, QString sessionId, bool* copied);
    P2pMediaPipeline& media() const;
    // Fails "document_range_forbidden" when another connection holds the session id.
    void claimMediaSession(const QString& sessionId, const QJsonObject& arguments) const;
    void storeMediaSession(const QString& sessionId, const SyncCoreResolvedFile& file,
                           const QJsonObject& arguments, bool audioCopy = false);
    // After the pipeline opened a session (video or document probe): its file becomes the session's.
    QCoro::Task<QJsonObject> openPipelineSession(QJsonObject arguments,
                                                 std::function<QCoro::Task<QJsonObject>(QJsonObject)> open);
    // A session file that the pipeline made ready (or withdrew) after the request that opened it.
    void publishPipelineSession(const QJsonObject& arguments, const QString& sessionId,
                                const std::optional<SyncCoreResolvedFile>& file);

    std::shared_ptr<SyncCoreBridge> m_syncCore;
    QString m_deviceId;
    BackupFolder m_backupFolder;
    BackupRefresh m_backupRefresh;
    std::shared_ptr<P2pMediaPipeline> m_media;
    QString m_supportFolder;
    struct MediaSession {
        SyncCoreResolvedFile file;
        QString owner;         // connection id
        QString peerDeviceId;  // for the media pipeline, which keeps sessions per device
        qint64 sizeOnDisk = -1;
        qint64 modifiedMs = -1;
        bool audioCopy = false;  // the pipeline's copy, kept there under the session id alone
    };
    QHash<QString, MediaSession> m_mediaSessions;
    struct PendingReplica;
    QHash<QString, std::shared_ptr<PendingReplica>> m_pendingReplicas;
    ReplicaCreationBudget m_replicaBudget;
};

}  // namespace pelmar
