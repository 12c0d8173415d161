// Earlier versions through the library's exports: brought back over the current file (which is kept as
// a version itself, even when it was changed without being recorded) or beside it, and a snapshot that
// left the version store or no longer holds its content is refused with nothing written.
#include <cstdlib>
#include <fstream>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, since both
// stream iterators then compare equal at once.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every test starts from the same state: notes.txt indexed with "one", then changed to "two" and
// recorded as a modify after configure, which leaves exactly one listed version, version 1,
// holding "one".
class VersionsTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};

    void SetUp() override {
        a.write("notes.txt", "one");
        a.scan();
        a.configure("c1");
        a.write("notes.txt", "two");
        a.record(Device::Change::modify, "notes.txt");
    }

    json versions() const { return a.ok("listFileVersions", {{"rootId", a.root_id()}})["versions"]; }

    // The stored snapshots' contents, by version number.
    std::map<std::int64_t, std::string> stored() const {
        // Reads the version table and each snapshot file directly, without going through the
        // exports, so the tests can see what the store really holds.
        auto db = a.open();
        auto query = db.prepare("SELECT version, snapshot_path FROM file_versions");
        std::map<std::int64_t, std::string> contents;
        while (query.step()) {
            contents[query.int64(0)] = read_file(query.text(1));
        }
        return contents;
    }

    json restore(const std::string& id, const std::string& mode) const {
        return a.ok("restoreFileVersion",
                    {{"rootId", a.root_id()}, {"versionRecordId", id}, {"restoreMode", mode}})["restored"];
    }
};

TEST_F(VersionsTest, OverwriteKeepsWhatItReplacesAsAVersion) {
    const json listed = versions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["version"], 1);
    EXPECT_EQ(listed[0]["relativePath"], "notes.txt");
    EXPECT_TRUE(listed[0]["restoredAtMs"].is_null());

    // Changed on disk without the host having recorded it yet: that content is kept too.
    a.write("notes.txt", "three, unrecorded");
    // The restore runs over content that was never recorded, and the set check below expects
    // "one", "two" and that unrecorded text all to be in the store afterwards.
    const json restored = restore(listed[0]["id"], "overwrite");
    EXPECT_EQ(restored["relativePath"], "notes.txt");
    EXPECT_EQ(restored["mode"], "overwrite");
    EXPECT_EQ(restored["contentHash"], listed[0]["contentHash"]);
    EXPECT_EQ(a.read("notes.txt"), "one");
    std::set<std::string> kept;
    for (const auto& [version, content] : stored()) {
        kept.insert(content);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"one", "two", "three, unrecorded"}));
    EXPECT_FALSE(versions().back()["restoredAtMs"].is_null());
    // The restore is an ordinary edit for the other devices.
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'modify' AND relative_path = "
                "'notes.txt' AND content_hash = '" +
                listed[0]["contentHash"].get<std::string>() + "'"),
        1);

    // A deleted file comes back as the item it was.
    const std::string item = listed[0]["itemId"];
    // Removing the file and recording the removal may add a version, so the restore uses the first
    // listed entry and compares the file against that version's stored snapshot, not a fixed
    // string.
    fs::remove(a.root() / "notes.txt");
    a.record(Device::Change::remove, "notes.txt");
    const json latest = versions()[0];
    restore(latest["id"], "overwrite");
    EXPECT_EQ(a.read("notes.txt"), stored()[latest["version"].get<std::int64_t>()]);
    // The restored file must be live under the item id the original had, not under a new item.
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0 AND relative_path = 'notes.txt' "
                "AND item_id = '" +
                item + "'"),
        1);
}

// The environment variable is set just for this call, so the restore fails after staging but
// before the rename; unsetting it right after keeps the later restore unaffected.
TEST_F(VersionsTest, AnOverwriteCutShortBeforeTheRenameKeepsTheCurrentFile) {
    const std::string id = versions()[0]["id"];
    ::setenv("PELMAR_FAULT_BEFORE_RENAME", "fail:notes.txt", 1);
    const std::string code =
        a.error("restoreFileVersion",
                {{"rootId", a.root_id()}, {"versionRecordId", id}, {"restoreMode", "overwrite"}});
    ::unsetenv("PELMAR_FAULT_BEFORE_RENAME");
    // Only the fact of a failure is checked, not a particular error code; the file still reads
    // "two" and no version is marked restored.
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(a.read("notes.txt"), "two");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM file_versions WHERE restored_at_ms IS NOT NULL"), 0);

    // A failed attempt leaves nothing behind that blocks a retry of the same version.
    restore(id, "overwrite");
    EXPECT_EQ(a.read("notes.txt"), "one");
}

TEST_F(VersionsTest, NewFileLeavesTheCurrentFileUntouched) {
    const std::string id = versions()[0]["id"];
    // The first copy gets " (version 1)" before the extension; the second finds that name taken
    // and adds " 2", so neither copy replaces the other.
    EXPECT_EQ(restore(id, "new_file")["relativePath"], "notes (version 1).txt");
    EXPECT_EQ(restore(id, "new_file")["relativePath"], "notes (version 1) 2.txt");
    EXPECT_EQ(a.read("notes (version 1).txt"), "one");
    EXPECT_EQ(a.read("notes (version 1) 2.txt"), "one");
    EXPECT_EQ(a.read("notes.txt"), "two");
    EXPECT_EQ(versions().size(), 1u);  // nothing was replaced
    // Three live items: notes.txt and the two copies.
    EXPECT_EQ(a.count("SELECT COUNT(DISTINCT item_id) FROM sync_entries WHERE is_deleted = 0"), 3);
}

TEST_F(VersionsTest, DamagedOrMisplacedSnapshotsAreRefusedWithNothingWritten) {
    const json version = versions()[0];
    const std::string id = version["id"];
    // Looks up the snapshot file of the single version by its record id.
    const fs::path snapshot = [&] {
        auto db = a.open();
        auto query = db.prepare("SELECT snapshot_path FROM file_versions WHERE id = ?1");
        query.bind(1, id);
        query.step();
        return fs::path(query.text(0));
    }();
    // A copy of the snapshot outside the root keeps valid content, so the next two cases can only
    // be refused for where the snapshot lies, not for what it holds.
    const fs::path outside = temp.path() / "copy-outside";
    fs::copy_file(snapshot, outside);

    struct Case {
        const char* name;
        std::function<void()> damage;
        json keys;
        const char* code;
    };
    // The cases run in order and their damage adds up; each UPDATE has no WHERE clause, so it
    // changes every row, and here there is only one.
    const std::vector<Case> cases = {
        {"content changed",
         [&] { std::ofstream(snapshot, std::ios::trunc) << "tampered"; },
         {{"versionRecordId", id}, {"restoreMode", "overwrite"}},
         "version_corrupt"},
        {"stored outside the store",
         [&] { a.open().exec("UPDATE file_versions SET snapshot_path = '" + outside.string() + "'"); },
         {{"versionRecordId", id}, {"restoreMode", "new_file"}},
         "version_corrupt"},
        {"climbing out of the store",
         [&] {
             // The path starts inside the history folder but climbs out with "..", aimed at the
             // outside copy.
             a.open().exec("UPDATE file_versions SET snapshot_path = '" +
                           (a.root() / ".pelmar-history/../../copy-outside").string() + "'");
         },
         {{"versionRecordId", id}, {"restoreMode", "overwrite"}},
         "version_corrupt"},
        {"unknown record",
         [] {},
         {{"versionRecordId", "nope"}, {"restoreMode", "overwrite"}},
         "version_not_found"},
        {"unknown mode", [] {}, {{"versionRecordId", id}, {"restoreMode", "replace"}}, "invalid_argument"},
    };
    // Counted once before the loop: no refused restore may add a change event, touch the tree or
    // write to the outside copy.
    const auto events = a.count("SELECT COUNT(*) FROM sync_change_log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        // Each case works on its own copy of the keys, with the root id added.
        json keys = c.keys;
        keys["rootId"] = a.root_id();
        EXPECT_EQ(a.error("restoreFileVersion", keys), c.code);
        EXPECT_EQ(tree_of(a.root()), (std::map<std::string, std::string>{{"notes.txt", "two"}}));
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_change_log"), events);
        EXPECT_EQ(read_file(outside), "one");
    }
}

}  // namespace
}  // namespace pelmar::testing
