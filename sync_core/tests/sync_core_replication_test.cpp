// Two devices in one process, each with its own index, root and id, exchanging batches and content
// through the library's actions only: what one device does reaches the other, deletions land in the
// trash, the receiving host's watcher never echoes what the library placed, and nothing from a batch or
// a download reaches outside the root.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "support/core_device.h"
#include "engine/watch/watcher.h"
#include "engine/watch/watcher_thread.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class ReplicationTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "windows-a"};
    Device b{temp.path(), "b", "windows-b"};

    void TearDown() override {
        if (m_watching) {
            watcher::stop_root_watcher(b.database_path(), b.root_id());
            eventually([&] { return !watcher::is_watcher_registered(b.database_path(), b.root_id()); });
        }
    }

    // B's host: a real watcher thread that records and captures B's changes.
    void start_watcher_on_b() {
        watcher::set_watcher_thread_body(
            [](watcher::WatcherStartRecord record) { watcher::run_watcher_thread(std::move(record)); });
        watcher::start_root_watcher(b.database_path(), b.root_id());
        m_watching = true;
        ASSERT_TRUE(eventually([&] {
            return b.ok("stopWatcher", {{"rootId", b.root_id()}})["status"] != "stopped";
        }));
    }

    // Waits until the device's host has recorded what it was told (its debounce is half a second) and
    // has nothing left to capture.
    void settle(const Device& device) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(eventually([&] {
            return device.count(
                       "SELECT COUNT(*) FROM sync_operations WHERE status IN ('pending', 'retry')") == 0 &&
                   device.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'") == 0;
        }));
    }

    // Pushes every batch `from` has for `to`; returns how many changes travelled.
    std::size_t push(const Device& from, const Device& to) const {
        std::size_t moved = 0;
        for (int round = 0; round < 20; ++round) {
            const json batch =
                from.ok("createSyncBatch",
                        {{"rootId", from.root_id()}, {"peerDeviceId", to.device_id()}, {"maxChanges", 256}});
            if (batch["changes"].empty()) {
                break;
            }
            const json result =
                to.ok("applySyncBatch",
                      {{"rootId", to.root_id()}, {"peerDeviceId", from.device_id()}, {"syncBatch", batch}});
            EXPECT_EQ(result["conflicts"], 0) << result.dump();
            from.ok("acknowledgeSyncBatch", {{"rootId", from.root_id()},
                                             {"peerDeviceId", to.device_id()},
                                             {"throughSequence", batch["throughSequence"]}});
            moved += batch["changes"].size();
        }
        return moved;
    }

    // `to` fetches what it asks for from `from` and places it; returns how many were placed.
    std::size_t fetch(const Device& to, const Device& from) const {
        std::size_t placed = 0;
        const json requests =
            to.ok("listSyncContentRequests",
                  {{"rootId", to.root_id()}, {"onlineDeviceIds", {from.device_id()}}})["requests"];
        for (const auto& request : requests) {
            if (request["selectedSourceDeviceId"] != from.device_id()) {
                continue;
            }
            const json file = from.ok(
                "resolveRemoteFile", {{"rootId", from.root_id()}, {"relativePath", request["relativePath"]}});
            const fs::path staged =
                to.support() / "remote_downloads" / (request["id"].get<std::string>() + ".part");
            fs::create_directories(staged.parent_path());
            fs::copy_file(file["path"].get<std::string>(), staged, fs::copy_options::overwrite_existing);
            to.ok("completeSyncContentRequest", {{"rootId", to.root_id()},
                                                 {"contentRequestId", request["id"]},
                                                 {"stagedPath", staged.string()}});
            ++placed;
        }
        return placed;
    }

    void exchange() const {
        for (int round = 0; round < 10; ++round) {
            std::size_t work = push(a, b) + fetch(b, a) + push(b, a) + fetch(a, b);
            if (work == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the devices did not become quiet";
    }

    // The events a device originated, as "kind path".
    std::vector<std::string> own_events(const Device& device) const {
        auto connection = device.open();
        auto query = connection.prepare(
            "SELECT operation_kind, relative_path FROM sync_change_log WHERE origin_device_id = ?1 ORDER BY "
            "journal_sequence");
        query.bind(1, device.device_id());
        std::vector<std::string> events;
        while (query.step()) {
            events.push_back(query.text(0) + " " + query.text(1));
        }
        return events;
    }

  private:
    bool m_watching = false;
};

TEST_F(ReplicationTest, SequentialChangesOnBothDevicesConverge) {
    a.write("a.txt", "alpha");
    a.write("docs/b.txt", "bravo");
    a.write("docs/c.txt", "charlie");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    // One deletion in a root of four files would pause A's host for a mass deletion.
    a.open().exec("UPDATE watcher_policies SET auto_pause_mass_delete = 0");
    start_watcher_on_b();
    settle(b);
    exchange();
    settle(b);
    EXPECT_EQ(tree_of(b.root()), tree_of(a.root()));
    // B's host saw every placement and recorded none of them as a change of its own.
    EXPECT_EQ(own_events(b), std::vector<std::string>{"hello "});

    // On A: create, edit, rename, folder rename, delete.
    a.write("new.txt", "november");
    a.record(Device::Change::create, "new.txt");
    a.write("a.txt", "alpha, second edition");
    a.record(Device::Change::modify, "a.txt");
    fs::rename(a.root() / "docs/c.txt", a.root() / "docs/c2.txt");
    a.record(Device::Change::move, "docs/c2.txt", "docs/c.txt");
    fs::rename(a.root() / "docs", a.root() / "papers");
    a.record(Device::Change::move, "papers", "docs");
    a.ok("getSyncStatus", {{"rootId", a.root_id()}});  // the folder's children follow it in the index
    fs::remove(a.root() / "papers/b.txt");
    a.record(Device::Change::remove, "papers/b.txt");
    exchange();
    settle(b);
    exchange();
    const std::map<std::string, std::string> expected = {{"a.txt", "alpha, second edition"},
                                                         {"new.txt", "november"},
                                                         {"papers", "dir"},
                                                         {"papers/c2.txt", "charlie"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    EXPECT_EQ(
        b.count(
            "SELECT COUNT(*) FROM sync_trash_records WHERE status = 'active' AND deletion_source = 'sync' "
            "AND original_relative_path = 'papers/b.txt' AND trash_path IS NOT NULL"),
        1);

    // Later edits on B, seen by its watcher, reach A.
    b.write("papers/c2.txt", "charlie, edited on b");
    b.write("new.txt", "november, edited on b");
    ASSERT_TRUE(eventually([&] {
        return b.count(
                   "SELECT COUNT(*) FROM sync_change_log WHERE origin_device_id = 'windows-b' AND "
                   "operation_kind = 'modify'") == 2;
    }));
    exchange();
    settle(b);
    exchange();
    EXPECT_EQ(a.read("papers/c2.txt"), "charlie, edited on b");
    EXPECT_EQ(a.read("new.txt"), "november, edited on b");
    EXPECT_EQ(tree_of(a.root()), tree_of(b.root()));

    // Nothing B placed came back as B's own create, edit or deletion.
    for (const auto& event : own_events(b)) {
        EXPECT_TRUE(event == "hello " || event.starts_with("move ") || event == "modify papers/c2.txt" ||
                    event == "modify new.txt")
            << event;
    }
    // The same items stand at the same paths with the same versions on both sides.
    const auto items = [](const Device& device) {
        auto connection = device.open();
        auto query = connection.prepare(
            "SELECT relative_path, item_id, version, COALESCE(content_hash, '') FROM sync_entries WHERE "
            "is_deleted = 0 "
            "ORDER BY relative_path");
        std::vector<std::string> rows;
        while (query.step()) {
            rows.push_back(query.text(0) + " " + query.text(1) + " " + query.text(3));
        }
        return rows;
    };
    EXPECT_EQ(items(a), items(b));
    // Quiet: nothing more travels, nothing is waiting.
    EXPECT_EQ(push(a, b) + push(b, a), 0u);
    EXPECT_EQ(b.ok("getSyncStatus", {{"rootId", b.root_id()}})["pendingContentRequests"], 0);
}

TEST_F(ReplicationTest, PushingABatchTwiceAppliesNothingTheSecondTime) {
    a.write("one.txt", "1");
    a.write("two/three.txt", "3");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    const json batch = a.ok("createSyncBatch",
                            {{"rootId", a.root_id()}, {"peerDeviceId", "windows-b"}, {"maxChanges", 256}});
    const json keys = {{"rootId", b.root_id()}, {"peerDeviceId", "windows-a"}, {"syncBatch", batch}};
    const json first = b.ok("applySyncBatch", keys);
    EXPECT_EQ(first["applied"], batch["changes"].size());
    EXPECT_EQ(first["contentRequests"].size(), 2u);
    const std::int64_t log_rows = b.count("SELECT COUNT(*) FROM sync_change_log");
    const json second = b.ok("applySyncBatch", keys);
    EXPECT_EQ(second["applied"], 0);
    EXPECT_EQ(second["duplicates"], batch["changes"].size());
    EXPECT_TRUE(second["contentRequests"].empty());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_change_log"), log_rows);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_content_requests"), 2);
}

// The head a folder sync watches for growth: it moves with a local change and with changes another
// device sent, and stays put when nothing new was recorded.
TEST_F(ReplicationTest, TheChangeLogHeadGrowsWithEveryRecordedChangeOnly) {
    const auto head = [](const Device& device) {
        return device.ok("getChangeLogHead", {{"rootId", device.root_id()}})["throughSequence"]
            .get<std::int64_t>();
    };
    a.write("one.txt", "1");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    const std::int64_t first = head(a);
    EXPECT_EQ(first, a.count("SELECT MAX(journal_sequence) FROM sync_change_log WHERE root_id = '" +
                             a.root_id() + "'"));
    EXPECT_EQ(head(a), first);
    a.write("two.txt", "2");
    a.record(Device::Change::create, "two.txt");
    const std::int64_t second = head(a);
    EXPECT_GT(second, first);

    const std::int64_t before = head(b);
    const json batch = a.ok("createSyncBatch",
                            {{"rootId", a.root_id()}, {"peerDeviceId", "windows-b"}, {"maxChanges", 256}});
    const json keys = {{"rootId", b.root_id()}, {"peerDeviceId", "windows-a"}, {"syncBatch", batch}};
    b.ok("applySyncBatch", keys);
    const std::int64_t applied = head(b);
    EXPECT_GT(applied, before);
    b.ok("applySyncBatch", keys);  // all duplicates
    EXPECT_EQ(head(b), applied);
    EXPECT_EQ(head(a), second);
    EXPECT_FALSE(b.error("getChangeLogHead", {{"rootId", "no-such-root"}}).empty());
}

TEST_F(ReplicationTest, StagedFileWithTheWrongContentIsRefusedAndDeleted) {
    a.write("photo.jpg", "the real picture");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    push(a, b);
    const json requests = b.ok("listSyncContentRequests",
                               {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["selectedSourceDeviceId"], "windows-a");
    const fs::path staged = b.support() / "remote_downloads" / "photo.part";
    fs::create_directories(staged.parent_path());
    for (const std::string content : {"the fake picture", "short"}) {  // same size, other size
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(b.error("completeSyncContentRequest", {{"rootId", b.root_id()},
                                                         {"contentRequestId", requests[0]["id"]},
                                                         {"stagedPath", staged.string()}}),
                  "content_hash_mismatch");
        EXPECT_FALSE(fs::exists(staged));
    }
    EXPECT_FALSE(b.exists("photo.jpg"));
    EXPECT_EQ(b.ok("getSyncStatus", {{"rootId", b.root_id()}})["pendingContentRequests"], 1);

    // With nobody online the request stays and names no source.
    const json offline =
        b.ok("listSyncContentRequests", {{"rootId", b.root_id()}, {"onlineDeviceIds", json::array()}});
    EXPECT_EQ(offline["requests"][0]["selectedSourceDeviceId"], nullptr);
}

// Placing a newer version over a file goes through a rename; cut short before it, the old file stays
// whole and the request waits for the next download.
TEST_F(ReplicationTest, PlacementCutShortBeforeTheRenameKeepsTheOldFile) {
    a.write("doc.txt", "first version");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    exchange();
    ASSERT_EQ(b.read("doc.txt"), "first version");

    a.write("doc.txt", "second version");
    a.record(Device::Change::modify, "doc.txt");
    push(a, b);
    const json requests = b.ok("listSyncContentRequests",
                               {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    const fs::path staged = b.support() / "remote_downloads" / "doc.part";
    fs::create_directories(staged.parent_path());
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << "second version";
    ::setenv("PELMAR_FAULT_BEFORE_RENAME", "fail:doc.txt", 1);
    const std::string code = b.error("completeSyncContentRequest", {{"rootId", b.root_id()},
                                                                    {"contentRequestId", requests[0]["id"]},
                                                                    {"stagedPath", staged.string()}});
    ::unsetenv("PELMAR_FAULT_BEFORE_RENAME");
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(b.read("doc.txt"), "first version");
    EXPECT_EQ(b.ok("getSyncStatus", {{"rootId", b.root_id()}})["pendingContentRequests"], 1);

    EXPECT_EQ(fetch(b, a), 1u);
    EXPECT_EQ(b.read("doc.txt"), "second version");
}

// A user writes a file in the moment between the library's own write there (a placed download, a move
// another device made) and its record. The record must describe the bytes on disk, or it claims the old
// content's hash for them: the edit would never be recorded, and a peer asking for that hash would be
// served other bytes for good.
TEST_F(ReplicationTest, AWriteBetweenTheLibrarysOwnWriteAndItsRecordIsThisDevicesEdit) {
    for (const Device* device : {&a, &b}) {
        // The import runs at every call, so the call after the write shows what it records.
        device->open().exec(
            "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES "
            "('core.maintenanceIntervalMs', '0', 0)");
    }
    a.write("placed.txt", "first version");
    a.write("moved.txt", "moved content");
    a.scan();
    a.configure("c1");
    b.configure("c1");
    exchange();
    ASSERT_EQ(b.read("placed.txt"), "first version");
    ASSERT_EQ(b.read("moved.txt"), "moved content");

    struct Case {
        std::string name;
        std::string path;                   // where the library writes on B, and the user too
        std::function<void()> change_on_a;  // what B's call then brings to B
        std::function<void()> call_on_b;    // the call that writes the file
    };
    const std::vector<Case> cases = {
        {"placed download", "placed.txt",
         [&] {
             a.write("placed.txt", "second version");
             a.record(Device::Change::modify, "placed.txt");
             push(a, b);
         },
         [&] { EXPECT_EQ(fetch(b, a), 1u); }},
        {"applied move", "renamed.txt",
         [&] {
             fs::rename(a.root() / "moved.txt", a.root() / "renamed.txt");
             a.record(Device::Change::move, "renamed.txt", "moved.txt");
         },
         [&] { EXPECT_EQ(push(a, b), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change_on_a();
        ::setenv("PELMAR_SYNC_CORE_FAULT", ("write-before-record:" + c.path).c_str(), 1);
        c.call_on_b();
        ::unsetenv("PELMAR_SYNC_CORE_FAULT");
        const std::string written = b.read(c.path);
        ASSERT_NE(written.find("(written meanwhile)"), std::string::npos);

        // B serves the new bytes under their own hash, records them as its own edit, and A gets them.
        const json served = b.ok("resolveRemoteFile", {{"rootId", b.root_id()}, {"relativePath", c.path}});
        EXPECT_EQ(served["hash"], blake3_hex(written));
        exchange();
        const auto events = own_events(b);
        EXPECT_EQ(std::count(events.begin(), events.end(), "modify " + c.path), 1);
        EXPECT_EQ(a.read(c.path), written);
        EXPECT_EQ(b.read(c.path), written);
    }
}

TEST_F(ReplicationTest, AnEditRightAfterAPlacementIsRecordedAtOnceAndThePlacementNever) {
    // B's host watches B's root. A file arrives from A and B's user saves an edit of it right away (within
    // the watcher's half-second gathering, so the placement and the edit may reach the host as one event)
    // or a second later. The edit is in B's change log within a second or two of the save, not at the
    // next scan; the placement itself never shows as B's change.
    a.scan();
    a.configure("c1");
    b.configure("c1");
    start_watcher_on_b();
    settle(b);
    struct Case {
        std::string path;
        std::chrono::milliseconds after;
    };
    const std::vector<Case> cases = {{"at-once.txt", std::chrono::milliseconds(0)},
                                     {"a-second-later.txt", std::chrono::milliseconds(1000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        a.write(c.path, "from a");
        a.record(Device::Change::create, c.path);
        push(a, b);
        ASSERT_EQ(fetch(b, a), 1u);
        ASSERT_EQ(b.read(c.path), "from a");
        std::this_thread::sleep_for(c.after);
        b.write(c.path, "edited on b right after it arrived");
        const auto saved = std::chrono::steady_clock::now();
        const auto recorded = [&] {
            return b.count("SELECT COUNT(*) FROM sync_change_log WHERE origin_device_id = 'windows-b' AND "
                           "operation_kind = 'modify' AND relative_path = '" + c.path + "'") == 1;
        };
        // The host gathers events for half a second; well within the pass interval of the folder sync.
        ASSERT_TRUE(eventually(recorded, std::chrono::seconds(3)));
        EXPECT_LT(std::chrono::steady_clock::now() - saved, std::chrono::milliseconds(2500));
        exchange();
        EXPECT_EQ(a.read(c.path), "edited on b right after it arrived");
    }
    settle(b);
    // Nothing else B recorded: no create of what it placed.
    for (const auto& event : own_events(b)) {
        EXPECT_TRUE(event == "hello " || event.starts_with("modify ")) << event;
    }
    EXPECT_EQ(own_events(b).size(), 1u + cases.size());
}

TEST_F(ReplicationTest, PathsOutsideTheRootChangeNothingAndAreRecordedAsRefused) {
    a.configure("c1");
    b.configure("c1");
    fs::create_directories(temp.path() / "sentinel");
    const std::string hash(64, 'a');
    const auto change = [&](int sequence, const std::string& kind, const std::string& entity,
                            const std::string& path) {
        return json{{"eventId", "e" + std::to_string(sequence)},
                    {"originDeviceId", "windows-a"},
                    {"originSequence", sequence},
                    {"itemId", "i" + std::to_string(sequence)},
                    {"operationKind", kind},
                    {"entityKind", entity},
                    {"baseVersion", 0},
                    {"version", 1},
                    {"oldRelativePath", nullptr},
                    {"relativePath", path},
                    {"contentHash", entity == "file" ? json(hash) : json(nullptr)},
                    {"sizeBytes", 1},
                    {"sourceDeviceIds", {"windows-a"}},
                    {"createdAtMs", 1}};
    };
    const std::vector<std::string> bad_paths = {"../sentinel/x",   "/etc/passwd",    "a/../../x", "C:/x",
                                                ".pelmar-trash/x", "sub\\..\\..\\x", "",          "a//b"};
    json changes = json::array();
    int sequence = 1;
    for (const auto& path : bad_paths) {
        changes.push_back(change(sequence++, "create", "file", path));
        changes.push_back(change(sequence++, "create", "directory", path));
    }
    json moved = change(sequence++, "move", "directory", "inside");
    moved["oldRelativePath"] = "../sentinel";
    changes.push_back(moved);
    const json batch = {{"protocolVersion", 1},
                        {"collectionId", "c1"},
                        {"fromDeviceId", "windows-a"},
                        {"throughSequence", 99},
                        {"changes", changes}};
    const json result = b.ok("applySyncBatch",
                             {{"rootId", b.root_id()}, {"peerDeviceId", "windows-a"}, {"syncBatch", batch}});
    EXPECT_EQ(result["applied"], 0);
    EXPECT_EQ(result["conflicts"], changes.size());
    EXPECT_TRUE(result["contentRequests"].empty());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason = 'rejected_invalid' AND status = "
                      "'unresolved'"),
              static_cast<std::int64_t>(changes.size()));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_entries"), 0);
    EXPECT_TRUE(fs::is_empty(temp.path() / "sentinel"));
    EXPECT_TRUE(tree_of(b.root()).empty());

    // The serving side refuses such paths too, and a staged file is taken only from the two staging folders.
    for (const std::string path : {"../a/support/pelmar-index.sqlite3", "/etc/passwd"}) {
        EXPECT_EQ(b.error("resolveRemoteFile", {{"rootId", b.root_id()}, {"relativePath", path}}),
                  "invalid_path");
        EXPECT_EQ(
            b.error(
                "listRemoteEntries",
                {{"rootId", b.root_id()}, {"relativePath", path}, {"recursive", false}, {"search", nullptr}}),
            "invalid_path");
    }
    const fs::path outside = temp.path() / "sentinel" / "keep.txt";
    std::ofstream(outside) << "keep";
    EXPECT_EQ(
        b.error("completeSyncContentRequest",
                {{"rootId", b.root_id()}, {"contentRequestId", "none"}, {"stagedPath", outside.string()}}),
        "content_request_not_found");
    EXPECT_TRUE(fs::exists(outside));

    // Batches that cannot be trusted as a whole are refused before anything is written.
    struct Case {
        json batch;
        std::string peer;
        std::string code;
    };
    json wrong_collection = batch;
    wrong_collection["collectionId"] = "c2";
    json wrong_version = batch;
    wrong_version["protocolVersion"] = 2;
    json bad_id = batch;
    bad_id["changes"] = {change(500, "create", "file", "ok.txt")};
    bad_id["changes"][0]["eventId"] = "";
    const std::vector<Case> refused = {{wrong_collection, "windows-a", "sync_collection_mismatch"},
                                       {wrong_version, "windows-a", "sync_protocol_unsupported"},
                                       {batch, "windows-c", "sync_peer_mismatch"},
                                       {bad_id, "windows-a", "sync_batch_invalid"}};
    for (const auto& c : refused) {
        EXPECT_EQ(b.error("applySyncBatch",
                          {{"rootId", b.root_id()}, {"peerDeviceId", c.peer}, {"syncBatch", c.batch}}),
                  c.code);
    }
}

TEST_F(ReplicationTest, ServedFilesAreListedAndResolvedWithTheirHashes) {
    a.write("notes/todo.md", "- one");
    a.write("notes/pic.jpg", "jpeg bytes");
    a.write("readme.txt", "read me");
    fs::create_symlink("/etc", a.root() / "escape");
    a.scan();
    a.configure("c1");
    const json all =
        a.ok("listRemoteEntries",
             {{"rootId", a.root_id()}, {"relativePath", ""}, {"recursive", true}, {"search", nullptr}});
    std::map<std::string, json> entries;
    for (const auto& entry : all["entries"]) {
        entries[entry["relativePath"]] = entry;
        EXPECT_EQ(entry.size(), 13u);
    }
    EXPECT_EQ(entries.size(), 4u);  // the link and the reserved folders are not listed
    EXPECT_EQ(entries["notes"]["entryType"], "directory");
    EXPECT_EQ(entries["notes"]["previewAction"], "folder");
    EXPECT_EQ(entries["notes/todo.md"]["previewAction"], "text_edit");
    EXPECT_EQ(entries["notes/pic.jpg"]["previewAction"], "photo");
    EXPECT_EQ(entries["readme.txt"]["version"], 1);
    const json resolved =
        a.ok("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "readme.txt"}});
    EXPECT_EQ(resolved["hash"], entries["readme.txt"]["hash"]);
    EXPECT_EQ(resolved["size"], 7);
    EXPECT_EQ(resolved["path"], (a.root() / "readme.txt").string());

    const json found =
        a.ok("listRemoteEntries",
             {{"rootId", a.root_id()}, {"relativePath", "notes"}, {"recursive", false}, {"search", "TODO"}});
    ASSERT_EQ(found["entries"].size(), 1u);
    EXPECT_EQ(found["entries"][0]["relativePath"], "notes/todo.md");
    EXPECT_EQ(a.error("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "notes"}}),
              "file_not_found");
    EXPECT_EQ(a.error("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "escape/passwd"}}),
              "invalid_path");
}

}  // namespace
}  // namespace pelmar::testing
