// Root watchers: the process-wide registry of running watchers, and their start (with the repair of
// what a crash left behind) and stop. The summary and policy live in watcher_state.h, the thread's body
// in watcher_thread.h, scan jobs on the scanner's side (scan_jobs.h).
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

#include "engine/support/channel.h"
#include "engine/index/database.h"
#include "engine/notify/notify_watcher.h"
#include "engine/index/watcher_state.h"
#include "engine/watch/watcher_thread.h"

namespace pelmar::watcher {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view poisoned_message = "Watcher registry is poisoned.";
inline constexpr std::string_view missing_root_message = "Sync root is missing or disabled.";

// ---------------------------------------------------------------------------------------------------
// Watcher threads

// The body of a watcher thread. It runs until its stop channel delivers a signal (or it gives up);
// when it returns, the thread leaves the registry if its entry is still its own.
using WatcherThreadBody = std::function<void(WatcherStartRecord)>;

// Replaces the body that new watcher threads run (tests use this); an empty function restores the
// default, `run_watcher_thread`. Threads already running keep theirs.
void set_watcher_thread_body(WatcherThreadBody body);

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

}  // namespace pelmar::watcher
