// The sync host's index across restarts, pauses and scans whose process died. Restarted again and
// again on one indexed root, whether the last run ended cleanly or was killed, no row of a file on disk
// is lost, no scan stays "running" and the write-ahead log does not grow without end; a pause and resume
// during a scan never runs a second scan beside it; the host's tick repairs a scan whose process ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "engine/index/database.h"
#include "engine/scan/scanner.h"
#include "support/root_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Large enough that a rescan takes a good part of a second, so that the host's other writers (the
// watcher's state, its heartbeats) meet it, and a kill lands inside it.
constexpr int folders = 100;
constexpr int files_per_folder = 200;
constexpr int file_count = folders * files_per_folder;

class IndexRestartTest : public testing::RootFixture {
  protected:
    void SetUp() override {
        RootFixture::SetUp();
        for (int f = 0; f < folders; ++f) {
            const fs::path folder = root() / ("d" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < files_per_folder; ++i) {
                std::FILE* file = std::fopen((folder / ("f" + std::to_string(i) + ".txt")).c_str(), "wb");
                ASSERT_NE(file, nullptr);
                std::fprintf(file, "%d/%d", f, i);
                std::fclose(file);
            }
        }
    }

    // Indexes the root before the host ever starts, as after a first run.
    void index_once() {
        {
            auto connection = open();
            testing::insert_row(connection, "scan_jobs",
                                {{"id", "first"},
                                 {"root_id", "r1"},
                                 {"status", "running"},
                                 {"phase", "manual"},
                                 {"started_at_ms", database::now_ms()}});
        }
        scanner::scan_root(database_path(), "r1", "first");
        ASSERT_EQ(text("SELECT status FROM scan_jobs WHERE id = 'first'"), "completed");
        ASSERT_EQ(indexed_files(), file_count);
    }

    fs::path runtime() const { return temp().path() / "runtime"; }

    std::int64_t indexed_files() const {
        return count("SELECT COUNT(*) FROM local_files WHERE root_id = 'r1' AND deleted_at_ms IS NULL");
    }
    std::int64_t jobs() const { return count("SELECT COUNT(*) FROM scan_jobs"); }
    std::int64_t running_jobs() const {
        return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'");
    }

    std::uintmax_t wal_size() const {
        std::error_code ec;
        const auto size = fs::file_size(fs::path(database_path().string() + "-wal"), ec);
        return ec ? 0 : size;
    }

    // Polls `condition` every `interval` until it holds or `deadline` passes. Four times a second is
    // rarely enough that the test's own connections do not slow the host's scan down; a wait for a
    // moment inside a scan polls faster, since the whole root scans in well under a second.
    static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                           std::chrono::milliseconds interval = 250ms) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(interval);
        }
        return true;
    }

    // Waits until the host has begun its startup rescan and the rescan has ended; the job's status.
    std::string startup_scan_outcome(std::int64_t jobs_before) const {
        std::string outcome;
        const bool ended = wait_until(
            [&] {
                if (jobs() <= jobs_before || running_jobs() != 0) {
                    return false;
                }
                outcome =
                    text("SELECT status FROM scan_jobs ORDER BY started_at_ms DESC, rowid DESC LIMIT 1");
                return true;
            },
            90s);
        return ended ? outcome : "still running";
    }
};

TEST_F(IndexRestartTest, EachStartRescansTheIndexedRootToCompletionAndTruncatesTheLog) {
    ASSERT_NO_FATAL_FAILURE(index_once());
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const std::int64_t jobs_before = jobs();
        testing::SyncHostProcess host(database_path(), runtime());
        ASSERT_TRUE(host.wait_until_listening());
        EXPECT_EQ(startup_scan_outcome(jobs_before), "completed");
        EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
        EXPECT_EQ(indexed_files(), file_count);
        // Each rescan rewrote every row; the log is cut back afterwards instead of keeping that size.
        EXPECT_LE(wal_size(), 8u << 20);
    }
}

// Twenty starts, each ended at a random point of its rescan, either by a shutdown or by SIGKILL; then
// one more start that is left to finish. The seed is printed so that a failing order can be replayed.
TEST_F(IndexRestartTest, CampaignOfCleanAndKilledRestartsLosesNoRowAndLeavesNoRunningJob) {
    ASSERT_NO_FATAL_FAILURE(index_once());
    const unsigned seed = std::random_device{}();
    std::printf("restart campaign seed %u\n", seed);
    std::mt19937 random(seed);
    int clean = 0;
    int killed = 0;
    for (int start = 0; start < 20; ++start) {
        SCOPED_TRACE("start " + std::to_string(start) + ", seed " + std::to_string(seed));
        // A killed host leaves its state file behind; the next host's own is the one to wait for.
        fs::remove(runtime() / "sync-host-state.json");
        testing::SyncHostProcess host(database_path(), runtime());
        ASSERT_TRUE(host.wait_until_listening());
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
        if (random() % 2 == 0) {
            ::kill(host.pid(), SIGKILL);
            ++killed;
        } else {
            EXPECT_EQ(host.command("shutdown"), "{\"ok\":true}\n");
            ++clean;
        }
        ASSERT_TRUE(host.wait_exit().has_value());
    }
    const std::int64_t jobs_before = jobs();
    fs::remove(runtime() / "sync-host-state.json");
    testing::SyncHostProcess host(database_path(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    const std::string last = startup_scan_outcome(jobs_before);

    const std::int64_t indexed = indexed_files();
    const std::int64_t running = running_jobs();
    const std::string integrity = text("PRAGMA integrity_check");
    std::printf(
        "restart campaign: %d clean, %d killed, last rescan %s; %lld of %d files indexed, %lld jobs running, "
        "%lld jobs completed, %lld interrupted, integrity %s, log %ju bytes\n",
        clean, killed, last.c_str(), static_cast<long long>(indexed), file_count,
        static_cast<long long>(running),
        static_cast<long long>(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'completed'")),
        static_cast<long long>(count("SELECT COUNT(*) FROM scan_jobs WHERE phase = 'interrupted'")),
        integrity.c_str(), wal_size());
    EXPECT_EQ(last, "completed");
    EXPECT_EQ(indexed, file_count);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
}

TEST_F(IndexRestartTest, PauseAndResumeDuringAScanNeverRunTwoScansAndKeepEveryRow) {
    testing::SyncHostProcess host(database_path(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    ASSERT_TRUE(wait_until(
        [&] {
            return count(
                       "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND processed_entries > 0") ==
                   1;
        },
        30s, 2ms));
    EXPECT_EQ(host.command("pause"), "{\"ok\":true}\n");
    const std::int64_t resumed_at = database::now_ms();
    EXPECT_EQ(host.command("resume"), "{\"ok\":true}\n");
    // The resumed watcher asks for its own startup scan once its thread runs, which can be after the
    // interrupted scan has already finished: the host is settled only when that watcher is up and no
    // scan has been running across two polls.
    ASSERT_TRUE(wait_until(
        [&] {
            return count("SELECT COUNT(*) FROM watcher_state WHERE root_id = 'r1' AND status = 'running' AND "
                         "heartbeat_at_ms >= " +
                         std::to_string(resumed_at)) == 1;
        },
        30s));
    int idle_polls = 0;
    ASSERT_TRUE(wait_until([&] { return (idle_polls = running_jobs() == 0 ? idle_polls + 1 : 0) >= 2; }, 90s));

    EXPECT_EQ(indexed_files(), file_count);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'completed'"), 0)
        << text("SELECT group_concat(id || ' ' || status || '/' || phase, '; ') FROM scan_jobs") << " | "
        << text("SELECT group_concat(IFNULL(last_error, '-'), '; ') FROM watcher_state");
    // One scan at a time: each job began after the one before it had finished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs a JOIN scan_jobs b ON a.id <> b.id AND "
                    "a.started_at_ms <= b.started_at_ms AND b.started_at_ms < a.finished_at_ms"),
              0);
}

TEST_F(IndexRestartTest, TheHostRepairsAScanWhoseProcessEndedWithoutWaitingForARestart) {
    ASSERT_NO_FATAL_FAILURE(index_once());
    const std::int64_t jobs_before = jobs();
    testing::SyncHostProcess host(database_path(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    ASSERT_EQ(startup_scan_outcome(jobs_before), "completed");

    // Another process (an application running a scan through the library) holds a scan and is killed.
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        try {
            auto connection = database::open_index(database_path());
            const auto start = scanner::begin_scan_job(connection, "r1", "manual");
            [[maybe_unused]] const auto written =
                ::write(to_parent[1], start.job_id.data(), start.job_id.size());
        } catch (...) {
        }
        ::close(to_parent[1]);
        for (;;) {
            ::pause();
        }
    }
    ::close(to_parent[1]);
    std::string dead_job;
    char buffer[128];
    for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof(buffer))) > 0;) {
        dead_job.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_parent[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(dead_job.empty());
    const std::string status_sql =
        "SELECT status || '/' || phase FROM scan_jobs WHERE id = '" + dead_job + "'";
    // The host's periodic tick (every 30 s) finds the owner gone.
    EXPECT_TRUE(wait_until([&] { return text(status_sql) == "failed/interrupted"; }, 45s))
        << text(status_sql);
}

}  // namespace
}  // namespace pelmar
