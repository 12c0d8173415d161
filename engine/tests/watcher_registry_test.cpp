/*
 * Tests the watcher registry: starting and stopping per-root watcher threads, the repairs a start
 * makes to rows a crash left behind, status summaries, policy loading and queued scan jobs. The
 * fixture installs ScriptedBodies as the watcher thread body, so each started thread records its
 * root, path and session, then waits until its stop channel fires or end_at_once is set, and may
 * be held at a gate after stopping. Tests sync with those threads through
 * ScriptedBodies::wait_for, and with the database by polling through eventually. TearDown stops
 * both roots, restores the built-in body and waits until /proc lists no other threads, since
 * watcher and scan threads are detached. DefaultWatcherTest keeps the built-in body to run real
 * notifiers and scans.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/watch/scan_jobs.h"
#include "support/root_fixture.h"
#include "engine/watch/watcher.h"

namespace pelmar::watcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::insert_row;

// Names of this process's threads other than the test's own.
std::vector<std::string> other_thread_names() {
    std::vector<std::string> names;
    // gettid gives the calling thread's kernel id, which is its directory name under
    // /proc/self/task; skipping it leaves every other thread of the process.
    const std::string self = std::to_string(::gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) {
            continue;
        }
        std::string name;
        // comm holds the thread name, which Linux cuts to its first 15 characters, so a longer
        // name reads back shortened.
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

// Watcher thread bodies under the test's control: each records its start and runs until it is
// stopped (or told to end), then optionally waits at a gate before it returns.
class ScriptedBodies {
  public:
    // Copies of the record's identifying fields, taken under the mutex so tests can inspect them
    // after the thread has moved on.
    struct Started {
        std::string root_id;
        std::string root_path;
        std::string session_id;
    };

    void run(WatcherStartRecord record) {
        {
            std::lock_guard lock(m_mutex);
            m_started.push_back({record.root_id, record.root_path, record.session_id});
        }
        m_changed.notify_all();
        // The stop channel is polled rather than blocked on so that end_at_once, which sends no
        // stop signal, is seen within about 5 ms. The lock is held only for each check and is
        // released during the timed wait.
        while (!record.stop.try_receive()) {
            std::unique_lock lock(m_mutex);
            // With end_at_once set, the loop breaks on its first pass without any stop, and the
            // thread is counted as stopped and returned; this models a watcher that ends on its
            // own.
            if (m_end_at_once) {
                break;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        std::unique_lock lock(m_mutex);
        ++m_stopped;
        m_changed.notify_all();
        // The gate holds a thread between counting as stopped and returning, so a test can restart
        // the root while the old thread is still alive. Clearing the flag through set() notifies
        // and releases it.
        m_changed.wait(lock, [&] { return !m_hold_after_stop; });
        ++m_returned;
        m_changed.notify_all();
    }

    void end_at_once() {
        set([&] { m_end_at_once = true; });
    }
    void hold_after_stop(bool hold) {
        set([&] { m_hold_after_stop = hold; });
    }

    std::vector<Started> started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    // The condition runs with m_mutex held, so it may read the counters; after 20 s it returns
    // false instead of hanging the test.
    bool wait_for(const std::function<bool(const ScriptedBodies&)>& condition) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return condition(*this); });
    }
    // These three read without locking; in this file they are called only inside wait_for
    // conditions, where m_mutex is held.
    std::size_t started_count() const { return m_started.size(); }
    int stopped() const { return m_stopped; }
    int returned() const { return m_returned; }

  private:
    // The change is applied under the lock and waiters are notified after it is released, so every
    // waiting body and test rechecks its predicate.
    template <typename F>
    void set(F change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Started> m_started;
    bool m_end_at_once = false;
    bool m_hold_after_stop = false;
    int m_stopped = 0;
    int m_returned = 0;
};

class WatcherRegistryTest : public testing::RootFixture {
  protected:
    void SetUp() override {
        RootFixture::SetUp();
        // The lambda captures its own copy of the shared_ptr, so detached threads still running
        // after the fixture is destroyed keep the ScriptedBodies alive.
        bodies = std::make_shared<ScriptedBodies>();
        set_watcher_thread_body(
            [bodies = bodies](WatcherStartRecord record) { bodies->run(std::move(record)); });
    }

    void TearDown() override {
        // The gate is opened first so any thread parked after its stop can return and leave.
        // Exceptions from each stop are swallowed so that one failing stop does not skip the rest
        // of the teardown.
        bodies->hold_after_stop(false);
        for (const char* root_id : {"r1", "r2"}) {
            try {
                stop_root_watcher(database_path(), root_id);
            } catch (const std::exception&) {
            }
        }
        set_watcher_thread_body({});
        // Watcher and scan threads are detached; let them finish before the folder goes away.
        EXPECT_TRUE(eventually([] { return other_thread_names().empty(); }));
    }

    // COALESCE turns NULL into the text 'NULL', so a test can tell a null column from an empty
    // one. Both arguments are spliced into the SQL as they are.
    std::string state(const std::string& column, const std::string& root_id = "r1") const {
        return text("SELECT COALESCE(" + column + ", 'NULL') FROM watcher_state WHERE root_id = '" + root_id +
                    "'");
    }

    std::shared_ptr<ScriptedBodies> bodies;
};

TEST_F(WatcherRegistryTest, StartRefusesMissingOrDisabledRootsAndWritesNothing) {
    // The disabled root r2 and the never-added "nope" must each throw the same message, leave no
    // registry entry, write no watcher_state or watcher_policies row and start no body.
    add_root("r2", (temp() / "disabled").string(), /*enabled=*/false);
    for (const char* root_id : {"r2", "nope"}) {
        try {
            start_root_watcher(database_path(), root_id);
            ADD_FAILURE() << root_id << " started";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Sync root is missing or disabled.");
        }
        EXPECT_FALSE(is_watcher_registered(database_path(), root_id));
    }
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM watcher_state) + (SELECT COUNT(*) FROM watcher_policies)"),
              0);
    EXPECT_TRUE(bodies->started().empty());
}

TEST_F(WatcherRegistryTest, StartRepairsWhatACrashLeftBehindForThisRootOnly) {
    add_root("r2", (temp() / "other").string());
    // One minute back and ten minutes ahead: the markers split by expiry, and op-1's next attempt
    // lies after the time a repair would give it.
    const std::int64_t past = database::now_ms() - 60'000;
    const std::int64_t future = database::now_ms() + 600'000;
    {
        auto c = open();
        insert_row(c, "scan_jobs",
                   {{"id", "job-r1"}, {"root_id", "r1"}, {"status", "running"}, {"phase", "indexing"}});
        insert_row(c, "scan_jobs",
                   {{"id", "job-r2"}, {"root_id", "r2"}, {"status", "running"}, {"phase", "indexing"}});
        insert_row(
            c, "sync_operations",
            {{"id", "op-1"}, {"root_id", "r1"}, {"status", "processing"}, {"next_attempt_at_ms", future}});
        insert_row(c, "engine_change_markers",
                   {{"id", "m-expired"}, {"root_id", "r1"}, {"expires_at_ms", past}});
        insert_row(c, "engine_change_markers",
                   {{"id", "m-live"}, {"root_id", "r1"}, {"expires_at_ms", future}});
        insert_row(c, "engine_change_markers",
                   {{"id", "m-other"}, {"root_id", "r2"}, {"expires_at_ms", past}});
        insert_row(c, "watcher_state",
                   {{"root_id", "r1"},
                    {"status", "error"},
                    {"mass_delete_paused", std::int64_t{1}},
                    {"last_error", "boom"},
                    {"last_event_at_ms", std::int64_t{5}},
                    {"last_reconcile_at_ms", std::int64_t{6}}});
    }

    const WatcherSummary summary = start_root_watcher(database_path(), "r1");

    ASSERT_TRUE(summary.session_id.has_value());
    EXPECT_EQ(summary.session_id->size(), 36u);
    EXPECT_EQ(summary.status, "starting");
    // The pause flag and the event and reconcile times survive the start, while status becomes
    // starting and last_error is cleared.
    EXPECT_TRUE(summary.mass_delete_paused);
    EXPECT_EQ(summary.last_error, std::nullopt);
    EXPECT_EQ(summary.last_event_at_ms, 5);
    EXPECT_EQ(summary.last_reconcile_at_ms, 6);
    // The first reconcile is due 1000 ms after the start.
    EXPECT_EQ(count("SELECT next_reconcile_at_ms - started_at_ms FROM watcher_state WHERE root_id = 'r1'"),
              1000);
    EXPECT_EQ(text("SELECT status || '/' || phase || '/' || (finished_at_ms IS NOT NULL) FROM scan_jobs "
                   "WHERE id = 'job-r1'"),
              "failed/interrupted/1");
    EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = 'job-r2'"), "running");
    // The processing operation becomes retry, due at its own update time, which is earlier than
    // the future time it held.
    EXPECT_EQ(
        count("SELECT status = 'retry' AND next_attempt_at_ms = updated_at_ms AND next_attempt_at_ms < " +
              std::to_string(future) + " FROM sync_operations WHERE id = 'op-1'"),
        1);
    // Only r1's expired marker is removed; m-other is expired too but belongs to r2.
    EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM engine_change_markers ORDER BY id)"),
              "m-live,m-other");
    // 508 is the default debounce of 500 plus the default 8 attempts, so the start created r1's
    // policy row with defaults.
    EXPECT_EQ(count("SELECT debounce_ms + retry_max_attempts FROM watcher_policies WHERE root_id = 'r1'"),
              508);

    ASSERT_TRUE(bodies->wait_for([](const auto& b) { return b.started_count() == 1; }));
    const auto started = bodies->started().front();
    EXPECT_EQ(started.root_id, "r1");
    EXPECT_EQ(started.root_path, root().string());
    EXPECT_EQ(started.session_id, *summary.session_id);
    EXPECT_TRUE(is_watcher_registered(database_path(), "r1"));
}

TEST_F(WatcherRegistryTest, StartOfARegisteredRootOnlyReportsItsSummary) {
    const auto first = start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(bodies->wait_for([](const auto& b) { return b.started_count() >= 1; }));
    // Counted after the first body has run, so the second start can be shown to create no thread
    // at all.
    const auto threads = other_thread_names().size();
    {
        auto c = open();
        insert_row(c, "scan_jobs",
                   {{"id", "left"}, {"root_id", "r1"}, {"status", "running"}, {"phase", "indexing"}});
        c.exec("UPDATE watcher_state SET status = 'error'");
    }
    // A second start repairs nothing and keeps the error status: the running job stays running and
    // the session is unchanged.
    const auto second = start_root_watcher(database_path(), "r1");
    EXPECT_EQ(second.status, "error");
    EXPECT_EQ(second.session_id, first.session_id);
    EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = 'left'"), "running");
    // A thread exists from the moment it is created, before its body runs: none was.
    EXPECT_EQ(other_thread_names().size(), threads);
    EXPECT_EQ(bodies->started().size(), 1u);
}

TEST_F(WatcherRegistryTest, StopSignalsTheThreadAndAnOldThreadLeavesANewerEntryAlone) {
    // Set before the start, so the first thread can stop but cannot return until the test opens
    // the gate.
    bodies->hold_after_stop(true);
    const auto first = start_root_watcher(database_path(), "r1");

    // The stop removes the registry entry at once, before the thread has even seen the signal.
    const auto stopped = stop_root_watcher(database_path(), "r1");
    EXPECT_EQ(stopped.status, "stopped");
    EXPECT_FALSE(is_watcher_registered(database_path(), "r1"));
    ASSERT_TRUE(bodies->wait_for([](const auto& b) { return b.stopped() == 1; }));

    // Started again while the old thread is still finishing.
    const auto second = start_root_watcher(database_path(), "r1");
    EXPECT_NE(second.session_id, first.session_id);
    bodies->hold_after_stop(false);
    ASSERT_TRUE(bodies->wait_for([](const auto& b) { return b.returned() == 1; }));
    // The old thread leaves the registry after its body returns, then ends: once only the new watcher
    // thread is left, the old one has had its say.
    ASSERT_TRUE(eventually([] {
        const auto names = other_thread_names();
        return std::count_if(names.begin(), names.end(),
                             [](const std::string& name) { return name.starts_with("pelmar-watcher"); }) == 1;
    }));
    // The old thread's exit leaves the newer registration and its session_id in watcher_state
    // untouched.
    EXPECT_TRUE(is_watcher_registered(database_path(), "r1"));
    EXPECT_EQ(state("session_id"), *second.session_id);
}

TEST_F(WatcherRegistryTest, AThreadThatEndsOnItsOwnLeavesTheRegistrySoTheNextStartBeginsAfresh) {
    // Every body ends at once, so the entry leaves without a stop; the second start must then
    // launch a second body rather than report the old summary.
    bodies->end_at_once();
    start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(eventually([&] { return !is_watcher_registered(database_path(), "r1"); }));
    start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(bodies->wait_for([](const auto& b) { return b.started_count() == 2; }));
}

TEST_F(WatcherRegistryTest, StopWithoutAWatcherStillMarksTheRootStopped) {
    auto summary = stop_root_watcher(database_path(), "r1");  // creates the row through the summary
    EXPECT_EQ(summary.status, "stopped");
    {
        auto c = open();
        // Simulates a row left running with no heartbeat: the stop must set it stopped and write a
        // heartbeat though no watcher runs.
        c.exec("UPDATE watcher_state SET status = 'running', heartbeat_at_ms = NULL");
    }
    summary = stop_root_watcher(database_path(), "r1");
    EXPECT_EQ(summary.status, "stopped");
    EXPECT_NE(state("heartbeat_at_ms"), "NULL");
}

TEST_F(WatcherRegistryTest, StatusCountsOpenOperationsAndFallsBackToTheDefaultPolicy) {
    add_root("r2", (temp() / "other").string());
    {
        auto c = open();
        // A root with no rows reports stopped, zero counts and the default policy (100 paths, 20
        // percent, auto pause) without inserting a policy row.
        WatcherSummary empty = watcher_status(c, "r1");
        EXPECT_EQ(empty.status, "stopped");
        EXPECT_EQ(empty.pending_operations + empty.retry_operations + empty.blocked_operations, 0u);
        EXPECT_TRUE(empty.auto_pause_mass_delete);
        EXPECT_EQ(empty.mass_delete_count, 100u);
        EXPECT_EQ(empty.mass_delete_percent, 20u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM watcher_policies"), 0);

        // r1's completed row and r2's pending row are not counted, leaving 2 pending, 1 retry and
        // 3 blocked.
        const std::pair<const char*, const char*> operations[] = {
            {"r1", "pending"}, {"r1", "pending"}, {"r1", "retry"},     {"r1", "blocked"},
            {"r1", "blocked"}, {"r1", "blocked"}, {"r1", "completed"}, {"r2", "pending"}};
        for (const auto& [root_id, status] : operations) {
            insert_row(c, "sync_operations", {{"root_id", root_id}, {"status", status}});
        }
        insert_row(c, "watcher_policies",
                   {{"root_id", "r1"},
                    {"auto_pause_mass_delete", std::int64_t{0}},
                    {"mass_delete_count", std::int64_t{7}},
                    {"mass_delete_percent", std::int64_t{9}}});
        const WatcherSummary summary = watcher_status(c, "r1");
        EXPECT_EQ(summary.pending_operations, 2u);
        EXPECT_EQ(summary.retry_operations, 1u);
        EXPECT_EQ(summary.blocked_operations, 3u);
        EXPECT_FALSE(summary.auto_pause_mass_delete);
        EXPECT_EQ(summary.mass_delete_count, 7u);
        EXPECT_EQ(summary.mass_delete_percent, 9u);
    }
}

TEST_F(WatcherRegistryTest, PolicyIsCreatedWithDefaultsAndRefusesValuesOutsideItsType) {
    auto c = open();
    const WatcherPolicy policy = load_watcher_policy(c, "r1");
    EXPECT_EQ(policy.debounce_ms, 500u);
    EXPECT_EQ(policy.retry_base_ms, 500u);
    EXPECT_EQ(policy.retry_max_attempts, 8u);
    EXPECT_EQ(policy.periodic_rescan_ms, 900000u);
    EXPECT_EQ(policy.mass_delete_count, 100u);
    EXPECT_EQ(policy.mass_delete_percent, 20u);
    EXPECT_TRUE(policy.auto_pause_mass_delete);

    // Each value fits no field of the policy: a negative debounce, 4294967296 (2^32, one past the
    // largest 32-bit unsigned value), and text for a count.
    const std::pair<const char*, const char*> bad_values[] = {
        {"debounce_ms = -1", "debounce_ms"},
        {"retry_max_attempts = 4294967296", "retry_max_attempts"},
        {"mass_delete_count = 'many'", "mass_delete_count"},
    };
    for (const auto& [assignment, column] : bad_values) {
        // The row is deleted and then recreated with defaults each round, so exactly one column is
        // bad when it is loaded again, and the error must name it.
        c.exec("DELETE FROM watcher_policies");
        load_watcher_policy(c, "r1");
        c.exec(std::string("UPDATE watcher_policies SET ") + assignment);
        try {
            load_watcher_policy(c, "r1");
            ADD_FAILURE() << assignment << " was accepted";
        } catch (const database::Error& error) {
            EXPECT_NE(std::string(error.what()).find(column), std::string::npos) << error.what();
        }
    }
}

TEST_F(WatcherRegistryTest, ScanJobsWaitForARunningOneAndAFailedScanDoesNotBlockTheNext) {
    write("a.txt", "a");
    {
        auto c = open();
        insert_row(c, "watcher_state", {{"root_id", "r1"}});
        // Running in another process that is alive (this test's parent) and has written just now.
        insert_row(c, "scan_jobs",
                   {{"id", "busy"},
                    {"root_id", "r1"},
                    {"status", "running"},
                    {"phase", "indexing"},
                    {"owner_process_id", static_cast<std::int64_t>(::getppid())},
                    {"heartbeat_at_ms", database::now_ms()}});
    }
    // A live running job of the root means no new job is queued: the table still holds one row.
    pelmar::scanner::request_scan(database_path(), "r1", "periodic");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs"), 1);

    {
        auto c = open();
        c.exec("UPDATE scan_jobs SET status = 'completed'");
    }
    pelmar::scanner::request_scan(database_path(), "r1", "periodic");
    // A queued id is 'queued_' (7 characters) followed by 36 more, 43 in all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE id LIKE 'queued_%' AND length(id) = 43"), 1);
    ASSERT_TRUE(eventually([&] {
        return count("SELECT COUNT(*) FROM scan_jobs WHERE id LIKE 'queued_%' AND status = 'completed'") ==
                   1 &&
               count("SELECT COUNT(*) FROM watcher_state WHERE last_reconcile_at_ms IS NOT NULL") == 1;
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE relative_path = 'a.txt'"), 1);

    // The root's disk is gone: the scan fails, is recorded, and the next request still runs.
    const auto away = temp() / "away";
    fs::rename(root(), away);
    pelmar::scanner::request_scan(database_path(), "r1", "watcher_error");
    ASSERT_TRUE(
        eventually([&] { return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'failed'") == 1; }));
    // The failed scan is recorded in its indexing phase with an error naming the root path.
    EXPECT_EQ(text("SELECT phase FROM scan_jobs WHERE status = 'failed'"), "indexing");
    EXPECT_NE(state("last_error").find(root().string()), std::string::npos) << state("last_error");
    // 900000 is the default periodic_rescan_ms, so after the failure the next reconcile is
    // scheduled a full rescan interval later.
    EXPECT_EQ(count("SELECT next_reconcile_at_ms - last_reconcile_at_ms FROM watcher_state"), 900000);
    // The failed scan leaves the existing index row for a.txt in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files"), 1);

    fs::rename(away, root());
    pelmar::scanner::request_scan(database_path(), "r1", "periodic");
    // Only the jobs this test queued: the row it marked completed by hand must not count.
    ASSERT_TRUE(eventually([&] {
        return count("SELECT COUNT(*) FROM scan_jobs WHERE id LIKE 'queued_%' AND status = 'completed'") == 2;
    }));
}

// The built-in body, end to end: real notifier, real scans.
class DefaultWatcherTest : public WatcherRegistryTest {
  protected:
    void SetUp() override {
        WatcherRegistryTest::SetUp();
        // An empty body restores the built-in one for these tests, replacing the ScriptedBodies
        // the base SetUp installed.
        set_watcher_thread_body({});
    }
};

TEST_F(DefaultWatcherTest, RunsTheStartupScanUnderItsThreadNameAndStops) {
    write("docs/a.txt", "alpha");
    // Only docs/a.txt is indexed, so the .git contents are left out, giving one local_files row.
    write(".git/HEAD", "ref");
    start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(eventually([&] { return state("status") == "running"; }));
    ASSERT_TRUE(eventually([&] {
        return count(
                   "SELECT COUNT(*) FROM scan_jobs WHERE id LIKE 'queued_%' AND status = 'completed' AND "
                   "phase = 'completed'") == 1;
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files"), 1);
    const auto names = other_thread_names();
    // An exact match on the 15-character form of the thread name, as comm reports it.
    EXPECT_NE(std::find(names.begin(), names.end(), "pelmar-watcher-"), names.end());

    stop_root_watcher(database_path(), "r1");
    // Once the built-in thread has exited, it has written the stopped status.
    ASSERT_TRUE(eventually([] { return other_thread_names().empty(); }));
    EXPECT_EQ(state("status"), "stopped");
}

TEST_F(DefaultWatcherTest, ANotifierErrorIsRecordedAndRescans) {
    start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(
        eventually([&] { return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'completed'") == 1; }));

    {
        auto c = open();
        // An index row with no file on disk shows that the failed rescan leaves the index
        // untouched.
        insert_row(c, "local_files",
                   {{"root_id", "r1"}, {"relative_path", "known.txt"}, {"path_key", "known.txt"}});
    }
    fs::rename(root(), temp() / "moved-away");
    // The notifier reports the move; the rescan it asks for cannot list the root and fails without
    // touching the index. Either failure names the root.
    ASSERT_TRUE(
        eventually([&] { return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'failed'") == 1; }));
    EXPECT_NE(state("last_error").find(root().string()), std::string::npos) << state("last_error");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE relative_path = 'known.txt'"), 1);
    // A notifier error is recorded without ending the watcher: the status stays running.
    EXPECT_EQ(state("status"), "running");
}

TEST_F(DefaultWatcherTest, ARootThatCannotBeWatchedEndsInErrorAndLeavesTheRegistry) {
    // fs::remove deletes only an empty directory, so the root is empty here and afterwards it does
    // not exist to be watched.
    fs::remove(root());
    start_root_watcher(database_path(), "r1");
    ASSERT_TRUE(eventually([&] { return state("status") == "error"; }));
    EXPECT_NE(state("last_error").find(root().string()), std::string::npos) << state("last_error");
    EXPECT_TRUE(eventually([&] { return !is_watcher_registered(database_path(), "r1"); }));
}

}  // namespace
}  // namespace pelmar::watcher
