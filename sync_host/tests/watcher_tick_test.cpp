// The host's watcher walk: watchers of roots that were switched off or removed are stopped, and a root
// whose folder changed is watched again on its new folder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "sync_host/background_host.h"
#include "support/root_fixture.h"
#include "engine/watch/watcher.h"

namespace pelmar::background_host {
namespace {

namespace fs = std::filesystem;

// Watcher bodies that note the folder they were started on and run until told to stop.
struct StartedFolders {
    // The mutex guards both fields. folders keeps every start in order and is never trimmed, while
    // running counts only the bodies still inside run.
    std::mutex mutex;
    std::vector<std::string> folders;
    int running = 0;

    void run(watcher::WatcherStartRecord record) {
        {
            std::lock_guard lock(mutex);
            folders.push_back(record.root_path);
            ++running;
        }
        watcher::StopSignal signal;
        // The loop polls the stop channel every 50 ms and leaves as soon as the receive returns
        // anything other than timed_out.
        while (record.stop.receive_for(signal, std::chrono::milliseconds(50)) ==
               channel::ReceiveStatus::timed_out) {
        }
        {
            std::lock_guard lock(mutex);
            --running;
        }
        // Because this body replaces the real watcher, it removes its own session from the
        // registry; is_watcher_registered depends on that once the body ends.
        watcher::leave_watcher_registry(record.database_path, record.root_id, record.session_id);
    }
    int running_count() {
        std::lock_guard lock(mutex);
        return running;
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex);
        return folders;
    }
};

class WatcherTickTest : public testing::RootFixture {
  protected:
    // The lambda installed below copies this shared_ptr, so a thread still running a body keeps
    // the shared state alive.
    std::shared_ptr<StartedFolders> bodies = std::make_shared<StartedFolders>();
    std::unique_ptr<LogFile> log;

    void SetUp() override {
        RootFixture::SetUp();
        log = std::make_unique<LogFile>(temp().path() / "sync-host.log");
        // This installs the body for every watcher thread started from now on. TearDown clears it
        // with an empty function once all bodies have exited.
        watcher::set_watcher_thread_body(
            [bodies = bodies](watcher::WatcherStartRecord record) { bodies->run(std::move(record)); });
    }

    void TearDown() override {
        // The walk stops the watchers it knows about. Each root is then also stopped by id, and
        // errors are ignored for a root that has no watcher; the fixture waits for every body to
        // exit before removing the hook.
        stop_watchers(database_path(), *log);
        for (const char* root_id : {"r1", "r2"}) {
            try {
                watcher::stop_root_watcher(database_path(), root_id);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(testing::eventually([&] { return bodies->running_count() == 0; }));
        watcher::set_watcher_thread_body({});
    }

    void exec(const std::string& sql) const { open().exec(sql); }
};

TEST_F(WatcherTickTest, DisabledAndRemovedRootsLoseTheirWatchers) {
    fs::create_directories(temp().path() / "second");
    add_root("r2", (temp().path() / "second").string());
    start_watchers(database_path(), *log);
    ASSERT_TRUE(testing::eventually([&] { return bodies->running_count() == 2; }));

    exec("UPDATE sync_roots SET enabled = 0 WHERE id = 'r1'");
    exec("DELETE FROM sync_roots WHERE id = 'r2'");
    // A second walk after switching r1 off and deleting r2 must stop both bodies and drop both
    // registrations.
    start_watchers(database_path(), *log);
    EXPECT_TRUE(testing::eventually([&] { return bodies->running_count() == 0; }));
    EXPECT_FALSE(watcher::is_watcher_registered(database_path(), "r1"));
    EXPECT_FALSE(watcher::is_watcher_registered(database_path(), "r2"));

    // Switched on again, the root is watched again at the next walk.
    exec("UPDATE sync_roots SET enabled = 1 WHERE id = 'r1'");
    start_watchers(database_path(), *log);
    EXPECT_TRUE(testing::eventually([&] { return bodies->running_count() == 1; }));
}

TEST_F(WatcherTickTest, RootWhoseFolderChangedIsWatchedOnTheNewFolder) {
    start_watchers(database_path(), *log);
    ASSERT_TRUE(testing::eventually([&] { return bodies->running_count() == 1; }));
    // The count of starts stays at one, which shows that the repeated walk did not restart the
    // watcher.
    start_watchers(database_path(), *log);  // an unchanged root keeps its watcher
    EXPECT_EQ(bodies->started().size(), 1u);

    const fs::path moved = temp().path() / "moved";
    fs::create_directories(moved);
    exec("UPDATE sync_roots SET path = '" + moved.string() + "' WHERE id = 'r1'");
    start_watchers(database_path(), *log);
    ASSERT_TRUE(
        testing::eventually([&] { return bodies->started().size() == 2u && bodies->running_count() == 1; }));
    EXPECT_EQ(bodies->started().back(), moved.string());
}

TEST_F(WatcherTickTest, PausingStopsAWatcherWhoseRootWasSwitchedOffMeanwhile) {
    start_watchers(database_path(), *log);
    ASSERT_TRUE(testing::eventually([&] { return bodies->running_count() == 1; }));
    exec("UPDATE sync_roots SET enabled = 0 WHERE id = 'r1'");
    // The pause path also checks the current enabled flag, so a root switched off after its
    // watcher started still has that watcher stopped.
    stop_watchers(database_path(), *log);
    EXPECT_TRUE(testing::eventually([&] { return bodies->running_count() == 0; }));
}

}  // namespace
}  // namespace pelmar::background_host
