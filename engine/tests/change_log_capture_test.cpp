/*
 * Exercises capture_ready_operations, which turns ready rows of sync_operations into
 * sync_change_log events and updates the entries, local index rows, replicas, trash records and
 * version history that go with them. Each fixture test opens a CaptureRoot with one collection,
 * writes files on disk, indexes them, queues an operation and then calls the capture, checking
 * both the database rows and the files left on disk. Small helpers read single values back through
 * SQL. Separate tests fail each capture statement in turn through fault points, and check
 * validate_transfer_target against the path rules and symbolic links.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/blake3/blake3.h"
#include "engine/support/fault_points.h"
#include "engine/support/paths.h"
#include "support/capture_fixture.h"
#include "engine/capture/sync_protocol.h"
#include "engine/history/trash.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using sync_protocol::capture_ready_operations;
using sync_protocol::SyncEngineError;
using testing::CaptureRoot;
using testing::insert_row;
using testing::query_int;
using testing::query_text;
using testing::read_file;

// Builds an SQL string literal by wrapping text in single quotes, so helpers can splice ids and
// path keys into WHERE clauses.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Every fixture test starts from a root that already has a collection, because capture does
// nothing for a root without one (see NothingIsCapturedUntilTheRootHasACollection).
class ChangeLogCaptureTest : public ::testing::Test {
  protected:
    // `root` is declared before `connection`, so it is constructed first and can open the database
    // the connection is initialised from.
    ChangeLogCaptureTest() : connection(root.open()) { root.add_collection(connection); }

    // `column` may be any SQL expression, such as "status || '/' || stage", so one call can check
    // several fields as a single string.
    std::string operation_field(const std::string& operation_id, const std::string& column) {
        return query_text(connection,
                          "SELECT " + column + " FROM sync_operations WHERE id = " + quoted(operation_id));
    }
    // Only live entries (is_deleted = 0) match. Keys are passed in folded form such as "b/x.txt"
    // for "B/x.txt", which is why a case twin and its sibling share one key.
    std::string item_of(const std::string& path_key) {
        return query_text(
            connection,
            "SELECT item_id FROM sync_entries WHERE is_deleted = 0 AND path_key = " + quoted(path_key));
    }
    std::int64_t count(const std::string& table) {
        return query_int(connection, "SELECT COUNT(*) FROM " + table);
    }

    // Writes, indexes and captures a new file; returns its item id.
    std::string create_file(const std::string& path, const std::string& content) {
        root.write(path, content);
        root.index_file(connection, path);
        root.add_operation(connection, "create", path);
        // Checking inside the helper makes a setup capture that writes no event fail at the test
        // that used it.
        EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
        // The lookup needs the key form of the path, not the path as written.
        return item_of(paths::path_key(path));
    }

    CaptureRoot root;
    database::Connection connection;
};

// The first capture in a fresh collection starts the origin sequence at 1, with base version 0 and
// version 1.
TEST_F(ChangeLogCaptureTest, FirstCreateBecomesVersionOneWithTheNextOriginSequence) {
    root.write("docs/a.txt", "hello");
    root.index_file(connection, "docs/a.txt");
    const std::string operation = root.add_operation(connection, "create", "docs/a.txt");

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);

    const std::string item = item_of("docs/a.txt");
    // Item ids are expected to have a fixed length of 36 characters.
    EXPECT_EQ(item.size(), 36u);
    auto event = connection.prepare(
        "SELECT event_id, origin_sequence, base_version, version, operation_kind, source_device_ids_json, "
        "content_hash, size_bytes, origin_device_id, collection_id, old_relative_path IS NULL FROM "
        "sync_change_log");
    ASSERT_TRUE(event.step());
    EXPECT_EQ(event.int64(1), 1);
    EXPECT_EQ(event.int64(2), 0);
    EXPECT_EQ(event.int64(3), 1);
    EXPECT_EQ(event.text(4), "create");
    // For a local change, the source device list holds only the fixture's own device.
    EXPECT_EQ(event.text(5), "[\"dev-A\"]");
    EXPECT_EQ(event.text(6), blake3::hash_hex("hello"));
    EXPECT_EQ(event.int64(7), 5);
    EXPECT_EQ(event.text(8), "dev-A");
    EXPECT_EQ(event.text(9), "c1");
    // Column 10 is `old_relative_path IS NULL`, which is 1 here because only moves record an old
    // path.
    EXPECT_EQ(event.int64(10), 1);
    // The operation is closed and linked to the event it produced through captured_event_id.
    EXPECT_EQ(operation_field(operation, "status || '/' || stage"), "completed/captured");
    EXPECT_EQ(operation_field(operation, "captured_event_id"), event.text(0));

    // The collection's counter advances together with the event, so the next capture takes 2.
    EXPECT_EQ(query_int(connection, "SELECT local_origin_sequence FROM sync_collections"), 1);
    EXPECT_EQ(query_text(connection,
                         "SELECT status || '/' || version || '/' || device_id FROM sync_content_replicas "
                         "WHERE item_id = " +
                             quoted(item)),
              "available/1/dev-A");
    EXPECT_EQ(query_text(connection,
                         "SELECT sync_item_id || '/' || version || '/' || modified_by_device_id "
                         "FROM local_files WHERE path_key = 'docs/a.txt'"),
              item + "/1/dev-A");
    // The capture also keeps a copy of the captured content at the item's trash_path_for location.
    EXPECT_EQ(read_file(trash::trash_path_for(root.root(), item)), "hello");

    // The next captured event takes the next sequence.
    create_file("b.txt", "b");
    // After one more create the highest sequence is 2, so the numbers have no gap.
    EXPECT_EQ(query_int(connection, "SELECT MAX(origin_sequence) FROM sync_change_log"), 2);
}

TEST_F(ChangeLogCaptureTest, ModifyKeepsTheEarlierContentByteForByteAfterAnInPlaceAppend) {
    const std::string item = create_file("log.txt", "line 1\n");

    // The file keeps its inode, so version 1's bytes survive only through the copy made when
    // version 1 was captured.
    root.append("log.txt", "line 2\n");  // the same inode, written in place
    root.index_file(connection, "log.txt");
    root.add_operation(connection, "modify", "log.txt");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);

    // Snapshots live under .pelmar-history, in a folder named by the BLAKE3 hex of the item id,
    // then the version number, then "content".
    const fs::path snapshot = root.root() / ".pelmar-history" / blake3::hash_hex(item) / "1" / "content";
    EXPECT_EQ(read_file(snapshot), "line 1\n");
    EXPECT_EQ(query_text(connection, "SELECT snapshot_path FROM file_versions WHERE version = 1"),
              snapshot.string());
    // A modify raises the version by one from the entry's current version, here 1 to 2.
    EXPECT_EQ(query_text(connection,
                         "SELECT base_version || '->' || version FROM sync_change_log "
                         "WHERE operation_kind = 'modify'"),
              "1->2");
    // The kept copy is refreshed to the newly captured content, so the next modify can snapshot
    // version 2 from it.
    EXPECT_EQ(read_file(trash::trash_path_for(root.root(), item)), "line 1\nline 2\n");

    // A second modify snapshots version 2, again with its own content.
    root.append("log.txt", "line 3\n");
    root.index_file(connection, "log.txt");
    root.add_operation(connection, "modify", "log.txt");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    // Version 2's snapshot goes in a sibling folder "2" and holds exactly the bytes captured as
    // version 2.
    EXPECT_EQ(read_file(snapshot.parent_path().parent_path() / "2" / "content"), "line 1\nline 2\n");
    // Later snapshots leave earlier ones untouched.
    EXPECT_EQ(read_file(snapshot), "line 1\n");
}

// Rewriting identical bytes gives a modify with no content change.
TEST_F(ChangeLogCaptureTest, ModifyWithUnchangedContentIsDeduplicated) {
    create_file("same.txt", "same");
    root.write("same.txt", "same");
    root.index_file(connection, "same.txt");
    const std::string operation = root.add_operation(connection, "modify", "same.txt");

    // A deduplicated operation counts as not captured, so the call returns 0 and no second event
    // is written.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u);
    EXPECT_EQ(operation_field(operation, "status || '/' || stage"), "completed/deduplicated");
    EXPECT_EQ(count("sync_change_log"), 1);
    EXPECT_EQ(query_int(connection, "SELECT version FROM sync_entries"), 1);
}

// A delete moves the kept content into a trash record instead of dropping it, and it bumps the
// version.
TEST_F(ChangeLogCaptureTest, DeleteMovesTheFileIntoTheTrashForThirtyDays) {
    const std::string item = create_file("photos/cat.jpg", "meow");
    fs::remove(root.root() / "photos/cat.jpg");
    const std::string operation = root.add_operation(connection, "delete", "photos/cat.jpg");

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);

    auto record = connection.prepare(
        "SELECT id, trash_path, expires_at_ms - moved_at_ms, status, version, deletion_batch_id, "
        "deletion_source "
        "FROM sync_trash_records");
    ASSERT_TRUE(record.step());
    // Trash paths follow .pelmar-trash/items/<record id>/<original file name>.
    EXPECT_EQ(record.text(1), (root.root() / ".pelmar-trash/items" / record.text(0) / "cat.jpg").string());
    EXPECT_EQ(read_file(record.text(1)), "meow");
    // 30 days × 86,400 s × 1,000 ms = 2,592,000,000 ms between the move and the expiry.
    EXPECT_EQ(record.int64(2), 2'592'000'000);
    EXPECT_EQ(record.text(3), "active");
    // The deletion is a version of its own: version 1 from the create, then version 2.
    EXPECT_EQ(record.int64(4), 2);
    EXPECT_EQ(record.text(5), operation) << "without a batch the operation's own id groups the deletion";
    EXPECT_EQ(record.text(6), "user");
    EXPECT_EQ(query_text(connection, "SELECT action FROM trash_events"), "deleted");

    // The entry is kept as a tombstone: deleted, no content available, at version 2.
    EXPECT_EQ(query_text(connection,
                         "SELECT is_deleted || '/' || content_available || '/' || version "
                         "FROM sync_entries WHERE item_id = " +
                             quoted(item)),
              "1/0/2");
    // The delete event carries the hash of the last content the item had.
    EXPECT_EQ(query_text(connection,
                         "SELECT operation_kind || '/' || base_version || '/' || content_hash "
                         "FROM sync_change_log WHERE version = 2"),
              "delete/1/" + blake3::hash_hex("meow"));
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions WHERE item_id = " + quoted(item)), 1)
        << "the deleted version is kept in the history too";
}

// Three ways a queued operation can finish without writing an event, all handled in one call.
TEST_F(ChangeLogCaptureTest, OperationsThatWriteNoEvent) {
    // Echo of the engine's own write; deletion of an unknown path.
    const std::string echo = root.add_operation(connection, "create", "echo.txt", "file", "engine");
    const std::string unknown = root.add_operation(connection, "delete", "never-seen.txt");
    // A deletion in a folder this device keeps online only: the item is no longer stored here.
    const std::string item = create_file("cloud/big.bin", "bytes");
    // An online_only rule for the "cloud" folder means items under it are not stored on this
    // device.
    insert_row(connection, "selective_sync_rules",
               {{"root_id", root.root_id},
                {"device_id", root.device_id},
                {"directory_item_id", std::string("cloud-folder")},
                {"relative_path_snapshot", std::string("cloud")},
                {"mode", std::string("online_only")}});
    fs::remove(root.root() / "cloud/big.bin");
    const std::string ignored = root.add_operation(connection, "delete", "cloud/big.bin");

    // Only the create inside create_file wrote an event. This call adds none.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u);

    // The echo is closed at stage "applied", and both it and the unknown delete end with no event
    // id.
    EXPECT_EQ(operation_field(echo, "stage || '/' || (captured_event_id IS NULL)"), "applied/1");
    EXPECT_EQ(operation_field(unknown, "stage || '/' || (captured_event_id IS NULL)"), "captured/1");
    EXPECT_EQ(operation_field(ignored, "stage || '/' || status"), "selective_sync_ignored/completed");
    // The online-only delete leaves the entry live but marks its content unavailable here, rather
    // than deleting the item.
    EXPECT_EQ(query_text(connection,
                         "SELECT is_deleted || '/' || content_available FROM sync_entries "
                         "WHERE item_id = " +
                             quoted(item)),
              "0/0");
    EXPECT_EQ(
        query_text(connection, "SELECT status FROM sync_content_replicas WHERE item_id = " + quoted(item)),
        "not_stored");
    EXPECT_EQ(count("sync_change_log"), 1) << "only the create of big.bin";
    EXPECT_EQ(count("sync_trash_records"), 0);
    // The unknown path never created an entry.
    EXPECT_EQ(count("sync_entries"), 1);
}

// A second root made without add_collection.
TEST_F(ChangeLogCaptureTest, NothingIsCapturedUntilTheRootHasACollection) {
    CaptureRoot bare;
    auto bare_connection = bare.open();
    // A directory operation needs no file on disk, so this is the minimal queued operation.
    const std::string operation = bare.add_operation(bare_connection, "create", "a.txt", "directory");
    EXPECT_EQ(capture_ready_operations(bare_connection, bare.root_id), 0u);
    // The operation stays untouched: still ready and pending, with no attempt counted.
    EXPECT_EQ(query_text(bare_connection, "SELECT stage || '/' || status FROM sync_operations"),
              "ready/pending");
}

// A single call captures at most 128 operations, taking the oldest first by created_at_ms.
TEST_F(ChangeLogCaptureTest, TakesAtMost128OldestOperationsPerCall) {
    // Timestamps lie in the past and rise by 1 ms per index, so age order equals index order.
    const std::int64_t base = database::now_ms() - 1'000'000;
    {
        // All 130 inserts commit together, so the capture sees the whole queue at once.
        database::Transaction transaction(connection);
        for (int i = 0; i < 130; ++i) {
            root.add_operation(connection, "create", "dir-" + std::to_string(i), "directory", "user",
                               std::nullopt, base + i);
        }
        transaction.commit();
    }
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 128u);
    // The two newest, queued last, are the ones left at stage "ready".
    EXPECT_EQ(query_text(connection,
                         "SELECT group_concat(relative_path) FROM (SELECT relative_path FROM sync_operations "
                         "WHERE stage = 'ready' ORDER BY created_at_ms)"),
              "dir-128,dir-129");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 2u);
    // The second call takes the remaining two, and the sequences run 1 to 130 across both calls.
    EXPECT_EQ(query_int(connection, "SELECT MAX(origin_sequence) FROM sync_change_log"), 130);
}

TEST_F(ChangeLogCaptureTest, MoveKeepsTheItemAndHandsItsIndexRowOver) {
    const std::string item = create_file("A/x.txt", "x");
    fs::create_directories(root.root() / "B");
    fs::rename(root.root() / "A/x.txt", root.root() / "B/x.txt");
    // The old index row is marked deleted, as it would be once the file is gone from its old path.
    connection.exec("UPDATE local_files SET deleted_at_ms = 1 WHERE path_key = 'a/x.txt'");
    root.index_file(connection, "B/x.txt");
    // The last argument is the old path, which ties the move to the existing item.
    root.add_operation(connection, "move", "B/x.txt", "file", "user", std::string("A/x.txt"));

    // The item keeps its id and moves to version 2, and its local index row now points at the new
    // path.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    EXPECT_EQ(item_of("b/x.txt"), item);
    EXPECT_EQ(query_text(connection,
                         "SELECT old_relative_path || '->' || relative_path || ' v' || version "
                         "FROM sync_change_log WHERE operation_kind = 'move'"),
              "A/x.txt->B/x.txt v2");
    EXPECT_EQ(
        query_text(connection, "SELECT relative_path FROM local_files WHERE sync_item_id = " + quoted(item)),
        "B/x.txt");

    // Without its old path a move is a new item.
    root.write("C/y.txt", "y");
    root.index_file(connection, "C/y.txt");
    // With no old path given, the capture cannot find the source item, so it creates a new one.
    root.add_operation(connection, "move", "C/y.txt");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    EXPECT_NE(item_of("c/y.txt"), item);
}

// `mv c.txt a.txt` over a synced a.txt: the moved item takes the name, the item it replaced is deleted
// as this device's change with its content kept, and the file now at a.txt is not touched.
TEST_F(ChangeLogCaptureTest, AMoveOntoASyncedFileRetiresTheItemItReplaces) {
    // Both files are captured first, so each starts at version 1 with its own item.
    const std::string replaced = create_file("a.txt", "old a");
    const std::string moved = create_file("c.txt", "moved c");
    fs::rename(root.root() / "c.txt", root.root() / "a.txt");
    // As with a plain move, the index row at the source path is marked gone before the move is
    // queued.
    connection.exec("UPDATE local_files SET deleted_at_ms = 1 WHERE path_key = 'c.txt'");
    root.index_file(connection, "a.txt");
    const std::string operation =
        root.add_operation(connection, "move", "a.txt", "file", "user", std::string("c.txt"));

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    // The replacement needs no second operation. The single move completes, with an empty
    // last_error.
    EXPECT_EQ(operation_field(operation, "status || '/' || stage || '/' || IFNULL(last_error, '')"),
              "completed/captured/");
    EXPECT_EQ(read_file(root.root() / "a.txt"), "moved c");

    // Ordering by is_deleted lists the live moved item first and the retired one second. Both are
    // at a.txt and at version 2.
    EXPECT_EQ(
        query_text(connection,
                   "SELECT group_concat(item_id || ' ' || relative_path || ' v' || version || ' deleted ' "
                   "|| is_deleted, '; ') FROM (SELECT * FROM sync_entries ORDER BY is_deleted)"),
        moved + " a.txt v2 deleted 0; " + replaced + " a.txt v2 deleted 1");
    // Sequences 1 and 2 belong to the creates. The delete of the replaced item is logged before
    // the move that takes its name.
    EXPECT_EQ(
        query_text(connection,
                   "SELECT group_concat(operation_kind || ' ' || IFNULL(old_relative_path || '->', '') || "
                   "relative_path || ' v' || base_version || '->' || version, '; ') FROM (SELECT * FROM "
                   "sync_change_log WHERE origin_sequence > 2 ORDER BY origin_sequence)"),
        "delete a.txt v1->2; move c.txt->a.txt v1->2");
    EXPECT_EQ(query_text(connection, "SELECT item_id FROM sync_change_log WHERE operation_kind = 'delete'"),
              replaced);
    EXPECT_EQ(query_text(connection, "SELECT sync_item_id FROM local_files WHERE path_key = 'a.txt'"), moved);
    // The moved item's kept copy holds its own content, not the replaced file's.
    EXPECT_EQ(read_file(trash::trash_path_for(root.root(), moved)), "moved c");

    // The replaced content is in the trash (from its protected copy) and in the version history.
    EXPECT_EQ(read_file(query_text(connection, "SELECT trash_path FROM sync_trash_records WHERE item_id = " +
                                                   quoted(replaced) + " AND version = 2")),
              "old a");
    // The replaced item's kept copy was used up when its content moved into the trash record.
    EXPECT_FALSE(fs::exists(trash::trash_path_for(root.root(), replaced)));
    EXPECT_EQ(read_file(query_text(
                  connection, "SELECT snapshot_path FROM file_versions WHERE item_id = " + quoted(replaced))),
              "old a");
}

// The filesystem here is case sensitive, so Report.txt and report.txt can exist side by side.
TEST_F(ChangeLogCaptureTest, AMoveOntoACaseTwinLeavesTheTwinAlone) {
    const std::string twin = create_file("Report.txt", "upper");
    create_file("c.txt", "c");
    fs::rename(root.root() / "c.txt", root.root() / "report.txt");  // Report.txt stays beside it
    root.add_operation(connection, "move", "report.txt", "file", "user", std::string("c.txt"));

    // The return value is not checked. Only what happens to the twin matters.
    capture_ready_operations(connection, root.root_id);
    // report.txt folds to the same key as Report.txt, and that key still resolves to the twin.
    EXPECT_EQ(item_of("report.txt"), twin);
    EXPECT_EQ(
        query_text(connection, "SELECT relative_path FROM sync_entries WHERE item_id = " + quoted(twin)),
        "Report.txt");
    // No trash record is written, so the twin's content was neither deleted nor moved.
    EXPECT_EQ(count("sync_trash_records"), 0);
    EXPECT_EQ(read_file(trash::trash_path_for(root.root(), twin)), "upper");
}

// A rename that only changes letter case keeps the same item rather than retiring it.
TEST_F(ChangeLogCaptureTest, ACaseOnlyRenameKeepsItsItem) {
    const std::string item = create_file("a.txt", "a");
    fs::rename(root.root() / "a.txt", root.root() / "A.txt");
    root.index_file(connection, "A.txt");
    root.add_operation(connection, "move", "A.txt", "file", "user", std::string("a.txt"));

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    // Exactly one entry exists, live, under the new spelling.
    EXPECT_EQ(
        query_text(connection, "SELECT group_concat(relative_path || ' ' || is_deleted) FROM sync_entries"),
        "A.txt 0");
    EXPECT_EQ(item_of("a.txt"), item);
    EXPECT_EQ(count("sync_trash_records"), 0);
    EXPECT_EQ(read_file(root.root() / "A.txt"), "a");
}

// report.txt was never indexed. Its deletion folds to Report.txt's key but must not remove that
// item.
TEST_F(ChangeLogCaptureTest, DeletingOneCaseTwinLeavesTheOtherAlone) {
    const std::string item = create_file("Report.txt", "upper");
    root.write("report.txt", "lower");  // a second file that only differs in letter case
    fs::remove(root.root() / "report.txt");
    const std::string operation = root.add_operation(connection, "delete", "report.txt");

    // No event is written, yet the operation is still closed as captured.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u);
    EXPECT_EQ(read_file(root.root() / "Report.txt"), "upper");
    EXPECT_EQ(item_of("report.txt"), item);
    EXPECT_EQ(count("sync_trash_records"), 0);
    EXPECT_EQ(operation_field(operation, "stage"), "captured");
}

// Capture runs each operation in its own transaction, so a refused one is rolled back while the
// rest go on.
TEST_F(ChangeLogCaptureTest, AnOperationThatCannotBeCapturedDoesNotHoldUpTheOthers) {
    const std::int64_t base = database::now_ms() - 10'000;
    // "con.txt" is a name the path rules refuse (see TransferTargetsFollowTheWindowsNameRules).
    for (const std::string path : {"one.txt", "con.txt", "three.txt"}) {
        root.write(path, path);
        root.index_file(connection, path);
    }
    const std::string first = root.add_operation(connection, "create", "one.txt", "file", "user", {}, base);
    const std::string refused =
        root.add_operation(connection, "create", "con.txt", "file", "user", {}, base + 1);
    const std::string third =
        root.add_operation(connection, "create", "three.txt", "file", "user", {}, base + 2);

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 2u);
    EXPECT_EQ(operation_field(first, "stage"), "captured");
    EXPECT_EQ(operation_field(third, "stage"), "captured");
    // Stage stays "ready" while status becomes "blocked", with one attempt counted and the path
    // rule's message kept.
    EXPECT_EQ(operation_field(refused, "stage || '/' || status || '/' || attempts || '/' || last_error"),
              "ready/blocked/1/reserved sync path");
    EXPECT_EQ(count("sync_entries"), 2) << "the refused operation's writes are rolled back";
    // The rolled-back operation used no sequence number, so the counter is 2 with no gap.
    EXPECT_EQ(query_int(connection, "SELECT local_origin_sequence FROM sync_collections"), 2);

    // Blocked operations are not picked up again by later calls.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u)
        << "blocked until its path changes again";
}

// A version store of kind 'nas' with no device configured makes any operation that must store a
// version fail.
TEST_F(ChangeLogCaptureTest, MisconfiguredVersionStoreBlocksOnlyTheAffectedOperation) {
    create_file("kept.txt", "v1");
    // The settings row is keyed 'r1'.
    connection.exec(
        "INSERT INTO sync_root_settings (root_id, version_storage_kind, updated_at_ms) VALUES ('r1', 'nas', "
        "0)");
    root.write("kept.txt", "v2");
    root.index_file(connection, "kept.txt");
    const std::string modify = root.add_operation(connection, "modify", "kept.txt");
    // A directory create stores no version, so it is unaffected by the bad store.
    const std::string folder = root.add_operation(connection, "create", "new-folder", "directory");

    // Only the folder create is captured, and the modify is blocked with the store's message.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    EXPECT_EQ(operation_field(modify, "status || '/' || last_error"),
              "blocked/version storage device is not configured");
    EXPECT_EQ(operation_field(folder, "stage"), "captured");
}

TEST_F(ChangeLogCaptureTest, FailedFileAccessIsRetriedLaterWithoutBlocking) {
    root.write("a.txt", "a");
    root.index_file(connection, "a.txt");
    // A file where the protection folder belongs makes refreshing the protected copy fail.
    root.write(".pelmar-trash/.protection", "not a folder");
    const std::string operation = root.add_operation(connection, "create", "a.txt");

    const std::int64_t before = database::now_ms();
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u);
    // An I/O failure gives status "retry" rather than "blocked", so the operation will run again
    // later.
    EXPECT_EQ(operation_field(operation, "stage || '/' || status || '/' || attempts"), "ready/retry/1");
    EXPECT_EQ(operation_field(operation, "substr(last_error, 1, 23)"), "trash error: I/O error:");
    // The retry is delayed by at least one second from when the call started.
    EXPECT_GE(std::stoll(operation_field(operation, "next_attempt_at_ms")), before + 1000);
    EXPECT_EQ(count("sync_change_log"), 0);

    // While next_attempt_at_ms is in the future, the operation is skipped.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u) << "not due yet";
    fs::remove(root.root() / ".pelmar-trash/.protection");
    // Setting the due time to 0 makes the operation due at once, so the third call captures it.
    connection.exec("UPDATE sync_operations SET next_attempt_at_ms = 0");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
}

TEST_F(ChangeLogCaptureTest, BusyDatabaseEndsTheCallAndLeavesTheOperationAsItWas) {
    const std::string operation = root.add_operation(connection, "create", "folder", "directory");
    // The 50 ms busy timeout keeps the expected failure short.
    sqlite3_busy_timeout(connection.handle(), 50);
    auto other = root.open();
    // The other connection holds the write lock, so the capture's writes get SQLITE_BUSY once the
    // timeout runs out.
    other.exec("BEGIN IMMEDIATE");

    try {
        capture_ready_operations(connection, root.root_id);
        ADD_FAILURE() << "a busy database was not reported";
    } catch (const SyncEngineError& error) {
        EXPECT_EQ(error.kind(), SyncEngineError::Kind::database);
        // Masking with 0xFF reduces an SQLite extended result code to its primary code.
        EXPECT_EQ(error.database_code() & 0xFF, SQLITE_BUSY);
    }
    other.exec("ROLLBACK");
    // Busy is not counted as a failure of the operation: no attempt, no error text, status still
    // pending.
    EXPECT_EQ(operation_field(operation,
                              "stage || '/' || status || '/' || attempts || '/' || (last_error IS NULL)"),
              "ready/pending/0/1");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
}

// Another connection (a scan finishing, the library serving the application) is writing while the
// capture reads. The capture must wait for that writer, as every writer of the index does, instead of
// failing the call with "database is locked". The busy handler shows the wait and ends the other
// transaction on its first call, so the test needs no second thread and no timing.
TEST_F(ChangeLogCaptureTest, ACaptureThatMeetsAnotherWriterWaitsForIt) {
    // Bundles the writer's connection with a counter so the busy handler can reach both through
    // its void* argument.
    struct OtherWriter {
        database::Connection connection;
        int waits = 0;
    } other{root.open()};
    // SQLite calls this while the lock is held. On the first call it commits the other
    // transaction, freeing the lock. A nonzero return asks SQLite to try again, and the call stops
    // after 100 waits so a stuck lock ends in BUSY.
    const auto release_on_wait = [](void* data, int) -> int {
        auto* writer = static_cast<OtherWriter*>(data);
        if (writer->waits++ == 0) {
            writer->connection.exec("COMMIT");
        }
        return writer->waits < 100;
    };

    // Both the create path and the modify path must wait for the writer.
    for (const std::string kind : {"create", "modify"}) {
        SCOPED_TRACE(kind);
        if (kind == "create") {
            root.write("a.txt", "a");
        } else {
            root.write("a.txt", "a, edited");
        }
        root.index_file(connection, "a.txt");
        const std::string operation = root.add_operation(connection, kind, "a.txt");
        other.waits = 0;
        // The update takes the write lock for real, so the capture meets an active writer.
        other.connection.exec("BEGIN IMMEDIATE");
        other.connection.exec("UPDATE sync_roots SET display_name = 'written meanwhile'");
        // The handler points at `other`, which lives until the end of the test.
        sqlite3_busy_handler(connection.handle(), release_on_wait, &other);

        EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
        EXPECT_EQ(operation_field(operation, "stage || '/' || status"), "captured/completed");
        EXPECT_GE(other.waits, 1) << "the other writer was never waited for";
        // Setting a busy timeout replaces the custom handler, which the next pass installs again.
        sqlite3_busy_timeout(connection.handle(), 5000);
    }
    EXPECT_EQ(count("sync_change_log"), 2);
    // The content of version 1, kept when the edit replaced it, exactly once.
    EXPECT_EQ(count("file_versions"), 1);
}

TEST_F(ChangeLogCaptureTest, RolledBackCaptureKeepsTheVersionFilesItsRowsPointTo) {
    // One version kept per item: storing version 2 prunes version 1. The capture then fails on the path
    // rules (an item another device named "aux.txt"), so the prune is rolled back and its file must stay.
    connection.exec(
        "INSERT INTO sync_root_settings (root_id, version_max_entries, updated_at_ms) VALUES ('r1', 1, 0)");
    create_file("ok.txt", "v1");
    root.write("ok.txt", "v2");
    root.index_file(connection, "ok.txt");
    root.add_operation(connection, "modify", "ok.txt");
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    // This snapshot holds version 1's content, saved when version 2 was captured.
    const fs::path first_snapshot = query_text(connection, "SELECT snapshot_path FROM file_versions");

    // Rename the item and its files to a name that the path rules refuse.
    connection.exec("UPDATE sync_entries SET relative_path = 'aux.txt', path_key = 'aux.txt'");
    connection.exec("UPDATE local_files SET relative_path = 'aux.txt', path_key = 'aux.txt'");
    fs::rename(root.root() / "ok.txt", root.root() / "aux.txt");
    root.write("aux.txt", "v3");
    root.index_file(connection, "aux.txt");
    const std::string modify = root.add_operation(connection, "modify", "aux.txt");

    // Storing the next version would prune the first snapshot, but the path rules refuse "aux.txt"
    // and the whole capture rolls back.
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 0u);
    EXPECT_EQ(operation_field(modify, "status"), "blocked");
    // The row survives the rollback, and so must the file it points to.
    EXPECT_EQ(query_text(connection, "SELECT snapshot_path FROM file_versions"), first_snapshot.string());
    EXPECT_EQ(read_file(first_snapshot), "v1");
}

// A deletion moves its content into the trash before the capture's transaction commits. With each of the
// capture's statements failed in turn, the content is never left in the trash folder without a record:
// it is back at the protected copy, where the capture's retry takes it from.
TEST(ChangeLogCaptureFaultTest, AFailedDeletionCaptureLeavesNoContentWithoutARecord) {
    // Counted in the first pass, which injects no fault. It gives the number of statements one
    // capture runs.
    std::int64_t steps = 0;
    int checked = 0;
    // While steps is still 0, the `n == 0` clause lets the counting pass run. After that, n =
    // 1..steps each fails one statement.
    for (std::int64_t n = 0; n == 0 || n <= steps; ++n) {
        SCOPED_TRACE("statement " + std::to_string(n) + " failed");
        // A fresh root and database in every pass keep one injected failure from affecting the
        // next.
        CaptureRoot root;
        database::Connection connection = root.open();
        root.add_collection(connection);
        root.write("cat.jpg", "meow");
        root.index_file(connection, "cat.jpg");
        root.add_operation(connection, "create", "cat.jpg");
        ASSERT_EQ(capture_ready_operations(connection, root.root_id), 1u);
        fs::remove(root.root() / "cat.jpg");
        root.add_operation(connection, "delete", "cat.jpg");

        // Kind::none only counts statements. Kind::statement makes statement n fail.
        fault_points::arm(n == 0 ? fault_points::Kind::none : fault_points::Kind::statement, n);
        try {
            capture_ready_operations(connection, root.root_id);
        } catch (const std::exception&) {
            // the call may end with the failure; what it left on disk is what counts
        }
        const fault_points::Tally tally = fault_points::disarm();
        if (n == 0) {
            steps = tally.statements;
            ASSERT_GT(steps, 0);
            continue;
        }
        // Each pass from 1 on must actually have reached statement n.
        ASSERT_TRUE(tally.injected);

        std::set<std::string> recorded;
        auto records =
            connection.prepare("SELECT trash_path FROM sync_trash_records WHERE trash_path IS NOT NULL");
        while (records.step()) {
            recorded.insert(records.text(0));
        }
        std::vector<std::string> unrecorded;
        const fs::path items = root.root() / ".pelmar-trash/items";
        if (fs::exists(items)) {
            // Any regular file under the trash items folder without a matching record counts as
            // orphaned.
            for (const auto& entry : fs::recursive_directory_iterator(items)) {
                if (entry.is_regular_file() && !recorded.contains(entry.path().string())) {
                    unrecorded.push_back(entry.path().string());
                }
            }
        }
        // GoogleTest evaluates the streamed message only when the check fails, and only then is
        // unrecorded nonempty.
        EXPECT_TRUE(unrecorded.empty()) << unrecorded.front();
        const std::string item =
            query_text(connection, "SELECT item_id FROM sync_entries WHERE path_key = 'cat.jpg' LIMIT 1");
        const fs::path protected_copy = trash::protection_path(root.root(), item);
        // The content is either in exactly one trash record or back at the protected copy with its
        // original bytes.
        EXPECT_TRUE(recorded.size() == 1 ||
                    (fs::exists(protected_copy) && read_file(protected_copy) == "meow"))
            << "the content is neither in a record nor at the protected copy";
        ++checked;
    }
    // Every failing statement was checked, not only the ones that threw.
    EXPECT_EQ(checked, steps);
}

TEST(ChangeLogPathTest, TransferTargetsFollowTheWindowsNameRules) {
    CaptureRoot root;
    // A backslash counts as a path separator, so the target resolves to root/a/b.txt.
    EXPECT_EQ(sync_protocol::validate_transfer_target(root.root(), "a\\b.txt"), root.root() / "a" / "b.txt");
    const std::pair<const char*, const char*> refused[] = {
        {"../a", "relative path escapes the sync root"},
        {"a?b", "unsafe file name"},
        {"con.txt", "reserved sync path"},
        {"x/.PELMAR-TRASH/y", "reserved sync path"},
    };
    for (const auto& [input, message] : refused) {
        try {
            sync_protocol::validate_transfer_target(root.root(), input);
            ADD_FAILURE() << input << " was accepted";
        } catch (const SyncEngineError& error) {
            // Path refusals are message errors, and the message is compared exactly.
            EXPECT_EQ(error.kind(), SyncEngineError::Kind::message);
            EXPECT_STREQ(error.what(), message) << input;
        }
    }
}

TEST(ChangeLogPathTest, TransferTargetsMustNotPassThroughLinks) {
    CaptureRoot root;
    // The link target sits outside the sync root.
    fs::create_directories(root.temp("elsewhere"));
    fs::create_directories(root.root() / "real");
    fs::create_directory_symlink(root.temp("elsewhere"), root.root() / "linked");

    // Folders that do not exist yet are allowed. Only existing links on the path are refused.
    EXPECT_EQ(sync_protocol::validate_transfer_target(root.root(), "real/not-yet/file.txt"),
              root.root() / "real" / "not-yet" / "file.txt");
    try {
        sync_protocol::validate_transfer_target(root.root(), "linked/file.txt");
        FAIL() << "a linked folder was accepted";
    } catch (const SyncEngineError& error) {
        EXPECT_STREQ(error.what(), "symbolic links are not valid transfer targets");
    }
}

}  // namespace
}  // namespace pelmar
