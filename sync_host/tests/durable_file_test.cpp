/*
 * Checks the engine's durable writes, each of which puts new content under a temporary name and
 * renames it over the target. The same checks run for three writers that first put "old content"
 * in place: a plain settings file, the host state file and a trash protected copy. The environment
 * variable PELMAR_FAULT_BEFORE_RENAME, set to "mode:name", arms a fault just before the rename
 * onto files of that name. With "fail" the write throws, and with "kill" the process ends by
 * SIGKILL. Either way the old file must survive and the next write must succeed. Version copies
 * and the keep mode of commit are checked separately.
 */
#include "engine/support/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sync_host/background_host.h"
#include "engine/blake3/blake3.h"
#include "support/capture_fixture.h"
#include "support/test_support.h"
#include "engine/history/trash.h"
#include "engine/history/version_history.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using testing::CaptureRoot;
using testing::query_int;
using testing::read_file;
using testing::write_file;

// Arms the fault at the rename onto files called `name` for the life of the object.
class FaultBeforeRename {
  public:
    // The value is, for example, "fail:settings.json"; overwrite 1 replaces any earlier setting.
    FaultBeforeRename(const std::string& mode, const std::string& name) {
        ::setenv("PELMAR_FAULT_BEFORE_RENAME", (mode + ":" + name).c_str(), 1);
    }
    // Unsetting the variable on destruction lets the next write in the same process go through.
    ~FaultBeforeRename() { ::unsetenv("PELMAR_FAULT_BEFORE_RENAME"); }
};

// The names are sorted so that comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One of the engine's durable writes: it writes `content` to `target`, where an older file stands.
struct Writer {
    std::string name;
    fs::path target;
    std::function<void(const std::string& content)> write;
};

class DurableWriteTest : public ::testing::Test {
  protected:
    // Every writer, each with its target already holding "old content".
    std::vector<Writer> writers() {
        std::vector<Writer> list;
        const fs::path plain = root.temp("settings.json");
        list.push_back({"plain file", plain, [plain](const std::string& content) {
                            durable_file::replace_file(plain, content, 0644);
                        }});

        const fs::path runtime = root.temp("runtime");
        fs::create_directories(runtime);
        list.push_back(
            {"state file", runtime / "sync-host-state.json", [runtime](const std::string& content) {
                 background_host::HostRuntimeState state{content, 1, 2, 3};
                 background_host::write_state_file(runtime, state);
             }});

        // The target comes from trash_path_for with the same root and item id that protect_file is
        // given.
        const fs::path protected_copy = trash::trash_path_for(root.root(), "item-1");
        list.push_back({"protected copy", protected_copy, [this](const std::string& content) {
                            // The working file is written first, and its protected copy is then
                            // refreshed from it.
                            trash::protect_file(root.root(), "item-1", root.write("work.txt", content));
                        }});

        for (auto& writer : list) {
            writer.write("old content");
        }
        return list;
    }

    CaptureRoot root;
};

TEST_F(DurableWriteTest, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
    for (const auto& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const auto before = names_in(writer.target.parent_path());
        writer.write("new content");
        // A substring search is used because the state file wraps the content in JSON.
        EXPECT_NE(read_file(writer.target).find("new content"), std::string::npos);
        // The same sorted names before and after show that no temporary file stayed.
        EXPECT_EQ(names_in(writer.target.parent_path()), before);
    }
    struct stat info {};
    ASSERT_EQ(::stat(root.temp("settings.json").c_str(), &info), 0);
    // replace_file gave the plain file the 0644 mode it was passed.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DurableWriteTest, AFailedRenameLeavesTheOldFileIntact) {
    for (const auto& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string old = read_file(writer.target);
        const auto before = names_in(writer.target.parent_path());
        {
            // The fault is keyed on the target's file name, so only this writer's rename is hit.
            FaultBeforeRename fault("fail", writer.target.filename().string());
            EXPECT_ANY_THROW(writer.write("new content"));
        }
        EXPECT_EQ(read_file(writer.target), old);
        EXPECT_EQ(names_in(writer.target.parent_path()), before) << "the temporary file is cleaned up";
        // The fault object is gone by now, so the rename is no longer interrupted.
        writer.write("new content");  // and the next write goes through
        EXPECT_NE(read_file(writer.target).find("new content"), std::string::npos);
    }
}

TEST_F(DurableWriteTest, AProcessKilledBeforeTheRenameLeavesTheOldFileIntact) {
    for (const auto& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string old = read_file(writer.target);
        // The child takes the kill, so the parent can inspect the files afterwards.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FaultBeforeRename fault("kill", writer.target.filename().string());
            try {
                writer.write("new content");
            } catch (...) {
            }
            // Exit code 3 makes the parent's WIFSIGNALED assertion fail and report the status.
            std::_Exit(3);  // never reached when the kill came where it should
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(read_file(writer.target), old);
        // What the killed writer left behind does not stand in the way of the next write.
        writer.write("new content");
        EXPECT_NE(read_file(writer.target).find("new content"), std::string::npos);
    }
}

// A version copy is a new file: an interrupted one leaves neither a file nor a row that points at it.
TEST_F(DurableWriteTest, AnInterruptedVersionCopyLeavesNoSnapshotAndNoRow) {
    // The capture below runs on this connection, and row counts are read from it.
    auto connection = root.open();
    trash::protect_file(root.root(), "item-1", root.write("work.txt", "version three"));
    const auto capture = [&] {
        version_history::capture_version(connection, root.root_id, "item-1", 3, "work.txt", "hash", 0,
                                         root.device_id);
    };
    // A version lives under the history folder, then the BLAKE3 hex of the item id, then the
    // version number, here 3.
    const fs::path folder = root.root() / ".pelmar-history" / blake3::hash_hex("item-1") / "3";
    {
        // The fault hits the rename onto the snapshot file, called "content", inside the version
        // folder.
        FaultBeforeRename fault("fail", "content");
        EXPECT_ANY_THROW(capture());
    }
    EXPECT_FALSE(fs::exists(folder / "content"));
    // The version folder remains, but it is empty.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions"), 0);

    // Without the fault the capture writes the snapshot from the protected copy and adds one row.
    capture();
    EXPECT_EQ(read_file(folder / "content"), "version three");
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM file_versions"), 1);
}

// With Existing::keep, commit returns false and touches neither file when the target exists. To a
// new name it returns true and moves the incoming file, so the source no longer exists.
TEST(DurableFile, KeepingAnExistingTargetLeavesBothFilesAsTheyWere) {
    testing::TempFolder folder;
    write_file(folder / "target", "there first");
    write_file(folder / "incoming", "incoming");
    EXPECT_FALSE(durable_file::commit(folder / "incoming", folder / "target", durable_file::Existing::keep));
    EXPECT_EQ(read_file(folder / "target"), "there first");
    EXPECT_EQ(read_file(folder / "incoming"), "incoming");

    EXPECT_TRUE(durable_file::commit(folder / "incoming", folder / "fresh", durable_file::Existing::keep));
    EXPECT_EQ(read_file(folder / "fresh"), "incoming");
    EXPECT_FALSE(fs::exists(folder / "incoming"));
}

}  // namespace
}  // namespace pelmar
