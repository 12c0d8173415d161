/*
 * Shared helpers for the sync core: reading typed values out of JSON arguments, loading roots,
 * collections and engine settings, checking relative paths and creating folders, indexing files
 * and folders on disk, and reading and writing replication rows. Every failure goes through fail,
 * which throws CoreError with a code and a message, so callers never check a return value for
 * errors. emit_local_change ties most of the helpers together. It picks or mints an item id and
 * derives the next version. It then saves version history, trashes on delete, writes the sync
 * entry and appends a change-log event. Last, it updates the local index, replica and request rows
 * in that order. All helpers work through the one database connection they are given.
 */
#include <sys/stat.h>

#include <cmath>

#include "core.h"
#include "paths.h"
#include "scanner.h"
#include "scanner_mime.h"
#include "sync_protocol.h"
#include "trash.h"
#include "typed_row.h"
#include "uuid.h"
#include "version_history.h"
#include "watcher.h"

namespace pelmar::sync_core {

// Never returns. Code after a call such as invalid(key) relies on this and dereferences values
// that would otherwise be null.
void fail(std::string_view code, const std::string& message) {
    throw CoreError(std::string(code), message);
}

// ---------------------------------------------------------------------------------------------------
// Args

std::optional<std::int64_t> json_integer(const json& value) {
    // Unsigned values above INT64_MAX are refused rather than wrapped. A float counts only if it
    // is finite and whole and its magnitude is below 9.2e18, which is under 2^63, so the cast
    // cannot overflow. For example 7.0 gives 7, while 7.5, NaN and the string "7" give nullopt.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// Static, so it can also be called for keys checked outside Args. It always throws
// invalid_argument naming the key.
void Args::invalid(std::string_view key) {
    fail("invalid_argument", "Missing or invalid argument: " + std::string(key) + ".");
}

// Returns null both when the arguments are not a JSON object and when the key is absent. The
// pointer refers into m_object and is valid only while this Args lives.
const json* Args::find(std::string_view key) const {
    if (!m_object.is_object()) {
        return nullptr;
    }
    const auto found = m_object.find(key);
    return found == m_object.end() ? nullptr : &*found;
}

// An explicit JSON null counts as absent. The optional_* getters therefore return nullopt for null
// but still throw for a present value of the wrong type, such as "k": 5 for optional_text.
bool Args::has(std::string_view key) const {
    const json* value = find(key);
    return value != nullptr && !value->is_null();
}

std::string Args::text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_string()) {
        invalid(key);
    }
    return value->get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
    return has(key) ? std::optional(text(key)) : std::nullopt;
}

bool Args::flag(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_boolean()) {
        invalid(key);
    }
    return value->get<bool>();
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
    return has(key) ? std::optional(flag(key)) : std::nullopt;
}

// Through json_integer this accepts whole floats such as 3.0 as well as integers. A missing key
// and a non-numeric value both throw.
std::int64_t Args::integer(std::string_view key) const {
    const json* value = find(key);
    const auto number = value == nullptr ? std::nullopt : json_integer(*value);
    if (!number) {
        invalid(key);
    }
    return *number;
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
    return has(key) ? std::optional(integer(key)) : std::nullopt;
}

const json& Args::object(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_object()) {
        invalid(key);
    }
    return *value;
}

// Every element must be a string; a single non-string throws for the whole key. An empty array
// yields an empty list.
std::vector<std::string> Args::texts(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_array()) {
        invalid(key);
    }
    std::vector<std::string> list;
    for (const auto& element : *value) {
        if (!element.is_string()) {
            invalid(key);
        }
        list.push_back(element.get<std::string>());
    }
    return list;
}

// ---------------------------------------------------------------------------------------------------
// Roots, collections, settings

Root load_root(Context& context, std::string_view root_id) {
    // The enabled column is read as an integer, and any nonzero value counts as enabled.
    auto query = context.db.prepare("SELECT id, path, enabled FROM sync_roots WHERE id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        fail("root_not_found", "The sync root was not found: " + std::string(root_id) + ".");
    }
    return Root{query.text(0), fs::path(query.text(1)), query.int64(2) != 0};
}

// Same lookup as load_root, but it also fails with root_disabled, so callers that go on to touch
// disk or sync state never see a disabled root.
Root enabled_root(Context& context, std::string_view root_id) {
    Root root = load_root(context, root_id);
    if (!root.enabled) {
        fail("root_disabled", "The sync root is disabled.");
    }
    return root;
}

// Only the first matching row is read, and a root without a row gives nullopt instead of failing.
std::optional<Collection> find_collection(database::Connection& db, std::string_view root_id) {
    auto query = db.prepare("SELECT collection_id, local_device_id FROM sync_collections WHERE root_id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        return std::nullopt;
    }
    return Collection{query.text(0), query.text(1)};
}

Collection require_collection(database::Connection& db, std::string_view root_id) {
    auto collection = find_collection(db, root_id);
    if (!collection) {
        fail("sync_collection_not_configured", "No sync collection is configured for this folder.");
    }
    return *collection;
}

// With no settings row for the root, COALESCE defaults sync_all_devices to 1 and every peer is
// selected. Otherwise the peer must be all-devices or listed in sync_root_devices. The query
// always yields one row, so the step result is not checked.
bool peer_selected(database::Connection& db, std::string_view root_id, std::string_view peer) {
    auto query = db.prepare(
        "SELECT COALESCE((SELECT sync_all_devices FROM sync_root_settings WHERE root_id = ?1), 1) <> 0 OR "
        "EXISTS(SELECT 1 FROM sync_root_devices WHERE root_id = ?1 AND device_id = ?2)");
    query.bind(1, root_id).bind(2, peer);
    query.step();
    return query.int64(0) != 0;
}

std::optional<std::string> get_setting(database::Connection& db, const std::string& key) {
    auto query = db.prepare("SELECT setting_value FROM engine_settings WHERE setting_key = ?1");
    query.bind(1, key);
    return query.step() ? std::optional(query.text(0)) : std::nullopt;
}

void set_setting(database::Connection& db, const std::string& key, const std::string& value) {
    // An upsert on setting_key: a new key is inserted and an existing one is overwritten, and both
    // refresh updated_at_ms.
    db.prepare(
          "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES (?1, ?2, ?3) "
          "ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value, "
          "updated_at_ms = excluded.updated_at_ms")
        .bind(1, key)
        .bind(2, value)
        .bind(3, database::now_ms())
        .run();
}

void delete_setting(database::Connection& db, const std::string& key) {
    db.prepare("DELETE FROM engine_settings WHERE setting_key = ?1").bind(1, key).run();
}

// ---------------------------------------------------------------------------------------------------
// Paths

std::string checked_relative(std::string_view relative_path) {
    // Protocol validation errors are rethrown as invalid_path. The reserved-path check runs on the
    // validated form, so a spelling that normalizes to a reserved path is still rejected.
    std::string path;
    try {
        path = sync_protocol::validate_relative_path(relative_path);
    } catch (const sync_protocol::SyncEngineError& error) {
        fail("invalid_path",
             "Invalid relative path '" + std::string(relative_path) + "': " + error.what() + ".");
    }
    if (watcher::is_reserved_path(path)) {
        fail("invalid_path", "Invalid relative path '" + path + "': reserved sync path.");
    }
    return path;
}

fs::path checked_target(const Root& root, std::string_view relative_path) {
    const std::string path = checked_relative(relative_path);
    // The path is first checked as relative, then validated against the root's location on disk.
    // Any protocol error again becomes invalid_path.
    try {
        return sync_protocol::validate_transfer_target(root.path, path);
    } catch (const sync_protocol::SyncEngineError& error) {
        fail("invalid_path", "Invalid relative path '" + path + "': " + error.what() + ".");
    }
}

// Compares path_key forms and matches the folder itself or anything below it. The '/' boundary
// check keeps "a/bc" from counting as within "a/b".
bool path_within(std::string_view path, std::string_view folder) {
    const std::string key = paths::path_key(path);
    const std::string prefix = paths::path_key(folder);
    return key == prefix || (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                             key[prefix.size()] == '/');
}

// "a/b/c" gives "a/b", and a name with no slash gives the empty string, which stands for the root
// level.
std::string parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// "a/b/c" gives "c"; a path with no slash is returned whole.
std::string name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An empty folder returns the name alone, so root-level paths never get a leading slash.
std::string join_path(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

void insert_marker(database::Connection& db, std::string_view root_id, std::string_view relative_path,
                   std::string_view expected_kind) {
    // The root itself (empty path) gets no marker.
    if (relative_path.empty() || watcher::is_reserved_path(relative_path)) {
        return;  // the watcher drops events of the reserved folders itself
    }
    const std::int64_t now = database::now_ms();
    // Delete markers use their own lifetime, delete_marker_ttl_ms; every other kind uses
    // marker_ttl_ms. The row expires at now plus that TTL, and operation_id is left NULL.
    const std::int64_t ttl = expected_kind == "delete" ? delete_marker_ttl_ms : marker_ttl_ms;
    db.prepare(
          "INSERT INTO engine_change_markers (id, root_id, path_key, expected_kind, operation_id, "
          "expires_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6)")
        .bind(1, uuid::new_v4())
        .bind(2, root_id)
        .bind(3, paths::path_key(relative_path))
        .bind(4, expected_kind)
        .bind(5, now + ttl)
        .bind(6, now)
        .run();
}

// Walks the folder one component at a time, so "a/b/c" checks a, then a/b, then a/b/c, and creates
// each missing level in order. An empty folder means the root and does nothing.
void make_folders(database::Connection& db, const Root& root, std::string_view relative_folder) {
    if (relative_folder.empty()) {
        return;
    }
    std::string walked;
    std::size_t start = 0;
    while (start <= relative_folder.size()) {
        const auto slash = relative_folder.find('/', start);
        const auto end = slash == std::string_view::npos ? relative_folder.size() : slash;
        walked = join_path(walked, relative_folder.substr(start, end - start));
        const fs::path level = root.path / walked;
        // lstat does not follow links, so a symlink to a directory counts as something else
        // standing in the way and fails below.
        if (!is_directory_entry(level)) {
            if (entry_exists(level)) {
                fail("invalid_path", "A file or link stands where the folder '" + walked + "' belongs.");
            }
            // The marker is written before create_directory, so the expected-change row already
            // exists when the filesystem event can arrive.
            insert_marker(db, root.id, walked, "any");
            fs::create_directory(level);
        }
        if (slash == std::string_view::npos) {
            // The last component has been handled; without this break, start would be reset from
            // npos.
            break;
        }
        start = slash + 1;
    }
}

// ---------------------------------------------------------------------------------------------------
// Files

std::string hash_file(const fs::path& path) {
    return scanner::hash_file(path);
}

// Uses lstat, so symlinks and special files give nullopt. The mtime is truncated to milliseconds:
// 12 s plus 345678901 ns gives 12345.
std::optional<DiskFile> regular_file(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const std::int64_t ms =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return DiskFile{static_cast<std::uint64_t>(info.st_size), ms};
}

bool is_directory_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Reuses the indexed hash only when the live row matches the exact relative_path text as well as
// its key, the current size and a non-null mtime equal to the file's. Any mismatch gives nullopt,
// and the caller must rehash.
std::optional<std::string> fresh_indexed_hash(database::Connection& db, std::string_view root_id,
                                              std::string_view relative_path, const DiskFile& file) {
    auto query = db.prepare(
        "SELECT blake3_hash, size_bytes, modified_at_ms, relative_path FROM local_files WHERE root_id = ?1 "
        "AND path_key = ?2 AND deleted_at_ms IS NULL");
    query.bind(1, root_id).bind(2, paths::path_key(relative_path));
    if (!query.step() || query.text(3) != relative_path ||
        query.int64(1) != static_cast<std::int64_t>(file.size) || query.is_null(2) ||
        query.int64(2) != file.modified_at_ms) {
        return std::nullopt;
    }
    return query.text(0);
}

// Does nothing if the path is no longer a regular file. Size and mtime come from disk rather than
// from the caller, and on first insert created_at_ms is set to that mtime.
void record_local_file(database::Connection& db, const Root& root, std::string_view relative_path,
                       const std::string& hash, const std::optional<std::string>& item_id,
                       std::int64_t version, const std::optional<std::string>& modified_by) {
    const auto file = regular_file(root.path / relative_path);
    if (!file) {
        return;
    }
    const std::string key = paths::path_key(relative_path);
    // Unlinks the item id from rows at other paths, so after a move the item id is attached only
    // to the new path's row.
    if (item_id) {
        db.prepare(
              "UPDATE local_files SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 AND "
              "path_key <> ?3")
            .bind(1, root.id)
            .bind(2, *item_id)
            .bind(3, key)
            .run();
    }
    db.prepare(
          "INSERT INTO local_files (root_id, relative_path, path_key, size_bytes, modified_at_ms, "
          "created_at_ms, "
          "mime_type, blake3_hash, is_hidden, last_seen_job_id, deleted_at_ms, sync_item_id, version, "
          "modified_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, 0, 'engine', NULL, ?8, ?9, ?10) "
          "ON CONFLICT(root_id, path_key) DO UPDATE SET relative_path = excluded.relative_path, "
          "size_bytes = excluded.size_bytes, modified_at_ms = excluded.modified_at_ms, "
          "mime_type = excluded.mime_type, blake3_hash = excluded.blake3_hash, is_hidden = 0, "
          "last_seen_job_id = 'engine', deleted_at_ms = NULL, sync_item_id = excluded.sync_item_id, "
          "version = excluded.version, modified_by_device_id = excluded.modified_by_device_id")
        .bind(1, root.id)
        .bind(2, relative_path)
        .bind(3, key)
        .bind(4, static_cast<std::int64_t>(file->size))
        .bind(5, file->modified_at_ms)
        .bind(6, scanner::mime_type_for(relative_path))
        .bind(7, hash)
        .bind(8, item_id)
        .bind(9, version)
        .bind(10, modified_by)
        .run();
}

// Unlike record_local_file this does not check the disk. It revives a row marked deleted by
// clearing deleted_at_ms.
void record_local_directory(database::Connection& db, std::string_view root_id,
                            std::string_view relative_path, const std::optional<std::string>& item_id,
                            std::int64_t version, const std::optional<std::string>& modified_by) {
    const std::string key = paths::path_key(relative_path);
    if (item_id) {
        db.prepare(
              "UPDATE local_directories SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 "
              "AND path_key <> ?3")
            .bind(1, root_id)
            .bind(2, *item_id)
            .bind(3, key)
            .run();
    }
    db.prepare(
          "INSERT INTO local_directories (root_id, relative_path, path_key, is_hidden, last_seen_job_id, "
          "deleted_at_ms, sync_item_id, version, modified_by_device_id) VALUES (?1, ?2, ?3, 0, 'engine', "
          "NULL, "
          "?4, ?5, ?6) ON CONFLICT(root_id, path_key) DO UPDATE SET relative_path = excluded.relative_path, "
          "deleted_at_ms = NULL, sync_item_id = excluded.sync_item_id, version = excluded.version, "
          "modified_by_device_id = excluded.modified_by_device_id")
        .bind(1, root_id)
        .bind(2, relative_path)
        .bind(3, key)
        .bind(4, item_id)
        .bind(5, version)
        .bind(6, modified_by)
        .run();
}

// Marks the path and everything beneath it deleted in both tables, and detaches their item ids.
void mark_local_vacated(database::Connection& db, std::string_view root_id, std::string_view relative_path) {
    const std::string key = paths::path_key(relative_path);
    const std::string low = key + "/";
    // The range [key + "/", key + "0") holds exactly the descendants. For key "a/b" it includes
    // "a/b/c" but not "a/bc", which sorts at or after "a/b0", and not "a/b-x", which sorts before
    // "a/b/".
    const std::string high = key + "0";  // '0' follows '/' in byte order
    for (const char* table : {"local_files", "local_directories"}) {
        db.prepare(
              std::string("UPDATE ") + table +
              " SET deleted_at_ms = ?1, sync_item_id = NULL WHERE root_id = ?2 AND deleted_at_ms IS NULL "
              "AND (path_key = ?3 OR (path_key >= ?4 AND path_key < ?5))")
            .bind(1, database::now_ms())
            .bind(2, root_id)
            .bind(3, key)
            .bind(4, low)
            .bind(5, high)
            .run();
    }
}

// ---------------------------------------------------------------------------------------------------
// Replication rows

namespace {

// The order of these columns must match the indexes used in read_entry.
constexpr std::string_view entry_columns =
    "item_id, entity_kind, relative_path, version, content_hash, size_bytes, modified_by_device_id, "
    "is_deleted, "
    "content_available";

// Only content_hash may be NULL. is_deleted and content_available are stored as integers and read
// as booleans.
EntryRow read_entry(const database::Statement& row) {
    return EntryRow{row.text(0),  row.text(1), row.text(2),       row.int64(3),     row.optional_text(4),
                    row.int64(5), row.text(6), row.int64(7) != 0, row.int64(8) != 0};
}

// The order of these columns must match the indexes used in read_request. Only conflict_id may be
// NULL.
constexpr std::string_view request_columns =
    "id, item_id, version, relative_path, content_hash, size_bytes, preferred_source_device_id, "
    "request_kind, "
    "conflict_id, status, created_at_ms";

RequestRow read_request(const database::Statement& row) {
    return RequestRow{row.text(0), row.text(1), row.int64(2),         row.text(3), row.text(4),  row.int64(5),
                      row.text(6), row.text(7), row.optional_text(8), row.text(9), row.int64(10)};
}

}  // namespace

// Returns the entry even when it is marked deleted; live_entry_at is the lookup that skips deleted
// entries.
std::optional<EntryRow> entry_by_item(database::Connection& db, std::string_view root_id,
                                      std::string_view item_id) {
    auto query = db.prepare("SELECT " + std::string(entry_columns) +
                            " FROM sync_entries WHERE root_id = ?1 AND item_id = ?2");
    query.bind(1, root_id).bind(2, item_id);
    return query.step() ? std::optional(read_entry(query)) : std::nullopt;
}

std::optional<EntryRow> live_entry_at(database::Connection& db, std::string_view root_id,
                                      std::string_view relative_path) {
    auto query = db.prepare("SELECT " + std::string(entry_columns) +
                            " FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND is_deleted = 0");
    query.bind(1, root_id).bind(2, paths::path_key(relative_path));
    return query.step() ? std::optional(read_entry(query)) : std::nullopt;
}

// An upsert keyed by item_id. created_at_ms is only set on insert, and path_key is always
// recomputed from entry.path, so the two cannot diverge.
void write_entry(database::Connection& db, const Collection& collection, std::string_view root_id,
                 const EntryRow& entry) {
    const std::int64_t now = database::now_ms();
    db.prepare(
          "INSERT INTO sync_entries (item_id, collection_id, root_id, entity_kind, relative_path, path_key, "
          "version, content_hash, size_bytes, modified_by_device_id, is_deleted, content_available, "
          "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
          "?13) "
          "ON CONFLICT(item_id) DO UPDATE SET entity_kind = excluded.entity_kind, relative_path = "
          "excluded.relative_path, path_key = excluded.path_key, version = excluded.version, content_hash = "
          "excluded.content_hash, size_bytes = excluded.size_bytes, modified_by_device_id = "
          "excluded.modified_by_device_id, is_deleted = excluded.is_deleted, content_available = "
          "excluded.content_available, updated_at_ms = excluded.updated_at_ms")
        .bind(1, entry.item_id)
        .bind(2, collection.collection_id)
        .bind(3, root_id)
        .bind(4, entry.entity)
        .bind(5, entry.path)
        .bind(6, paths::path_key(entry.path))
        .bind(7, entry.version)
        .bind(8, entry.hash)
        .bind(9, entry.size)
        .bind(10, entry.origin)
        .bind(11, entry.deleted)
        .bind(12, entry.available)
        .bind(13, now)
        .run();
}

// True only for a live file entry whose path is currently a regular file on disk; contents are not
// checked.
bool entry_on_disk(const Root& root, const EntryRow& entry) {
    return !entry.deleted && entry.entity == "file" && regular_file(root.path / entry.path).has_value();
}

// Entries without a hash are never clean. The cheap indexed-hash comparison runs first, and the
// whole file is hashed only when the index is stale or disagrees.
bool entry_clean(database::Connection& db, const Root& root, const EntryRow& entry) {
    const auto file = regular_file(root.path / entry.path);
    if (!file || !entry.hash) {
        return false;
    }
    return fresh_indexed_hash(db, root.id, entry.path, *file) == entry.hash ||
           hash_file(root.path / entry.path) == *entry.hash;
}

std::optional<RequestRow> request_by_id(database::Connection& db, std::string_view root_id,
                                        std::string_view request_id) {
    auto query = db.prepare("SELECT " + std::string(request_columns) +
                            " FROM sync_content_requests WHERE root_id = ?1 AND id = ?2");
    query.bind(1, root_id).bind(2, request_id);
    return query.step() ? std::optional(read_request(query)) : std::nullopt;
}

// Only canonical requests still pending count, and of those the one with the highest version is
// returned.
std::optional<RequestRow> pending_request(database::Connection& db, std::string_view root_id,
                                          std::string_view item_id) {
    auto query =
        db.prepare("SELECT " + std::string(request_columns) +
                   " FROM sync_content_requests WHERE root_id = ?1 AND item_id = ?2 AND status = 'pending' "
                   "AND request_kind = 'canonical' ORDER BY version DESC LIMIT 1");
    query.bind(1, root_id).bind(2, item_id);
    return query.step() ? std::optional(read_request(query)) : std::nullopt;
}

void delete_requests_of_item(database::Connection& db, std::string_view root_id, std::string_view item_id) {
    db.prepare("DELETE FROM sync_content_requests WHERE root_id = ?1 AND item_id = ?2")
        .bind(1, root_id)
        .bind(2, item_id)
        .run();
}

// With available the row is inserted or set to available with the new hash. Otherwise a candidate
// row is inserted only if none exists, so an existing row is never downgraded.
void upsert_replica(database::Connection& db, const std::string& item, std::int64_t version,
                    const std::string& device, const std::string& hash, bool available) {
    db.prepare(
          std::string(
              "INSERT INTO sync_content_replicas (item_id, version, device_id, content_hash, status, "
              "last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(item_id, version, device_id) ") +
          (available ? "DO UPDATE SET content_hash = excluded.content_hash, status = 'available', "
                       "last_seen_at_ms = excluded.last_seen_at_ms"
                     : "DO NOTHING"))
        .bind(1, item)
        .bind(2, version)
        .bind(3, device)
        .bind(4, hash)
        .bind(5, available ? "available" : "candidate")
        .bind(6, database::now_ms())
        .run();
}

// Marks this device's replica rows for the item not_stored for every version, then drops the
// item's content requests.
void content_gone_here(database::Connection& db, const Collection& collection, std::string_view root_id,
                       std::string_view item_id) {
    db.prepare(
          "UPDATE sync_content_replicas SET status = 'not_stored', last_seen_at_ms = ?1 WHERE item_id = ?2 "
          "AND device_id = ?3")
        .bind(1, database::now_ms())
        .bind(2, item_id)
        .bind(3, collection.local_device_id)
        .run();
    delete_requests_of_item(db, root_id, item_id);
}

// Gives resolve 0, delete 1 and every other kind 2.
int kind_rank(std::string_view kind) {
    if (kind == "delete") {
        return 1;
    }
    if (kind == "resolve") {
        return 0;
    }
    return 2;
}

namespace {
// Takes the latest log row, by journal_sequence, for this exact item, version and origin. nullopt
// means nothing was logged for it.
std::optional<int> logged_rank(database::Connection& db, std::string_view root_id, std::string_view item_id,
                               std::int64_t version, std::string_view origin) {
    auto query = db.prepare(
        "SELECT operation_kind FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND "
        "origin_device_id = ?4 ORDER BY journal_sequence DESC LIMIT 1");
    query.bind(1, root_id).bind(2, item_id).bind(3, version).bind(4, origin);
    return query.step() ? std::optional(kind_rank(query.text(0))) : std::nullopt;
}
}  // namespace

// Without a log row, a deleted entry ranks as a delete (1) and a live one as 2.
Rank entry_rank(database::Connection& db, std::string_view root_id, const EntryRow& entry) {
    const auto rank = logged_rank(db, root_id, entry.item_id, entry.version, entry.origin);
    return Rank{entry.version, rank.value_or(entry.deleted ? 1 : 2), entry.origin};
}

// Without a log row, a request always ranks 2.
Rank request_rank(database::Connection& db, std::string_view root_id, const RequestRow& request) {
    const auto rank = logged_rank(db, root_id, request.item_id, request.version, request.preferred_source);
    return Rank{request.version, rank.value_or(2), request.preferred_source};
}

// Gives 0 for a root with no log rows.
std::int64_t max_journal_sequence(database::Connection& db, std::string_view root_id) {
    auto query =
        db.prepare("SELECT COALESCE(MAX(journal_sequence), 0) FROM sync_change_log WHERE root_id = ?1");
    query.bind(1, root_id);
    query.step();
    return query.int64(0);
}

// ---------------------------------------------------------------------------------------------------
// Local changes recorded by the library

std::string emit_local_change(Context& context, const Root& root, const Collection& collection,
                              LocalChange change) {
    // Order matters below. History is captured before the entry is overwritten, and the trash move
    // happens before the entry is written as deleted. The change log is appended before the local
    // index and replica rows are updated.
    auto& db = context.db;
    std::optional<EntryRow> entry;
    // A given item id finds the entry even if it is deleted. Otherwise the live entry is looked up
    // at the old path for moves and at the path for everything else. A fresh id is minted when
    // none is found.
    if (!change.item_id.empty()) {
        entry = entry_by_item(db, root.id, change.item_id);
    } else {
        entry = live_entry_at(db, root.id,
                              change.kind == "move" && change.old_path ? *change.old_path : change.path);
        if (entry && entry->deleted) {
            entry.reset();
        }
        change.item_id = entry ? entry->item_id : uuid::new_v4();
    }
    const auto request = pending_request(db, root.id, change.item_id);
    // The new version exceeds both the entry and any pending download. With entry version 3 and a
    // pending request at 5, base is 5 and the change is written as version 6.
    const std::int64_t base = std::max(entry ? entry->version : 0, request ? request->version : 0);
    const std::int64_t version = base + 1;
    const bool is_delete = change.kind == "delete";
    const bool live_file = entry && !entry->deleted && entry->entity == "file";

    // The content about to be replaced or deleted is saved under its old version, but only for a
    // live file with a non-empty hash.
    if (live_file && (change.kind == "modify" || is_delete) && entry->hash && !entry->hash->empty()) {
        version_history::capture_version(
            db, root.id, entry->item_id, static_cast<std::uint64_t>(entry->version), entry->path,
            *entry->hash, static_cast<std::uint64_t>(entry->size), collection.local_device_id);
    }

    EntryRow written;
    written.item_id = change.item_id;
    written.entity = change.entity;
    written.version = version;
    written.origin = collection.local_device_id;
    // A delete keeps the path, hash and size the entry had. With no entry it falls back to the
    // change's path and the pending request's hash, with size 0.
    if (is_delete) {
        written.path = entry ? entry->path : change.path;
        written.hash = entry ? entry->hash : (request ? std::optional(request->hash) : std::nullopt);
        written.size = entry ? entry->size : 0;
        written.deleted = true;
        if (entry && !entry->deleted && change.to_trash) {
            // The delete marker goes in before the trash move, so the watcher's event for the
            // vanished path finds it.
            insert_marker(db, root.id, entry->path, "delete");
            trash::TrashMoveRequest move;
            move.root_id = root.id;
            move.item_id = entry->item_id;
            move.entity_kind = entry->entity;
            move.original_relative_path = entry->path;
            move.deleted_by_device_id = collection.local_device_id;
            move.deletion_source = change.deletion_source;
            move.version = version;
            move.size_bytes = entry->size;
            move.content_hash = entry->hash;
            move.deletion_batch_id = change.deletion_batch_id;
            trash::move_to_trash(db, move);
            // Afterwards the index rows for the path and all its descendants are marked deleted.
            mark_local_vacated(db, root.id, entry->path);
        }
        // Runs for every delete, trashed or not, so no replica is still claimed here and no
        // download is still requested.
        content_gone_here(db, collection, root.id, change.item_id);
    } else {
        written.path = change.path;
        // Folders carry no hash and size 0 in the entry and the event.
        written.hash = change.entity == "file" ? change.hash : std::nullopt;
        written.size = change.entity == "file" ? change.size : 0;
        written.available = true;
    }
    write_entry(db, collection, root.id, written);

    // base_version is the larger of the entry and pending-request versions, so receivers see which
    // version this change was built on.
    sync_protocol::ChangeLogEvent event;
    event.event_id = uuid::new_v4();
    event.collection_id = collection.collection_id;
    event.root_id = root.id;
    event.origin_device_id = collection.local_device_id;
    event.item_id = change.item_id;
    event.operation_kind = change.kind;
    event.entity_kind = change.entity;
    event.base_version = static_cast<std::uint64_t>(base);
    event.version = static_cast<std::uint64_t>(version);
    event.old_relative_path = change.old_path;
    event.relative_path = written.path;
    event.content_hash = written.hash;
    event.size_bytes = static_cast<std::uint64_t>(written.size);
    event.source_device_id = collection.local_device_id;
    sync_protocol::append_change_log(db, event);

    // The local file index is updated from disk, the local replica is set to available, and the
    // item's content requests are dropped. Then the file is protected in the trash.
    if (!is_delete) {
        if (change.entity == "file") {
            const fs::path full = root.path / written.path;
            record_local_file(db, root, written.path, written.hash.value_or(""), change.item_id, version,
                              collection.local_device_id);
            upsert_replica(db, change.item_id, version, collection.local_device_id, written.hash.value_or(""),
                           true);
            delete_requests_of_item(db, root.id, change.item_id);
            trash::protect_file(root.path, change.item_id, full);
        } else {
            record_local_directory(db, root.id, written.path, change.item_id, version,
                                   collection.local_device_id);
        }
    }
    return event.event_id;
}

}  // namespace pelmar::sync_core
