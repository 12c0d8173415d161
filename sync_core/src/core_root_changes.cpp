// Changes to a registered root: its folder moved elsewhere, the root removed (its files stay), and its
// configuration saved after every value was checked, so that one bad ignore rule never stops its scans.
#include "core.h"
#include "engine/support/paths.h"
#include "engine/scan/scanner_glob.h"
#include "engine/history/version_history.h"

namespace pelmar::sync_core {
namespace {

// Handles three changes to an existing root, added to the action table by
// register_root_change_actions: moving its folder, removing it, and replacing its whole
// configuration. Each handler loads the root first, so an unknown id fails before anything is
// written, and each does its writes in one database transaction committed just before the reply is
// built. Removal deletes database rows only and touches no files. The configuration save checks
// every value against the helpers and the inclusive upper limits below before its transaction
// opens, so a refused value leaves the stored configuration as it was.
constexpr std::int64_t max_retention_days = 36'500;
constexpr std::int64_t max_version_entries = 100'000;
constexpr std::int64_t max_speed_limit_bps = 10'737'418'240;
constexpr std::size_t max_selected_devices = 256;
constexpr std::size_t max_ignore_patterns = 512;
constexpr std::size_t max_pattern_bytes = 1024;

// Marked [[noreturn]] so validation branches can end in it; every refused configuration value uses
// this code except ignore patterns, which report invalid_ignore_pattern.
[[noreturn]] void invalid_configuration(const std::string& message) {
    fail("invalid_configuration", message);
}

// Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. For example, "é"
// stored as 0xC3 0xA9 counts 1, since only 0xC3 passes the mask. The name and role limits are
// therefore in characters, not bytes.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Strips spaces, tabs, CR and LF from both ends only. "  Docs\n" gives "Docs" (first 2, last 5,
// length 4). An all-blank text gives an empty string, which the display-name check then refuses.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Both bounds are inclusive: with 0 and 36,500, the value 36,500 passes and 36,501 fails with a
// message naming the key and both limits.
std::int64_t in_range(const Args& payload, std::string_view key, std::int64_t low, std::int64_t high) {
    const std::int64_t value = payload.integer(key);
    if (value < low || value > high) {
        invalid_configuration(std::string(key) + " must lie between " + std::to_string(low) + " and " +
                              std::to_string(high) + ".");
    }
    return value;
}

ojson update_root_path(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    // Passing the root's own id makes the overlap check skip its own row, so the new folder is
    // compared only with other roots and the support folder.
    const fs::path folder = checked_root_folder(context, args.text("path"), root.id);
    // The new path and the marker cleanup commit together, so the root is never stored with its
    // new folder and the old folder's markers.
    database::Transaction transaction(context.db);
    context.db.prepare("UPDATE sync_roots SET path = ?1, updated_at_ms = ?2 WHERE id = ?3")
        .bind(1, folder.string())
        .bind(2, database::now_ms())
        .bind(3, root.id)
        .run();
    // Markers name paths of the old folder; in the new one they would swallow real changes.
    context.db.prepare("DELETE FROM engine_change_markers WHERE root_id = ?1").bind(1, root.id).run();
    transaction.commit();
    // The reply is read back after the commit, from the row as stored.
    return root_reply(context, root.id);
}

ojson remove_root(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    database::Transaction transaction(context.db);
    // Only the first collection row of the root is read. Its current origin sequence is kept in
    // engine_settings under the collection and device ids, a row that survives the root's deletion
    // below.
    auto collection = context.db.prepare(
        "SELECT collection_id, local_device_id, local_origin_sequence FROM sync_collections WHERE root_id = "
        "?1");
    collection.bind(1, root.id);
    if (collection.step()) {
        // A later binding of the same collection and device must never reuse a sequence peers hold.
        set_setting(context.db, "core.originFloor." + collection.text(0) + "." + collection.text(1),
                    std::to_string(collection.int64(2)));
    }
    collection.reset();
    // Matching job ids are gathered first and changed only after this SELECT is reset, so the read
    // is not stepped while the rows it reads are updated.
    std::vector<std::string> into_root;
    auto jobs = context.db.prepare(
        "SELECT id, destination_path FROM transfer_jobs WHERE status NOT IN ('completed', 'canceled', "
        "'failed')");
    while (jobs.step()) {
        // A job counts when its destination is the root's stored path or lies below it, compared
        // by whole components, so /data/photos2 is not inside /data/photos. Completed, canceled
        // and failed jobs are already excluded by the query.
        if (paths::lies_below(root.path, fs::path(jobs.text(1)), paths::Containment::below_or_equal)) {
            into_root.push_back(jobs.text(0));
        }
    }
    jobs.reset();
    for (const auto& id : into_root) {
        context.db.prepare("UPDATE transfer_jobs SET status = 'canceled', updated_at_ms = ?1 WHERE id = ?2")
            .bind(1, database::now_ms())
            .bind(2, id)
            .run();
    }
    context.db.prepare("DELETE FROM sync_roots WHERE id = ?1").bind(1, root.id).run();
    transaction.commit();
    // A successful removal answers with an empty object.
    return ojson::object();
}

ojson update_root_configuration(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    // Fields are checked in the order below, and the first failing one ends the call with its own
    // message.
    const Args payload = args.nested("payload");

    // The display name is trimmed before counting and stored trimmed. The role below is neither
    // trimmed nor stored trimmed, so a single space is a valid one-character role.
    const std::string display_name = trimmed(payload.text("displayName"));
    if (code_points(display_name) < 1 || code_points(display_name) > 100) {
        invalid_configuration("The display name must hold 1 to 100 characters.");
    }
    const bool share_enabled = payload.flag("shareEnabled");
    const std::string role = payload.text("defaultShareRole");
    if (role.empty() || code_points(role) > 64) {
        invalid_configuration("The default share role must hold 1 to 64 characters.");
    }
    const bool sync_all = payload.flag("syncAllDevices");
    const auto devices = payload.texts("selectedDeviceIds");
    if (devices.size() > max_selected_devices) {
        invalid_configuration("At most 256 devices can be selected.");
    }
    // Only empty ids are refused here; the list size was limited just above.
    for (const auto& device : devices) {
        if (device.empty()) {
            invalid_configuration("A selected device id is empty.");
        }
    }
    const auto patterns = payload.texts("ignorePatterns");
    if (patterns.size() > max_ignore_patterns) {
        invalid_configuration("At most 512 ignore patterns can be set.");
    }
    for (const auto& pattern : patterns) {
        // This limit is in bytes, unlike the character limits above: a pattern of 600 two-byte
        // characters is 1,200 bytes and is refused.
        if (pattern.empty() || pattern.size() > max_pattern_bytes) {
            fail("invalid_ignore_pattern", "An ignore pattern must hold 1 to 1,024 bytes.");
        }
        try {
            // The compiled glob is discarded; compiling only proves the pattern parses, and a
            // GlobError's text is added to the refusal.
            scanner::Glob::compile(pattern);
        } catch (const scanner::GlobError& error) {
            fail("invalid_ignore_pattern",
                 "The ignore pattern '" + pattern + "' is invalid: " + error.what() + ".");
        }
    }
    const bool wifi_only = payload.flag("wifiOnly");
    const bool allow_metered = payload.flag("allowMetered");
    std::optional<std::int64_t> speed_limit;
    // Validation is skipped only for a key present with null. A missing key still goes through
    // in_range and payload.integer.
    if (!payload.raw().contains("speedLimitBps") || !payload.raw()["speedLimitBps"].is_null()) {
        const std::int64_t value = in_range(payload, "speedLimitBps", 0, max_speed_limit_bps);
        // Worked cases: 250000 is stored as given, while null and 0 both leave speed_limit empty
        // and the column NULL.
        if (value > 0) {
            speed_limit = value;  // 0 means no limit
        }
    }
    const bool versioning = payload.flag("versioningEnabled");
    const std::int64_t retention = in_range(payload, "versionRetentionDays", 0, max_retention_days);
    const std::int64_t entries = in_range(payload, "versionMaxEntries", 0, max_version_entries);
    // The upper bound is the largest int64, so this check refuses only negative sizes.
    const std::int64_t storage_bytes =
        in_range(payload, "versionMaxStorageBytes", 0, std::numeric_limits<std::int64_t>::max());
    const std::string kind = payload.text("versionStorageKind");
    if (kind != "local" && kind != "device" && kind != "nas") {
        invalid_configuration("The version storage kind must be local, device or nas.");
    }
    const auto storage_path = payload.optional_text("versionStoragePath");
    const auto storage_device = payload.optional_text("versionStorageDeviceId");
    // Only device and nas storage are resolved, and the resolved location is discarded. The call
    // serves as a check, and the storage device id is stored without one.
    if (kind != "local") {
        try {
            version_history::storage_location(root.path, root.id, kind, storage_path);
        } catch (const sync_protocol::SyncEngineError& error) {
            std::string message = error.what();
            // The engine's message is capitalised and given a full stop: "no such folder" becomes
            // "No such folder.", and an empty message becomes ".".
            if (!message.empty()) {
                message.front() =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(message.front())));
            }
            invalid_configuration(message + ".");
        }
    }

    // One timestamp is shared by every row written in this save.
    const std::int64_t now = database::now_ms();
    database::Transaction transaction(context.db);
    context.db.prepare("UPDATE sync_roots SET display_name = ?1, updated_at_ms = ?2 WHERE id = ?3")
        .bind(1, display_name)
        .bind(2, now)
        .bind(3, root.id)
        .run();
    // Makes sure the settings row exists so the UPDATE below has a row to change; an existing row
    // is left as it is.
    context.db.prepare("INSERT OR IGNORE INTO sync_root_settings (root_id, updated_at_ms) VALUES (?1, ?2)")
        .bind(1, root.id)
        .bind(2, now)
        .run();
    context.db
        .prepare(
            "UPDATE sync_root_settings SET share_enabled = ?1, default_share_role = ?2, sync_all_devices = "
            "?3, "
            "wifi_only = ?4, allow_metered = ?5, speed_limit_bps = ?6, versioning_enabled = ?7, "
            "version_retention_days = ?8, version_max_entries = ?9, version_max_storage_bytes = ?10, "
            "version_storage_kind = ?11, version_storage_path = ?12, version_storage_device_id = ?13, "
            "updated_at_ms = ?14 WHERE root_id = ?15")
        .bind(1, share_enabled)
        .bind(2, role)
        .bind(3, sync_all)
        .bind(4, wifi_only)
        .bind(5, allow_metered)
        .bind(6, speed_limit)
        .bind(7, versioning)
        .bind(8, retention)
        .bind(9, entries)
        .bind(10, storage_bytes)
        .bind(11, kind)
        .bind(12, storage_path)
        .bind(13, storage_device)
        .bind(14, now)
        .bind(15, root.id)
        .run();
    // The device list is replaced wholesale: old rows are deleted, and each chosen id is inserted
    // again.
    context.db.prepare("DELETE FROM sync_root_devices WHERE root_id = ?1").bind(1, root.id).run();
    // With now = 1000, three devices get 1000, 1001 and 1002. root_configuration sorts by
    // created_at_ms, so it returns them in that order.
    std::int64_t order = now;
    for (const auto& device : devices) {
        // Distinct times keep the order the devices were chosen in.
        context.db
            .prepare(
                "INSERT OR IGNORE INTO sync_root_devices (root_id, device_id, created_at_ms) VALUES (?1, ?2, "
                "?3)")
            .bind(1, root.id)
            .bind(2, device)
            .bind(3, order++)
            .run();
    }
    // Rules are replaced wholesale, each stored enabled with the same timestamp;
    // root_configuration lists enabled rules ordered by id.
    context.db.prepare("DELETE FROM ignore_rules WHERE root_id = ?1").bind(1, root.id).run();
    for (const auto& pattern : patterns) {
        context.db
            .prepare(
                "INSERT OR IGNORE INTO ignore_rules (root_id, pattern, enabled, created_at_ms) VALUES (?1, "
                "?2, 1, ?3)")
            .bind(1, root.id)
            .bind(2, pattern)
            .bind(3, now)
            .run();
    }
    // Transfers held back by the root's former network gate get another chance under the new one.
    context.db
        .prepare(
            "UPDATE transfer_jobs SET status = 'queued', updated_at_ms = ?1 WHERE status = 'paused' AND "
            "last_error IN ('root_wifi_required', 'root_metered_blocked')")
        .bind(1, now)
        .run();
    // The requeue above matches jobs by status and last error alone, so paused jobs of any root
    // with those two errors are queued again. It commits with the rest of the save.
    transaction.commit();
    // The reply reads the configuration back from the committed rows, not from the payload.
    return root_configuration(context, root);
}

}  // namespace

// Appends the three action names with their handlers to the shared table.
void register_root_change_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("updateRootPath", update_root_path);
    table.emplace_back("removeRoot", remove_root);
    table.emplace_back("updateRootConfiguration", update_root_configuration);
}

}  // namespace pelmar::sync_core
