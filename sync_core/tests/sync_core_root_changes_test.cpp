// Changes to a registered root through the library's exports: its folder moved, the root removed with
// its files left in place and its incoming transfers canceled, and its configuration checked as a whole
// before anything of it is saved.
#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class RootChangesTest : public ::testing::Test {
  protected:
    // Declared before a, so the folder exists when a is built from its path: members are
    // constructed in declaration order and destroyed in reverse, so the folder also outlives the
    // device.
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};

    // Inserts a download job straight into the device's database, not through the library, so the
    // tests can check which jobs removeRoot or a configuration save change. The temp path is the
    // destination plus ".part". An empty last_error is bound as an empty optional rather than as
    // an empty string.
    void add_transfer(const std::string& id, const fs::path& destination, const std::string& status,
                      const std::string& last_error = "") const {
        auto db = a.open();
        db.prepare(
              "INSERT INTO transfer_jobs (id, direction, peer_device_id, source_path, destination_path, "
              "temp_path, "
              "file_name, file_size, chunk_size, total_chunks, file_checksum, status, collision_policy, "
              "max_parallel_chunks, updated_at_ms, last_error) VALUES (?1, 'download', 'peer', 'x', ?2, ?3, "
              "'f', "
              "1, 1, 1, 'h', ?4, 'rename', 1, 0, ?5)")
            .bind(1, id)
            .bind(2, destination.string())
            .bind(3, (destination.string() + ".part"))
            .bind(4, status)
            .bind(5, last_error.empty() ? std::optional<std::string>() : std::optional(last_error))
            .run();
    }

    // The id must name a row written by add_transfer, because the result of step is not checked
    // before the text is read.
    std::string transfer_status(const std::string& id) const {
        auto db = a.open();
        auto query = db.prepare("SELECT status FROM transfer_jobs WHERE id = ?1");
        query.bind(1, id);
        query.step();
        return query.text(0);
    }

    // Passes every check and differs from a new root's defaults in most fields. The padded display
    // name lets the save test see trimming, and the unsorted device ids let it see that order is
    // kept.
    json valid_payload() const {
        return {{"displayName", "  Photos  "},
                {"shareEnabled", true},
                {"defaultShareRole", "view"},
                {"syncAllDevices", false},
                {"selectedDeviceIds", {"pc-2", "pc-1"}},
                {"ignorePatterns", {"**/*.tmp", "cache/**"}},
                {"wifiOnly", true},
                {"allowMetered", false},
                {"speedLimitBps", 0},
                {"versioningEnabled", true},
                {"versionRetentionDays", 14},
                {"versionMaxEntries", 5},
                {"versionMaxStorageBytes", 1048576},
                {"versionStorageKind", "local"},
                {"versionStoragePath", nullptr},
                {"versionStorageDeviceId", nullptr}};
    }
};

TEST_F(RootChangesTest, MovedRootKeepsItsSyncAndARemovedRootLeavesItsFiles) {
    a.write("keep.txt", "keep");
    a.write("gone.txt", "gone");
    a.scan();
    // The root is bound to collection c1 and gone.txt is trashed, so the root has a trash folder
    // and a trash record before it is moved and removed.
    a.configure("c1");
    a.ok("movePathsToTrash",
         {{"rootId", a.root_id()}, {"relativePaths", {"gone.txt"}}, {"localDeviceId", a.device_id()}});

    const fs::path moved = temp.path() / "moved";
    fs::create_directories(moved);
    // A second registered root, with a folder inside it, gives the overlap targets below.
    const fs::path second = temp.path() / "second";
    fs::create_directories(second / "inner");
    a.ok("registerRoot", {{"path", second.string()}});
    struct Case {
        fs::path path;
        const char* code;
    };
    // No refused target moves the root. A missing folder and a relative path give
    // folder_not_found. The second root, a folder inside it, the temp folder above both roots and
    // the device's support folder give root_overlap.
    for (const Case& c :
         {Case{temp.path() / "missing", "folder_not_found"}, Case{second, "root_overlap"},
          Case{second / "inner", "root_overlap"}, Case{temp.path(), "root_overlap"},
          Case{a.support(), "root_overlap"}, Case{fs::path("relative/path"), "folder_not_found"}}) {
        // Labels any failed expectation in this iteration with the target path.
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(a.error("updateRootPath", {{"rootId", a.root_id()}, {"path", c.path.string()}}), c.code);
    }
    // Plants a change marker for keep.txt on this root, so the successful move can be seen
    // removing it.
    a.open().exec(
        "INSERT INTO engine_change_markers (id, root_id, path_key, expected_kind, expires_at_ms, "
        "created_at_ms) VALUES ('m1', '" +
        a.root_id() + "', 'keep.txt', 'any', 9999999999999, 0)");
    // The trailing slash is dropped: the returned path equals moved without it, and the root keeps
    // its id.
    const json root = a.ok("updateRootPath", {{"rootId", a.root_id()}, {"path", moved.string() + "/"}});
    EXPECT_EQ(root["path"], moved.string());
    EXPECT_EQ(root["id"], a.root_id());
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM engine_change_markers"), 0);
    // The move keeps the root bound to c1.
    EXPECT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["collectionId"], "c1");

    // Back to the old folder, then removed: its files, trash and history stay on disk.
    a.ok("updateRootPath", {{"rootId", a.root_id()}, {"path", a.root().string()}});
    // One running job writes into the root and one writes outside it. Only the first is expected
    // to be canceled by the removal.
    add_transfer("into", a.root() / "incoming.bin", "running");
    add_transfer("elsewhere", temp.path() / "elsewhere.bin", "running");
    // The collection's local origin sequence, read before removal, is compared below with the
    // value the removal saves.
    const auto sequence = a.count("SELECT local_origin_sequence FROM sync_collections");
    a.ok("removeRoot", {{"rootId", a.root_id()}});
    EXPECT_EQ(a.error("getSyncStatus", {{"rootId", a.root_id()}}), "root_not_found");
    EXPECT_EQ(a.read("keep.txt"), "keep");
    // The trash folder stays on disk, although the trash records are gone from the database.
    EXPECT_TRUE(fs::exists(a.root() / ".pelmar-trash/items"));
    EXPECT_EQ(transfer_status("into"), "canceled");
    EXPECT_EQ(transfer_status("elsewhere"), "running");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records"), 0);
    // The removal stores the sequence as an origin floor keyed by collection and device id.
    EXPECT_EQ(a.count("SELECT CAST(setting_value AS INTEGER) FROM engine_settings WHERE setting_key = "
                      "'core.originFloor.c1.device-a'"),
              sequence);

    // Registered and bound again, the device never reuses a sequence its peers already hold.
    const std::string again = a.ok("registerRoot", {{"path", a.root().string()}})["id"];
    // Binding the root to c1 again makes every later change log entry use a sequence above that
    // floor.
    a.ok("configureSync", {{"rootId", again}, {"collectionId", "c1"}, {"localDeviceId", "device-a"}});
    EXPECT_GT(a.count("SELECT MIN(origin_sequence) FROM sync_change_log"), sequence);
}

TEST_F(RootChangesTest, ConfigurationIsCheckedWholeBeforeAnythingIsSaved) {
    // Both jobs are paused. Only the one paused for root_wifi_required is expected to return to
    // queued when a configuration is saved; the one paused for peer_offline stays paused.
    add_transfer("gated", a.root() / "in.bin", "paused", "root_wifi_required");
    add_transfer("failed-otherwise", a.root() / "in2.bin", "paused", "peer_offline");
    // The snapshot from before any update, used to show that each refused update saves nothing.
    const json before = a.ok("getRootConfiguration", {{"rootId", a.root_id()}});

    struct Case {
        const char* key;
        json value;
        const char* code;
    };
    // Each case breaks one field of an otherwise valid payload. A wrongly typed value gives
    // invalid_argument, a bad ignore pattern gives invalid_ignore_pattern, and any other
    // out-of-range or inconsistent value gives invalid_configuration.
    const std::vector<Case> cases = {
        {"displayName", "   ", "invalid_configuration"},
        {"displayName", std::string(101, 'x'), "invalid_configuration"},
        {"defaultShareRole", "", "invalid_configuration"},
        {"versionRetentionDays", 36501, "invalid_configuration"},
        {"versionMaxEntries", -1, "invalid_configuration"},
        {"versionMaxStorageBytes", -5, "invalid_configuration"},
        {"speedLimitBps", 10737418241LL, "invalid_configuration"},
        {"versionStorageKind", "cloud", "invalid_configuration"},
        {"versionStorageKind", "nas", "invalid_configuration"},  // a store elsewhere needs its path
        {"selectedDeviceIds", json(std::vector<std::string>(257, "pc")), "invalid_configuration"},
        {"ignorePatterns", {"*.log", "[unclosed"}, "invalid_ignore_pattern"},
        {"ignorePatterns", {"{a,{b}}"}, "invalid_ignore_pattern"},
        {"ignorePatterns", {std::string(1025, 'a')}, "invalid_ignore_pattern"},
        {"wifiOnly", "yes", "invalid_argument"},
    };
    for (const auto& c : cases) {
        // The value is cut to 40 characters, so the 1025-character pattern does not flood the
        // trace.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump().substr(0, 40));
        json payload = valid_payload();
        payload[c.key] = c.value;
        EXPECT_EQ(a.error("updateRootConfiguration", {{"rootId", a.root_id()}, {"payload", payload}}),
                  c.code);
        // The whole stored configuration is compared, so a partly saved payload would fail here.
        EXPECT_EQ(a.ok("getRootConfiguration", {{"rootId", a.root_id()}}), before);
    }
    // Refused updates must not release the gated job.
    EXPECT_EQ(transfer_status("gated"), "paused");

    const json saved = a.ok("updateRootConfiguration",
                            {{"rootId", a.root_id()}, {"payload", valid_payload()}})["configuration"];
    // The two spaces on each side of the name are trimmed.
    EXPECT_EQ(saved["displayName"], "Photos");
    EXPECT_EQ(saved["selectedDeviceIds"], json({"pc-2", "pc-1"}));
    EXPECT_EQ(saved["ignorePatterns"], json({"**/*.tmp", "cache/**"}));
    // A speed limit of 0 comes back as null.
    EXPECT_TRUE(saved["speedLimitBps"].is_null());
    EXPECT_EQ(saved["versionMaxEntries"], 5);
    EXPECT_EQ(saved["wifiOnly"], true);
    EXPECT_EQ(a.ok("getRootConfiguration", {{"rootId", a.root_id()}})["configuration"], saved);
    EXPECT_EQ(transfer_status("gated"), "queued");
    EXPECT_EQ(transfer_status("failed-otherwise"), "paused");

    // Saving again replaces the lists rather than adding to them.
    json fewer = valid_payload();
    // Shorter lists and a nonzero limit show that a second save replaces the earlier values
    // instead of merging with them.
    fewer["selectedDeviceIds"] = {"pc-1"};
    fewer["ignorePatterns"] = json::array();
    fewer["speedLimitBps"] = 4096;
    const json replaced = a.ok("updateRootConfiguration", {{"rootId", a.root_id()}, {"payload", fewer}});
    EXPECT_EQ(replaced["configuration"]["selectedDeviceIds"], json({"pc-1"}));
    EXPECT_TRUE(replaced["configuration"]["ignorePatterns"].empty());
    EXPECT_EQ(replaced["configuration"]["speedLimitBps"], 4096);
}

}  // namespace
}  // namespace pelmar::testing
