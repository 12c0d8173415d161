// Scan jobs: a scan of a root on a thread of its own, one at a time per root, and what the end of a
// scan records for the watcher (the reconcile times, or the failure).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/index/database.h"

namespace pelmar::scanner {

// The id of the root's running scan job; when there is none, a new "queued_" job with `phase`, started
// on a detached thread. Jobs whose owner is gone are repaired first (`repair_abandoned_scan_jobs`), and
// the check and the new row are one write transaction (`begin_scan_job`). Throws database::Error, and
// std::system_error when the thread cannot start (the job is marked "failed" first, so that it holds back no
// later scan).
std::string start_scan_job(database::Connection& connection, const std::filesystem::path& database_path,
                           const std::string& root_id, std::string_view phase);

// `start_scan_job` for background callers, on a connection of its own; every failure is ignored, as
// the next reconcile asks again.
void request_scan(const std::filesystem::path& database_path, const std::string& root_id,
                  std::string_view phase) noexcept;

// The body of a scan thread: the scan, then the reconcile times, and on failure the error text in
// `watcher_state.last_error` and the job marked "failed" (so that later scans of the root still run).
void run_reconcile(const std::filesystem::path& database_path, const std::string& root_id,
                   const std::string& job_id) noexcept;

}  // namespace pelmar::scanner
