// Roots, scans, watchers, root configuration, the network runtime report and the administrator policy.
#include <thread>

#include "core.h"
#include "engine/index/network_policy.h"
#include "engine/support/paths.h"
#include "engine/capture/pending_operations.h"
#include "engine/index/root_config.h"
#include "engine/watch/scan_jobs.h"
#include "engine/support/uuid.h"
#include "engine/watch/watcher.h"

namespace pelmar::sync_core {
namespace {

// Serves the root-level actions named in register_root_actions: a health probe, listing and
// registering roots, enabling them, scans, watcher status, reading a root's configuration,
// recording a device's network state and saving the administrator network policy. Root replies
// come from database::list_sync_roots through root_json. checked_root_folder is the gate every new
// or moved folder passes, refusing overlaps with other roots and with the support folder.
// resume_root lifts a mass-deletion pause and opens no transaction itself; both callers here run
// it inside one. Replies are built from what was stored, not from the request.
ojson root_json(const database::SyncRootRecord& root) {
    ojson object;
    object["id"] = root.id;
    object["displayName"] = root.display_name;
    object["path"] = root.path;
    object["enabled"] = root.enabled;
    object["status"] = root.status;
    object["fileCount"] = root.file_count;
    object["totalSize"] = root.total_size;
    object["availableSpace"] =
        root.available_space_bytes ? ojson(*root.available_space_bytes) : ojson(nullptr);
    object["errorCount"] = root.error_count;
    return object;
}

}  // namespace

// Walks every root from list_sync_roots and serialises the matching one. An unknown id fails with
// root_not_found, so callers use it after a commit to report the row as stored.
ojson root_reply(Context& context, std::string_view root_id) {
    for (const auto& root : database::list_sync_roots(context.db)) {
        if (root.id == root_id) {
            return root_json(root);
        }
    }
    fail("root_not_found", "The sync root was not found: " + std::string(root_id) + ".");
}

namespace {

// ---------------------------------------------------------------------------------------------------
// probe, listRoots

ojson probe(Context& context, const Args&) {
    // Readiness rests on one trivial read. Only a database::Error marks the engine not ready, with
    // its text in reason; apiVersion and mode are the same either way, and other exceptions leave
    // the handler.
    ojson data;
    data["apiVersion"] = 1;
    try {
        context.db.prepare("SELECT 1 FROM sync_roots LIMIT 1").step();
        data["engineReady"] = true;
        data["mode"] = "embedded";
        data["reason"] = nullptr;
    } catch (const database::Error& error) {
        data["engineReady"] = false;
        data["mode"] = "embedded";
        data["reason"] = std::string("The sync index cannot be read: ") + error.what();
    }
    return data;
}

ojson list_roots(Context& context, const Args&) {
    ojson list = ojson::array();
    for (const auto& root : database::list_sync_roots(context.db)) {
        list.push_back(root_json(root));
    }
    return list;
}

// ---------------------------------------------------------------------------------------------------
// registerRoot

fs::path normalised_folder(const std::string& text) {
    // Normalises lexically, without touching the disk, then drops trailing slashes except a lone
    // root. For example, "/data/a/../b/" becomes "/data/b/" and then "/data/b", while "/" stays
    // "/".
    fs::path path = fs::path(text).lexically_normal();
    std::string value = path.string();
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    return fs::path(value);
}

// True when `inner` is `outer` or lies below it, whole components compared.
bool contains(const fs::path& outer, const fs::path& inner) {
    return paths::lies_below(outer, inner, paths::Containment::below_or_equal);
}

// True only when folder is exactly managed_replicas/<name> under support, where name is 24
// lowercase hex digits. For example, support/managed_replicas/0123456789abcdef01234567 passes. A
// folder below it, one with an uppercase digit, or one outside support (first component ".." or
// nothing) does not.
bool is_managed_replica(const fs::path& support, const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(support);
    auto part = relative.begin();
    if (part == relative.end() || *part != "managed_replicas" || ++part == relative.end()) {
        return false;
    }
    const std::string name = part->string();
    if (name.size() != 24 || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    return ++part == relative.end();
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    // weakly_canonical resolves the existing part of the path through links. On any error the path
    // comes back unchanged, so comparisons fall back to the given spelling.
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path : canonical;
}

}  // namespace

// Requires an existing absolute folder that overlaps no other root and is neither inside nor above
// the support folder, managed replica folders excepted. It returns the normalised, not canonical,
// form, which is what gets stored. When same_root is given and another root stores exactly this
// path, that root's id is written there and the folder is returned at once, before the remaining
// roots and the support folder are checked.
fs::path checked_root_folder(Context& context, const std::string& text, std::string_view self_root_id,
                             std::optional<std::string>* same_root) {
    if (text.empty() || !fs::path(text).is_absolute()) {
        fail("folder_not_found", "The folder must be given as an absolute path: " + text + ".");
    }
    const fs::path folder = normalised_folder(text);
    std::error_code error;
    // The error_code overload does not throw, and any error counts as a missing folder.
    if (!fs::is_directory(folder, error)) {
        fail("folder_not_found", "The folder does not exist: " + folder.string() + ".");
    }
    const fs::path real = canonical_or_same(folder);
    const fs::path support = canonical_or_same(context.support_folder());
    for (const auto& root : database::list_sync_roots(context.db)) {
        // A moving root passes its own id here so its current row is not seen as an overlap.
        if (root.id == self_root_id) {
            continue;
        }
        // The exact match compares stored text with normalised text. Another spelling of the same
        // folder, such as through a link, misses it, meets the canonical overlap check instead,
        // and fails.
        if (root.path == folder.string() && same_root != nullptr) {
            *same_root = root.id;
            return folder;
        }
        const fs::path other = canonical_or_same(normalised_folder(root.path));
        // Both directions are refused: a folder inside another root and a folder containing one.
        if (contains(other, real) || contains(real, other)) {
            fail("root_overlap", "The folder overlaps the sync root " + root.path + ".");
        }
    }
    // A folder below the support folder is refused unless it is a single managed replica folder; a
    // folder containing the support folder is refused in every case.
    if ((contains(support, real) && !is_managed_replica(support, real)) || contains(real, support)) {
        fail("root_overlap", "The folder overlaps the application's own data folder.");
    }
    return folder;
}

namespace {

ojson register_root(Context& context, const Args& args) {
    std::optional<std::string> registered;
    // A path some root already stores returns that root's reply, so a repeated call creates no
    // second row.
    const fs::path folder = checked_root_folder(context, args.text("path"), "", &registered);
    if (registered) {
        return root_reply(context, *registered);
    }

    // A new root starts enabled and idle, with zero counts, an empty display name and equal
    // created and updated times.
    const std::string id = uuid::new_v4();
    const std::int64_t now = database::now_ms();
    database::Transaction transaction(context.db);
    context.db
        .prepare(
            "INSERT INTO sync_roots (id, path, enabled, status, file_count, total_size, error_count, "
            "created_at_ms, updated_at_ms, display_name) VALUES (?1, ?2, 1, 'idle', 0, 0, 0, ?3, ?3, '')")
        .bind(1, id)
        .bind(2, folder.string())
        .bind(3, now)
        .run();
    // Each policy row is created only if missing, and columns other than root_id and updated_at_ms
    // take the table's defaults.
    for (const char* sql :
         {"INSERT OR IGNORE INTO sync_root_settings (root_id, updated_at_ms) VALUES (?1, ?2)",
          "INSERT OR IGNORE INTO watcher_policies (root_id, updated_at_ms) VALUES (?1, ?2)",
          "INSERT OR IGNORE INTO trash_policies (root_id, updated_at_ms) VALUES (?1, ?2)"}) {
        context.db.prepare(sql).bind(1, id).bind(2, now).run();
    }
    transaction.commit();
    return root_reply(context, id);
}

ojson set_root_enabled(Context& context, const Args& args) {
    const bool enabled = args.flag("enabled");
    const Root root = load_root(context, args.text("rootId"));
    database::Transaction transaction(context.db);
    context.db.prepare("UPDATE sync_roots SET enabled = ?1, updated_at_ms = ?2 WHERE id = ?3")
        .bind(1, enabled)
        .bind(2, database::now_ms())
        .bind(3, root.id)
        .run();
    // Turning a root on also lifts a mass-deletion pause in the same transaction; turning it off
    // changes only the flag.
    if (enabled) {
        resume_root(context.db, root.id);
    }
    transaction.commit();
    return root_reply(context, root.id);
}

// ---------------------------------------------------------------------------------------------------
// Scans

ojson start_scan(Context& context, const Args& args) {
    // A disabled root fails with root_disabled before a job is started; a std::system_error from
    // start_scan_job becomes internal_error.
    const Root root = enabled_root(context, args.text("rootId"));
    std::string job_id;
    try {
        job_id = scanner::start_scan_job(context.db, context.database_path, root.id, "manual");
    } catch (const std::system_error& error) {
        fail("internal_error", std::string("The scan could not be started: ") + error.what() + ".");
    }
    return ojson{{"jobId", job_id}};
}

ojson get_scan_job(Context& context, const Args& args) {
    const std::string job_id = args.text("jobId");
    auto job = context.db.prepare(
        "SELECT id, status, phase, total_entries, processed_entries, file_count, total_size, error_count "
        "FROM scan_jobs WHERE id = ?1");
    job.bind(1, job_id);
    if (!job.step()) {
        fail("scan_job_not_found", "The scan job was not found: " + job_id + ".");
    }
    ojson data;
    data["job"] = {{"id", job.text(0)},
                   {"status", job.text(1)},
                   {"phase", job.text(2)},
                   {"totalEntries", job.int64(3)},
                   {"processedEntries", job.int64(4)},
                   {"fileCount", job.int64(5)},
                   {"totalSize", job.int64(6)},
                   {"errorCount", job.int64(7)}};
    // The inner query keeps the 200 newest errors by id and the outer one returns them in
    // ascending id order, so a job with 500 errors reports only its last 200.
    auto errors = context.db.prepare(
        "SELECT relative_path, error_code, message FROM (SELECT id, relative_path, error_code, message FROM "
        "scan_errors WHERE scan_job_id = ?1 ORDER BY id DESC LIMIT 200) ORDER BY id ASC");
    errors.bind(1, job_id);
    data["errors"] = ojson::array();
    while (errors.step()) {
        data["errors"].push_back(
            {{"relativePath", errors.text(0)}, {"errorCode", errors.text(1)}, {"message", errors.text(2)}});
    }
    return data;
}

// ---------------------------------------------------------------------------------------------------
// Watchers: the host runs them; these report the state and lift a mass-deletion pause.

ojson watcher_reply(Context& context, const std::string& root_id) {
    // Copies the watcher summary field by field; lastError is null when the summary has none.
    const auto summary = watcher::watcher_status(context.db, root_id);
    ojson data;
    data["rootId"] = summary.root_id;
    data["status"] = summary.status;
    data["pendingOperations"] = summary.pending_operations;
    data["retryOperations"] = summary.retry_operations;
    data["blockedOperations"] = summary.blocked_operations;
    data["massDeleteCount"] = summary.mass_delete_count;
    data["massDeletePercent"] = summary.mass_delete_percent;
    data["massDeletePaused"] = summary.mass_delete_paused;
    data["autoPauseMassDelete"] = summary.auto_pause_mass_delete;
    data["lastError"] = summary.last_error ? ojson(*summary.last_error) : ojson(nullptr);
    return data;
}

ojson start_watcher(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    watcher::load_watcher_policy(context.db, root.id);
    watcher::watcher_status(context.db, root.id);
    {
        // The resume commits in its own transaction before the reply is read, so the reply already
        // shows any pause lifted.
        database::Transaction transaction(context.db);
        resume_root(context.db, root.id);
        transaction.commit();
    }
    return watcher_reply(context, root.id);
}

ojson stop_watcher(Context& context, const Args& args) {
    // Only checks that the root exists and reports its watcher status; nothing is written or
    // stopped here.
    const Root root = load_root(context, args.text("rootId"));
    return watcher_reply(context, root.id);
}

// ---------------------------------------------------------------------------------------------------
// Root configuration

}  // namespace

ojson root_configuration(Context& context, const Root& root) {
    // Creates the settings row if missing so the settings read below always finds one. This
    // function opens no transaction of its own.
    context.db.prepare("INSERT OR IGNORE INTO sync_root_settings (root_id, updated_at_ms) VALUES (?1, ?2)")
        .bind(1, root.id)
        .bind(2, database::now_ms())
        .run();
    auto name = context.db.prepare("SELECT display_name, path FROM sync_roots WHERE id = ?1");
    name.bind(1, root.id);
    // Step results are not checked; both callers pass a root they loaded already.
    name.step();
    auto settings = context.db.prepare(
        "SELECT share_enabled, default_share_role, sync_all_devices, wifi_only, allow_metered, "
        "speed_limit_bps, "
        "versioning_enabled, version_retention_days, version_max_entries, version_max_storage_bytes, "
        "version_storage_kind, version_storage_path, version_storage_device_id FROM sync_root_settings "
        "WHERE root_id = ?1");
    settings.bind(1, root.id);
    settings.step();
    ojson configuration;
    configuration["rootId"] = root.id;
    configuration["displayName"] = database::root_display_name(name.text(0), name.text(1));
    configuration["shareEnabled"] = settings.int64(0) != 0;
    configuration["defaultShareRole"] = settings.text(1);
    configuration["syncAllDevices"] = settings.int64(2) != 0;
    // Ordering by created_at_ms, then device_id for equal times, returns devices in the order
    // update_root_configuration stored them.
    configuration["selectedDeviceIds"] = root_texts(
        context.db,
        "SELECT device_id FROM sync_root_devices WHERE root_id = ?1 ORDER BY created_at_ms, device_id",
        root.id);
    // Only enabled rules are listed, ordered by id.
    configuration["ignorePatterns"] = root_texts(
        context.db, "SELECT pattern FROM ignore_rules WHERE root_id = ?1 AND enabled <> 0 ORDER BY id",
        root.id);
    configuration["wifiOnly"] = settings.int64(3) != 0;
    configuration["allowMetered"] = settings.int64(4) != 0;
    // A NULL column, which the save writes when there is no limit, comes back as null rather than
    // 0.
    configuration["speedLimitBps"] = settings.is_null(5) ? ojson(nullptr) : ojson(settings.int64(5));
    configuration["versioningEnabled"] = settings.int64(6) != 0;
    configuration["versionRetentionDays"] = settings.int64(7);
    configuration["versionMaxEntries"] = settings.int64(8);
    configuration["versionMaxStorageBytes"] = settings.int64(9);
    configuration["versionStorageKind"] = settings.text(10);
    configuration["versionStoragePath"] = settings.is_null(11) ? ojson(nullptr) : ojson(settings.text(11));
    configuration["versionStorageDeviceId"] =
        settings.is_null(12) ? ojson(nullptr) : ojson(settings.text(12));
    return ojson{{"configuration", configuration}};
}

namespace {

ojson get_root_configuration(Context& context, const Args& args) {
    return root_configuration(context, load_root(context, args.text("rootId")));
}

// ---------------------------------------------------------------------------------------------------
// Network runtime and administrator policy

ojson update_network_runtime(Context& context, const Args& args) {
    // Checks the device id, an optional battery level of 0 to 100 and a timezone offset of -1440
    // to 1440 minutes inclusive. It then upserts one row per device id, replacing all of that
    // row's other columns.
    const Args payload = args.nested("payload");
    const std::string device_id = payload.text("deviceId");
    if (device_id.empty()) {
        Args::invalid("deviceId");
    }
    const auto battery = payload.optional_integer("batteryPercent");
    if (battery && (*battery < 0 || *battery > 100)) {
        Args::invalid("batteryPercent");
    }
    const std::int64_t offset = payload.integer("timezoneOffsetMinutes");
    if (offset < -1440 || offset > 1440) {
        Args::invalid("timezoneOffsetMinutes");
    }
    // Charging has three states: absent is stored as NULL, true as 1 and false as 0.
    const auto charging = payload.optional_flag("charging");
    context.db
        .prepare(
            "INSERT INTO network_runtime_state (device_id, network_type, network_name, metered, "
            "battery_percent, "
            "charging, timezone_offset_minutes, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
            "ON CONFLICT(device_id) DO UPDATE SET network_type = excluded.network_type, network_name = "
            "excluded.network_name, metered = excluded.metered, battery_percent = excluded.battery_percent, "
            "charging = excluded.charging, timezone_offset_minutes = excluded.timezone_offset_minutes, "
            "updated_at_ms = excluded.updated_at_ms")
        .bind(1, device_id)
        .bind(2, payload.text("networkType"))
        .bind(3, payload.optional_text("networkName"))
        .bind(4, payload.flag("metered"))
        .bind(5, battery)
        .bind(6, charging ? std::optional<std::int64_t>(*charging ? 1 : 0) : std::nullopt)
        .bind(7, offset)
        .bind(8, database::now_ms())
        .run();
    return ojson::object();
}

[[noreturn]] void invalid_policy(const std::string& what) {
    fail("invalid_network_policy", "Invalid network policy: " + what + ".");
}

// Reads one key of the policy: missing or null gives the default; a value of another type is refused.
template <typename T>
T policy_value(const json& object, const char* key, T fallback) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return fallback;
    }
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) {
            invalid_policy(std::string(key) + " must be a boolean");
        }
        return found->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) {
            invalid_policy(std::string(key) + " must be a text");
        }
        return found->get<std::string>();
    } else {
        // Integers must be non-negative and fit T. For example, minimumBatteryPercent 300 fails
        // for std::uint8_t (max 255), and startMinute 70000 fails for std::uint16_t (max 65535).
        const auto number = json_integer(*found);
        if (!number || *number < 0 || static_cast<std::uint64_t>(*number) > std::numeric_limits<T>::max()) {
            invalid_policy(std::string(key) + " is out of range");
        }
        return static_cast<T>(*number);
    }
}

// Missing or null means no limit (nullopt), kept distinct from 0. The fallback handed to
// policy_value is never used, since the key is present by then.
std::optional<std::uint64_t> policy_limit(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return policy_value<std::uint64_t>(object, key, 0);
}

// Mirrors policy_limit for the reply: no limit is written as null.
ojson limit_json(const std::optional<std::uint64_t>& limit) {
    return limit ? ojson(*limit) : ojson(nullptr);
}

ojson apply_administrator_policy(Context& context, const Args& args) {
    const json& payload = args.object("payload");
    network_policy::NetworkPolicy policy;
    // Defaults for missing or null keys are revision 1, wifiOnly false, minimumBatteryPercent 15,
    // defaultScheduleAction allow, source administrator, and false for the other flags.
    policy.revision = policy_value<std::uint64_t>(payload, "revision", 1);
    policy.upload_limit_bps = policy_limit(payload, "uploadLimitBps");
    policy.download_limit_bps = policy_limit(payload, "downloadLimitBps");
    policy.wifi_only = policy_value<bool>(payload, "wifiOnly", false);
    // A missing or null list leaves excluded_networks empty; anything but an array of texts
    // refuses the whole policy.
    if (const auto networks = payload.find("excludedNetworks");
        networks != payload.end() && !networks->is_null()) {
        if (!networks->is_array()) {
            invalid_policy("excludedNetworks must be a list of texts");
        }
        for (const auto& network : *networks) {
            if (!network.is_string()) {
                invalid_policy("excludedNetworks must be a list of texts");
            }
            policy.excluded_networks.push_back(network.get<std::string>());
        }
    }
    policy.minimum_battery_percent = policy_value<std::uint8_t>(payload, "minimumBatteryPercent", 15);
    policy.pause_on_battery = policy_value<bool>(payload, "pauseOnBattery", false);
    policy.schedule_enabled = policy_value<bool>(payload, "scheduleEnabled", false);
    policy.default_schedule_action = policy_value<std::string>(payload, "defaultScheduleAction", "allow");
    policy.globally_paused = policy_value<bool>(payload, "globallyPaused", false);
    policy.source = policy_value<std::string>(payload, "source", "administrator");
    if (const auto windows = payload.find("windows"); windows != payload.end() && !windows->is_null()) {
        if (!windows->is_array()) {
            invalid_policy("windows must be a list");
        }
        for (const auto& item : *windows) {
            // Each window must be an object holding a days array, and every day must be an integer
            // from 0 to 255.
            if (!item.is_object() || !item.contains("days") || !item["days"].is_array()) {
                invalid_policy("each schedule window needs its days");
            }
            network_policy::ScheduleWindow window;
            for (const auto& day : item["days"]) {
                const auto number = json_integer(day);
                if (!number || *number < 0 || *number > 255) {
                    invalid_policy("schedule days must be numbers");
                }
                window.days.push_back(static_cast<std::uint8_t>(*number));
            }
            // These keys must be present, but a present null still falls back to 0, 0 and true
            // through policy_value.
            if (!item.contains("startMinute") || !item.contains("endMinute") || !item.contains("allowSync")) {
                invalid_policy("each schedule window needs startMinute, endMinute and allowSync");
            }
            window.start_minute = policy_value<std::uint16_t>(item, "startMinute", 0);
            window.end_minute = policy_value<std::uint16_t>(item, "endMinute", 0);
            window.allow_sync = policy_value<bool>(item, "allowSync", true);
            window.upload_limit_bps = policy_limit(item, "uploadLimitBps");
            window.download_limit_bps = policy_limit(item, "downloadLimitBps");
            policy.windows.push_back(std::move(window));
        }
    }

    network_policy::NetworkPolicy stored;
    // A PolicyError from saving becomes invalid_network_policy. The reply below is built from the
    // policy save_policy returns, not from the request.
    try {
        stored = network_policy::save_policy(context.database_path, policy, "administrator");
    } catch (const network_policy::PolicyError& error) {
        fail("invalid_network_policy", error.what());
    }
    ojson out;
    out["revision"] = stored.revision;
    out["uploadLimitBps"] = limit_json(stored.upload_limit_bps);
    out["downloadLimitBps"] = limit_json(stored.download_limit_bps);
    out["wifiOnly"] = stored.wifi_only;
    out["excludedNetworks"] = stored.excluded_networks;
    out["minimumBatteryPercent"] = stored.minimum_battery_percent;
    out["pauseOnBattery"] = stored.pause_on_battery;
    out["scheduleEnabled"] = stored.schedule_enabled;
    out["defaultScheduleAction"] = stored.default_schedule_action;
    out["globallyPaused"] = stored.globally_paused;
    out["windows"] = ojson::array();
    for (const auto& window : stored.windows) {
        ojson item;
        item["days"] = window.days;
        item["startMinute"] = window.start_minute;
        item["endMinute"] = window.end_minute;
        item["allowSync"] = window.allow_sync;
        item["uploadLimitBps"] = limit_json(window.upload_limit_bps);
        item["downloadLimitBps"] = limit_json(window.download_limit_bps);
        out["windows"].push_back(item);
    }
    out["source"] = stored.source;
    return ojson{{"policy", out}};
}

}  // namespace

void resume_root(database::Connection& db, std::string_view root_id) {
    // Opens no transaction; set_root_enabled and start_watcher call it inside theirs, so the
    // setting, the flags and the status change together.
    const std::int64_t now = database::now_ms();
    // Only what is held back is released: a resume must not wave through a mass deletion that happens
    // after it.
    auto paused =
        db.prepare("SELECT COALESCE(MAX(mass_delete_paused), 0) FROM watcher_state WHERE root_id = ?1");
    paused.bind(1, root_id);
    // MAX over no watcher_state rows is NULL, which COALESCE turns into 0, so a root without
    // watcher state counts as not paused.
    const bool was_paused = paused.step() && paused.int64(0) != 0;
    const auto withheld = get_setting(db, "core.withheldDeletes." + std::string(root_id));
    // A release time is recorded when the watcher was paused or the withheld-deletes setting holds
    // anything but "0"; a missing setting counts as nothing withheld.
    if (was_paused || (withheld && *withheld != "0")) {
        set_setting(db, "core.releaseWithheld." + std::string(root_id), std::to_string(now));
    }
    db.prepare(
          "UPDATE watcher_state SET mass_delete_paused = 0, last_error = NULL WHERE root_id = ?1 AND "
          "mass_delete_paused <> 0")
        .bind(1, root_id)
        .run();
    // Only a root in paused_mass_delete goes back to idle; other statuses are left as they are.
    db.prepare(
          "UPDATE sync_roots SET status = 'idle', updated_at_ms = ?2 WHERE id = ?1 AND status = "
          "'paused_mass_delete'")
        .bind(1, root_id)
        .bind(2, now)
        .run();
    watcher::release_paused_operations(db, root_id);
}

// Appends eleven action names with their handlers to the shared table.
void register_root_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("probe", probe);
    table.emplace_back("listRoots", list_roots);
    table.emplace_back("registerRoot", register_root);
    table.emplace_back("setRootEnabled", set_root_enabled);
    table.emplace_back("startScan", start_scan);
    table.emplace_back("getScanJob", get_scan_job);
    table.emplace_back("startWatcher", start_watcher);
    table.emplace_back("stopWatcher", stop_watcher);
    table.emplace_back("getRootConfiguration", get_root_configuration);
    table.emplace_back("updateNetworkRuntime", update_network_runtime);
    table.emplace_back("applyAdministratorNetworkPolicy", apply_administrator_policy);
}

}  // namespace pelmar::sync_core
