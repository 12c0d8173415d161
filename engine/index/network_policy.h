// The device policy: whether the host may sync now, and how fast each direction may go. It combines the
// pause switch, Wi-Fi only, excluded networks, battery rules, a weekly schedule and speed limits with
// the network and power state that the application reports into the sync index. Nothing is kept in
// memory: every call reads the rows again with its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::watcher {
class StatementCache;
}

namespace pelmar::network_policy {

// One window of the weekly schedule. It never crosses midnight: start_minute < end_minute <= 1440.
struct ScheduleWindow {
    std::optional<std::uint64_t> upload_limit_bps;  // replaces the policy's limit inside the window
    std::optional<std::uint64_t> download_limit_bps;
    std::vector<std::uint8_t> days;  // 1 = Monday ... 7 = Sunday
    std::uint16_t start_minute = 0;  // first minute of the day covered
    std::uint16_t end_minute = 0;    // first minute no longer covered
    bool allow_sync = true;

    bool operator==(const ScheduleWindow&) const = default;
};

struct NetworkPolicy {
    std::optional<std::uint64_t> upload_limit_bps;  // none: unlimited
    std::optional<std::uint64_t> download_limit_bps;
    bool wifi_only = false;
    std::vector<std::string> excluded_networks;
    std::uint8_t minimum_battery_percent = 15;
    bool pause_on_battery = false;
    bool schedule_enabled = false;
    std::string default_schedule_action = "allow";  // "allow" or "pause", for times no window covers
    bool globally_paused = false;
    std::string source = "administrator";  // "local" or "administrator"
    std::uint64_t revision = 1;            // stored and returned unchanged
    std::vector<ScheduleWindow> windows;   // in priority order, at most 64

    bool operator==(const NetworkPolicy&) const = default;
};

// The newest reported network and power state, whichever device reported it.
struct NetworkRuntimeState {
    std::string network_type;
    std::optional<std::string> network_name;
    bool metered = false;
    std::optional<std::uint8_t> battery_percent;
    std::optional<bool> charging;
    std::int32_t timezone_offset_minutes = 0;  // minutes east of UTC
};

struct PolicyDecision {
    bool allowed = false;
    // "allowed", "globally_paused", "wifi_required", "network_excluded", "battery_power", "battery_low"
    // or "outside_schedule".
    std::string reason;
    std::optional<std::uint64_t> limit_bps;  // for the direction asked; none: unlimited
};

// A policy refused by `save_policy`; the message is one of the three validation texts.
class PolicyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t min_speed_limit_bps = 64ull * 1024;                // 64 KiB/s
inline constexpr std::uint64_t max_speed_limit_bps = 10ull * 1024 * 1024 * 1024;  // 10 GiB/s

// The policy that applies while the device has no stored row.
NetworkPolicy default_policy();

// Throws `PolicyError` for a policy that `save_policy` refuses.
void validate(const NetworkPolicy& policy);

// The device's own policy (scope 'device', 'local'), or the default one with the stored windows. Throws
// `database::Error` when the database cannot be read or holds a value outside its type.
NetworkPolicy load_policy(const std::filesystem::path& database);

// Validates, stores the policy with `source` and returns it as read back. An "administrator" save never
// replaces a policy that was set locally: it stores nothing and returns the stored policy. Throws
// `PolicyError` before anything is opened, or `database::Error` (nothing is stored then).
NetworkPolicy save_policy(const std::filesystem::path& database, NetworkPolicy policy,
                          std::string_view source);

// The decision for one direction ("upload", anything else means download) at `now_ms`. Throws
// `database::Error`.
PolicyDecision evaluate(const std::filesystem::path& database, std::string_view direction,
                        std::int64_t now_ms);
// The same decision read through a connection the caller keeps open.
PolicyDecision evaluate(database::Connection& connection, std::string_view direction, std::int64_t now_ms);
PolicyDecision evaluate(watcher::StatementCache& statements, std::string_view direction, std::int64_t now_ms);

// The decision over values already read; `state` is none while nothing has been reported.
PolicyDecision decide(const NetworkPolicy& policy, const std::optional<NetworkRuntimeState>& state,
                      std::string_view direction, std::int64_t now_ms);

}  // namespace pelmar::network_policy
