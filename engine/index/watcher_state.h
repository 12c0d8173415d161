// A root watcher's rows: its policy, its summary and the record of a fatal error. Read and written by
// the registry, the watcher thread, scan jobs and the sync core library alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/index/database.h"

namespace pelmar::watcher {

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

// Records a fatal watcher error: status "error", `last_error` = message, heartbeat now, whatever the
// session. Opens its own connection; every failure is ignored.
void mark_watcher_error(const std::filesystem::path& database_path, const std::string& root_id,
                        const std::string& message) noexcept;

// The root's summary; creates its `watcher_state` row ("stopped") when missing. Throws database::Error.
WatcherSummary watcher_status(database::Connection& connection, const std::string& root_id);

// Creates the root's policy row with the defaults when missing.
void ensure_watcher_policy(database::Connection& connection, const std::string& root_id);

// The root's policy; creates its row with the defaults when missing. Throws database::Error, also for
// a stored value outside its type.
WatcherPolicy load_watcher_policy(database::Connection& connection, const std::string& root_id);

}  // namespace pelmar::watcher
