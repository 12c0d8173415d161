// The watcher thread: promotion of prepared operations, the pause after a mass change, and the whole
// thread on a real root folder with real change notifications and a real index file.
#include "engine/watch/watcher_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine/capture/change_events.h"
#include "engine/capture/pending_operations.h"
#include "engine/capture/sync_protocol.h"
#include "engine/index/database.h"
#include "engine/scan/scanner.h"
#include "engine/support/paths.h"
#include "support/capture_fixture.h"
#include "support/index_fixture.h"
#include "support/root_fixture.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureRoot;
using testing::eventually;
using testing::query_int;
using testing::query_text;
using testing::read_file;

class WatcherTestBase : public ::testing::Test {
  protected:
    WatcherTestBase() : connection(root.open()), statements(connection) {}

    // A prepared operation as an event of the path would leave it.
    void add_prepared(const std::string& kind, const std::string& path, std::int64_t created_at_ms = 0) {
        watcher::coalesce_operation(
            connection, watcher::OperationEvent{root.root_id, kind, std::nullopt, path, paths::path_key(path),
                                                "file", "user", 1, false, "batch-1"});
        if (created_at_ms != 0) {
            connection.prepare("UPDATE sync_operations SET created_at_ms = ?1 WHERE path_key = ?2")
                .bind(1, created_at_ms)
                .bind(2, paths::path_key(path))
                .run();
        }
    }

    std::size_t promote(const watcher::WatcherPolicy& policy = {}) {
        return watcher::promote_prepared_operations(statements, root.root_id, root.root(), policy);
    }

    std::int64_t count(const std::string& sql) { return query_int(connection, sql); }
    std::string text(const std::string& sql) { return query_text(connection, sql); }
    std::string operation(const std::string& path_key, const std::string& columns) {
        return text("SELECT " + columns + " FROM sync_operations WHERE path_key = '" + path_key + "'");
    }

    CaptureRoot root;
    database::Connection connection;
    watcher::StatementCache statements;
};

using PromotionTest = WatcherTestBase;

TEST_F(PromotionTest, FileIsHashedAndIndexedFolderBecomesReady) {
    const fs::path file = root.write("docs/a.txt", "hello");
    fs::create_directories(root.root() / "sub");
    add_prepared("create", "docs/a.txt");
    add_prepared("modify", "sub");

    EXPECT_EQ(promote(), 2u);
    EXPECT_EQ(text("SELECT blake3_hash || '|' || size_bytes || '|' || mime_type || '|' || last_seen_job_id "
                   "|| '|' || "
                   "relative_path FROM local_files WHERE deleted_at_ms IS NULL"),
              scanner::hash_file(file) + "|5|text/plain|watcher|docs/a.txt");
    EXPECT_EQ(operation("docs/a.txt", "stage || '|' || status || '|' || attempts || '|' || entity_kind"),
              "ready|pending|0|file");
    EXPECT_EQ(operation("sub", "stage || '|' || status || '|' || entity_kind"), "ready|pending|directory");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE path_key = 'sub'"), 0);
}

TEST_F(PromotionTest, VanishedChangeBecomesDeletionWithTombstone) {
    root.write("gone.txt", "x");
    root.index_file(connection, "gone.txt");
    fs::remove(root.root() / "gone.txt");
    testing::insert_row(connection, "local_directories",
                        {{"root_id", root.root_id},
                         {"relative_path", std::string("Folder")},
                         {"path_key", std::string("folder")}});
    add_prepared("modify", "gone.txt");
    add_prepared("modify", "Folder");

    promote();
    EXPECT_EQ(operation("gone.txt", "operation_kind || '|' || stage || '|' || status || '|' || entity_kind"),
              "delete|ready|pending|file");
    EXPECT_EQ(operation("folder", "operation_kind || '|' || stage || '|' || entity_kind"),
              "delete|ready|directory");
    EXPECT_EQ(text("SELECT group_concat(path_key || ':' || entity_kind || ':' || source) FROM "
                   "(SELECT * FROM deletion_tombstones ORDER BY path_key)"),
              "folder:directory:user,gone.txt:file:user");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE deleted_at_ms IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_directories WHERE deleted_at_ms IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE deletion_batch_id IS NOT NULL"), 0);
}

// A failure that may clear (here a path the watcher refuses to read) is tried again later, with the
// wait doubling from `retry_base_ms` × 2 up to × 1024, and blocked once the attempts are used up.
TEST_F(PromotionTest, FailuresBackOffAndBlock) {
    struct Case {
        std::uint32_t max_attempts;
        std::int64_t attempts_before;
        const char* status;
        std::int64_t attempts_after;
        std::int64_t wait_ms;  // for "retry"
    };
    const Case cases[] = {
        {8, 0, "retry", 1, 1000}, {8, 1, "retry", 2, 2000},     {8, 6, "retry", 7, 64000},
        {8, 7, "blocked", 8, 0},  {20, 9, "retry", 10, 512000}, {20, 14, "retry", 15, 512000},
        {0, 0, "blocked", 1, 0},  {1, 0, "blocked", 1, 0},      {8, 4294967295, "blocked", 4294967295, 0},
    };
    const std::string refused = "../never-there.txt";
    add_prepared("create", refused);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_attempts) + "/" + std::to_string(c.attempts_before));
        connection
            .prepare("UPDATE sync_operations SET status = 'pending', attempts = ?1, next_attempt_at_ms = 0")
            .bind(1, c.attempts_before)
            .run();
        watcher::WatcherPolicy policy;
        policy.retry_max_attempts = c.max_attempts;
        const auto before = database::now_ms();
        promote(policy);
        const auto after = database::now_ms();
        EXPECT_EQ(operation(refused, "status || '|' || attempts || '|' || stage"),
                  std::string(c.status) + "|" + std::to_string(c.attempts_after) + "|prepare");
        EXPECT_FALSE(operation(refused, "last_error").empty());
        if (std::string(c.status) == "retry") {
            const auto next = count("SELECT next_attempt_at_ms FROM sync_operations");
            EXPECT_GE(next, before + c.wait_ms);
            EXPECT_LE(next, after + c.wait_ms);
        }
    }
}

TEST_F(PromotionTest, AtMostSixteenOldestFirst) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".txt";
        root.write(name, name);
        add_prepared("create", name, 1000 + (19 - i));  // f119 is the oldest
    }
    EXPECT_EQ(promote(), 16u);
    EXPECT_EQ(text("SELECT group_concat(path_key) FROM (SELECT path_key FROM sync_operations WHERE stage = "
                   "'prepare' ORDER BY path_key)"),
              "f100.txt,f101.txt,f102.txt,f103.txt");
    EXPECT_EQ(promote(), 4u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE stage = 'ready'"), 20);
}

// Promotion bounded by time: the 16 oldest always, then batch after batch until the time is spent.
TEST_F(PromotionTest, TimeBoundedPassTakesTheOldestBatchFirstAndGoesOnWhileTimeIsLeft) {
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".txt";
        root.write(name, name);
        add_prepared("create", name, 1000 + (39 - i));  // f139 is the oldest
    }
    const auto first =
        watcher::promote_prepared_operations_for(statements, root.root_id, root.root(), {}, 0ms);
    EXPECT_EQ(first.handled, 16u);
    EXPECT_TRUE(first.more_due);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_operations WHERE stage = 'prepare' AND path_key >= 'f124.txt'"), 0);

    const auto rest =
        watcher::promote_prepared_operations_for(statements, root.root_id, root.root(), {}, 60s);
    EXPECT_EQ(rest.handled, 24u);
    EXPECT_FALSE(rest.more_due);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE stage = 'ready'"), 40);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files"), 40);
}

// A failed promotion is retried later: within one pass it is not read again, and the rows after it
// are promoted.
TEST_F(PromotionTest, TimeBoundedPassReadsEachRowOnce) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = "g" + std::to_string(100 + i) + ".txt";
        if (i != 0) {
            root.write(name, name);
        }
        add_prepared("modify", name, 1000 + i);
    }
    // The oldest names a path that cannot be read as it should: retried, not spun on.
    connection.exec(
        "UPDATE sync_operations SET relative_path = '../outside.txt' WHERE path_key = 'g100.txt'");
    const auto pass = watcher::promote_prepared_operations_for(statements, root.root_id, root.root(),
                                                               {.retry_base_ms = 0}, 60s);
    EXPECT_EQ(pass.handled, 20u);
    EXPECT_FALSE(pass.more_due);
    EXPECT_EQ(operation("g100.txt", "status"), "retry");
    EXPECT_EQ(operation("g100.txt", "attempts"), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE stage = 'ready'"), 19);
}

// A file made and gone again before its create was promoted: its removal or move records what became
// of it, so the create is settled without a change of its own instead of being retried until blocked.
// An index row of the path is left to that removal's own event.
TEST_F(PromotionTest, CreateOfAFileAlreadyGoneAgainIsSettledWithoutAChange) {
    root.write("d/kept.txt", "x");
    root.index_file(connection, "d/kept.txt");
    fs::remove(root.root() / "d/kept.txt");
    add_prepared("create", "d/e.txt");
    add_prepared("create", "d/kept.txt");
    add_prepared("create", "gone/deeper.txt");

    EXPECT_EQ(promote(), 3u);
    EXPECT_EQ(
        text("SELECT group_concat(path_key || ':' || operation_kind || '|' || stage || '|' || status || '|' "
             "|| IFNULL(last_error, '-'), ' ') FROM (SELECT * FROM sync_operations ORDER BY path_key)"),
        "d/e.txt:create|deduplicated|completed|- d/kept.txt:create|deduplicated|completed|- "
        "gone/deeper.txt:create|deduplicated|completed|-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 0);
    // Nothing is left for a later pass.
    EXPECT_EQ(promote(), 0u);
}

// A row whose path leaves the root is never read from disk, and never turned into a deletion.
TEST_F(PromotionTest, PathLeavingTheRootIsNotFollowed) {
    root.write("../outside.txt", "secret");
    add_prepared("modify", "../outside.txt");
    promote();
    EXPECT_EQ(operation("../outside.txt", "operation_kind || '|' || status || '|' || last_error"),
              "modify|retry|relative path escapes the sync root");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files"), 0);
}

TEST_F(PromotionTest, OnlyOperationsHeldByThePauseAreReleased) {
    connection.exec(
        "INSERT INTO watcher_state (root_id, status, mass_delete_paused) VALUES ('r1', 'running', 1)");
    add_prepared("delete", "held.txt");
    add_prepared("modify", "failed.txt");
    connection.exec("UPDATE sync_operations SET status = 'blocked'");
    connection.exec("UPDATE sync_operations SET last_error = 'read failed' WHERE path_key = 'failed.txt'");
    EXPECT_TRUE(watcher::capture_paused(statements, root.root_id));

    connection.exec("UPDATE watcher_state SET mass_delete_paused = 0");
    EXPECT_FALSE(watcher::capture_paused(statements, root.root_id));
    EXPECT_EQ(watcher::release_paused_operations(statements.connection(), root.root_id), 1u);
    EXPECT_EQ(operation("held.txt", "status || '|' || attempts"), "pending|0");
    EXPECT_EQ(operation("failed.txt", "status"), "blocked");
}

// An editor renames a file and then writes it: the item is renamed on the other devices with its new
// content, instead of a second item appearing beside the old one.
TEST_F(PromotionTest, MoveThenWriteRenamesTheCapturedItem) {
    root.add_collection(connection);
    const auto abs = [&](const std::string& relative) { return (root.root() / relative).string(); };
    const auto persist = [&](watcher::EventKind kind, const std::string& path,
                             std::optional<std::string> old_path = std::nullopt) {
        watcher::FileEventRecord record;
        record.kind = kind;
        record.path = abs(path);
        if (old_path) {
            record.old_path = fs::path(abs(*old_path));
        }
        record.entity = watcher::EntityKind::file;
        record.raw_kind = std::string(watcher::event_kind_word(kind));
        watcher::persist_event_batch(statements, root.root_id, root.root(), {}, {record});
    };
    const auto capture = [&] {
        promote();
        sync_protocol::capture_ready_operations(connection, root.root_id);
    };

    root.write("a.txt", "first");
    persist(watcher::EventKind::create, "a.txt");
    capture();
    const std::string item = text("SELECT item_id FROM sync_entries");

    fs::rename(root.root() / "a.txt", root.root() / "b.txt");
    persist(watcher::EventKind::move, "b.txt", "a.txt");
    root.write("b.txt", "second");
    persist(watcher::EventKind::modify, "b.txt");
    capture();

    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0"), 1);
    EXPECT_EQ(text("SELECT item_id || '|' || relative_path || '|' || version || '|' || content_hash FROM "
                   "sync_entries"),
              item + "|b.txt|2|" + scanner::hash_file(root.root() / "b.txt"));
    EXPECT_EQ(
        text("SELECT operation_kind || '|' || old_relative_path || '|' || relative_path FROM sync_change_log "
             "ORDER BY origin_sequence DESC LIMIT 1"),
        "move|a.txt|b.txt");
}

// The thread itself, run on its own std::thread with a stop channel of the test's.
class WatcherThreadTest : public WatcherTestBase {
  protected:
    void SetUp() override {
        root.add_collection(connection);
        // The roots here hold a handful of files: deleting one must not count as deleting a fifth of them.
        connection.exec(
            "INSERT INTO watcher_state (root_id, status, session_id) VALUES ('r1', 'starting', 's1')");
        connection.exec(
            "INSERT INTO watcher_policies (root_id, debounce_ms, mass_delete_percent, updated_at_ms) "
            "VALUES ('r1', 100, 101, 0)");
    }
    void TearDown() override { stop(); }

    void start(const std::string& session = "s1", std::optional<fs::path> root_path = std::nullopt) {
        auto [sender, receiver] = channel::make_channel<watcher::StopSignal>();
        stop_sender = std::move(sender);
        thread = std::thread([db = root.database_path(), path = root_path.value_or(root.root()).string(),
                              session, receiver = std::move(receiver)]() mutable {
            watcher::run_watcher_thread(db, "r1", path, session, std::move(receiver));
        });
    }
    void stop() {
        if (thread.joinable()) {
            stop_sender.send(watcher::StopSignal{});
            thread.join();
        }
    }
    // Waits for the query to give `expected`; reports the last value seen when it does not.
    void expect_eventually(const std::string& sql, const std::string& expected) {
        std::string seen;
        eventually([&] {
            try {
                auto reader = root.open();
                seen = query_text(reader, sql);
            } catch (const std::exception& error) {
                seen = error.what();  // no row yet
            }
            return seen == expected;
        });
        EXPECT_EQ(seen, expected) << sql << "\noperations:\n" << operations_report();
    }

    // Every operation row, for the failure messages of tests that wait on the thread.
    std::string operations_report() {
        auto reader = root.open();
        auto rows = reader.prepare(
            "SELECT operation_kind, relative_path, entity_kind, source, stage, status, attempts, "
            "COALESCE(last_error, '-') FROM sync_operations ORDER BY created_at_ms");
        std::string report = "state: " +
                             query_text(reader,
                                        "SELECT status || ' ' || mass_delete_paused || ' ' || "
                                        "COALESCE(last_error, '-') FROM watcher_state") +
                             "\n";
        // What the mass-change guard judged the batches against: the root's file count from its scans.
        report +=
            "root files: " + query_text(reader, "SELECT file_count FROM sync_roots") + "\nscans: " +
            query_text(reader,
                       "SELECT COALESCE(group_concat(phase || ' ' || status || ' ' || file_count, ', '), "
                       "'-') FROM (SELECT * FROM scan_jobs ORDER BY started_at_ms)") +
            "\nbatches: " +
            query_text(reader,
                       "SELECT COALESCE(group_concat(event_count || '/' || delete_count || '/' || "
                       "mass_delete_paused, ', '), '-') FROM (SELECT * FROM change_batches ORDER BY "
                       "observed_at_ms)") +
            "\n";
        while (rows.step()) {
            for (int column = 0; column < 8; ++column) {
                report += rows.text(column) + (column < 7 ? " " : "\n");
            }
        }
        return report;
    }

    // The notifier watches the root once the thread has asked for its start-up scan. The tests change
    // the root only once that scan has counted its files, too: the mass-deletion guard judges a batch
    // against that count, and a scan that ends amid the test's own writes would leave whatever part of
    // them it saw (two files deleted of the one it counted are twice the root).
    void wait_until_watching() {
        ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM scan_jobs") > 0; }));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'completed'") > 0;
        })) << operations_report();
        ASSERT_EQ(count("SELECT file_count FROM sync_roots"), 0);
    }

    watcher::StopSender stop_sender;
    std::thread thread;
};

TEST_F(WatcherThreadTest, LocalChangesReachTheChangeLog) {
    start();
    wait_until_watching();
    expect_eventually("SELECT status FROM watcher_state", "running");
    root.write("a.txt", "hello");
    expect_eventually("SELECT group_concat(operation_kind || ':' || relative_path) FROM sync_change_log",
                      "create:a.txt");
    EXPECT_EQ(text("SELECT source FROM file_events WHERE relative_path = 'a.txt' LIMIT 1"), "user");

    fs::rename(root.root() / "a.txt", root.root() / "b.txt");
    expect_eventually(
        "SELECT operation_kind || ':' || old_relative_path || ':' || relative_path FROM "
        "sync_change_log ORDER BY origin_sequence DESC LIMIT 1",
        "move:a.txt:b.txt");
    fs::remove(root.root() / "b.txt");
    expect_eventually(
        "SELECT operation_kind || ':' || relative_path FROM sync_change_log "
        "ORDER BY origin_sequence DESC LIMIT 1",
        "delete:b.txt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_trash_records"), 1);
    expect_eventually("SELECT COUNT(*) FROM sync_operations WHERE status <> 'completed'", "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE phase IN ('startup', 'discovering', 'indexing', "
                    "'completed')"),
              1);

    stop();
    EXPECT_EQ(text("SELECT status FROM watcher_state"), "stopped");
}

// Quick successive steps land in one batch: a file replaced by a rename and then deleted, and a file
// moved and then deleted under its new name. Both items existed before; both must be retired rather than
// left live in the index without a file.
TEST_F(WatcherThreadTest, DeletionsWithinOneBatchRetireTheItemsTheyRemove) {
    connection.exec("UPDATE watcher_policies SET debounce_ms = 1000");
    start();
    wait_until_watching();
    expect_eventually("SELECT status FROM watcher_state", "running");
    root.write("a.txt", "moved away");
    root.write("b.txt", "replaced");
    expect_eventually("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0", "2");

    const fs::path replacement = root.temp("replacement.txt");
    std::ofstream(replacement) << "new content";
    fs::rename(replacement, root.root() / "b.txt");
    fs::remove(root.root() / "b.txt");
    fs::rename(root.root() / "a.txt", root.root() / "c.txt");
    fs::remove(root.root() / "c.txt");

    expect_eventually("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0", "0");
    EXPECT_EQ(text("SELECT group_concat(relative_path) FROM (SELECT relative_path FROM sync_entries "
                   "ORDER BY relative_path)"),
              "a.txt,b.txt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_trash_records"), 2);
}

// A file moved onto a synced file's name, plainly (`mv c.txt a.txt`) and after deleting the target in the
// same batch: the moved item takes the name with its content, the replaced one is deleted with its content
// kept, and nothing is left waiting or blocked.
TEST_F(WatcherThreadTest, AFileMovedOntoASyncedNameReplacesItsItem) {
    connection.exec("UPDATE watcher_policies SET debounce_ms = 1000");
    start();
    wait_until_watching();
    expect_eventually("SELECT status FROM watcher_state", "running");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        root.write(name, std::string("old ") + name);
    }
    expect_eventually("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0", "4");
    const auto item_at = [&](const std::string& path) {
        return text("SELECT item_id FROM sync_entries WHERE is_deleted = 0 AND relative_path = '" + path +
                    "'");
    };
    const std::string replaced_a = item_at("a.txt");
    const std::string replaced_b = item_at("b.txt");
    const std::string moved_c = item_at("c.txt");
    const std::string moved_d = item_at("d.txt");

    fs::rename(root.root() / "c.txt", root.root() / "a.txt");
    fs::remove(root.root() / "b.txt");
    fs::rename(root.root() / "d.txt", root.root() / "b.txt");

    expect_eventually("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0", "2");
    expect_eventually("SELECT COUNT(*) FROM sync_operations WHERE status <> 'completed'", "0");
    EXPECT_EQ(item_at("a.txt"), moved_c);
    EXPECT_EQ(item_at("b.txt"), moved_d);
    EXPECT_EQ(read_file(root.root() / "a.txt"), "old c.txt");
    EXPECT_EQ(read_file(root.root() / "b.txt"), "old d.txt");
    EXPECT_EQ(text("SELECT group_concat(content) FROM (SELECT is_deleted || ' ' || relative_path AS content "
                   "FROM sync_entries WHERE item_id IN ('" +
                   replaced_a + "', '" + replaced_b + "') ORDER BY relative_path)"),
              "1 a.txt,1 b.txt");
    for (const auto& [item, content] :
         {std::pair{replaced_a, "old a.txt"}, std::pair{replaced_b, "old b.txt"}}) {
        EXPECT_EQ(read_file(text("SELECT trash_path FROM sync_trash_records WHERE item_id = '" + item + "'")),
                  content);
    }
}

TEST_F(WatcherThreadTest, StopRecordsWhatIsStillWaitingForQuiet) {
    connection.exec("UPDATE watcher_policies SET debounce_ms = 600000");
    start();
    wait_until_watching();
    expect_eventually("SELECT status FROM watcher_state", "running");
    root.write("late.txt", "x");
    // Two heartbeats later the event is still held back by the long debounce.
    const auto beat = count("SELECT heartbeat_at_ms FROM watcher_state");
    ASSERT_TRUE(eventually([&] { return count("SELECT heartbeat_at_ms FROM watcher_state") > beat + 1000; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_events"), 0);

    stop();
    EXPECT_EQ(text("SELECT group_concat(DISTINCT relative_path) FROM file_events"), "late.txt");
    EXPECT_EQ(text("SELECT status FROM watcher_state"), "stopped");
}

TEST_F(WatcherThreadTest, PausedRootCapturesNothingUntilThePauseIsLifted) {
    connection.exec("UPDATE watcher_policies SET mass_delete_count = 3");
    start();
    wait_until_watching();
    for (const char* name : {"x1", "x2", "x3"}) {
        root.write(name, name);
    }
    expect_eventually("SELECT COUNT(*) FROM sync_change_log", "3");

    for (const char* name : {"x1", "x2", "x3"}) {
        fs::remove(root.root() / name);
    }
    expect_eventually("SELECT status || '|' || last_error FROM watcher_state",
                      "paused_mass_delete|Mass deletion detected: 3 paths");
    root.write("later.txt", "later");
    // Promotion still indexes the new file, but nothing is captured while the root is paused.
    expect_eventually("SELECT stage FROM sync_operations WHERE path_key = 'later.txt'", "ready");
    const auto beat = count("SELECT heartbeat_at_ms FROM watcher_state");
    ASSERT_TRUE(eventually([&] { return count("SELECT heartbeat_at_ms FROM watcher_state") > beat + 1000; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_change_log"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked'"), 3);

    connection.exec("UPDATE watcher_state SET mass_delete_paused = 0");
    expect_eventually("SELECT COUNT(*) FROM sync_change_log", "7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'delete'"), 3);
}

TEST_F(WatcherThreadTest, FailedBatchIsRecordedOnceTheFailureClears) {
    connection.exec(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON file_events BEGIN SELECT RAISE(ABORT, 'database is "
        "full'); "
        "END");
    start();
    wait_until_watching();
    expect_eventually("SELECT status FROM watcher_state", "running");
    root.write("kept.txt", "x");
    expect_eventually("SELECT last_error FROM watcher_state", "database is full");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);

    connection.exec("DROP TRIGGER refuse_events");
    expect_eventually("SELECT group_concat(operation_kind || ':' || relative_path) FROM sync_change_log",
                      "create:kept.txt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_events WHERE relative_path = 'kept.txt'"), 1);
}

TEST_F(WatcherThreadTest, OlderSessionChangesNothingOfTheNewerOne) {
    connection.exec("UPDATE watcher_state SET status = 'running', session_id = 'newer', heartbeat_at_ms = 5");
    start("older");
    wait_until_watching();
    root.write("a.txt", "x");
    expect_eventually("SELECT COUNT(*) FROM sync_change_log", "1");  // the old thread still works the root
    stop();
    EXPECT_EQ(text("SELECT status || '|' || session_id || '|' || heartbeat_at_ms FROM watcher_state"),
              "running|newer|5");
}

TEST_F(WatcherThreadTest, RootThatCannotBeWatchedIsAnError) {
    start("s1", root.root() / "missing");
    thread.join();
    EXPECT_EQ(text("SELECT status FROM watcher_state"), "error");
    EXPECT_NE(text("SELECT last_error FROM watcher_state").find("missing"), std::string::npos);
}

}  // namespace
}  // namespace pelmar
