// The records read from the sync core's replies and the replication records that travel between
// devices: which keys each reader insists on, the defaults, the derived values, and the writers.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <functional>

#include "common/json_reader.h"
#include "common/millisecond_time.h"
#include "bridge/remote_entry.h"
#include "bridge/sync_core_records.h"
#include "bridge/sync_core_records_replication.h"

namespace pelmar {
namespace {

// Tests for the sync core's record readers and writers, built on fixed JSON samples that `parse`
// turns into objects. `parse` throws `std::runtime_error` carrying Qt's error text and the sample
// itself, so a malformed fixture stops the test loudly instead of quietly becoming an empty
// object. `withKey` and the `RecordCase` table let one generic test remove, null or mistype every
// key of every sample. Later tests check individual defaults, derived values such as the label,
// scan progress and directory flags, the wire names of enums, and exact byte output plus round
// trips through each writer's `toJson`.
QJsonObject parse(const char* text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError) {
        throw std::runtime_error(error.errorString().toStdString() + ": " + text);
    }
    return document.object();
}

// Each sample is a complete object its reader accepts. The generic test walks every key present,
// so any key added here must either be required by the reader or be listed among that case's
// optional keys.
const char* const kRoot =
    R"({"id":"r1","displayName":"Photos","path":"/data/Photos","enabled":true,"status":"idle","fileCount":3,)"
    R"("totalSize":12,"availableSpace":100,"errorCount":0})";
const char* const kScanJob =
    R"({"id":"j1","status":"running","phase":"hashing","totalEntries":4,"processedEntries":1,"fileCount":1,)"
    R"("totalSize":2,"errorCount":0})";
// This scan error is only ever read as an element of the "errors" array beside a job, never on its
// own.
const char* const kScanError = R"({"relativePath":"a.txt","errorCode":"io_error","message":"Unreadable."})";
const char* const kWatcher =
    R"({"rootId":"r1","status":"running","pendingOperations":0,"retryOperations":0,"blockedOperations":0,)"
    R"("massDeleteCount":0,"massDeletePercent":0,"massDeletePaused":false,"autoPauseMassDelete":true,)"
    R"("lastError":"Gone."})";
const char* const kSyncStatus =
    R"({"rootId":"r1","collectionId":"c1","localDeviceId":"d1","pendingLocalOperations":0,"journalEntries":0,)"
    R"("pendingContentRequests":0,"unresolvedConflicts":0})";
const char* const kConfiguration =
    R"({"rootId":"r1","displayName":"Photos","shareEnabled":false,"defaultShareRole":"viewer",)"
    R"("syncAllDevices":false,"selectedDeviceIds":["d2"],"ignorePatterns":["*.tmp"],"wifiOnly":true,)"
    R"("allowMetered":false,"speedLimitBps":500,"versioningEnabled":true,"versionRetentionDays":30,)"
    R"("versionMaxEntries":20,"versionMaxStorageBytes":1000,"versionStorageKind":"device",)"
    R"("versionStoragePath":"/v","versionStorageDeviceId":"d9"})";
const char* const kTrashItem =
    R"({"id":"t1","itemId":"i1","version":2,"entityKind":"directory","originalRelativePath":"old",)"
    R"("deletedByDeviceId":"d2","deletedAtMs":1000,"expiresAtMs":2000,"sizeBytes":0,"deletionBatchId":"b1",)"
    R"("deletionSource":"remote","status":"active","restorable":true})";
// createdAtMs carries non-zero milliseconds (…123), which makes the conversion to microseconds
// visible in the defaults test.
const char* const kFileVersion =
    R"({"id":"v1","rootId":"r1","itemId":"i1","version":3,"relativePath":"a.txt","contentHash":"h",)"
    R"("sizeBytes":5,"modifiedDeviceId":"d2","storageDeviceId":"d3","storageKind":"device",)"
    R"("createdAtMs":1700000000123,"restoredAtMs":1700000000999})";
const char* const kSelectiveNode =
    R"({"directoryItemId":"f1","name":"Raw","relativePath":"Raw","depth":1,"explicitMode":"excluded",)"
    R"("effectiveMode":"excluded","childCount":2,"totalSize":10,"localSize":0})";
const char* const kDuplicateFile =
    R"({"fileKey":"k1","deviceId":"d1","rootId":"r1","rootName":"Photos","relativePath":"a.jpg","sizeBytes":5,)"
    R"("contentHash":"h","modifiedAtMs":1,"isLocal":true})";
// A move, so both oldRelativePath and relativePath are set. It also carries a nested string array,
// which lets a bad element deep inside a list be tested.
const char* const kChange =
    R"({"eventId":"e1","originDeviceId":"d2","originSequence":4,"itemId":"i1","operationKind":"move",)"
    R"("entityKind":"file","baseVersion":1,"version":2,"oldRelativePath":"a.txt","relativePath":"b/a.txt",)"
    R"("contentHash":"h","sizeBytes":5,"sourceDeviceIds":["d2","d3"],"createdAtMs":1700000000000})";
const char* const kContentRequest =
    R"({"id":"q1","itemId":"i1","version":2,"relativePath":"a.txt","contentHash":"h","sizeBytes":5,)"
    R"("preferredSourceDeviceId":"d2","selectedSourceDeviceId":"d3","requestKind":"fetch","conflictId":"x",)"
    R"("status":"pending"})";
// This sample is compared byte for byte against the writer's output, so its key order and number
// forms must match what `RemoteEntry::toJson` emits. The coordinates 37.5 and 127.25 are exact
// binary fractions, so they print back unchanged.
const char* const kRemoteEntry =
    R"({"relativePath":"a/b.jpg","name":"b.jpg","entryType":"file","size":10,"modifiedAtMs":1700000000000,)"
    R"("mimeType":"image/jpeg","hash":"h","previewAction":"photo","version":2,"capturedAtMs":1600000000000,)"
    R"("album":"Trip","latitude":37.5,"longitude":127.25})";

// Parses a fresh copy of the sample and inserts the key, overwriting any existing value. Tests use
// it to swap in a null, a wrong type or another wire value while every other key stays valid.
QJsonObject withKey(const char* base, const char* key, const QJsonValue& value) {
    QJsonObject object = parse(base);
    object.insert(QString::fromLatin1(key), value);
    return object;
}

// One row of the generic reader test. `read` discards what the reader returns; only whether it
// throws is checked.
struct RecordCase {
    const char* name;
    const char* sample;  // a complete object that reads
    // Keys that may be missing or null without failing the read. Every other key in the sample is
    // treated as required.
    QSet<QString> optionalKeys;
    std::function<void(const QJsonObject&)> read;
};

// Each record's reader: the full sample reads; each required key, kept or not, fails the read when
// it is missing or null; an optional key may be missing or null; any key of the wrong type fails.
TEST(SyncCoreRecordsTest, ReadersRequireTheirKeysAndCheckEveryType) {
    // ScanJobInfo only reads from an envelope holding "job" and "errors", so a job sample is
    // wrapped with an empty error list.
    const auto scanJob = [](const QJsonObject& job) {
        ScanJobInfo::fromJson(QJsonObject{{"job", job}, {"errors", QJsonArray{}}});
    };
    // The error is wrapped as the only element beside a valid job, so any throw comes from the
    // error object.
    const auto scanError = [](const QJsonObject& error) {
        ScanJobInfo::fromJson(QJsonObject{{"job", parse(kScanJob)}, {"errors", QJsonArray{error}}});
    };
    // Rows with inline samples and no optional keys, such as the trash policy with its two keys,
    // assert that every key they show is required.
    const QList<RecordCase> cases = {
        {"root",
         kRoot,
         {"displayName", "availableSpace"},
         [](const QJsonObject& o) { SyncRootInfo::fromJson(o); }},
        {"scan job", kScanJob, {}, scanJob},
        {"scan error", kScanError, {}, scanError},
        {"watcher", kWatcher, {"lastError"}, [](const QJsonObject& o) { WatcherStatusInfo::fromJson(o); }},
        {"sync status", kSyncStatus, {}, [](const QJsonObject& o) { DeviceSyncStatusInfo::fromJson(o); }},
        {"configuration",
         kConfiguration,
         {"selectedDeviceIds", "ignorePatterns", "speedLimitBps", "versionStoragePath",
          "versionStorageDeviceId"},
         [](const QJsonObject& o) { SyncRootConfiguration::fromJson(o); }},
        {"trash policy",
         R"({"rootId":"r1","activeRetentionDays":30})",
         {},
         [](const QJsonObject& o) { TrashPolicyInfo::fromJson(o); }},
        {"trash item",
         kTrashItem,
         {"deletionBatchId"},
         [](const QJsonObject& o) { TrashItemInfo::fromJson(o); }},
        {"trash result",
         R"({"requested":2,"completed":1,"failed":1,"restoredPaths":["a"]})",
         {},
         [](const QJsonObject& o) { TrashActionResult::fromJson(o); }},
        {"file version",
         kFileVersion,
         {"modifiedDeviceId", "storageDeviceId", "storageKind", "restoredAtMs"},
         [](const QJsonObject& o) { FileVersionInfo::fromJson(o); }},
        {"version restore",
         R"({"versionRecordId":"v1","relativePath":"a.txt","mode":"overwrite","contentHash":"h"})",
         {},
         [](const QJsonObject& o) { FileVersionRestoreResult::fromJson(o); }},
        {"selective node",
         kSelectiveNode,
         {"explicitMode"},
         [](const QJsonObject& o) { SelectiveSyncNode::fromJson(o); }},
        {"selective result",
         R"({"jobId":"j","updatedCount":1,"queuedFiles":2,"removedFiles":3,"reclaimedBytes":4})",
         {},
         [](const QJsonObject& o) { SelectiveSyncResult::fromJson(o); }},
        {"duplicate file",
         kDuplicateFile,
         {"rootId", "rootName", "modifiedAtMs", "isLocal"},
         [](const QJsonObject& o) { DuplicateFileInfo::fromJson(o); }},
        {"duplicate group",
         R"({"id":"g","contentHash":"h","sizeBytes":5,"isPhoto":true,"reclaimableBytes":5,"status":"open",)"
         R"("selectedOriginalKey":"k1","files":[]})",
         {"selectedOriginalKey"},
         [](const QJsonObject& o) { DuplicateGroupInfo::fromJson(o); }},
        {"duplicate scan",
         R"({"id":"s","scope":"root","candidateFiles":4,"duplicateFiles":2,"reclaimableBytes":5,"groups":[]})",
         {},
         [](const QJsonObject& o) { DuplicateScanInfo::fromJson(o); }},
        {"duplicate cleanup",
         R"({"groupId":"g","originalFileKey":"k1","removed":1,"failed":0,"reclaimedBytes":5,"trashRecordIds":["t"]})",
         {},
         [](const QJsonObject& o) { DuplicateCleanupResult::fromJson(o); }},
        {"sync change",
         kChange,
         {"oldRelativePath", "contentHash"},
         [](const QJsonObject& o) { SyncChangeInfo::fromJson(o); }},
        {"sync batch",
         R"({"protocolVersion":1,"collectionId":"c1","fromDeviceId":"d2","throughSequence":4,"changes":[]})",
         {},
         [](const QJsonObject& o) { SyncBatchInfo::fromJson(o); }},
        {"content request",
         kContentRequest,
         {"selectedSourceDeviceId", "conflictId"},
         [](const QJsonObject& o) { SyncContentRequestInfo::fromJson(o); }},
        {"apply result",
         R"({"applied":1,"duplicates":0,"conflicts":0,"contentRequests":[]})",
         {},
         [](const QJsonObject& o) { SyncApplyResult::fromJson(o); }},
        {"remote entry",
         kRemoteEntry,
         {"entryType", "modifiedAtMs", "mimeType", "hash", "previewAction", "version", "capturedAtMs",
          "album", "latitude", "longitude"},
         [](const QJsonObject& o) { RemoteEntry::fromJson(o); }},
    };
    // For each key, three variants are built from a fresh copy of the sample: removed, set to
    // null, and set to a wrong type. The nested traces name both the record and the key in any
    // failure.
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject sample = parse(c.sample);
        // ASSERT rather than EXPECT: a sample that does not read ends the whole test, because
        // every per-key check below assumes the unmodified sample passes.
        ASSERT_NO_THROW(c.read(sample));
        for (const QString& key : sample.keys()) {
            SCOPED_TRACE(key.toStdString());
            QJsonObject without = sample;
            without.remove(key);
            QJsonObject asNull = sample;
            asNull.insert(key, QJsonValue::Null);
            // Optional keys must accept both absence and an explicit null. Required keys must
            // reject both with JsonTypeError specifically, not some other exception.
            if (c.optionalKeys.contains(key)) {
                EXPECT_NO_THROW(c.read(without));
                EXPECT_NO_THROW(c.read(asNull));
            } else {
                EXPECT_THROW(c.read(without), JsonTypeError);
                EXPECT_THROW(c.read(asNull), JsonTypeError);
            }
            QJsonObject mistyped = sample;
            // No sample key holds an object, so an empty object is the wrong type for every key.
            // The check applies to optional keys too: they may be absent, but a present value of
            // the wrong type still fails.
            mistyped.insert(key, QJsonObject{});
            EXPECT_THROW(c.read(mistyped), JsonTypeError);
        }
    }
}

// Lists fail as a whole when one element does not read, also for keys the record does not keep.
TEST(SyncCoreRecordsTest, OneBadElementFailsTheWholeList) {
    QJsonObject badError = parse(kScanError);
    // Removing "message" from the single error element must fail the read of the enclosing job
    // reply.
    badError.remove("message");
    EXPECT_THROW(
        ScanJobInfo::fromJson(QJsonObject{{"job", parse(kScanJob)}, {"errors", QJsonArray{badError}}}),
        JsonTypeError);
    // A number where an error object is expected also fails the whole reply rather than being
    // skipped.
    EXPECT_THROW(ScanJobInfo::fromJson(QJsonObject{{"job", parse(kScanJob)}, {"errors", QJsonArray{1}}}),
                 JsonTypeError);

    QJsonObject badChange = parse(kChange);
    // Only the second change is bad, and only through one non-string id inside its nested array.
    // The first valid change does not rescue the batch.
    badChange.insert("sourceDeviceIds", QJsonArray{"d2", 3});
    EXPECT_THROW(SyncBatchInfo::fromJson(QJsonObject{{"protocolVersion", 1},
                                                     {"collectionId", "c1"},
                                                     {"fromDeviceId", "d2"},
                                                     {"throughSequence", 4},
                                                     {"changes", QJsonArray{parse(kChange), badChange}}}),
                 JsonTypeError);

    QJsonObject badFile = parse(kDuplicateFile);
    badFile.remove("sizeBytes");
    // The inline file lacks the required "sizeBytes" two levels down (scan, then group, then
    // file). The scan read still fails, while the file's missing optional keys rootId, rootName,
    // modifiedAtMs and isLocal are tolerated.
    EXPECT_THROW(
        DuplicateScanInfo::fromJson(parse(
            R"({"id":"s","scope":"root","candidateFiles":4,"duplicateFiles":2,"reclaimableBytes":5,"groups":[)"
            R"({"id":"g","contentHash":"h","sizeBytes":5,"isPhoto":true,"reclaimableBytes":5,"status":"open",)"
            R"("files":[{"fileKey":"k1","deviceId":"d1","relativePath":"a.jpg","contentHash":"h"}]}]})")),
        JsonTypeError);
}

TEST(SyncCoreRecordsTest, ReadsTheKeptValuesWithTheirDefaults) {
    const SyncRootInfo root = SyncRootInfo::fromJson(parse(kRoot));
    // The record keeps eight values, fewer than the sample's keys, so equality covers only what
    // the reader stores.
    EXPECT_EQ(root, (SyncRootInfo{"r1", "Photos", "/data/Photos", true, 3, 12, 100, 0}));
    // A null displayName reads as an empty string, not as an error, which leaves `label()` to fall
    // back to the path.
    const SyncRootInfo bare = SyncRootInfo::fromJson(withKey(kRoot, "displayName", QJsonValue::Null));
    EXPECT_EQ(bare.displayName, "");

    const FileVersionInfo version = FileVersionInfo::fromJson(parse(kFileVersion));
    EXPECT_EQ(version.storageKind, "device");
    // Times arrive in milliseconds and are stored as microseconds: 1700000000123 ms × 1000 =
    // 1700000000123000 µs.
    EXPECT_EQ(version.createdAt, Timestamp::fromMicroseconds(1'700'000'000'123'000));
    QJsonObject localVersion = parse(kFileVersion);
    localVersion.remove("storageKind");
    // storageKind defaults to "local" both when the key is missing and when it is null.
    EXPECT_EQ(FileVersionInfo::fromJson(localVersion).storageKind, "local");
    EXPECT_EQ(FileVersionInfo::fromJson(withKey(kFileVersion, "storageKind", QJsonValue::Null)).storageKind,
              "local");
    // 9e15 has the right JSON type, so this is not a JsonTypeError. The reader rejects the value
    // itself with the distinct FormatError.
    EXPECT_THROW(FileVersionInfo::fromJson(withKey(kFileVersion, "createdAtMs", 9e15)), FormatError);

    QJsonObject remoteFile = parse(kDuplicateFile);
    remoteFile.remove("isLocal");
    remoteFile.remove("rootName");
    // A missing isLocal reads as false and a missing rootName as no value at all, rather than as
    // an empty string.
    EXPECT_EQ(DuplicateFileInfo::fromJson(remoteFile),
              (DuplicateFileInfo{"k1", "d1", "a.jpg", std::nullopt, false}));

    const TrashItemInfo trashed = TrashItemInfo::fromJson(parse(kTrashItem));
    // isDirectory is derived from entityKind. deletedAtMs is kept as the raw millisecond number
    // 1000 and is not converted to a Timestamp.
    EXPECT_TRUE(trashed.isDirectory());
    EXPECT_EQ(trashed.deletedAtMs, 1000);
    EXPECT_EQ(trashed.deletionBatchId, "b1");
    // The match is case-sensitive: "Directory" is not a directory.
    EXPECT_FALSE(TrashItemInfo::fromJson(withKey(kTrashItem, "entityKind", "Directory")).isDirectory());

    QJsonObject unselected = parse(kConfiguration);
    unselected.remove("selectedDeviceIds");
    unselected.remove("ignorePatterns");
    // Both missing lists read as empty. The unrelated versionStorageDeviceId is checked to confirm
    // the rest of the record still reads.
    const SyncRootConfiguration configuration = SyncRootConfiguration::fromJson(unselected);
    EXPECT_TRUE(configuration.selectedDeviceIds.isEmpty());
    EXPECT_TRUE(configuration.ignorePatterns.isEmpty());
    EXPECT_EQ(configuration.versionStorageDeviceId, "d9");
}

// The writer emits every configuration key in a fixed order but leaves out rootId. rootId is
// required on read, so the payload only reads back once it is reinserted.
TEST(SyncCoreRecordsTest, ConfigurationPayloadLeavesOutTheRootIdAndReadsBack) {
    SyncRootConfiguration configuration = SyncRootConfiguration::fromJson(parse(kConfiguration));
    const QByteArray payload = configuration.toJson().toJson();
    EXPECT_EQ(
        payload,
        R"({"displayName":"Photos","shareEnabled":false,"defaultShareRole":"viewer","syncAllDevices":false,)"
        R"("selectedDeviceIds":["d2"],"ignorePatterns":["*.tmp"],"wifiOnly":true,"allowMetered":false,)"
        R"("speedLimitBps":500,"versioningEnabled":true,"versionRetentionDays":30,"versionMaxEntries":20,)"
        R"("versionMaxStorageBytes":1000,"versionStorageKind":"device","versionStoragePath":"/v",)"
        R"("versionStorageDeviceId":"d9"})");
    QJsonObject readBack = QJsonDocument::fromJson(payload).object();
    readBack.insert("rootId", "r1");
    EXPECT_EQ(SyncRootConfiguration::fromJson(readBack), configuration);
}

// label() returns displayName unchanged, surrounding spaces included, if it has any non-whitespace
// character. Otherwise it returns the last non-empty path segment, splitting on both "/" and "\",
// so trailing and doubled separators are skipped. Example: "\t" with "C:/mixed\sep//Docs" gives
// "Docs". A path with no segments at all, such as "\" or "", comes back as the path itself.
TEST(SyncCoreRecordsTest, LabelFallsBackToTheLastPathSegment) {
    struct Case {
        QString displayName;
        QString path;
        QString label;
    };
    const QList<Case> cases = {
        {"", "D:\\Photos\\2024\\", "2024"},
        {"  Holiday  ", "D:\\Photos", "  Holiday  "},
        {"   ", "\\", "\\"},
        {"", "/home/me/Music/", "Music"},
        {"", "", ""},
        {"\t", "C:/mixed\\sep//Docs", "Docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        SyncRootInfo root;
        root.displayName = c.displayName;
        root.path = c.path;
        EXPECT_EQ(root.label(), c.label);
    }
}

// progress() is no value while discovering or while the total is 0. Otherwise it is processed /
// total clamped to [0, 1]: 50/200 gives 0.25, 250/200 gives 1.0, and -5/200 gives 0.0.
TEST(SyncCoreRecordsTest, ScanProgressIsNoneWhileCountingAndClampedAfterwards) {
    struct Case {
        const char* phase;
        qint64 processed;
        qint64 total;
        std::optional<double> progress;
    };
    const QList<Case> cases = {
        {"hashing", 50, 200, 0.25}, {"hashing", 0, 0, std::nullopt},        {"hashing", 250, 200, 1.0},
        {"hashing", -5, 200, 0.0},  {"discovering", 50, 200, std::nullopt}, {"complete", 200, 200, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        // Designated initializers set only the fields progress() reads; every other member keeps
        // its default.
        const ScanJobInfo job{.id = "j",
                              .status = "running",
                              .phase = c.phase,
                              .totalEntries = c.total,
                              .processedEntries = c.processed};
        EXPECT_EQ(job.progress(), c.progress);
    }
    // Counts may arrive as reals.
    const ScanJobInfo read = ScanJobInfo::fromJson(QJsonObject{
        {"job", withKey(kScanJob, "processedEntries", 2.9)}, {"errors", QJsonArray{parse(kScanError)}}});
    EXPECT_EQ(read.processedEntries, 2);
    EXPECT_EQ(read.progress(), 0.5);
}

TEST(SyncCoreRecordsTest, SelectiveSyncModesReadUnknownNamesAsIncluded) {
    struct Case {
        const char* wire;
        SelectiveSyncMode mode;
    };
    // Only the exact lowercase snake_case names map to a mode. camelCase, uppercase and empty
    // names all fall back to included, both in the free function and through the node reader.
    const QList<Case> cases = {
        {"included", SelectiveSyncMode::included}, {"online_only", SelectiveSyncMode::onlineOnly},
        {"excluded", SelectiveSyncMode::excluded}, {"onlineOnly", SelectiveSyncMode::included},
        {"EXCLUDED", SelectiveSyncMode::included}, {"", SelectiveSyncMode::included},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(selectiveSyncModeFromWire(c.wire), c.mode);
        EXPECT_EQ(SelectiveSyncNode::fromJson(withKey(kSelectiveNode, "effectiveMode", c.wire)).effectiveMode,
                  c.mode);
    }
    // Every mode's wire name reads back as the same mode.
    for (SelectiveSyncMode mode :
         {SelectiveSyncMode::included, SelectiveSyncMode::onlineOnly, SelectiveSyncMode::excluded}) {
        EXPECT_EQ(selectiveSyncModeFromWire(selectiveSyncModeWireName(mode)), mode);
    }
    // explicitMode is optional and a null reads as no mode. effectiveMode is required and always
    // resolves to some mode.
    EXPECT_EQ(
        SelectiveSyncNode::fromJson(withKey(kSelectiveNode, "explicitMode", QJsonValue::Null)).explicitMode,
        std::nullopt);
}

TEST(SyncCoreRecordsTest, ReplicationRecordsReadBackWhatTheyWrite) {
    SyncChangeInfo created = SyncChangeInfo::fromJson(parse(kChange));
    // Clearing the optional fields produces a "created" change for the writer test below.
    created.oldRelativePath.reset();
    created.contentHash.reset();
    const SyncBatchInfo batch{.protocolVersion = 1,
                              .collectionId = "c1",
                              .fromDeviceId = "d2",
                              .throughSequence = 9,
                              .changes = {SyncChangeInfo::fromJson(parse(kChange)), created}};
    const QByteArray written = batch.toJson().toJson();
    // Unset optionals are written as explicit nulls in place, not dropped, and keep their position
    // between the neighbouring keys.
    EXPECT_TRUE(written.contains(R"("oldRelativePath":null,"relativePath":"b/a.txt","contentHash":null)"));
    // The batch reads back equal to what was written, including both changes in their original
    // order.
    EXPECT_EQ(SyncBatchInfo::fromJson(QJsonDocument::fromJson(written).object()), batch);

    SyncContentRequestInfo unfetchable = SyncContentRequestInfo::fromJson(parse(kContentRequest));
    unfetchable.selectedSourceDeviceId.reset();
    unfetchable.conflictId.reset();
    const SyncApplyResult result{
        .applied = 3,
        .duplicates = 1,
        .conflicts = 1,
        .contentRequests = {SyncContentRequestInfo::fromJson(parse(kContentRequest)), unfetchable}};
    const QByteArray reply = result.toJson().toJson();
    // The reply starts with the three counts and then the first request, whose keys follow the
    // order of kContentRequest.
    EXPECT_TRUE(reply.startsWith(
        R"({"applied":3,"duplicates":1,"conflicts":1,"contentRequests":[{"id":"q1","itemId":"i1","version":2,)"
        R"("relativePath":"a.txt","contentHash":"h","sizeBytes":5,"preferredSourceDeviceId":"d2",)"
        R"("selectedSourceDeviceId":"d3","requestKind":"fetch","conflictId":"x","status":"pending"},)"));
    EXPECT_EQ(SyncApplyResult::fromJson(QJsonDocument::fromJson(reply).object()), result);
}

TEST(RemoteEntryTest, ReadsTypesAndPreviewActionsAndWritesEveryKey) {
    const RemoteEntry entry = RemoteEntry::fromJson(parse(kRemoteEntry));
    // The wire name "photo" maps to RemotePreviewAction::photo, and modifiedAtMs is stored in
    // microseconds (×1000).
    EXPECT_EQ(entry.previewAction, RemotePreviewAction::photo);
    EXPECT_EQ(entry.modifiedAt, Timestamp::fromMicroseconds(1'700'000'000'000'000));
    // Writing reproduces the sample exactly, so the writer's key order, separators and number
    // formats all match kRemoteEntry.
    EXPECT_EQ(entry.toJson().toJson(), QByteArray(kRemoteEntry));
    EXPECT_EQ(RemoteEntry::fromJson(QJsonDocument::fromJson(entry.toJson().toJson()).object()), entry);

    // Only the required keys plus entryType. A missing previewAction defaults to download.
    QJsonObject bare{{"relativePath", "docs"}, {"name", "docs"}, {"entryType", "directory"}, {"size", 0}};
    const RemoteEntry folder = RemoteEntry::fromJson(bare);
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_EQ(folder.previewAction, RemotePreviewAction::download);
    // The writer always emits every optional key, writing null where no value is held.
    EXPECT_EQ(folder.toJson().toJson(),
              R"({"relativePath":"docs","name":"docs","entryType":"directory","size":0,"modifiedAtMs":null,)"
              R"("mimeType":null,"hash":null,"previewAction":"download","version":null,"capturedAtMs":null,)"
              R"("album":null,"latitude":null,"longitude":null})");

    struct Case {
        const char* entryType;
        const char* previewAction;
        RemoteEntryType type;
        RemotePreviewAction action;
    };
    // Unrecognised entry types ("symlink", "Directory") read as file, and an unrecognised preview
    // action ("textEdit") reads as download. Only exact snake_case action names map to their own
    // action.
    const QList<Case> cases = {
        {"directory", "folder", RemoteEntryType::directory, RemotePreviewAction::folder},
        {"file", "text_edit", RemoteEntryType::file, RemotePreviewAction::textEdit},
        {"symlink", "external_edit", RemoteEntryType::file, RemotePreviewAction::externalEdit},
        {"Directory", "textEdit", RemoteEntryType::file, RemotePreviewAction::download},
        {"file", "download", RemoteEntryType::file, RemotePreviewAction::download},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previewAction);
        QJsonObject object = bare;
        object.insert("entryType", c.entryType);
        object.insert("previewAction", c.previewAction);
        const RemoteEntry read = RemoteEntry::fromJson(object);
        EXPECT_EQ(read.entryType, c.type);
        EXPECT_EQ(read.previewAction, c.action);
    }
}

TEST(RemoteEntryTest, WritesTimesAsMillisecondsRoundedDown) {
    RemoteEntry entry;
    // relativePath and name are set so the written entry still carries its required keys.
    entry.relativePath = entry.name = "a";
    entry.modifiedAt = Timestamp::fromMicroseconds(1'500);
    entry.capturedAt = Timestamp::fromMicroseconds(-1'500);
    const QJsonObject written = QJsonDocument::fromJson(entry.toJson().toJson()).object();
    // Microseconds are floored to milliseconds: 1500 µs becomes 1 ms, and -1500 µs becomes -2 ms
    // rather than the -1 that truncation toward zero would give.
    EXPECT_EQ(written.value("modifiedAtMs").toInteger(), 1);
    EXPECT_EQ(written.value("capturedAtMs").toInteger(), -2);
}

}  // namespace
}  // namespace pelmar
