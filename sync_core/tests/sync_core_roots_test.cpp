// Roots, scans, watcher status, configuration, the network report and the administrator policy.
#include <fstream>

#include "engine/index/network_policy.h"
#include "engine/index/root_config.h"
#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder and one device, a, with device id windows-a.
class RootsTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device device{temp.path(), "a", "windows-a"};
};

// The fixture's device has exactly one root, and every expected key must be present in its entry.
TEST_F(RootsTest, RegisteredRootIsListedWithEveryKey) {
    const json roots = device.ok("listRoots");
    ASSERT_EQ(roots.size(), 1u);
    const json& root = roots[0];
    for (const char* key : {"id", "displayName", "path", "enabled", "status", "fileCount", "totalSize",
                            "availableSpace", "errorCount"}) {
        EXPECT_TRUE(root.contains(key)) << key;
    }
    EXPECT_EQ(root["id"], device.root_id());
    EXPECT_EQ(root["path"], device.root().string());
    EXPECT_EQ(root["displayName"], "root");
    EXPECT_EQ(root["enabled"], true);
    EXPECT_TRUE(root["availableSpace"].is_number());
}

TEST_F(RootsTest, RegisteringAgainReturnsTheSameRootAndOverlapsAreRefused) {
    // Registering the same folder with a trailing slash returns the existing root instead of
    // creating a second one.
    EXPECT_EQ(device.ok("registerRoot", {{"path", device.root().string() + "/"}})["id"], device.root_id());

    fs::create_directories(device.root() / "inner");
    // Inside the support folder, this nested folder under managed_replicas is accepted as a root
    // at 234, while remote_downloads is refused at 226.
    fs::create_directories(device.support() / "managed_replicas" / "0123456789abcdef01234567");
    fs::create_directories(device.support() / "remote_downloads");
    struct Case {
        fs::path path;
        std::string code;
    };
    // Covers a folder inside the root, the folder above it, the support folder's remote_downloads,
    // a missing folder and a relative path.
    const std::vector<Case> refused = {
        {device.root() / "inner", "root_overlap"},
        {device.root().parent_path(), "root_overlap"},
        {device.support() / "remote_downloads", "root_overlap"},
        {temp.path() / "missing", "folder_not_found"},
        {"relative/folder", "folder_not_found"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(device.error("registerRoot", {{"path", c.path.string()}}), c.code) << c.path;
    }
    const json replica =
        device.ok("registerRoot",
                  {{"path", (device.support() / "managed_replicas" / "0123456789abcdef01234567").string()}});
    // The replica becomes a second root with its own id.
    EXPECT_NE(replica["id"], device.root_id());
    EXPECT_EQ(device.ok("listRoots").size(), 2u);
}

TEST_F(RootsTest, DisabledRootRefusesScansAndWatcherStartButReportsItsWatcher) {
    // A disabled root refuses startScan and startWatcher, but stopWatcher still answers with the
    // watcher's status.
    const json root = device.ok("setRootEnabled", {{"rootId", device.root_id()}, {"enabled", false}});
    EXPECT_EQ(root["enabled"], false);
    EXPECT_EQ(device.error("startScan", {{"rootId", device.root_id()}}), "root_disabled");
    EXPECT_EQ(device.error("startWatcher", {{"rootId", device.root_id()}}), "root_disabled");
    const json status = device.ok("stopWatcher", {{"rootId", device.root_id()}});
    EXPECT_EQ(status["rootId"], device.root_id());
    EXPECT_EQ(status["status"], "stopped");
    EXPECT_EQ(status["massDeleteCount"], 100);
    // An unknown root id gives root_not_found rather than root_disabled.
    EXPECT_EQ(device.error("startScan", {{"rootId", "no-such-root"}}), "root_not_found");
}

TEST_F(RootsTest, ScanJobCountsTheFilesAndReportsProblems) {
    device.write("a.txt", "alpha");
    device.write("docs/b.txt", "bravo");
    device.write("docs/c.txt", "charlie");
    // The link points outside the root. The scan reports it as symlink_skipped and does not count
    // it, which leaves fileCount at 3.
    fs::create_symlink("/etc", device.root() / "link");
    const std::string job = device.ok("startScan", {{"rootId", device.root_id()}})["jobId"];
    EXPECT_TRUE(job.starts_with("queued_"));
    json data;
    // Polls the job until its status leaves running; the expectations then require it to be
    // completed.
    ASSERT_TRUE(eventually([&] {
        data = device.ok("getScanJob", {{"jobId", job}});
        return data["job"]["status"] != "running";
    }));
    EXPECT_EQ(data["job"]["status"], "completed") << data.dump();
    EXPECT_EQ(data["job"]["fileCount"], 3);
    ASSERT_EQ(data["errors"].size(), 1u);
    EXPECT_EQ(data["errors"][0]["errorCode"], "symlink_skipped");
    // A job id with the right prefix but no job behind it still gives scan_job_not_found.
    EXPECT_EQ(device.error("getScanJob", {{"jobId", "queued_nothing"}}), "scan_job_not_found");
}

TEST_F(RootsTest, ConfigurationHasTheDefaultsOfANewRoot) {
    const json configuration =
        device.ok("getRootConfiguration", {{"rootId", device.root_id()}})["configuration"];
    const json expected = {{"rootId", device.root_id()},
                           {"displayName", "root"},
                           {"shareEnabled", false},
                           {"defaultShareRole", "edit"},
                           {"syncAllDevices", true},
                           {"selectedDeviceIds", json::array()},
                           {"ignorePatterns", json::array()},
                           {"wifiOnly", false},
                           {"allowMetered", true},
                           {"speedLimitBps", nullptr},
                           {"versioningEnabled", true},
                           {"versionRetentionDays", 7},
                           {"versionMaxEntries", 3},
                           {"versionMaxStorageBytes", 536870912},
                           {"versionStorageKind", "local"},
                           {"versionStoragePath", nullptr},
                           {"versionStorageDeviceId", nullptr}};
    // Compares whole objects, so a missing or extra key fails as well as a wrong value.
    EXPECT_EQ(configuration, expected);
}

TEST_F(RootsTest, NetworkRuntimeIsStoredForTheHostAndCheckedForRange) {
    json payload = {
        {"deviceId", "windows-a"}, {"networkType", "wifi"}, {"networkName", "home"},        {"metered", true},
        {"batteryPercent", 80},    {"charging", false},     {"timezoneOffsetMinutes", -300}};
    // The stored state is read back through root_config rather than through the library.
    device.ok("updateNetworkRuntime", {{"payload", payload}});
    auto connection = device.open();
    const auto state = root_config::read_network_state(connection);
    EXPECT_EQ(state.network_type, "wifi");
    EXPECT_TRUE(state.metered);

    // Each payload changes one field: battery above 100, an offset of 1441 minutes, a string for
    // metered, and an empty device id. All give invalid_argument.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"batteryPercent", 101}, {"timezoneOffsetMinutes", 1441}, {"metered", "no"}, {"deviceId", ""}}) {
        json bad = payload;
        bad[key] = value;
        EXPECT_EQ(device.error("updateNetworkRuntime", {{"payload", bad}}), "invalid_argument") << key;
    }
}

TEST_F(RootsTest, AdministratorPolicyIsStoredWithDefaultsButNeverReplacesALocalOne) {
    const json applied = device.ok("applyAdministratorNetworkPolicy",
                                   {{"payload", {{"revision", 4}, {"wifiOnly", true}}}})["policy"];
    EXPECT_EQ(applied["revision"], 4);
    EXPECT_EQ(applied["wifiOnly"], true);
    EXPECT_EQ(applied["minimumBatteryPercent"], 15);
    EXPECT_EQ(applied["defaultScheduleAction"], "allow");
    EXPECT_EQ(applied["source"], "administrator");
    EXPECT_EQ(applied["uploadLimitBps"], nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : applied.items()) {
        keys.push_back(key);
    }
    // The stored policy has twelve keys, including ones the payload did not send.
    EXPECT_EQ(keys.size(), 12u);

    // Policy errors come back as invalid_network_policy, not invalid_argument, whether the value
    // is refused or has the wrong type.
    EXPECT_EQ(device.error("applyAdministratorNetworkPolicy", {{"payload", {{"uploadLimitBps", 1}}}}),
              "invalid_network_policy");
    EXPECT_EQ(device.error("applyAdministratorNetworkPolicy", {{"payload", {{"wifiOnly", "yes"}}}}),
              "invalid_network_policy");

    network_policy::NetworkPolicy local = network_policy::default_policy();
    local.globally_paused = true;
    // Saves a paused local policy straight to the database. The administrator policy applied next
    // must leave it in place: the returned and the stored policy both keep the source local,
    // globallyPaused true and wifiOnly false.
    network_policy::save_policy(device.database_path(), local, "local");
    const json kept = device.ok("applyAdministratorNetworkPolicy",
                                {{"payload", {{"revision", 9}, {"wifiOnly", true}}}})["policy"];
    EXPECT_EQ(kept["source"], "local");
    EXPECT_EQ(kept["globallyPaused"], true);
    EXPECT_EQ(kept["wifiOnly"], false);
    EXPECT_EQ(network_policy::load_policy(device.database_path()).source, "local");
}

}  // namespace
}  // namespace pelmar::testing
