/*
 * Builds the bridge's result records from the library's reply objects and turns a root
 * configuration back into request JSON. Each fromJson reads the keys its record keeps and also
 * requires, by type, keys it discards, so a reply lacking any expected key throws even when
 * nothing uses that key. Nested lists are read item by item through the items' own fromJson, so
 * one bad item fails the whole reply. Selective sync modes are mapped to and from their wire names
 * here.
 */
#include "bridge/sync_core_records.h"

#include <algorithm>

#include "common/json_reader.h"
#include "common/millisecond_time.h"

namespace pelmar {
namespace {

using json::optionalString;
using json::optionalTruncatedNumber;
using json::requireBool;
using json::requireObjectList;
using json::requireString;
using json::requireTruncatedNumber;

// Keys that a reply must carry although the record keeps nothing of them.
void requireStrings(const QJsonObject& object, std::initializer_list<const char*> keys) {
    // Each key is checked for presence and type only; the value read is dropped.
    for (const char* key : keys) {
        requireString(object, QString::fromLatin1(key));
    }
}

// Number counterpart of requireStrings; the value read is dropped.
void requireNumbers(const QJsonObject& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        requireTruncatedNumber(object, QString::fromLatin1(key));
    }
}

// A list whose items the record does not read.
void requireArray(const QJsonObject& object, const QString& key) {
    // Only the type is checked: an empty list passes and no item is inspected.
    if (!object.value(key).isArray()) {
        throw JsonTypeError(QStringLiteral("Expected a list at \"%1\".").arg(key));
    }
}

}  // namespace

SyncRootInfo SyncRootInfo::fromJson(const QJsonObject& object) {
    SyncRootInfo root;
    root.id = requireString(object, QStringLiteral("id"));
    // An absent displayName becomes an empty string, and label() then falls back to the last
    // segment of the path.
    root.displayName = optionalString(object, QStringLiteral("displayName")).value_or(QString());
    root.path = requireString(object, QStringLiteral("path"));
    root.enabled = requireBool(object, QStringLiteral("enabled"));
    // status must be a string but the record does not keep it.
    requireStrings(object, {"status"});
    root.fileCount = requireTruncatedNumber(object, QStringLiteral("fileCount"));
    root.totalSize = requireTruncatedNumber(object, QStringLiteral("totalSize"));
    // availableSpace may be absent and then leaves the optional empty, unlike the three required
    // counts.
    root.availableSpace = optionalTruncatedNumber(object, QStringLiteral("availableSpace"));
    root.errorCount = requireTruncatedNumber(object, QStringLiteral("errorCount"));
    return root;
}

QString SyncRootInfo::label() const {
    // A name of only spaces counts as empty, but a name with text is returned untrimmed.
    if (!displayName.trimmed().isEmpty()) {
        return displayName;
    }
    QString normalized = path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A path with no segments, such as "/" or an empty string, is returned unchanged.
    return segments.isEmpty() ? path : segments.last();
}

ScanErrorInfo ScanErrorInfo::fromJson(const QJsonObject& object) {
    ScanErrorInfo error;
    error.relativePath = requireString(object, QStringLiteral("relativePath"));
    // Only the path is kept; errorCode and message must still be strings.
    requireStrings(object, {"errorCode", "message"});
    return error;
}

ScanJobInfo ScanJobInfo::fromJson(const QJsonObject& data) {
    // The job's fields sit under data.job, while its error list sits beside it under data.errors.
    const QJsonObject job = json::requireObject(data, QStringLiteral("job"));
    ScanJobInfo info;
    info.id = requireString(job, QStringLiteral("id"));
    info.status = requireString(job, QStringLiteral("status"));
    info.phase = requireString(job, QStringLiteral("phase"));
    info.totalEntries = requireTruncatedNumber(job, QStringLiteral("totalEntries"));
    info.processedEntries = requireTruncatedNumber(job, QStringLiteral("processedEntries"));
    requireNumbers(job, {"fileCount", "totalSize", "errorCount"});
    // Each error item is validated through ScanErrorInfo::fromJson, but ScanJobInfo keeps none of
    // them.
    json::readList(requireObjectList(data, QStringLiteral("errors")), ScanErrorInfo::fromJson);
    return info;
}

std::optional<double> ScanJobInfo::progress() const {
    // Progress is unknown during the discovering phase or with a zero total; the zero check also
    // keeps the division below from running on a zero divisor.
    if (phase == QLatin1String("discovering") || totalEntries == 0) {
        return std::nullopt;
    }
    // Clamped to 0..1, so 25 of 100 gives 0.25, while 150 of 100 reads as 1.0 instead of 1.5.
    return std::clamp(static_cast<double>(processedEntries) / static_cast<double>(totalEntries), 0.0, 1.0);
}

WatcherStatusInfo WatcherStatusInfo::fromJson(const QJsonObject& data) {
    // Every key is validated and none kept: the result is always a default-constructed record.
    requireStrings(data, {"rootId", "status"});
    requireNumbers(data, {"pendingOperations", "retryOperations", "blockedOperations", "massDeleteCount",
                          "massDeletePercent"});
    requireBool(data, QStringLiteral("massDeletePaused"));
    requireBool(data, QStringLiteral("autoPauseMassDelete"));
    json::checkOptionalString(data, QStringLiteral("lastError"));
    return {};
}

DeviceSyncStatusInfo DeviceSyncStatusInfo::fromJson(const QJsonObject& data) {
    DeviceSyncStatusInfo status;
    // Only collectionId is kept; the ids and the four counters are validated by type.
    status.collectionId = requireString(data, QStringLiteral("collectionId"));
    requireStrings(data, {"rootId", "localDeviceId"});
    requireNumbers(
        data, {"pendingLocalOperations", "journalEntries", "pendingContentRequests", "unresolvedConflicts"});
    return status;
}

SyncRootConfiguration SyncRootConfiguration::fromJson(const QJsonObject& object) {
    SyncRootConfiguration configuration;
    // rootId is read here, yet toJson writes no rootId key, so a request built from it must name
    // the root by other means.
    configuration.rootId = requireString(object, QStringLiteral("rootId"));
    configuration.displayName = requireString(object, QStringLiteral("displayName"));
    configuration.shareEnabled = requireBool(object, QStringLiteral("shareEnabled"));
    configuration.defaultShareRole = requireString(object, QStringLiteral("defaultShareRole"));
    configuration.syncAllDevices = requireBool(object, QStringLiteral("syncAllDevices"));
    // Both lists are optional on the way in but toJson always writes them through stringArray.
    configuration.selectedDeviceIds = json::optionalStringList(object, QStringLiteral("selectedDeviceIds"));
    configuration.ignorePatterns = json::optionalStringList(object, QStringLiteral("ignorePatterns"));
    configuration.wifiOnly = requireBool(object, QStringLiteral("wifiOnly"));
    configuration.allowMetered = requireBool(object, QStringLiteral("allowMetered"));
    // An absent speedLimitBps leaves the optional empty, as do the two version storage fields
    // below.
    configuration.speedLimitBps = optionalTruncatedNumber(object, QStringLiteral("speedLimitBps"));
    configuration.versioningEnabled = requireBool(object, QStringLiteral("versioningEnabled"));
    configuration.versionRetentionDays =
        requireTruncatedNumber(object, QStringLiteral("versionRetentionDays"));
    configuration.versionMaxEntries = requireTruncatedNumber(object, QStringLiteral("versionMaxEntries"));
    configuration.versionMaxStorageBytes =
        requireTruncatedNumber(object, QStringLiteral("versionMaxStorageBytes"));
    configuration.versionStorageKind = requireString(object, QStringLiteral("versionStorageKind"));
    configuration.versionStoragePath = optionalString(object, QStringLiteral("versionStoragePath"));
    configuration.versionStorageDeviceId = optionalString(object, QStringLiteral("versionStorageDeviceId"));
    return configuration;
}

OrderedJson SyncRootConfiguration::toJson() const {
    // Keys go out in this fixed order, the same order in which fromJson reads them, without
    // rootId.
    return OrderedJson::object({
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("shareEnabled"), shareEnabled},
        {QStringLiteral("defaultShareRole"), defaultShareRole},
        {QStringLiteral("syncAllDevices"), syncAllDevices},
        {QStringLiteral("selectedDeviceIds"), OrderedJson::stringArray(selectedDeviceIds)},
        {QStringLiteral("ignorePatterns"), OrderedJson::stringArray(ignorePatterns)},
        {QStringLiteral("wifiOnly"), wifiOnly},
        {QStringLiteral("allowMetered"), allowMetered},
        {QStringLiteral("speedLimitBps"), speedLimitBps},
        {QStringLiteral("versioningEnabled"), versioningEnabled},
        {QStringLiteral("versionRetentionDays"), versionRetentionDays},
        {QStringLiteral("versionMaxEntries"), versionMaxEntries},
        {QStringLiteral("versionMaxStorageBytes"), versionMaxStorageBytes},
        {QStringLiteral("versionStorageKind"), versionStorageKind},
        {QStringLiteral("versionStoragePath"), versionStoragePath},
        {QStringLiteral("versionStorageDeviceId"), versionStorageDeviceId},
    });
}

TrashPolicyInfo TrashPolicyInfo::fromJson(const QJsonObject& data) {
    // Only activeRetentionDays is kept; rootId must still be a string.
    requireStrings(data, {"rootId"});
    return {.activeRetentionDays = requireTruncatedNumber(data, QStringLiteral("activeRetentionDays"))};
}

TrashItemInfo TrashItemInfo::fromJson(const QJsonObject& object) {
    TrashItemInfo item;
    item.id = requireString(object, QStringLiteral("id"));
    // itemId, version, sizeBytes, deletionSource and status are required by type but not stored.
    requireStrings(object, {"itemId"});
    requireNumbers(object, {"version"});
    item.entityKind = requireString(object, QStringLiteral("entityKind"));
    item.originalRelativePath = requireString(object, QStringLiteral("originalRelativePath"));
    item.deletedByDeviceId = requireString(object, QStringLiteral("deletedByDeviceId"));
    item.deletedAtMs = requireTruncatedNumber(object, QStringLiteral("deletedAtMs"));
    item.expiresAtMs = requireTruncatedNumber(object, QStringLiteral("expiresAtMs"));
    requireNumbers(object, {"sizeBytes"});
    // deletionBatchId may be absent, which leaves the optional empty.
    item.deletionBatchId = optionalString(object, QStringLiteral("deletionBatchId"));
    requireStrings(object, {"deletionSource", "status"});
    item.restorable = requireBool(object, QStringLiteral("restorable"));
    return item;
}

TrashActionResult TrashActionResult::fromJson(const QJsonObject& data) {
    TrashActionResult result;
    // Only the completed count is kept; requested, failed and the restoredPaths list must still be
    // present.
    requireNumbers(data, {"requested", "failed"});
    result.completed = requireTruncatedNumber(data, QStringLiteral("completed"));
    requireArray(data, QStringLiteral("restoredPaths"));
    return result;
}

FileVersionInfo FileVersionInfo::fromJson(const QJsonObject& object) {
    FileVersionInfo info;
    info.id = requireString(object, QStringLiteral("id"));
    requireStrings(object, {"rootId", "itemId"});
    info.version = requireTruncatedNumber(object, QStringLiteral("version"));
    info.relativePath = requireString(object, QStringLiteral("relativePath"));
    info.contentHash = requireString(object, QStringLiteral("contentHash"));
    info.sizeBytes = requireTruncatedNumber(object, QStringLiteral("sizeBytes"));
    info.modifiedDeviceId = optionalString(object, QStringLiteral("modifiedDeviceId"));
    info.storageDeviceId = optionalString(object, QStringLiteral("storageDeviceId"));
    // An absent storageKind is stored as "local", so the field is never empty from a missing key.
    info.storageKind =
        optionalString(object, QStringLiteral("storageKind")).value_or(QStringLiteral("local"));
    // createdAtMs is read through the millisecond time helper rather than as a raw count.
    info.createdAt = json::requireMillisecondTime(object, QStringLiteral("createdAtMs"));
    json::checkOptionalNumber(object, QStringLiteral("restoredAtMs"));
    return info;
}

FileVersionRestoreResult FileVersionRestoreResult::fromJson(const QJsonObject& object) {
    FileVersionRestoreResult result;
    result.relativePath = requireString(object, QStringLiteral("relativePath"));
    // Only relativePath is kept; the other three keys must be strings.
    requireStrings(object, {"versionRecordId", "mode", "contentHash"});
    return result;
}

QString selectiveSyncModeWireName(SelectiveSyncMode mode) {
    switch (mode) {
        case SelectiveSyncMode::included:
            return QStringLiteral("included");
        case SelectiveSyncMode::onlineOnly:
            return QStringLiteral("online_only");
        case SelectiveSyncMode::excluded:
            return QStringLiteral("excluded");
    }
    // Reached only for a value outside the three enumerators, which then gets the name "included".
    return QStringLiteral("included");
}

SelectiveSyncMode selectiveSyncModeFromWire(const QString& wireName) {
    // Only the two non-default modes are matched, so any other name maps to included; for example
    // "online_only" gives onlineOnly, while "paused" or an empty string gives included.
    for (SelectiveSyncMode mode : {SelectiveSyncMode::onlineOnly, SelectiveSyncMode::excluded}) {
        if (wireName == selectiveSyncModeWireName(mode)) {
            return mode;
        }
    }
    return SelectiveSyncMode::included;
}

SelectiveSyncNode SelectiveSyncNode::fromJson(const QJsonObject& object) {
    SelectiveSyncNode node;
    node.directoryItemId = requireString(object, QStringLiteral("directoryItemId"));
    node.name = requireString(object, QStringLiteral("name"));
    requireStrings(object, {"relativePath"});
    node.depth = requireTruncatedNumber(object, QStringLiteral("depth"));
    // explicitMode stays unset when absent; a name in it that matches neither non-default mode
    // becomes included.
    if (const std::optional<QString> explicitMode = optionalString(object, QStringLiteral("explicitMode"))) {
        node.explicitMode = selectiveSyncModeFromWire(*explicitMode);
    }
    // effectiveMode is required, unlike explicitMode, and unknown names again fall back to
    // included.
    node.effectiveMode = selectiveSyncModeFromWire(requireString(object, QStringLiteral("effectiveMode")));
    requireNumbers(object, {"childCount"});
    node.totalSize = requireTruncatedNumber(object, QStringLiteral("totalSize"));
    node.localSize = requireTruncatedNumber(object, QStringLiteral("localSize"));
    return node;
}

SelectiveSyncResult SelectiveSyncResult::fromJson(const QJsonObject& object) {
    // jobId must be a string but is not returned.
    requireStrings(object, {"jobId"});
    // keptFiles alone may be absent and then counts as 0; the braced initializers run in order, so
    // the first bad key met is the one reported.
    return {
        .updatedCount = requireTruncatedNumber(object, QStringLiteral("updatedCount")),
        .queuedFiles = requireTruncatedNumber(object, QStringLiteral("queuedFiles")),
        .removedFiles = requireTruncatedNumber(object, QStringLiteral("removedFiles")),
        .keptFiles = optionalTruncatedNumber(object, QStringLiteral("keptFiles")).value_or(0),
        .reclaimedBytes = requireTruncatedNumber(object, QStringLiteral("reclaimedBytes")),
    };
}

DuplicateFileInfo DuplicateFileInfo::fromJson(const QJsonObject& object) {
    DuplicateFileInfo file;
    file.fileKey = requireString(object, QStringLiteral("fileKey"));
    file.deviceId = requireString(object, QStringLiteral("deviceId"));
    file.relativePath = requireString(object, QStringLiteral("relativePath"));
    file.rootName = optionalString(object, QStringLiteral("rootName"));
    // isLocal defaults to false when absent.
    file.isLocal = json::optionalBool(object, QStringLiteral("isLocal"), false);
    requireNumbers(object, {"sizeBytes"});
    requireStrings(object, {"contentHash"});
    json::checkOptionalString(object, QStringLiteral("rootId"));
    json::checkOptionalNumber(object, QStringLiteral("modifiedAtMs"));
    return file;
}

DuplicateGroupInfo DuplicateGroupInfo::fromJson(const QJsonObject& object) {
    DuplicateGroupInfo group;
    group.id = requireString(object, QStringLiteral("id"));
    group.sizeBytes = requireTruncatedNumber(object, QStringLiteral("sizeBytes"));
    group.isPhoto = requireBool(object, QStringLiteral("isPhoto"));
    // Each file goes through DuplicateFileInfo::fromJson, so one bad file fails the whole group.
    group.files =
        json::readList(requireObjectList(object, QStringLiteral("files")), DuplicateFileInfo::fromJson);
    requireStrings(object, {"contentHash", "status"});
    requireNumbers(object, {"reclaimableBytes"});
    json::checkOptionalString(object, QStringLiteral("selectedOriginalKey"));
    return group;
}

DuplicateScanInfo DuplicateScanInfo::fromJson(const QJsonObject& data) {
    DuplicateScanInfo scan;
    scan.duplicateFiles = requireTruncatedNumber(data, QStringLiteral("duplicateFiles"));
    scan.reclaimableBytes = requireTruncatedNumber(data, QStringLiteral("reclaimableBytes"));
    // A bad group, or a bad file inside any group, fails the whole scan result.
    scan.groups =
        json::readList(requireObjectList(data, QStringLiteral("groups")), DuplicateGroupInfo::fromJson);
    requireStrings(data, {"id", "scope"});
    requireNumbers(data, {"candidateFiles"});
    return scan;
}

DuplicateCleanupResult DuplicateCleanupResult::fromJson(const QJsonObject& data) {
    requireStrings(data, {"groupId", "originalFileKey"});
    requireNumbers(data, {"reclaimedBytes"});
    // trashRecordIds must be a list of strings but is not kept.
    json::requireStringList(data, QStringLiteral("trashRecordIds"));
    // Only the removed and failed counts are returned; the ids and reclaimedBytes are checked
    // above and dropped.
    return {
        .removed = requireTruncatedNumber(data, QStringLiteral("removed")),
        .failed = requireTruncatedNumber(data, QStringLiteral("failed")),
    };
}

}  // namespace pelmar
