/*
 * Tests version history. Capturing copies an item's protected trash copy into a version store,
 * records a file_versions row, and prunes the item's versions by entry count, age and total size
 * as sync_root_settings configures them. The fixture's capture helper writes work.txt, protects it
 * and captures it, because capture_version reads the protected copy rather than the file itself.
 * The local store is .pelmar-history in the root, and a configured store is an absolute path
 * ending in pelmar-history/<root id>. Pruning deletes rows, removes only snapshot files inside the
 * store, and can hand those files back for later deletion. Daily cleanup walks every root and
 * reports a bad one after finishing the rest.
 */
#include "engine/history/version_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/blake3/blake3.h"
#include "support/capture_fixture.h"
#include "engine/history/trash.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using sync_protocol::SyncEngineError;
using testing::CaptureRoot;
using testing::insert_row;
using testing::query_int;
using testing::query_text;
using testing::read_file;

// 86,400,000 ms; the age tests scale it to place versions before or after a retention limit.
constexpr std::int64_t day_ms = 86'400'000;

class VersionHistoryTest : public ::testing::Test {
  protected:
    // root is declared before connection, so it is built first and open() acts on a finished root.
    VersionHistoryTest() : connection(root.open()) {}

    // Makes `content` the item's protected copy and stores it as `version`.
    void capture(const std::string& item, std::uint64_t version, const std::string& content) {
        const fs::path file = root.write("work.txt", content);
        trash::protect_file(root.root(), item, file);
        version_history::capture_version(connection, root.root_id, item, version, "work.txt", "hash", 0,
                                         root.device_id);
    }

    // The settings row of r1 with the given columns; the others keep their defaults.
    void set_settings(const std::string& columns, const std::string& values) {
        // INSERT OR REPLACE swaps out the whole row, so a second call drops the values an earlier
        // call set.
        connection.exec("INSERT OR REPLACE INTO sync_root_settings (root_id, updated_at_ms, " + columns +
                        ") VALUES ('r1', 0, " + values + ")");
    }

    // A version row (and its file, when `snapshot` is inside the root's store) as an earlier capture left it.
    void insert_version(const std::string& root_id, const std::string& item, std::int64_t version,
                        std::int64_t created_at_ms, std::int64_t size, const fs::path& snapshot) {
        // The file gets exactly `size` bytes, so its length on disk matches size_bytes. The row id
        // joins root, item and version, for example "r1item1".
        fs::create_directories(snapshot.parent_path());
        std::ofstream(snapshot) << std::string(static_cast<std::size_t>(size), 'v');
        connection
            .prepare(
                "INSERT INTO file_versions (id, root_id, item_id, version, relative_path, content_hash, "
                "size_bytes, "
                "snapshot_path, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'f', 'h', ?5, ?6, ?7)")
            .bind(1, root_id + item + std::to_string(version))
            .bind(2, root_id)
            .bind(3, item)
            .bind(4, version)
            .bind(5, size)
            .bind(6, snapshot.string())
            .bind(7, created_at_ms)
            .run();
    }

    fs::path store() const { return root.root() / ".pelmar-history"; }
    // Versions come back comma-separated in ascending order, and COALESCE turns an item with no
    // rows into "".
    std::string versions_of(const std::string& item) {
        return query_text(
            connection,
            "SELECT COALESCE(group_concat(version), '') FROM (SELECT version FROM file_versions "
            "WHERE item_id = '" +
                item + "' ORDER BY version)");
    }

    CaptureRoot root;
    database::Connection connection;
};

TEST_F(VersionHistoryTest, StoresTheProtectedCopyInTheLocalStore) {
    capture("item-1", 3, "version three");

    // The path is the store, then the BLAKE3 hex of the item id, then the version number, then
    // "content".
    const fs::path content = store() / blake3::hash_hex("item-1") / "3" / "content";
    EXPECT_EQ(read_file(content), "version three");
    auto row = connection.prepare(
        "SELECT snapshot_path, content_hash, size_bytes, storage_kind, storage_device_id IS NULL, "
        "modified_device_id, relative_path FROM file_versions WHERE item_id = 'item-1' AND version = 3");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), content.string());
    // The "hash" argument passed by capture is not what is stored.
    EXPECT_EQ(row.text(1), blake3::hash_hex("version three")) << "measured on the copy";
    // 13 is the length of "version three".
    EXPECT_EQ(row.int64(2), 13);
    EXPECT_EQ(row.text(3), "local");
    // A local store records no storage device.
    EXPECT_EQ(row.int64(4), 1);
    EXPECT_EQ(row.text(5), "dev-A");
    EXPECT_EQ(row.text(6), "work.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(content.parent_path()), fs::directory_iterator{}), 1);

    // The same version again copies nothing and prunes nothing.
    insert_version("r1", "item-1", 1, database::now_ms() - 365 * day_ms, 1, store() / "old" / "content");
    capture("item-1", 3, "changed since");
    EXPECT_EQ(read_file(content), "version three");
    EXPECT_EQ(versions_of("item-1"), "1,3");
}

// Version 0, an empty hash, an item with no protected copy and versioning switched off each store
// nothing and create no store folder.
TEST_F(VersionHistoryTest, NothingIsStoredWithoutContentOrWithVersioningOff) {
    const fs::path file = root.write("work.txt", "data");
    trash::protect_file(root.root(), "item-1", file);
    version_history::capture_version(connection, "r1", "item-1", 0, "work.txt", "hash", 4, "dev-A");
    version_history::capture_version(connection, "r1", "item-1", 1, "work.txt", "", 4, "dev-A");
    version_history::capture_version(connection, "r1", "no-copy", 1, "work.txt", "hash", 4, "dev-A");
    set_settings("versioning_enabled", "0");
    version_history::capture_version(connection, "r1", "item-1", 1, "work.txt", "hash", 4, "dev-A");

    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions"), 0);
}

TEST_F(VersionHistoryTest, StorageLocations) {
    // The "local" kind ignores the configured path. Other kinds need a non-blank absolute path,
    // and the root id becomes the last folder.
    const fs::path root_path = "/data/root";
    EXPECT_EQ(version_history::storage_location(root_path, "r1", "local", std::string("/ignored")),
              root_path / ".pelmar-history");
    EXPECT_EQ(version_history::storage_location(root_path, "r1", "nas", std::string("/mnt/store")),
              fs::path("/mnt/store/pelmar-history/r1"));

    // Blank counts whitespace such as a tab and the ideographic space as empty. "D:\Store" is
    // expected to be refused as not absolute.
    const std::vector<std::pair<std::optional<std::string>, std::string>> refused = {
        {std::nullopt, "version storage device is not configured"},
        {std::string(""), "version storage device is not configured"},
        {std::string(" \t\u3000"), "version storage device is not configured"},
        {std::string("store"), "version storage path must be absolute"},
        {std::string("D:\\Store"), "version storage path must be absolute"},
    };
    for (const auto& [path, message] : refused) {
        try {
            // The kind "Local" is not treated as the local kind, so each path above goes through
            // validation.
            version_history::storage_location(root_path, "r1", "Local", path);
            ADD_FAILURE() << "accepted " << path.value_or("<none>");
        } catch (const SyncEngineError& error) {
            EXPECT_EQ(error.kind(), SyncEngineError::Kind::message);
            EXPECT_EQ(error.what(), message) << path.value_or("<none>");
        }
    }
}

// With a non-local kind configured, content goes under the configured path and the local store is
// never created.
TEST_F(VersionHistoryTest, ConfiguredStoreOutsideTheRoot) {
    const fs::path outside = root.temp("store");
    set_settings("version_storage_kind, version_storage_path, version_storage_device_id",
                 "'nas', '" + outside.string() + "', 'nas-1'");
    capture("item-1", 1, "one");

    const fs::path content = outside / "pelmar-history" / "r1" / blake3::hash_hex("item-1") / "1" / "content";
    EXPECT_EQ(read_file(content), "one");
    EXPECT_EQ(query_text(connection, "SELECT storage_kind || '/' || storage_device_id FROM file_versions"),
              "nas/nas-1");
    EXPECT_FALSE(fs::exists(store()));
}

// A limit of 3 across four captures removes version 1 together with its file.
TEST_F(VersionHistoryTest, KeepsTheNewestEntriesPerItem) {
    set_settings("version_max_entries", "3");
    for (std::uint64_t version = 1; version <= 4; ++version) {
        capture("item-1", version, "content " + std::to_string(version));
    }
    EXPECT_EQ(versions_of("item-1"), "2,3,4");
    EXPECT_FALSE(fs::exists(store() / blake3::hash_hex("item-1") / "1" / "content"));
    EXPECT_TRUE(fs::exists(store() / blake3::hash_hex("item-1") / "2" / "content"));
}

// The last three arguments of prune_versions are the maximum entry count, the retention in days
// and the maximum total bytes. Version 1 is one millisecond past seven days, so it goes.
TEST_F(VersionHistoryTest, PrunesByAgeAndByTotalSize) {
    const std::int64_t now = database::now_ms();
    // Age: retention 7 days. A minute of margin keeps the younger one clear of the moving clock.
    insert_version("r1", "aged", 1, now - 7 * day_ms - 1, 1, store() / "aged1");
    insert_version("r1", "aged", 2, now - 7 * day_ms + 60'000, 1, store() / "aged2");
    version_history::prune_versions(connection, store(), "r1", "aged", 20, 7, 1'000'000);
    EXPECT_EQ(versions_of("aged"), "2");
    EXPECT_FALSE(fs::exists(store() / "aged1"));

    // Size: 100 bytes over 60, 40 and 10 newest first keeps exactly 100.
    insert_version("r1", "sized", 3, now - 1'000, 60, store() / "s3");
    insert_version("r1", "sized", 2, now - 2'000, 40, store() / "s2");
    insert_version("r1", "sized", 1, now - 3'000, 10, store() / "s1");
    connection.exec("DELETE FROM file_versions WHERE item_id = 'aged'");
    version_history::prune_versions(connection, store(), "r1", "sized", 20, 7, 100);
    EXPECT_EQ(versions_of("sized"), "2,3");
    EXPECT_FALSE(fs::exists(store() / "s1"));
    EXPECT_TRUE(fs::exists(store() / "s2"));
}

// With a maximum of 0 entries every row goes, but neither file is deleted: one lies outside the
// store and the other escapes it through "..".
TEST_F(VersionHistoryTest, SnapshotsOutsideTheStoreLoseTheirRowButNotTheirFile) {
    const fs::path outside = root.root() / "user-file.txt";
    const fs::path escaping = store() / "item" / ".." / ".." / "escaped.txt";
    insert_version("r1", "item", 1, 1, 1, outside);
    insert_version("r1", "item", 2, 2, 1, escaping);
    version_history::prune_versions(connection, store(), "r1", "item", 0, 30, 1'000);
    EXPECT_EQ(versions_of("item"), "");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(root.root() / "escaped.txt"));
}

// Passing a list keeps the files on disk and collects their paths. Rows are gone at once, and
// files are removed only by delete_removed_snapshots.
TEST_F(VersionHistoryTest, PruneInsideATransactionHandsTheFilesBack) {
    insert_version("r1", "item", 1, 1, 1, store() / "one");
    version_history::RemovedSnapshots removed;
    version_history::prune_versions(connection, store(), "r1", "item", 0, 30, 1'000, &removed);
    EXPECT_EQ(versions_of("item"), "");
    ASSERT_EQ(removed, version_history::RemovedSnapshots{store() / "one"});
    EXPECT_TRUE(fs::exists(store() / "one"));
    version_history::delete_removed_snapshots(removed);
    EXPECT_FALSE(fs::exists(store() / "one"));
}

// Roots are ordered by created_at_ms (r0=1, r1=2, r2=3, r3=4). The reported message is r0's, yet
// r1 is still pruned to one entry afterwards.
TEST_F(VersionHistoryTest, DailyCleanupGoesOnPastABadRootAndReportsIt) {
    // r0 (listed first) has a store without a path; r2 a setting out of range; r1 is fine; r3 has no
    // settings row and is left to capture-time pruning.
    for (const auto& [id, created] : {std::pair{"r0", 1}, std::pair{"r2", 3}, std::pair{"r3", 4}}) {
        insert_row(connection, "sync_roots",
                   {{"id", std::string(id)},
                    {"path", root.temp(id).string()},
                    {"created_at_ms", std::int64_t{created}}});
    }
    // This puts r1 between r0 and r2 in processing order.
    connection.exec("UPDATE sync_roots SET created_at_ms = 2 WHERE id = 'r1'");
    connection.exec(
        "INSERT INTO sync_root_settings (root_id, version_storage_kind, updated_at_ms) VALUES ('r0', 'nas', "
        "0);"
        "INSERT INTO sync_root_settings (root_id, version_retention_days, updated_at_ms) VALUES ('r2', -1, "
        "0);");
    set_settings("version_max_entries", "1");
    const std::int64_t now = database::now_ms();
    insert_version("r1", "item", 1, now - 2, 1, store() / "one");
    insert_version("r1", "item", 2, now - 1, 1, store() / "two");
    insert_version("r3", "item", 1, now - 2, 1, root.temp("r3") / ".pelmar-history" / "one");
    insert_version("r3", "item", 2, now - 1, 1, root.temp("r3") / ".pelmar-history" / "two");

    try {
        version_history::cleanup_versions(root.database_path());
        FAIL() << "the bad roots were not reported";
    } catch (const SyncEngineError& error) {
        EXPECT_STREQ(error.what(), "version storage device is not configured");
    }
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions WHERE root_id = 'r1'"), 1);
    EXPECT_FALSE(fs::exists(store() / "one"));
    // Both r3 versions survive, even though r1's limit of one entry would have removed one of
    // them.
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions WHERE root_id = 'r3'"), 2);
}

}  // namespace
}  // namespace pelmar
