// The application's only door to the sync core library `pelmar_sync_core`.
//
// Every operation is one synchronous call into the library on the application's event loop: the
// bridge writes the action's JSON request ("action", "databasePath", then the action's own keys in
// a fixed order), reads the reply envelope and builds the result. It interprets nothing; which
// roots, batches or drafts exist and every rule behind an action are the library's.
//
// Failures of an operation:
// - `SyncCoreException` when the library answers {"ok": false, "error": {"code", "message"}};
// - `JsonTypeError` when a key the operation needs (the "data" of any success included) is missing,
//   null or of another type, also in a reply whose "ok" is not true and which has no proper error;
// - `FormatError` when the reply is missing, not UTF-8, not JSON or not an object.
// In every case the reply is handed back to the library once, and the next call is unaffected.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

#include "api/network_sync_policy.h"
#include "common/ordered_json.h"
#include "bridge/remote_entry.h"
#include "bridge/automatic_folder_sync_interfaces.h"
#include "bridge/sync_core_records.h"
#include "bridge/sync_core_records_replication.h"
#include "bridge/sync_core_library.h"

namespace pelmar {

// An error that the sync core library reported. Its text form is its message.
class SyncCoreException : public std::exception {
  public:
    SyncCoreException(QString code, QString message);

    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

  private:
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

// The data of "probe".
struct SyncCoreProbe {
    bool engineReady = false;

    static SyncCoreProbe fromJson(const QJsonObject& data);
};

// The data of "resolveRemoteFile": where a file of a root lies on this PC.
struct SyncCoreResolvedFile {
    QString path;
    qint64 size = 0;
    QString hash;

    bool operator==(const SyncCoreResolvedFile&) const = default;
};

// The data of "prepareRemoteUpload": where an incoming file is staged and where it will be placed.
struct SyncCoreUploadPaths {
    QString temporaryPath;
    QString destinationPath;

    bool operator==(const SyncCoreUploadPaths&) const = default;
};

// The "payload" of "updateNetworkRuntime".
struct SyncCoreNetworkRuntime {
    QString deviceId{};
    QString networkType{};                 // "wifi", "mobile", "ethernet", "offline" or "other"
    std::optional<QString> networkName{};  // Wi-Fi only
    bool metered = false;
    std::optional<qint64> batteryPercent{};
    std::optional<bool> charging{};
    qint64 timezoneOffsetMinutes = 0;
};

// The "payload" of "textSaveDraft".
struct TextDraftSaveRecord {
    QString id{};
    QString peerDeviceId{};
    QString rootId{};
    QString fileId{};
    QString baseVersion{};
    QString encoding{};
    QString content{};
};

// The "payload" of "externalEditRecordUpload". The optional keys are left out when absent.
struct ExternalEditUploadRecord {
    QString id{};
    QString sessionId{};
    QString baseVersion{};
    std::optional<QString> uploadedVersion{};  // once completed
    QString status{};
    qint64 bytesTotal = 0;
    std::optional<QString> error{};  // when failed or in conflict
};

// The "payload" of "externalEditRecordConflict". "resolution" is left out until it is resolved.
struct ExternalEditConflictRecord {
    QString id{};
    QString sessionId{};
    QString baseVersion{};
    QString remoteVersion{};
    QString localHash{};
    std::optional<QString> resolution{};
    QString status{};
};

// The "payload" of "externalEditScheduleCleanup".
struct ExternalEditCleanupRecord {
    QString id{};
    QString targetPath{};
    qint64 notBeforeMs = 0;
};

// The keys of "recordDocumentConversionJob"; "processId" and "errorMessage" are sent as null when
// absent.
struct DocumentConversionJobRecord {
    QString jobId{};
    QString fileId{};
    QString fileVersion{};
    QString sourceFormat{};
    QString jobStatus{};
    double jobProgress = 0;
    std::optional<qint64> processId{};
    std::optional<QString> errorMessage{};
};

// The keys of "recordDocumentPreview".
struct DocumentPreviewRecord {
    QString previewId{};
    QString fileId{};
    QString fileVersion{};
    QString sourceFormat{};
    QString previewPath{};
    qint64 previewSize = 0;
    qint64 expiresAtMs = 0;
};

class SyncCoreBridge : public AutomaticFolderSyncCore {
  public:
    // The sync index's file name in the application's support folder, shared with the sync host.
    static inline const QString kDatabaseFileName = QStringLiteral("pelmar-index.sqlite3");

    // The sync index in the application's support folder and the library in the program's folder.
    static SyncCoreBridge create();
    // The sync index "pelmar-index.sqlite3" in `supportFolder` (created when missing) and the
    // library file in `libraryFolder`. Throws `SyncCoreLoadError`; nothing is retried.
    static SyncCoreBridge create(const QString& supportFolder, const QString& libraryFolder);

    // The absolute path of the sync index that every request names.
    const QString& databasePath() const { return m_databasePath; }

    SyncCoreProbe probe() const;

    // Roots, scans and watchers.
    QList<SyncRootInfo> listRoots() const override;
    SyncRootInfo registerRoot(const QString& path) const;
    SyncRootInfo updateRootPath(const QString& rootId, const QString& path) const;
    SyncRootInfo setRootEnabled(const QString& rootId, bool enabled) const;
    void removeRoot(const QString& rootId) const;
    // Returns the scan job's id.
    QString startScan(const QString& rootId) const;
    ScanJobInfo getScanJob(const QString& jobId) const;
    WatcherStatusInfo startWatcher(const QString& rootId) const override;
    WatcherStatusInfo stopWatcher(const QString& rootId) const;
    SyncRootConfiguration getRootConfiguration(const QString& rootId) const override;
    // Stores the configuration under its own root id and returns what the library kept.
    SyncRootConfiguration updateRootConfiguration(const SyncRootConfiguration& configuration) const;

    // Trash and file versions.
    TrashPolicyInfo getTrashPolicy(const QString& rootId) const;
    QList<TrashItemInfo> listTrash(const QString& rootId) const;
    TrashActionResult restoreTrashEntry(const QString& rootId, const QString& trashRecordId) const;
    TrashActionResult restoreTrashBatch(const QString& rootId, const QString& deletionBatchId) const;
    TrashActionResult restoreTrashFolder(const QString& rootId, const QString& folderPath) const;
    TrashActionResult permanentlyDeleteTrash(const QString& rootId, const QStringList& trashRecordIds) const;
    // Returns how many paths were moved.
    qint64 movePathsToTrash(const QString& rootId, const QStringList& relativePaths,
                            const QString& localDeviceId) const;
    QList<FileVersionInfo> listFileVersions(const QString& rootId) const;
    // `restoreMode` is "overwrite" or "new_file".
    FileVersionRestoreResult restoreFileVersion(const QString& rootId, const QString& versionRecordId,
                                                const QString& restoreMode) const;

    // Selective sync and duplicates.
    QList<SelectiveSyncNode> listSelectiveSync(const QString& rootId) const;
    SelectiveSyncResult updateSelectiveSync(const QString& rootId, const QStringList& directoryItemIds,
                                            SelectiveSyncMode mode, bool removeLocal) const;
    // No root scans every root ("rootId" is sent as null). The manifests go as the peers sent them.
    DuplicateScanInfo scanDuplicates(const QString& localDeviceId, const std::optional<QString>& rootId,
                                     const QList<QJsonObject>& remoteManifests) const;
    DuplicateCleanupResult cleanupDuplicates(const QString& localDeviceId, const QString& duplicateGroupId,
                                             const QString& originalFileKey,
                                             const QStringList& removeFileKeys) const;
    // Without a root the request has no "rootId" key. The data is returned unread, for the peer
    // that asked.
    QJsonObject duplicateFingerprintManifest(const QString& localDeviceId,
                                             const std::optional<QString>& rootId) const;

    // Replication.
    DeviceSyncStatusInfo configureSync(const QString& rootId, const QString& collectionId,
                                       const QString& localDeviceId) const override;
    // The action "getSyncStatus".
    DeviceSyncStatusInfo getDeviceSyncStatus(const QString& rootId) const override;
    // A batch of at most `maxChanges` (256 unless the push must be smaller) changes for the peer.
    SyncBatchInfo createSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                  qint64 maxChanges = kMaxSyncBatchChanges) const override;
    void acknowledgeSyncBatch(const QString& rootId, const QString& peerDeviceId,
                              qint64 throughSequence) const override;
    SyncApplyResult applySyncBatch(const QString& rootId, const QString& peerDeviceId,
                                   const SyncBatchInfo& batch) const;
    QList<SyncContentRequestInfo> listSyncContentRequests(const QString& rootId,
                                                          const QStringList& onlineDeviceIds) const override;
    void completeSyncContentRequest(const QString& rootId, const QString& contentRequestId,
                                    const QString& stagedPath) const override;
    // The action "getChangeLogHead".
    std::optional<qint64> changeLogHead(const QString& rootId) const override;

    // This PC's files as peers see them. `relativePath` is empty for the root itself.
    QList<RemoteEntry> listRemoteEntries(const QString& rootId, const QString& relativePath, bool recursive,
                                         const std::optional<QString>& search) const;
    SyncCoreResolvedFile resolveRemoteFile(const QString& rootId, const QString& relativePath) const;
    // `relativePath` is the target folder, empty for the root.
    SyncCoreUploadPaths prepareRemoteUpload(const QString& rootId, const QString& relativePath,
                                            const QString& fileName,
                                            const std::optional<QString>& resumeKey) const;
    QJsonObject readRemoteMediaMetadata(const QString& rootId, const QString& relativePath) const;

    // Remote text editing; the objects are returned unread.
    QJsonObject textProbe(const QString& rootId, const QString& fileId) const;
    // `payload` is the peer's upload request, passed on unchanged.
    QJsonObject textPrepareSave(const QJsonObject& payload) const;
    QJsonObject textCompleteSave(const QJsonObject& payload, const QString& stagedPath) const;
    // `payload` is the editor's session object.
    void textOpenSession(const OrderedJson& payload) const;
    void textCloseSession(const QString& id) const;
    // None when the reply's "draft" is missing or null.
    std::optional<QJsonObject> textLoadDraft(const QString& peerDeviceId, const QString& rootId,
                                             const QString& fileId) const;
    void textSaveDraft(const TextDraftSaveRecord& draft) const;
    void textDeleteDraft(const QString& peerDeviceId, const QString& rootId, const QString& fileId) const;

    // Document conversions of the media pipeline.
    void recordDocumentConversionJob(const DocumentConversionJobRecord& job) const;
    void recordDocumentConversionError(const QString& jobId, const QString& fileId, const QString& errorCode,
                                       const QString& errorMessage) const;
    void recordDocumentPreview(const DocumentPreviewRecord& preview) const;
    // Returns how many interrupted jobs were found.
    qint64 recoverDocumentConversions() const;

    // External edits. `payload` is the session's JSON form.
    void externalEditUpsertSession(const OrderedJson& payload) const;
    void externalEditRecordUpload(const ExternalEditUploadRecord& record) const;
    void externalEditRecordConflict(const ExternalEditConflictRecord& record) const;
    void externalEditScheduleCleanup(const ExternalEditCleanupRecord& record) const;
    // The recoverable sessions as the library stores them.
    QList<QJsonObject> externalEditListRecoverable() const;

    // Network state and policy.
    void updateNetworkRuntime(const SyncCoreNetworkRuntime& runtime) const;
    // Returns the policy that the library applies.
    NetworkSyncPolicy applyAdministratorNetworkPolicy(const NetworkSyncPolicy& policy) const;

  private:
    SyncCoreBridge(QString databasePath, SyncCoreLibrary library);

    // Sends the action with its keys and returns the reply's "data", which is present and not null.
    QJsonValue invoke(const QString& action, std::initializer_list<OrderedJson::Member> keys = {}) const;
    // The same for the actions whose data is an object.
    QJsonObject invokeForObject(const QString& action,
                                std::initializer_list<OrderedJson::Member> keys = {}) const;

    QString m_databasePath;
    SyncCoreLibrary m_library;
};

}  // namespace pelmar
