// Fault campaign through the library's exports. For each action (moving paths to the trash, restoring a
// deletion batch, placing fetched content, applying a batch from another device), every statement and
// every file operation the action performs is failed once in turn: the action runs with its n-th
// operation failed, then again without the fault, and must end with the same tree and rows as a run that
// never failed, with no content lost (each file's content is in the tree, the trash or the versions).
//
// Each run starts from the same state: the root folder is restored from a pristine copy at the same path
// (the index stores absolute paths) and the index is a fresh copy under a new name (the library keeps a
// connection per index file). PELMAR_SYNC_CORE_FAULT arms the fault for one call; the library writes what
// it counted to PELMAR_SYNC_CORE_FAULT_REPORT.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy that keeps modification times, so the index's rows still describe the files.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target);
            fs::last_write_time(target, fs::last_write_time(it->path()));
        }
    }
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) {
            fs::last_write_time(to / fs::relative(it->path(), from), fs::last_write_time(it->path()));
        }
    }
}

json call(const fs::path& database, const std::string& action, json keys = json::object()) {
    keys["action"] = action;
    keys["databasePath"] = database.string();
    return CoreLibrary::instance().call(keys);
}

json ok(const fs::path& database, const std::string& action, json keys = json::object()) {
    const json reply = call(database, action, keys);
    EXPECT_TRUE(reply["ok"].get<bool>()) << action << ": " << reply.dump();
    return reply["data"];
}

// What a run leaves: the tree, the index's view of it, the trash, and every content anywhere in the root.
struct Outcome {
    std::map<std::string, std::string> tree;
    std::multiset<std::string> entries;
    std::multiset<std::string> trash;
    std::set<std::string> contents;

    bool operator==(const Outcome& other) const {
        return tree == other.tree && entries == other.entries && trash == other.trash;
    }
};

std::string describe(const Outcome& outcome) {
    std::string text = "tree:";
    for (const auto& [path, content] : outcome.tree) {
        text += " " + path + "=" + (content == "dir" ? "dir" : std::to_string(content.size()) + "B");
    }
    text += "\nentries:";
    for (const auto& entry : outcome.entries) {
        text += " " + entry;
    }
    text += "\ntrash:";
    for (const auto& record : outcome.trash) {
        text += " " + record;
    }
    return text;
}

Outcome outcome_of(const fs::path& root, const fs::path& database) {
    Outcome outcome;
    outcome.tree = tree_of(root);
    auto db = database::open_index(database);
    auto entries = db.prepare(
        "SELECT relative_path, entity_kind, COALESCE(content_hash, ''), is_deleted, content_available FROM "
        "sync_entries");
    while (entries.step()) {
        outcome.entries.insert(entries.text(0) + "|" + entries.text(1) + "|" + entries.text(2).substr(0, 8) +
                               "|" + std::to_string(entries.int64(3)) + std::to_string(entries.int64(4)));
    }
    auto trash = db.prepare("SELECT original_relative_path, entity_kind, status FROM sync_trash_records");
    while (trash.step()) {
        outcome.trash.insert(trash.text(0) + "|" + trash.text(1) + "|" + trash.text(2));
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            outcome.contents.insert(read_all(it->path()));
        }
    }
    return outcome;
}

// One device's state kept aside, and fresh copies of it for each run.
class Pristine {
  public:
    Pristine(const Device& device, const fs::path& base) : m_root(device.root()), m_base(base) {
        fs::create_directories(m_base);
        copy_tree(device.root(), m_base / "root");
        for (const char* suffix : {"", "-wal"}) {
            const fs::path file(device.database_path().string() + suffix);
            if (fs::exists(file)) {
                fs::copy_file(file, fs::path((m_base / "index.sqlite3").string() + suffix));
            }
        }
    }

    // The device as it was, under a new index file; returns that file.
    fs::path fresh() {
        fs::remove_all(m_root);
        copy_tree(m_base / "root", m_root);
        const fs::path folder = m_base / ("run-" + std::to_string(++m_runs));
        fs::create_directories(folder);
        const fs::path database = folder / "pelmar-index.sqlite3";
        for (const char* suffix : {"", "-wal"}) {
            const fs::path file((m_base / "index.sqlite3").string() + suffix);
            if (fs::exists(file)) {
                fs::copy_file(file, fs::path(database.string() + suffix));
            }
        }
        return database;
    }
    const fs::path& root() const { return m_root; }
    // The device's own folder as it was, matching its own index again.
    void restore_device() const {
        fs::remove_all(m_root);
        copy_tree(m_base / "root", m_root);
    }

  private:
    fs::path m_root;
    fs::path m_base;
    int m_runs = 0;
};

struct Tally {
    std::int64_t statements = 0;
    std::int64_t files = 0;
    bool injected = false;
};

class FaultCampaignTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};
    Device b{temp.path(), "b", "device-b"};
    fs::path report = temp.path() / "fault-report.txt";

    void SetUp() override { ::setenv("PELMAR_SYNC_CORE_FAULT_REPORT", report.c_str(), 1); }
    void TearDown() override {
        ::unsetenv("PELMAR_SYNC_CORE_FAULT");
        ::unsetenv("PELMAR_SYNC_CORE_FAULT_REPORT");
    }

    // Runs `action` under the fault plan and returns what the library counted.
    Tally armed(const std::string& plan, const std::function<void()>& action) {
        fs::remove(report);
        ::setenv("PELMAR_SYNC_CORE_FAULT", plan.c_str(), 1);
        action();
        ::unsetenv("PELMAR_SYNC_CORE_FAULT");
        Tally tally;
        std::istringstream in(read_all(report));
        int injected = 0;
        in >> tally.statements >> tally.files >> injected;
        tally.injected = injected != 0;
        return tally;
    }

    // `action` is the call under test on a fresh index; `again` repeats it without the fault and finishes
    // what a device would go on to do.
    void campaign(const std::string& name, Pristine& pristine, const std::set<std::string>& must_keep,
                  const std::function<json(const fs::path&)>& action,
                  const std::function<void(const fs::path&)>& again) {
        const fs::path reference_db = pristine.fresh();
        const Tally steps = armed("count", [&] { EXPECT_TRUE(action(reference_db)["ok"].get<bool>()); });
        again(reference_db);
        const Outcome reference = outcome_of(pristine.root(), reference_db);
        for (const auto& content : must_keep) {
            ASSERT_TRUE(reference.contents.contains(content)) << name << ": reference lost " << content;
        }
        ASSERT_GT(steps.statements, 0);

        int injected = 0;
        int failed_calls = 0;
        int differing = 0;
        for (const auto& [kind, count] : {std::pair<std::string, std::int64_t>{"statement", steps.statements},
                                          std::pair<std::string, std::int64_t>{"file", steps.files}}) {
            for (std::int64_t n = 1; n <= count; ++n) {
                SCOPED_TRACE(name + " with " + kind + " " + std::to_string(n) + " failed");
                const fs::path database = pristine.fresh();
                bool call_failed = false;
                const Tally tally = armed(kind + ":" + std::to_string(n),
                                          [&] { call_failed = !action(database)["ok"].get<bool>(); });
                injected += tally.injected ? 1 : 0;
                failed_calls += call_failed ? 1 : 0;
                again(database);
                const Outcome outcome = outcome_of(pristine.root(), database);
                if (!(outcome == reference)) {
                    ++differing;
                    ADD_FAILURE() << "ends differently\nexpected " << describe(reference) << "\nactual   "
                                  << describe(outcome);
                }
                for (const auto& content : must_keep) {
                    EXPECT_TRUE(outcome.contents.contains(content)) << "content lost: " << content;
                }
            }
        }
        std::printf(
            "fault campaign %s: %lld statements and %lld file operations per run, %d faults injected, "
            "%d calls failed, %d runs ended differently\n",
            name.c_str(), static_cast<long long>(steps.statements), static_cast<long long>(steps.files),
            injected, failed_calls, differing);
        EXPECT_EQ(injected, steps.statements + steps.files);
        pristine.restore_device();
    }
};

TEST_F(FaultCampaignTest, MovingPathsToTheTrashAndRestoringThem) {
    b.write("docs/a.txt", "alpha");
    b.write("docs/sub/b.txt", "bravo");
    b.write("top.txt", "top");
    b.scan();
    b.configure("c1");
    const std::set<std::string> contents = {"alpha", "bravo", "top"};
    const json paths = {"docs", "top.txt"};
    const auto move = [&](const fs::path& database) {
        return call(database, "movePathsToTrash",
                    {{"rootId", b.root_id()}, {"relativePaths", paths}, {"localDeviceId", b.device_id()}});
    };
    {
        Pristine before_move(b, temp.path() / "before-move");
        campaign("movePathsToTrash", before_move, contents, move,
                 [&](const fs::path& database) { move(database); });
    }

    b.ok("movePathsToTrash",
         {{"rootId", b.root_id()}, {"relativePaths", paths}, {"localDeviceId", b.device_id()}});
    const std::string batch = b.ok("listTrash", {{"rootId", b.root_id()}})["items"][0]["deletionBatchId"];
    Pristine before_restore(b, temp.path() / "before-restore");
    const auto restore = [&](const fs::path& database) {
        return call(database, "restoreTrashBatch", {{"rootId", b.root_id()}, {"deletionBatchId", batch}});
    };
    ASSERT_EQ(b.ok("listTrash", {{"rootId", b.root_id()}})["items"].size(), 5u);
    campaign("restoreTrashBatch", before_restore, contents, restore,
             [&](const fs::path& database) { restore(database); });
}

// B fetches content A holds: the first request's placement is failed step by step, then B fetches again.
TEST_F(FaultCampaignTest, PlacingFetchedContentAndApplyingABatch) {
    a.write("docs/a.txt", "alpha");
    a.write("top.txt", "top");
    // Enough other files that one deletion is no mass deletion the host would hold back.
    for (int i = 0; i < 8; ++i) {
        a.write("more/" + std::to_string(i) + ".txt", "more " + std::to_string(i));
    }
    a.scan();
    a.configure("c1");
    b.configure("c1");
    push_changes(a, b);

    const auto fetch_all = [&](const fs::path& database) {
        for (int round = 0; round < 5; ++round) {
            const json requests =
                ok(database, "listSyncContentRequests",
                   {{"rootId", b.root_id()}, {"onlineDeviceIds", {a.device_id()}}})["requests"];
            if (requests.empty()) {
                return;
            }
            for (const auto& request : requests) {
                const json file = a.ok("resolveRemoteFile",
                                       {{"rootId", a.root_id()}, {"relativePath", request["relativePath"]}});
                const fs::path staged = database.parent_path() / "remote_downloads" /
                                        (request["id"].get<std::string>() + ".part");
                fs::create_directories(staged.parent_path());
                fs::copy_file(file["path"].get<std::string>(), staged, fs::copy_options::overwrite_existing);
                call(database, "completeSyncContentRequest",
                     {{"rootId", b.root_id()},
                      {"contentRequestId", request["id"]},
                      {"stagedPath", staged.string()}});
            }
        }
    };
    {
        const json requests =
            b.ok("listSyncContentRequests",
                 {{"rootId", b.root_id()}, {"onlineDeviceIds", {a.device_id()}}})["requests"];
        ASSERT_EQ(requests.size(), 10u);
        json first;
        for (const auto& request : requests) {
            if (request["relativePath"] == "docs/a.txt") {
                first = request;
            }
        }
        const json file =
            a.ok("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "docs/a.txt"}});
        Pristine before_place(b, temp.path() / "before-place");
        const auto place = [&](const fs::path& database) {
            const fs::path staged = database.parent_path() / "remote_downloads" / "first.part";
            fs::create_directories(staged.parent_path());
            fs::copy_file(file["path"].get<std::string>(), staged, fs::copy_options::overwrite_existing);
            return call(database, "completeSyncContentRequest",
                        {{"rootId", b.root_id()},
                         {"contentRequestId", first["id"]},
                         {"stagedPath", staged.string()}});
        };
        campaign("completeSyncContentRequest", before_place, {}, place, fetch_all);
    }

    // B holds both files; A edits one, deletes the other and adds a third.
    fetch_content(b, a);
    ASSERT_EQ(tree_of(b.root()), tree_of(a.root()));
    a.write("docs/a.txt", "alpha, edited");
    a.record(Device::Change::modify, "docs/a.txt");
    fs::remove(a.root() / "top.txt");
    a.record(Device::Change::remove, "top.txt");
    a.write("docs/c.txt", "charlie");
    a.record(Device::Change::create, "docs/c.txt");
    const json batch = a.ok("createSyncBatch",
                            {{"rootId", a.root_id()}, {"peerDeviceId", b.device_id()}, {"maxChanges", 256}});
    ASSERT_EQ(batch["changes"].size(), 3u);
    Pristine before_apply(b, temp.path() / "before-apply");
    const auto apply = [&](const fs::path& database) {
        return call(database, "applySyncBatch",
                    {{"rootId", b.root_id()}, {"peerDeviceId", a.device_id()}, {"syncBatch", batch}});
    };
    campaign("applySyncBatch", before_apply, {"alpha", "top"}, apply, [&](const fs::path& database) {
        apply(database);
        fetch_all(database);
    });
}

}  // namespace
}  // namespace pelmar::testing
