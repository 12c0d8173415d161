// Scan jobs of a process that died while its scan ran: the next start of a scan does not hand out the
// dead job, which would never finish, but runs a new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

constexpr int file_count = 20000;

// Started with these variables, this program is the process that holds a scan: it starts one through
// the library, prints the job id and waits to be killed, before any test runs.
[[maybe_unused]] const bool scan_child = [] {
    const char* database = std::getenv("PELMAR_SCAN_CHILD_DATABASE");
    const char* root = std::getenv("PELMAR_SCAN_CHILD_ROOT");
    if (database == nullptr || root == nullptr) {
        return false;
    }
    const json reply =
        CoreLibrary::instance().call({{"action", "startScan"}, {"databasePath", database}, {"rootId", root}});
    const std::string id = reply.value("data", json::object()).value("jobId", std::string());
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, id.data(), id.size());
    ::close(STDOUT_FILENO);
    for (;;) {
        ::pause();
    }
}();

class ScanJobTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device device{temp.path(), "a", "windows-a"};

    void SetUp() override {
        for (int f = 0; f < 100; ++f) {
            const fs::path folder = device.root() / ("d" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < file_count / 100; ++i) {
                std::FILE* file = std::fopen((folder / ("f" + std::to_string(i))).c_str(), "wb");
                ASSERT_NE(file, nullptr);
                std::fprintf(file, "%d-%d", f, i);
                std::fclose(file);
            }
        }
    }

    json job(const std::string& id) const { return device.ok("getScanJob", {{"jobId", id}})["job"]; }
};

TEST_F(ScanJobTest, AScanWhoseProcessWasKilledIsNotHandedOutAgain) {
    // The child is this program started anew (a forked copy would share this process's connections).
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(to_parent[1], STDOUT_FILENO);
        ::close(to_parent[0]);
        ::close(to_parent[1]);
        ::setenv("PELMAR_SCAN_CHILD_DATABASE", device.database_path().c_str(), 1);
        ::setenv("PELMAR_SCAN_CHILD_ROOT", device.root_id().c_str(), 1);
        char* const arguments[] = {const_cast<char*>("scan-child"), nullptr};
        ::execv("/proc/self/exe", arguments);
        ::_exit(127);
    }
    ::close(to_parent[1]);
    std::string dead_job;
    char buffer[128];
    for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof(buffer))) > 0;) {
        dead_job.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_parent[0]);
    ASSERT_FALSE(dead_job.empty());
    // Killed in the middle of its scan.
    ASSERT_TRUE(eventually([&] { return job(dead_job)["processedEntries"].get<std::int64_t>() > 0; }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(job(dead_job)["status"], "running");

    const std::string next = device.ok("startScan", {{"rootId", device.root_id()}})["jobId"];
    EXPECT_NE(next, dead_job);
    EXPECT_EQ(job(dead_job)["status"], "failed");
    ASSERT_TRUE(eventually([&] { return job(next)["status"] != "running"; }, std::chrono::seconds(90)));
    EXPECT_EQ(job(next)["status"], "completed");
    EXPECT_EQ(job(next)["fileCount"], file_count);
}

TEST_F(ScanJobTest, AStartWhileAScanRunsReturnsThatScan) {
    const std::string first = device.ok("startScan", {{"rootId", device.root_id()}})["jobId"];
    const std::string second = device.ok("startScan", {{"rootId", device.root_id()}})["jobId"];
    EXPECT_EQ(second, first);
    ASSERT_TRUE(eventually([&] { return job(first)["status"] != "running"; }, std::chrono::seconds(90)));
    EXPECT_EQ(job(first)["status"], "completed");
    EXPECT_EQ(device.count("SELECT COUNT(*) FROM scan_jobs"), 1);
}

}  // namespace
}  // namespace pelmar::testing
