// The trash through the library's exports: paths moved into it, listed, restored under free names,
// deleted for good, a trashed folder restored on one device reaching the other, and stored or requested
// paths that leave the root or the trash never used.
#include <fstream>

#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class TrashTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};

    void SetUp() override {
        a.write("docs/a.txt", "alpha");
        a.write("docs/sub/b.txt", "bravo");
        a.write("top.txt", "top");
        a.scan();
        a.configure("c1");
    }

    json trash(const Device& device, std::initializer_list<std::string> paths) const {
        return device.ok("movePathsToTrash", {{"rootId", device.root_id()},
                                              {"relativePaths", std::vector<std::string>(paths)},
                                              {"localDeviceId", device.device_id()}});
    }

    // The active record of an original path.
    json record_of(const Device& device, const std::string& original) const {
        const json items = device.ok("listTrash", {{"rootId", device.root_id()}})["items"];
        for (const auto& item : items) {
            if (item["originalRelativePath"] == original) {
                return item;
            }
        }
        ADD_FAILURE() << "no active trash record for " << original;
        return json::object();
    }

    json restore(const Device& device, const std::string& record_id) const {
        return device.ok("restoreTrashEntry", {{"rootId", device.root_id()}, {"trashRecordId", record_id}});
    }
};

TEST_F(TrashTest, TrashedFolderRestoredOnOneDeviceReturnsOnTheOther) {
    Device b{temp.path(), "b", "device-b"};
    b.configure("c1");
    exchange_until_quiet(a, b);
    ASSERT_EQ(tree_of(b.root()), tree_of(a.root()));

    EXPECT_EQ(trash(b, {"docs", "missing.txt"})["moved"], 1);
    EXPECT_FALSE(b.exists("docs"));
    // The folder is one record holding its contents; its children are listed but not restorable alone.
    const json folder = record_of(b, "docs");
    EXPECT_EQ(folder["entityKind"], "directory");
    EXPECT_EQ(folder["deletionSource"], "user");
    EXPECT_EQ(folder["deletedByDeviceId"], "device-b");
    EXPECT_TRUE(folder["restorable"]);
    EXPECT_FALSE(record_of(b, "docs/sub/b.txt")["restorable"]);
    EXPECT_EQ(record_of(b, "docs/a.txt")["deletionBatchId"], folder["deletionBatchId"]);
    // Children go before the folder, so a peer never deletes a folder that still holds files.
    EXPECT_EQ(
        b.count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'delete' AND "
                "origin_device_id = 'device-b' AND relative_path = 'docs' AND journal_sequence > "
                "(SELECT MAX(journal_sequence) FROM sync_change_log WHERE relative_path = 'docs/a.txt')"),
        1);

    exchange_until_quiet(a, b);
    EXPECT_FALSE(a.exists("docs"));

    const json restored = restore(b, folder["id"]);
    EXPECT_EQ(restored["requested"], 1);
    EXPECT_EQ(restored["completed"], 1);
    EXPECT_EQ(restored["failed"], 0);
    EXPECT_EQ(restored["restoredPaths"], json::array({"docs"}));
    EXPECT_EQ(b.read("docs/sub/b.txt"), "bravo");
    // Nothing from the folder's deletion is left in the trash list.
    EXPECT_TRUE(b.ok("listTrash", {{"rootId", b.root_id()}})["items"].empty());

    exchange_until_quiet(a, b);
    EXPECT_EQ(tree_of(a.root()), tree_of(b.root()));
    EXPECT_EQ(a.read("docs/a.txt"), "alpha");
    EXPECT_EQ(a.read("docs/sub/b.txt"), "bravo");
    // The files came back as the items they were.
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0 AND relative_path LIKE 'docs%'"), 4);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 1"), 0);
}

TEST_F(TrashTest, RestoresTakeFreeNamesAndPermanentDeletionRemovesTheContent) {
    // Two earlier contents of top.txt in the trash while a third stands at its name.
    trash(a, {"top.txt"});
    const std::string first = record_of(a, "top.txt")["id"];
    a.write("top.txt", "second");
    a.record(Device::Change::create, "top.txt");
    trash(a, {"top.txt"});
    a.write("top.txt", "third");
    a.record(Device::Change::create, "top.txt");
    std::vector<std::string> ids;
    const json items = a.ok("listTrash", {{"rootId", a.root_id()}})["items"];
    for (const auto& item : items) {
        ids.push_back(item["id"]);
    }
    ASSERT_EQ(ids.size(), 2u);
    const std::string second = ids[0] == first ? ids[1] : ids[0];

    EXPECT_EQ(restore(a, first)["restoredPaths"], json::array({"top (restored).txt"}));
    EXPECT_EQ(restore(a, second)["restoredPaths"], json::array({"top (restored 2).txt"}));
    EXPECT_EQ(a.read("top (restored).txt"), "top");
    EXPECT_EQ(a.read("top (restored 2).txt"), "second");
    EXPECT_EQ(a.read("top.txt"), "third");
    // A record already restored is not restored again.
    EXPECT_EQ(restore(a, first)["failed"], 1);

    // Two paths of one call form one batch; a folder restore brings back the records below it.
    trash(a, {"docs/a.txt", "docs/sub/b.txt"});
    const json batch =
        a.ok("restoreTrashBatch",
             {{"rootId", a.root_id()}, {"deletionBatchId", record_of(a, "docs/a.txt")["deletionBatchId"]}});
    EXPECT_EQ(batch["completed"], 2);
    EXPECT_EQ(batch["restoredPaths"], json::array({"docs/a.txt", "docs/sub/b.txt"}));
    trash(a, {"docs/a.txt"});
    trash(a, {"docs/sub/b.txt"});
    trash(a, {"top.txt"});
    const json folder = a.ok("restoreTrashFolder", {{"rootId", a.root_id()}, {"folderPath", "docs"}});
    EXPECT_EQ(folder["completed"], 2);
    EXPECT_EQ(a.read("docs/sub/b.txt"), "bravo");
    EXPECT_FALSE(a.exists("top.txt"));

    // Deleted for good: the content leaves the trash folder and the record says so.
    const json record = record_of(a, "top.txt");
    const json purged = a.ok("permanentlyDeleteTrash",
                             {{"rootId", a.root_id()}, {"trashRecordIds", {record["id"], "no-such-record"}}});
    EXPECT_EQ(purged["requested"], 2);
    EXPECT_EQ(purged["completed"], 1);
    EXPECT_EQ(purged["failed"], 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records WHERE id = '" +
                      record["id"].get<std::string>() + "' AND status = 'purged' AND trash_path IS NULL"),
              1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM trash_events WHERE action = 'deleted_permanently'"), 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0 AND relative_path = 'top.txt'"),
              0);
    for (const auto& entry : fs::recursive_directory_iterator(a.root() / ".pelmar-trash/items")) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text, "third") << entry.path();
        }
    }
    EXPECT_EQ(a.ok("getTrashPolicy", {{"rootId", a.root_id()}})["activeRetentionDays"], 30);
}

TEST_F(TrashTest, RestoreCutShortAfterItsRenameIsFinishedLater) {
    trash(a, {"top.txt"});
    const json record = record_of(a, "top.txt");
    // As a restore leaves it when the process ends between moving the content back and recording it.
    {
        auto db = a.open();
        auto query = db.prepare("SELECT trash_path FROM sync_trash_records WHERE id = ?1");
        query.bind(1, record["id"].get<std::string>());
        ASSERT_TRUE(query.step());
        fs::rename(query.text(0), a.root() / "top.txt");
        query.reset();
        db.prepare("UPDATE sync_trash_records SET restored_relative_path = 'top.txt' WHERE id = ?1")
            .bind(1, record["id"].get<std::string>())
            .run();
    }
    EXPECT_TRUE(a.ok("listTrash", {{"rootId", a.root_id()}})["items"].empty());
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM trash_events WHERE action = 'restore_recovered'"), 1);
    EXPECT_EQ(restore(a, record["id"])["failed"], 1);  // never restored a second time
    EXPECT_FALSE(a.exists("top (restored).txt"));
    // The next scan and pass record the file again, so the other devices get it back.
    a.scan();
    EXPECT_TRUE(eventually([&] {
        a.ok("getSyncStatus", {{"rootId", a.root_id()}});
        return a.count(
                   "SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0 AND relative_path = 'top.txt'") ==
               1;
    }));
    EXPECT_EQ(a.read("top.txt"), "top");
}

TEST_F(TrashTest, AFailureBeforeTheCommitPutsTheContentBack) {
    const auto before = tree_of(a.root());
    const auto protected_copies = [&] {
        return std::distance(fs::directory_iterator(a.root() / ".pelmar-trash/.protection"),
                             fs::directory_iterator());
    };
    const auto copies = protected_copies();
    // The index refuses the deletion events, after the content has already moved into the trash.
    a.open().exec(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON sync_change_log BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    for (const std::string path : {"top.txt", "docs"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(
            a.error("movePathsToTrash",
                    {{"rootId", a.root_id()}, {"relativePaths", {path}}, {"localDeviceId", "device-a"}}),
            "database_error");
        EXPECT_EQ(tree_of(a.root()), before);
        EXPECT_EQ(protected_copies(), copies);
    }
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records"), 0);
    for (const auto& entry : fs::recursive_directory_iterator(a.root() / ".pelmar-trash/items")) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }

    a.open().exec("DROP TRIGGER refuse_events");
    EXPECT_EQ(trash(a, {"top.txt", "docs"})["moved"], 2);
    a.ok("restoreTrashBatch",
         {{"rootId", a.root_id()}, {"deletionBatchId", record_of(a, "docs")["deletionBatchId"]}});
    EXPECT_EQ(tree_of(a.root()), before);
}

TEST_F(TrashTest, PathsLeavingTheRootOrTheTrashAreNeverUsed) {
    const fs::path outside = temp.path() / "outside.txt";
    std::ofstream(outside) << "keep me";

    // A request path that leaves the root stops the call before anything moves.
    for (const std::string bad : {"../outside.txt", "/etc/passwd", ".pelmar-trash/items", "docs/../../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(a.error("movePathsToTrash", {{"rootId", a.root_id()},
                                               {"relativePaths", {"top.txt", bad}},
                                               {"localDeviceId", "device-a"}}),
                  "invalid_path");
        EXPECT_TRUE(a.exists("top.txt"));
    }
    EXPECT_EQ(a.error("restoreTrashFolder", {{"rootId", a.root_id()}, {"folderPath", "../a"}}),
              "invalid_path");

    // Records whose stored paths were altered to point outside fail alone; the file outside stays.
    trash(a, {"top.txt", "docs/a.txt"});
    const std::string top = record_of(a, "top.txt")["id"];
    const std::string docs_a = record_of(a, "docs/a.txt")["id"];
    {
        auto db = a.open();
        db.prepare("UPDATE sync_trash_records SET trash_path = ?1 WHERE id = ?2")
            .bind(1, outside.string())
            .bind(2, top)
            .run();
        db.prepare("UPDATE sync_trash_records SET original_relative_path = '../escaped.txt' WHERE id = ?1")
            .bind(1, docs_a)
            .run();
    }
    EXPECT_FALSE(record_of(a, "top.txt")["restorable"]);
    const json restored =
        a.ok("restoreTrashBatch",
             {{"rootId", a.root_id()}, {"deletionBatchId", record_of(a, "top.txt")["deletionBatchId"]}});
    EXPECT_EQ(restored["requested"], 2);
    EXPECT_EQ(restored["failed"], 2);
    EXPECT_FALSE(fs::exists(temp.path() / "escaped.txt"));
    EXPECT_FALSE(a.exists("top.txt"));
    const json purged = a.ok("permanentlyDeleteTrash", {{"rootId", a.root_id()}, {"trashRecordIds", {top}}});
    EXPECT_EQ(purged["failed"], 1);
    EXPECT_TRUE(fs::exists(outside));
    // The altered record kept its content in the trash: restored with its true path it returns.
    a.open().exec("UPDATE sync_trash_records SET original_relative_path = 'docs/a.txt' WHERE id = '" +
                  docs_a + "'");
    EXPECT_EQ(restore(a, docs_a)["restoredPaths"], json::array({"docs/a.txt"}));
    EXPECT_EQ(a.read("docs/a.txt"), "alpha");
}

}  // namespace
}  // namespace pelmar::testing
