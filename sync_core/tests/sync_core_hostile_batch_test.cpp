// Batches from a peer that carry events this device can never apply, or cannot apply yet: the batch is
// still accepted, so the peer's cursor moves on and what follows the bad event arrives.
#include <unistd.h>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class HostileBatchTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device device{temp.path(), "b", "windows-b"};
    const std::string peer = "windows-a";
    std::int64_t next_sequence = 1;

    void SetUp() override { device.configure("c1"); }

    json change(const std::string& item_id, const std::string& entity, const std::string& path) {
        const std::int64_t sequence = next_sequence++;
        json change = {{"eventId", "e" + std::to_string(sequence)},
                       {"originDeviceId", peer},
                       {"originSequence", sequence},
                       {"itemId", item_id},
                       {"operationKind", "create"},
                       {"entityKind", entity},
                       {"baseVersion", 0},
                       {"version", 1},
                       {"oldRelativePath", nullptr},
                       {"relativePath", path},
                       {"contentHash", nullptr},
                       {"sizeBytes", 0},
                       {"sourceDeviceIds", {peer}},
                       {"createdAtMs", 1733900000000}};
        if (entity == "file") {
            change["contentHash"] = std::string(64, 'a');
            change["sizeBytes"] = 5;
        }
        return change;
    }

    json apply(const json& changes) const {
        const json batch = {{"protocolVersion", 1},
                            {"collectionId", "c1"},
                            {"fromDeviceId", peer},
                            {"throughSequence", 100},
                            {"changes", changes}};
        return device.call("applySyncBatch",
                           {{"rootId", device.root_id()}, {"peerDeviceId", peer}, {"syncBatch", batch}});
    }

    std::int64_t refused(const std::string& item_id) const {
        auto connection = device.open();
        auto query = connection.prepare(
            "SELECT COUNT(*) FROM sync_conflicts WHERE item_id = ?1 AND reason = 'rejected_invalid' AND "
            "status = 'unresolved'");
        query.bind(1, item_id);
        query.step();
        return query.int64(0);
    }

    bool has_live_entry(const std::string& item_id) const {
        auto connection = device.open();
        auto query =
            connection.prepare("SELECT COUNT(*) FROM sync_entries WHERE item_id = ?1 AND is_deleted = 0");
        query.bind(1, item_id);
        query.step();
        return query.int64(0) != 0;
    }
};

// A name of `bytes` bytes, joined `levels` times: long enough paths are refused by the file system,
// not by the path rules (which allow much more).
std::string long_path(std::size_t bytes, int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) {
        path += (path.empty() ? "" : "/") + std::string(bytes, static_cast<char>('a' + i % 26));
    }
    return path;
}

TEST_F(HostileBatchTest, EventsThatCanNeverApplyAreRefusedOneByOneAndTheBatchGoesOn) {
    struct Case {
        std::string item_id;
        std::string entity;
        std::string path;
    };
    const std::vector<Case> refusals = {
        {"item/slash", "file", "slash.txt"},
        {"item\\backslash", "directory", "backslash"},
        {".", "file", "dot.txt"},
        {"..", "directory", "dotdot"},
        {"too-long-folder", "directory", long_path(200, 22)},  // over 4,096 bytes in all
        {"too-long-file", "file", long_path(200, 21) + "/x.txt"},
        {"too-long-name", "directory", std::string(300, 'n')},  // one name over 255 bytes
    };
    json changes = json::array();
    for (const auto& refused_case : refusals) {
        changes.push_back(change(refused_case.item_id, refused_case.entity, refused_case.path));
    }
    changes.push_back(change("good-folder", "directory", "Good"));
    changes.push_back(change("good-file", "file", "Good/after.txt"));

    const json reply = apply(changes);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["conflicts"], refusals.size());
    for (const auto& refused_case : refusals) {
        EXPECT_EQ(refused(refused_case.item_id), 1) << refused_case.item_id;
        EXPECT_FALSE(has_live_entry(refused_case.item_id)) << refused_case.item_id;
    }
    // Nothing of the refused events reached the disk; the events after them took effect.
    EXPECT_FALSE(fs::exists(fs::path(device.root()) / "backslash"));
    EXPECT_FALSE(fs::exists(fs::path(device.root()) / "dotdot"));
    EXPECT_FALSE(fs::exists(fs::path(device.root()) / std::string(200, 'a')));
    EXPECT_TRUE(fs::is_directory(device.root() / "Good"));
    EXPECT_TRUE(has_live_entry("good-folder"));
    ASSERT_EQ(reply["data"]["contentRequests"].size(), 1u);
    EXPECT_EQ(reply["data"]["contentRequests"][0]["relativePath"], "Good/after.txt");

    // The same batch again is all duplicates: the refusals are remembered, not retried.
    const json again = apply(changes);
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["data"]["applied"], 0);
    EXPECT_EQ(again["data"]["duplicates"], changes.size());
    EXPECT_EQ(device.count("SELECT COUNT(*) FROM sync_conflicts"),
              static_cast<std::int64_t>(refusals.size()));
}

TEST_F(HostileBatchTest, AFolderWhoseNameIsTakenLocallyWaitsWithoutStoppingTheBatch) {
    // Untracked entries where the peer's folders go: a file, a symbolic link, and a file where a parent
    // folder of the new one belongs.
    device.write("Taken", "local file");
    ASSERT_EQ(::symlink("/nonexistent-target", (device.root() / "Link").c_str()), 0);
    device.write("Parent", "another local file");

    json changes = json::array();
    changes.push_back(change("folder-on-file", "directory", "Taken"));
    changes.push_back(change("folder-on-link", "directory", "Link"));
    changes.push_back(change("folder-under-file", "directory", "Parent/Child"));
    changes.push_back(change("file-under-file", "file", "Parent/Child/x.txt"));
    changes.push_back(change("good-folder", "directory", "Good"));

    const json reply = apply(changes);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["applied"], changes.size());
    EXPECT_EQ(reply["data"]["conflicts"], 0);
    // The local entries stay as they were; the folders wait for the local entries to be recorded.
    EXPECT_EQ(device.read("Taken"), "local file");
    EXPECT_TRUE(fs::is_symlink(device.root() / "Link"));
    EXPECT_EQ(device.read("Parent"), "another local file");
    for (const char* waiting : {"folder-on-file", "folder-on-link", "folder-under-file"}) {
        EXPECT_FALSE(has_live_entry(waiting)) << waiting;
        EXPECT_EQ(refused(waiting), 0) << waiting;
    }
    EXPECT_TRUE(fs::is_directory(device.root() / "Good"));
    EXPECT_TRUE(has_live_entry("good-folder"));
}

}  // namespace
}  // namespace pelmar::testing
