// The records that the sync core bridge builds from the sync core library's replies: roots, scans,
// watchers, sync status, root configuration, trash, file versions, selective sync and duplicates.
// The replication records that also travel between devices are in sync_core_records_replication.h.
//
// Every reader is strict in the same way: a number may be a JSON integer or real and is truncated
// toward zero, a flag must be a boolean, a text a string; an optional key may be missing or null;
// a required key that is missing, null or mistyped throws `JsonTypeError`. Some keys are required
// although the record does not keep them: a reply without them is not one the application trusts.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/ordered_json.h"
#include "common/timestamp.h"

namespace pelmar {

// One registered sync root: an element of "listRoots" and the data of "registerRoot",
// "updateRootPath" and "setRootEnabled".
struct SyncRootInfo {
    QString id;
    QString displayName;  // empty when the reply has none
    QString path;
    bool enabled = false;
    qint64 fileCount = 0;
    qint64 totalSize = 0;
    std::optional<qint64> availableSpace;
    qint64 errorCount = 0;

    static SyncRootInfo fromJson(const QJsonObject& object);

    // The display name when it is not blank (as it stands, spaces included); otherwise the last
    // non-empty segment of the path, "\" and "/" both separating; otherwise the path itself.
    QString label() const;

    bool operator==(const SyncRootInfo&) const = default;
};

struct ScanErrorInfo {
    QString relativePath;

    static ScanErrorInfo fromJson(const QJsonObject& object);

    bool operator==(const ScanErrorInfo&) const = default;
};

// The data of "getScanJob": its "job" object, with every element of "errors" checked.
struct ScanJobInfo {
    QString id;
    QString status;
    QString phase;
    qint64 totalEntries = 0;
    qint64 processedEntries = 0;

    static ScanJobInfo fromJson(const QJsonObject& data);

    // None while the totals are still being counted ("discovering") or there is nothing to scan;
    // otherwise the processed share, between 0 and 1.
    std::optional<double> progress() const;

    bool operator==(const ScanJobInfo&) const = default;
};

// The data of "startWatcher" and "stopWatcher". Callers only need to know that the action
// succeeded, so nothing is kept; reading checks the reply's shape.
struct WatcherStatusInfo {
    static WatcherStatusInfo fromJson(const QJsonObject& data);
};

// The data of "configureSync" and "getSyncStatus".
struct DeviceSyncStatusInfo {
    QString collectionId;

    static DeviceSyncStatusInfo fromJson(const QJsonObject& data);

    bool operator==(const DeviceSyncStatusInfo&) const = default;
};

// The "configuration" object of "getRootConfiguration" and "updateRootConfiguration".
struct SyncRootConfiguration {
    QString rootId;
    QString displayName;
    bool shareEnabled = false;
    QString defaultShareRole;
    bool syncAllDevices = false;    // syncs with every device of the account
    QStringList selectedDeviceIds;  // the devices it syncs with otherwise
    QStringList ignorePatterns;
    bool wifiOnly = false;
    bool allowMetered = false;
    std::optional<qint64> speedLimitBps;  // none: no limit
    bool versioningEnabled = false;
    qint64 versionRetentionDays = 0;
    qint64 versionMaxEntries = 0;
    qint64 versionMaxStorageBytes = 0;
    QString versionStorageKind;
    std::optional<QString> versionStoragePath;
    std::optional<QString> versionStorageDeviceId;

    static SyncRootConfiguration fromJson(const QJsonObject& object);
    // The "payload" of "updateRootConfiguration": every key but "rootId", which travels beside it.
    OrderedJson toJson() const;

    bool operator==(const SyncRootConfiguration&) const = default;
};

// The data of "getTrashPolicy".
struct TrashPolicyInfo {
    qint64 activeRetentionDays = 0;  // how long deleted items stay in the root's trash

    static TrashPolicyInfo fromJson(const QJsonObject& data);

    bool operator==(const TrashPolicyInfo&) const = default;
};

// One element of "items" of "listTrash".
struct TrashItemInfo {
    QString id;  // the trash record id
    QString entityKind;
    QString originalRelativePath;
    QString deletedByDeviceId;
    qint64 deletedAtMs = 0;
    qint64 expiresAtMs = 0;
    std::optional<QString> deletionBatchId;
    bool restorable = false;

    static TrashItemInfo fromJson(const QJsonObject& object);

    bool isDirectory() const { return entityKind == QLatin1String("directory"); }

    bool operator==(const TrashItemInfo&) const = default;
};

// The data of the trash restore and delete actions.
struct TrashActionResult {
    qint64 completed = 0;

    static TrashActionResult fromJson(const QJsonObject& data);

    bool operator==(const TrashActionResult&) const = default;
};

// One element of "versions" of "listFileVersions".
struct FileVersionInfo {
    QString id;  // the version record id
    qint64 version = 0;
    QString relativePath;
    QString contentHash;
    qint64 sizeBytes = 0;
    std::optional<QString> modifiedDeviceId;
    std::optional<QString> storageDeviceId;
    QString storageKind = QStringLiteral("local");
    Timestamp createdAt;

    static FileVersionInfo fromJson(const QJsonObject& object);

    bool operator==(const FileVersionInfo&) const = default;
};

// The "restored" object of "restoreFileVersion".
struct FileVersionRestoreResult {
    QString relativePath;  // where the content was restored to

    static FileVersionRestoreResult fromJson(const QJsonObject& object);

    bool operator==(const FileVersionRestoreResult&) const = default;
};

enum class SelectiveSyncMode { included, onlineOnly, excluded };

// "included", "online_only" or "excluded".
QString selectiveSyncModeWireName(SelectiveSyncMode mode);
// Any text that is not one of the three wire names reads as `included`.
SelectiveSyncMode selectiveSyncModeFromWire(const QString& wireName);

// One element of "nodes" of "listSelectiveSync": a folder of the root's index.
struct SelectiveSyncNode {
    QString directoryItemId;
    QString name;
    qint64 depth = 0;
    std::optional<SelectiveSyncMode> explicitMode;  // the mode set on this folder itself
    SelectiveSyncMode effectiveMode = SelectiveSyncMode::included;
    qint64 totalSize = 0;
    qint64 localSize = 0;

    static SelectiveSyncNode fromJson(const QJsonObject& object);

    bool operator==(const SelectiveSyncNode&) const = default;
};

// The "result" object of "updateSelectiveSync".
struct SelectiveSyncResult {
    qint64 updatedCount = 0;
    qint64 queuedFiles = 0;
    qint64 removedFiles = 0;
    // Copies left in place because no other device holds their current version.
    qint64 keptFiles = 0;
    qint64 reclaimedBytes = 0;

    static SelectiveSyncResult fromJson(const QJsonObject& object);

    bool operator==(const SelectiveSyncResult&) const = default;
};

struct DuplicateFileInfo {
    QString fileKey;
    QString deviceId;
    QString relativePath;
    std::optional<QString> rootName;
    bool isLocal = false;

    static DuplicateFileInfo fromJson(const QJsonObject& object);

    bool operator==(const DuplicateFileInfo&) const = default;
};

struct DuplicateGroupInfo {
    QString id;
    qint64 sizeBytes = 0;  // the size of one copy
    bool isPhoto = false;
    QList<DuplicateFileInfo> files;

    static DuplicateGroupInfo fromJson(const QJsonObject& object);

    bool operator==(const DuplicateGroupInfo&) const = default;
};

// The data of "scanDuplicates".
struct DuplicateScanInfo {
    qint64 duplicateFiles = 0;
    qint64 reclaimableBytes = 0;
    QList<DuplicateGroupInfo> groups;

    static DuplicateScanInfo fromJson(const QJsonObject& data);

    bool operator==(const DuplicateScanInfo&) const = default;
};

// The data of "cleanupDuplicates".
struct DuplicateCleanupResult {
    qint64 removed = 0;
    qint64 failed = 0;

    static DuplicateCleanupResult fromJson(const QJsonObject& data);

    bool operator==(const DuplicateCleanupResult&) const = default;
};

}  // namespace pelmar
