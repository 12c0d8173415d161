// Duplicates through the library's exports: groups over the local roots and peers' manifests, largest
// savings first, and a cleanup that removes only copies still holding the scanned content.
#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

// Fixture giving one device a root with two 2000-byte photo copies, two 10-byte text copies and
// one unique file, all scanned before each test; the helpers wrap the library's duplicate actions.
class DuplicatesTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};
    // Shared content of both photo copies; its 2000 bytes are the saving that one removed copy
    // reclaims.
    const std::string photo = std::string(2000, 'p');

    void SetUp() override {
        a.write("a/photo.jpg", photo);
        a.write("b/photo copy.jpg", photo);
        a.write("c.txt", "0123456789");
        a.write("d.txt", "0123456789");
        a.write("single.txt", "only one");
        // The scan has to run before the duplicate calls, since hashes are resolved and groups are
        // built from what the index holds.
        a.scan();
        a.configure("c1");
    }

    // Content hash the index recorded for a local file, used to give the peer's manifest entry the
    // same content as the local photos.
    std::string hash_of(const std::string& path) const {
        return a.ok("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", path}})["hash"];
    }

    // File keys take the form device:root:relative path; the tests build local keys this way and
    // compare them with the replies.
    std::string key(const std::string& path) const { return "device-a:" + a.root_id() + ":" + path; }

    // A null rootId scans every root, so the reply's scope is "all"; peers' manifests are passed
    // in as given, malformed ones included.
    json scan(json manifests = json::array()) const {
        return a.ok("scanDuplicates",
                    {{"localDeviceId", "device-a"}, {"rootId", nullptr}, {"remoteManifests", manifests}});
    }

    // One-entry manifest from device-p whose file has the photos' size and hash, so it joins the
    // photo group as a remote copy.
    json peer_manifest() const {
        return {{"manifestVersion", 1},
                {"deviceId", "device-p"},
                {"rootId", "r-p"},
                {"generatedAtMs", 1},
                {"files",
                 {{{"fileKey", "device-p:r-p:old/photo.jpg"},
                   {"rootId", "r-p"},
                   {"rootName", "Phone"},
                   {"relativePath", "old/photo.jpg"},
                   {"sizeBytes", 2000},
                   {"contentHash", hash_of("a/photo.jpg")},
                   {"modifiedAtMs", 5}}}}};
    }

    // Asks to keep original and remove each key in remove from the group; the tests read the
    // reply's removed, failed and reclaimedBytes counts.
    json cleanup(const std::string& group, const std::string& original,
                 const std::vector<std::string>& remove) const {
        return a.ok("cleanupDuplicates", {{"localDeviceId", "device-a"},
                                          {"duplicateGroupId", group},
                                          {"originalFileKey", original},
                                          {"removeFileKeys", remove}});
    }
};

TEST_F(DuplicatesTest, GroupsLocalAndPeerCopiesLargestSavingsFirst) {
    // Its files value is a number, not a list; like the bare string passed beside it, it is
    // skipped without failing the scan.
    const json broken = {{"deviceId", "device-q"}, {"files", 3}};
    const json result = scan({peer_manifest(), broken, "not a manifest"});
    EXPECT_EQ(result["scope"], "all");
    // Five local files plus the peer's one entry.
    EXPECT_EQ(result["candidateFiles"], 6);
    EXPECT_EQ(result["duplicateFiles"], 5);
    // Five duplicates are the 3 photos and the 2 texts, with single.txt left out; 2000 + 10 =
    // 2010, and the 2000-byte photo group is ordered before the 10-byte text group.
    EXPECT_EQ(result["reclaimableBytes"], 2010);
    ASSERT_EQ(result["groups"].size(), 2u);
    const json photos = result["groups"][0];
    EXPECT_TRUE(photos["isPhoto"]);
    EXPECT_EQ(photos["reclaimableBytes"], 2000);  // the peer's copy frees nothing here
    EXPECT_EQ(photos["files"].size(), 3u);
    EXPECT_EQ(photos["status"], "pending");
    EXPECT_FALSE(result["groups"][1]["isPhoto"]);

    // The manifest this device gives peers lists the same fresh files.
    const json manifest =
        a.ok("duplicateFingerprintManifest", {{"localDeviceId", "device-a"}, {"rootId", "c1"}});
    // All five local files, single.txt included even though it belongs to no group; the peer's
    // entry is not listed.
    EXPECT_EQ(manifest["files"].size(), 5u);
    // In this setup the first entry is a/photo.jpg.
    EXPECT_EQ(manifest["files"][0]["fileKey"], key("a/photo.jpg"));

    // With the scan above these make seven scans, yet only five job rows remain, so older jobs are
    // pruned down to that count.
    for (int i = 0; i < 6; ++i) {
        scan();
    }
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM duplicate_scan_jobs"), 5);
}

// A manifest that speaks for another device, this one above all, is left out whole: none of its
// entries may pass for a copy this device could remove.
TEST_F(DuplicatesTest, AManifestNamingAnotherDevicesFilesIsLeftOut) {
    struct Case {
        const char* name;
        std::string device;
        std::string fileKey;
    };
    // Each case either points the manifest at this device or lets its keys' device prefix disagree
    // with its deviceId; the last key starts with "device-p" but lacks the colon, so a bare prefix
    // match must not accept it.
    const std::vector<Case> cases = {
        {"claims to be this device", "device-a", key("x/photo.jpg")},
        {"keys under this device", "device-p", key("x/photo.jpg")},
        {"keys under a third device", "device-p", "device-q:r-p:x/photo.jpg"},
        {"key without the device's separator", "device-p", "device-px/photo.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json manifest = peer_manifest();
        manifest["deviceId"] = c.device;
        manifest["files"][0]["fileKey"] = c.fileKey;
        const json result = scan({manifest});
        // Five candidates means the peer entry was dropped, and the loop confirms that no group
        // holds a remote file.
        EXPECT_EQ(result["candidateFiles"], 5);
        for (const json& group : result["groups"]) {
            for (const json& file : group["files"]) {
                EXPECT_EQ(file["deviceId"], "device-a");
                EXPECT_TRUE(file["isLocal"]);
            }
        }
    }
    // The same manifest with its own keys counts.
    EXPECT_EQ(scan({peer_manifest()})["candidateFiles"], 6);
}

TEST_F(DuplicatesTest, CleanupRemovesOnlyCopiesThatStillMatchTheScan) {
    // Scanning with the peer manifest puts the peer copy into the photo group, which the second
    // refusal below relies on.
    const json groups = scan({peer_manifest()})["groups"];
    const std::string photos = groups[0]["id"];
    const std::string texts = groups[1]["id"];

    // An unknown group id fails with its own error code.
    EXPECT_EQ(a.error("cleanupDuplicates", {{"localDeviceId", "device-a"},
                                            {"duplicateGroupId", "nope"},
                                            {"originalFileKey", key("c.txt")},
                                            {"removeFileKeys", {key("d.txt")}}}),
              "duplicate_group_not_found");
    // A peer's copy is not this device's to remove.
    EXPECT_EQ(a.error("cleanupDuplicates", {{"localDeviceId", "device-a"},
                                            {"duplicateGroupId", photos},
                                            {"originalFileKey", key("a/photo.jpg")},
                                            {"removeFileKeys", {"device-p:r-p:old/photo.jpg"}}}),
              "invalid_argument");

    const json done = cleanup(photos, key("a/photo.jpg"), {key("b/photo copy.jpg")});
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(done["failed"], 0);
    // The reclaimed bytes are the removed copy's 2000, and the copy goes to an active trash record
    // tagged duplicate_cleanup.
    EXPECT_EQ(done["reclaimedBytes"], 2000);
    ASSERT_EQ(done["trashRecordIds"].size(), 1u);
    EXPECT_FALSE(a.exists("b/photo copy.jpg"));
    EXPECT_EQ(a.read("a/photo.jpg"), photo);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records WHERE status = 'active' AND deletion_source = "
                      "'duplicate_cleanup' AND id = '" +
                      done["trashRecordIds"][0].get<std::string>() + "'"),
              1);

    // Same size, other content since the scan: reported failed and left where it is.
    a.write("d.txt", "9876543210");
    // d.txt keeps its 10-byte size, so only a content comparison catches the change; the action is
    // recorded as failed with reason changed.
    const json changed = cleanup(texts, key("c.txt"), {key("d.txt")});
    EXPECT_EQ(changed["removed"], 0);
    EXPECT_EQ(changed["failed"], 1);
    EXPECT_EQ(a.read("d.txt"), "9876543210");
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM duplicate_cleanup_actions WHERE status = 'failed' AND failure_reason = "
                "'changed'"),
        1);
    // And a removal whose original has gone is refused too.
    fs::remove(a.root() / "c.txt");
    a.write("d.txt", "0123456789");
    EXPECT_EQ(cleanup(texts, key("c.txt"), {key("d.txt")})["failed"], 1);
    EXPECT_TRUE(a.exists("d.txt"));
}

TEST_F(DuplicatesTest, ARemovalTheIndexRefusesLeavesTheCopyInPlace) {
    const std::string photos = scan()["groups"][0]["id"];
    // The trigger makes every insert into sync_change_log abort, so the index write that a removal
    // needs fails.
    a.open().exec(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON sync_change_log BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    EXPECT_EQ(a.error("cleanupDuplicates", {{"localDeviceId", "device-a"},
                                            {"duplicateGroupId", photos},
                                            {"originalFileKey", key("a/photo.jpg")},
                                            {"removeFileKeys", {key("b/photo copy.jpg")}}}),
              "database_error");
    // The copy is still on disk and no trash record exists, so the failed index write left both
    // the file and the trash unchanged.
    EXPECT_EQ(a.read("b/photo copy.jpg"), photo);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records"), 0);

    // Once the trigger is dropped, the same group id still works, so the failed attempt did not
    // use up the group.
    a.open().exec("DROP TRIGGER refuse_events");
    EXPECT_EQ(cleanup(photos, key("a/photo.jpg"), {key("b/photo copy.jpg")})["removed"], 1);
    EXPECT_FALSE(a.exists("b/photo copy.jpg"));
}

}  // namespace
}  // namespace pelmar::testing
