// Pending sync operations: how events create and merge the operation of a path, and the tombstone and
// index mark that every deletion leaves, on a real index file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/index/database.h"
#include "engine/support/paths.h"
#include "engine/capture/pending_operations.h"
#include "support/capture_fixture.h"
#include "support/index_fixture.h"

namespace pelmar {
namespace {

using testing::CaptureRoot;
using testing::query_int;
using testing::query_text;

// One sync_operations row, in the column order only_operation selects; the optionals hold the
// columns that may be NULL, the old path of a move and the deletion batch.
struct OperationRow {
    std::string kind;
    std::optional<std::string> old_relative_path;
    std::string relative_path;
    std::string entity;
    std::string stage;
    std::string status;
    std::int64_t merged_count = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> deletion_batch_id;
};

// Each test gets its own capture root and a connection to its index; root is declared before
// connection, so it is built first, which the constructor's root.open() needs.
class PendingOperationsTest : public ::testing::Test {
  protected:
    PendingOperationsTest() : connection(root.open()) {}

    // Feeds one watcher event for this root through coalesce_operation; the path key is derived
    // from the path, the source is always "user", and the defaults describe one unpaused file
    // event of batch-1.
    void coalesce(const std::string& kind, const std::string& path, const std::string& batch = "batch-1",
                  const std::optional<std::string>& old_path = std::nullopt,
                  const std::string& entity = "file", bool paused = false, std::uint32_t merged_count = 1) {
        watcher::coalesce_operation(
            connection, watcher::OperationEvent{root.root_id, kind, old_path, path, paths::path_key(path),
                                                entity, "user", merged_count, paused, batch});
    }

    std::int64_t count(const std::string& sql) { return query_int(connection, sql); }

    // The one live operation of the root; fails the test when there is not exactly one row.
    OperationRow only_operation() {
        // The count check only records a failure, so the fields of a row can still be read and
        // reported.
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 1);
        auto read = connection.prepare(
            "SELECT operation_kind, old_relative_path, relative_path, entity_kind, stage, status, "
            "merged_count, "
            "attempts, deletion_batch_id FROM sync_operations");
        // With no row at all an empty OperationRow comes back, whose empty kind makes the caller's
        // checks fail as well.
        if (!read.step()) {
            return {};
        }
        return {read.text(0), read.optional_text(1), read.text(2),  read.text(3),         read.text(4),
                read.text(5), read.int64(6),         read.int64(7), read.optional_text(8)};
    }

    CaptureRoot root;
    database::Connection connection;
};

// One cell of the merge table: the live kind, the kind of the next event, and the kind and stage
// after the merge; stage is nullptr exactly when merged is.
struct MergeCase {
    const char* live;
    const char* event;
    const char* merged;  // nullptr: the row is gone
    const char* stage;
};

// Every cell of the merge table, each starting from a live operation made by an event of its own kind.
TEST_F(PendingOperationsTest, MergeTableGivesTheKindAndStageOfEveryPair) {
    const MergeCase cases[] = {
        {"create", "create", "create", "prepare"}, {"create", "modify", "create", "prepare"},
        {"create", "delete", nullptr, nullptr},    {"create", "move", "move", "prepare"},
        {"modify", "create", "create", "prepare"}, {"modify", "modify", "modify", "prepare"},
        {"modify", "delete", "delete", "ready"},   {"modify", "move", "move", "prepare"},
        {"delete", "create", "modify", "prepare"}, {"delete", "modify", "modify", "prepare"},
        {"delete", "delete", "delete", "ready"},   {"delete", "move", "move", "prepare"},
        {"move", "create", "move", "prepare"},     {"move", "modify", "move", "prepare"},
        {"move", "delete", "delete", "ready"},     {"move", "move", "move", "prepare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.live) + " then " + c.event);
        // Each cell starts from an empty table, so no earlier cell's row can take part in the
        // merge.
        connection.exec("DELETE FROM sync_operations");
        // A move needs an old path; every other kind is coalesced without one.
        const auto old_for = [](const char* kind) {
            return std::string(kind) == "move" ? std::optional<std::string>("from/a.txt") : std::nullopt;
        };
        coalesce(c.live, "a.txt", "batch-1", old_for(c.live));
        // The second event comes in another batch, and a move event brings its own old path,
        // different from the live move's.
        coalesce(c.event, "a.txt", "batch-2",
                 std::string(c.event) == "move" ? std::optional("other/a.txt") : std::nullopt);
        if (c.merged == nullptr) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
            continue;
        }
        const auto row = only_operation();
        EXPECT_EQ(row.kind, c.merged);
        EXPECT_EQ(row.stage, c.stage);
        // Each of the two events counts once by default, so every surviving row holds 1 + 1 = 2.
        EXPECT_EQ(row.merged_count, 2);
    }
}

TEST_F(PendingOperationsTest, MovedFileWrittenAgainStaysAMoveWithItsOldPath) {
    // The move is live with its old path a/x.txt; the later modify and create events name only the
    // new path.
    coalesce("move", "b/x.txt", "batch-1", "a/x.txt");
    coalesce("modify", "b/x.txt", "batch-2");
    coalesce("create", "b/x.txt", "batch-3");
    const auto row = only_operation();
    EXPECT_EQ(row.kind, "move");
    EXPECT_EQ(row.old_relative_path, "a/x.txt");
    EXPECT_EQ(row.relative_path, "b/x.txt");
    EXPECT_EQ(row.stage, "prepare");  // the new content is still read before capture
}

TEST_F(PendingOperationsTest, CreateThenModificationsIsOneCreateWithTheSummedCount) {
    // Each merged event adds its own count: 2 + 3 + 4 = 9, and the row stays a create.
    coalesce("create", "a.txt", "batch-1", std::nullopt, "file", false, 2);
    coalesce("modify", "a.txt", "batch-2", std::nullopt, "file", false, 3);
    coalesce("modify", "a.txt", "batch-3", std::nullopt, "file", false, 4);
    const auto row = only_operation();
    EXPECT_EQ(row.kind, "create");
    EXPECT_EQ(row.merged_count, 9);
    EXPECT_EQ(row.stage, "prepare");
    EXPECT_EQ(row.deletion_batch_id, std::nullopt);
}

TEST_F(PendingOperationsTest, FolderEventsAreReadyAtOnceFileEventsWaitForPreparation) {
    // The folder needs no content read, so its operation is ready at once; the file inside waits
    // in prepare.
    coalesce("create", "docs", "batch-1", std::nullopt, "directory");
    coalesce("create", "docs/a.txt");
    EXPECT_EQ(query_text(connection, "SELECT stage FROM sync_operations WHERE path_key = 'docs'"), "ready");
    EXPECT_EQ(query_text(connection, "SELECT stage FROM sync_operations WHERE path_key = 'docs/a.txt'"),
              "prepare");
}

TEST_F(PendingOperationsTest, DeletionMergedIntoModifyLeavesTombstoneAndIndexMark) {
    // Indexing the file first gives local_files a row that the deletion has to mark.
    root.write("a.txt", "hello");
    root.index_file(connection, "a.txt");
    coalesce("modify", "a.txt", "batch-1");
    // The id is read before the delete arrives; the tombstone carries it, so the row keeps its id
    // through the merge.
    const std::string id = query_text(connection, "SELECT id FROM sync_operations");
    coalesce("delete", "a.txt", "batch-2");

    const auto row = only_operation();
    EXPECT_EQ(row.kind, "delete");
    EXPECT_EQ(row.stage, "ready");
    // The deletion batch is the one of the deleting event, not the batch of the modify it merged
    // into.
    EXPECT_EQ(row.deletion_batch_id, "batch-2");
    // The tombstone's fields are joined with '|' to compare them in one query: operation id, path,
    // entity kind and the source "user" that coalesce always sets.
    EXPECT_EQ(query_text(connection,
                         "SELECT operation_id || '|' || relative_path || '|' || entity_kind || '|' || "
                         "source FROM deletion_tombstones"),
              id + "|a.txt|file|user");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE deleted_at_ms IS NOT NULL"), 1);
}

TEST_F(PendingOperationsTest, FolderDeletionMarksTheFolderIndex) {
    // Only the index row is inserted, spelled Docs with the key docs; the delete event below names
    // the folder as Docs.
    testing::insert_row(connection, "local_directories",
                        {{"root_id", root.root_id},
                         {"relative_path", std::string("Docs")},
                         {"path_key", std::string("docs")}});
    coalesce("delete", "Docs", "batch-1", std::nullopt, "directory");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_directories WHERE deleted_at_ms IS NOT NULL"), 1);
    EXPECT_EQ(query_text(connection, "SELECT entity_kind FROM deletion_tombstones"), "directory");
}

TEST_F(PendingOperationsTest, DeleteThenCreateBecomesModifyAndKeepsTheDeletionRecord) {
    // A deletion followed by a new create of the same path means the file came back.
    coalesce("delete", "a.txt", "batch-1");
    coalesce("create", "a.txt", "batch-2");
    const auto row = only_operation();
    EXPECT_EQ(row.kind, "modify");
    EXPECT_EQ(row.stage, "prepare");
    // The row keeps the record of batch-1's deletion, and its tombstone is not removed.
    EXPECT_EQ(row.deletion_batch_id, "batch-1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 1);
}

TEST_F(PendingOperationsTest, CreateThenDeleteLeavesNothing) {
    root.write("a.txt", "x");
    root.index_file(connection, "a.txt");  // as promotion would have written it
    // A create and a delete of the same path cancel out: no operation, no tombstone, and the index
    // row written above is not marked deleted.
    coalesce("create", "a.txt", "batch-1");
    coalesce("delete", "a.txt", "batch-2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE deleted_at_ms IS NOT NULL"), 0);
}

TEST_F(PendingOperationsTest, PausedBatchBlocksAndTheNextEventReleases) {
    // An event of a paused batch makes its operation blocked.
    coalesce("delete", "a.txt", "batch-1", std::nullopt, "file", /*paused=*/true);
    EXPECT_EQ(only_operation().status, "blocked");
    // Earlier failures on the row, to show what the next event resets.
    connection.exec("UPDATE sync_operations SET attempts = 8, last_error = 'old failure'");
    // The next event, not paused, releases the row to pending and clears both attempts and
    // last_error.
    coalesce("create", "a.txt", "batch-2");
    const auto row = only_operation();
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE last_error IS NULL"), 1);
}

TEST_F(PendingOperationsTest, CaseOnlyRenameMergesAndTakesTheNewSpelling) {
    // The two spellings merge into one row, and the row takes the spelling of the latest event.
    coalesce("create", "Report.txt");
    coalesce("modify", "REPORT.txt");
    EXPECT_EQ(only_operation().relative_path, "REPORT.txt");
}

TEST_F(PendingOperationsTest, CompletedOperationIsHistory) {
    coalesce("create", "a.txt");
    // A completed operation takes no more merges: the next event of the path starts a second row.
    connection.exec("UPDATE sync_operations SET status = 'completed', stage = 'captured'");
    coalesce("modify", "a.txt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 2);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_operations WHERE status = 'pending' AND operation_kind = 'modify'"),
        1);
}

// A deletion and its tombstone land together: when the tombstone cannot be written, neither does the
// operation, nor the index mark.
TEST_F(PendingOperationsTest, DeletionWithoutItsTombstoneIsNeverWritten) {
    root.write("a.txt", "x");
    root.index_file(connection, "a.txt");
    // The temporary trigger makes every tombstone insert fail with the message 'disk full'.
    connection.exec(
        "CREATE TEMP TRIGGER refuse_tombstones BEFORE INSERT ON deletion_tombstones "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The failed deletion is rolled back whole: no operation row and no deleted mark on the index
    // row.
    EXPECT_THROW(coalesce("delete", "a.txt"), database::Error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE deleted_at_ms IS NOT NULL"), 0);

    coalesce("modify", "a.txt");  // a live modify, then a deletion that fails on the tombstone again
    EXPECT_THROW(coalesce("delete", "a.txt"), database::Error);
    // The live modify is left as it was, so the failed merge did not half change it.
    EXPECT_EQ(only_operation().kind, "modify");

    // Once the trigger is gone the same deletion goes through, with its one tombstone.
    connection.exec("DROP TRIGGER refuse_tombstones");
    coalesce("delete", "a.txt");
    EXPECT_EQ(only_operation().kind, "delete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 1);
}

}  // namespace
}  // namespace pelmar
