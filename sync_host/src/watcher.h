// Root watchers: the process-wide registry of running watchers, their start (with the repair of what
// a crash left behind) and stop, the watcher summary and policy, scan jobs, and the path conventions
// that the watcher, the scanner and the change log share.
//
// Errors: the start and stop calls throw `watcher::Error` or `database::Error`; what() is the error
// text to show or log. Any other exception escaping while the registry lock is held marks the registry
// broken, and every later start and stop fails with "Watcher registry is poisoned.".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "channel.h"
#include "database.h"
#include "notify_watcher.h"

namespace pelmar::watcher {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view poisoned_message = "Watcher registry is poisoned.";
inline constexpr std::string_view missing_root_message = "Sync root is missing or disabled.";
inline constexpr std::string_view channel_disconnected_message = "Watcher event channel disconnected.";

// ---------------------------------------------------------------------------------------------------
// Records

struct WatcherPolicy {
    std::uint64_t debounce_ms = 500;
    std::uint64_t retry_base_ms = 500;
    std::uint32_t retry_max_attempts = 8;
    std::uint64_t periodic_rescan_ms = 900000;
    std::uint64_t mass_delete_count = 100;
    std::uint64_t mass_delete_percent = 20;
    bool auto_pause_mass_delete = true;
};

struct WatcherSummary {
    std::string root_id;
    std::string status;
    std::optional<std::string> session_id;
    std::uint64_t pending_operations = 0;
    std::uint64_t retry_operations = 0;
    std::uint64_t blocked_operations = 0;
    std::optional<std::int64_t> last_event_at_ms;
    std::optional<std::int64_t> last_reconcile_at_ms;
    std::optional<std::int64_t> next_reconcile_at_ms;
    bool mass_delete_paused = false;
    std::optional<std::string> last_error;
    bool auto_pause_mass_delete = true;
    std::uint64_t mass_delete_count = 100;
    std::uint64_t mass_delete_percent = 20;
};

// ---------------------------------------------------------------------------------------------------
// Watcher threads

// An empty message on the stop channel tells a watcher thread to end.
struct StopSignal {};
using StopSender = channel::Sender<StopSignal>;
using StopReceiver = channel::Receiver<StopSignal>;

// What a watcher thread is given; it owns all of it.
struct WatcherStartRecord {
    std::filesystem::path database_path;
    std::string root_id;
    std::string root_path;  // `sync_roots.path` as read at the start
    std::string session_id;
    StopReceiver stop;
};

// The body of a watcher thread. It runs until its stop channel delivers a signal (or it gives up);
// when it returns, the thread leaves the registry if its entry is still its own.
using WatcherThreadBody = std::function<void(WatcherStartRecord)>;

// Replaces the body that new watcher threads run (tests use this); an empty function restores the
// default, `run_watcher_thread`. Threads already running keep theirs.
void set_watcher_thread_body(WatcherThreadBody body);

// Records a fatal watcher error: status "error", `last_error` = message, heartbeat now, whatever the
// session. Opens its own connection; every failure is ignored.
void mark_watcher_error(const std::filesystem::path& database_path, const std::string& root_id,
                        const std::string& message) noexcept;

// Removes the registry entry of the root if it still belongs to the session `session_id` (a newer
// start of the same root keeps its entry). Does nothing when the registry was never created or is
// broken.
void leave_watcher_registry(const std::filesystem::path& database_path, const std::string& root_id,
                            const std::string& session_id) noexcept;

// True while the registry holds an entry for the root under this database path.
bool is_watcher_registered(const std::filesystem::path& database_path, const std::string& root_id);

// ---------------------------------------------------------------------------------------------------
// Lifecycle

// Starts the root's watcher thread, after repairing what an earlier run left behind; a root that
// already has a registry entry only gets its summary. Throws `Error` ("Sync root is missing or
// disabled.", "Watcher registry is poisoned.", the thread's system error) or `database::Error`.
WatcherSummary start_root_watcher(const std::filesystem::path& database_path, const std::string& root_id);

// Tells the root's watcher thread to stop (without waiting for it) and marks the root "stopped".
WatcherSummary stop_root_watcher(const std::filesystem::path& database_path, const std::string& root_id);

// The root's summary; creates its `watcher_state` row ("stopped") when missing. Throws database::Error.
WatcherSummary watcher_status(database::Connection& connection, const std::string& root_id);

// The root's policy; creates its row with the defaults when missing. Throws database::Error, also for
// a stored value outside its type.
WatcherPolicy load_watcher_policy(database::Connection& connection, const std::string& root_id);

// ---------------------------------------------------------------------------------------------------
// Scan jobs

// Starts a scan of the root on a thread of its own under a new "queued_" job with the given phase,
// unless a job of the root is running. Reports nothing.
void start_scan_job(const std::filesystem::path& database_path, const std::string& root_id,
                    const std::string& phase) noexcept;

// The body of a scan thread: the scan, then the reconcile times, and on failure the error text in
// `watcher_state.last_error` and the job marked "failed" (so that later scans of the root still run).
void run_reconcile(const std::filesystem::path& database_path, const std::string& root_id,
                   const std::string& job_id) noexcept;

}  // namespace pelmar::watcher
