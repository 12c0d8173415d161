/*
 * Reads the registered sync roots, the transfer settings of enabled roots and the newest reported
 * network state from the sync index, and shapes the rows into the structs declared in
 * root_config.h. Each listed root gets a display name built from its path when the stored name is
 * blank, plus the free space the file system reports for that path. The transfer-settings and
 * network-state reads each come in two forms: one prepares a statement through a Connection, the
 * other uses a StatementCache. Both forms share one SQL text and one row reader, so they read the
 * same columns in the same order.
 */
#include "engine/index/root_config.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/index/statement_cache.h"
#include "engine/index/typed_row.h"

namespace pelmar::database {

namespace {

// An empty string counts as blank. U8_NEXT advances offset over one UTF-8 sequence and stores a
// negative value in c for a malformed one. For example, "  " (two spaces) is blank, but a lone
// 0xFF byte makes the name count as real content.
bool is_blank(std::string_view text) {
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), offset, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            return false;  // an invalid byte is content, not white space
        }
    }
    return true;
}

// Both separators are accepted because the stored path follows the syntax of whichever system
// registered the root.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The last component of a path in the syntax of the PC the root was registered on. Empty for a path
// without one: a root ("/", "E:\"), a bare drive ("E:") or a path that ends in "..".
std::string_view last_component(std::string_view path) {
    // Empty and "." parts are dropped. For example, "C:\Users\docs\" yields "C:", "Users", "docs"
    // and returns "docs". "E:\" leaves only "E:", which matches the drive test and returns empty.
    // "/E:" returns "E:", because the path does not start with it.
    std::vector<std::string_view> components;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            const auto part = path.substr(start, i - start);
            if (!part.empty() && part != ".") {
                components.push_back(part);
            }
            start = i + 1;
        }
    }
    if (components.empty() || components.back() == "..") {
        return {};
    }
    const auto last = components.back();
    const bool drive =
        components.size() == 1 && last.size() == 2 && last[1] == ':' && path.substr(0, 2) == last;
    return drive ? std::string_view{} : last;
}

}  // namespace

// A blank name with path "/" has no last component, so the whole path "/" is shown.
std::string root_display_name(std::string_view stored_name, std::string_view path) {
    if (!is_blank(stored_name)) {
        return std::string(stored_name);
    }
    const auto component = last_component(path);
    return std::string(component.empty() ? path : component);
}

// f_bavail counts the blocks an unprivileged process may use, and f_frsize is the size of each
// block. For example, 1000 blocks of 4096 bytes give 4,096,000 bytes.
std::optional<std::uint64_t> available_space(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::vector<SyncRootRecord> list_sync_roots(Connection& connection) {
    // The indices passed to the column readers below follow this list's order, so reordering it
    // means renumbering every read.
    static const TypedColumns& columns =
        *new TypedColumns{"id",         "display_name", "path",        "enabled",        "status",
                          "file_count", "total_size",   "error_count", "last_scan_at_ms"};
    auto query =
        connection.prepare("SELECT " + columns.select_list() + " FROM sync_roots ORDER BY created_at_ms");
    std::vector<SyncRootRecord> roots;
    while (query.step()) {
        SyncRootRecord root;
        root.id = columns.text(query, 0);
        const auto stored_name = columns.text(query, 1);
        root.path = columns.text(query, 2);
        root.display_name = root_display_name(stored_name, root.path);
        // statvfs is called once for each row while the query is still stepping, so a slow volume
        // delays the whole listing.
        root.available_space_bytes = available_space(root.path);
        root.enabled = columns.flag(query, 3);
        root.status = columns.text(query, 4);
        root.file_count = columns.integer<std::int64_t>(query, 5);
        root.total_size = columns.integer<std::int64_t>(query, 6);
        root.error_count = columns.integer<std::int64_t>(query, 7);
        root.last_scan_at_ms = columns.optional_integer<std::int64_t>(query, 8);
        roots.push_back(std::move(root));
    }
    return roots;
}

}  // namespace pelmar::database

namespace pelmar::root_config {

// SQLITE_DONE is the code step reports when a query yields no row, which is exactly the case this
// error signals.
NoRowsError::NoRowsError() : database::Error(SQLITE_DONE, "No network state has been reported.") {}

namespace {

// Positions 0 to 3 are read by read_root_transfer_settings. The r and s prefixes name the aliases
// used in the join.
const database::TypedColumns& root_settings_columns =
    *new database::TypedColumns{"r.path", "s.wifi_only", "s.allow_metered", "s.speed_limit_bps"};

const std::string& root_settings_sql() {
    // The inner join leaves out enabled roots that have no settings row. Longest path first means
    // a caller that takes the first root whose path prefixes a file path reaches a nested root
    // before its parent.
    static const std::string& sql =
        *new std::string("SELECT " + root_settings_columns.select_list() +
                         " FROM sync_roots r JOIN sync_root_settings s ON s.root_id = r.id"
                         " WHERE r.enabled = 1 ORDER BY length(r.path) DESC");
    return sql;
}

std::vector<RootTransferSettings> read_root_transfer_settings(database::Statement& query) {
    const auto& columns = root_settings_columns;
    std::vector<RootTransferSettings> settings;
    // The braced values fill root_path, wifi_only, allow_metered and speed_limit_bps in
    // declaration order.
    while (query.step()) {
        settings.push_back({columns.text(query, 0), columns.flag(query, 1), columns.flag(query, 2),
                            columns.optional_integer<std::uint64_t>(query, 3)});
    }
    return settings;
}

const database::TypedColumns& network_state_columns = *new database::TypedColumns{"network_type", "metered"};

const std::string& network_state_sql() {
    // Rows from all devices compete here; only the one with the greatest updated_at_ms is
    // returned.
    static const std::string& sql =
        *new std::string("SELECT " + network_state_columns.select_list() +
                         " FROM network_runtime_state ORDER BY updated_at_ms DESC LIMIT 1");
    return sql;
}

NetworkState read_network_state(database::Statement& query) {
    if (!query.step()) {
        throw NoRowsError();
    }
    return {network_state_columns.text(query, 0), network_state_columns.flag(query, 1)};
}

}  // namespace

std::vector<RootTransferSettings> list_root_transfer_settings(database::Connection& connection) {
    auto query = connection.prepare(root_settings_sql());
    return read_root_transfer_settings(query);
}

std::vector<RootTransferSettings> list_root_transfer_settings(watcher::StatementCache& statements) {
    auto query = statements(root_settings_sql());
    return read_root_transfer_settings(*query);
}

NetworkState read_network_state(database::Connection& connection) {
    auto query = connection.prepare(network_state_sql());
    return read_network_state(query);
}

NetworkState read_network_state(watcher::StatementCache& statements) {
    auto query = statements(network_state_sql());
    return read_network_state(*query);
}

}  // namespace pelmar::root_config
