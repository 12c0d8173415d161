// The sync index file: its layout on a new file, the migration of older layouts, the connection settings
// and how an open behaves on files it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/index/database.h"
#include "support/index_fixture.h"

namespace pelmar::database {
namespace {

namespace fs = std::filesystem;
using pelmar::testing::column_names;
using pelmar::testing::insert_row;
using pelmar::testing::query_int;
using pelmar::testing::query_text;
using pelmar::testing::Row;
using pelmar::testing::table_names;
using pelmar::testing::TempFolder;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every table of the index with its columns in their final order, as the sync core library expects them.
// Kept here rather than derived from the schema so that an edit that drifts from the format shows up.
struct TableLayout {
    // Table name as sqlite_master lists it; on a new file it is compared in order against what
    // table_names reports.
    std::string table;
    std::vector<std::string> columns;
};

// Returns one function-local static built on the first call, so every test shares the same vector
// and its order. That order is also the order in which a new file must list its tables, so moving
// an entry here fails the first test even when the schema itself is unchanged.
const std::vector<TableLayout>& expected_layout() {
    // clang-format off
    static const std::vector<TableLayout> layout = {
        {"sync_roots",
         {"id", "path", "enabled", "status", "file_count", "total_size", "error_count", "last_scan_at_ms",
          "created_at_ms", "updated_at_ms", "display_name"}},
        {"local_files",
         {"id", "root_id", "relative_path", "path_key", "size_bytes", "modified_at_ms", "created_at_ms",
          "mime_type", "blake3_hash", "is_hidden", "last_seen_job_id", "deleted_at_ms", "sync_item_id",
          "version", "modified_by_device_id"}},
        {"local_directories",
         {"id", "root_id", "relative_path", "path_key", "is_hidden", "last_seen_job_id", "deleted_at_ms",
          "sync_item_id", "version", "modified_by_device_id"}},
        {"scan_jobs",
         {"id", "root_id", "status", "phase", "total_entries", "processed_entries", "file_count",
          "directory_count", "total_size", "error_count", "started_at_ms", "finished_at_ms",
          "owner_process_id", "heartbeat_at_ms"}},
        {"scan_errors", {"id", "scan_job_id", "relative_path", "error_code", "message", "created_at_ms"}},
        {"duplicate_scan_jobs",
         {"id", "scope", "status", "candidate_files", "duplicate_groups", "duplicate_files",
          "reclaimable_bytes", "created_at_ms", "completed_at_ms"}},
        {"duplicate_groups",
         {"id", "scan_job_id", "content_hash", "size_bytes", "is_photo", "file_count", "reclaimable_bytes",
          "status", "selected_original_key", "created_at_ms"}},
        {"duplicate_files",
         {"group_id", "file_key", "device_id", "root_id", "root_name", "relative_path", "size_bytes",
          "content_hash", "modified_at_ms", "is_local"}},
        {"duplicate_cleanup_actions",
         {"id", "group_id", "original_file_key", "removed_file_key", "trash_record_id", "status",
          "failure_reason", "created_at_ms", "completed_at_ms"}},
        {"media_thumbnails",
         {"cache_key", "root_id", "file_id", "file_version", "width", "height", "quality", "cache_path",
          "size_bytes", "created_at_ms", "last_accessed_at_ms"}},
        {"media_preview_cache",
         {"cache_key", "file_id", "file_version", "requested_width", "requested_height", "cache_path",
          "size_bytes", "expires_at_ms", "last_accessed_at_ms"}},
        {"media_cache_jobs",
         {"id", "file_id", "file_version", "request_type", "status", "created_at_ms", "completed_at_ms"}},
        {"media_cache_errors", {"id", "job_id", "file_id", "error_code", "message", "created_at_ms"}},
        {"media_sessions",
         {"id", "file_id", "file_version", "peer_device_id", "state", "bytes_received", "started_at_ms",
          "updated_at_ms", "closed_at_ms"}},
        {"media_ranges",
         {"session_id", "sequence", "offset_bytes", "length_bytes", "checksum", "state", "created_at_ms",
          "completed_at_ms"}},
        {"media_play_history",
         {"id", "file_id", "file_version", "position_ms", "duration_ms", "played_at_ms"}},
        {"media_cache_entries",
         {"cache_key", "file_id", "file_version", "local_path", "offset_bytes", "length_bytes", "size_bytes",
          "expires_at_ms", "last_accessed_at_ms"}},
        {"media_transcode_jobs",
         {"id", "file_id", "file_version", "source_codec", "target_codec", "status", "error", "created_at_ms",
          "completed_at_ms"}},
        {"video_sessions",
         {"id", "file_id", "file_version", "peer_device_id", "mode", "quality", "state", "bytes_received",
          "started_at_ms", "updated_at_ms", "closed_at_ms"}},
        {"video_segments",
         {"session_id", "sequence", "segment_name", "offset_bytes", "length_bytes", "checksum", "state",
          "created_at_ms", "completed_at_ms"}},
        {"video_play_history",
         {"file_id", "file_version", "position_ms", "duration_ms", "audio_track", "subtitle_track",
          "played_at_ms"}},
        {"video_cache_entries",
         {"cache_key", "file_id", "file_version", "session_id", "local_path", "size_bytes", "expires_at_ms",
          "last_accessed_at_ms"}},
        {"video_transcode_jobs",
         {"id", "file_id", "file_version", "source_codec", "target_codec", "quality", "hardware_encoder",
          "max_threads", "status", "error", "created_at_ms", "completed_at_ms"}},
        {"document_previews",
         {"id", "file_id", "file_version", "source_format", "preview_kind", "page_count", "sheet_names_json",
          "status", "created_at_ms", "expires_at_ms"}},
        {"document_preview_pages",
         {"preview_id", "page_number", "cache_path", "width", "height", "size_bytes", "last_accessed_at_ms"}},
        {"document_conversion_jobs",
         {"id", "file_id", "file_version", "converter", "source_format", "target_format", "progress",
          "status", "process_id", "error", "created_at_ms", "completed_at_ms"}},
        {"document_cache_entries",
         {"cache_key", "file_id", "file_version", "local_path", "offset_bytes", "length_bytes", "size_bytes",
          "expires_at_ms", "last_accessed_at_ms"}},
        {"document_conversion_errors",
         {"id", "job_id", "file_id", "converter", "error_code", "message", "created_at_ms"}},
        {"text_edit_sessions",
         {"id", "peer_device_id", "root_id", "file_id", "file_version", "encoding", "mode", "opened_at_ms",
          "updated_at_ms", "closed_at_ms"}},
        {"text_drafts",
         {"id", "peer_device_id", "root_id", "file_id", "base_version", "encoding", "content", "dirty",
          "updated_at_ms"}},
        {"text_save_jobs",
         {"id", "file_id", "base_version", "new_version", "status", "error", "created_at_ms",
          "completed_at_ms"}},
        {"text_conflicts",
         {"id", "file_id", "base_version", "current_version", "draft_hash", "resolution", "status",
          "created_at_ms", "resolved_at_ms"}},
        {"external_edit_sessions",
         {"id", "peer_device_id", "root_id", "file_id", "file_name", "mime_type", "base_version",
          "local_path", "baseline_hash", "current_hash", "state", "read_only", "encrypted", "opened_at_ms",
          "updated_at_ms", "expires_at_ms", "completed_at_ms"}},
        {"external_edit_files",
         {"session_id", "size_bytes", "modified_at_ms", "stable_since_ms", "lock_state",
          "last_checked_at_ms"}},
        {"external_edit_uploads",
         {"id", "session_id", "base_version", "uploaded_version", "status", "bytes_total", "error",
          "created_at_ms", "completed_at_ms"}},
        {"external_edit_conflicts",
         {"id", "session_id", "base_version", "remote_version", "local_hash", "resolution", "status",
          "created_at_ms", "resolved_at_ms"}},
        {"cache_cleanup_jobs",
         {"id", "cache_kind", "target_path", "not_before_ms", "status", "attempts", "last_error",
          "created_at_ms", "completed_at_ms"}},
        {"ignore_rules", {"id", "root_id", "pattern", "enabled", "created_at_ms"}},
        {"sync_root_settings",
         {"root_id", "share_enabled", "default_share_role", "sync_all_devices", "wifi_only", "allow_metered",
          "speed_limit_bps", "versioning_enabled", "version_retention_days", "version_max_entries",
          "version_max_storage_bytes", "version_storage_kind", "version_storage_path",
          "version_storage_device_id", "updated_at_ms"}},
        {"sync_root_devices", {"root_id", "device_id", "created_at_ms"}},
        {"network_policy_settings",
         {"scope_type", "scope_id", "upload_limit_bps", "download_limit_bps", "wifi_only",
          "excluded_networks_json", "minimum_battery_percent", "pause_on_battery", "schedule_enabled",
          "default_schedule_action", "globally_paused", "source", "revision", "updated_at_ms"}},
        {"network_schedule_windows",
         {"id", "scope_type", "scope_id", "days_json", "start_minute", "end_minute", "allow_sync",
          "upload_limit_bps", "download_limit_bps", "priority"}},
        {"network_runtime_state",
         {"device_id", "network_type", "network_name", "metered", "battery_percent", "charging",
          "timezone_offset_minutes", "updated_at_ms"}},
        {"selective_sync_rules",
         {"root_id", "device_id", "directory_item_id", "relative_path_snapshot", "mode", "created_at_ms",
          "updated_at_ms"}},
        {"selective_sync_jobs",
         {"id", "root_id", "device_id", "operation", "status", "requested_count", "processed_count",
          "reclaimed_bytes", "remove_local", "error", "created_at_ms", "completed_at_ms"}},
        {"watcher_policies",
         {"root_id", "debounce_ms", "retry_base_ms", "retry_max_attempts", "periodic_rescan_ms",
          "mass_delete_count", "mass_delete_percent", "auto_pause_mass_delete", "updated_at_ms"}},
        {"watcher_state",
         {"root_id", "status", "session_id", "started_at_ms", "heartbeat_at_ms", "last_event_at_ms",
          "last_reconcile_at_ms", "next_reconcile_at_ms", "mass_delete_paused", "last_error"}},
        {"file_events",
         {"id", "root_id", "event_kind", "old_relative_path", "relative_path", "path_key", "entity_kind",
          "source", "raw_kind", "merged_count", "observed_at_ms"}},
        {"change_batches",
         {"id", "root_id", "event_count", "delete_count", "is_mass_change", "mass_delete_paused",
          "observed_at_ms"}},
        {"sync_operations",
         {"id", "root_id", "operation_kind", "old_relative_path", "relative_path", "path_key", "entity_kind",
          "source", "stage", "status", "attempts", "next_attempt_at_ms", "last_error", "merged_count",
          "created_at_ms", "updated_at_ms", "captured_event_id", "deletion_batch_id"}},
        {"deletion_tombstones",
         {"id", "root_id", "relative_path", "path_key", "entity_kind", "source", "operation_id",
          "deleted_at_ms", "acknowledged_at_ms"}},
        {"engine_change_markers",
         {"id", "root_id", "path_key", "expected_kind", "operation_id", "expires_at_ms", "created_at_ms",
          "expected_size_bytes", "expected_modified_at_ms", "expected_content_hash"}},
        {"peer_connections",
         {"id", "remote_device_id", "transport_kind", "selected_method", "status", "signaling_connection_id",
          "last_connected_at_ms", "last_disconnected_at_ms", "created_at_ms", "updated_at_ms"}},
        {"transfer_jobs",
         {"id", "direction", "peer_device_id", "peer_connection_id", "source_path", "destination_path",
          "temp_path", "file_name", "file_size", "chunk_size", "total_chunks", "completed_chunks",
          "transferred_bytes", "file_checksum", "status", "collision_policy", "max_parallel_chunks",
          "speed_limit_bps", "retry_limit", "started_at_ms", "updated_at_ms", "completed_at_ms",
          "last_error"}},
        {"transfer_chunks",
         {"job_id", "chunk_index", "offset_bytes", "size_bytes", "checksum", "status", "attempts",
          "completed_at_ms", "last_error"}},
        {"transfer_sessions",
         {"id", "job_id", "peer_connection_id", "transport_kind", "status", "resume_token",
          "last_acknowledged_chunk", "connected_at_ms", "disconnected_at_ms", "created_at_ms",
          "updated_at_ms"}},
        {"transfer_errors",
         {"id", "job_id", "chunk_index", "error_code", "message", "retryable", "created_at_ms"}},
        {"sync_collections",
         {"root_id", "collection_id", "local_device_id", "local_origin_sequence", "configured_at_ms",
          "updated_at_ms"}},
        {"sync_entries",
         {"item_id", "collection_id", "root_id", "entity_kind", "relative_path", "path_key", "version",
          "content_hash", "size_bytes", "modified_by_device_id", "is_deleted", "content_available",
          "created_at_ms", "updated_at_ms"}},
        {"sync_change_log",
         {"journal_sequence", "event_id", "collection_id", "root_id", "origin_device_id", "origin_sequence",
          "item_id", "operation_kind", "entity_kind", "base_version", "version", "old_relative_path",
          "relative_path", "content_hash", "size_bytes", "source_device_ids_json", "created_at_ms",
          "applied_at_ms"}},
        {"sync_peer_cursors",
         {"root_id", "peer_device_id", "outgoing_acked_sequence", "last_received_at_ms",
          "last_acknowledged_at_ms", "updated_at_ms"}},
        {"sync_content_requests",
         {"id", "root_id", "item_id", "source_item_id", "version", "relative_path", "content_hash",
          "size_bytes", "preferred_source_device_id", "request_kind", "conflict_id", "status",
          "created_at_ms", "updated_at_ms"}},
        {"sync_content_replicas",
         {"item_id", "version", "device_id", "content_hash", "status", "last_seen_at_ms"}},
        {"sync_conflicts",
         {"id", "root_id", "item_id", "local_version", "remote_version", "remote_event_id", "reason",
          "status", "local_relative_path", "conflict_copy_relative_path", "local_content_hash",
          "remote_content_hash", "local_device_id", "remote_device_id", "copy_status", "resolution",
          "resolution_event_id", "resolved_at_ms", "created_at_ms", "updated_at_ms"}},
        {"sync_conflict_resolutions",
         {"id", "conflict_id", "root_id", "resolution", "resolved_by_device_id", "canonical_item_id",
          "canonical_version", "canonical_content_hash", "kept_copy_item_id", "created_at_ms"}},
        {"sync_trash_records",
         {"id", "root_id", "item_id", "version", "original_relative_path", "trash_path", "moved_at_ms",
          "status", "entity_kind", "deleted_by_device_id", "expires_at_ms", "size_bytes", "content_hash",
          "deletion_batch_id", "deletion_source", "restored_relative_path", "restored_at_ms",
          "purged_at_ms"}},
        {"trash_policies", {"root_id", "updated_at_ms"}},
        {"trash_events",
         {"id", "root_id", "trash_record_id", "action", "actor_device_id", "details_json", "created_at_ms"}},
        {"file_versions",
         {"id", "root_id", "item_id", "version", "relative_path", "content_hash", "size_bytes",
          "snapshot_path", "modified_device_id", "storage_device_id", "storage_kind", "created_at_ms",
          "restored_at_ms"}},
        {"engine_settings", {"setting_key", "setting_value", "updated_at_ms"}},
    };
    // clang-format on
    return layout;
}

// Thirteen indexes a new file creates after its migration steps. The first test requires them to
// be the last 13 of 42 in sqlite_master order. The migration test only requires each of them to
// exist.
const std::vector<std::string> kLateIndexes = {
    "idx_local_files_sync_item",          "idx_local_files_size_hash",
    "idx_local_directories_sync_item",    "idx_sync_operations_captured_event",
    "idx_sync_conflicts_remote_event",    "idx_sync_conflicts_status",
    "idx_sync_content_requests_conflict", "idx_trash_records_active",
    "idx_trash_records_expiry",           "idx_trash_records_batch",
    "idx_trash_events_root_created",      "idx_sync_change_log_item",
    "idx_sync_change_log_folder_moves",
};

// Lists the file's own indexes in sqlite_master rowid order, which the tests take as creation
// order. The 'idx%' pattern leaves out the sqlite_autoindex entries that SQLite makes for UNIQUE
// and PRIMARY KEY constraints.
std::vector<std::string> index_names(Connection& connection) {
    auto query = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY rowid");
    std::vector<std::string> names;
    while (query.step()) {
        names.push_back(query.text(0));
    }
    return names;
}

// Everything an open could change about the layout: the schema cookie, every sqlite_master row and every
// table's columns with their types, defaults and keys.
std::string layout_snapshot(Connection& connection) {
    // Starts with the schema cookie, which SQLite increments on every schema change. An open that
    // rewrites any object therefore shows up even when the resulting SQL text is identical.
    std::string out =
        "schema_version " + std::to_string(query_int(connection, "PRAGMA schema_version")) + "\n";
    // rowid order keeps two snapshots of an unchanged file line for line comparable; the sql
    // column holds each object's statement as stored.
    auto master = connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
    while (master.step()) {
        out += master.text(0) + " " + master.text(1) + " " + master.text(2) + " " + master.text(3) + "\n";
        // Only tables get a column listing; indexes and other objects are represented by their
        // sqlite_master row alone.
        if (master.text(0) == "table") {
            auto info = connection.prepare("PRAGMA table_info(" + master.text(1) + ")");
            while (info.step()) {
                out += "  " + info.text(1) + " " + info.text(2) + " " + std::to_string(info.int64(3)) + " " +
                       info.text(4) + " " + std::to_string(info.int64(5)) + "\n";
            }
        }
    }
    return out;
}

// Opens a connection without the schema, as another program (or an older version of ours) would.
Connection open_plain(const fs::path& path) {
    sqlite3* raw = nullptr;
    // READWRITE plus CREATE makes the file when it is missing, as open_index would, but none of
    // the index's schema or connection settings are applied.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is wrapped before rc is checked, because sqlite3_open_v2 can return a handle even
    // on failure; the failure is then raised through the Connection that holds it.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        connection.throw_error(rc);
    }
    // SQLite enforces foreign keys per connection and leaves them off by default; without this
    // line the inserts of the older layout would not be checked against sync_roots.
    connection.exec("PRAGMA foreign_keys=ON");
    return connection;
}

// An index written by an earlier version: the ten tables that later gained columns, without those
// columns, with a few rows in them.
void write_older_layout(const fs::path& path) {
    auto connection = open_plain(path);
    // The ten tables carry only the columns they had before. Root r1 gets a settings, trash,
    // conflict and version row; r2 gets none. The rows therefore show both that existing values
    // survive and that the migration fills the columns it adds with their defaults.
    connection.exec(R"sql(
CREATE TABLE sync_roots (
    id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'idle', file_count INTEGER NOT NULL DEFAULT 0,
    total_size INTEGER NOT NULL DEFAULT 0, error_count INTEGER NOT NULL DEFAULT 0, last_scan_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE sync_root_settings (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    share_enabled INTEGER NOT NULL DEFAULT 0, default_share_role TEXT NOT NULL DEFAULT 'edit',
    sync_all_devices INTEGER NOT NULL DEFAULT 1, wifi_only INTEGER NOT NULL DEFAULT 0,
    allow_metered INTEGER NOT NULL DEFAULT 1, speed_limit_bps INTEGER,
    versioning_enabled INTEGER NOT NULL DEFAULT 1, version_retention_days INTEGER NOT NULL DEFAULT 7,
    version_max_entries INTEGER NOT NULL DEFAULT 3, updated_at_ms INTEGER NOT NULL);
CREATE TABLE local_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL, path_key TEXT NOT NULL, size_bytes INTEGER NOT NULL, modified_at_ms INTEGER,
    created_at_ms INTEGER, mime_type TEXT NOT NULL, blake3_hash TEXT NOT NULL,
    is_hidden INTEGER NOT NULL DEFAULT 0, last_seen_job_id TEXT NOT NULL, UNIQUE(root_id, path_key));
CREATE TABLE local_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL, path_key TEXT NOT NULL, is_hidden INTEGER NOT NULL DEFAULT 0,
    last_seen_job_id TEXT NOT NULL, UNIQUE(root_id, path_key));
CREATE TABLE selective_sync_jobs (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL, operation TEXT NOT NULL, status TEXT NOT NULL, requested_count INTEGER NOT NULL,
    processed_count INTEGER NOT NULL DEFAULT 0, reclaimed_bytes INTEGER NOT NULL DEFAULT 0, error TEXT,
    created_at_ms INTEGER NOT NULL, completed_at_ms INTEGER);
CREATE TABLE sync_operations (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    operation_kind TEXT NOT NULL, old_relative_path TEXT, relative_path TEXT NOT NULL, path_key TEXT NOT NULL,
    entity_kind TEXT NOT NULL, source TEXT NOT NULL, stage TEXT NOT NULL DEFAULT 'prepare',
    status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL, last_error TEXT, merged_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE sync_content_requests (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL, version INTEGER NOT NULL, relative_path TEXT NOT NULL, content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL, preferred_source_device_id TEXT NOT NULL, status TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, UNIQUE(root_id, item_id, version));
CREATE TABLE sync_conflicts (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL, local_version INTEGER NOT NULL, remote_version INTEGER NOT NULL,
    remote_event_id TEXT NOT NULL, reason TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'unresolved',
    created_at_ms INTEGER NOT NULL);
CREATE TABLE sync_trash_records (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL, version INTEGER NOT NULL, original_relative_path TEXT NOT NULL, trash_path TEXT,
    moved_at_ms INTEGER NOT NULL, status TEXT NOT NULL);
CREATE TABLE file_versions (
    id TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL, version INTEGER NOT NULL, relative_path TEXT NOT NULL, content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL, snapshot_path TEXT NOT NULL, created_at_ms INTEGER NOT NULL,
    restored_at_ms INTEGER, UNIQUE(root_id, item_id, version));

INSERT INTO sync_roots (id, path, created_at_ms, updated_at_ms)
    VALUES ('r1', '/data/r1', 1, 1), ('r2', '/data/r2', 1, 1);
INSERT INTO sync_root_settings (root_id, updated_at_ms) VALUES ('r1', 1);
INSERT INTO sync_trash_records (id, root_id, item_id, version, original_relative_path, moved_at_ms, status)
    VALUES ('t1', 'r1', 'item', 1, 'a.txt', 1, 'active');
INSERT INTO sync_conflicts (id, root_id, item_id, local_version, remote_version, remote_event_id, reason,
    created_at_ms)
    VALUES ('c1', 'r1', 'item', 1, 2, 'ev', 'concurrent', 1);
INSERT INTO file_versions (id, root_id, item_id, version, relative_path, content_hash, size_bytes,
    snapshot_path, created_at_ms)
    VALUES ('v1', 'r1', 'item', 1, 'a.txt', 'hash', 3, 'snap', 1);
)sql");
}

// The old tables after the migration: their own columns, then the migrated ones in step order.
const std::map<std::string, std::vector<std::string>>& migrated_layout() {
    // A map keyed by table name and read with find in the migration test. ALTER TABLE ADD COLUMN
    // always appends, so an old column stays where it was. For example, updated_at_ms is 11th of
    // 15 in sync_root_settings here but last on a new file. Tables not listed here did not exist
    // in the older layout and are created whole.
    static const std::map<std::string, std::vector<std::string>> layout = {
        {"sync_roots",
         {"id", "path", "enabled", "status", "file_count", "total_size", "error_count", "last_scan_at_ms",
          "created_at_ms", "updated_at_ms", "display_name"}},
        {"sync_root_settings",
         {"root_id", "share_enabled", "default_share_role", "sync_all_devices", "wifi_only", "allow_metered",
          "speed_limit_bps", "versioning_enabled", "version_retention_days", "version_max_entries",
          "updated_at_ms", "version_max_storage_bytes", "version_storage_kind", "version_storage_path",
          "version_storage_device_id"}},
        {"local_files",
         {"id", "root_id", "relative_path", "path_key", "size_bytes", "modified_at_ms", "created_at_ms",
          "mime_type", "blake3_hash", "is_hidden", "last_seen_job_id", "deleted_at_ms", "sync_item_id",
          "version", "modified_by_device_id"}},
        {"local_directories",
         {"id", "root_id", "relative_path", "path_key", "is_hidden", "last_seen_job_id", "deleted_at_ms",
          "sync_item_id", "version", "modified_by_device_id"}},
        {"selective_sync_jobs",
         {"id", "root_id", "device_id", "operation", "status", "requested_count", "processed_count",
          "reclaimed_bytes", "error", "created_at_ms", "completed_at_ms", "remove_local"}},
        {"sync_operations",
         {"id", "root_id", "operation_kind", "old_relative_path", "relative_path", "path_key", "entity_kind",
          "source", "stage", "status", "attempts", "next_attempt_at_ms", "last_error", "merged_count",
          "created_at_ms", "updated_at_ms", "captured_event_id", "deletion_batch_id"}},
        {"sync_content_requests",
         {"id", "root_id", "item_id", "version", "relative_path", "content_hash", "size_bytes",
          "preferred_source_device_id", "status", "created_at_ms", "updated_at_ms", "source_item_id",
          "request_kind", "conflict_id"}},
        {"sync_conflicts",
         {"id",
          "root_id",
          "item_id",
          "local_version",
          "remote_version",
          "remote_event_id",
          "reason",
          "status",
          "created_at_ms",
          "local_relative_path",
          "conflict_copy_relative_path",
          "local_content_hash",
          "remote_content_hash",
          "local_device_id",
          "remote_device_id",
          "copy_status",
          "resolution",
          "resolution_event_id",
          "resolved_at_ms",
          "updated_at_ms"}},
        {"sync_trash_records",
         {"id", "root_id", "item_id", "version", "original_relative_path", "trash_path", "moved_at_ms",
          "status", "entity_kind", "deleted_by_device_id", "expires_at_ms", "size_bytes", "content_hash",
          "deletion_batch_id", "deletion_source", "restored_relative_path", "restored_at_ms",
          "purged_at_ms"}},
        {"file_versions",
         {"id", "root_id", "item_id", "version", "relative_path", "content_hash", "size_bytes",
          "snapshot_path", "created_at_ms", "restored_at_ms", "modified_device_id", "storage_device_id",
          "storage_kind"}},
    };
    return layout;
}

// Takes its argument by value and sorts the copy, for comparisons where only the set of names
// matters and their order does not.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Table names in expected_layout order. They are compared as they are for a new file and, once
// sorted, for migrated files, where the new tables follow the ten old ones.
std::vector<std::string> expected_table_names() {
    std::vector<std::string> names;
    for (const auto& table : expected_layout()) {
        names.push_back(table.table);
    }
    return names;
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string,
// because the failed stream yields end-of-input at once.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a test step inside another current folder and goes back afterwards.
class CurrentFolder {
  public:
    // Captures the current folder before switching, so the destructor can go back to it.
    // current_path returns an absolute path, so going back does not depend on the folder being
    // left.
    explicit CurrentFolder(const fs::path& folder) : m_previous(fs::current_path()) {
        fs::current_path(folder);
    }
    // Runs on every exit from the scope, including an exception. Objects declared after it in the
    // same scope are destroyed first, so a connection opened inside closes before the folder
    // changes back.
    ~CurrentFolder() { fs::current_path(m_previous); }

  private:
    fs::path m_previous;
};

// Each test gets its own temporary folder and an index path inside it. The file is only created
// once a test opens that path.
class IndexTest : public ::testing::Test {
  protected:
    TempFolder folder;
    // Declared after folder, so member initialisation order guarantees that folder exists when the
    // path is built from it.
    fs::path db = folder / "pelmar-index.sqlite3";

    // Passes only if open_index throws Error with exactly this message. A successful open is
    // recorded as a failure and the test goes on; an exception of any other type leaves the test.
    void expect_open_error(const fs::path& path, const std::string& message) {
        try {
            // The returned connection is a temporary and is dropped at once.
            open_index(path);
            ADD_FAILURE() << "open of " << path << " succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
};

// ---------------------------------------------------------------------------------------------------
// A new file

TEST_F(IndexTest, NewFileGetsEveryTableAndTheConnectionSettings) {
    auto connection = open_index(db);

    // Order matters: a new file must create its tables in the order expected_layout lists them.
    // table_names does not count sqlite_sequence, which is checked on its own below.
    EXPECT_THAT(table_names(connection), ElementsAreArray(expected_table_names()));
    // SQLite creates sqlite_sequence only once a table declared with AUTOINCREMENT exists, and
    // keeps a single one per file.
    EXPECT_EQ(query_int(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), 1);
    // WAL mode is stored in the file itself, while foreign_keys, synchronous and busy_timeout
    // belong to the connection and must be set again by every open.
    EXPECT_EQ(query_text(connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(connection, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(connection, "PRAGMA synchronous"), 1);  // NORMAL
    // The timeout is in milliseconds: a locked file is retried for up to 5 s before the open
    // fails. The locked-file test below depends on that failure.
    EXPECT_EQ(query_int(connection, "PRAGMA busy_timeout"), 5000);

    // 29 indexes stand with their tables; the 13 late ones follow the migration, in their order.
    const auto indexes = index_names(connection);
    // ASSERT stops the test before the slice below, which would start before begin() if fewer than
    // 13 indexes existed.
    ASSERT_EQ(indexes.size(), 42u);
    // The last 13 of 42 are positions 29 to 41, so the 29 earlier indexes must all come before the
    // late ones.
    EXPECT_THAT(std::vector<std::string>(indexes.end() - 13, indexes.end()), ElementsAreArray(kLateIndexes));
}

TEST_F(IndexTest, EveryTableHasItsColumnsInTheirFinalOrder) {
    auto connection = open_index(db);
    // Checks each of the 70 tables' columns in exact order. The streamed table name identifies
    // which one failed, since a single test covers them all.
    for (const auto& expected : expected_layout()) {
        EXPECT_THAT(column_names(connection, expected.table), ElementsAreArray(expected.columns))
            << "table " << expected.table;
    }
}

TEST_F(IndexTest, ColumnsThatTheMigrationAppendsStandLast) {
    auto connection = open_index(db);
    // Four tables whose columns a migration appends. Each tail starts with the last column the
    // older layout had, so a new file must end these tables in the same order a migrated file
    // does.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tails = {
        {"sync_roots", {"updated_at_ms", "display_name"}},
        {"local_files",
         {"last_seen_job_id", "deleted_at_ms", "sync_item_id", "version", "modified_by_device_id"}},
        {"local_directories",
         {"last_seen_job_id", "deleted_at_ms", "sync_item_id", "version", "modified_by_device_id"}},
        {"sync_operations", {"updated_at_ms", "captured_event_id", "deletion_batch_id"}},
    };
    for (const auto& [table, tail] : tails) {
        const auto columns = column_names(connection, table);
        // Guards the iterator subtraction below against a table with fewer columns than its tail.
        ASSERT_GE(columns.size(), tail.size());
        // size() is unsigned; the cast gives the signed difference that iterator arithmetic takes.
        EXPECT_THAT(std::vector<std::string>(columns.end() - static_cast<long>(tail.size()), columns.end()),
                    ElementsAreArray(tail))
            << "table " << table;
    }
}

// The host and the sync core library insert rows naming only the columns they own; the rest must come
// from the defaults they rely on.
TEST_F(IndexTest, RowsNamingOnlyTheirOwnColumnsGetTheDefaultsTheirReadersExpect) {
    auto connection = open_index(db);
    // Each insert names only the columns its writer supplies; every other column must come from
    // the table's defaults. The ON CONFLICT clause lets the watcher_policies insert pass even if a
    // row for r1 already exists.
    connection.exec(R"sql(
INSERT INTO sync_roots (id, path, enabled, display_name, created_at_ms, updated_at_ms)
    VALUES ('r1', '/data/photos', 1, 'Photos', 1, 1);
INSERT INTO sync_root_settings (root_id, wifi_only, allow_metered, speed_limit_bps, updated_at_ms)
    VALUES ('r1', 0, 1, NULL, 1);
INSERT INTO sync_collections (root_id, collection_id, local_device_id, configured_at_ms, updated_at_ms)
    VALUES ('r1', 'c1', 'windows-dev', 1, 1);
INSERT INTO watcher_policies (root_id, updated_at_ms) VALUES ('r1', 1) ON CONFLICT DO NOTHING;
INSERT INTO watcher_state (root_id) VALUES ('r1');
INSERT INTO peer_connections (id, remote_device_id, transport_kind, status, created_at_ms, updated_at_ms)
    VALUES ('pc1', 'windows-peer', 'local_test', 'connected', 1, 1);
INSERT INTO transfer_jobs (id, direction, peer_device_id, peer_connection_id, source_path, destination_path,
    temp_path, file_name, file_size, chunk_size, total_chunks, file_checksum, status, collision_policy,
    max_parallel_chunks, updated_at_ms)
    VALUES ('j1', 'download', 'windows-peer', 'pc1', '/a', '/b', '/b.part', 'b', 10, 65536, 1, 'h', 'queued',
            'keep', 4, 1);
INSERT INTO transfer_chunks (job_id, chunk_index, offset_bytes, size_bytes, checksum)
    VALUES ('j1', 0, 0, 10, 'h');
INSERT INTO network_policy_settings (scope_type, scope_id, updated_at_ms) VALUES ('device', 'local', 1);
INSERT INTO network_runtime_state (device_id, updated_at_ms) VALUES ('windows-dev', 1);
)sql");

    // Each query joins several columns with ||. A NULL in any of them would make the whole result
    // NULL, so each string also proves that none of those columns is NULL. Digits run together:
    // "idle000" is status 'idle' followed by three single-digit zero counters. 536870912 is 512 ×
    // 1024 × 1024, the 512 MiB default of a new file; "005" is completed_chunks 0,
    // transferred_bytes 0 and retry_limit 5.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SELECT status || file_count || total_size || error_count FROM sync_roots", "idle000"},
        {"SELECT share_enabled || default_share_role || sync_all_devices || versioning_enabled || "
         "version_retention_days || version_max_entries || version_storage_kind FROM sync_root_settings",
         "0edit1173local"},
        {"SELECT version_max_storage_bytes FROM sync_root_settings", "536870912"},
        {"SELECT local_origin_sequence FROM sync_collections", "0"},
        {"SELECT debounce_ms || '/' || retry_base_ms || '/' || retry_max_attempts || '/' || "
         "periodic_rescan_ms || "
         "'/' || mass_delete_count || '/' || mass_delete_percent || '/' || auto_pause_mass_delete "
         "FROM watcher_policies",
         "500/500/8/900000/100/20/1"},
        {"SELECT status || mass_delete_paused FROM watcher_state", "stopped0"},
        {"SELECT completed_chunks || transferred_bytes || retry_limit FROM transfer_jobs", "005"},
        {"SELECT status || attempts FROM transfer_chunks", "pending0"},
        {"SELECT wifi_only || excluded_networks_json || minimum_battery_percent || pause_on_battery || "
         "schedule_enabled || default_schedule_action || globally_paused || source || revision "
         "FROM network_policy_settings",
         "0[]1500allow0local1"},
        {"SELECT network_type || metered || timezone_offset_minutes FROM network_runtime_state", "unknown00"},
    };
    // Streams the query with each failure, so a wrong default names the query that read it.
    for (const auto& [query, value] : expected) {
        EXPECT_EQ(query_text(connection, query), value) << query;
    }
}

// ---------------------------------------------------------------------------------------------------
// Constraints that the readers rely on

class IndexConstraintTest : public IndexTest {
  protected:
    // Base-class members are initialised first, so db already holds the path. This member opens
    // the index at construction, before SetUp runs.
    Connection connection = open_index(db);

    // Two roots let the cascade tests show that deleting one root spares the other's rows. They
    // also let the uniqueness tests tell per-root keys from keys that span all roots.
    void SetUp() override {
        insert_row(connection, "sync_roots", {{"id", "r1"}});
        insert_row(connection, "sync_roots", {{"id", "r2"}});
    }

    // The table name is pasted into the SQL, so it must come from the test's own lists.
    std::int64_t count(const std::string& table) {
        return query_int(connection, "SELECT count(*) FROM " + table);
    }
};

// Every table that hangs off a root, directly or through another table of the root.
const std::vector<std::string> kRootTables = {
    "local_files",
    "local_directories",
    "scan_jobs",
    "ignore_rules",
    "sync_root_settings",
    "sync_root_devices",
    "selective_sync_rules",
    "selective_sync_jobs",
    "watcher_policies",
    "watcher_state",
    "file_events",
    "change_batches",
    "sync_operations",
    "deletion_tombstones",
    "engine_change_markers",
    "sync_collections",
    "sync_entries",
    "sync_change_log",
    "sync_peer_cursors",
    "sync_content_requests",
    "sync_conflicts",
    "sync_conflict_resolutions",
    "sync_trash_records",
    "trash_policies",
    "trash_events",
    "file_versions",
};

TEST_F(IndexConstraintTest, EveryTableThatNamesARootIsInTheCascadeList) {
    std::set<std::string> referencing;
    for (const auto& table : table_names(connection)) {
        auto keys = connection.prepare("PRAGMA foreign_key_list(" + table + ")");
        while (keys.step()) {
            if (keys.text(2) == "sync_roots") {
                EXPECT_EQ(keys.text(6), "CASCADE") << table;
                referencing.insert(table);
            }
        }
    }
    // Set equality means that a new table referencing sync_roots but missing from kRootTables
    // fails here. So does a listed table that no longer names sync_roots itself, which keeps the
    // cascade test below complete.
    EXPECT_EQ(referencing, std::set<std::string>(kRootTables.begin(), kRootTables.end()));
}

TEST_F(IndexConstraintTest, DeletingARootRemovesItsRowsAndTheirDependentsOnly) {
    // Two passes give each root one row in every root table. Ids carry the root as a suffix, so
    // links never cross roots.
    for (const std::string root : {"r1", "r2"}) {
        // Rows that other tables of the same root point at carry known ids; checked columns valid values.
        const std::map<std::string, Row> links = {
            {"scan_jobs", {{"id", "scan-" + root}}},
            {"sync_operations", {{"id", "op-" + root}}},
            {"deletion_tombstones", {{"operation_id", "op-" + root}}},
            {"sync_conflicts", {{"id", "conflict-" + root}}},
            {"sync_conflict_resolutions", {{"conflict_id", "conflict-" + root}}},
            {"sync_trash_records", {{"id", "trash-" + root}}},
            {"trash_events", {{"trash_record_id", "trash-" + root}}},
            {"selective_sync_rules", {{"mode", "excluded"}}},
        };
        for (const auto& table : kRootTables) {
            Row row = {{"root_id", root}};
            // Link columns are appended after root_id. For r2, deletion_tombstones gets
            // operation_id op-r2, pointing at the sync_operations row inserted earlier in the same
            // pass. kRootTables lists every referenced table before the tables that point at it.
            if (const auto link = links.find(table); link != links.end()) {
                row.insert(row.end(), link->second.begin(), link->second.end());
            }
            insert_row(connection, table, row);
        }
        // scan_errors has no root_id column; it reaches a root only through its scan job.
        insert_row(connection, "scan_errors", {{"scan_job_id", "scan-" + root}});
    }

    connection.exec("DELETE FROM sync_roots WHERE id = 'r1'");

    for (const auto& table : kRootTables) {
        // Each table held two rows, one per root; exactly r2's must remain.
        EXPECT_EQ(count(table), 1) << table;
        EXPECT_EQ(query_int(connection, "SELECT count(*) FROM " + table + " WHERE root_id = 'r1'"), 0)
            << table;
    }
    // r1's scan error is gone although scan_errors never names a root, so the cascade runs from
    // sync_roots through scan_jobs.
    EXPECT_EQ(query_text(connection, "SELECT scan_job_id FROM scan_errors"), "scan-r2");
    EXPECT_EQ(query_text(connection, "SELECT operation_id FROM deletion_tombstones"), "op-r2");
}

struct CascadeCase {
    // Label shown by SCOPED_TRACE on any failure in the case.
    std::string name;
    // Inserted in order, so a parent row must come before the rows that point at it.
    std::vector<std::pair<std::string, Row>> rows;
    // One statement run after the inserts.
    std::string deletion;
    std::vector<std::pair<std::string, std::int64_t>> counts;  // query -> expected count afterwards
};

TEST_F(IndexConstraintTest, DeletingAParentRowCascadesOrClearsItsReferences) {
    // Cases run one after another on the same connection and their rows stay, so each case uses
    // its own ids. Each DELETE has no WHERE and empties its table. In the transfer case the peer
    // connection survives: deleting jobs reaches the rows below them, not the connection they
    // name. In the trash case the event survives with its trash_record_id set to NULL.
    const std::vector<CascadeCase> cases = {
        {"duplicate search",
         {{"duplicate_scan_jobs", {{"id", "dup"}}},
          {"duplicate_groups", {{"id", "group"}, {"scan_job_id", "dup"}}},
          {"duplicate_files", {{"group_id", "group"}}},
          {"duplicate_cleanup_actions", {{"group_id", "group"}}}},
         "DELETE FROM duplicate_scan_jobs",
         {{"SELECT count(*) FROM duplicate_groups", 0},
          {"SELECT count(*) FROM duplicate_files", 0},
          {"SELECT count(*) FROM duplicate_cleanup_actions", 0}}},
        {"external edit session",
         {{"external_edit_sessions", {{"id", "edit"}}},
          {"external_edit_files", {{"session_id", "edit"}}},
          {"external_edit_uploads", {{"session_id", "edit"}}},
          {"external_edit_conflicts", {{"session_id", "edit"}}}},
         "DELETE FROM external_edit_sessions",
         {{"SELECT count(*) FROM external_edit_files", 0},
          {"SELECT count(*) FROM external_edit_uploads", 0},
          {"SELECT count(*) FROM external_edit_conflicts", 0}}},
        {"transfer job",
         {{"peer_connections", {{"id", "pc"}}},
          {"transfer_jobs", {{"id", "job"}, {"peer_connection_id", "pc"}}},
          {"transfer_chunks", {{"job_id", "job"}}},
          {"transfer_sessions", {{"job_id", "job"}, {"peer_connection_id", "pc"}}},
          {"transfer_errors", {{"job_id", "job"}}}},
         "DELETE FROM transfer_jobs",
         {{"SELECT count(*) FROM transfer_chunks", 0},
          {"SELECT count(*) FROM transfer_sessions", 0},
          {"SELECT count(*) FROM transfer_errors", 0},
          {"SELECT count(*) FROM peer_connections", 1}}},
        {"trash record keeps its events",
         {{"sync_trash_records", {{"id", "trash"}, {"root_id", "r1"}}},
          {"trash_events", {{"root_id", "r1"}, {"trash_record_id", "trash"}}}},
         "DELETE FROM sync_trash_records",
         {{"SELECT count(*) FROM trash_events WHERE trash_record_id IS NULL", 1}}},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure raised in the rest of the loop body.
        SCOPED_TRACE(c.name);
        for (const auto& [table, row] : c.rows) {
            insert_row(connection, table, row);
        }
        connection.exec(c.deletion);
        for (const auto& [query, expected] : c.counts) {
            EXPECT_EQ(query_int(connection, query), expected) << query;
        }
    }
}

struct RejectionCase {
    // Label shown by SCOPED_TRACE.
    std::string name;
    // Rows that must insert cleanly before the rejection is tried; they stay for later cases.
    std::vector<std::pair<std::string, Row>> accepted;
    std::pair<std::string, Row> rejected;  // a row to insert, or {"", {}} with `statement`
    // When non-empty, this statement is run instead of inserting `rejected`.
    std::string statement;
    // Only the start of SQLite's error text; SQLite may append the table and column or the
    // constraint name, so it is matched as a substring.
    std::string message;
};

TEST_F(IndexConstraintTest, KeysAndChecksAcceptWhatTheyShouldAndRejectTheRest) {
    const std::string unique = "UNIQUE constraint failed";
    // Builds a row of root_id plus one other column. Value takes nullptr, text or numbers, as the
    // cases use it.
    const auto item = [](const char* column, const char* root, pelmar::testing::Value value) {
        return Row{{"root_id", root}, {column, std::move(value)}};
    };
    // SQLite treats NULLs as distinct in a UNIQUE index, so the two null ids in each "any number
    // without one" case both insert. The "across roots" and collection cases reject the same key
    // under r2, so those keys span roots; the "per root" cases accept it under r2. sync_entries
    // takes repeated deleted rows, so its uniqueness covers only is_deleted = 0. 'Excluded' is
    // refused while 'excluded' passes, so the mode check compares case-sensitively.
    const std::vector<RejectionCase> cases = {
        {"file path per root",
         {{"local_files", {{"root_id", "r1"}, {"path_key", "a.txt"}}},
          {"local_files", {{"root_id", "r2"}, {"path_key", "a.txt"}}}},
         {"local_files", {{"root_id", "r1"}, {"path_key", "a.txt"}}},
         "",
         unique},
        {"file item id per root, any number without one",
         {{"local_files", item("sync_item_id", "r1", nullptr)},
          {"local_files", item("sync_item_id", "r1", nullptr)},
          {"local_files", item("sync_item_id", "r1", "item")},
          {"local_files", item("sync_item_id", "r2", "item")}},
         {"local_files", item("sync_item_id", "r1", "item")},
         "",
         unique},
        {"folder item id per root, any number without one",
         {{"local_directories", item("sync_item_id", "r1", nullptr)},
          {"local_directories", item("sync_item_id", "r1", nullptr)},
          {"local_directories", item("sync_item_id", "r1", "item")},
          {"local_directories", item("sync_item_id", "r2", "item")}},
         {"local_directories", item("sync_item_id", "r1", "item")},
         "",
         unique},
        {"captured event once across roots",
         {{"sync_operations", item("captured_event_id", "r1", nullptr)},
          {"sync_operations", item("captured_event_id", "r1", nullptr)},
          {"sync_operations", item("captured_event_id", "r1", "event")}},
         {"sync_operations", item("captured_event_id", "r2", "event")},
         "",
         unique},
        {"one content request per conflict",
         {{"sync_content_requests", item("conflict_id", "r1", nullptr)},
          {"sync_content_requests", item("conflict_id", "r1", nullptr)},
          {"sync_content_requests", item("conflict_id", "r1", "conflict")}},
         {"sync_content_requests", item("conflict_id", "r2", "conflict")},
         "",
         unique},
        {"one conflict per remote event and root",
         {{"sync_conflicts", item("remote_event_id", "r1", "event")},
          {"sync_conflicts", item("remote_event_id", "r2", "event")}},
         {"sync_conflicts", item("remote_event_id", "r1", "event")},
         "",
         unique},
        {"one live entry per path, any number deleted",
         {{"sync_entries", {{"root_id", "r1"}, {"path_key", "a.txt"}, {"is_deleted", 1}}},
          {"sync_entries", {{"root_id", "r1"}, {"path_key", "a.txt"}, {"is_deleted", 1}}},
          {"sync_entries", {{"root_id", "r1"}, {"path_key", "a.txt"}, {"is_deleted", 0}}},
          {"sync_entries", {{"root_id", "r2"}, {"path_key", "a.txt"}, {"is_deleted", 0}}}},
         {"sync_entries", {{"root_id", "r1"}, {"path_key", "a.txt"}, {"is_deleted", 0}}},
         "",
         unique},
        {"origin sequence once per collection and device",
         {{"sync_change_log",
           {{"root_id", "r1"}, {"collection_id", "c"}, {"origin_device_id", "d"}, {"origin_sequence", 1}}},
          {"sync_change_log",
           {{"root_id", "r1"}, {"collection_id", "c"}, {"origin_device_id", "d"}, {"origin_sequence", 2}}}},
         {"sync_change_log",
          {{"root_id", "r2"}, {"collection_id", "c"}, {"origin_device_id", "d"}, {"origin_sequence", 1}}},
         "",
         unique},
        {"selective sync modes",
         {{"selective_sync_rules", {{"root_id", "r1"}, {"mode", "included"}}},
          {"selective_sync_rules", {{"root_id", "r1"}, {"mode", "online_only"}}},
          {"selective_sync_rules", {{"root_id", "r1"}, {"mode", "excluded"}}}},
         {"selective_sync_rules", {{"root_id", "r1"}, {"mode", "Excluded"}}},
         "",
         "CHECK constraint failed"},
        {"rows of an unknown root",
         {},
         {"local_files", {{"root_id", "missing"}}},
         "",
         "FOREIGN KEY constraint failed"},
        {"a peer connection that a job still uses",
         {{"peer_connections", {{"id", "pc"}}}, {"transfer_jobs", {{"peer_connection_id", "pc"}}}},
         {"", {}},
         "DELETE FROM peer_connections WHERE id = 'pc'",
         "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [table, row] : c.accepted) {
            // EXPECT_NO_THROW records a failure but lets the case go on to the rejection.
            EXPECT_NO_THROW(insert_row(connection, table, row)) << table;
        }
        try {
            if (c.statement.empty()) {
                insert_row(connection, c.rejected.first, c.rejected.second);
            } else {
                // Here the statement deletes a peer connection that a transfer job still names.
                // That reference does not cascade, so the delete itself must fail.
                connection.exec(c.statement);
            }
            // Reached only when neither the insert nor the statement threw.
            ADD_FAILURE() << "not rejected";
        } catch (const Error& error) {
            // A Connection error carries SQLite's message, so the expected substring is found in
            // what().
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Migration of older files

TEST_F(IndexTest, OlderLayoutIsBroughtUpToDate) {
    // The file exists with the ten old tables before open_index ever sees it.
    write_older_layout(db);
    auto connection = open_index(db);

    // Sorted, because in a migrated file the tables new to the layout come after the old ten in
    // sqlite_master.
    EXPECT_EQ(sorted(table_names(connection)), sorted(expected_table_names()));
    for (const auto& expected : expected_layout()) {
        const auto columns = column_names(connection, expected.table);
        // Same columns as a new file; an old table keeps its own order with the new columns last.
        EXPECT_EQ(sorted(columns), sorted(expected.columns)) << expected.table;
        // Only the ten old tables have an exact migrated order; every other table is created whole
        // and checked only as a set here.
        if (const auto migrated = migrated_layout().find(expected.table);
            migrated != migrated_layout().end()) {
            EXPECT_THAT(columns, ElementsAreArray(migrated->second)) << expected.table;
        }
    }
    // Presence only: on a migrated file the late indexes need not be the last entries.
    const auto indexes = index_names(connection);
    for (const auto& index : kLateIndexes) {
        EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
    }

    // Rows written before the migration carry the added columns' defaults; nothing was lost.
    EXPECT_EQ(query_text(connection, "SELECT display_name FROM sync_roots WHERE id = 'r1'"), "");
    // t1 was written with status 'active' and none of the added columns. The result reads as
    // entity_kind 'file', size_bytes 0 and deletion_source 'sync' from the migration's defaults,
    // then the row's own status.
    EXPECT_EQ(
        query_text(connection,
                   "SELECT entity_kind || size_bytes || deletion_source || status FROM sync_trash_records"),
        "file0syncactive");
    // The default copy_status 'not_required' is joined with the row's own remote_event_id 'ev',
    // showing that old values survived the rebuild.
    EXPECT_EQ(query_text(connection, "SELECT copy_status || remote_event_id FROM sync_conflicts"),
              "not_requiredev");
    // The default storage_kind 'local' is followed by the row's own size_bytes 3.
    EXPECT_EQ(query_text(connection, "SELECT storage_kind || size_bytes FROM file_versions"), "local3");
}

TEST_F(IndexTest, VersionStorageLimitIs512MiBOnNewFilesAnd5GiBWhereTheColumnWasMigrated) {
    // Each call opens its own connection and adds a root 'fresh' whose settings row leaves
    // version_max_storage_bytes unset. It returns that row's value and the minimum over all
    // settings rows; on an older file that minimum includes r1's pre-existing row.
    const auto limits = [](const fs::path& path) {
        auto connection = open_index(path);
        insert_row(connection, "sync_roots", {{"id", "fresh"}});
        insert_row(connection, "sync_root_settings", {{"root_id", "fresh"}});
        return std::vector<std::int64_t>{
            query_int(connection,
                      "SELECT version_max_storage_bytes FROM sync_root_settings WHERE root_id = 'fresh'"),
            query_int(connection, "SELECT min(version_max_storage_bytes) FROM sync_root_settings"),
        };
    };
    // A new file holds only the fresh row, so both values are the new-file default of 512 × 1024 ×
    // 1024 bytes.
    EXPECT_EQ(limits(db), (std::vector<std::int64_t>{536870912, 536870912}));

    const auto old_db = folder / "old.sqlite3";
    // old_db's r1 settings row has no version_max_storage_bytes until the open adds it; the
    // expected 5368709120 is 5 × 1073741824, i.e. 5 GiB.
    write_older_layout(old_db);
    // The row that predates the migration and a row inserted later both get 5 GiB.
    EXPECT_EQ(limits(old_db), (std::vector<std::int64_t>{5368709120, 5368709120}));
}

TEST_F(IndexTest, SecondOpenChangesNothing) {
    const auto old_db = folder / "old.sqlite3";
    write_older_layout(old_db);
    // Covers a new file and a migrated one; a second open must be a no-op in both cases.
    for (const auto& path : {db, old_db}) {
        SCOPED_TRACE(path.filename().string());
        std::string first;
        {
            // This connection's scope ends before the second open, so the later open starts from a
            // file the first has finished with.
            auto connection = open_index(path);
            first = layout_snapshot(connection);
        }
        auto connection = open_index(path);
        // Any difference, even only the schema cookie, means the second open changed the layout.
        EXPECT_EQ(layout_snapshot(connection), first);
    }
}

// An open skips the schema script when this process already completed the file's schema; anything
// that changed the schema since, in any connection, or a new file under the same name, must bring the
// full open back.
TEST_F(IndexTest, SchemaChangedSinceTheLastOpenIsCompletedAgain) {
    // Names and kinds only: objects that are created again stand elsewhere in sqlite_master.
    const auto objects = [](Connection& connection) {
        // Ordering happens in the subquery, so group_concat sees the names sorted. Both snapshots
        // then agree regardless of where objects that were created again now stand in
        // sqlite_master.
        return query_text(connection,
                          "SELECT group_concat(type || ' ' || name, ',') FROM "
                          "(SELECT type, name FROM sqlite_master ORDER BY name)");
    };
    std::string complete;
    {
        auto connection = open_index(db);
        complete = objects(connection);
    }
    {
        // A second open of the same path in the same process; its drops below are a schema change
        // made after that open completed.
        auto other = open_index(db);
        // Removes one late index and one whole table.
        other.exec("DROP INDEX idx_trash_events_root_created; DROP TABLE engine_settings;");
    }
    {
        auto connection = open_index(db);
        // The third open must notice both changes and recreate the index and the table.
        EXPECT_EQ(objects(connection), complete);
    }

    // WAL mode leaves -wal and -shm files beside the database; removing them too keeps the new
    // file below from meeting the old file's journal.
    fs::remove(db);
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    {
        // A new file whose only table differs: a cached verdict about the old file must not apply.
        sqlite3* raw = nullptr;
        // A plain sqlite3_open, so the new file is valid but holds only the unrelated table.
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE unrelated(x)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    auto connection = open_index(db);
    // The 70 tables of the layout plus the unrelated one.
    EXPECT_EQ(table_names(connection).size(), 71u);
    // local_files with all 15 of its columns shows that the whole layout was written, not only
    // some of it.
    EXPECT_EQ(query_int(connection, "SELECT count(*) FROM pragma_table_info('local_files')"), 15);
}

TEST_F(IndexTest, EnsureColumnAddsOnceAndComparesNamesExactly) {
    auto connection = open_index(db);
    // Its own type and default make it visible below whether ensure_column left this column alone.
    connection.exec("CREATE TABLE probe (kept INTEGER DEFAULT 7)");

    ensure_column(connection, "probe", "added", "TEXT NOT NULL DEFAULT 'x'");
    // The second call must be a no-op; adding the column again would make SQLite refuse a
    // duplicate name.
    ensure_column(connection, "probe", "added", "TEXT NOT NULL DEFAULT 'x'");
    // A column of that name with another type and default keeps its own definition.
    ensure_column(connection, "probe", "kept", "TEXT NOT NULL DEFAULT 'other'");
    // The added column is appended after the existing one, and only once.
    EXPECT_THAT(column_names(connection, "probe"), ElementsAreArray({"kept", "added"}));
    // "INTEGER7" is the original declared type followed by the original default.
    EXPECT_EQ(query_text(connection,
                         "SELECT type || dflt_value FROM pragma_table_info('probe') WHERE name = 'kept'"),
              "INTEGER7");

    // Names are compared byte for byte, so a differently cased name reaches SQLite, which refuses it.
    try {
        ensure_column(connection, "probe", "KEPT", "TEXT");
        ADD_FAILURE() << "differently cased column was accepted";
    } catch (const Error& error) {
        EXPECT_THAT(error.what(), HasSubstr("duplicate column name"));
    }
    // The refused call leaves the table's columns as they were.
    EXPECT_THAT(column_names(connection, "probe"), ElementsAreArray({"kept", "added"}));
}

// ---------------------------------------------------------------------------------------------------
// Paths

TEST_F(IndexTest, MissingFoldersAreCreated) {
    // None of the three folders exists before the open.
    const auto nested = folder / "a" / "b" / "c" / "pelmar-index.sqlite3";
    // The connection is dropped at once; only the file's existence is checked.
    open_index(nested);
    EXPECT_TRUE(fs::is_regular_file(nested));
}

TEST_F(IndexTest, FolderThatCannotBeCreatedFailsWithInvalidPathAndCreatesNothing) {
    // A regular file stands where the path needs a folder, so creating blocker/sub must fail.
    const auto blocker = folder / "blocker";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the open.
    std::ofstream(blocker) << "not a folder";
    const auto path = blocker / "sub" / "pelmar-index.sqlite3";

    // The message is exactly "Invalid path: " followed by the full requested path.
    expect_open_error(path, "Invalid path: " + path.string());

    // Only blocker may be in the temp folder, so the failed open left behind no index file and no
    // partial folders.
    std::vector<fs::path> entries(fs::directory_iterator(folder.path()), fs::directory_iterator());
    EXPECT_THAT(entries, ElementsAreArray({blocker}));
    // The blocker was neither truncated nor overwritten.
    EXPECT_EQ(file_bytes(blocker), "not a folder");
}

TEST_F(IndexTest, BareFileNameOpensInTheCurrentFolder) {
    const auto work = folder / "work";
    fs::create_directory(work);
    {
        CurrentFolder inside(work);
        // A relative name is resolved against the current folder, which `inside` has set to work.
        auto connection = open_index("pelmar-index.sqlite3");
        // A full new layout, as many tables as expected_layout lists.
        EXPECT_EQ(table_names(connection).size(), expected_layout().size());
    }
    // Checked by absolute path after the scope ends, when the connection is closed and the
    // previous folder is restored.
    EXPECT_TRUE(fs::is_regular_file(work / "pelmar-index.sqlite3"));
}

// ---------------------------------------------------------------------------------------------------
// Files the open cannot use

TEST_F(IndexTest, LockedFileGivesSqliteErrorAndALaterOpenCompletes) {
    // The older layout gives the open migration writes to do, which the lock must block.
    write_older_layout(db);
    {
        // Another connection holds the write lock for longer than the busy timeout.
        auto holder = open_plain(db);
        // BEGIN IMMEDIATE takes the write lock at once, before any statement runs, so none of
        // open_index's writes can start.
        holder.exec("BEGIN IMMEDIATE");
        try {
            open_index(db);
            ADD_FAILURE() << "open succeeded while the file was locked";
        } catch (const Error& error) {
            // code() may hold an extended result code; masking with 0xff keeps the primary code,
            // which must be SQLITE_BUSY.
            EXPECT_EQ(error.code() & 0xff, SQLITE_BUSY);
            EXPECT_STREQ(error.what(), "database is locked");
        }
    }
    // The holder's block has ended; this open must now complete the migration the locked open
    // could not.
    auto connection = open_index(db);
    EXPECT_EQ(sorted(table_names(connection)), sorted(expected_table_names()));
    // The migrated column order, rather than a new file's order, shows that the old table was
    // extended in place.
    EXPECT_THAT(column_names(connection, "sync_trash_records"),
                ElementsAreArray(migrated_layout().at("sync_trash_records")));
}

TEST_F(IndexTest, ReadOnlyFileGivesSqliteErrorAndIsLeftAsItWas) {
    write_older_layout(db);
    // Raw bytes taken before both refused opens, so any write by either would show.
    const auto before = file_bytes(db);
    {
        // Run inside the folder: a URI name must not be taken for a folder path and created there.
        CurrentFolder inside(folder.path());
        // A SQLite URI with mode=ro opens the file read-only, so the first write needed for the
        // migration fails with SQLite's read-only error. The test runs inside the folder so that a
        // folder literally named "file:" would appear there if the name were treated as a path.
        expect_open_error("file:" + db.string() + "?mode=ro", "attempt to write a readonly database");
        EXPECT_FALSE(fs::exists(folder / "file:"));
    }
    // Only an ordinary user is refused by read-only permissions, so this part is skipped when
    // running as root.
    if (geteuid() != 0) {  // permissions do not bind the superuser
        // The file can still be opened, but every write to it is refused.
        fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        expect_open_error(db, "attempt to write a readonly database");
        // Gives the owner write access back so that the final open below can migrate the file.
        fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
    }
    // Neither refused open changed a single byte of the file.
    EXPECT_EQ(file_bytes(db), before);

    auto connection = open_index(db);
    // With write access restored, the same file migrates normally.
    EXPECT_EQ(sorted(table_names(connection)), sorted(expected_table_names()));
}

TEST_F(IndexTest, CorruptFileGivesSqliteErrorAndIsNotOverwritten) {
    // 8192 bytes of generated content; it only needs to be something SQLite refuses, and it is
    // compared again afterwards.
    std::string garbage(8192, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    // Written in binary mode so the bytes land unchanged; the temporary stream closes at the end
    // of the statement.
    std::ofstream(db, std::ios::binary) << garbage;

    // The message must be exactly SQLite's text for a file that is not a database.
    expect_open_error(db, "file is not a database");
    // The failed open neither rewrote, truncated nor replaced the file.
    EXPECT_EQ(file_bytes(db), garbage);
}

// ---------------------------------------------------------------------------------------------------
// Clock and statements

TEST(IndexClockTest, NowMsIsTheSystemClockInMilliseconds) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto now = now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Both system-clock readings are truncated to whole milliseconds, bracketing now_ms from below
    // and from above.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST_F(IndexTest, EmptyTextIsBoundAsTextNotNull) {
    auto connection = open_index(db);
    // The same parameter ?1 is used twice, so one bind feeds both typeof and length.
    auto query = connection.prepare("SELECT typeof(?1), length(?1)");
    // A default string_view has a null data pointer and size 0. SQLite's text binding stores a
    // null pointer as NULL, so bind must still produce an empty text value.
    query.bind(1, std::string_view());
    // A SELECT without FROM yields exactly one row.
    ASSERT_TRUE(query.step());
    EXPECT_EQ(query.text(0), "text");
    // Zero length together with type text shows that the bound value is empty text and not NULL.
    EXPECT_EQ(query.int64(1), 0);
}

}  // namespace
}  // namespace pelmar::database
