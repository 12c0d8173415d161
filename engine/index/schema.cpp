// The schema of the sync index. Table, column and index definitions are shared with the sync core
// library over the same file, so every name, type, default and constraint here is part of the format.
//
// Columns that the column migration appends on every file (sync_roots.display_name, the deletion and
// replication columns of local_files, local_directories and sync_operations) are absent from the CREATE
// statements: the migration appends them to new and old files alike. Indexes over migrated columns are
// therefore created only after the migration (`late_index_script`).
#include "engine/index/database.h"

namespace pelmar::database {

// CREATE ... IF NOT EXISTS lets the script run on both new and existing files without error, but
// it never changes a table that already exists. journal_mode=WAL is stored in the database file.
// synchronous and foreign_keys apply only to the connection that runs the script, so the ON DELETE
// CASCADE and SET NULL rules take effect only on connections where foreign_keys is ON.
std::string_view schema_script() {
    static constexpr std::string_view script = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;

CREATE TABLE IF NOT EXISTS sync_roots (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'idle',
    file_count INTEGER NOT NULL DEFAULT 0,
    total_size INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    last_scan_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS local_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_at_ms INTEGER,
    created_at_ms INTEGER,
    mime_type TEXT NOT NULL,
    blake3_hash TEXT NOT NULL,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    last_seen_job_id TEXT NOT NULL,
    UNIQUE(root_id, path_key)
);
CREATE INDEX IF NOT EXISTS idx_local_files_root_seen ON local_files(root_id, last_seen_job_id);

CREATE TABLE IF NOT EXISTS local_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    last_seen_job_id TEXT NOT NULL,
    UNIQUE(root_id, path_key)
);
CREATE INDEX IF NOT EXISTS idx_local_directories_root_seen ON local_directories(root_id, last_seen_job_id);

CREATE TABLE IF NOT EXISTS scan_jobs (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    phase TEXT NOT NULL,
    total_entries INTEGER NOT NULL DEFAULT 0,
    processed_entries INTEGER NOT NULL DEFAULT 0,
    file_count INTEGER NOT NULL DEFAULT 0,
    directory_count INTEGER NOT NULL DEFAULT 0,
    total_size INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    started_at_ms INTEGER NOT NULL,
    finished_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_scan_jobs_root_started ON scan_jobs(root_id, started_at_ms DESC);

CREATE TABLE IF NOT EXISTS scan_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_job_id TEXT NOT NULL REFERENCES scan_jobs(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    error_code TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scan_errors_job ON scan_errors(scan_job_id, id);

CREATE TABLE IF NOT EXISTS duplicate_scan_jobs (
    id TEXT PRIMARY KEY,
    scope TEXT NOT NULL,
    status TEXT NOT NULL,
    candidate_files INTEGER NOT NULL DEFAULT 0,
    duplicate_groups INTEGER NOT NULL DEFAULT 0,
    duplicate_files INTEGER NOT NULL DEFAULT 0,
    reclaimable_bytes INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS duplicate_groups (
    id TEXT PRIMARY KEY,
    scan_job_id TEXT NOT NULL REFERENCES duplicate_scan_jobs(id) ON DELETE CASCADE,
    content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    is_photo INTEGER NOT NULL DEFAULT 0,
    file_count INTEGER NOT NULL,
    reclaimable_bytes INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    selected_original_key TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_duplicate_groups_scan
    ON duplicate_groups(scan_job_id, status, reclaimable_bytes DESC);

CREATE TABLE IF NOT EXISTS duplicate_files (
    group_id TEXT NOT NULL REFERENCES duplicate_groups(id) ON DELETE CASCADE,
    file_key TEXT NOT NULL,
    device_id TEXT NOT NULL,
    root_id TEXT,
    root_name TEXT,
    relative_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    modified_at_ms INTEGER,
    is_local INTEGER NOT NULL,
    PRIMARY KEY(group_id, file_key)
);

CREATE TABLE IF NOT EXISTS duplicate_cleanup_actions (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES duplicate_groups(id) ON DELETE CASCADE,
    original_file_key TEXT NOT NULL,
    removed_file_key TEXT NOT NULL,
    trash_record_id TEXT,
    status TEXT NOT NULL,
    failure_reason TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_duplicate_cleanup_group
    ON duplicate_cleanup_actions(group_id, created_at_ms DESC);

CREATE TABLE IF NOT EXISTS media_thumbnails (
    cache_key TEXT PRIMARY KEY,
    root_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    quality INTEGER NOT NULL,
    cache_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS media_preview_cache (
    cache_key TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    requested_width INTEGER NOT NULL,
    requested_height INTEGER NOT NULL,
    cache_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS media_cache_jobs (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    request_type TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS media_cache_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT,
    file_id TEXT NOT NULL,
    error_code TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS media_sessions (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    peer_device_id TEXT NOT NULL,
    state TEXT NOT NULL,
    bytes_received INTEGER NOT NULL DEFAULT 0,
    started_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    closed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS media_ranges (
    session_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    offset_bytes INTEGER NOT NULL,
    length_bytes INTEGER NOT NULL,
    checksum INTEGER,
    state TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER,
    PRIMARY KEY(session_id, sequence)
);

CREATE TABLE IF NOT EXISTS media_play_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    position_ms INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    played_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS media_cache_entries (
    cache_key TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    local_path TEXT NOT NULL,
    offset_bytes INTEGER NOT NULL,
    length_bytes INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS media_transcode_jobs (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    source_codec TEXT,
    target_codec TEXT NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS video_sessions (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    peer_device_id TEXT NOT NULL,
    mode TEXT NOT NULL,
    quality TEXT NOT NULL,
    state TEXT NOT NULL,
    bytes_received INTEGER NOT NULL DEFAULT 0,
    started_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    closed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS video_segments (
    session_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    segment_name TEXT,
    offset_bytes INTEGER,
    length_bytes INTEGER NOT NULL,
    checksum INTEGER,
    state TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER,
    PRIMARY KEY(session_id, sequence)
);

CREATE TABLE IF NOT EXISTS video_play_history (
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    position_ms INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    audio_track INTEGER,
    subtitle_track TEXT,
    played_at_ms INTEGER NOT NULL,
    PRIMARY KEY(file_id, file_version)
);

CREATE TABLE IF NOT EXISTS video_cache_entries (
    cache_key TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    session_id TEXT,
    local_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_video_cache_access ON video_cache_entries(last_accessed_at_ms);

CREATE TABLE IF NOT EXISTS video_transcode_jobs (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    source_codec TEXT,
    target_codec TEXT NOT NULL,
    quality TEXT NOT NULL,
    hardware_encoder TEXT,
    max_threads INTEGER NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS document_previews (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    source_format TEXT NOT NULL,
    preview_kind TEXT NOT NULL,
    page_count INTEGER,
    sheet_names_json TEXT,
    status TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS document_preview_pages (
    preview_id TEXT NOT NULL,
    page_number INTEGER NOT NULL,
    cache_path TEXT,
    width INTEGER,
    height INTEGER,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    last_accessed_at_ms INTEGER NOT NULL,
    PRIMARY KEY(preview_id, page_number)
);

CREATE TABLE IF NOT EXISTS document_conversion_jobs (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    converter TEXT NOT NULL,
    source_format TEXT NOT NULL,
    target_format TEXT NOT NULL,
    progress REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    process_id INTEGER,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS document_cache_entries (
    cache_key TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    local_path TEXT,
    offset_bytes INTEGER,
    length_bytes INTEGER,
    size_bytes INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_document_cache_access ON document_cache_entries(last_accessed_at_ms);

CREATE TABLE IF NOT EXISTS document_conversion_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT,
    file_id TEXT NOT NULL,
    converter TEXT,
    error_code TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS text_edit_sessions (
    id TEXT PRIMARY KEY,
    peer_device_id TEXT NOT NULL,
    root_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    file_version TEXT NOT NULL,
    encoding TEXT NOT NULL,
    mode TEXT NOT NULL,
    opened_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    closed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS text_drafts (
    id TEXT PRIMARY KEY,
    peer_device_id TEXT NOT NULL,
    root_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    base_version TEXT NOT NULL,
    encoding TEXT NOT NULL,
    content TEXT NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 1,
    updated_at_ms INTEGER NOT NULL,
    UNIQUE(peer_device_id, root_id, file_id)
);

CREATE TABLE IF NOT EXISTS text_save_jobs (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    base_version TEXT NOT NULL,
    new_version TEXT,
    status TEXT NOT NULL,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS text_conflicts (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    base_version TEXT NOT NULL,
    current_version TEXT NOT NULL,
    draft_hash TEXT,
    resolution TEXT,
    status TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    resolved_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS external_edit_sessions (
    id TEXT PRIMARY KEY,
    peer_device_id TEXT NOT NULL,
    root_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    base_version TEXT NOT NULL,
    local_path TEXT NOT NULL,
    baseline_hash TEXT NOT NULL,
    current_hash TEXT NOT NULL,
    state TEXT NOT NULL,
    read_only INTEGER NOT NULL DEFAULT 0,
    encrypted INTEGER NOT NULL DEFAULT 0,
    opened_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER,
    completed_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_external_edit_sessions_recovery
    ON external_edit_sessions(state, updated_at_ms DESC);

CREATE TABLE IF NOT EXISTS external_edit_files (
    session_id TEXT PRIMARY KEY REFERENCES external_edit_sessions(id) ON DELETE CASCADE,
    size_bytes INTEGER NOT NULL,
    modified_at_ms INTEGER NOT NULL,
    stable_since_ms INTEGER,
    lock_state TEXT NOT NULL DEFAULT 'unknown',
    last_checked_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS external_edit_uploads (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES external_edit_sessions(id) ON DELETE CASCADE,
    base_version TEXT NOT NULL,
    uploaded_version TEXT,
    status TEXT NOT NULL,
    bytes_total INTEGER NOT NULL,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_external_edit_uploads_pending ON external_edit_uploads(status, created_at_ms);

CREATE TABLE IF NOT EXISTS external_edit_conflicts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES external_edit_sessions(id) ON DELETE CASCADE,
    base_version TEXT NOT NULL,
    remote_version TEXT NOT NULL,
    local_hash TEXT NOT NULL,
    resolution TEXT,
    status TEXT NOT NULL DEFAULT 'unresolved',
    created_at_ms INTEGER NOT NULL,
    resolved_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS cache_cleanup_jobs (
    id TEXT PRIMARY KEY,
    cache_kind TEXT NOT NULL,
    target_path TEXT NOT NULL,
    not_before_ms INTEGER NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS ignore_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id TEXT REFERENCES sync_roots(id) ON DELETE CASCADE,
    pattern TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    UNIQUE(root_id, pattern)
);

CREATE TABLE IF NOT EXISTS sync_root_settings (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    share_enabled INTEGER NOT NULL DEFAULT 0,
    default_share_role TEXT NOT NULL DEFAULT 'edit',
    sync_all_devices INTEGER NOT NULL DEFAULT 1,
    wifi_only INTEGER NOT NULL DEFAULT 0,
    allow_metered INTEGER NOT NULL DEFAULT 1,
    speed_limit_bps INTEGER,
    versioning_enabled INTEGER NOT NULL DEFAULT 1,
    version_retention_days INTEGER NOT NULL DEFAULT 7,
    version_max_entries INTEGER NOT NULL DEFAULT 3,
    version_max_storage_bytes INTEGER NOT NULL DEFAULT 536870912,
    version_storage_kind TEXT NOT NULL DEFAULT 'local',
    version_storage_path TEXT,
    version_storage_device_id TEXT,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_root_devices (
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    PRIMARY KEY(root_id, device_id)
);

CREATE TABLE IF NOT EXISTS network_policy_settings (
    scope_type TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    upload_limit_bps INTEGER,
    download_limit_bps INTEGER,
    wifi_only INTEGER NOT NULL DEFAULT 0,
    excluded_networks_json TEXT NOT NULL DEFAULT '[]',
    minimum_battery_percent INTEGER NOT NULL DEFAULT 15,
    pause_on_battery INTEGER NOT NULL DEFAULT 0,
    schedule_enabled INTEGER NOT NULL DEFAULT 0,
    default_schedule_action TEXT NOT NULL DEFAULT 'allow',
    globally_paused INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'local',
    revision INTEGER NOT NULL DEFAULT 1,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(scope_type, scope_id)
);

CREATE TABLE IF NOT EXISTS network_schedule_windows (
    id TEXT PRIMARY KEY,
    scope_type TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    days_json TEXT NOT NULL,
    start_minute INTEGER NOT NULL,
    end_minute INTEGER NOT NULL,
    allow_sync INTEGER NOT NULL,
    upload_limit_bps INTEGER,
    download_limit_bps INTEGER,
    priority INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_network_schedule_scope
    ON network_schedule_windows(scope_type, scope_id, priority);

CREATE TABLE IF NOT EXISTS network_runtime_state (
    device_id TEXT PRIMARY KEY,
    network_type TEXT NOT NULL DEFAULT 'unknown',
    network_name TEXT,
    metered INTEGER NOT NULL DEFAULT 0,
    battery_percent INTEGER,
    charging INTEGER,
    timezone_offset_minutes INTEGER NOT NULL DEFAULT 0,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS selective_sync_rules (
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    directory_item_id TEXT NOT NULL,
    relative_path_snapshot TEXT NOT NULL,
    mode TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(root_id, device_id, directory_item_id),
    CHECK(mode IN ('included', 'online_only', 'excluded'))
);
CREATE INDEX IF NOT EXISTS idx_selective_sync_rules_device
    ON selective_sync_rules(root_id, device_id, relative_path_snapshot);

CREATE TABLE IF NOT EXISTS selective_sync_jobs (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    status TEXT NOT NULL,
    requested_count INTEGER NOT NULL,
    processed_count INTEGER NOT NULL DEFAULT 0,
    reclaimed_bytes INTEGER NOT NULL DEFAULT 0,
    remove_local INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_selective_sync_jobs_recovery ON selective_sync_jobs(status, created_at_ms);

CREATE TABLE IF NOT EXISTS watcher_policies (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    debounce_ms INTEGER NOT NULL DEFAULT 500,
    retry_base_ms INTEGER NOT NULL DEFAULT 500,
    retry_max_attempts INTEGER NOT NULL DEFAULT 8,
    periodic_rescan_ms INTEGER NOT NULL DEFAULT 900000,
    mass_delete_count INTEGER NOT NULL DEFAULT 100,
    mass_delete_percent INTEGER NOT NULL DEFAULT 20,
    auto_pause_mass_delete INTEGER NOT NULL DEFAULT 1,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS watcher_state (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'stopped',
    session_id TEXT,
    started_at_ms INTEGER,
    heartbeat_at_ms INTEGER,
    last_event_at_ms INTEGER,
    last_reconcile_at_ms INTEGER,
    next_reconcile_at_ms INTEGER,
    mass_delete_paused INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);

CREATE TABLE IF NOT EXISTS file_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    event_kind TEXT NOT NULL,
    old_relative_path TEXT,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    entity_kind TEXT NOT NULL,
    source TEXT NOT NULL,
    raw_kind TEXT NOT NULL,
    merged_count INTEGER NOT NULL DEFAULT 1,
    observed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_events_root_observed ON file_events(root_id, observed_at_ms DESC);

CREATE TABLE IF NOT EXISTS change_batches (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    event_count INTEGER NOT NULL,
    delete_count INTEGER NOT NULL,
    is_mass_change INTEGER NOT NULL DEFAULT 0,
    mass_delete_paused INTEGER NOT NULL DEFAULT 0,
    observed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_change_batches_root_observed ON change_batches(root_id, observed_at_ms DESC);

CREATE TABLE IF NOT EXISTS sync_operations (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    operation_kind TEXT NOT NULL,
    old_relative_path TEXT,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    entity_kind TEXT NOT NULL,
    source TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT 'prepare',
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    last_error TEXT,
    merged_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_operations_due
    ON sync_operations(root_id, status, stage, next_attempt_at_ms);
CREATE INDEX IF NOT EXISTS idx_sync_operations_path ON sync_operations(root_id, path_key, status);

CREATE TABLE IF NOT EXISTS deletion_tombstones (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    entity_kind TEXT NOT NULL,
    source TEXT NOT NULL,
    operation_id TEXT NOT NULL REFERENCES sync_operations(id) ON DELETE CASCADE,
    deleted_at_ms INTEGER NOT NULL,
    acknowledged_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tombstones_root_pending ON deletion_tombstones(root_id, acknowledged_at_ms);

CREATE TABLE IF NOT EXISTS engine_change_markers (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    path_key TEXT NOT NULL,
    expected_kind TEXT NOT NULL,
    operation_id TEXT,
    expires_at_ms INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS peer_connections (
    id TEXT PRIMARY KEY,
    remote_device_id TEXT NOT NULL,
    transport_kind TEXT NOT NULL,
    selected_method TEXT NOT NULL DEFAULT 'unknown',
    status TEXT NOT NULL,
    signaling_connection_id TEXT,
    last_connected_at_ms INTEGER,
    last_disconnected_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_peer_connections_remote_status ON peer_connections(remote_device_id, status);

CREATE TABLE IF NOT EXISTS transfer_jobs (
    id TEXT PRIMARY KEY,
    direction TEXT NOT NULL,
    peer_device_id TEXT NOT NULL,
    peer_connection_id TEXT REFERENCES peer_connections(id),
    source_path TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    temp_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    chunk_size INTEGER NOT NULL,
    total_chunks INTEGER NOT NULL,
    completed_chunks INTEGER NOT NULL DEFAULT 0,
    transferred_bytes INTEGER NOT NULL DEFAULT 0,
    file_checksum TEXT NOT NULL,
    status TEXT NOT NULL,
    collision_policy TEXT NOT NULL,
    max_parallel_chunks INTEGER NOT NULL,
    speed_limit_bps INTEGER,
    retry_limit INTEGER NOT NULL DEFAULT 5,
    started_at_ms INTEGER,
    updated_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER,
    last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_transfer_jobs_status_updated ON transfer_jobs(status, updated_at_ms);

CREATE TABLE IF NOT EXISTS transfer_chunks (
    job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    offset_bytes INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    checksum TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    completed_at_ms INTEGER,
    last_error TEXT,
    PRIMARY KEY(job_id, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_transfer_chunks_pending ON transfer_chunks(job_id, status, chunk_index);

CREATE TABLE IF NOT EXISTS transfer_sessions (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,
    peer_connection_id TEXT REFERENCES peer_connections(id),
    transport_kind TEXT NOT NULL,
    status TEXT NOT NULL,
    resume_token TEXT NOT NULL,
    last_acknowledged_chunk INTEGER,
    connected_at_ms INTEGER,
    disconnected_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfer_sessions_job_updated ON transfer_sessions(job_id, updated_at_ms DESC);

CREATE TABLE IF NOT EXISTS transfer_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,
    chunk_index INTEGER,
    error_code TEXT NOT NULL,
    message TEXT NOT NULL,
    retryable INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_collections (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    collection_id TEXT NOT NULL,
    local_device_id TEXT NOT NULL,
    local_origin_sequence INTEGER NOT NULL DEFAULT 0,
    configured_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    UNIQUE(collection_id, local_device_id)
);

CREATE TABLE IF NOT EXISTS sync_entries (
    item_id TEXT PRIMARY KEY,
    collection_id TEXT NOT NULL,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    entity_kind TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    path_key TEXT NOT NULL,
    version INTEGER NOT NULL,
    content_hash TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    modified_by_device_id TEXT NOT NULL,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    content_available INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_entries_live_path
    ON sync_entries(root_id, path_key) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_sync_entries_item_version ON sync_entries(item_id, version);

CREATE TABLE IF NOT EXISTS sync_change_log (
    journal_sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    collection_id TEXT NOT NULL,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    origin_device_id TEXT NOT NULL,
    origin_sequence INTEGER NOT NULL,
    item_id TEXT NOT NULL,
    operation_kind TEXT NOT NULL,
    entity_kind TEXT NOT NULL,
    base_version INTEGER NOT NULL,
    version INTEGER NOT NULL,
    old_relative_path TEXT,
    relative_path TEXT NOT NULL,
    content_hash TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    source_device_ids_json TEXT NOT NULL DEFAULT '[]',
    created_at_ms INTEGER NOT NULL,
    applied_at_ms INTEGER NOT NULL,
    UNIQUE(collection_id, origin_device_id, origin_sequence)
);
CREATE INDEX IF NOT EXISTS idx_sync_change_log_outgoing ON sync_change_log(root_id, journal_sequence);

CREATE TABLE IF NOT EXISTS sync_peer_cursors (
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    peer_device_id TEXT NOT NULL,
    outgoing_acked_sequence INTEGER NOT NULL DEFAULT 0,
    last_received_at_ms INTEGER,
    last_acknowledged_at_ms INTEGER,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(root_id, peer_device_id)
);

CREATE TABLE IF NOT EXISTS sync_content_requests (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    source_item_id TEXT,
    version INTEGER NOT NULL,
    relative_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    preferred_source_device_id TEXT NOT NULL,
    request_kind TEXT NOT NULL DEFAULT 'canonical',
    conflict_id TEXT,
    status TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    UNIQUE(root_id, item_id, version)
);
CREATE INDEX IF NOT EXISTS idx_sync_content_requests_pending
    ON sync_content_requests(root_id, status, created_at_ms);

CREATE TABLE IF NOT EXISTS sync_content_replicas (
    item_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    device_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    last_seen_at_ms INTEGER NOT NULL,
    PRIMARY KEY(item_id, version, device_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_content_replicas_available
    ON sync_content_replicas(item_id, version, status, last_seen_at_ms DESC);

CREATE TABLE IF NOT EXISTS sync_conflicts (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    local_version INTEGER NOT NULL,
    remote_version INTEGER NOT NULL,
    remote_event_id TEXT NOT NULL,
    reason TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'unresolved',
    local_relative_path TEXT,
    conflict_copy_relative_path TEXT,
    local_content_hash TEXT,
    remote_content_hash TEXT,
    local_device_id TEXT,
    remote_device_id TEXT,
    copy_status TEXT NOT NULL DEFAULT 'not_required',
    resolution TEXT,
    resolution_event_id TEXT,
    resolved_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS sync_conflict_resolutions (
    id TEXT PRIMARY KEY,
    conflict_id TEXT NOT NULL REFERENCES sync_conflicts(id) ON DELETE CASCADE,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    resolution TEXT NOT NULL,
    resolved_by_device_id TEXT NOT NULL,
    canonical_item_id TEXT NOT NULL,
    canonical_version INTEGER NOT NULL,
    canonical_content_hash TEXT,
    kept_copy_item_id TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_conflict_resolutions_conflict
    ON sync_conflict_resolutions(conflict_id, created_at_ms);

CREATE TABLE IF NOT EXISTS sync_trash_records (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    original_relative_path TEXT NOT NULL,
    trash_path TEXT,
    moved_at_ms INTEGER NOT NULL,
    status TEXT NOT NULL,
    entity_kind TEXT NOT NULL DEFAULT 'file',
    deleted_by_device_id TEXT,
    expires_at_ms INTEGER,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT,
    deletion_batch_id TEXT,
    deletion_source TEXT NOT NULL DEFAULT 'sync',
    restored_relative_path TEXT,
    restored_at_ms INTEGER,
    purged_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS trash_policies (
    root_id TEXT PRIMARY KEY REFERENCES sync_roots(id) ON DELETE CASCADE,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS trash_events (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    trash_record_id TEXT REFERENCES sync_trash_records(id) ON DELETE SET NULL,
    action TEXT NOT NULL,
    actor_device_id TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_versions (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES sync_roots(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    relative_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    snapshot_path TEXT NOT NULL,
    modified_device_id TEXT,
    storage_device_id TEXT,
    storage_kind TEXT NOT NULL DEFAULT 'local',
    created_at_ms INTEGER NOT NULL,
    restored_at_ms INTEGER,
    UNIQUE(root_id, item_id, version)
);
CREATE INDEX IF NOT EXISTS idx_file_versions_root_created ON file_versions(root_id, created_at_ms DESC);

CREATE TABLE IF NOT EXISTS engine_settings (
    setting_key TEXT PRIMARY KEY,
    setting_value TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
)sql";
    // The view points at a string literal with static storage, so callers may keep it for the
    // whole run.
    return script;
}

// The partial unique indexes allow any number of rows whose key column is NULL but reject a second
// row with the same non-NULL key. For example, two local_files rows in one root may both lack
// sync_item_id, but they may not share one. The index on sync_conflicts(root_id, remote_event_id)
// makes a second conflict for the same remote event in a root fail on insert. Running this script
// before the column migration fails on the first index that names an appended column.
std::string_view late_index_script() {
    static constexpr std::string_view script = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_local_files_sync_item
    ON local_files(root_id, sync_item_id) WHERE sync_item_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_local_files_size_hash
    ON local_files(size_bytes, blake3_hash) WHERE deleted_at_ms IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_local_directories_sync_item
    ON local_directories(root_id, sync_item_id) WHERE sync_item_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_operations_captured_event
    ON sync_operations(captured_event_id) WHERE captured_event_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_conflicts_remote_event ON sync_conflicts(root_id, remote_event_id);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_status ON sync_conflicts(root_id, status, created_at_ms DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_content_requests_conflict
    ON sync_content_requests(conflict_id) WHERE conflict_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_trash_records_active ON sync_trash_records(root_id, status, moved_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_trash_records_expiry ON sync_trash_records(root_id, status, expires_at_ms);
CREATE INDEX IF NOT EXISTS idx_trash_records_batch ON sync_trash_records(root_id, deletion_batch_id, status);
CREATE INDEX IF NOT EXISTS idx_trash_events_root_created ON trash_events(root_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sync_change_log_item ON sync_change_log(root_id, item_id, version);
CREATE INDEX IF NOT EXISTS idx_sync_change_log_folder_moves ON sync_change_log(root_id, old_relative_path)
    WHERE operation_kind = 'move' AND entity_kind = 'directory';
)sql";
    // The view has static storage, like the one schema_script returns.
    return script;
}

}  // namespace pelmar::database
