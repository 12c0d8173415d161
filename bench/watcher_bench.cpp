// Time from writing 1,000 files into a watched root to their last change-log entry, with the default
// watcher policy, and the two stages on the way: the events recorded (after the debounce) and every
// operation promoted (its file hashed and indexed, at most 16 per maintenance pass of about a second).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/index/database.h"
#include "engine/watch/watcher_thread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelmar::database::Connection;

constexpr int file_count = 1000;
// A single deadline for each wait; seconds_until counts it from the time it is given.
constexpr auto give_up_after = std::chrono::minutes(5);

// Each call opens its own connection and reads the first column of the first row, or 0 when the
// query returns no rows.
std::int64_t query_int(const fs::path& database, const std::string& sql) {
    Connection connection = pelmar::database::open_index(database);
    auto query = connection.prepare(sql);
    return query.step() ? query.int64(0) : 0;
}

// Seconds from `start` until `done` holds, polled every 20 ms; negative when it never did.
double seconds_until(Clock::time_point start, const std::function<bool()>& done) {
    // Because the deadline is counted from start rather than from this call, the three waits after
    // the writes share one five-minute budget.
    while (Clock::now() - start < give_up_after) {
        if (done()) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace

int main() {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created folder.
    std::string pattern = (fs::temp_directory_path() / "pelmar-watcher-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path root = folder / "root";
    const fs::path database = folder / "pelmar-index.sqlite3";
    fs::create_directories(root);
    {
        // Seeds an enabled root r1 at the watched folder, its collection, and a "starting" watcher
        // state whose session id matches the one passed to the thread; the connection closes at
        // the end of the block, before the watcher starts.
        Connection connection = pelmar::database::open_index(database);
        connection
            .prepare(
                "INSERT INTO sync_roots (id, path, enabled, created_at_ms, updated_at_ms) "
                "VALUES ('r1', ?1, 1, 0, 0)")
            .bind(1, root.string())
            .run();
        connection.exec(
            "INSERT INTO sync_collections (root_id, collection_id, local_device_id, configured_at_ms, "
            "updated_at_ms) VALUES ('r1', 'c1', 'bench-device', 0, 0)");
        connection.exec(
            "INSERT INTO watcher_state (root_id, status, session_id) VALUES ('r1', 'starting', 'bench')");
    }

    // The sender stays here to stop the watcher thread after the measurements.
    auto [stop_sender, stop_receiver] = pelmar::channel::make_channel<pelmar::watcher::StopSignal>();
    std::thread watcher([&, receiver = std::move(stop_receiver)]() mutable {
        pelmar::watcher::run_watcher_thread(database, "r1", root.string(), "bench", std::move(receiver));
    });
    // The first scan_jobs row is taken as the sign that the watcher runs; none within five minutes
    // ends the program with 1.
    if (seconds_until(Clock::now(),
                      [&] { return query_int(database, "SELECT COUNT(*) FROM scan_jobs") > 0; }) < 0) {
        std::fprintf(stderr, "the watcher did not start\n");
        return 1;
    }

    // All stages are timed from this one instant, so each later figure includes the earlier ones.
    const auto start = Clock::now();
    for (int i = 0; i < file_count; ++i) {
        std::ofstream(root / ("file-" + std::to_string(i) + ".txt")) << "content of file " << i << '\n';
    }
    const double written = std::chrono::duration<double>(Clock::now() - start).count();
    const double recorded = seconds_until(start, [&] {
        // DISTINCT path_key counts each file once however many events it produced.
        return query_int(database, "SELECT COUNT(DISTINCT path_key) FROM file_events") >= file_count;
    });
    const double promoted = seconds_until(start, [&] {
        // An operation counts as promoted once its stage is anything other than prepare.
        return query_int(database, "SELECT COUNT(*) FROM sync_operations WHERE stage <> 'prepare'") >=
               file_count;
    });
    const double logged = seconds_until(
        start, [&] { return query_int(database, "SELECT COUNT(*) FROM sync_change_log") >= file_count; });

    // The thread is stopped and joined before the folder is removed, so nothing still uses the
    // database when it goes.
    stop_sender.send(pelmar::watcher::StopSignal{});
    watcher.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    std::printf("files written:                 %d in %.3f s\n", file_count, written);
    std::printf("events recorded after:         %.3f s\n", recorded);
    std::printf("operations promoted after:     %.3f s\n", promoted);
    std::printf("last change-log entry after:   %.3f s\n", logged);
    // Exits with 1 when the change log never reached 1,000 entries within the deadline.
    return logged < 0 ? 1 : 0;
}
