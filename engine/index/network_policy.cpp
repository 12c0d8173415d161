/*
 * Reads, checks, stores and applies the device's network policy kept in the sync index. A policy
 * is the one network_policy_settings row for scope device/local plus its ordered
 * network_schedule_windows rows. save_policy replaces both inside one transaction and reads them
 * back. decide turns a policy and the newest network_runtime_state row into a PolicyDecision with
 * a reason string and an optional speed limit. The evaluate overloads load both parts from a path,
 * an open connection or a statement cache, and skip the runtime read when the policy is globally
 * paused.
 */
#include "engine/index/network_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "engine/index/database.h"
#include "engine/index/statement_cache.h"
#include "engine/index/typed_row.h"
#include "engine/support/uuid.h"

namespace pelmar::network_policy {

namespace {

using database::Connection;
using database::TypedColumns;
using nlohmann::json;

// Upper bounds enforced by validate: a policy with more windows or excluded network names than
// these is rejected.
constexpr std::size_t max_windows = 64;
constexpr std::size_t max_excluded_networks = 100;
constexpr std::int64_t minutes_per_day = 1440;

// The stored lists are JSON arrays; anything else (or an element of the wrong kind) reads as empty.
std::vector<std::string> parse_names(const std::string& text) {
    // With no callback and exceptions turned off, malformed text parses to a discarded value,
    // which is not an array, so bad JSON reads as an empty list instead of throwing.
    const json value = json::parse(text, nullptr, false);
    if (!value.is_array()) {
        return {};
    }
    std::vector<std::string> names;
    for (const auto& element : value) {
        // One non-string element discards the whole list, not just that element.
        if (!element.is_string()) {
            return {};
        }
        names.push_back(element.get<std::string>());
    }
    return names;
}

std::vector<std::uint8_t> parse_days(const std::string& text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_array()) {
        return {};
    }
    std::vector<std::uint8_t> days;
    for (const auto& element : value) {
        // The range is checked before narrowing, so an element such as 300 empties the list
        // instead of wrapping to 44.
        if (!element.is_number_integer() || element.get<std::int64_t>() < 0 ||
            element.get<std::int64_t>() > 255) {
            return {};
        }
        days.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    }
    return days;
}

// An unset limit stays nullopt and binds as NULL; a set one goes through to_stored_integer
// together with its column name.
std::optional<std::int64_t> stored_limit(const std::optional<std::uint64_t>& limit, std::string_view column) {
    if (!limit) {
        return std::nullopt;
    }
    return database::to_stored_integer(*limit, column);
}

// Never freed, so it stays valid for the whole run, including during static destruction. Its order
// fixes the column indexes that read_windows uses.
const TypedColumns& window_columns = *new TypedColumns{
    "days_json", "start_minute", "end_minute", "allow_sync", "upload_limit_bps", "download_limit_bps"};

const std::string& windows_sql() {
    // Built on the first call and reused by every later call, including as the statement cache
    // key.
    static const std::string& sql =
        *new std::string("SELECT " + window_columns.select_list() +
                         " FROM network_schedule_windows"
                         " WHERE scope_type = 'device' AND scope_id = 'local' ORDER BY priority, id");
    return sql;
}

// Steps the query to its end and keeps rows in the order returned. Because of ORDER BY priority,
// id, that order is the order the windows were saved in, and decide relies on it.
std::vector<ScheduleWindow> read_windows(database::Statement& query) {
    const auto& columns = window_columns;
    std::vector<ScheduleWindow> windows;
    while (query.step()) {
        ScheduleWindow window;
        // Unreadable day lists become empty, and decide never matches a window with no days.
        window.days = parse_days(columns.text(query, 0));
        window.start_minute = columns.integer<std::uint16_t>(query, 1);
        window.end_minute = columns.integer<std::uint16_t>(query, 2);
        window.allow_sync = columns.flag(query, 3);
        window.upload_limit_bps = columns.optional_integer<std::uint64_t>(query, 4);
        window.download_limit_bps = columns.optional_integer<std::uint64_t>(query, 5);
        windows.push_back(std::move(window));
    }
    return windows;
}

const TypedColumns& policy_columns = *new TypedColumns{"upload_limit_bps",
                                                       "download_limit_bps",
                                                       "wifi_only",
                                                       "excluded_networks_json",
                                                       "minimum_battery_percent",
                                                       "pause_on_battery",
                                                       "schedule_enabled",
                                                       "default_schedule_action",
                                                       "globally_paused",
                                                       "source",
                                                       "revision"};

const std::string& policy_sql() {
    static const std::string& sql =
        *new std::string("SELECT " + policy_columns.select_list() +
                         " FROM network_policy_settings WHERE scope_type = 'device' AND scope_id = 'local'");
    return sql;
}

// Starts from default_policy, so when there is no settings row the defaults remain. The windows
// are still read and attached in that case.
NetworkPolicy read_policy(database::Statement& query, database::Statement& windows) {
    const auto& columns = policy_columns;
    NetworkPolicy policy = default_policy();
    // Only the first row is used. The upsert in save_policy targets (scope_type, scope_id), and
    // SQLite requires a unique constraint on those columns, so at most one row matches.
    if (query.step()) {
        policy.upload_limit_bps = columns.optional_integer<std::uint64_t>(query, 0);
        policy.download_limit_bps = columns.optional_integer<std::uint64_t>(query, 1);
        policy.wifi_only = columns.flag(query, 2);
        policy.excluded_networks = parse_names(columns.text(query, 3));
        policy.minimum_battery_percent = columns.integer<std::uint8_t>(query, 4);
        policy.pause_on_battery = columns.flag(query, 5);
        policy.schedule_enabled = columns.flag(query, 6);
        policy.default_schedule_action = columns.text(query, 7);
        policy.globally_paused = columns.flag(query, 8);
        policy.source = columns.text(query, 9);
        policy.revision = columns.integer<std::uint64_t>(query, 10);
    }
    policy.windows = read_windows(windows);
    return policy;
}

NetworkPolicy load_policy(Connection& connection) {
    // Both statements are local to this call and go away when it returns.
    auto query = connection.prepare(policy_sql());
    auto windows = connection.prepare(windows_sql());
    return read_policy(query, windows);
}

const TypedColumns& runtime_columns = *new TypedColumns{
    "network_type", "network_name", "metered", "battery_percent", "charging", "timezone_offset_minutes"};

const std::string& runtime_sql() {
    static const std::string& sql =
        *new std::string("SELECT " + runtime_columns.select_list() +
                         " FROM network_runtime_state ORDER BY updated_at_ms DESC LIMIT 1");
    return sql;
}

// With no row the state is nullopt, which decide treats as unknown: wifi_only blocks, the battery
// and network checks are skipped, and the timezone offset is 0.
std::optional<NetworkRuntimeState> read_runtime_state(database::Statement& query) {
    const auto& columns = runtime_columns;
    if (!query.step()) {
        return std::nullopt;
    }
    // Positional initialisation, so the NetworkRuntimeState member order must match
    // runtime_columns.
    return NetworkRuntimeState{
        columns.text(query, 0),          columns.optional_text(query, 1),
        columns.flag(query, 2),          columns.optional_integer<std::uint8_t>(query, 3),
        columns.optional_flag(query, 4), columns.integer<std::int32_t>(query, 5)};
}

std::optional<NetworkRuntimeState> read_runtime_state(Connection& connection) {
    auto query = connection.prepare(runtime_sql());
    return read_runtime_state(query);
}

bool same_network_name(std::string_view a, std::string_view b) {
    // Case-insensitive byte-by-byte comparison using std::tolower in the current C locale. The
    // cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Division that rounds toward negative infinity, while C++ truncates toward zero. Example:
// floor_div(-1, 60000) gives q = 0 with a nonzero remainder and differing signs, so the result is
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    // The result lies in [0, b) for positive b. Example: floor_mod(-30, 1440) = -30 - (-1 * 1440)
    // = 1410.
    return a - floor_div(a, b) * b;
}

bool is_upload(std::string_view direction) {
    // Any other direction string, including a misspelt one, is treated as download.
    return direction == "upload";
}

}  // namespace

NetworkPolicy default_policy() {
    return NetworkPolicy{};
}

// Throws PolicyError at the first failing group of checks and writes nothing itself.
void validate(const NetworkPolicy& policy) {
    if ((policy.default_schedule_action != "allow" && policy.default_schedule_action != "pause") ||
        policy.minimum_battery_percent > 100 || policy.windows.size() > max_windows ||
        policy.excluded_networks.size() > max_excluded_networks) {
        throw PolicyError("Invalid network policy.");
    }
    for (const auto& limit : {policy.upload_limit_bps, policy.download_limit_bps}) {
        if (limit && (*limit < min_speed_limit_bps || *limit > max_speed_limit_bps)) {
            throw PolicyError("Speed limits must be 64 KiB/s..10 GiB/s.");
        }
    }
    for (const auto& window : policy.windows) {
        // Days are numbered 1 to 7, matching the weekday that decide computes.
        const bool bad_day =
            std::any_of(window.days.begin(), window.days.end(), [](auto d) { return d < 1 || d > 7; });
        // The end minute is exclusive and may be 1440 to run through midnight. A window cannot
        // wrap past midnight, because start must be below end, so such a span has to be split into
        // two windows.
        if (window.days.empty() || bad_day || window.start_minute >= window.end_minute ||
            window.end_minute > minutes_per_day) {
            throw PolicyError("Invalid schedule window.");
        }
    }
}

NetworkPolicy load_policy(const std::filesystem::path& database) {
    auto connection = database::open_index(database);
    return load_policy(connection);
}

NetworkPolicy save_policy(const std::filesystem::path& database, NetworkPolicy policy,
                          std::string_view source) {
    // Validation runs before the file is opened, so an invalid policy never touches the database.
    validate(policy);
    auto connection = database::open_index(database);
    // An administrator save yields to a policy whose stored source is local: it writes nothing and
    // returns the stored policy unchanged.
    if (source == "administrator") {
        auto local = connection.prepare(
            "SELECT EXISTS(SELECT 1 FROM network_policy_settings"
            " WHERE scope_type = 'device' AND scope_id = 'local' AND source = 'local')");
        // SELECT EXISTS always yields exactly one row, so the result of step is not checked.
        local.step();
        if (local.int64(0) != 0) {
            return load_policy(connection);
        }
    }
    // The caller's source argument replaces whatever source the policy carried.
    policy.source = std::string(source);

    // If anything below throws, the destructor rolls back, so the settings row and the windows
    // always change together.
    database::Transaction transaction(connection);
    // Insert-or-update keyed on the scope. The revision is stored exactly as given and is not
    // incremented here.
    connection
        .prepare(
            "INSERT INTO network_policy_settings (scope_type, scope_id, upload_limit_bps, download_limit_bps,"
            " wifi_only, excluded_networks_json, minimum_battery_percent, pause_on_battery, schedule_enabled,"
            " default_schedule_action, globally_paused, source, revision, updated_at_ms)"
            " VALUES ('device', 'local', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
            " ON CONFLICT (scope_type, scope_id) DO UPDATE SET"
            " upload_limit_bps = excluded.upload_limit_bps, download_limit_bps = excluded.download_limit_bps,"
            " wifi_only = excluded.wifi_only, excluded_networks_json = excluded.excluded_networks_json,"
            " minimum_battery_percent = excluded.minimum_battery_percent,"
            " pause_on_battery = excluded.pause_on_battery, schedule_enabled = excluded.schedule_enabled,"
            " default_schedule_action = excluded.default_schedule_action,"
            " globally_paused = excluded.globally_paused, source = excluded.source,"
            " revision = excluded.revision, updated_at_ms = excluded.updated_at_ms")
        .bind(1, stored_limit(policy.upload_limit_bps, "upload_limit_bps"))
        .bind(2, stored_limit(policy.download_limit_bps, "download_limit_bps"))
        .bind(3, policy.wifi_only)
        .bind(4, json(policy.excluded_networks).dump())
        .bind(5, static_cast<int>(policy.minimum_battery_percent))
        .bind(6, policy.pause_on_battery)
        .bind(7, policy.schedule_enabled)
        .bind(8, policy.default_schedule_action)
        .bind(9, policy.globally_paused)
        .bind(10, policy.source)
        .bind(11, database::to_stored_integer(policy.revision, "revision"))
        .bind(12, database::now_ms())
        .run();
    // Windows are replaced wholesale. Each save gives every window a new random id, so ids do not
    // survive a save.
    connection.exec(
        "DELETE FROM network_schedule_windows WHERE scope_type = 'device' AND scope_id = 'local'");
    auto insert = connection.prepare(
        "INSERT INTO network_schedule_windows (id, scope_type, scope_id, days_json, start_minute, end_minute,"
        " allow_sync, upload_limit_bps, download_limit_bps, priority)"
        " VALUES (?1, 'device', 'local', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (std::size_t i = 0; i < policy.windows.size(); ++i) {
        const auto& window = policy.windows[i];
        // Reset before each rebind so the statement can run again with the new values.
        insert.reset();
        insert.bind(1, uuid::new_v4())
            .bind(2, json(window.days).dump())
            .bind(3, static_cast<int>(window.start_minute))
            .bind(4, static_cast<int>(window.end_minute))
            .bind(5, window.allow_sync)
            .bind(6, stored_limit(window.upload_limit_bps, "upload_limit_bps"))
            .bind(7, stored_limit(window.download_limit_bps, "download_limit_bps"))
            .bind(8, static_cast<std::int64_t>(i))
            .run();
    }
    transaction.commit();
    // Read back after commit, so the caller gets the stored form, including the replaced source.
    return load_policy(connection);
}

// The checks run in a fixed order, and the first one that blocks decides the reason. Blocking
// conditions carry no limit, except outside_schedule, which reports the limit that would have
// applied.
PolicyDecision decide(const NetworkPolicy& policy, const std::optional<NetworkRuntimeState>& state,
                      std::string_view direction, std::int64_t now_ms) {
    if (policy.globally_paused) {
        return {false, "globally_paused", std::nullopt};
    }
    if (policy.wifi_only && (!state || state->network_type != "wifi")) {
        return {false, "wifi_required", std::nullopt};
    }
    if (state) {
        if (state->network_name && std::any_of(policy.excluded_networks.begin(),
                                               policy.excluded_networks.end(), [&](const std::string& name) {
                                                   return same_network_name(*state->network_name, name);
                                               })) {
            return {false, "network_excluded", std::nullopt};
        }
        // Only a charging value known to be false pauses. An unknown charging state does not.
        if (policy.pause_on_battery && state->charging == false) {
            return {false, "battery_power", std::nullopt};
        }
        // An unknown battery level skips this check, and a minimum of 0 never blocks.
        if (state->battery_percent && *state->battery_percent < policy.minimum_battery_percent) {
            return {false, "battery_low", std::nullopt};
        }
    }
    const bool upload = is_upload(direction);
    std::optional<std::uint64_t> limit = upload ? policy.upload_limit_bps : policy.download_limit_bps;
    if (policy.schedule_enabled) {
        const std::int64_t local_minutes =
            floor_div(now_ms, 60'000) + (state ? state->timezone_offset_minutes : 0);
        const std::int64_t minute_of_day = floor_mod(local_minutes, minutes_per_day);
        const auto weekday =
            static_cast<std::uint8_t>(floor_mod(floor_div(local_minutes, minutes_per_day) + 3, 7) + 1);
        // The last window in priority order that covers the minute wins.
        const auto found =
            std::find_if(policy.windows.rbegin(), policy.windows.rend(), [&](const ScheduleWindow& w) {
                // The start is inclusive and the end exclusive: a window from 540 to 1020 covers
                // 09:00 through 16:59.
                return std::find(w.days.begin(), w.days.end(), weekday) != w.days.end() &&
                       w.start_minute <= minute_of_day && minute_of_day < w.end_minute;
            });
        // When no window covers the minute, the default action applies and the policy-wide limit
        // stays.
        bool allow = policy.default_schedule_action == "allow";
        if (found != policy.windows.rend()) {
            allow = found->allow_sync;
            const auto& window_limit = upload ? found->upload_limit_bps : found->download_limit_bps;
            // A window's own limit overrides the policy limit only when it is set; otherwise the
            // window inherits the policy-wide limit.
            if (window_limit) {
                limit = window_limit;
            }
        }
        if (!allow) {
            return {false, "outside_schedule", limit};
        }
    }
    return {true, "allowed", limit};
}

PolicyDecision evaluate(const std::filesystem::path& database, std::string_view direction,
                        std::int64_t now_ms) {
    auto connection = database::open_index(database);
    return evaluate(connection, direction, now_ms);
}

PolicyDecision evaluate(database::Connection& connection, std::string_view direction, std::int64_t now_ms) {
    const NetworkPolicy policy = load_policy(connection);
    // A paused policy is decided without reading the runtime state, because decide returns before
    // it would use it.
    if (policy.globally_paused) {
        return decide(policy, std::nullopt, direction, now_ms);
    }
    return decide(policy, read_runtime_state(connection), direction, now_ms);
}

// The same through a connection's kept statements: a chunk thread asks before every chunk, and
// preparing these statements anew each time cost more than a small chunk's data.
PolicyDecision evaluate(watcher::StatementCache& statements, std::string_view direction,
                        std::int64_t now_ms) {
    NetworkPolicy policy;
    {
        auto query = statements(policy_sql());
        auto windows = statements(windows_sql());
        policy = read_policy(*query, *windows);
    }
    if (policy.globally_paused) {
        return decide(policy, std::nullopt, direction, now_ms);
    }
    auto runtime = statements(runtime_sql());
    return decide(policy, read_runtime_state(*runtime), direction, now_ms);
}

}  // namespace pelmar::network_policy
