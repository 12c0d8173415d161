// Local changes through the real sync host: the host program is started on a temporary root that has
// a collection, files are created, written, renamed and deleted on disk, and the index must show the
// events, operations and change-log entries, or the pause after a mass deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/index/database.h"
#include "support/index_fixture.h"
#include "support/root_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::write_file;

// Every poll in this file and the host's wait for its state file use this one limit, so a failing
// expectation only reports once a full minute has passed.
constexpr auto deadline = 60s;  // generous: the machine may be busy with other builds and tests

class WatcherE2eTest : public ::testing::Test {
  protected:
    // Only the index rows are written here: root r1 on the temporary folder, switched on, with
    // collection c1 for device dev-A. The host is not started, so a test can put files on disk
    // first and have them seen by the start-up scan instead of as changes.
    void SetUp() override {
        fs::create_directories(root);
        auto connection = open();
        testing::insert_row(
            connection, "sync_roots",
            {{"id", std::string("r1")}, {"path", root.string()}, {"enabled", std::int64_t{1}}});
        testing::insert_row(connection, "sync_collections",
                            {{"root_id", std::string("r1")},
                             {"collection_id", std::string("c1")},
                             {"local_device_id", std::string("dev-A")}});
    }

    // Each helper opens its own connection and drops it after one query, so no connection is held
    // open while the host writes the same file.
    database::Connection open() const { return database::open_index(database); }

    // Starts the host and waits until the root's watcher watches (it has asked for its start-up scan).
    void start_host() {
        // Emplacing into the optional starts the host process only now, after SetUp has written
        // the root and collection rows it reads.
        host.emplace(database, folder / "runtime");
        ASSERT_TRUE(host->wait_until_listening(deadline)) << "no state file from the host";
        // The watcher must be running and must have asked for its scan before the test touches
        // disk; otherwise an early change could race the start-up scan.
        expect_eventually("SELECT status FROM watcher_state WHERE root_id = 'r1'", "running");
        ASSERT_TRUE(eventually(
            [&] { return count("SELECT COUNT(*) FROM scan_jobs WHERE root_id = 'r1'") > 0; }, deadline));
    }

    // One command over the host's loopback port, with the token of its state file.
    json command(const std::string& action) { return json::parse(host->command(action), nullptr, false); }

    // Any failure to open or query, such as a locked file, yields -1. Since -1 never satisfies a
    // check like "> 0" or "== 100", a polling loop simply tries again.
    std::int64_t count(const std::string& sql) const {
        try {
            auto connection = open();
            return testing::query_int(connection, sql);
        } catch (const std::exception&) {
            return -1;
        }
    }
    // On failure the exception text is returned in place of a value, so it shows up in the
    // mismatch message.
    std::string text(const std::string& sql) const {
        try {
            auto connection = open();
            return testing::query_text(connection, sql);
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    // The outcome of eventually is ignored. After a timeout, seen holds the last value read, and
    // the EXPECT_EQ prints it together with the watcher and operation state.
    void expect_eventually(const std::string& sql, const std::string& expected) {
        std::string seen;
        eventually(
            [&] {
                seen = text(sql);
                return seen == expected;
            },
            deadline);
        EXPECT_EQ(seen, expected) << sql << "\n" << diagnosis();
    }
    // The change log of the root as "kind:path" in origin order.
    std::string change_log() const {
        // The inner ORDER BY origin_sequence supplies the order. COALESCE turns the NULL that
        // group_concat gives for an empty log into "", which lets a test compare the result with
        // an empty string.
        return text(
            "SELECT COALESCE(group_concat(entry, ','), '') FROM (SELECT operation_kind || ':' || "
            "relative_path "
            "AS entry FROM sync_change_log WHERE root_id = 'r1' ORDER BY origin_sequence)");
    }
    // Each call compares the whole log so far, so every step checks both the new entry and the
    // order of all earlier ones.
    void expect_change_log(const std::string& expected) {
        std::string seen;
        eventually(
            [&] {
                seen = change_log();
                return seen == expected;
            },
            deadline);
        EXPECT_EQ(seen, expected) << diagnosis();
    }
    // The watcher's state and every operation, for the failure messages.
    std::string diagnosis() const {
        return text(
                   "SELECT status || ' ' || mass_delete_paused || ' ' || COALESCE(last_error, '-') FROM "
                   "watcher_state") +
               "\n" +
               text(
                   "SELECT group_concat(row, char(10)) FROM (SELECT operation_kind || ' ' || relative_path "
                   "|| ' ' || "
                   "entity_kind || ' ' || stage || ' ' || status || ' ' || COALESCE(last_error, '-') AS row "
                   "FROM sync_operations ORDER BY created_at_ms)");
    }
    // Waits for two more heartbeats of the watcher: every step of a maintenance pass has run since.
    void wait_two_passes() {
        // For example, if beat reads 5000, the loop waits for a heartbeat above 6000. If the first
        // read fails, beat is -1 and any heartbeat above 999 ends the wait.
        const auto beat = count("SELECT heartbeat_at_ms FROM watcher_state WHERE root_id = 'r1'");
        ASSERT_TRUE(eventually(
            [&] {
                return count("SELECT heartbeat_at_ms FROM watcher_state WHERE root_id = 'r1'") > beat + 1000;
            },
            deadline));
    }

    testing::TempFolder folder;
    fs::path root = folder / "root";
    fs::path database = folder / "pelmar-index.sqlite3";
    std::optional<testing::SyncHostProcess> host;
};

TEST_F(WatcherE2eTest, FileAndFolderChangesReachTheChangeLog) {
    // A root of some size, so that a single deletion is not a fifth of it.
    for (int i = 0; i < 10; ++i) {
        // These files exist before the host starts, so the scan takes them in and the change log
        // below begins with create:docs rather than with them.
        write_file(root / "existing" / ("e" + std::to_string(i)), "e");
    }
    start_host();

    fs::create_directories(root / "docs");
    expect_change_log("create:docs");
    write_file(root / "docs" / "a.txt", "hi");
    expect_change_log("create:docs,create:docs/a.txt");
    // Every file event so far must come from the user, with no other source mixed in.
    EXPECT_EQ(text("SELECT group_concat(DISTINCT source) FROM file_events"), "user");
    EXPECT_EQ(text("SELECT entity_kind FROM sync_entries WHERE relative_path = 'docs'"), "directory");

    // Appending changes the content of an existing file, which the log must record as a modify.
    std::ofstream(root / "docs" / "a.txt", std::ios::app) << " there";
    expect_change_log("create:docs,create:docs/a.txt,modify:docs/a.txt");

    // A rename inside the root must appear as one move under the new path, not as a delete
    // followed by a create.
    fs::rename(root / "docs" / "a.txt", root / "docs" / "b.txt");
    expect_change_log("create:docs,create:docs/a.txt,modify:docs/a.txt,move:docs/b.txt");

    fs::remove(root / "docs" / "b.txt");
    expect_change_log("create:docs,create:docs/a.txt,modify:docs/a.txt,move:docs/b.txt,delete:docs/b.txt");
    fs::remove(root / "docs");
    expect_change_log(
        "create:docs,create:docs/a.txt,modify:docs/a.txt,move:docs/b.txt,delete:docs/b.txt,delete:docs");

    // The tombstones are listed in deletion order: the file first, then the now-empty folder.
    EXPECT_EQ(text("SELECT group_concat(entity_kind || ':' || relative_path) FROM deletion_tombstones"),
              "file:docs/b.txt,directory:docs");
    // Version 4 matches the four operations logged for this file: create, modify, move and delete.
    EXPECT_EQ(
        text("SELECT version || ':' || is_deleted FROM sync_entries WHERE relative_path = 'docs/b.txt'"),
        "4:1");
    // Both the index and the host's own status command must report that nothing is left pending.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE status <> 'completed'"), 0);
    EXPECT_EQ(command("status")["status"]["pendingOperations"], 0);
}

TEST_F(WatcherE2eTest, MassDeletionPausesTheRootAndCapturesNothingMore) {
    start_host();
    // The files are written after start-up, so each one is logged as a create, giving exactly 100
    // entries before the deletions.
    for (int i = 0; i < 100; ++i) {
        write_file(root / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM sync_change_log") == 100; }, deadline));

    for (int i = 0; i < 100; ++i) {
        fs::remove(root / ("f" + std::to_string(i) + ".txt"));
    }
    // Removing all 100 files at once must pause the root, and the reported count must match the
    // number deleted.
    expect_eventually("SELECT status || '|' || mass_delete_paused || '|' || last_error FROM watcher_state",
                      "paused_mass_delete|1|Mass deletion detected: 100 paths");
    // The deletions are kept as blocked operations rather than dropped.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked' AND operation_kind = 'delete'"),
        100);

    // While paused, a new file is still recorded and reaches stage ready. After two maintenance
    // passes it stays pending, the log is unchanged at 100 entries, and nothing has been moved to
    // trash.
    write_file(root / "after.txt", "after");
    expect_eventually("SELECT stage FROM sync_operations WHERE path_key = 'after.txt'", "ready");
    wait_two_passes();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_change_log"), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_trash_records"), 0);
    EXPECT_EQ(text("SELECT status FROM sync_operations WHERE path_key = 'after.txt'"), "pending");
}

TEST_F(WatcherE2eTest, EngineMarkerTurnsTheMatchingEventIntoTheEngines) {
    start_host();
    {
        auto connection = open();
        // The marker announces a create of m.txt and expires 600000 ms, that is ten minutes, after
        // it is written, which is ample time for the write below to match it.
        testing::insert_row(connection, "engine_change_markers",
                            {{"id", std::string("mk1")},
                             {"root_id", std::string("r1")},
                             {"path_key", std::string("m.txt")},
                             {"expected_kind", std::string("create")},
                             {"created_at_ms", database::now_ms()},
                             {"expires_at_ms", database::now_ms() + 600000}});
    }
    write_file(root / "m.txt", "from a peer");
    // The matching event is credited to the engine and completed on the spot. The marker is used
    // up, and the change log stays empty.
    expect_eventually(
        "SELECT source || '|' || stage || '|' || status FROM sync_operations WHERE path_key = 'm.txt'",
        "engine|applied|completed");
    EXPECT_EQ(text("SELECT group_concat(source) FROM file_events WHERE relative_path = 'm.txt' AND "
                   "event_kind = 'create'"),
              "engine");
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_change_markers"), 0);
    EXPECT_EQ(change_log(), "");
}

TEST_F(WatcherE2eTest, EditorTemporaryFilesMakeNoEvent) {
    start_host();
    write_file(root / "~$x.docx", "lock");
    write_file(root / "a.tmp", "partial");
    // The sentinel is written last, so by the time it appears in the log the two temporary files
    // have had their chance to produce events. The check on file_events then shows that they
    // produced none.
    write_file(root / "sentinel.txt", "written last");
    expect_change_log("create:sentinel.txt");
    EXPECT_EQ(text("SELECT group_concat(DISTINCT relative_path) FROM file_events"), "sentinel.txt");
}

}  // namespace
}  // namespace pelmar
