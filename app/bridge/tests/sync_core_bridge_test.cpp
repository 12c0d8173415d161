// The sync core bridge against a stand-in library that records each request and answers from a
// script: the request of every action, the reply envelope's failures, the release of every reply,
// and loading the library. When the real library is part of the build, one test also drives it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "common/json_reader.h"
#include "bridge/sync_core_bridge.h"
#include "bridge/tests/fake_sync_core/scripted_sync_core.h"
#include "test_support/sync_core_scan.h"

namespace pelmar {
namespace {

using testing::kScriptedLibraryFolder;
using testing::ScriptedSyncCore;

// Wraps raw JSON text as the `data` of a successful envelope: `"[]"` becomes
// `{"ok":true,"data":[]}`. The text is pasted in unchecked, so whatever a case passes reaches the
// bridge exactly as written.
std::string replyWithData(const char* data) {
    return std::string(R"({"ok":true,"data":)") + data + "}";
}

// Each test gets a new bridge over a temporary support folder, backed by the scripted library that
// answers from replies queued by the test.
class SyncCoreBridgeTest : public ::testing::Test {
  protected:
    // The scripted library is loaded once per process and shared by every test. Without `reset`,
    // replies queued but never used, recorded requests and release counts would carry over into
    // this test.
    void SetUp() override {
        ASSERT_TRUE(support.isValid());
        fake.reset();
        // The bridge is built only after the support folder exists. It is kept in an optional
        // because it can only be made here, through `create`.
        bridge.emplace(SyncCoreBridge::create(support.path(), kScriptedLibraryFolder));
    }

    // Every reply that the library handed out went back to it exactly once.
    void TearDown() override {
        // No reply is still held by the bridge, and none was released twice or released without
        // having come from the library.
        EXPECT_EQ(fake.liveReplies(), 0);
        EXPECT_EQ(fake.strayReleases(), 0);
    }

    // Builds the exact request text the bridge must send: `action` first, then `databasePath`,
    // then the case's keys, which begin with their own comma. For `"removeRoot"` with keys
    // `,"rootId":"r1"` this gives `{"action":"removeRoot","databasePath":"<path>","rootId":"r1"}`.
    // The path is inserted as it stands, with no JSON escaping applied.
    QString expectedRequest(const char* action, const char* keys) const {
        return QStringLiteral(R"({"action":"%1","databasePath":"%2"%3})")
            .arg(QLatin1String(action), bridge->databasePath(), QString::fromUtf8(keys));
    }

    // Loaded on first use; if the library or any of its test exports is missing, this throws while
    // the fixture is being built.
    ScriptedSyncCore& fake = ScriptedSyncCore::instance();
    QTemporaryDir support;
    std::optional<SyncCoreBridge> bridge;
};

using Bridge = const SyncCoreBridge&;

// Holds a `status` that `SyncRootInfo` does not keep. `availableSpace` is null, which reads as
// none.
const char* const kRoot =
    R"({"id":"r1","displayName":"Photos","path":"/data/Photos","enabled":true,"status":"idle","fileCount":3,)"
    R"("totalSize":12,"availableSpace":null,"errorCount":0})";
// `WatcherStatusInfo` keeps none of these keys; they are here so that the reply's shape passes
// when it is read.
const char* const kWatcher =
    R"({"rootId":"r1","status":"running","pendingOperations":0,"retryOperations":0,"blockedOperations":0,)"
    R"("massDeleteCount":0,"massDeletePercent":0,"massDeletePaused":false,"autoPauseMassDelete":true})";
// The `configuration` object is nested as the bridge reads it. It has no `selectedDeviceIds`,
// `ignorePatterns` or `speedLimitBps`, and both calls that use it are expected not to throw, so
// the reader accepts these keys being absent.
const char* const kConfiguration =
    R"({"configuration":{"rootId":"r1","displayName":"Photos","shareEnabled":false,"defaultShareRole":"viewer",)"
    R"("syncAllDevices":true,"wifiOnly":false,"allowMetered":true,"versioningEnabled":true,)"
    R"("versionRetentionDays":30,"versionMaxEntries":20,"versionMaxStorageBytes":1000,"versionStorageKind":"local"}})";
// Of these keys, `TrashActionResult` keeps only `completed`.
const char* const kTrashResult = R"({"requested":1,"completed":1,"failed":0,"restoredPaths":["a.txt"]})";
// Of these keys, `DeviceSyncStatusInfo` keeps only `collectionId`.
const char* const kSyncStatus =
    R"({"rootId":"r1","collectionId":"c1","localDeviceId":"d1","pendingLocalOperations":0,"journalEntries":0,)"
    R"("pendingContentRequests":0,"unresolvedConflicts":0})";

// One `create` change with `baseVersion` left at 0 and no `posixMode`. The `applySyncBatch` row
// therefore expects `"baseVersion":0`, `"oldRelativePath":null` and no `posixMode` key.
SyncBatchInfo sampleBatch() {
    SyncChangeInfo change;
    change.eventId = QStringLiteral("e1");
    change.originDeviceId = QStringLiteral("d2");
    change.originSequence = 4;
    change.itemId = QStringLiteral("i1");
    change.operationKind = QStringLiteral("create");
    change.entityKind = QStringLiteral("file");
    change.version = 1;
    change.relativePath = QStringLiteral("a.txt");
    change.contentHash = QStringLiteral("h1");
    change.sizeBytes = 5;
    change.sourceDeviceIds = {QStringLiteral("d2")};
    change.createdAtMs = 1700000000000;
    // Designated initializers have to follow the field order of `SyncBatchInfo`.
    return {.protocolVersion = 1,
            .collectionId = QStringLiteral("c1"),
            .fromDeviceId = QStringLiteral("d2"),
            .throughSequence = 4,
            .changes = {change}};
}

// One library action: the `data` its scripted reply carries, the bridge call that should produce
// it, and the keys that follow `databasePath`.
struct ActionCase {
    const char* action;
    const char* data;  // the "data" of the scripted reply
    std::function<void(Bridge)> call;
    const char* keys;  // the request's keys after "action" and "databasePath"
};

// One row per action of the library, with the request it must produce.
const QList<ActionCase>& actionCases() {
    // Built once and shared by every test. Each lambda ignores its result because these rows only
    // check the request text; results are checked in `ReturnsTheValuesItReadsFromTheData`.
    static const QList<ActionCase> cases = {
        {"probe", R"({"apiVersion":1,"engineReady":true,"mode":"embedded"})", [](Bridge b) { b.probe(); },
         ""},
        {"listRoots", "[]", [](Bridge b) { b.listRoots(); }, ""},
        {"registerRoot", kRoot, [](Bridge b) { b.registerRoot("/data/Photos"); },
         R"(,"path":"/data/Photos")"},
        {"updateRootPath", kRoot, [](Bridge b) { b.updateRootPath("r1", "/data/New"); },
         R"(,"rootId":"r1","path":"/data/New")"},
        {"setRootEnabled", kRoot, [](Bridge b) { b.setRootEnabled("r1", false); },
         R"(,"rootId":"r1","enabled":false)"},
        {"removeRoot", "{}", [](Bridge b) { b.removeRoot("r1"); }, R"(,"rootId":"r1")"},
        {"startScan", R"({"jobId":"j1"})", [](Bridge b) { b.startScan("r1"); }, R"(,"rootId":"r1")"},
        {"getScanJob",
         R"({"job":{"id":"j1","status":"running","phase":"hashing","totalEntries":4,"processedEntries":1,)"
         R"("fileCount":1,"totalSize":2,"errorCount":0},"errors":[]})",
         [](Bridge b) { b.getScanJob("j1"); }, R"(,"jobId":"j1")"},
        {"startWatcher", kWatcher, [](Bridge b) { b.startWatcher("r1"); }, R"(,"rootId":"r1")"},
        {"stopWatcher", kWatcher, [](Bridge b) { b.stopWatcher("r1"); }, R"(,"rootId":"r1")"},
        {"getRootConfiguration", kConfiguration, [](Bridge b) { b.getRootConfiguration("r1"); },
         R"(,"rootId":"r1")"},
        {"updateRootConfiguration", kConfiguration,
         [](Bridge b) {
             // `shareEnabled` and `wifiOnly` stay false, `selectedDeviceIds` stays empty and
             // `versionStoragePath` stays none. The payload must still carry them as `false`, `[]`
             // and `null`, and `rootId` travels beside the payload, not inside it.
             SyncRootConfiguration configuration;
             configuration.rootId = "r1";
             configuration.displayName = "Photos";
             configuration.defaultShareRole = "viewer";
             configuration.syncAllDevices = true;
             configuration.ignorePatterns = {"*.tmp"};
             configuration.allowMetered = true;
             configuration.speedLimitBps = 1000;
             configuration.versioningEnabled = true;
             configuration.versionRetentionDays = 30;
             configuration.versionMaxEntries = 20;
             configuration.versionMaxStorageBytes = 1000;
             configuration.versionStorageKind = "local";
             configuration.versionStorageDeviceId = "d9";
             b.updateRootConfiguration(configuration);
         },
         R"(,"rootId":"r1","payload":{"displayName":"Photos","shareEnabled":false,"defaultShareRole":"viewer",)"
         R"("syncAllDevices":true,"selectedDeviceIds":[],"ignorePatterns":["*.tmp"],"wifiOnly":false,)"
         R"("allowMetered":true,"speedLimitBps":1000,"versioningEnabled":true,"versionRetentionDays":30,)"
         R"("versionMaxEntries":20,"versionMaxStorageBytes":1000,"versionStorageKind":"local",)"
         R"("versionStoragePath":null,"versionStorageDeviceId":"d9"})"},
        {"getTrashPolicy", R"({"rootId":"r1","activeRetentionDays":30})",
         [](Bridge b) { b.getTrashPolicy("r1"); }, R"(,"rootId":"r1")"},
        {"listTrash", R"({"items":[]})", [](Bridge b) { b.listTrash("r1"); }, R"(,"rootId":"r1")"},
        {"restoreTrashEntry", kTrashResult, [](Bridge b) { b.restoreTrashEntry("r1", "t1"); },
         R"(,"rootId":"r1","trashRecordId":"t1")"},
        {"restoreTrashBatch", kTrashResult, [](Bridge b) { b.restoreTrashBatch("r1", "b1"); },
         R"(,"rootId":"r1","deletionBatchId":"b1")"},
        {"restoreTrashFolder", kTrashResult, [](Bridge b) { b.restoreTrashFolder("r1", "docs/old"); },
         R"(,"rootId":"r1","folderPath":"docs/old")"},
        {"permanentlyDeleteTrash", kTrashResult,
         [](Bridge b) {
             // The record ids are sent as an array in the order given.
             b.permanentlyDeleteTrash("r1", {"t1", "t2"});
         },
         R"(,"rootId":"r1","trashRecordIds":["t1","t2"])"},
        {"movePathsToTrash", R"({"moved":2})",
         [](Bridge b) {
             // The paths are sent as one array in the order given, followed by the device that did
             // the deleting.
             b.movePathsToTrash("r1", {"a.txt", "b/c.txt"}, "d1");
         },
         R"(,"rootId":"r1","relativePaths":["a.txt","b/c.txt"],"localDeviceId":"d1")"},
        {"listFileVersions", R"({"versions":[]})", [](Bridge b) { b.listFileVersions("r1"); },
         R"(,"rootId":"r1")"},
        {"restoreFileVersion",
         R"({"restored":{"versionRecordId":"v1","relativePath":"a (1).txt","mode":"new_file","contentHash":"h"}})",
         [](Bridge b) { b.restoreFileVersion("r1", "v1", "new_file"); },
         R"(,"rootId":"r1","versionRecordId":"v1","restoreMode":"new_file")"},
        {"listSelectiveSync", R"({"nodes":[]})", [](Bridge b) { b.listSelectiveSync("r1"); },
         R"(,"rootId":"r1")"},
        {"updateSelectiveSync",
         R"({"result":{"jobId":"j","updatedCount":1,"queuedFiles":0,"removedFiles":3,"reclaimedBytes":9}})",
         [](Bridge b) {
             // `onlineOnly` has to appear in the request as its wire name, `"online_only"`.
             b.updateSelectiveSync("r1", {"f1", "f2"}, SelectiveSyncMode::onlineOnly, true);
         },
         R"(,"rootId":"r1","payload":{"directoryItemIds":["f1","f2"],"mode":"online_only","removeLocal":true})"},
        {"scanDuplicates",
         R"({"id":"s","scope":"all","candidateFiles":0,"duplicateFiles":0,"reclaimableBytes":0,"groups":[]})",
         [](Bridge b) {
             // With no root this action sends `"rootId":null`; `duplicateFingerprintManifest`
             // leaves the key out instead. Each remote manifest object is passed through unread.
             b.scanDuplicates("d1", std::nullopt, {QJsonObject{{"deviceId", "d2"}, {"files", QJsonArray{}}}});
         },
         R"(,"localDeviceId":"d1","rootId":null,"remoteManifests":[{"deviceId":"d2","files":[]}])"},
        {"cleanupDuplicates",
         R"({"groupId":"g","originalFileKey":"k1","removed":1,"failed":0,"reclaimedBytes":5,"trashRecordIds":["t"]})",
         [](Bridge b) { b.cleanupDuplicates("d1", "g", "k1", {"k2"}); },
         R"(,"localDeviceId":"d1","duplicateGroupId":"g","originalFileKey":"k1","removeFileKeys":["k2"])"},
        {"duplicateFingerprintManifest", R"({"files":[]})",
         [](Bridge b) { b.duplicateFingerprintManifest("d1", std::nullopt); }, R"(,"localDeviceId":"d1")"},
        {"configureSync", kSyncStatus, [](Bridge b) { b.configureSync("r1", "c1", "d1"); },
         R"(,"rootId":"r1","collectionId":"c1","localDeviceId":"d1")"},
        {"getSyncStatus", kSyncStatus, [](Bridge b) { b.getDeviceSyncStatus("r1"); }, R"(,"rootId":"r1")"},
        {"getChangeLogHead", R"({"rootId":"r1","throughSequence":12})",
         [](Bridge b) { EXPECT_EQ(b.changeLogHead("r1"), 12); }, R"(,"rootId":"r1")"},
        {"createSyncBatch",
         R"({"protocolVersion":1,"collectionId":"c1","fromDeviceId":"d1","throughSequence":0,"changes":[]})",
         [](Bridge b) { b.createSyncBatch("r1", "d2"); },
         R"(,"rootId":"r1","peerDeviceId":"d2","maxChanges":256)"},
        {"acknowledgeSyncBatch", "{}", [](Bridge b) { b.acknowledgeSyncBatch("r1", "d2", 41); },
         R"(,"rootId":"r1","peerDeviceId":"d2","throughSequence":41)"},
        {"applySyncBatch", R"({"applied":1,"duplicates":0,"conflicts":0,"contentRequests":[]})",
         [](Bridge b) { b.applySyncBatch("r1", "d2", sampleBatch()); },
         R"(,"rootId":"r1","peerDeviceId":"d2","syncBatch":{"protocolVersion":1,"collectionId":"c1",)"
         R"("fromDeviceId":"d2","throughSequence":4,"changes":[{"eventId":"e1","originDeviceId":"d2",)"
         R"("originSequence":4,"itemId":"i1","operationKind":"create","entityKind":"file","baseVersion":0,)"
         R"("version":1,"oldRelativePath":null,"relativePath":"a.txt","contentHash":"h1","sizeBytes":5,)"
         R"("sourceDeviceIds":["d2"],"createdAtMs":1700000000000}]})"},
        {"listSyncContentRequests", R"({"requests":[]})",
         [](Bridge b) {
             // The online devices are sent as an array in the order given.
             b.listSyncContentRequests("r1", {"d2", "d3"});
         },
         R"(,"rootId":"r1","onlineDeviceIds":["d2","d3"])"},
        {"completeSyncContentRequest", "{}",
         [](Bridge b) { b.completeSyncContentRequest("r1", "q1", "/data/remote_downloads/q1.part"); },
         R"(,"rootId":"r1","contentRequestId":"q1","stagedPath":"/data/remote_downloads/q1.part")"},
        {"listRemoteEntries", R"({"entries":[]})",
         [](Bridge b) { b.listRemoteEntries("r1", "", false, std::nullopt); },
         R"(,"rootId":"r1","relativePath":"","recursive":false,"search":null)"},
        {"resolveRemoteFile", R"({"path":"/data/Photos/a.jpg","size":10,"hash":"h"})",
         [](Bridge b) { b.resolveRemoteFile("r1", "a.jpg"); }, R"(,"rootId":"r1","relativePath":"a.jpg")"},
        {"prepareRemoteUpload", R"({"temporaryPath":"/t/x.part","destinationPath":"/data/Photos/in/x.jpg"})",
         [](Bridge b) { b.prepareRemoteUpload("r1", "in", "x.jpg", std::nullopt); },
         R"(,"rootId":"r1","relativePath":"in","fileName":"x.jpg","resumeKey":null)"},
        {"readRemoteMediaMetadata", R"({"title":"Song"})",
         [](Bridge b) { b.readRemoteMediaMetadata("r1", "a.mp3"); },
         R"(,"rootId":"r1","relativePath":"a.mp3")"},
        {"textProbe", R"({"fileVersion":"v","size":3})", [](Bridge b) { b.textProbe("r1", "notes.txt"); },
         R"(,"payload":{"rootId":"r1","fileId":"notes.txt"})"},
        {"textPrepareSave", R"({"temporaryPath":"/t","destinationPath":"/d"})",
         [](Bridge b) {
             // Built as a `QJsonObject`, whose keys come out sorted by name; here that happens to
             // be the order they were given in.
             b.textPrepareSave(QJsonObject{{"file_id", "notes.txt"}, {"root_id", "r1"}});
         },
         R"(,"payload":{"file_id":"notes.txt","root_id":"r1"})"},
        {"textCompleteSave", R"({"fileVersion":"v2"})",
         [](Bridge b) {
             b.textCompleteSave(QJsonObject{{"root_id", "r1"}}, "/t/staged");
         },
         R"(,"payload":{"root_id":"r1"},"stagedPath":"/t/staged")"},
        {"textOpenSession", "{}",
         [](Bridge b) {
             // Built as `OrderedJson`, so the keys come out in the order they were inserted:
             // `mode` after `peerDeviceId`, which is not alphabetical.
             b.textOpenSession(OrderedJson::object({{"id", "s1"}, {"peerDeviceId", "d2"}, {"mode", "edit"}}));
         },
         R"(,"payload":{"id":"s1","peerDeviceId":"d2","mode":"edit"})"},
        {"textCloseSession", "{}", [](Bridge b) { b.textCloseSession("s1"); }, R"(,"payload":{"id":"s1"})"},
        {"textLoadDraft", R"({"draft":null})", [](Bridge b) { b.textLoadDraft("d2", "r1", "notes.txt"); },
         R"(,"payload":{"peerDeviceId":"d2","rootId":"r1","fileId":"notes.txt"})"},
        {"textSaveDraft", "{}",
         [](Bridge b) {
             // The expected text has `é` as raw UTF-8 and the newline escaped as `\n`. The bridge
             // must therefore write non-ASCII text unescaped, and `lastRequest` decodes it as
             // UTF-8 before comparing.
             b.textSaveDraft({.id = "x1",
                              .peerDeviceId = "d2",
                              .rootId = "r1",
                              .fileId = "notes.txt",
                              .baseVersion = "v",
                              .encoding = "utf-8",
                              .content = "héllo\n"});
         },
         R"(,"payload":{"id":"x1","peerDeviceId":"d2","rootId":"r1","fileId":"notes.txt","baseVersion":"v",)"
         R"("encoding":"utf-8","content":"héllo\n"})"},
        {"textDeleteDraft", "{}", [](Bridge b) { b.textDeleteDraft("d2", "r1", "notes.txt"); },
         R"(,"payload":{"peerDeviceId":"d2","rootId":"r1","fileId":"notes.txt"})"},
        {"recordDocumentConversionJob", "{}",
         [](Bridge b) {
             // `processId` and `errorMessage` are unset and must still be sent, as null. The
             // progress 0.1 is written as `0.1`.
             b.recordDocumentConversionJob({.jobId = "j1",
                                            .fileId = "a.docx",
                                            .fileVersion = "h",
                                            .sourceFormat = "docx",
                                            .jobStatus = "converting",
                                            .jobProgress = 0.1});
         },
         R"(,"jobId":"j1","fileId":"a.docx","fileVersion":"h","sourceFormat":"docx","jobStatus":"converting",)"
         R"("jobProgress":0.1,"processId":null,"errorMessage":null)"},
        {"recordDocumentConversionError", "{}",
         [](Bridge b) {
             // Every argument is a plain string written at top level, with no `payload` wrapper.
             b.recordDocumentConversionError("j1", "a.docx", "document_conversion_failed", "Broken.");
         },
         R"(,"jobId":"j1","fileId":"a.docx","errorCode":"document_conversion_failed","errorMessage":"Broken.")"},
        {"recordDocumentPreview", "{}",
         [](Bridge b) {
             // Both sizes are written as JSON integers, with no fraction.
             b.recordDocumentPreview({.previewId = "p1",
                                      .fileId = "a.docx",
                                      .fileVersion = "h",
                                      .sourceFormat = "docx",
                                      .previewPath = "/c/p1.pdf",
                                      .previewSize = 2048,
                                      .expiresAtMs = 1700086400000});
         },
         R"(,"previewId":"p1","fileId":"a.docx","fileVersion":"h","sourceFormat":"docx","previewPath":"/c/p1.pdf",)"
         R"("previewSize":2048,"expiresAtMs":1700086400000)"},
        {"recoverDocumentConversions", R"({"interruptedJobs":0})",
         [](Bridge b) { b.recoverDocumentConversions(); }, ""},
        {"externalEditUpsertSession", "{}",
         [](Bridge b) {
             // The session object is sent through as the payload, keys in the order they were
             // inserted.
             b.externalEditUpsertSession(OrderedJson::object({{"id", "external-1"}, {"state", "editing"}}));
         },
         R"(,"payload":{"id":"external-1","state":"editing"})"},
        {"externalEditRecordUpload", "{}",
         [](Bridge b) {
             // `uploadedVersion` and `error` are unset and do not appear in the payload at all,
             // unlike the document-conversion request, which sends unset fields as null.
             b.externalEditRecordUpload({.id = "office-upload-1",
                                         .sessionId = "s",
                                         .baseVersion = "v1",
                                         .status = "uploading",
                                         .bytesTotal = 7});
         },
         R"(,"payload":{"id":"office-upload-1","sessionId":"s","baseVersion":"v1","status":"uploading","bytesTotal":7})"},
        {"externalEditRecordConflict", "{}",
         [](Bridge b) {
             // With `resolution` set, it sits between `localHash` and `status`; the row at 1099
             // shows it is left out when unset.
             b.externalEditRecordConflict({.id = "resolved-1",
                                           .sessionId = "s",
                                           .baseVersion = "v1",
                                           .remoteVersion = "v2",
                                           .localHash = "ab",
                                           .resolution = "conflict_copy",
                                           .status = "resolved"});
         },
         R"(,"payload":{"id":"resolved-1","sessionId":"s","baseVersion":"v1","remoteVersion":"v2","localHash":"ab",)"
         R"("resolution":"conflict_copy","status":"resolved"})"},
        {"externalEditScheduleCleanup", "{}",
         [](Bridge b) {
             // A cleanup with three fields, all written in field order inside `payload`.
             b.externalEditScheduleCleanup({.id = "cleanup-s", .targetPath = "/c/s", .notBeforeMs = 5});
         },
         R"(,"payload":{"id":"cleanup-s","targetPath":"/c/s","notBeforeMs":5})"},
        {"externalEditListRecoverable", R"({"sessions":[]})",
         [](Bridge b) { b.externalEditListRecoverable(); }, ""},
        {"updateNetworkRuntime", "{}",
         [](Bridge b) {
             // `batteryPercent` is unset and is written as null. The negative offset -330 is kept
             // signed.
             b.updateNetworkRuntime({.deviceId = "windows-x",
                                     .networkType = "wifi",
                                     .networkName = "Home",
                                     .metered = false,
                                     .charging = true,
                                     .timezoneOffsetMinutes = -330});
         },
         R"(,"payload":{"deviceId":"windows-x","networkType":"wifi","networkName":"Home","metered":false,)"
         R"("batteryPercent":null,"charging":true,"timezoneOffsetMinutes":-330})"},
        {"applyAdministratorNetworkPolicy", R"({"policy":{}})",
         [](Bridge b) { b.applyAdministratorNetworkPolicy(NetworkSyncPolicy()); },
         R"(,"payload":{"revision":1,"uploadLimitBps":null,"downloadLimitBps":null,"wifiOnly":false,)"
         R"("excludedNetworks":[],"minimumBatteryPercent":15,"pauseOnBattery":false,"scheduleEnabled":false,)"
         R"("defaultScheduleAction":"allow","globallyPaused":false,"windows":[],"source":"administrator"})"},
    };
    // The test below counts the distinct action names in this table and expects 57.
    return cases;
}

// For every row: queue one reply, make the call, check that exactly one request was sent, and
// compare its text in full.
TEST_F(SyncCoreBridgeTest, EveryActionSendsItsKeysInOrder) {
    QSet<QString> actions;
    for (const ActionCase& c : actionCases()) {
        SCOPED_TRACE(c.action);
        actions.insert(QString::fromLatin1(c.action));
        // The library copies the queued text, so the temporary string's `c_str()` only has to live
        // for this call.
        fake.pushReply(replyWithData(c.data).c_str());
        const int before = fake.requestCount();
        EXPECT_NO_THROW(c.call(*bridge));
        // A call that sent no request, or more than one, would make the text comparison check the
        // wrong request.
        ASSERT_EQ(fake.requestCount(), before + 1);
        EXPECT_EQ(fake.lastRequest(), expectedRequest(c.action, c.keys));
    }
    // 57 distinct names means no action appears twice in the table. 57 releases means each reply
    // was freed exactly once.
    EXPECT_EQ(actions.size(), 57);
    EXPECT_EQ(fake.releases(), 57);
}

// The second half of the optional arguments: the same actions as the table, this time with values
// given where the table left them out.
TEST_F(SyncCoreBridgeTest, OptionalArgumentsAreSentAsTheActionExpects) {
    struct Case {
        const char* action;
        const char* data;
        std::function<void(Bridge)> call;
        const char* keys;
    };
    const QList<Case> cases = {
        // A root narrows the manifest; without one the key is left out (above), not sent as null.
        {"duplicateFingerprintManifest", "{}", [](Bridge b) { b.duplicateFingerprintManifest("d1", "r1"); },
         R"(,"localDeviceId":"d1","rootId":"r1")"},
        {"scanDuplicates",
         R"({"id":"s","scope":"root","candidateFiles":0,"duplicateFiles":0,"reclaimableBytes":0,"groups":[]})",
         [](Bridge b) { b.scanDuplicates("d1", "r1", {}); },
         R"(,"localDeviceId":"d1","rootId":"r1","remoteManifests":[])"},
        {"listRemoteEntries", R"({"entries":[]})",
         [](Bridge b) { b.listRemoteEntries("r1", "a/b", true, "cat"); },
         R"(,"rootId":"r1","relativePath":"a/b","recursive":true,"search":"cat")"},
        {"prepareRemoteUpload", R"({"temporaryPath":"/t","destinationPath":"/d"})",
         [](Bridge b) { b.prepareRemoteUpload("r1", "", "x.jpg", "k-1"); },
         R"(,"rootId":"r1","relativePath":"","fileName":"x.jpg","resumeKey":"k-1")"},
        {"recordDocumentConversionJob", "{}",
         [](Bridge b) {
             // A whole-number progress of 1 is written as `1`, not `1.0`. The process id and the
             // error message are written as given.
             b.recordDocumentConversionJob({.jobId = "j1",
                                            .fileId = "a.docx",
                                            .fileVersion = "h",
                                            .sourceFormat = "docx",
                                            .jobStatus = "failed",
                                            .jobProgress = 1,
                                            .processId = 4242,
                                            .errorMessage = "Broken."});
         },
         R"(,"jobId":"j1","fileId":"a.docx","fileVersion":"h","sourceFormat":"docx","jobStatus":"failed",)"
         R"("jobProgress":1,"processId":4242,"errorMessage":"Broken.")"},
        {"externalEditRecordUpload", "{}",
         [](Bridge b) {
             // With `uploadedVersion` set, it is inserted after `baseVersion`; `error` is still
             // absent.
             b.externalEditRecordUpload({.id = "u",
                                         .sessionId = "s",
                                         .baseVersion = "v1",
                                         .uploadedVersion = "v2",
                                         .status = "completed",
                                         .bytesTotal = 7});
         },
         R"(,"payload":{"id":"u","sessionId":"s","baseVersion":"v1","uploadedVersion":"v2","status":"completed",)"
         R"("bytesTotal":7})"},
        {"externalEditRecordUpload", "{}",
         [](Bridge b) {
             // With `error` set, it comes last, after `bytesTotal`.
             b.externalEditRecordUpload({.id = "u",
                                         .sessionId = "s",
                                         .baseVersion = "v1",
                                         .status = "conflict",
                                         .bytesTotal = 7,
                                         .error = "remote_version_changed"});
         },
         R"(,"payload":{"id":"u","sessionId":"s","baseVersion":"v1","status":"conflict","bytesTotal":7,)"
         R"("error":"remote_version_changed"})"},
        {"externalEditRecordConflict", "{}",
         [](Bridge b) {
             // With no `resolution`, the key is left out rather than sent as null.
             b.externalEditRecordConflict({.id = "c",
                                           .sessionId = "s",
                                           .baseVersion = "v1",
                                           .remoteVersion = "v2",
                                           .localHash = "ab",
                                           .status = "unresolved"});
         },
         R"(,"payload":{"id":"c","sessionId":"s","baseVersion":"v1","remoteVersion":"v2","localHash":"ab",)"
         R"("status":"unresolved"})"},
        {"updateNetworkRuntime", "{}",
         [](Bridge b) {
             // `networkName` and `charging` are unset and are written as null; `batteryPercent`
             // now carries 80.
             b.updateNetworkRuntime({.deviceId = "windows-x",
                                     .networkType = "mobile",
                                     .metered = true,
                                     .batteryPercent = 80,
                                     .timezoneOffsetMinutes = 540});
         },
         R"(,"payload":{"deviceId":"windows-x","networkType":"mobile","networkName":null,"metered":true,)"
         R"("batteryPercent":80,"charging":null,"timezoneOffsetMinutes":540})"},
    };
    // Each case is traced by its keys, because the action name repeats across cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        fake.pushReply(replyWithData(c.data).c_str());
        EXPECT_NO_THROW(c.call(*bridge));
        EXPECT_EQ(fake.lastRequest(), expectedRequest(c.action, c.keys));
    }
}

// Checks what the bridge returns, not what it sends.
TEST_F(SyncCoreBridgeTest, ReturnsTheValuesItReadsFromTheData) {
    fake.pushReply(replyWithData(R"({"jobId":"job-7"})").c_str());
    EXPECT_EQ(bridge->startScan("r1"), "job-7");

    // Integers arrive as JSON reals too and are truncated toward zero.
    fake.pushReply(replyWithData(R"({"moved":12.9})").c_str());
    // The reply's 12.9 is truncated to 12.
    EXPECT_EQ(bridge->movePathsToTrash("r1", {"a"}, "d1"), 12);
    fake.pushReply(replyWithData(R"({"interruptedJobs":3.0})").c_str());
    // 3.0 arrives as a real and is read as the integer 3.
    EXPECT_EQ(bridge->recoverDocumentConversions(), 3);

    fake.pushReply(replyWithData(R"({"path":"/p/a.jpg","size":10.5,"hash":"h","extra":1})").c_str());
    // `size` 10.5 becomes 10, and the unknown key `extra` is ignored.
    EXPECT_EQ(bridge->resolveRemoteFile("r1", "a.jpg"), (SyncCoreResolvedFile{"/p/a.jpg", 10, "h"}));
    fake.pushReply(replyWithData(R"({"temporaryPath":"/t/x.part","destinationPath":"/p/x.jpg"})").c_str());
    EXPECT_EQ(bridge->prepareRemoteUpload("r1", "", "x.jpg", std::nullopt),
              (SyncCoreUploadPaths{"/t/x.part", "/p/x.jpg"}));

    // Objects for other parts of the application pass through unread.
    const char* manifest = R"({"deviceId":"d1","files":[{"hash":"h","size":1}],"rootId":"r1"})";
    fake.pushReply(replyWithData(manifest).c_str());
    // Compared as objects, so key order does not matter, only that every key and value survives
    // unchanged.
    EXPECT_EQ(QJsonValue(bridge->duplicateFingerprintManifest("d1", "r1")),
              QJsonDocument::fromJson(manifest).object());

    fake.pushReply(replyWithData(R"({"engineReady":false,"apiVersion":1,"mode":"embedded"})").c_str());
    // A false `engineReady` is returned as it is, not turned into an error.
    EXPECT_FALSE(bridge->probe().engineReady);

    // The reply's policy carries only `revision` and `wifiOnly`; every other field has to match a
    // default `NetworkSyncPolicy`.
    fake.pushReply(replyWithData(R"({"policy":{"revision":4,"wifiOnly":true}})").c_str());
    NetworkSyncPolicy expected;
    expected.revision = 4;
    expected.wifiOnly = true;
    EXPECT_EQ(bridge->applyAdministratorNetworkPolicy(NetworkSyncPolicy()), expected);

    // The second root has no `displayName` and no `availableSpace`, and both are accepted. The
    // first root's label comes from its display name, `"Photos"`.
    fake.pushReply(replyWithData((std::string("[") + kRoot +
                                  R"(,{"id":"r2","path":"/x","enabled":false,)"
                                  R"("status":"off","fileCount":0,"totalSize":0,"errorCount":1}])")
                                     .c_str())
                       .c_str());
    const QList<SyncRootInfo> roots = bridge->listRoots();
    ASSERT_EQ(roots.size(), 2);
    EXPECT_EQ(roots[0].label(), "Photos");
    EXPECT_EQ(roots[1].id, "r2");
    EXPECT_EQ(roots[1].errorCount, 1);
}

// A missing `draft` key and a null both give none; an object is returned as it is.
TEST_F(SyncCoreBridgeTest, TextLoadDraftGivesNoneForAMissingOrNullDraft) {
    struct Case {
        const char* data;
        std::optional<QJsonObject> draft;
    };
    const QList<Case> cases = {
        {"{}", std::nullopt},
        {R"({"draft":null})", std::nullopt},
        {R"({"draft":{"id":"x1","content":"hi"}})", QJsonObject{{"id", "x1"}, {"content", "hi"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        fake.pushReply(replyWithData(c.data).c_str());
        EXPECT_EQ(bridge->textLoadDraft("d2", "r1", "notes.txt"), c.draft);
    }
    fake.pushReply(replyWithData(R"({"draft":"x1"})").c_str());
    // A draft that is neither an object nor null is a type error, not none.
    EXPECT_THROW(bridge->textLoadDraft("d2", "r1", "notes.txt"), JsonTypeError);
}

// The exception each failing case expects: `SyncCoreException` for an error reply, `JsonTypeError`
// for a wrong shape, `FormatError` for text that cannot be read as a JSON object at all.
enum class Failure { SyncCore, Type, Format };

// Replies that fail the operation, each released, none leaving a trace in the next call.
TEST_F(SyncCoreBridgeTest, FailedRepliesRaiseTheirErrorAndAreStillReleased) {
    // `reply` is none for a call that returns a null pointer instead of text.
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        Failure failure;
        std::function<void(Bridge)> call;
    };
    // `removeRoot` reads its data as an object, while `listRoots` needs an array, so between them
    // they cover both shapes.
    const auto removeRoot = [](Bridge b) { b.removeRoot("r1"); };
    const auto listRoots = [](Bridge b) { b.listRoots(); };
    // `ok:false` wins even when `data` is present. An `ok` that is missing or not a boolean, or a
    // malformed `error`, is a type error, not an error reply.
    const QList<Case> cases = {
        {"error reply",
         R"({"ok":false,"error":{"code":"root_not_found","message":"The root does not exist."}})",
         Failure::SyncCore, removeRoot},
        {"error reply with data", R"({"ok":false,"data":{},"error":{"code":"busy","message":"Busy."}})",
         Failure::SyncCore, listRoots},
        {"success without data", R"({"ok":true})", Failure::Type, removeRoot},
        {"success with null data", R"({"ok":true,"data":null})", Failure::Type, removeRoot},
        {"ok as text, no error", R"({"ok":"true","data":{}})", Failure::Type, removeRoot},
        {"ok missing, no error", R"({"data":{}})", Failure::Type, removeRoot},
        {"error without message", R"({"ok":false,"error":{"code":"x"}})", Failure::Type, removeRoot},
        {"error code not a text", R"({"ok":false,"error":{"code":7,"message":"m"}})", Failure::Type,
         removeRoot},
        {"error not an object", R"({"ok":false,"error":"broken"})", Failure::Type, removeRoot},
        {"listRoots data is an object", R"({"ok":true,"data":{}})", Failure::Type, listRoots},
        {"listRoots item not an object", R"({"ok":true,"data":[1]})", Failure::Type, listRoots},
        {"data not an object", R"({"ok":true,"data":[]})", Failure::Type, removeRoot},
        {"root without status",
         R"({"ok":true,"data":{"id":"r","path":"/p","enabled":true,"fileCount":0,)"
         R"("totalSize":0,"errorCount":0}})",
         Failure::Type, [](Bridge b) { b.registerRoot("/p"); }},
        {"trash item without size",
         R"({"ok":true,"data":{"items":[{"id":"t","itemId":"i","version":1,"entityKind":"file",)"
         R"("originalRelativePath":"a","deletedByDeviceId":"d","deletedAtMs":1,"expiresAtMs":2,)"
         R"("deletionSource":"user","status":"active","restorable":true}]}})",
         Failure::Type, [](Bridge b) { b.listTrash("r1"); }},
        {"flag given as a number", R"({"ok":true,"data":{"apiVersion":1,"engineReady":1,"mode":"m"}})",
         Failure::Type, [](Bridge b) { b.probe(); }},
        {"not JSON", "nope", Failure::Format, removeRoot},
        {"empty text", "", Failure::Format, removeRoot},
        {"a JSON array", "[]", Failure::Format, removeRoot},
        {"not UTF-8", "{\"ok\":true,\"data\":{\"x\":\"\xC3\x28\"}}", Failure::Format, removeRoot},
        {"no reply at all", std::nullopt, Failure::Format, removeRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer queues a call that returns no reply, which the bridge must report as a
        // format error.
        fake.pushReply(c.reply ? c.reply->c_str() : nullptr);
        switch (c.failure) {
            case Failure::SyncCore:
                EXPECT_THROW(c.call(*bridge), SyncCoreException);
                break;
            case Failure::Type:
                EXPECT_THROW(c.call(*bridge), JsonTypeError);
                break;
            case Failure::Format:
                EXPECT_THROW(c.call(*bridge), FormatError);
                break;
        }
        // Checked after each failure, so that the case which leaked a reply can be named.
        EXPECT_EQ(fake.liveReplies(), 0);
        // The next call goes through as if nothing had happened.
        fake.pushReply(replyWithData("{}").c_str());
        // A normal call right after the failure must not see anything left over from it.
        EXPECT_NO_THROW(bridge->removeRoot("r1"));
    }
    // Each of the 20 cases has a failed call and a recovery call, but the "no reply at all" case
    // returns nothing to release: 2 × 20 − 1 = 39.
    EXPECT_EQ(fake.releases(), 2 * cases.size() - 1);
}

// Checks that the error's code, its message and `what()` all come from the reply's `error` object.
TEST_F(SyncCoreBridgeTest, AnErrorReplyCarriesItsCodeAndReadsAsItsMessage) {
    fake.pushReply(
        R"({"ok":false,"error":{"code":"sync_collection_not_configured","message":"Not configured."}})");
    try {
        bridge->getDeviceSyncStatus("r1");
        FAIL() << "expected SyncCoreException";
    } catch (const SyncCoreException& error) {
        EXPECT_EQ(error.code(), "sync_collection_not_configured");
        EXPECT_EQ(error.message(), "Not configured.");
        EXPECT_STREQ(error.what(), "Not configured.");
    }
}

// The support folder does not exist beforehand. `create` makes it, including every missing parent,
// and places the index file in it.
TEST(SyncCoreBridgeCreateTest, PlacesTheIndexInTheSupportFolderAndCreatesIt) {
    QTemporaryDir temp;
    const QString support = temp.filePath("roaming/dev.vora/pelmar");
    const SyncCoreBridge bridge = SyncCoreBridge::create(support, kScriptedLibraryFolder);
    EXPECT_EQ(bridge.databasePath(), QDir(support).absoluteFilePath("pelmar-index.sqlite3"));
    EXPECT_TRUE(QFileInfo(support).isDir());
}

// Three folders that cannot be bound: an empty one, one holding a text file under the library's
// name, and one whose library lacks the release export.
TEST(SyncCoreBridgeCreateTest, FailsWhenTheLibraryCannotBeBound) {
    QTemporaryDir temp;
    const QString empty = temp.filePath("empty");
    const QString notALibrary = temp.filePath("text");
    ASSERT_TRUE(QDir().mkpath(empty) && QDir().mkpath(notALibrary));
    QFile file(QDir(notALibrary).filePath(syncCoreLibraryFileName()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a shared library\n");
    file.close();

    struct Case {
        QString folder;
        const char* messagePart;
    };
    const QList<Case> cases = {
        {empty, "missing"},
        {notALibrary, ""},
        {QStringLiteral(PELMAR_FAKE_SYNC_CORE_DIR "/without_release"), "pelmar_sync_core_free_string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        try {
            SyncCoreBridge::create(temp.filePath("support"), c.folder);
            ADD_FAILURE() << "expected SyncCoreLoadError";
        } catch (const SyncCoreLoadError& error) {
            // The text-file case gives an empty part, which `find` always matches, so that case
            // only checks that the load fails.
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos) << error.what();
        }
    }
    // An empty support path fails to load as well, even with a library that can be bound.
    EXPECT_THROW(SyncCoreBridge::create(QString(), kScriptedLibraryFolder), SyncCoreLoadError);
}

#ifdef PELMAR_REAL_SYNC_CORE
// The library that ships with the program, from the program folder, over a fresh index.
TEST(SyncCoreBridgeRealLibraryTest, ProbesAndListsRootsOfANewIndex) {
    // The shipped library is found through the program folder named in this variable.
    const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
    QTemporaryDir support;
    const SyncCoreBridge bridge = SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir));

    EXPECT_TRUE(bridge.probe().engineReady);
    EXPECT_TRUE(bridge.listRoots().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(bridge.databasePath()));

    // Roots may not lie inside the application's own folder.
    QTemporaryDir elsewhere;
    // The root folder is made inside a separate temporary folder, away from the support folder.
    const QString folder = elsewhere.filePath("Photos");
    ASSERT_TRUE(QDir().mkpath(folder));
    const SyncRootInfo root = bridge.registerRoot(folder);
    const QList<SyncRootInfo> roots = bridge.listRoots();
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots[0].id, root.id);
    EXPECT_EQ(roots[0].label(), "Photos");
    // An unknown root id gives an error reply, not a type or format error.
    EXPECT_THROW(bridge.startScan(QStringLiteral("no-such-root")), SyncCoreException);
}

// Creates any missing parent folders first. A failed `ASSERT` here ends only this helper; the
// calling test goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Every local action the screens send, answered by the shipped library over a scanned, synced root.
TEST(SyncCoreBridgeRealLibraryTest, AnswersTheLocalActionsOfASyncedRoot) {
    // Runs against the shipped library: trash, versions, duplicates, selective sync and root moves
    // over one scanned, synced root.
    const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
    QTemporaryDir support;
    QTemporaryDir elsewhere;
    const SyncCoreBridge bridge = SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir));
    const QString folder = elsewhere.filePath("Home");
    // Two files with the same content, `"alpha"`, make up the one duplicate group; the two files
    // under `docs` differ from each other and from it.
    writeFile(folder + "/a.txt", "alpha");
    writeFile(folder + "/copy of a.txt", "alpha");
    writeFile(folder + "/docs/b.txt", "bravo");
    writeFile(folder + "/docs/c.txt", "charlie");
    const QString rootId = bridge.registerRoot(folder).id;
    // The scan has to finish before sync can be configured and before duplicates and versions have
    // anything to work on.
    ASSERT_EQ(testing::scanToTheEnd(bridge, rootId), "completed");
    bridge.configureSync(rootId, QStringLiteral("c1"), QStringLiteral("pc-1"));

    SyncRootConfiguration configuration = bridge.getRootConfiguration(rootId);
    configuration.displayName = QStringLiteral("Home folder");
    // The valid pattern is accepted. The unclosed bracket in the next pattern is refused with an
    // error reply.
    configuration.ignorePatterns = {QStringLiteral("**/*.tmp")};
    EXPECT_EQ(bridge.updateRootConfiguration(configuration).displayName, "Home folder");
    configuration.ignorePatterns = {QStringLiteral("[unclosed")};
    EXPECT_THROW(bridge.updateRootConfiguration(configuration), SyncCoreException);

    // Duplicates first, while both copies of "alpha" stand.
    const DuplicateScanInfo scan = bridge.scanDuplicates(QStringLiteral("pc-1"), std::nullopt, {});
    ASSERT_EQ(scan.groups.size(), 1);
    ASSERT_EQ(scan.groups[0].files.size(), 2);
    // The manifest lists all four files of the root, both duplicates included.
    EXPECT_EQ(bridge.duplicateFingerprintManifest(QStringLiteral("pc-1"), rootId)
                  .value(QStringLiteral("files"))
                  .toArray()
                  .size(),
              4);
    // Keeps the group's first file and removes the second; which path that is depends on the order
    // in the scan, which is why the surviving name is looked up afterwards.
    const DuplicateCleanupResult cleaned =
        bridge.cleanupDuplicates(QStringLiteral("pc-1"), scan.groups[0].id, scan.groups[0].files[0].fileKey,
                                 {scan.groups[0].files[1].fileKey});
    EXPECT_EQ(cleaned.removed, 1);

    // Trash: a folder and a file in one call, restored by record, by batch and by folder.
    EXPECT_EQ(bridge.getTrashPolicy(rootId).activeRetentionDays, 30);
    // Whichever copy of `"alpha"` survived the cleanup.
    const QString remaining =
        QFile::exists(folder + "/a.txt") ? QStringLiteral("a.txt") : QStringLiteral("copy of a.txt");
    // A folder and a file in one call count as 2 moved, not one per file inside `docs`.
    EXPECT_EQ(bridge.movePathsToTrash(rootId, {QStringLiteral("docs"), remaining}, QStringLiteral("pc-1")),
              2);
    // Lists the trash again on every call, so it sees the records left after earlier restores. If
    // no record matches, it records a failure and returns an empty record whose `id` is empty.
    const auto recordOf = [&](const QString& path) {
        for (const TrashItemInfo& item : bridge.listTrash(rootId)) {
            if (item.originalRelativePath == path) {
                return item;
            }
        }
        ADD_FAILURE() << "no trash record for " << path.toStdString();
        return TrashItemInfo{};
    };
    // A restore by record id brings back only that one file.
    EXPECT_EQ(bridge.restoreTrashEntry(rootId, recordOf(remaining).id).completed, 1);
    EXPECT_TRUE(QFile::exists(folder + "/" + remaining));
    // The folder's deletion batch must have an id, since it is dereferenced here. Restoring the
    // batch brings at least one record back.
    EXPECT_GE(bridge.restoreTrashBatch(rootId, *recordOf(QStringLiteral("docs")).deletionBatchId).completed,
              1);
    EXPECT_TRUE(QFile::exists(folder + "/docs/b.txt"));
    bridge.movePathsToTrash(rootId, {QStringLiteral("docs/b.txt")}, QStringLiteral("pc-1"));
    // Restoring by folder path brings back `docs/b.txt`, which was moved to the trash on its own.
    EXPECT_EQ(bridge.restoreTrashFolder(rootId, QStringLiteral("docs")).completed, 1);
    bridge.movePathsToTrash(rootId, {QStringLiteral("docs/c.txt")}, QStringLiteral("pc-1"));
    // A permanent delete removes the record, and the file stays gone from disk.
    EXPECT_EQ(bridge.permanentlyDeleteTrash(rootId, {recordOf(QStringLiteral("docs/c.txt")).id}).completed,
              1);
    EXPECT_FALSE(QFile::exists(folder + "/docs/c.txt"));

    // Each deletion kept the file's content as a version.
    const QList<FileVersionInfo> versions = bridge.listFileVersions(rootId);
    // Each trashing kept a version of its content, so the list cannot be empty.
    ASSERT_FALSE(versions.isEmpty());
    // If several versions share the path, the one listed last is kept.
    FileVersionInfo charlie;
    for (const FileVersionInfo& version : versions) {
        if (version.relativePath == QLatin1String("docs/c.txt")) {
            charlie = version;
        }
    }
    ASSERT_FALSE(charlie.id.isEmpty());
    // `overwrite` puts the content back at its own path. `new_file` writes a sibling named after
    // the version, so version 2 gives `docs/c (version 2).txt`.
    EXPECT_EQ(bridge.restoreFileVersion(rootId, charlie.id, QStringLiteral("overwrite")).relativePath,
              "docs/c.txt");
    EXPECT_EQ(bridge.restoreFileVersion(rootId, charlie.id, QStringLiteral("new_file")).relativePath,
              QStringLiteral("docs/c (version %1).txt").arg(charlie.version));

    // Selective sync frees only copies another device holds: no other device holds these, so they
    // stay and the result counts them.
    const QList<SelectiveSyncNode> nodes = bridge.listSelectiveSync(rootId);
    // `docs` is the root's only folder, so it is the only node.
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].name, "docs");
    const SelectiveSyncResult freed =
        bridge.updateSelectiveSync(rootId, {nodes[0].directoryItemId}, SelectiveSyncMode::onlineOnly, true);
    EXPECT_EQ(freed.removedFiles, 0);
    // `docs` now holds `b.txt`, `c.txt` and the `(version N)` copy. No other device holds them, so
    // all three are kept and none is removed.
    EXPECT_EQ(freed.keptFiles, 3);
    // Because nothing was removed, the folder's local size is the same as before the update.
    EXPECT_EQ(bridge.listSelectiveSync(rootId)[0].localSize, nodes[0].localSize);

    // The root follows its folder elsewhere, then goes; its files stay.
    const QString moved = elsewhere.filePath("Moved");
    // The folder is moved on disk first, and the root is then pointed at its new path.
    ASSERT_TRUE(QDir().rename(folder, moved));
    EXPECT_EQ(bridge.updateRootPath(rootId, moved).path, moved);
    // Removing the root leaves its files on disk.
    bridge.removeRoot(rootId);
    EXPECT_TRUE(bridge.listRoots().isEmpty());
    EXPECT_TRUE(QFile::exists(moved + "/" + remaining));
}

// The records the editor, the document pipeline and external edits keep, through the shipped library.
TEST(SyncCoreBridgeRealLibraryTest, KeepsDraftsDocumentsAndExternalEdits) {
    // Runs against the shipped library: text drafts, document-conversion records and external-edit
    // sessions, in a fresh index with no registered roots.
    const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
    QTemporaryDir support;
    const SyncCoreBridge bridge = SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir));

    bridge.textOpenSession(OrderedJson::object({{"id", "s1"},
                                                {"peerDeviceId", "phone"},
                                                {"rootId", "r1"},
                                                {"fileId", "notes.txt"},
                                                {"fileVersion", "v1"},
                                                {"encoding", "utf-8"},
                                                {"mode", "edit"}}));
    // No draft exists before the first save.
    EXPECT_FALSE(bridge.textLoadDraft("phone", "r1", "notes.txt").has_value());
    bridge.textSaveDraft({.id = "d1",
                          .peerDeviceId = "phone",
                          .rootId = "r1",
                          .fileId = "notes.txt",
                          .baseVersion = "v1",
                          .encoding = "utf-8",
                          .content = "héllo\n"});
    const std::optional<QJsonObject> draft = bridge.textLoadDraft("phone", "r1", "notes.txt");
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->value("content").toString(), QStringLiteral("héllo\n"));
    bridge.textDeleteDraft("phone", "r1", "notes.txt");
    EXPECT_FALSE(bridge.textLoadDraft("phone", "r1", "notes.txt").has_value());
    bridge.textCloseSession("s1");

    bridge.recordDocumentConversionJob({.jobId = "j1",
                                        .fileId = "a.docx",
                                        .fileVersion = "h",
                                        .sourceFormat = "docx",
                                        .jobStatus = "converting",
                                        .jobProgress = 0.1});
    bridge.recordDocumentConversionError("j1", "a.docx", "document_conversion_failed", "Broken.");
    bridge.recordDocumentPreview({.previewId = "p1",
                                  .fileId = "a.docx",
                                  .fileVersion = "h",
                                  .sourceFormat = "docx",
                                  .previewPath = support.filePath("p1.pdf"),
                                  .previewSize = 2048,
                                  .expiresAtMs = 1700086400000});
    // The single job recorded, `j1`, is reported back as one interrupted job.
    EXPECT_EQ(bridge.recoverDocumentConversions(), 1);

    // The external-edit cache folder has to exist so that the scheduled cleanup has something to
    // delete.
    const QString cache = support.filePath("external_edit_cache/external-1");
    ASSERT_TRUE(QDir().mkpath(cache));
    bridge.externalEditUpsertSession(OrderedJson::object({{"id", "external-1"},
                                                          {"peerDeviceId", "phone"},
                                                          {"rootId", "r1"},
                                                          {"fileId", "Plan.docx"},
                                                          {"fileName", "Plan.docx"},
                                                          {"mimeType", "application/msword"},
                                                          {"baseVersion", "v1"},
                                                          {"localPath", cache + "/Plan.docx"},
                                                          {"baselineHash", "aa"},
                                                          {"currentHash", "bb"},
                                                          {"state", "modified"},
                                                          {"readOnly", false},
                                                          {"encrypted", false},
                                                          {"openedAtMs", 1000},
                                                          {"updatedAtMs", 2000},
                                                          {"sizeBytes", 7},
                                                          {"modifiedAtMs", 1500},
                                                          {"expiresAtMs", nullptr}}));
    bridge.externalEditRecordUpload({.id = "office-upload-1",
                                     .sessionId = "external-1",
                                     .baseVersion = "v1",
                                     .status = "uploading",
                                     .bytesTotal = 7});
    bridge.externalEditRecordConflict({.id = "office-conflict-1",
                                       .sessionId = "external-1",
                                       .baseVersion = "v1",
                                       .remoteVersion = "v2",
                                       .localHash = "bb",
                                       .status = "unresolved"});
    // The session saved with state `"modified"` is the one recoverable session.
    const QList<QJsonObject> recoverable = bridge.externalEditListRecoverable();
    ASSERT_EQ(recoverable.size(), 1);
    EXPECT_EQ(recoverable[0].value("state").toString(), "modified");
    // `notBeforeMs` 0 makes the cleanup due at once: the cache folder is deleted during the call,
    // and the session is no longer recoverable.
    bridge.externalEditScheduleCleanup({.id = "cleanup-external-1", .targetPath = cache, .notBeforeMs = 0});
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_TRUE(bridge.externalEditListRecoverable().isEmpty());
}
#endif

}  // namespace
}  // namespace pelmar
