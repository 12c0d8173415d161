// Two devices change the same folder before either hears of the other's change; after an exchange both
// hold the same tree, with the outcome each kind of meeting calls for and nothing lost.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

class ConcurrencyTest : public ::testing::Test {
  protected:
    // The library's upkeep (import, repairs) runs at every call, as it does once its spacing passed.
    static void upkeep_at_every_call(const Device& device) {
        device.open().exec(
            "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES "
            "('core.maintenanceIntervalMs', '0', 0)");
    }

    enum class Upkeep { spaced, every_call };

    // The deletion guard never holds a removal back here: the tests remove folders on purpose.
    static void set_up(const Device& device, Upkeep upkeep) {
        device.open().exec("UPDATE watcher_policies SET auto_pause_mass_delete = 0");
        if (upkeep == Upkeep::every_call) {
            upkeep_at_every_call(device);
        }
    }

    // Two devices of their own in a fresh folder, set up like the fixture's, for tests that make the
    // setup again within one run.
    struct Pair {
        explicit Pair(Upkeep upkeep = Upkeep::spaced) {
            set_up(one, upkeep);
            set_up(two, upkeep);
        }
        TempFolder folder;
        Device one{folder.path(), "a", "windows-a"};
        Device two{folder.path(), "b", "windows-b"};
    };

    TempFolder temp;
    Device a{temp.path(), "a", "windows-a"};
    Device b{temp.path(), "b", "windows-b"};

    void SetUp() override {
        set_up(a, Upkeep::spaced);
        set_up(b, Upkeep::spaced);
    }

    // One scans what it holds, both join the collection and two receives everything.
    static void join_with(const Device& one, const Device& two, const Tree& files) {
        for (const auto& [path, content] : files) {
            if (content == "dir") {
                fs::create_directories(one.root() / path);
            } else {
                one.write(path, content);
            }
        }
        one.scan();
        one.configure("c1");
        two.configure("c1");
        exchange(one, two);
    }

    void start_with(const Tree& files) {
        join_with(a, b, files);
        ASSERT_EQ(tree_of(b.root()), tree_of(a.root()));
    }

    static std::string today() {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
        return text;
    }

    // Folders on disk that no live entry names with exactly their spelling: nobody's folder, which the
    // other device never hears of.
    static std::vector<std::string> unnamed_folders(const Device& device) {
        std::set<std::string> named;
        auto db = device.open();
        auto query = db.prepare("SELECT relative_path FROM sync_entries WHERE is_deleted = 0");
        while (query.step()) {
            named.insert(query.text(0));
        }
        std::vector<std::string> unnamed;
        for (const auto& [path, content] : tree_of(device.root())) {
            if (content == "dir" && !named.contains(path)) {
                unnamed.push_back(path);
            }
        }
        return unnamed;
    }

    // After an exchange both hold the same tree and items, and no folder on either disk lacks an entry.
    Tree exchange_to_one_named_tree(const Device& one, const Device& two) const {
        exchange(one, two);
        const Tree tree = tree_of(one.root());
        EXPECT_EQ(tree_of(two.root()), tree);
        EXPECT_EQ(items(one), items(two));
        for (const Device* device : {&one, &two}) {
            EXPECT_EQ(unnamed_folders(*device), std::vector<std::string>{}) << device->device_id();
        }
        return tree;
    }

    std::vector<std::string> items(const Device& device) const {
        auto db = device.open();
        auto query = db.prepare(
            "SELECT relative_path, item_id, version FROM sync_entries WHERE is_deleted = 0 ORDER BY "
            "relative_path");
        std::vector<std::string> rows;
        while (query.step()) {
            rows.push_back(query.text(0) + " " + query.text(1) + " v" + std::to_string(query.int64(2)));
        }
        return rows;
    }
};

// One device's side of a meeting: what its user does, recorded as its host records it.
using Action = std::function<void(const Device&)>;

Action edit(const std::string& path, const std::string& content) {
    return [=](const Device& d) {
        d.write(path, content);
        d.record(Device::Change::modify, path);
    };
}
Action create(const std::string& path, const std::string& content) {
    return [=](const Device& d) {
        d.write(path, content);
        d.record(Device::Change::create, path);
    };
}
Action remove(const std::string& path) {
    return [=](const Device& d) {
        fs::remove(d.root() / path);
        d.record(Device::Change::remove, path);
    };
}
Action remove_folder(const std::string& path) {
    return [=](const Device& d) {
        std::vector<std::string> files;
        for (const auto& [below, content] : tree_of(d.root() / path)) {
            files.push_back(path + "/" + below);
        }
        fs::remove_all(d.root() / path);
        for (const auto& file : files) {
            d.record(Device::Change::remove, file);
        }
        d.record(Device::Change::remove_folder, path);
    };
}
// A folder deleted with what it held, of which the host recorded only the folder itself.
Action remove_folder_alone(const std::string& path) {
    return [=](const Device& d) {
        fs::remove_all(d.root() / path);
        d.record(Device::Change::remove_folder, path);
    };
}
Action rename(const std::string& from, const std::string& to) {
    return [=](const Device& d) {
        fs::rename(d.root() / from, d.root() / to);
        d.record(Device::Change::move, to, from);
    };
}
// The user's edit that the host has not captured yet: only the disk knows it.
Action edit_unseen(const std::string& path, const std::string& content) {
    return [=](const Device& d) { d.write(path, content); };
}
Action both(Action first, Action second) {
    return [=](const Device& d) {
        first(d);
        second(d);
    };
}
Action make_folder(const std::string& path, const Tree& files) {
    return [=](const Device& d) {
        fs::create_directories(d.root() / path);
        d.record(Device::Change::create, path);
        for (const auto& [name, content] : files) {
            d.write(path + "/" + name, content);
            d.record(Device::Change::create, path + "/" + name);
        }
    };
}

struct Meeting {
    std::string name;
    Tree before;
    Action on_a;
    Action on_b;
    Tree after;  // "<copy of X by D>" stands for the conflict copy name of X keeping D's content
};

TEST_F(ConcurrencyTest, ConcurrentChangesMeetWithTheirOutcome) {
    const std::string day = today();
    const std::vector<Meeting> meetings = {
        {"edit against edit: the greater device's edit stands, the other is a conflict copy",
         {{"a.txt", "base"}},
         edit("a.txt", "from a"),
         edit("a.txt", "from b"),
         {{"a.txt", "from b"}, {"a (conflict copy - windows-a - " + day + ").txt", "from a"}}},
        {"edit against delete: the edit stays",
         {{"a.txt", "base"}},
         edit("a.txt", "kept edit"),
         remove("a.txt"),
         {{"a.txt", "kept edit"}}},
        {"delete against delete: nothing, and no copy",
         {{"a.txt", "base"}},
         remove("a.txt"),
         remove("a.txt"),
         {}},
        {"rename against rename: one name, the content once",
         {{"a.txt", "base"}},
         rename("a.txt", "from-a.txt"),
         rename("a.txt", "from-b.txt"),
         {{"from-b.txt", "base"}}},
        {"create against create, equal content: one file",
         {},
         create("n.txt", "same"),
         create("n.txt", "same"),
         {{"n.txt", "same"}}},
        {"create against create, equal content, names differing in letter case only: one file",
         {},
         create("A.txt", "same"),
         create("a.txt", "same"),
         {{"a.txt", "same"}}},
        {"create against create, other content: the file and a conflict copy",
         {},
         create("n.txt", "made on a"),
         create("n.txt", "made on b"),
         {}},
        {"edit inside a folder the other side renamed: the edit lands in the renamed folder",
         {{"docs", "dir"}, {"docs/x.txt", "base"}},
         rename("docs", "papers"),
         edit("docs/x.txt", "edited on b"),
         {{"papers", "dir"}, {"papers/x.txt", "edited on b"}}},
        {"rename and edit against an edit not captured yet: the unseen edit is kept as a conflict copy",
         {{"a.txt", "base"}},
         both(rename("a.txt", "r.txt"), edit("r.txt", "edited on a")),
         edit_unseen("a.txt", "edited on b, not captured"),
         {{"r.txt", "edited on a"},
          {"a (conflict copy - windows-b - " + day + ").txt", "edited on b, not captured"}}},
        {"a folder renamed while the other side's user edited a file in it, not captured yet: the edit goes "
         "along and reaches the other side",
         {{"x", "dir"}, {"x/A.txt", "base"}},
         rename("x", "y"),
         edit_unseen("x/A.txt", "edited on b, not captured"),
         {{"y", "dir"}, {"y/A.txt", "edited on b, not captured"}}},
        {"an edit then a delete against an edit and a later edit not captured yet: the unseen edit stays "
         "and reaches the other side",
         {{"a.txt", "base"}},
         both(edit("a.txt", "edited on a"), remove("a.txt")),
         both(edit("a.txt", "edited on b"), edit_unseen("a.txt", "edited again on b, not captured")),
         {{"a.txt", "edited again on b, not captured"}}},
        {"a folder moved away and back below a new folder of its old name, then deleted, while the other "
         "side adds a file in it: the file stands in the folder's last place, nested no deeper",
         {{"y", "dir"}},
         both(both(rename("y", "z"), make_folder("y", {})), both(rename("z", "y/z"), remove_folder("y"))),
         create("y/notes", "made on b"),
         {{"y", "dir"}, {"y/z", "dir"}, {"y/z/notes", "made on b"}}},
        {"a folder moved into a second one, deleted there, and the second renamed to the first one's old "
         "name, while the other side deletes the second and adds a file to the first: the file stands in "
         "its folder's last place, nested no deeper",
         {{"x", "dir"}, {"z", "dir"}},
         both(remove_folder("x"), create("z/A.txt", "made on a")),
         both(rename("z", "x/y"), both(remove_folder("x/y"), rename("x", "z"))),
         {{"z", "dir"}, {"z/y", "dir"}, {"z/y/A.txt", "made on a"}}},
        {"each of two folders moved into the other: the later move stands, the earlier goes back",
         {{"x", "dir"}, {"x/1.txt", "one"}, {"y", "dir"}, {"y/2.txt", "two"}},
         rename("y", "x/z"),
         rename("x", "y/X"),
         {{"y", "dir"}, {"y/2.txt", "two"}, {"y/X", "dir"}, {"y/X/1.txt", "one"}}},
        {"two folders made at one name: one folder holding both sets of children",
         {},
         make_folder("d", {{"1.txt", "one"}}),
         make_folder("d", {{"2.txt", "two"}}),
         {{"d", "dir"}, {"d/1.txt", "one"}, {"d/2.txt", "two"}}},
        {"a folder moved away meets a new folder spelled in other letter case: each keeps its own files",
         {{"x", "dir"}},
         both(remove_folder("x"), make_folder("X", {{"A.txt", "in X"}})),
         rename("x", "z"),
         {{"X", "dir"}, {"X/A.txt", "in X"}, {"z", "dir"}}},
        {"a folder deleted while the other side adds below and renames it in letter case: no old name is "
         "left",
         {{"X", "dir"}},
         remove_folder("X"),
         both(make_folder("X/y", {}), rename("X", "x")),
         {{"x", "dir"}, {"x/y", "dir"}}},
        {"a folder deleted and made again in other letter case while the other side adds below",
         {{"x", "dir"}},
         both(remove_folder("x"), make_folder("X", {})),
         create("x/c.md", "added on b"),
         {{"X", "dir"}, {"X/c.md", "added on b"}}},
        {"as above, and the new folder is renamed: the file added below stays where it was added",
         {{"x", "dir"}},
         both(remove_folder("x"), both(make_folder("X", {}), rename("X", "z"))),
         create("x/c.md", "added on b"),
         {{"x", "dir"}, {"x/c.md", "added on b"}, {"z", "dir"}}},
        {"a folder moved onto the other letter case of the folder that holds it on the other side: it is "
         "retired into it",
         {{"y", "dir"}, {"y/s", "dir"}, {"y/s/f.txt", "f"}},
         rename("y", "x"),
         rename("y/s", "X"),
         {{"x", "dir"}, {"x/f.txt", "f"}}},
        {"a folder renamed in letter case only onto a folder the other side's user just made at that name",
         {{"X", "dir"}, {"X/a.txt", "a"}},
         create("x/u.txt", "u"),
         rename("X", "x"),
         {{"x", "dir"}, {"x/a.txt", "a"}, {"x/u.txt", "u"}}},
        {"a folder made inside a folder that the other side moves elsewhere, which also makes a folder at "
         "the first side's new name: the new folder follows its parent on both",
         {{"X", "dir"}},
         both(rename("X", "y"), make_folder("y/y", {})),
         both(rename("X", "z"), make_folder("y", {})),
         {{"y", "dir"}, {"z", "dir"}, {"z/y", "dir"}}},
        {"a folder moved onto a new folder holding a file whose name differs in letter case only: both "
         "files stay tracked, one under its conflict copy name",
         {{"z", "dir"}, {"z/A.txt", "upper"}},
         make_folder("x", {{"a.txt", "lower"}}),
         rename("z", "x"),
         {}},
        {"a folder renamed in letter case while the other side's user makes a folder at the new spelling: "
         "one "
         "folder holds both files and the old spelling is not left behind empty",
         {{"x", "dir"}, {"x/a.txt", "a"}},
         rename("x", "X"),
         make_folder("X", {{"b.txt", "b"}}),
         {{"X", "dir"}, {"X/a.txt", "a"}, {"X/b.txt", "b"}}},
        {"a folder renamed away and back, then deleted, while the other side renames it and adds a file "
         "below: the folder holding the new file stands at its last place, named on both",
         {{"z", "dir"}},
         both(rename("z", "y"), both(rename("y", "z"), remove_folder("z"))),
         both(rename("z", "x"), create("x/b.txt", "b")),
         {{"z", "dir"}, {"z/b.txt", "b"}}},
        {"a folder renamed, then a file made at its child's name in other letter case and moved away, all "
         "recorded before the upkeep ran: the child's content stays tracked and reaches the other side",
         {{"X", "dir"}, {"X/A.txt", "old"}},
         both(rename("X", "y"), both(make_folder("x", {{"A.txt", "new"}}), rename("x/A.txt", "a.txt"))),
         [](const Device&) {},
         {{"a.txt", "new"}, {"x", "dir"}, {"y", "dir"}, {"y/A.txt", "old"}}},
        {"a folder renamed in letter case while the other side's user makes a folder at the new spelling "
         "beside the empty old one: the old spelling is not left behind",
         {{"X", "dir"}},
         rename("X", "x"),
         make_folder("x", {{"A.txt", "b"}}),
         {{"x", "dir"}, {"x/A.txt", "b"}}},
        {"a file added to a folder that is then renamed away and back, while the other side renames it in "
         "letter case and deletes it: the file stands in the folder, and the other spelling is not made",
         {{"x", "dir"}},
         both(create("x/c.md", "made on a"), both(rename("x", "y"), rename("y", "x"))),
         both(rename("x", "X"), remove_folder("X")),
         {{"x", "dir"}, {"x/c.md", "made on a"}}},
        {"a new folder moved away twice, then given a file, while the other side makes a folder at its first "
         "name and moves a second folder into it: one folder holds the file, in one place on both",
         {},
         both(both(make_folder("y", {}), rename("y", "z")),
              both(rename("z", "X"), create("X/notes", "made on a"))),
         both(both(make_folder("z", {}), rename("z", "y")),
              both(make_folder("X", {}), both(rename("X", "y/X"), rename("y/X", "y/y")))),
         {}},
        {"a folder deleted while the other side adds below: the folder stands with the new file",
         {{"d", "dir"}, {"d/old.txt", "old"}},
         remove_folder("d"),
         create("d/new.txt", "new"),
         {{"d", "dir"}, {"d/new.txt", "new"}}},
        {"a file carried into a folder that the other side deleted, where the carrier's own folder of that "
         "name had moved on: the file stays in the folder it was carried into, on both",
         {{"x", "dir"}},
         both(create("x/b.txt", "b"), both(make_folder("y", {}), rename("y", "z"))),
         both(rename("x", "y"), both(remove_folder("y"), make_folder("x", {}))),
         {{"x", "dir"}, {"y", "dir"}, {"y/b.txt", "b"}, {"z", "dir"}}},
        {"a file carried by the other side's folder moves into a folder it then deleted, while this side's "
         "own folder of that name had moved on and was deleted: the file stays where it was carried, on both",
         {{"z", "dir"}},
         both(both(make_folder("y", {}), rename("y", "x")), both(remove_folder("x"), create("z/c.txt", "c"))),
         both(rename("z", "x"), both(rename("x", "y"), remove_folder("y"))),
         {{"y", "dir"}, {"y/c.txt", "c"}}},
        {"a file added in a child folder while the other side renames the parent, makes a folder at the "
         "parent's old name in other letter case and deletes the renamed parent: the file stands where the "
         "child was deleted, not below the old spelling that no entry can name",
         {{"X", "dir"}, {"X/y", "dir"}},
         create("X/y/c.md", "made on a"),
         both(rename("X", "y"), both(make_folder("x", {}), remove_folder("y"))),
         {{"x", "dir"}, {"y", "dir"}, {"y/y", "dir"}, {"y/y/c.md", "made on a"}}},
        {"a folder deleted (the host recorded only the folder), a new one made at its name in other letter "
         "case and a file moved into it onto the name of a file the deleted folder held: the move is "
         "recorded once the deleted folder's file is, and reaches the other side",
         {{"X", "dir"}, {"X/b.txt", "in X"}, {"c.md", "top"}},
         both(remove_folder_alone("X"), both(make_folder("x", {}), rename("c.md", "x/b.txt"))),
         [](const Device&) {},
         {{"x", "dir"}, {"x/b.txt", "top"}}},
        {"a file edited and its folder renamed, the edit recorded at the new name before the folder's move "
         "was carried, and the folder renamed back: the edit reaches the other side, where carrying the "
         "folder's two moves moved the file twice, concurrent with the edit, which stays as a conflict copy",
         {{"X", "dir"}, {"X/notes", "base"}},
         both(both(edit_unseen("X/notes", "edited on a"), rename("X", "y")),
              both(edit("y/notes", "edited on a"), rename("y", "X"))),
         [](const Device&) {},
         {{"X", "dir"},
          {"X/notes", "base"},
          {"X/notes (conflict copy - windows-a - " + day + ")", "edited on a"}}},
    };
    for (const auto& meeting : meetings) {
        SCOPED_TRACE(meeting.name);
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        join_with(one, two, meeting.before);
        // The users act after the markers of the library's placements have expired (a marker hides the
        // next change at its path for two minutes; these tests do not wait).
        for (const Device* device : {&one, &two}) {
            device->open().exec("DELETE FROM engine_change_markers");
        }
        meeting.on_a(one);
        meeting.on_b(two);
        exchange(one, two);
        const Tree tree_a = tree_of(one.root());
        EXPECT_EQ(tree_of(two.root()), tree_a);
        if (meeting.name.starts_with("create against create, other content")) {
            // The greater item id loses the name; which device made it is chance, so check the shape.
            ASSERT_EQ(tree_a.size(), 2u);
            std::set<std::string> contents;
            for (const auto& [path, content] : tree_a) {
                contents.insert(content);
            }
            EXPECT_EQ(contents, (std::set<std::string>{"made on a", "made on b"}));
            EXPECT_TRUE(tree_a.contains("n.txt"));
        } else if (meeting.name.starts_with("create against create, equal content, names differing")) {
            // The smaller item id keeps its spelling; which device made it is chance.
            EXPECT_TRUE(tree_a == (Tree{{"a.txt", "same"}}) || tree_a == (Tree{{"A.txt", "same"}}))
                << ::testing::PrintToString(tree_a);
        } else if (meeting.name.starts_with("a folder moved onto a new folder holding a file whose name")) {
            // The smaller item id keeps the name, and whichever device meets the two first names the
            // copy, so the shape is checked.
            bool expected = false;
            for (const std::string device : {"windows-a", "windows-b"}) {
                const std::string copy = " (conflict copy - " + device + " - " + day + ").txt";
                const Tree upper_kept = {{"x", "dir"}, {"x/A.txt", "upper"}, {"x/a" + copy, "lower"}};
                const Tree lower_kept = {{"x", "dir"}, {"x/a.txt", "lower"}, {"x/A" + copy, "upper"}};
                expected = expected || tree_a == upper_kept || tree_a == lower_kept;
            }
            EXPECT_TRUE(expected) << ::testing::PrintToString(tree_a);
        } else if (meeting.name.starts_with("a folder renamed, then a file made at its child's name")) {
            // The host recorded the new file as the child's item (one path key), so the child's content
            // comes back as an item of its own, which may meet the old one's copies: the new file stands
            // and the old content is a file in the renamed folder.
            EXPECT_EQ(tree_a.contains("a.txt") ? tree_a.at("a.txt") : "", "new");
            EXPECT_TRUE(std::any_of(tree_a.begin(), tree_a.end(), [](const auto& file) {
                return file.first.starts_with("y/") && file.second == "old";
            })) << ::testing::PrintToString(tree_a);
        } else if (meeting.name.starts_with("a new folder moved away twice, then given a file")) {
            // Which folder keeps each contested name depends on the item ids, so the file's folder does
            // too; what matters is that both devices agree (checked below) and the file is there once.
            ASSERT_EQ(std::count_if(tree_a.begin(), tree_a.end(),
                                    [](const auto& file) { return file.second != "dir"; }),
                      1);
            EXPECT_TRUE(std::any_of(tree_a.begin(), tree_a.end(), [](const auto& file) {
                return file.second == "made on a";
            })) << ::testing::PrintToString(tree_a);
        } else {
            EXPECT_EQ(tree_a, meeting.after);
        }
        EXPECT_EQ(items(one), items(two));
        for (const Device* device : {&one, &two}) {
            EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"],
                      0);
            EXPECT_EQ(unnamed_folders(*device), std::vector<std::string>{}) << device->device_id();
        }
        EXPECT_EQ(push(one, two) + push(two, one), 0u);
    }
}

TEST_F(ConcurrencyTest, EitherSideFirstGivesTheSameTree) {
    // The same two histories meet once with A's batch first and once with B's first.
    const auto run = [&](bool a_first) {
        const auto& [folder, one, two] = Pair();
        one.configure("c1");
        two.configure("c1");
        make_folder("d", {{"1.txt", "one"}})(one);
        create("n.txt", "same")(one);
        create("e.txt", "edit base")(one);
        exchange(one, two);
        two.open().exec("DELETE FROM engine_change_markers");  // B's user edits after they expired
        edit("e.txt", "edit on a")(one);
        edit("e.txt", "edit on b")(two);
        rename("d", "dd")(one);
        create("d/2.txt", "two")(two);
        if (a_first) {
            push(one, two);
            fetch(two, one);
        } else {
            push(two, one);
            fetch(one, two);
        }
        exchange(one, two);
        EXPECT_EQ(tree_of(one.root()), tree_of(two.root()));
        auto tree = tree_of(one.root());
        return tree;
    };
    EXPECT_EQ(run(true), run(false));
}

TEST_F(ConcurrencyTest, MovingAFileWhoseContentIsPendingRewritesItsRequestAndRecordsNothing) {
    start_with({{"g", "dir"}});
    create("f.txt", "content")(a);
    push(a, b);
    ASSERT_EQ(b.ok("getSyncStatus", {{"rootId", b.root_id()}})["pendingContentRequests"], 1);
    rename("f.txt", "g/f.txt")(a);
    push(a, b);
    const json requests = b.ok("listSyncContentRequests",
                               {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["relativePath"], "g/f.txt");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_change_log WHERE origin_device_id = 'windows-b' AND "
                      "operation_kind <> 'hello'"),
              0);
    EXPECT_EQ(fetch(b, a), 1u);
    EXPECT_EQ(b.read("g/f.txt"), "content");
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, ADeletionRecordedWhileARivalEditWaitsForItsContentEndsTheWait) {
    start_with({{"a.txt", "base"}});
    b.open().exec("DELETE FROM engine_change_markers");
    edit("a.txt", "from a")(a);
    edit("a.txt", "from b")(b);
    push(b, a);  // B's edit wins by its device id; A waits for its content
    ASSERT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["pendingContentRequests"], 1);
    remove("a.txt")(a);  // the user deletes the file before the content came
    push(a, b);
    exchange(a, b);
    // The deletion meets B's edit, which A never held: the edit stays as a conflict copy on both sides.
    const Tree expected = {{"a (conflict copy - windows-b - " + today() + ").txt", "from b"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    for (const Device* device : {&a, &b}) {
        EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"], 0);
    }
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, AnEditRecordedWhileTheOtherSidesNewerContentWaitsKeepsBothContents) {
    // B's user edits the file after B moved it for A but before A's newer content came. The edit
    // descends from the file B holds, not from A's content B never saw: both contents must stay files,
    // whether the edit is recorded when A's content arrives or by the upkeep before that.
    for (const bool by_upkeep : {false, true}) {
        SCOPED_TRACE(by_upkeep ? "recorded by the upkeep" : "recorded when the content arrives");
        const auto& [folder, one, two] = Pair();
        join_with(one, two, {{"a.txt", "base"}});
        two.open().exec("DELETE FROM engine_change_markers");
        both(rename("a.txt", "r.txt"), edit("r.txt", "edited on a"))(one);
        push(one, two);
        ASSERT_EQ(two.ok("getSyncStatus", {{"rootId", two.root_id()}})["pendingContentRequests"], 1);
        ASSERT_EQ(two.read("r.txt"), "base");
        edit_unseen("r.txt", "edited on b, not captured")(two);
        if (by_upkeep) {
            upkeep_at_every_call(two);
            two.scan();
            two.ok("getSyncStatus", {{"rootId", two.root_id()}});
        }
        exchange(one, two);
        const Tree tree = tree_of(one.root());
        EXPECT_EQ(tree_of(two.root()), tree);
        std::multiset<std::string> contents;
        for (const auto& [path, content] : tree) {
            contents.insert(content);
        }
        EXPECT_EQ(contents, (std::multiset<std::string>{"edited on a", "edited on b, not captured"}))
            << ::testing::PrintToString(tree);
        EXPECT_EQ(items(one), items(two));
    }
}

TEST_F(ConcurrencyTest, AnEditMadeWhileTheOtherSidesEditWaitsForItsContentEndsWithOneWinnerAndACopy) {
    // One device's edit reaches the other, whose content request waits; the waiting device's user edits
    // the file it still holds. Both edits are concurrent: both devices must end with the same winner and
    // the loser as a conflict copy, whichever device waits (the winner goes by device id at equal
    // versions), whether the edit is recorded by the host or by the library's upkeep, for a file at the
    // top and for a file in a folder the other device had just made.
    struct Row {
        std::string name;
        std::string path;
        bool greater_waits;  // the device with the greater id is the one whose request waits
        bool by_upkeep;
    };
    std::vector<Row> rows;
    for (const std::string path : {"f.txt", "d/f.txt"}) {
        for (const bool greater_waits : {false, true}) {
            for (const bool by_upkeep : {false, true}) {
                rows.push_back({path + (greater_waits ? ", the greater id waits" : ", the smaller id waits") +
                                    (by_upkeep ? ", recorded by the upkeep" : ", recorded by the host"),
                                path, greater_waits, by_upkeep});
            }
        }
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        const Device& waits = row.greater_waits ? two : one;
        const Device& edits = row.greater_waits ? one : two;
        one.configure("c1");
        two.configure("c1");
        // The file (and its folder) are made by the device that edits first, and reach the other.
        if (row.path.find('/') != std::string::npos) {
            make_folder("d", {{"f.txt", "base"}})(edits);
        } else {
            create(row.path, "base")(edits);
        }
        exchange(one, two);
        ASSERT_EQ(waits.read(row.path), "base");
        for (const Device* device : {&one, &two}) {
            device->open().exec("DELETE FROM engine_change_markers");
        }
        edit(row.path, "edit of " + edits.device_id())(edits);
        push(edits, waits);
        ASSERT_EQ(waits.ok("getSyncStatus", {{"rootId", waits.root_id()}})["pendingContentRequests"], 1);
        const std::string own = "edit of " + waits.device_id();
        if (row.by_upkeep) {
            edit_unseen(row.path, own)(waits);
            waits.scan();
            waits.ok("getSyncStatus", {{"rootId", waits.root_id()}});
            ASSERT_EQ(waits.count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'modify' AND "
                                  "origin_device_id = '" + waits.device_id() + "'"),
                      1);
        } else {
            edit(row.path, own)(waits);
        }
        push(waits, edits);
        exchange(one, two);
        const Tree tree = tree_of(one.root());
        EXPECT_EQ(tree_of(two.root()), tree);
        const std::string winner = "edit of windows-b";
        const std::string loser = "edit of windows-a";
        EXPECT_EQ(tree.count(row.path) ? tree.at(row.path) : "", winner) << ::testing::PrintToString(tree);
        const std::string stem = row.path.substr(0, row.path.size() - 4);
        const std::string copy = stem + " (conflict copy - windows-a - " + today() + ").txt";
        EXPECT_EQ(tree.count(copy) ? tree.at(copy) : "", loser) << ::testing::PrintToString(tree);
        EXPECT_EQ(items(one), items(two));
        for (const Device* device : {&one, &two}) {
            EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"], 0);
        }
        EXPECT_EQ(push(one, two) + push(two, one), 0u);
    }
}

TEST_F(ConcurrencyTest, ADeletionOfContentWhoseFileMovedAwayUncapturedLeavesItInTheTrash) {
    // B's captured edit of y/f reaches A, whose user deletes y/f and then y; meanwhile B's user edits
    // y/f again and renames y to w, none of it captured yet. When A's deletions reach B the file is gone
    // from y/f: the content B captured and announced must still go to B's trash, restorable.
    start_with({{"y", "dir"}, {"y/f.txt", "base"}});
    for (const Device* device : {&a, &b}) {
        device->open().exec("DELETE FROM engine_change_markers");
    }
    edit("y/f.txt", "first edit on b")(b);
    exchange(a, b);
    ASSERT_EQ(a.read("y/f.txt"), "first edit on b");
    a.open().exec("DELETE FROM engine_change_markers");
    remove_folder("y")(a);
    edit_unseen("y/f.txt", "second edit on b, not captured")(b);
    fs::rename(b.root() / "y", b.root() / "w");
    push(a, b);
    const auto trashed = [](const Device& device, const std::string& content) {
        auto db = device.open();
        auto query = db.prepare(
            "SELECT trash_path FROM sync_trash_records WHERE status = 'active' AND entity_kind = 'file' AND "
            "original_relative_path = 'y/f.txt' AND trash_path IS NOT NULL");
        while (query.step()) {
            std::ifstream in(query.text(0), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (text.str() == content) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(trashed(b, "first edit on b"));
    EXPECT_TRUE(trashed(a, "first edit on b"));
    // B's host then records what its user did; the second edit stays and reaches A.
    b.record(Device::Change::move, "w", "y");
    b.record(Device::Change::modify, "w/f.txt");
    exchange(a, b);
    const Tree tree = tree_of(a.root());
    EXPECT_EQ(tree_of(b.root()), tree);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const auto& file) {
        return file.second == "second edit on b, not captured";
    })) << ::testing::PrintToString(tree);
    EXPECT_TRUE(trashed(b, "first edit on b"));
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, AConflictCopyTheOtherSideMadeAndEditedIsNotReplacedByTheSameCopyMadeHere) {
    start_with({{"f.txt", "base"}});
    b.open().exec("DELETE FROM engine_change_markers");
    edit("f.txt", "from a")(a);
    push(a, b);
    // B downloads A's edit, but its user renames the file before the content is placed: the rename
    // outranks the edit, so B keeps A's content as a conflict copy, which its user then edits.
    const json requests = b.ok("listSyncContentRequests",
                               {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    const json file = a.ok("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "f.txt"}});
    const fs::path staged = b.support() / "remote_downloads" / "edit.part";
    fs::create_directories(staged.parent_path());
    fs::copy_file(file["path"].get<std::string>(), staged);
    rename("f.txt", "g.txt")(b);
    b.ok("completeSyncContentRequest",
         {{"rootId", b.root_id()}, {"contentRequestId", requests[0]["id"]}, {"stagedPath", staged.string()}});
    std::string copy;
    for (const auto& [path, content] : tree_of(b.root())) {
        if (content == "from a") {
            copy = path;
        }
    }
    ASSERT_NE(copy, "");
    b.open().exec("DELETE FROM engine_change_markers");
    edit(copy, "copy edited on b")(b);
    // A, which lost the same edit to the rename, keeps its content as a copy too; B's edit of its copy
    // must not be replaced by A's.
    exchange(a, b);
    const auto tree = tree_of(a.root());
    EXPECT_EQ(tree, tree_of(b.root()));
    EXPECT_EQ(tree.at("g.txt"), "base");
    const auto holds = [&](const std::string& content) {
        return std::any_of(tree.begin(), tree.end(),
                           [&](const auto& file) { return file.second == content; });
    };
    EXPECT_TRUE(holds("copy edited on b"));
    EXPECT_TRUE(holds("from a"));
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, ContentTheSourceKeepsAtAnotherPathIsFetchedFromTheEventsOwnPathNext) {
    start_with({{"d", "dir"}});
    b.open().exec("DELETE FROM engine_change_markers");
    create("d/f.txt", "made on a")(a);
    rename("d", "e")(b);  // A does not know of the rename yet
    push(a, b);
    // B waits for the file in its renamed folder, where A does not have it.
    const json first = b.ok("listSyncContentRequests",
                            {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["relativePath"], "e/f.txt");
    EXPECT_EQ(a.error("resolveRemoteFile", {{"rootId", a.root_id()}, {"relativePath", "e/f.txt"}}),
              "file_not_found");
    // Listed again without having been placed: the fetch asks for the path A wrote into its event.
    EXPECT_EQ(fetch(b, a), 1u);
    EXPECT_EQ(b.read("e/f.txt"), "made on a");
    exchange(a, b);
    EXPECT_EQ(tree_of(a.root()), (Tree{{"e", "dir"}, {"e/f.txt", "made on a"}}));
    EXPECT_EQ(tree_of(b.root()), tree_of(a.root()));
}

TEST_F(ConcurrencyTest, ChangesWhereOnlyPlaceholdersAreKeptUpdateTheRowOnly) {
    start_with({{"media", "dir"}, {"media/p.txt", "first"}, {"top.txt", "top"}});
    const std::string folder_item = [&] {
        auto db = b.open();
        auto query = db.prepare("SELECT item_id FROM sync_entries WHERE relative_path = 'media'");
        query.step();
        return query.text(0);
    }();
    b.open().exec(
        "INSERT INTO selective_sync_rules (root_id, device_id, directory_item_id, relative_path_snapshot, "
        "mode, created_at_ms, updated_at_ms) VALUES ('" +
        b.root_id() + "', 'windows-b', '" + folder_item + "', 'media', 'online_only', 0, 0)");
    edit("media/p.txt", "second")(a);
    create("media/q.txt", "new")(a);
    edit("top.txt", "top, edited")(a);
    push(a, b);
    // Only the included file is asked for; the rows of the others follow the events.
    const json requests = b.ok("listSyncContentRequests",
                               {{"rootId", b.root_id()}, {"onlineDeviceIds", {"windows-a"}}})["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["relativePath"], "top.txt");
    EXPECT_EQ(b.read("media/p.txt"), "first");  // no local file is replaced
    EXPECT_FALSE(b.exists("media/q.txt"));
    EXPECT_EQ(b.count("SELECT version FROM sync_entries WHERE relative_path = 'media/p.txt'"), 2);
    EXPECT_EQ(b.count("SELECT content_available FROM sync_entries WHERE relative_path = 'media/p.txt'"), 0);
    EXPECT_EQ(
        b.count("SELECT COUNT(*) FROM sync_entries WHERE relative_path = 'media/q.txt' AND is_deleted = 0"),
        1);
}

TEST_F(ConcurrencyTest, DeletionsWithheldByTheGuardGoOutWhenTheUserResumes) {
    Tree files;
    for (int i = 0; i < 12; ++i) {
        files["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    }
    start_with(files);
    upkeep_at_every_call(a);
    for (const auto& [path, content] : files) {
        fs::remove(a.root() / path);  // gone while no host watched
    }
    EXPECT_EQ(push(a, b), 0u);
    EXPECT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["pendingLocalOperations"], 12);
    EXPECT_EQ(tree_of(b.root()).size(), 12u);

    a.ok("startWatcher", {{"rootId", a.root_id()}});  // the user resumes the root
    EXPECT_EQ(push(a, b), 12u);
    EXPECT_TRUE(tree_of(b.root()).empty());
    EXPECT_EQ(
        b.count(
            "SELECT COUNT(*) FROM sync_trash_records WHERE status = 'active' AND deletion_source = 'sync' "
            "AND trash_path IS NOT NULL"),
        12);
    EXPECT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["pendingLocalOperations"], 0);
}

TEST_F(ConcurrencyTest, AVersionOnlyALostIndexKnewEndsTheWaitAndOneAnotherDeviceHoldsIsKept) {
    // A makes a file, and edits it while its index is lost: its first content is then gone from A. When
    // B never fetched it nobody can serve it, and no device may wait for it forever; when B holds it, it
    // must survive beside the edit.
    for (const bool b_fetched : {false, true}) {
        SCOPED_TRACE(b_fetched ? "B holds the first content" : "nobody holds the first content");
        auto&& [folder, one, two] = Pair();
        one.configure("c1");
        two.configure("c1");
        create("f.txt", "first")(one);
        push(one, two);
        if (b_fetched) {
            ASSERT_EQ(fetch(two, one), 1u);
        }
        one.write("f.txt", "second");
        one.replace_index();
        one.scan();  // the host indexes the folder again
        one.configure("c1");
        push(one, two);  // A's hello: B sends it the whole log again, A's own first event included
        push(two, one);
        one.ok("listSyncContentRequests", {{"rootId", one.root_id()}, {"onlineDeviceIds", {"windows-b"}}});
        exchange(one, two);
        std::multiset<std::string> contents;
        for (const auto& [path, content] : tree_of(one.root())) {
            contents.insert(content);
        }
        const std::multiset<std::string> expected =
            b_fetched ? std::multiset<std::string>{"first", "second"} : std::multiset<std::string>{"second"};
        EXPECT_EQ(contents, expected);
        EXPECT_EQ(tree_of(two.root()), tree_of(one.root()));
        EXPECT_EQ(items(one), items(two));
        for (const Device* device : std::initializer_list<const Device*>{&one, &two}) {
            EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"],
                      0)
                << device->device_id();
        }
    }
}

TEST_F(ConcurrencyTest, AVersionOnlyALostIndexKnewEndsTheWaitWhenTheDeviceThatHeldItsContentEditedOverIt) {
    // B fetched A's first content and then edited the file; A edited it back to the first content and
    // lost its index before B fetched that. B once held that content, but its own edit replaced it:
    // nobody can serve A's last version, and no device may wait for it forever.
    auto&& [folder, one, two] = Pair();
    // The users edit after the markers of the library's placements have expired (a marker hides the next
    // change at its path for two minutes; this test does not wait).
    const auto markers_expired = [](const Device& device) {
        device.open().exec("DELETE FROM engine_change_markers");
    };
    one.configure("c1");
    two.configure("c1");
    create("f.txt", "first")(one);
    push(one, two);
    ASSERT_EQ(fetch(two, one), 1u);
    markers_expired(two);
    edit("f.txt", "second")(two);
    push(two, one);
    ASSERT_EQ(fetch(one, two), 1u);
    markers_expired(one);
    edit("f.txt", "first")(one);
    push(one, two);
    one.write("f.txt", "third");
    one.replace_index();
    one.scan();
    one.configure("c1");
    push(one, two);
    push(two, one);
    one.ok("listSyncContentRequests", {{"rootId", one.root_id()}, {"onlineDeviceIds", {"windows-b"}}});
    exchange(one, two);
    EXPECT_EQ(tree_of(two.root()), tree_of(one.root()));
    EXPECT_EQ(items(one), items(two));
    EXPECT_TRUE(std::any_of(tree_of(one.root()).begin(), tree_of(one.root()).end(),
                            [](const auto& file) { return file.second == "third"; }));
    for (const Device* device : std::initializer_list<const Device*>{&one, &two}) {
        EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"], 0)
            << device->device_id();
    }
}

TEST_F(ConcurrencyTest, AFolderMadeAtAMovedFoldersOldNameKeepsWhatTheUserPutInIt) {
    start_with({{"y", "dir"}, {"y/old.txt", "old"}});
    // While no library action runs (the device is offline), the user renames y to z, then makes a new y
    // and writes a file in it. The host records each change as it finds the disk.
    rename("y", "z")(a);
    make_folder("y", {{"new.txt", "new"}})(a);
    const auto item_at = [&](const std::string& path) {
        auto db = a.open();
        auto query =
            db.prepare("SELECT item_id FROM sync_entries WHERE is_deleted = 0 AND relative_path = ?1");
        query.bind(1, path);
        return query.step() ? query.text(0) : std::string("none");
    };
    const std::string new_item = item_at("y/new.txt");
    exchange(a, b);
    const Tree expected = {{"y", "dir"}, {"y/new.txt", "new"}, {"z", "dir"}, {"z/old.txt", "old"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    EXPECT_EQ(item_at("y/new.txt"), new_item);  // the new file was never carried into z
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, AMoveTheIndexRefusedWhileAFolderMoveWasCarriedIsClosedOnceTheDiskIsRecorded) {
    start_with({{"x", "dir"}, {"x/A.txt", "in x"}, {"A.txt", "top"}});
    upkeep_at_every_call(a);
    // x becomes z; before its file's entry is carried along, the user moves A.txt to X/a.txt, a name
    // that still belongs (in letter case) to x/A.txt in the index: the host cannot record that move.
    rename("x", "z")(a);
    make_folder("X", {})(a);
    fs::rename(a.root() / "A.txt", a.root() / "X/a.txt");
    a.record(Device::Change::move, "X/a.txt", "A.txt");
    ASSERT_EQ(a.count("SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked'"), 1);
    a.scan();
    exchange(a, b);
    EXPECT_EQ(tree_of(b.root()), (Tree{{"X", "dir"}, {"X/a.txt", "top"}, {"z", "dir"}, {"z/A.txt", "in x"}}));
    EXPECT_EQ(items(a), items(b));
    EXPECT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["pendingLocalOperations"], 0);
}

TEST_F(ConcurrencyTest, AMoveTheIndexRefusedUntilAFolderMoveWasCarriedStaysTheMoveOfItsItem) {
    start_with({{"y", "dir"}, {"y/notes", "old notes"}});
    create("A.txt", "from b")(b);
    exchange(a, b);
    upkeep_at_every_call(a);
    const auto item_at = [](const Device& device, const std::string& path) {
        auto db = device.open();
        auto query =
            db.prepare("SELECT item_id FROM sync_entries WHERE is_deleted = 0 AND relative_path = ?1");
        query.bind(1, path);
        return query.step() ? query.text(0) : std::string("none");
    };
    const std::string moved = item_at(a, "A.txt");
    const std::string new_or_gone =
        "SELECT COUNT(*) FROM sync_change_log WHERE origin_device_id = 'windows-a' AND operation_kind IN "
        "('create', 'delete') AND entity_kind = 'file'";
    const std::int64_t before = a.count(new_or_gone);
    // y becomes x and a new y is made; before y/notes's entry is carried along, the user moves B's file
    // to y/notes, a name the index still gives that entry: the host cannot record the move then.
    rename("y", "x")(a);
    make_folder("y", {})(a);
    rename("A.txt", "y/notes")(a);
    ASSERT_EQ(a.count("SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked'"), 1);
    exchange(a, b);
    const Tree expected = {{"x", "dir"}, {"x/notes", "old notes"}, {"y", "dir"}, {"y/notes", "from b"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    // The same item moved: B's content never comes back to B as A's new file.
    EXPECT_EQ(item_at(a, "y/notes"), moved);
    EXPECT_EQ(item_at(b, "y/notes"), moved);
    EXPECT_EQ(a.count(new_or_gone), before);
    EXPECT_EQ(items(a), items(b));
    EXPECT_EQ(a.ok("getSyncStatus", {{"rootId", a.root_id()}})["pendingLocalOperations"], 0);
}

TEST_F(ConcurrencyTest, ContentPlacedWhereAStaleEntryHeldTheNameSettlesWithTheUsersUnrecordedFile) {
    // B's user removed folder "y" (the host recorded the folder only, so "y/notes" stays in B's index),
    // made "y" again and moved a file to "y/notes", which the host could not record under that taken name.
    // A sends its own "y/notes". When the stale entry gives way to it, the user's file at the name must
    // be settled too, not reported as something that appeared during the placement. Which of two items
    // keeps the name goes by item id, so the setup is made again until the stale entry has the greater
    // one. With the removed folder spelled "Y", the move waits at another spelling of the stale entry's
    // name: that is another file on this disk, so the upkeep records the stale entry's deletion and then
    // the move before A's content arrives, and the two files meet by the collision rules.
    for (const std::string removed : {"y", "Y"}) {
        SCOPED_TRACE(removed);
        const bool same_spelling = removed == "y";
        bool met = false;
        for (int attempt = 0; attempt < 20 && !met; ++attempt) {
            const auto& [folder, one, two] = Pair(Upkeep::every_call);
            one.configure("c1");
            two.configure("c1");
            make_folder(removed, {{"notes", "stale"}})(two);
            create("mine.txt", "mine")(two);
            fs::remove_all(two.root() / removed);
            two.record(Device::Change::remove_folder, removed);
            make_folder("y", {})(two);
            fs::rename(two.root() / "mine.txt", two.root() / "y/notes");
            two.record(Device::Change::move, "y/notes", "mine.txt");
            make_folder("y", {{"notes", "theirs"}})(one);
            push(one, two);
            auto db = two.open();
            auto ids = db.prepare(
                "SELECT (SELECT item_id FROM sync_entries WHERE relative_path = ?1 AND is_deleted = 0), "
                "(SELECT item_id FROM sync_content_requests WHERE relative_path = 'y/notes')");
            ids.bind(1, removed + "/notes");
            if (same_spelling &&
                (!ids.step() || ids.is_null(0) || ids.is_null(1) || ids.text(0) < ids.text(1))) {
                continue;
            }
            met = true;
            exchange(one, two);
            std::multiset<std::string> contents;
            for (const auto& [path, content] : tree_of(two.root())) {
                contents.insert(content);
            }
            EXPECT_EQ(contents, (std::multiset<std::string>{"dir", "mine", "theirs"}));
            EXPECT_EQ(tree_of(one.root()), tree_of(two.root()));
            EXPECT_EQ(items(one), items(two));
        }
        EXPECT_TRUE(met) << "the stale entry never had the greater item id";
    }
}

TEST_F(ConcurrencyTest, AVersionOnlyALostIndexKnewEndsTheWaitOnceItsFileFoundAgainIsDeletedOrMoved) {
    // A makes a file that B never fetches and loses its index; the scan finds the file again (a new item)
    // and the user deletes it, or moves it away so that the old item's name holds nothing of it. Neither
    // the index row left for the deleted file nor the content living on as the new item keeps anyone
    // waiting for the old item's version.
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "deleted");
        auto&& [folder, one, two] = Pair();
        one.configure("c1");
        two.configure("c1");
        create("f.txt", "first")(one);
        push(one, two);
        one.replace_index();
        one.open().exec("UPDATE watcher_policies SET auto_pause_mass_delete = 0");
        one.scan();
        one.configure("c1");
        if (moved) {
            rename("f.txt", "g.txt")(one);
        } else {
            remove("f.txt")(one);
        }
        exchange(one, two);
        const Tree expected = moved ? Tree{{"g.txt", "first"}} : Tree{};
        EXPECT_EQ(tree_of(one.root()), expected);
        EXPECT_EQ(tree_of(two.root()), expected);
        EXPECT_EQ(items(one), items(two));
        for (const Device* device : std::initializer_list<const Device*>{&one, &two}) {
            EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"],
                      0)
                << device->device_id();
        }
    }
}

TEST_F(ConcurrencyTest, ABatchBuiltBeforeAPeerLostItsIndexIsNotAcknowledgedForItsNewIndex) {
    a.configure("c1");
    b.configure("c1");
    create("one.txt", "one")(a);
    push(a, b);  // B knows of one.txt (not fetched yet): A's cursor for B is past it
    create("two.txt", "two")(a);
    const auto build = [&](int most) {
        return a.ok("createSyncBatch",
                    {{"rootId", a.root_id()}, {"peerDeviceId", "windows-b"}, {"maxChanges", most}});
    };
    const auto deliver = [&](const json& batch) {
        b.ok("applySyncBatch",
             {{"rootId", b.root_id()}, {"peerDeviceId", "windows-a"}, {"syncBatch", batch}});
        a.ok("acknowledgeSyncBatch", {{"rootId", a.root_id()},
                                      {"peerDeviceId", "windows-b"},
                                      {"throughSequence", batch["throughSequence"]}});
    };
    const json late = build(256);  // only two.txt; delivered after B started over
    ASSERT_EQ(late["changes"].size(), 1u);
    b.replace_index();
    b.scan();
    b.configure("c1");
    push(b, a);  // B's hello: A sends its whole log again
    deliver(build(1));
    deliver(late);
    exchange(a, b);
    const Tree expected = {{"one.txt", "one"}, {"two.txt", "two"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, ABatchThatLeftOutAPeersOwnEventsIsNotAcknowledgedOnceThePeerLostItsIndex) {
    // B makes a file that A asks for but never fetches; B's user deletes it, and that deletion is lost
    // with B's index. A batch built for B before then leaves out B's own events, as B held them. When B
    // comes back, its new index must hear of that earlier file to settle A's wait: the old batch's late
    // acknowledgement must not move A's cursor past those events.
    a.configure("c1");
    b.configure("c1");
    create("gone.txt", "only on b")(b);
    push(b, a);  // A waits for B's content
    remove("gone.txt")(b);
    create("one.txt", "one")(a);
    const auto build = [&](int most) {
        return a.ok("createSyncBatch",
                    {{"rootId", a.root_id()}, {"peerDeviceId", "windows-b"}, {"maxChanges", most}});
    };
    const auto deliver = [&](const json& batch) {
        b.ok("applySyncBatch",
             {{"rootId", b.root_id()}, {"peerDeviceId", "windows-a"}, {"syncBatch", batch}});
        a.ok("acknowledgeSyncBatch", {{"rootId", a.root_id()},
                                      {"peerDeviceId", "windows-b"},
                                      {"throughSequence", batch["throughSequence"]}});
    };
    const json late = build(256);  // everything but B's own events; delivered after B started over
    b.replace_index();
    b.scan();
    b.configure("c1");
    push(b, a);  // B's hello: A sends its whole log again
    deliver(build(1));
    deliver(late);
    exchange(a, b);
    const Tree expected = {{"one.txt", "one"}};
    EXPECT_EQ(tree_of(a.root()), expected);
    EXPECT_EQ(tree_of(b.root()), expected);
    EXPECT_EQ(items(a), items(b));
    for (const Device* device : std::initializer_list<const Device*>{&a, &b}) {
        EXPECT_EQ(device->ok("getSyncStatus", {{"rootId", device->root_id()}})["pendingContentRequests"], 0)
            << device->device_id();
    }
}

TEST_F(ConcurrencyTest, FolderMovesOfALostIndexComingBackCarryNothingOnItsNewIndex) {
    // B renames folder y twice and loses its index; A meanwhile moves the folder on, back to y, and makes
    // a file in it; B's user renames the rescanned folder to y too. B's new index hears of its own earlier
    // renames from A: they are history, not moves its disk still has to catch up with, so the file must
    // land where the folder is now, on both sides. Of the two folders meeting at y the smaller item id
    // keeps the name; the setup is made again until A's folder has it, which is when the file's folder
    // is the one B renamed before.
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
        auto&& [folder, one, two] = Pair(Upkeep::every_call);
        join_with(one, two, {{"y", "dir"}});
        rename("y", "z")(two);
        rename("z", "x")(two);
        push(two, one);
        one.open().exec("DELETE FROM engine_change_markers");  // the user acts after they expired
        rename("x", "z")(one);
        rename("z", "y")(one);
        create("y/a.txt", "made on a")(one);
        rename("x", "z")(two);
        two.replace_index();
        set_up(two, Upkeep::every_call);
        two.scan();
        two.configure("c1");
        rename("z", "y")(two);
        const auto folder_at_y = [](const Device& device) {
            auto db = device.open();
            auto query = db.prepare(
                "SELECT item_id FROM sync_entries WHERE is_deleted = 0 AND relative_path = 'y' AND "
                "entity_kind = 'directory'");
            return query.step() ? query.text(0) : std::string();
        };
        if (folder_at_y(one).empty() || folder_at_y(two).empty() || folder_at_y(one) > folder_at_y(two)) {
            continue;
        }
        met = true;
        push(two, one);  // B's hello first: A sends it its whole log again
        exchange(one, two);
        EXPECT_EQ(tree_of(one.root()), (Tree{{"y", "dir"}, {"y/a.txt", "made on a"}}));
        EXPECT_EQ(tree_of(two.root()), tree_of(one.root()));
        EXPECT_EQ(items(one), items(two));
        EXPECT_EQ(unnamed_folders(two), std::vector<std::string>{});
    }
    EXPECT_TRUE(met) << "A's folder never had the smaller item id";
}

TEST_F(ConcurrencyTest, AFolderMadeOnlyToPlaceAFileBelowItIsRecorded) {
    start_with({{"z", "dir"}});
    upkeep_at_every_call(a);
    upkeep_at_every_call(b);
    b.open().exec("DELETE FROM engine_change_markers");
    // A moves z away and back, then deletes it; B renames it and adds a file in it. A's deletion wins,
    // the file stays, and a remap through B's losing rename places it in a folder no event names.
    rename("z", "y")(a);
    rename("y", "z")(a);
    remove_folder("z")(a);
    rename("z", "x")(b);
    create("x/b.txt", "b")(b);
    exchange(a, b);
    const auto tree = tree_of(a.root());
    EXPECT_EQ(tree, tree_of(b.root()));
    EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](const auto& file) { return file.second == "b"; }),
              1);
    EXPECT_EQ(unnamed_folders(a), std::vector<std::string>{});
    EXPECT_EQ(unnamed_folders(b), std::vector<std::string>{});
    EXPECT_EQ(items(a), items(b));
}

TEST_F(ConcurrencyTest, ADeletedFolderThatKeepsAnEditStandsAgainBesideAnOldDeletionOfAnotherSpelling) {
    // An old deletion of "x" shares the name key with "X". Which tombstone the upkeep looks at first goes by
    // item id, so the setup is made again until the old one comes first.
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        one.configure("c1");
        two.configure("c1");
        make_folder("x", {})(one);
        remove_folder("x")(one);
        make_folder("X", {{"c.md", "base"}})(one);
        exchange(one, two);
        const auto item_at = [&](const std::string& path) {
            auto db = one.open();
            auto query = db.prepare("SELECT item_id FROM sync_entries WHERE relative_path = ?1");
            query.bind(1, path);
            return query.step() ? query.text(0) : std::string();
        };
        if (item_at("x") > item_at("X")) {
            continue;
        }
        met = true;
        two.open().exec("DELETE FROM engine_change_markers");
        edit("X/c.md", "edited")(one);
        remove_folder("X")(two);  // the edit wins over the deletion: X stands again with it
        exchange(one, two);
        const Tree expected = {{"X", "dir"}, {"X/c.md", "edited"}};
        EXPECT_EQ(tree_of(one.root()), expected);
        EXPECT_EQ(tree_of(two.root()), expected);
        EXPECT_EQ(unnamed_folders(one), std::vector<std::string>{});
        EXPECT_EQ(unnamed_folders(two), std::vector<std::string>{});
        EXPECT_EQ(items(one), items(two));
    }
    EXPECT_TRUE(met);
}

TEST_F(ConcurrencyTest, AFolderMadeAgainOntoItsOtherSpellingIsRetiredAboveTheVersionThatMadeIt) {
    // B's folder "x" meets A's "X" (the larger item id): B retires "X". A's user then makes "X" again as
    // the same item (A had retired it too), one version above B's retirement. B retires it once more; at
    // that very version both sides would keep their own outcome, "X" live on A and deleted on B.
    b.configure("c1");
    make_folder("x", {})(b);
    const std::string peer = "windows-a";
    const std::string item = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    std::int64_t sequence = 0;
    const auto event = [&](const std::string& kind, std::int64_t version) {
        ++sequence;
        return json{{"eventId", "e" + std::to_string(sequence)},
                    {"originDeviceId", peer},
                    {"originSequence", sequence},
                    {"itemId", item},
                    {"operationKind", kind},
                    {"entityKind", "directory"},
                    {"baseVersion", version - 1},
                    {"version", version},
                    {"oldRelativePath", nullptr},
                    {"relativePath", "X"},
                    {"contentHash", nullptr},
                    {"sizeBytes", 0},
                    {"sourceDeviceIds", {peer}},
                    {"createdAtMs", 1733900000000 + sequence}};
    };
    const auto deliver = [&](const json& changes) {
        b.ok("applySyncBatch", {{"rootId", b.root_id()},
                                {"peerDeviceId", peer},
                                {"syncBatch",
                                 {{"protocolVersion", 1},
                                  {"collectionId", "c1"},
                                  {"fromDeviceId", peer},
                                  {"throughSequence", sequence},
                                  {"changes", changes}}}});
    };
    const auto own_deletions = [&] {
        auto db = b.open();
        auto query = db.prepare(
            "SELECT version FROM sync_change_log WHERE item_id = ?1 AND origin_device_id = 'windows-b' AND "
            "operation_kind = 'delete' ORDER BY version");
        query.bind(1, item);
        std::vector<std::int64_t> versions;
        while (query.step()) {
            versions.push_back(query.int64(0));
        }
        return versions;
    };
    deliver(json::array({event("create", 1)}));
    ASSERT_EQ(own_deletions(), (std::vector<std::int64_t>{2}));
    deliver(json::array({event("delete", 2), event("create", 3)}));
    EXPECT_EQ(own_deletions(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(tree_of(b.root()), (Tree{{"x", "dir"}}));
}

TEST_F(ConcurrencyTest, TwoFoldersMetAtOneNameJoinTheirChildFoldersOfOneName) {
    // A renames y, which holds X, to X; B moves its z, which holds X too, to x and back to z. Whichever of
    // the two folders is retired where they meet (that goes by item id), its X joins the kept folder's X
    // on disk as in the rows: left behind, it would stay on one disk under a name no entry holds.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        one.configure("c1");
        two.configure("c1");
        both(make_folder("y", {}), both(make_folder("y/X", {{"1.txt", "made on a"}}), rename("y", "X")))(one);
        both(both(make_folder("z", {}), make_folder("z/X", {{"2.txt", "made on b"}})),
             both(rename("z", "x"), rename("x", "z")))(two);
        const Tree tree = exchange_to_one_named_tree(one, two);
        std::multiset<std::string> contents;
        for (const auto& [path, content] : tree) {
            if (content != "dir") {
                contents.insert(content);
            }
        }
        EXPECT_EQ(contents, (std::multiset<std::string>{"made on a", "made on b"}))
            << ::testing::PrintToString(tree);
    }
}

TEST_F(ConcurrencyTest, AChildFolderJoinsTheKeptFoldersChildOfOtherLetterCase) {
    // A makes y holding x, and X inside the shared x; B renames x to y. Where the two folders meet at y,
    // the retired one's child X meets the kept one's child x (one key): on disk it joins the folder its
    // rows are retired in favour of; left beside it, X stood on one disk under a name no entry held.
    // Which items stay goes by item id, so the setup is made several times; the devices end equal.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        join_with(one, two, {{"x", "dir"}});
        for (const Device* device : {&one, &two}) {
            device->open().exec("DELETE FROM engine_change_markers");
        }
        both(both(make_folder("y", {}), make_folder("y/x", {})), make_folder("x/X", {}))(one);
        rename("x", "y")(two);
        exchange_to_one_named_tree(one, two);
    }
}

TEST_F(ConcurrencyTest, AFolderRetiredAtANameAndThenMovedTakesNothingOfTheFolderKeptThere) {
    // A makes x with a file and moves it into y; B renames y to x and makes a new y. B meets two folders at
    // x, and which is retired goes by item id, so the setup is made again until B retires A's new folder.
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
        const auto& [folder, one, two] = Pair(Upkeep::every_call);
        one.configure("c1");
        two.configure("c1");
        make_folder("y", {})(one);
        exchange(one, two);
        two.open().exec("DELETE FROM engine_change_markers");
        both(make_folder("x", {{"b.txt", "made on a"}}), rename("x", "y/x"))(one);
        both(rename("y", "x"), make_folder("y", {}))(two);
        const auto item_at = [](const Device& device, const std::string& path) {
            auto db = device.open();
            auto query = db.prepare("SELECT item_id FROM sync_entries WHERE relative_path = ?1");
            query.bind(1, path);
            return query.step() ? query.text(0) : std::string();
        };
        if (item_at(one, "y/x") < item_at(two, "x")) {
            continue;
        }
        met = true;
        // B's remap of the file's later move must not follow A's folder out of x: B had retired it there,
        // and x is B's renamed folder. Followed, the file went one level deeper at every remap.
        exchange(one, two);
        const Tree expected = {{"x", "dir"}, {"x/x", "dir"}, {"x/x/b.txt", "made on a"}, {"y", "dir"}};
        EXPECT_EQ(tree_of(one.root()), expected);
        EXPECT_EQ(tree_of(two.root()), expected);
        EXPECT_EQ(items(one), items(two));
    }
    EXPECT_TRUE(met);
}

TEST_F(ConcurrencyTest, AManagedReplicaMadeAgainReceivesTheWholeTree) {
    start_with({{"a.txt", "alpha"}, {"docs", "dir"}, {"docs/b.txt", "bravo"}});
    edit("a.txt", "alpha 2")(a);
    exchange(a, b);
    // B's replica is removed with its index and made again in a fresh folder.
    TempFolder again;
    const Device fresh(again.path(), "b", "windows-b");
    fresh.configure("c1");
    push(fresh, a);  // its hello: A sends it everything again
    EXPECT_GT(push(a, fresh), 0u);
    while (fetch(fresh, a) > 0) {
    }
    EXPECT_EQ(tree_of(fresh.root()), tree_of(a.root()));
    EXPECT_EQ(items(fresh), items(a));
}

}  // namespace
}  // namespace pelmar::testing
