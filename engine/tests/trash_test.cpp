/*
 * Tests the trash layer: resolving relative paths under a sync root, resolving stored paths inside
 * the trash items folder, protected copies, moves into per-record folders, and expiry. Most tests
 * build a CaptureRoot, open its database, write files through it, and then check both the
 * filesystem and the sync_trash_records, trash_events and trash_policies tables. A file that is
 * already gone can only be trashed through its protected copy, so protect_file has to run before
 * move_to_trash for that case. Purge and expiry take the database path rather than the open
 * connection, so rows they must see have to be committed first.
 */
#include "engine/history/trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture_fixture.h"
#include "engine/support/uuid.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using testing::CaptureRoot;
using testing::query_int;
using testing::query_text;
using testing::read_file;
using trash::TrashError;

// 30 × 86,400,000 = 2,592,000,000 ms. A move must set expires_at_ms to exactly moved_at_ms plus
// this, and records inserted this far ahead stay clear of any expiry cutoff.
constexpr std::int64_t thirty_days_ms = 30LL * 86'400'000;

// Returns the TrashError message, or an empty string when the call throws nothing, so comparing
// against an expected message fails in that case. Other exception types propagate and fail the
// test.
std::string error_of(auto&& call) {
    try {
        call();
    } catch (const TrashError& error) {
        return error.what();
    }
    return "";
}

// Inserts an active record as the sync core library or an earlier move left it.
void insert_record(database::Connection& connection, const std::string& id,
                   const std::optional<std::string>& trash_path, std::int64_t expires_at_ms,
                   const std::optional<std::string>& restored_relative_path = std::nullopt) {
    // ?1 fills both id and item_id. The root is 'r1', the version is 1, the status is 'active' and
    // moved_at_ms is 0, so expires_at_ms alone decides when expiry picks the row up.
    connection
        .prepare(
            "INSERT INTO sync_trash_records (id, root_id, item_id, version, original_relative_path, "
            "trash_path, "
            "moved_at_ms, status, expires_at_ms, restored_relative_path) "
            "VALUES (?1, 'r1', ?1, 1, 'x.txt', ?2, 0, 'active', ?3, ?4)")
        .bind(1, id)
        .bind(2, trash_path)
        .bind(3, expires_at_ms)
        .bind(4, restored_relative_path)
        .run();
}

// Every field is fixed apart from item, path and kind. Two calls with the same item_id share
// version 2, which is what makes the repeated move in the move test hit the existing record.
trash::TrashMoveRequest request_for(const CaptureRoot& root, std::string item_id, std::string path,
                                    std::string entity_kind = "file") {
    trash::TrashMoveRequest request;
    request.root_id = root.root_id;
    request.item_id = std::move(item_id);
    request.entity_kind = std::move(entity_kind);
    request.original_relative_path = std::move(path);
    request.deleted_by_device_id = root.device_id;
    request.deletion_source = "user";
    request.version = 2;
    request.size_bytes = 5;
    request.content_hash = "h";
    request.deletion_batch_id = "batch-1";
    return request;
}

// A backslash splits segments ("a\con.txt" becomes a/con.txt) and "." segments drop out, while
// colons are kept as part of the name.
TEST(TrashPathTest, ItemsOfThisDeviceResolveInsideTheRootOutsideTheTrash) {
    const fs::path root = "/data/root";
    // Names another device could not hold still resolve: such a file exists here and may be deleted.
    EXPECT_EQ(trash::resolve_under_root(root, "a\\con.txt"), root / "a" / "con.txt");
    EXPECT_EQ(trash::resolve_under_root(root, "a/./b:c"), root / "a" / "b:c");
    // ".Pelmar-Trash" differs in case from the on-disk ".pelmar-trash" folder and is still
    // refused, so the reserved name must be matched without regard to case.
    const std::pair<const char*, const char*> refused[] = {
        {"../a", "relative path escapes the sync root"},
        {"a/.Pelmar-Trash/x", "reserved trash path"},
        {"", "invalid relative path"},
    };
    for (const auto& [input, message] : refused) {
        try {
            trash::resolve_under_root(root, input);
            ADD_FAILURE() << input << " was accepted";
        } catch (const TrashError& error) {
            EXPECT_EQ(error.kind(), TrashError::Kind::message);
            EXPECT_STREQ(error.what(), message) << input;
        }
    }
}

// Only absolute paths that, once normalized and with links followed, lie strictly below items are
// accepted. items itself and relative paths are refused.
TEST(TrashPathTest, StoredTrashPathMustStayInsideTheItemsFolder) {
    CaptureRoot root;
    const fs::path items = root.root() / ".pelmar-trash" / "items";
    fs::create_directories(items / "rec");
    fs::create_directories(root.temp("outside"));
    // A directory link placed inside items that points to a folder outside the root checks that
    // resolution follows links instead of judging only the path text.
    fs::create_directory_symlink(root.temp("outside"), items / "linked");

    EXPECT_EQ(trash::resolve_stored_trash_path(root.root(), (items / "rec" / "a.txt").string()),
              items / "rec" / "a.txt");
    EXPECT_EQ(trash::resolve_stored_trash_path(root.root(), (items / "rec" / "." / "a.txt").string()),
              items / "rec" / "a.txt");
    const std::vector<std::string> refused = {
        (items / "rec" / ".." / ".." / ".." / "victim").string(),  // climbs out after the prefix
        (root.root() / "a.txt").string(),
        items.string(),  // the whole trash
        "relative/.pelmar-trash/items/rec/a.txt",
        (items / "linked" / "a.txt").string(),  // a link inside the trash that leads out of it
    };
    for (const auto& stored : refused) {
        EXPECT_EQ(error_of([&] { trash::resolve_stored_trash_path(root.root(), stored); }),
                  "invalid trash storage path")
            << stored;
    }
}

// The copy at trash_path_for(root, item) must be a real copy of the bytes, because the later
// append changes the original in place.
TEST(TrashProtectTest, ProtectedCopyKeepsItsContentWhenTheFileIsWrittenInPlace) {
    CaptureRoot root;
    const fs::path file = root.write("doc.txt", "first");
    trash::protect_file(root.root(), "item-1", file);
    const fs::path copy = trash::trash_path_for(root.root(), "item-1");
    ASSERT_EQ(read_file(copy), "first");

    root.append("doc.txt", " and more");  // same inode: a hard link would change with it
    EXPECT_EQ(read_file(copy), "first");

    trash::protect_file(root.root(), "item-1", file);  // refreshing replaces the copy
    EXPECT_EQ(read_file(copy), "first and more");
    // Only the copy remains in its folder after a refresh.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator{}), 1)
        << "no temporary file is left beside the copy";
}

// A missing path or a directory is skipped silently and the trash folder is not even created. Ids
// that are empty, contain a separator or climb with ".." are refused before anything is written.
TEST(TrashProtectTest, NothingToProtectAndIdsThatCannotNameACopy) {
    CaptureRoot root;
    trash::protect_file(root.root(), "item-1", root.root() / "missing.txt");
    fs::create_directories(root.root() / "folder");
    trash::protect_file(root.root(), "item-1", root.root() / "folder");
    EXPECT_FALSE(fs::exists(root.root() / ".pelmar-trash"));

    const fs::path file = root.write("doc.txt", "x");
    for (const std::string id : {"../../escape", "..", "a/b", ""}) {
        EXPECT_EQ(error_of([&] { trash::protect_file(root.root(), id, file); }), "invalid protection path")
            << id;
    }
    // The "../../escape" id must not have created anything next to the root.
    EXPECT_FALSE(fs::exists(root.temp("escape")));
}

TEST(TrashMoveTest, DeletedFileMovesIntoItsRecordFolderOnce) {
    CaptureRoot root;
    auto connection = root.open();
    root.write("a/b/report.txt", "report");
    trash::protect_file(root.root(), "item-1", root.root() / "a/b/report.txt");

    const std::int64_t before = database::now_ms();
    const std::string id = trash::move_to_trash(connection, request_for(root, "item-1", "a/b/report.txt"));

    const fs::path trashed = root.root() / ".pelmar-trash" / "items" / id / "report.txt";
    EXPECT_EQ(read_file(trashed), "report");
    EXPECT_FALSE(fs::exists(root.root() / "a/b/report.txt"));
    EXPECT_FALSE(fs::exists(trash::trash_path_for(root.root(), "item-1")))
        << "the protected copy goes with it";

    auto row = connection.prepare(
        "SELECT status, trash_path, moved_at_ms, expires_at_ms, deleted_by_device_id, deletion_batch_id, "
        "version "
        "FROM sync_trash_records WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "active");
    EXPECT_EQ(row.text(1), trashed.string());
    EXPECT_GE(row.int64(2), before);
    // expires_at_ms is derived from moved_at_ms, not from the clock value read before the call.
    EXPECT_EQ(row.int64(3), row.int64(2) + thirty_days_ms);
    EXPECT_EQ(row.text(4), "dev-A");
    EXPECT_EQ(row.text(5), "batch-1");
    EXPECT_EQ(row.int64(6), 2);
    // Exactly one "deleted" event is written, attributed to the deleting device with empty
    // details.
    EXPECT_EQ(query_text(connection,
                         "SELECT action || '/' || actor_device_id || '/' || details_json FROM trash_events "
                         "WHERE trash_record_id = '" +
                             id + "'"),
              "deleted/dev-A/{}");
    // The first move also leaves one policy row for the root.
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM trash_policies WHERE root_id = 'r1'"), 1);

    // The same item version again: the first record, nothing moved, nothing recorded.
    root.write("a/b/report.txt", "recreated");
    EXPECT_EQ(trash::move_to_trash(connection, request_for(root, "item-1", "a/b/report.txt")), id);
    EXPECT_EQ(read_file(root.root() / "a/b/report.txt"), "recreated");
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sync_trash_records"), 1);
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM trash_events"), 1);
}

// The original file is removed before the move, so the only content left to trash is the protected
// copy.
TEST(TrashMoveTest, GoneItemsTrashTheirProtectedCopyOrNothing) {
    CaptureRoot root;
    auto connection = root.open();
    const fs::path file = root.write("gone.txt", "kept content");
    trash::protect_file(root.root(), "file-item", file);
    fs::remove(file);

    const std::string file_record =
        trash::move_to_trash(connection, request_for(root, "file-item", "gone.txt"));
    EXPECT_EQ(read_file(root.root() / ".pelmar-trash/items" / file_record / "gone.txt"), "kept content");
    EXPECT_FALSE(fs::exists(trash::trash_path_for(root.root(), "file-item")));

    // A directory carries no content, so its record is kept with a NULL trash_path.
    const std::string folder_record =
        trash::move_to_trash(connection, request_for(root, "folder-item", "photos/2020", "directory"));
    EXPECT_EQ(query_int(connection, "SELECT trash_path IS NULL FROM sync_trash_records WHERE id = '" +
                                        folder_record + "'"),
              1);
    // Purging a record that has no stored content still counts as completed and marks it purged.
    const auto counts = trash::purge_record(root.database_path(), root.root_id, {folder_record}, "expired");
    EXPECT_EQ(counts.completed, 1u);
    EXPECT_EQ(
        query_text(connection, "SELECT status FROM sync_trash_records WHERE id = '" + folder_record + "'"),
        "purged");
}

// The "linked" folder inside the root is a link to a folder outside it. The move must leave the
// outside file alone and record no trash content.
TEST(TrashMoveTest, DoesNotFollowALinkedFolderOutOfTheRoot) {
    CaptureRoot root;
    auto connection = root.open();
    fs::create_directories(root.temp("elsewhere"));
    const fs::path outside = root.temp("elsewhere") / "precious.txt";
    { std::ofstream(outside) << "not ours"; }
    fs::create_directory_symlink(root.temp("elsewhere"), root.root() / "linked");

    const std::string id =
        trash::move_to_trash(connection, request_for(root, "item-1", "linked/precious.txt"));
    EXPECT_EQ(read_file(outside), "not ours");
    EXPECT_EQ(
        query_int(connection, "SELECT trash_path IS NULL FROM sync_trash_records WHERE id = '" + id + "'"),
        1);
}

// Both the escaping path and the unknown root id are refused before any file is moved or any
// record is written.
TEST(TrashMoveTest, RefusesBadPathsAndUnknownRootsBeforeMovingAnything) {
    CaptureRoot root;
    auto connection = root.open();
    root.write("keep.txt", "x");
    EXPECT_EQ(error_of([&] { trash::move_to_trash(connection, request_for(root, "i", "../keep.txt")); }),
              "relative path escapes the sync root");
    auto unknown = request_for(root, "i", "keep.txt");
    unknown.root_id = "nope";
    EXPECT_EQ(error_of([&] { trash::move_to_trash(connection, unknown); }), "sync root was not found");
    EXPECT_TRUE(fs::exists(root.root() / "keep.txt"));
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sync_trash_records"), 0);
}

// 600 records expired at now - 600,000 + i, so rec-1000 expired first. Numbering from 1000 keeps
// every id at four digits, so comparing id < 'rec-1512' as text matches expiry order. The extra
// "not-yet" record is not due for thirty days.
TEST(TrashExpiryTest, PurgesTheEarliestExpired512PerCall) {
    CaptureRoot root;
    auto connection = root.open();
    const std::int64_t now = database::now_ms();
    const fs::path items = root.root() / ".pelmar-trash" / "items";
    {
        // Expiry opens its own connection by path, so these rows must be committed before it runs.
        database::Transaction transaction(connection);
        for (int i = 0; i < 600; ++i) {
            const std::string id = "rec-" + std::to_string(1000 + i);
            const fs::path content = items / id / "f.txt";
            fs::create_directories(content.parent_path());
            std::ofstream(content) << i;
            insert_record(connection, id, content.string(), now - 600'000 + i);
        }
        insert_record(connection, "not-yet", std::nullopt, now + thirty_days_ms);
        transaction.commit();
    }

    // Each call handles at most 512 due records, oldest expiry first.
    const auto first = trash::expire_trash(root.database_path(), root.root_id);
    EXPECT_EQ(first.requested, 512u);
    EXPECT_EQ(first.completed, 512u);
    EXPECT_EQ(first.failed, 0u);
    EXPECT_EQ(
        query_int(connection,
                  "SELECT COUNT(*) FROM sync_trash_records WHERE status = 'purged' AND id < 'rec-1512'"),
        512)
        << "the ones that expired first";
    EXPECT_FALSE(fs::exists(items / "rec-1000" / "f.txt"));
    EXPECT_TRUE(fs::exists(items / "rec-1512" / "f.txt"));
    EXPECT_EQ(query_int(connection,
                        "SELECT COUNT(*) FROM trash_events WHERE action = 'expired' AND actor_device_id "
                        "IS NULL"),
              512);
    // A purged row must have its trash_path cleared and purged_at_ms set.
    EXPECT_EQ(query_int(connection,
                        "SELECT COUNT(*) FROM sync_trash_records WHERE status = 'purged' AND "
                        "(trash_path IS NOT NULL OR purged_at_ms IS NULL)"),
              0);

    const auto second = trash::expire_trash(root.database_path(), root.root_id);
    // 600 due − 512 already purged = 88 left for the second call, while the not-yet record stays
    // active.
    EXPECT_EQ(second.completed, 88u);
    EXPECT_EQ(query_text(connection, "SELECT status FROM sync_trash_records WHERE id = 'not-yet'"), "active");
}

// The stored path starts with the items prefix and then climbs three levels to a real folder
// inside the root.
TEST(TrashExpiryTest, PurgeNeverDeletesOutsideTheTrash) {
    CaptureRoot root;
    auto connection = root.open();
    const fs::path victim = root.root() / "victim";
    fs::create_directories(victim);
    root.write("victim/data.txt", "must survive");
    const fs::path escaping = root.root() / ".pelmar-trash" / "items" / "rec" / ".." / ".." / ".." / "victim";
    insert_record(connection, "bad", escaping.string(), 0);

    // With the escaping record in the batch, the whole call throws, and the victim and the
    // record's status stay untouched.
    EXPECT_EQ(error_of([&] {
                  trash::purge_record(root.database_path(), root.root_id, {"missing", "bad"}, "expired");
              }),
              "invalid trash storage path");
    EXPECT_EQ(read_file(victim / "data.txt"), "must survive");
    EXPECT_EQ(query_text(connection, "SELECT status FROM sync_trash_records WHERE id = 'bad'"), "active");

    // An unknown id on its own is counted as failed instead of throwing.
    const auto counts = trash::purge_record(root.database_path(), root.root_id, {"missing"}, "expired");
    EXPECT_EQ(counts.requested, 1u);
    EXPECT_EQ(counts.failed, 1u);
}

// Both records expire thirty days out, so only restore recovery can change their status here.
TEST(TrashExpiryTest, FinishedRestoresAreRecovered) {
    CaptureRoot root;
    auto connection = root.open();
    const fs::path items = root.root() / ".pelmar-trash" / "items";
    // Finished: content gone from the trash, restored file present.
    root.write("restored/a.txt", "back");
    insert_record(connection, "done", (items / "done" / "a.txt").string(),
                  database::now_ms() + thirty_days_ms, "restored/a.txt");
    // Not finished: the content is still in the trash.
    fs::create_directories(items / "midway");
    std::ofstream(items / "midway" / "b.txt") << "b";
    root.write("restored/b.txt", "partial");
    insert_record(connection, "midway", (items / "midway" / "b.txt").string(),
                  database::now_ms() + thirty_days_ms, "restored/b.txt");

    trash::expire_trash(root.database_path(), root.root_id);
    EXPECT_EQ(query_text(connection, "SELECT status FROM sync_trash_records WHERE id = 'done'"), "restored");
    EXPECT_GT(query_int(connection, "SELECT restored_at_ms FROM sync_trash_records WHERE id = 'done'"), 0);
    EXPECT_EQ(query_text(connection, "SELECT action FROM trash_events WHERE trash_record_id = 'done'"),
              "restore_recovered");
    EXPECT_EQ(query_text(connection, "SELECT status FROM sync_trash_records WHERE id = 'midway'"), "active");
}

}  // namespace
}  // namespace pelmar
