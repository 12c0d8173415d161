#include "engine/watch/scan_jobs.h"

#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/scan/scanner.h"
#include "engine/index/watcher_state.h"

namespace pelmar::scanner {

namespace fs = std::filesystem;
using database::Connection;
using database::Statement;

namespace {

// Runs one statement, for the writes whose failure changes nothing for the caller.
template <typename Bind>
void run_ignoring_failure(Connection& connection, std::string_view sql, Bind&& bind) noexcept {
    try {
        Statement statement = connection.prepare(sql);
        bind(statement);
        statement.run();
    } catch (const std::exception&) {
    }
}

// `instant` + `span` ms, held at the largest instant instead of overflowing.
std::int64_t later_by(std::int64_t instant, std::uint64_t span) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - instant);
    return span > room ? std::numeric_limits<std::int64_t>::max() : instant + static_cast<std::int64_t>(span);
}

}  // namespace

std::string start_scan_job(Connection& connection, const fs::path& database_path, const std::string& root_id,
                           std::string_view phase) {
    // A job whose process died is neither handed out again nor allowed to hold back this scan.
    repair_abandoned_scan_jobs(connection, root_id);
    const ScanJobStart start = begin_scan_job(connection, root_id, phase);
    if (!start.started) {
        return start.job_id;
    }
    const std::string& job_id = start.job_id;
    try {
        std::thread(run_reconcile, database_path, root_id, job_id).detach();
    } catch (const std::system_error&) {
        // A job that never runs must not stay "running": it would hold back every later scan.
        run_ignoring_failure(connection,
                             "UPDATE scan_jobs SET status = 'failed', finished_at_ms = ?2 WHERE id = ?1",
                             [&](Statement& s) { s.bind(1, job_id).bind(2, database::now_ms()); });
        throw;
    }
    return job_id;
}

void request_scan(const fs::path& database_path, const std::string& root_id,
                  std::string_view phase) noexcept {
    try {
        Connection connection = database::open_index(database_path);
        start_scan_job(connection, database_path, root_id, phase);
    } catch (...) {
        // Scan requests are best effort; the next reconcile asks again.
    }
}

void run_reconcile(const fs::path& database_path, const std::string& root_id,
                   const std::string& job_id) noexcept {
    std::optional<std::string> failure;
    try {
        scan_root(database_path, root_id, job_id);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "The scan stopped unexpectedly.";
    }
    try {
        Connection connection = database::open_index(database_path);
        // A policy that cannot be read still leaves the next reconcile due after the default interval.
        std::uint64_t interval = watcher::WatcherPolicy{}.periodic_rescan_ms;
        try {
            interval = watcher::load_watcher_policy(connection, root_id).periodic_rescan_ms;
        } catch (const std::exception&) {
        }
        const std::int64_t t = database::now_ms();
        run_ignoring_failure(
            connection,
            "UPDATE watcher_state SET last_reconcile_at_ms = ?2, next_reconcile_at_ms = ?3 "
            "WHERE root_id = ?1",
            [&](Statement& s) { s.bind(1, root_id).bind(2, t).bind(3, later_by(t, interval)); });
        if (failure) {
            run_ignoring_failure(connection, "UPDATE watcher_state SET last_error = ?2 WHERE root_id = ?1",
                                 [&](Statement& s) { s.bind(1, root_id).bind(2, *failure); });
            // The job ends "failed" at the phase it reached, so the root's next scan is not held back.
            run_ignoring_failure(connection,
                                 "UPDATE scan_jobs SET status = 'failed', finished_at_ms = ?2 "
                                 "WHERE id = ?1 AND status = 'running'",
                                 [&](Statement& s) { s.bind(1, job_id).bind(2, t); });
        }
    } catch (...) {
        // Without a connection nothing can be recorded.
    }
}

}  // namespace pelmar::scanner
