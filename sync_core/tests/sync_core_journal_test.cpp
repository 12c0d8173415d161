// The outbound journal: binding a root to a collection, the first import of what is already on disk,
// batches for a peer and their acknowledgement, captured changes, and the mass-deletion guard.
#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

// Every batch here is created for and acknowledged by the same peer id, so the acknowledgement
// state the tests check is that one peer's cursor; the peer never answers, it is only a name
// passed to the calls.
class JournalTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device device{temp.path(), "a", "windows-a"};
    const std::string peer = "windows-b";

    // The default of 256 exceeds the number of entries any test here journals, so a default batch
    // carries every unacknowledged change at once.
    json batch(int max_changes = 256) const {
        return device.ok("createSyncBatch",
                         {{"rootId", device.root_id()}, {"peerDeviceId", peer}, {"maxChanges", max_changes}});
    }
    // Acknowledges through the throughSequence the batch itself reported, so acknowledging an
    // empty batch is harmless and moves nothing past what was sent.
    void acknowledge(const json& sent) const {
        device.ok("acknowledgeSyncBatch", {{"rootId", device.root_id()},
                                           {"peerDeviceId", peer},
                                           {"throughSequence", sent["throughSequence"]}});
    }
    json status() const { return device.ok("getSyncStatus", {{"rootId", device.root_id()}}); }
};

// Flattens a batch to "operationKind relativePath" strings in batch order, so tests can assert
// both the kinds and their order, for example {"delete f0.txt", "delete f1.txt"}.
std::vector<std::string> kinds_of(const json& sent) {
    std::vector<std::string> kinds;
    for (const auto& change : sent["changes"]) {
        kinds.push_back(change["operationKind"].get<std::string>() + " " +
                        change["relativePath"].get<std::string>());
    }
    return kinds;
}

// Before configureSync binds the root to a collection, status and batch creation both fail with
// the same error code.
TEST_F(JournalTest, StatusNeedsACollection) {
    EXPECT_EQ(device.error("getSyncStatus", {{"rootId", device.root_id()}}),
              "sync_collection_not_configured");
    EXPECT_EQ(device.error("createSyncBatch",
                           {{"rootId", device.root_id()}, {"peerDeviceId", peer}, {"maxChanges", 256}}),
              "sync_collection_not_configured");
}

TEST_F(JournalTest, ScannedFilesBecomeCreatesAfterAHelloAndAnAcknowledgementEmptiesTheNextBatch) {
    device.write("a.txt", "alpha");
    device.write("docs/b.txt", "bravo");
    device.write("docs/c.txt", "charlie");
    device.scan();
    const json configured = device.configure("c1");
    EXPECT_EQ(configured["collectionId"], "c1");
    EXPECT_EQ(configured["localDeviceId"], "windows-a");
    // Five entries: the hello, the docs folder, and three files; a.txt sits at the root and adds
    // no folder entry.
    EXPECT_EQ(configured["journalEntries"], 5);  // hello, one folder, three files

    const json first = batch();
    EXPECT_EQ(first["protocolVersion"], 1);
    EXPECT_EQ(first["collectionId"], "c1");
    EXPECT_EQ(first["fromDeviceId"], "windows-a");
    ASSERT_EQ(first["changes"].size(), 5u);
    const json& hello = first["changes"][0];
    EXPECT_EQ(hello["operationKind"], "hello");
    EXPECT_EQ(hello["entityKind"], "collection");
    // The hello comes first, and its sequence is seeded from the clock in milliseconds rather than
    // from 1.
    EXPECT_GE(hello["originSequence"].get<std::int64_t>(), 1'600'000'000'000);  // starts from the clock
    std::map<std::string, json> files;
    for (const auto& change : first["changes"]) {
        if (change["entityKind"] == "file") {
            files[change["relativePath"]] = change;
        }
    }
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [path, change] : files) {
        EXPECT_EQ(change["operationKind"], "create") << path;
        EXPECT_EQ(change["baseVersion"], 0) << path;
        EXPECT_EQ(change["version"], 1) << path;
        EXPECT_EQ(change["contentHash"].get<std::string>().size(), 64u) << path;
        EXPECT_EQ(change["sourceDeviceIds"], json::array({"windows-a"})) << path;
        EXPECT_EQ(change["oldRelativePath"], nullptr) << path;
    }
    // sizeBytes is the byte length of the content: "charlie" is 7 bytes.
    EXPECT_EQ(files["docs/c.txt"]["sizeBytes"], 7);

    acknowledge(first);
    const json second = batch();
    EXPECT_TRUE(second["changes"].empty());
    // With everything acknowledged the next batch is empty but reports the same throughSequence,
    // because no new journal entry exists.
    EXPECT_EQ(second["throughSequence"], first["throughSequence"]);

    // A change the host captures later is based on the version the peer already has.
    device.write("a.txt", "alpha, edited");
    device.record(Device::Change::modify, "a.txt");
    const json third = batch();
    ASSERT_EQ(third["changes"].size(), 1u) << third.dump();
    EXPECT_EQ(third["changes"][0]["operationKind"], "modify");
    // The edit builds on version 1, the one the peer acknowledged, becomes version 2, and keeps
    // the itemId of the original create.
    EXPECT_EQ(third["changes"][0]["baseVersion"], 1);
    EXPECT_EQ(third["changes"][0]["version"], 2);
    EXPECT_EQ(third["changes"][0]["itemId"], files["a.txt"]["itemId"]);
}

TEST_F(JournalTest, BatchesAreCutAtMaxChangesAndUnacknowledgedOnesAreSentAgain) {
    for (int i = 0; i < 4; ++i) {
        device.write("f" + std::to_string(i) + ".txt", std::string(i + 1, 'x'));
    }
    device.scan();
    device.configure("c1");
    // Four files plus the hello make five entries; a cut at 2 leaves 3 for the next batch.
    const json part = batch(2);
    ASSERT_EQ(part["changes"].size(), 2u);
    // An unacknowledged batch is rebuilt with exactly the same changes, so a batch the peer never
    // received is simply sent again.
    EXPECT_EQ(batch(2)["changes"], part["changes"]);  // not acknowledged: the same again
    acknowledge(part);
    const json rest = batch(256);
    EXPECT_EQ(rest["changes"].size(), 3u);
    EXPECT_GT(rest["throughSequence"].get<std::int64_t>(), part["throughSequence"].get<std::int64_t>());

    // An acknowledgement beyond anything sent moves nothing.
    device.ok("acknowledgeSyncBatch",
              {{"rootId", device.root_id()}, {"peerDeviceId", peer}, {"throughSequence", 1'000'000'000}});
    // The three remaining changes still come back after the oversized acknowledgement, so an
    // acknowledgement beyond anything sent cannot skip unsent entries.
    EXPECT_EQ(batch(256)["changes"].size(), 3u);
}

// Covers the binding rules in turn: rebinding the same collection succeeds, another collection on
// a bound root conflicts, a bound collection on another root is in use, and an empty collection id
// is invalid.
TEST_F(JournalTest, CollectionBindingsAreExclusive) {
    device.configure("c1");
    EXPECT_EQ(device.configure("c1")["collectionId"], "c1");  // the same binding again is fine
    EXPECT_EQ(
        device.error("configureSync",
                     {{"rootId", device.root_id()}, {"collectionId", "c2"}, {"localDeviceId", "windows-a"}}),
        "sync_collection_conflict");
    fs::create_directories(temp.path() / "other");
    const std::string other = device.ok("registerRoot", {{"path", (temp.path() / "other").string()}})["id"];
    EXPECT_EQ(device.error("configureSync",
                           {{"rootId", other}, {"collectionId", "c1"}, {"localDeviceId", "windows-a"}}),
              "sync_collection_in_use");
    EXPECT_EQ(device.error("configureSync",
                           {{"rootId", other}, {"collectionId", ""}, {"localDeviceId", "windows-a"}}),
              "invalid_argument");
}

TEST_F(JournalTest, PeersTheRootDoesNotSelectGetNoBatch) {
    device.configure("c1");
    // Clearing sync_all_devices directly in the index leaves the root with no selected peers, so
    // the peer is refused.
    device.open().exec("UPDATE sync_root_settings SET sync_all_devices = 0");
    EXPECT_EQ(device.error("createSyncBatch",
                           {{"rootId", device.root_id()}, {"peerDeviceId", peer}, {"maxChanges", 256}}),
              "sync_peer_not_allowed");
    auto connection = device.open();
    // Listing the peer in sync_root_devices allows it again; the single change is the hello, since
    // the root holds no files.
    connection.prepare("INSERT INTO sync_root_devices (root_id, device_id, created_at_ms) VALUES (?1, ?2, 0)")
        .bind(1, device.root_id())
        .bind(2, peer)
        .run();
    EXPECT_EQ(batch()["changes"].size(), 1u);
}

// Files that vanish while no watcher saw them are deleted by the import, but when many go at once the
// deletions wait until the user resumes the root.
TEST_F(JournalTest, MassDisappearanceIsWithheldUntilTheRootIsResumed) {
    // Twelve files give the guard something to measure: two removals later pass straight through,
    // ten at once are held back.
    for (int i = 0; i < 12; ++i) {
        device.write("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    device.scan();
    device.configure("c1");
    acknowledge(batch());

    // Two of twelve: below the guard's minimum, deleted at once into the trash.
    fs::remove(device.root() / "f0.txt");
    fs::remove(device.root() / "f1.txt");
    json sent;
    // Polled until both deletions appear, since they need not be in the first batch requested
    // after the removal.
    ASSERT_TRUE(eventually([&] {
        sent = batch();
        return sent["changes"].size() == 2u;
    }));
    EXPECT_EQ(kinds_of(sent), (std::vector<std::string>{"delete f0.txt", "delete f1.txt"}));
    acknowledge(sent);
    // The reconcile deletions are backed by trash records with a trash_path, so the removed files
    // are accounted for in the trash rather than lost.
    EXPECT_EQ(device.count("SELECT COUNT(*) FROM sync_trash_records WHERE status = 'active' AND "
                           "deletion_source = 'reconcile' AND trash_path IS NOT NULL"),
              2);

    // Ten more of the remaining ten: withheld and counted as pending.
    for (int i = 2; i < 12; ++i) {
        fs::remove(device.root() / ("f" + std::to_string(i) + ".txt"));
    }
    // The ten withheld deletions show up only as pendingLocalOperations; no batch carries them
    // yet.
    ASSERT_TRUE(eventually([&] { return status()["pendingLocalOperations"] == 10; }));
    EXPECT_TRUE(batch()["changes"].empty());

    // Starting the watcher is what resumes the root here; afterwards the ten deletions are sent,
    // nothing stays pending, and the trash holds twelve active records, the earlier two plus these
    // ten.
    device.ok("startWatcher", {{"rootId", device.root_id()}});
    ASSERT_TRUE(eventually([&] {
        sent = batch();
        return sent["changes"].size() == 10u;
    }));
    EXPECT_EQ(status()["pendingLocalOperations"], 0);
    EXPECT_EQ(device.count("SELECT COUNT(*) FROM sync_trash_records WHERE status = 'active'"), 12);
}

TEST_F(JournalTest, AFolderRenamedBeforeTheHostReportsItIsRecordedAsAMoveNotAsDeletions) {
    device.write("docs/plan.txt", "plan");
    device.write("docs/notes.txt", "notes");
    device.scan();
    device.configure("c1");
    acknowledge(batch());
    // A maintenance interval of 0 lets the library's upkeep run on each status() call below, so
    // the test controls exactly when upkeep happens.
    device.open().exec(
        "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES "
        "('core.maintenanceIntervalMs', '0', 0)");

    // The user renames the folder; the library's upkeep runs before the host's watcher has written the
    // move down, and again once it has.
    const std::string deletions = "SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'delete'";
    fs::rename(device.root() / "docs", device.root() / "papers");
    status();
    // Upkeep after the rename but before the host reports it logs no deletions for the vanished
    // docs folder.
    EXPECT_EQ(device.count(deletions), 0);
    device.record(Device::Change::move, "papers", "docs");
    status();
    // Once the move is recorded the batch carries the folder move first, then one move per file
    // beneath it, and still no deletions.
    EXPECT_EQ(kinds_of(batch()),
              (std::vector<std::string>{"move papers", "move papers/plan.txt", "move papers/notes.txt"}));
    EXPECT_EQ(device.count(deletions), 0);

    // A file that stays gone is still a deletion, at the next upkeep.
    fs::remove(device.root() / "papers" / "plan.txt");
    acknowledge(batch());
    status();
    // Two status() calls, and so two upkeep passes, run before the batch is read; by then the
    // removed file appears as a single delete.
    status();
    EXPECT_EQ(kinds_of(batch()), (std::vector<std::string>{"delete papers/plan.txt"}));
}

}  // namespace
}  // namespace pelmar::testing
