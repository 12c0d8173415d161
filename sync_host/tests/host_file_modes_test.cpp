// The sync host's own files are its user's alone: the runtime folder (which holds the token) ends at
// 0700 whatever mode it had, a folder of another user is refused, a link in the log's place is not
// followed, and the index (which lists every synced path) is readable by its owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/index_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

class HostFileModesTest : public ::testing::Test {
  protected:
    testing::TempFolder temp;
    fs::path runtime() const { return temp / "runtime"; }
    fs::path database() const { return temp / "support" / "pelmar-index.sqlite3"; }
};

TEST_F(HostFileModesTest, RuntimeFolderAndIndexEndUpOwnerOnly) {
    struct Case {
        const char* name;
        unsigned runtime_mode;    // 0: the host creates the folder
        unsigned old_index_mode;  // 0: the host creates the index
    };
    const Case cases[] = {
        {"fresh", 0, 0},
        {"left open by an earlier version", 0777, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(runtime());
        fs::remove_all(database().parent_path());
        fs::create_directories(database().parent_path());
        if (c.runtime_mode != 0) {
            fs::create_directories(runtime());
            ASSERT_EQ(::chmod(runtime().c_str(), c.runtime_mode), 0);
        }
        if (c.old_index_mode != 0) {
            { auto connection = database::open_index(database()); }
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const fs::path file = database().string() + suffix;
                std::ofstream(file, std::ios::app).flush();
                ASSERT_EQ(::chmod(file.c_str(), c.old_index_mode), 0);
            }
        }

        testing::SyncHostProcess host(database(), runtime());
        ASSERT_TRUE(host.wait_until_listening());
        // A status reply reads the index, so the host has opened it by then.
        EXPECT_EQ(host.command("status").rfind(R"({"ok":true,)", 0), 0u);
        EXPECT_EQ(mode_of(runtime()), 0700u);
        EXPECT_EQ(mode_of(runtime() / "sync-host.log"), 0600u);
        EXPECT_EQ(mode_of(database()), 0600u);
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path file = database().string() + suffix;
            if (fs::exists(file)) {
                EXPECT_EQ(mode_of(file), 0600u) << file;
            }
        }
    }
}

TEST_F(HostFileModesTest, ALinkInTheLogsPlaceIsRefusedAndItsTargetLeftAlone) {
    fs::create_directories(runtime());
    ASSERT_EQ(::chmod(runtime().c_str(), 0700), 0);
    const fs::path target = temp / "someone-elses-file";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, runtime() / "sync-host.log");

    testing::SyncHostProcess host({"--runtime-dir", runtime().string(), "--database", database().string()},
                                  temp / "stderr.txt");
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_EQ(testing::read_file(temp / "stderr.txt").rfind("pelmar_sync_host: cannot open", 0), 0u)
        << testing::read_file(temp / "stderr.txt");
    EXPECT_EQ(testing::read_file(target), "untouched");
}

TEST_F(HostFileModesTest, ARuntimeFolderOfAnotherUserIsRefused) {
    fs::create_directories(runtime());
    if (::geteuid() != 0 || ::chown(runtime().c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only root can give the folder to another user";
    }
    testing::SyncHostProcess host({"--runtime-dir", runtime().string(), "--database", database().string()},
                                  temp / "stderr.txt");
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_NE(testing::read_file(temp / "stderr.txt").find("belongs to another user"), std::string::npos)
        << testing::read_file(temp / "stderr.txt");
    EXPECT_FALSE(fs::exists(runtime() / "sync-host-state.json"));
    EXPECT_FALSE(fs::exists(database()));
}

}  // namespace
}  // namespace pelmar
