// Change events: records from notifications, temporary names, coalescing of a batch, the mass-change
// verdict, and the recording of a batch with its engine markers, on a real index file.
#include "engine/capture/change_events.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/blake3/blake3.h"
#include "engine/index/database.h"
#include "support/capture_fixture.h"
#include "support/index_fixture.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using testing::CaptureRoot;
using testing::query_int;
using testing::query_text;
using watcher::EntityKind;
using watcher::EventKind;
using watcher::FileEventRecord;

// Builds one watcher record for a case. old_path is set only when given, and an empty raw falls
// back to the kind's own word, so merged raw kinds in the expectations read like "create+modify".
FileEventRecord record(EventKind kind, const std::string& path,
                       std::optional<std::string> old_path = std::nullopt,
                       EntityKind entity = EntityKind::file, std::string raw = "") {
    FileEventRecord r;
    r.kind = kind;
    r.path = path;
    if (old_path) {
        r.old_path = fs::path(*old_path);
    }
    r.entity = entity;
    r.raw_kind = raw.empty() ? std::string(watcher::event_kind_word(kind)) : raw;
    return r;
}

// Each pair is a path and whether is_temporary_file_name must call it temporary. The cases show
// that only the last component is judged ("/r/a.tmp/x.txt" is not), that suffixes match without
// regard to case ("a.TMP"), that a bare "$" prefix or a "tmp" stem is not enough, and that an
// invalid UTF-8 name is not temporary.
TEST(TemporaryFileNameTest, EditorAndDownloadLeftoversAreTemporary) {
    const std::pair<const char*, bool> cases[] = {
        {"/r/~$report.docx", true}, {"/r/report.docx~", true}, {"/r/a.TMP", true},
        {"/r/a.temp", true},        {"/r/.a.swp", true},       {"/r/video.part", true},
        {"/r/x.crdownload", true},  {"/r/report.docx", false}, {"/r/a.tmp/x.txt", false},
        {"/r/$report", false},      {"/r/tmpfile", false},     {"/r/", false},
        {"/r/a\xff.tmp", false},  // not valid UTF-8
    };
    for (const auto& [path, temporary] : cases) {
        EXPECT_EQ(watcher::is_temporary_file_name(path), temporary) << path;
    }
}

TEST(NotificationRecordsTest, EachNotificationKindGivesItsRecords) {
    testing::TempFolder folder;
    const fs::path file = folder / "f.txt";
    const fs::path dir = folder / "d";
    fs::create_directories(dir);
    std::ofstream(file) << "x";
    // This path is never created, so checking the disk cannot tell what kind of item it was.
    const fs::path gone = folder / "gone";

    using watcher::ModifyKind;
    using watcher::NotifyKind;
    struct Case {
        watcher::NotifyEvent notification;
        std::vector<std::pair<EventKind, fs::path>> expected;
        std::optional<fs::path> old_path;
        EntityKind entity;
    };
    // Per the cases, a create yields one record per path. A removal of a path missing on disk has
    // an unknown entity unless the notification's flag marks a directory. name_to and name_from
    // become a create and a remove. name_both with two or more paths becomes one move from the
    // first path to the second, ignoring any third, while with one path it is only a modify. A
    // data change on a folder keeps the directory entity.
    const Case cases[] = {
        {{NotifyKind::create, ModifyKind::none, false, {file, dir}},
         {{EventKind::create, file}, {EventKind::create, dir}},
         std::nullopt,
         EntityKind::file},
        {{NotifyKind::remove, ModifyKind::none, false, {gone}},
         {{EventKind::remove, gone}},
         std::nullopt,
         EntityKind::unknown},
        {{NotifyKind::remove, ModifyKind::none, true, {gone}},
         {{EventKind::remove, gone}},
         std::nullopt,
         EntityKind::directory},
        {{NotifyKind::modify, ModifyKind::name_to, false, {file}},
         {{EventKind::create, file}},
         std::nullopt,
         EntityKind::file},
        {{NotifyKind::modify, ModifyKind::name_from, false, {gone}},
         {{EventKind::remove, gone}},
         std::nullopt,
         EntityKind::unknown},
        {{NotifyKind::modify, ModifyKind::name_both, false, {gone, file, dir}},
         {{EventKind::move, file}},
         gone,
         EntityKind::file},
        {{NotifyKind::modify, ModifyKind::name_both, false, {file}},
         {{EventKind::modify, file}},
         std::nullopt,
         EntityKind::file},
        {{NotifyKind::modify, ModifyKind::data, false, {dir}},
         {{EventKind::modify, dir}},
         std::nullopt,
         EntityKind::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification.raw_kind());
        const auto records = watcher::records_from_notification(c.notification);
        ASSERT_EQ(records.size(), c.expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kind, c.expected[i].first);
            EXPECT_EQ(records[i].path, c.expected[i].second);
            EXPECT_EQ(records[i].raw_kind, c.notification.raw_kind());
            EXPECT_EQ(records[i].merged_count, 1u);
            // Only a rename's new name may have replaced a file that was there.
            EXPECT_EQ(records[i].may_replace, c.notification.modify == ModifyKind::name_to);
        }
        // old_path and entity are compared on the first record only; in the two-path create, the
        // file comes first.
        EXPECT_EQ(records[0].old_path, c.old_path);
        EXPECT_EQ(records[0].entity, c.entity);
    }
}

// A rename onto the path, as the watcher reports it: a create that may replace an item already there.
FileEventRecord renamed_onto(const std::string& path) {
    // The raw kind "renamed" makes these records visible in merged raw kinds, as in
    // "renamed+delete".
    FileEventRecord r = record(EventKind::create, path, std::nullopt, EntityKind::file, "renamed");
    r.may_replace = true;
    return r;
}

// One expected output record. merged_count is how many input records folded into it, and raw_kind
// is their raw kinds joined with "+".
struct Expected {
    EventKind kind;
    std::string path;
    std::optional<std::string> old_path;
    std::uint32_t merged_count;
    std::string raw_kind;
};

struct CoalesceCase {
    const char* name;
    std::vector<FileEventRecord> input;
    std::vector<Expected> expected;
};

// Takes a fixed array by reference so that the case count N is deduced. Each case is coalesced on
// its own and compared field by field, with old_path compared as an optional path.
template <std::size_t N>
void expect_coalesced(const CoalesceCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = watcher::coalesce_raw_events(c.input);
        ASSERT_EQ(result.size(), c.expected.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].kind, c.expected[i].kind);
            EXPECT_EQ(result[i].path, c.expected[i].path);
            EXPECT_EQ(result[i].old_path, c.expected[i].old_path
                                              ? std::optional(fs::path(*c.expected[i].old_path))
                                              : std::nullopt);
            EXPECT_EQ(result[i].merged_count, c.expected[i].merged_count);
            EXPECT_EQ(result[i].raw_kind, c.expected[i].raw_kind);
        }
    }
}

TEST(CoalesceRawEventsTest, BatchesMergePerPath) {
    // Per these cases, a create then a remove leaves nothing, and a remove then a create is a
    // modify with raw kind "delete+create". Later writes fold into a create. A move from a
    // temporary name becomes a modify of the target with only the move counted, since the
    // temporary file's own records are dropped. Records on temporary names alone, including a move
    // onto one, leave nothing.
    const CoalesceCase cases[] = {
        {"created and deleted", {record(EventKind::create, "/r/a"), record(EventKind::remove, "/r/a")}, {}},
        {"deleted and created",
         {record(EventKind::remove, "/r/a"), record(EventKind::create, "/r/a")},
         {{EventKind::modify, "/r/a", std::nullopt, 2, "delete+create"}}},
        {"created then written",
         {record(EventKind::create, "/r/a"), record(EventKind::modify, "/r/a"),
          record(EventKind::modify, "/r/a")},
         {{EventKind::create, "/r/a", std::nullopt, 3, "create+modify+modify"}}},
        {"save by rename from a temporary file",
         {record(EventKind::create, "/r/report.tmp"), record(EventKind::modify, "/r/report.tmp"),
          record(EventKind::move, "/r/report.docx", "/r/report.tmp")},
         {{EventKind::modify, "/r/report.docx", std::nullopt, 1, "move"}}},
        {"temporary files only",
         {record(EventKind::create, "/r/~$x.docx"), record(EventKind::modify, "/r/a.tmp"),
          record(EventKind::move, "/r/b.part", "/r/b")},
         {}},
        {"case variants of one path",
         {record(EventKind::create, "/r/A.txt"), record(EventKind::modify, "/r/a.TXT")},
         {{EventKind::create, "/r/A.txt", std::nullopt, 2, "create+modify"}}},
        {"moved then written",
         {record(EventKind::move, "/r/b/x", "/r/a/x"), record(EventKind::modify, "/r/b/x")},
         {{EventKind::move, "/r/b/x", "/r/a/x", 2, "move+modify"}}},
        {"a move replaces what came before",
         {record(EventKind::modify, "/r/b"), record(EventKind::move, "/r/b", "/r/a")},
         {{EventKind::move, "/r/b", "/r/a", 1, "move"}}},
        {"a chain of moves stays two records",
         {record(EventKind::move, "/r/B", "/r/A"), record(EventKind::move, "/r/C", "/r/B")},
         {{EventKind::move, "/r/B", "/r/A", 1, "move"}, {EventKind::move, "/r/C", "/r/B", 1, "move"}}},
        {"gone and back keeps nothing of the first",
         {record(EventKind::create, "/r/a"), record(EventKind::remove, "/r/a"),
          record(EventKind::create, "/r/a")},
         {{EventKind::create, "/r/a", std::nullopt, 1, "create"}}},
    };
    // Further rules from these cases: paths differing only in letter case merge under the first
    // spelling, and a write after a move keeps the move. A move replaces earlier records at its
    // target, and chained moves stay separate records. A remove resets the path, so a later create
    // carries a count of 1.
    expect_coalesced(cases);
}

// A user's deletion inside one batch must survive coalescing, whatever came before it on the path: an
// item that stood there before the batch has to be retired, including one known under the old name of a
// move.
TEST(CoalesceRawEventsTest, DeletionsOfItemsThatExistedBeforeTheBatchAreKept) {
    // Here a remove after a renamed-onto create keeps the deletion, since the rename may have
    // replaced an item; only a plain create earlier on the path makes the remove cancel out. A
    // moved-then-deleted item yields a remove at the new path that keeps old_path, plus a plain
    // remove of the old name with count 1 placed after it. When the old name was written first,
    // that remove comes first and folds the write, as in "modify+delete" with count 2.
    const CoalesceCase cases[] = {
        {"renamed onto then deleted",
         {renamed_onto("/r/b"), record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", std::nullopt, 2, "renamed+delete"}}},
        {"renamed onto, written, deleted",
         {renamed_onto("/r/b"), record(EventKind::modify, "/r/b"), record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", std::nullopt, 3, "renamed+modify+delete"}}},
        {"written, renamed onto, deleted",
         {record(EventKind::modify, "/r/b"), renamed_onto("/r/b"), record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", std::nullopt, 3, "modify+renamed+delete"}}},
        {"renamed onto, deleted, written anew",
         {renamed_onto("/r/b"), record(EventKind::remove, "/r/b"), record(EventKind::create, "/r/b")},
         {{EventKind::modify, "/r/b", std::nullopt, 3, "renamed+delete+create"}}},
        {"created, renamed onto, deleted: nothing was there before",
         {record(EventKind::create, "/r/b"), renamed_onto("/r/b"), record(EventKind::remove, "/r/b")},
         {}},
        {"moved then deleted",
         {record(EventKind::move, "/r/b/x", "/r/a/x"), record(EventKind::remove, "/r/b/x")},
         {{EventKind::remove, "/r/b/x", "/r/a/x", 2, "move+delete"},
          {EventKind::remove, "/r/a/x", std::nullopt, 1, "delete"}}},
        {"moved, written, deleted",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::modify, "/r/b"),
          record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", "/r/a", 3, "move+modify+delete"},
          {EventKind::remove, "/r/a", std::nullopt, 1, "delete"}}},
        {"written, moved, deleted",
         {record(EventKind::modify, "/r/a"), record(EventKind::move, "/r/b", "/r/a"),
          record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/a", std::nullopt, 2, "modify+delete"},
          {EventKind::remove, "/r/b", "/r/a", 2, "move+delete"}}},
        {"moved, deleted, the old name written anew",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::remove, "/r/b"),
          record(EventKind::create, "/r/a")},
         {{EventKind::remove, "/r/b", "/r/a", 2, "move+delete"},
          {EventKind::modify, "/r/a", std::nullopt, 2, "delete+create"}}},
        {"a chain of moves then deleted",
         {record(EventKind::move, "/r/B", "/r/A"), record(EventKind::move, "/r/C", "/r/B"),
          record(EventKind::remove, "/r/C")},
         {{EventKind::remove, "/r/B", "/r/A", 2, "move+delete"},
          {EventKind::remove, "/r/C", "/r/B", 2, "move+delete"},
          {EventKind::remove, "/r/A", std::nullopt, 1, "delete"}}},
        {"moved there and back, then deleted",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::move, "/r/a", "/r/b"),
          record(EventKind::remove, "/r/a")},
         {{EventKind::remove, "/r/b", "/r/a", 2, "move+delete"},
          {EventKind::remove, "/r/a", "/r/b", 2, "move+delete"}}},
        // Nothing to retire at the old name in these: the item never existed before the batch, or a new
        // file took the old name over, or the names differ only in letter case.
        {"created, moved, deleted",
         {record(EventKind::create, "/r/a"), record(EventKind::move, "/r/b", "/r/a"),
          record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", "/r/a", 2, "move+delete"}}},
        {"moved, a new file at the old name, moved one deleted",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::create, "/r/a"),
          record(EventKind::remove, "/r/b")},
         {{EventKind::remove, "/r/b", "/r/a", 2, "move+delete"},
          {EventKind::create, "/r/a", std::nullopt, 1, "create"}}},
        {"renamed in letter case then deleted",
         {record(EventKind::move, "/r/a.txt", "/r/A.txt"), record(EventKind::remove, "/r/a.txt")},
         {{EventKind::remove, "/r/a.txt", "/r/A.txt", 2, "move+delete"}}},
    };
    // Chains follow the same rule: each move link becomes its own move+delete remove, and only the
    // first name, A in the chain case, gets a plain remove. Moving there and back leaves one
    // move+delete remove per name and no plain one.
    expect_coalesced(cases);
}

// The plain remove for the old name takes its entity from the move rather than from the unknown
// remove, so a moved folder is retired as a directory.
TEST(CoalesceRawEventsTest, AFolderMovedAndDeletedIsRetiredAsAFolder) {
    const auto result =
        watcher::coalesce_raw_events({record(EventKind::move, "/r/b", "/r/a", EntityKind::directory),
                                      record(EventKind::remove, "/r/b", std::nullopt, EntityKind::unknown)});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1].path, fs::path("/r/a"));
    EXPECT_EQ(result[1].entity, EntityKind::directory);
}

// Per the cases, a later known entity replaces an earlier one on modify+modify, and a later
// unknown keeps the earlier entity. After a remove, the new create's entity stands even when
// unknown. A directory create keeps its entity through a later file modify, and a directory
// survives an unknown remove.
TEST(CoalesceRawEventsTest, EntityFollowsTheLaterRecordUnlessItIsUnknown) {
    const auto merged = [](EventKind first, EntityKind first_entity, EventKind second,
                           EntityKind second_entity) {
        auto result = watcher::coalesce_raw_events({record(first, "/r/a", std::nullopt, first_entity),
                                                    record(second, "/r/a", std::nullopt, second_entity)});
        return result.at(0).entity;
    };
    EXPECT_EQ(merged(EventKind::modify, EntityKind::file, EventKind::modify, EntityKind::directory),
              EntityKind::directory);
    EXPECT_EQ(merged(EventKind::modify, EntityKind::directory, EventKind::modify, EntityKind::unknown),
              EntityKind::directory);
    EXPECT_EQ(merged(EventKind::remove, EntityKind::file, EventKind::create, EntityKind::unknown),
              EntityKind::unknown);
    EXPECT_EQ(merged(EventKind::create, EntityKind::directory, EventKind::modify, EntityKind::file),
              EntityKind::directory);
    EXPECT_EQ(merged(EventKind::modify, EntityKind::directory, EventKind::remove, EntityKind::unknown),
              EntityKind::directory);
}

// With the default policy, per these cases, 100 deletions pause whatever the file count, and below
// that at least a fifth of the root's files does (20 of 100 pause, 19 do not); with no file count
// only the absolute count applies. Modifies and moves count as rapid rewrites: 200 of them pause,
// and that message wins over a mass deletion. mass_change is set whenever the batch holds 100
// records or more, paused or not.
TEST(JudgeBatchTest, PausesOnMassDeletionOrRapidRewrites) {
    // Builds the deletes, then the rewrites (alternating modify and move by index parity), then
    // the creates, each on its own path.
    const auto batch = [](std::size_t deletes, std::size_t rewrites, std::size_t creates) {
        std::vector<FileEventRecord> records;
        for (std::size_t i = 0; i < deletes; ++i) {
            records.push_back(record(EventKind::remove, "/r/d" + std::to_string(i)));
        }
        for (std::size_t i = 0; i < rewrites; ++i) {
            records.push_back(
                record(i % 2 ? EventKind::move : EventKind::modify, "/r/m" + std::to_string(i)));
        }
        for (std::size_t i = 0; i < creates; ++i) {
            records.push_back(record(EventKind::create, "/r/c" + std::to_string(i)));
        }
        return records;
    };
    struct Case {
        const char* name;
        std::vector<FileEventRecord> records;
        std::uint64_t file_count;
        bool paused;
        std::string message;
    };
    const Case cases[] = {
        {"100 of 10,000 deleted", batch(100, 0, 0), 10000, true, "Mass deletion detected: 100 paths"},
        {"99 of 10,000 deleted", batch(99, 0, 0), 10000, false, ""},
        {"30 of 100 deleted", batch(30, 0, 0), 100, true, "Mass deletion detected: 30 paths"},
        {"20 of 100 deleted", batch(20, 0, 0), 100, true, "Mass deletion detected: 20 paths"},
        {"19 of 100 deleted", batch(19, 0, 0), 100, false, ""},
        {"no file count: only the count decides", batch(50, 0, 0), 0, false, ""},
        {"200 of 250 rewrites", batch(0, 200, 50), 10000, true,
         "Possible ransomware activity detected: 200 rapid rewrites"},
        {"199 of 250 rewrites", batch(0, 199, 51), 10000, false, ""},
        {"199 rewrites alone", batch(0, 199, 0), 10000, false, ""},
        {"rapid and mass deletion", batch(40, 200, 0), 100, true,
         "Possible ransomware activity detected: 200 rapid rewrites"},
        {"creations alone", batch(0, 0, 500), 10, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = watcher::judge_batch(c.records, c.file_count, watcher::WatcherPolicy{});
        EXPECT_EQ(verdict.paused, c.paused);
        EXPECT_EQ(verdict.message, c.message);
        EXPECT_EQ(verdict.mass_change, c.records.size() >= 100);
    }

    // With auto_pause_mass_delete off, 150 deletions of 150 files still mark a mass change but do
    // not pause.
    watcher::WatcherPolicy off;
    off.auto_pause_mass_delete = false;
    const auto verdict = watcher::judge_batch(batch(150, 0, 0), 150, off);
    EXPECT_FALSE(verdict.paused);
    EXPECT_TRUE(verdict.mass_change);
}

// A file renamed and then deleted before the root was quiet is retired under both names, but the user
// deleted one file: the guard counts it once, so that deleting one of ten files is not a fifth of them.
TEST(JudgeBatchTest, AMovedItemRemovedWithinTheBatchIsOneDeletion) {
    struct Case {
        const char* name;
        std::vector<FileEventRecord> raw;
        std::uint64_t deletes;
        bool paused;
        std::string message;
    };
    // Per these cases, the plain remove of a moved item's old name is not counted again: a rename
    // then a delete is 1 deletion of 10, below a fifth, and two such files make 2, which pauses. A
    // remove already at the old name before the move counts on its own, so that case also reaches
    // 2.
    const Case cases[] = {
        {"renamed then deleted",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::remove, "/r/b")},
         1,
         false,
         ""},
        {"written, renamed, deleted",
         {record(EventKind::modify, "/r/a"), record(EventKind::move, "/r/b", "/r/a"),
          record(EventKind::remove, "/r/b")},
         1,
         false,
         ""},
        {"renamed twice then deleted",
         {record(EventKind::move, "/r/B", "/r/A"), record(EventKind::move, "/r/C", "/r/B"),
          record(EventKind::remove, "/r/C")},
         1,
         false,
         ""},
        {"two renamed files deleted: a fifth of ten",
         {record(EventKind::move, "/r/b", "/r/a"), record(EventKind::remove, "/r/b"),
          record(EventKind::move, "/r/d", "/r/c"), record(EventKind::remove, "/r/d")},
         2,
         true,
         "Mass deletion detected: 2 paths"},
        {"a deletion already recorded at the old name still counts",
         {record(EventKind::remove, "/r/a"), record(EventKind::move, "/r/b", "/r/a"),
          record(EventKind::remove, "/r/b")},
         2,
         true,
         "Mass deletion detected: 2 paths"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = watcher::coalesce_raw_events(c.raw);
        const auto verdict = watcher::judge_batch(records, 10, watcher::WatcherPolicy{});
        // verdict.events counts every coalesced record, including the old-name removes that
        // deletes leaves out.
        EXPECT_EQ(verdict.events, records.size());
        EXPECT_EQ(verdict.deletes, c.deletes);
        EXPECT_EQ(verdict.paused, c.paused);
        EXPECT_EQ(verdict.message, c.message);
    }
}

// Recording batches on a real index: root "r1" with its watcher state row.
class PersistBatchTest : public ::testing::Test {
  protected:
    // The index is opened from the CaptureRoot. The watcher_state row holds the pause and
    // reconcile fields, and a file count of 10,000 keeps small deletion batches below a fifth of
    // the root.
    PersistBatchTest() : connection(root.open()) {
        testing::insert_row(connection, "watcher_state",
                            {{"root_id", root.root_id}, {"status", std::string("running")}});
        connection.exec("UPDATE sync_roots SET file_count = 10000");
    }

    // Records carry absolute paths, and persist_event_batch makes them relative to the root passed
    // to it.
    std::string abs(const std::string& relative) const { return (root.root() / relative).string(); }

    void persist(const std::vector<FileEventRecord>& records, watcher::WatcherPolicy policy = {}) {
        watcher::persist_event_batch(connection, root.root_id, root.root(), policy, records);
    }

    // Inserts an engine marker for a path key; expected_kind and the expiry decide which later
    // events it may claim.
    void add_marker(const std::string& id, const std::string& path_key, const std::string& kind,
                    std::int64_t created_at_ms, std::int64_t expires_at_ms) {
        testing::insert_row(connection, "engine_change_markers",
                            {{"id", id},
                             {"root_id", root.root_id},
                             {"path_key", path_key},
                             {"expected_kind", kind},
                             {"created_at_ms", created_at_ms},
                             {"expires_at_ms", expires_at_ms}});
    }

    std::int64_t count(const std::string& sql) { return query_int(connection, sql); }
    std::string text(const std::string& sql) { return query_text(connection, sql); }

    // Declared before connection, which the constructor opens from it; members are initialized in
    // declaration order.
    CaptureRoot root;
    database::Connection connection;
};

TEST_F(PersistBatchTest, RecordsEventsBatchAndOperations) {
    const auto before = database::now_ms();
    // A create for a folder and for a file in it; the file's raw kind is stored verbatim.
    persist({record(EventKind::create, abs("Docs/Ä.txt"), std::nullopt, EntityKind::file,
                    "Create(File)+Modify(Data)"),
             record(EventKind::create, abs("Docs"), std::nullopt, EntityKind::directory, "Create(Folder)")});

    // The stored path keeps its case while path_key lower-cases all of it, including Ä; with no
    // marker the source is user.
    EXPECT_EQ(
        text("SELECT event_kind || '|' || relative_path || '|' || path_key || '|' || entity_kind || '|' || "
             "source || '|' || raw_kind FROM file_events ORDER BY id LIMIT 1"),
        "create|Docs/Ä.txt|docs/ä.txt|file|user|Create(File)+Modify(Data)");
    EXPECT_EQ(
        text(
            "SELECT event_count || '|' || delete_count || '|' || is_mass_change || '|' || mass_delete_paused "
            "FROM change_batches"),
        "2|0|0|0");
    // The folder's operation is at stage ready and the file's at prepare.
    EXPECT_EQ(text("SELECT group_concat(path_key || ':' || stage, ',') FROM "
                   "(SELECT path_key, stage FROM sync_operations ORDER BY path_key)"),
              "docs:ready,docs/ä.txt:prepare");
    EXPECT_GE(count("SELECT last_event_at_ms FROM watcher_state"), before);
}

TEST_F(PersistBatchTest, RootOutsidePathsAndReservedFoldersAreSkippedButCounted) {
    persist({record(EventKind::remove, root.root().string()), record(EventKind::create, "/elsewhere/x.txt"),
             record(EventKind::create, abs(".pelmar-trash/items/x")),
             record(EventKind::create, abs(".PELMAR-HISTORY")), record(EventKind::create, abs("kept.txt"))});
    EXPECT_EQ(count("SELECT event_count FROM change_batches"), 5);
    EXPECT_EQ(text("SELECT group_concat(relative_path) FROM file_events"), "kept.txt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 1);
}

// The trash moving protected copies around is the engine's own work: however many deletions it shows
// in the reserved folders, they do not pause the root.
TEST_F(PersistBatchTest, DeletionsInsideReservedFoldersDoNotPause) {
    // With only 10 files, 151 deletions would pause many times over if the reserved ones counted
    // toward the verdict.
    connection.exec("UPDATE sync_roots SET file_count = 10");
    std::vector<FileEventRecord> records{record(EventKind::remove, abs("real.txt"))};
    for (int i = 0; i < 150; ++i) {
        records.push_back(
            record(EventKind::remove, abs(".pelmar-trash/.protection/item-" + std::to_string(i))));
    }
    persist(records);
    // delete_count still counts all 151 records; only the pause decision leaves the reserved ones
    // out.
    EXPECT_EQ(
        text("SELECT event_count || '|' || delete_count || '|' || mass_delete_paused FROM change_batches"),
        "151|151|0");
    EXPECT_EQ(text("SELECT status || '|' || mass_delete_paused FROM watcher_state"), "running|0");
    // The delete operation for real.txt stays pending rather than blocked.
    EXPECT_EQ(text("SELECT status FROM sync_operations"), "pending");
}

TEST_F(PersistBatchTest, MassDeletionPausesTheRootAndBlocksItsOperations) {
    std::vector<FileEventRecord> records;
    // 100 deletions reach the absolute threshold at 10,000 files.
    for (int i = 0; i < 100; ++i) {
        records.push_back(record(EventKind::remove, abs("f" + std::to_string(i))));
    }
    persist(records);
    // A pause writes the status and message to watcher_state and the status to sync_roots. Every
    // delete operation is blocked, gets a tombstone and points to the pausing batch through
    // deletion_batch_id.
    EXPECT_EQ(text("SELECT status || '|' || mass_delete_paused || '|' || last_error FROM watcher_state"),
              "paused_mass_delete|1|Mass deletion detected: 100 paths");
    EXPECT_EQ(text("SELECT status FROM sync_roots"), "paused_mass_delete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked'"), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 100);
    const std::string batch = text("SELECT id FROM change_batches WHERE mass_delete_paused = 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE deletion_batch_id = '" + batch + "'"), 100);
}

// Both names of a renamed and deleted file are recorded and retired, but as one deletion of the root's
// ten files; the batch row still counts every delete record.
TEST_F(PersistBatchTest, ARenamedFileDeletedInOneBatchIsOneDeletion) {
    connection.exec("UPDATE sync_roots SET file_count = 10");
    // The raw records are coalesced first, giving a remove of b.txt that keeps old_path a.txt and
    // a plain remove of a.txt.
    persist(watcher::coalesce_raw_events(
        {record(EventKind::move, abs("b.txt"), abs("a.txt")), record(EventKind::remove, abs("b.txt"))}));
    // Both delete records count in the batch row, yet at 10 files the root stays running, so the
    // pause check counts them as one deletion.
    EXPECT_EQ(
        text("SELECT event_count || '|' || delete_count || '|' || mass_delete_paused FROM change_batches"),
        "2|2|0");
    EXPECT_EQ(text("SELECT status || '|' || mass_delete_paused FROM watcher_state"), "running|0");
    // Each name gets its own pending delete operation, so the item is retired under whichever name
    // the index knew.
    EXPECT_EQ(text("SELECT group_concat(path_key || ':' || operation_kind || ':' || status) FROM "
                   "(SELECT * FROM sync_operations ORDER BY path_key)"),
              "a.txt:delete:pending,b.txt:delete:pending");
}

// Markers for m.txt: newer-any accepts any kind, older-create accepts creates, and other-kind
// expects a delete, so it never matches a create or a modify. The fourth marker is for another
// path and has already expired.
TEST_F(PersistBatchTest, OldestMatchingMarkerMakesTheEventTheEngines) {
    const auto now = database::now_ms();
    add_marker("newer-any", "m.txt", "any", now - 10, now + 60000);
    add_marker("older-create", "m.txt", "create", now - 20, now + 60000);
    add_marker("other-kind", "m.txt", "delete", now - 30, now + 60000);
    add_marker("expired", "x.txt", "any", now - 40, now - 1000);

    // M.txt matches key m.txt. Both newer-any and older-create match a create, and the older one
    // is consumed, so creation time decides over how specific the kind is.
    persist({record(EventKind::create, abs("M.txt"))});
    // The expired marker is removed too, although it matched no event.
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM engine_change_markers ORDER BY id)"),
              "newer-any,other-kind");
    EXPECT_EQ(text("SELECT source FROM file_events"), "engine");
    EXPECT_EQ(text("SELECT source FROM sync_operations"), "engine");

    // A modify finds only newer-any, since other-kind expects a delete. Once newer-any is
    // consumed, the third event has no marker and is the user's.
    persist({record(EventKind::modify, abs("m.txt"))});
    EXPECT_EQ(text("SELECT group_concat(id) FROM engine_change_markers"), "other-kind");
    persist({record(EventKind::modify, abs("m.txt"))});
    EXPECT_EQ(text("SELECT group_concat(source) FROM (SELECT source FROM file_events ORDER BY id)"),
              "engine,engine,user");
}

// A marker that keeps what the engine placed answers only its own write: the user's edit, replacement
// or removal of the file while the marker lasts is the user's change.
TEST_F(PersistBatchTest, AMarkerKeepingWhatWasPlacedAnswersOnlyThatFile) {
    const auto now = database::now_ms();
    const fs::path placed = root.root() / "p.txt";
    struct stat info {};
    // Adds a marker that also records the size, the modification time in milliseconds and the
    // content hash of what the engine placed.
    const auto add_placed_marker = [&](const std::string& id, std::int64_t size, std::int64_t time,
                                       const std::string& hash) {
        add_marker(id, "p.txt", "any", now, now + 120000);
        connection.prepare(
                "UPDATE engine_change_markers SET expected_size_bytes = ?1, expected_modified_at_ms = ?2, "
                "expected_content_hash = ?3 WHERE id = ?4")
            .bind(1, size)
            .bind(2, time)
            .bind(3, hash)
            .bind(4, id)
            .run();
    };
    const std::string hash = blake3::hash_hex("placed");
    struct Case {
        std::string name;
        std::function<void()> change;
        EventKind kind;
        std::string source;
    };
    // Per these cases, an event is the engine's only while the file still matches the marker. The
    // untouched file, and one whose time changed but not its content, are claimed. An edit of the
    // same 6 bytes' length, an edit of another length, or a removal is the user's change.
    const std::vector<Case> cases = {
        {"the placed file itself", [] {}, EventKind::create, "engine"},
        {"the placed content with another time (copied over itself)",
         [&] {
             fs::last_write_time(placed, fs::last_write_time(placed) + std::chrono::seconds(5));
         },
         EventKind::modify, "engine"},
        {"an edit of the same length", [&] { std::ofstream(placed) << "edited"; }, EventKind::modify, "user"},
        {"an edit of another length", [&] { std::ofstream(placed) << "edited, longer"; }, EventKind::modify,
         "user"},
        {"the file removed", [&] { fs::remove(placed); }, EventKind::remove, "user"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts with no markers or events and a freshly written file, whose marker then
        // records its real size, time and hash.
        connection.exec("DELETE FROM engine_change_markers; DELETE FROM file_events");
        std::ofstream(placed) << "placed";
        fs::last_write_time(placed, fs::file_time_type::clock::now());
        ASSERT_EQ(::lstat(placed.c_str(), &info), 0);
        // The time is taken from lstat in milliseconds: 12 s and 345,678,901 ns give 12,345.
        const std::int64_t time =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
        add_placed_marker("placed", 6, time, hash);
        each.change();
        persist({record(each.kind, abs("p.txt"))});
        EXPECT_EQ(text("SELECT source FROM file_events"), each.source);
        // A claimed marker is consumed, and an unclaimed one stays.
        EXPECT_EQ(count("SELECT COUNT(*) FROM engine_change_markers"), each.source == "engine" ? 0 : 1);
    }
}

TEST_F(PersistBatchTest, FolderMoveMarksTheOldFolderAndAsksForAReconcile) {
    testing::insert_row(connection, "local_directories",
                        {{"root_id", root.root_id},
                         {"relative_path", std::string("Docs")},
                         {"path_key", std::string("docs")}});
    // A reconcile time far in the future, so that the check below can see persist move it to the
    // present.
    connection.exec("UPDATE watcher_state SET next_reconcile_at_ms = 9000000000000");
    const auto before = database::now_ms();
    // A folder moved from Docs to Archive/Docs.
    persist({record(EventKind::move, abs("Archive/Docs"), abs("Docs"), EntityKind::directory)});

    // The old folder's directory row is marked deleted and the reconcile time moved to now or
    // earlier. The move itself is one event and one ready move operation keyed by the new path.
    EXPECT_GE(count("SELECT deleted_at_ms FROM local_directories WHERE path_key = 'docs'"), before);
    EXPECT_LE(count("SELECT next_reconcile_at_ms FROM watcher_state"), database::now_ms());
    EXPECT_EQ(text("SELECT event_kind || '|' || old_relative_path || '|' || relative_path FROM file_events"),
              "move|Docs|Archive/Docs");
    EXPECT_EQ(text("SELECT operation_kind || '|' || path_key || '|' || stage FROM sync_operations"),
              "move|archive/docs|ready");
}

TEST_F(PersistBatchTest, UnknownEntityIsAFolderWhenTheIndexKnowsOne) {
    // The index's row for "old" is already marked deleted, yet it still makes an unknown-entity
    // remove a directory; gone.txt, unknown to the index, defaults to file.
    testing::insert_row(connection, "local_directories",
                        {{"root_id", root.root_id},
                         {"relative_path", std::string("old")},
                         {"path_key", std::string("old")},
                         {"deleted_at_ms", std::int64_t{5}}});
    persist({record(EventKind::remove, abs("old"), std::nullopt, EntityKind::unknown),
             record(EventKind::remove, abs("gone.txt"), std::nullopt, EntityKind::unknown)});
    EXPECT_EQ(text("SELECT group_concat(path_key || ':' || entity_kind) FROM "
                   "(SELECT path_key, entity_kind FROM file_events ORDER BY id)"),
              "old:directory,gone.txt:file");
}

// A batch lands whole or not at all: a failure on the third event leaves no event, batch, operation,
// tombstone, pause or consumed marker behind, so the batch can be recorded again.
TEST_F(PersistBatchTest, FailureMidwayWritesNothingOfTheBatch) {
    const auto now = database::now_ms();
    add_marker("m1", "a.txt", "any", now, now + 60000);
    // A temporary trigger aborts the third insert into file_events, after two events of the batch
    // have been written.
    connection.exec(
        "CREATE TEMP TRIGGER third_event_fails BEFORE INSERT ON file_events "
        "WHEN (SELECT COUNT(*) FROM file_events) >= 2 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    // A create that would consume marker m1, plus 101 removes, enough to pause the root. The
    // failure must therefore also undo the pause, the tombstones and the consumed marker.
    std::vector<FileEventRecord> records{record(EventKind::create, abs("a.txt")),
                                         record(EventKind::remove, abs("b.txt"))};
    for (int i = 0; i < 100; ++i) {
        records.push_back(record(EventKind::remove, abs("d" + std::to_string(i))));
    }
    try {
        persist(records);
        FAIL() << "the batch was expected to fail";
    } catch (const database::Error& error) {
        // The database error text reaches the caller unchanged.
        EXPECT_STREQ(error.what(), "disk I/O error");
    }
    for (const char* table : {"file_events", "change_batches", "sync_operations", "deletion_tombstones"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // Still running, with the marker kept: nothing of the aborted batch was committed.
    EXPECT_EQ(text("SELECT status FROM watcher_state"), "running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_change_markers"), 1);

    connection.exec("DROP TRIGGER third_event_fails");
    // With the trigger dropped, the same records are stored in full: 102 events and one tombstone
    // for each of the 101 removes.
    persist(records);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_events"), 102);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_tombstones"), 101);
}

TEST_F(PersistBatchTest, MissingRootFailsBeforeWritingAnything) {
    // An unknown root id throws database::Error and leaves no batch row.
    EXPECT_THROW(watcher::persist_event_batch(connection, "no-such-root", root.root(), {},
                                              {record(EventKind::create, abs("a.txt"))}),
                 database::Error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_batches"), 0);
}

}  // namespace
}  // namespace pelmar
