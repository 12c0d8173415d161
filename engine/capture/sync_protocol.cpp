// The rows of replication that this host's change-log capture and the sync core library both write: the
// journal event, the item's entry and its content replicas, so that the two never disagree on a row.
#include "engine/capture/sync_protocol.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "engine/support/paths.h"
#include "engine/index/typed_row.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_protocol {

namespace fs = std::filesystem;

// item_id is the conflict key. collection_id, root_id and created_at_ms are written only on first
// insert, and an update leaves them as they were.
void upsert_entry(database::Connection& connection, const EntryRecord& entry) {
    // ?13 fills both timestamps on insert; on conflict only updated_at_ms takes the new value.
    const std::int64_t now = database::now_ms();
    // path_key is derived from relative_path here instead of being read from the record, so the
    // stored key always follows the stored path.
    connection
        .prepare(
            "INSERT INTO sync_entries (item_id, collection_id, root_id, entity_kind, relative_path, "
            "path_key, "
            "version, content_hash, size_bytes, modified_by_device_id, is_deleted, content_available, "
            "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?13) "
            "ON CONFLICT(item_id) DO UPDATE SET entity_kind = excluded.entity_kind, "
            "relative_path = excluded.relative_path, path_key = excluded.path_key, version = "
            "excluded.version, "
            "content_hash = excluded.content_hash, size_bytes = excluded.size_bytes, "
            "modified_by_device_id = excluded.modified_by_device_id, is_deleted = excluded.is_deleted, "
            "content_available = excluded.content_available, updated_at_ms = excluded.updated_at_ms")
        .bind(1, entry.item_id)
        .bind(2, entry.collection_id)
        .bind(3, entry.root_id)
        .bind(4, entry.entity_kind)
        .bind(5, entry.relative_path)
        .bind(6, paths::path_key(entry.relative_path))
        .bind(7, entry.version)
        .bind(8, entry.content_hash)
        .bind(9, entry.size_bytes)
        .bind(10, entry.modified_by_device_id)
        .bind(11, entry.is_deleted)
        .bind(12, entry.content_available)
        .bind(13, now)
        .run();
}

// Copies the entry exactly as written. modified_by_device_id serves as both the origin and the
// source device, and every call gets a fresh event id.
ChangeLogEvent local_change_event(const EntryRecord& written, std::string operation_kind,
                                  std::uint64_t base_version, std::optional<std::string> old_relative_path) {
    ChangeLogEvent event;
    event.event_id = uuid::new_v4();
    event.collection_id = written.collection_id;
    event.root_id = written.root_id;
    event.origin_device_id = written.modified_by_device_id;
    event.item_id = written.item_id;
    event.operation_kind = std::move(operation_kind);
    event.entity_kind = written.entity_kind;
    event.base_version = base_version;
    event.version = static_cast<std::uint64_t>(written.version);
    event.old_relative_path = std::move(old_relative_path);
    event.relative_path = written.relative_path;
    event.content_hash = written.content_hash;
    event.size_bytes = static_cast<std::uint64_t>(written.size_bytes);
    event.source_device_id = written.modified_by_device_id;
    return event;
}

void upsert_replica(database::Connection& connection, const std::string& item_id, std::int64_t version,
                    const std::string& device_id, const std::string& content_hash, Replica state) {
    // Key is (item_id, version, device_id). An available state inserts or overwrites to
    // 'available'. A candidate is inserted only when no row exists, so it never replaces an
    // existing replica row.
    const bool available = state == Replica::available;
    connection
        .prepare(std::string("INSERT INTO sync_content_replicas (item_id, version, device_id, content_hash, "
                             "status, last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                             "ON CONFLICT(item_id, version, device_id) ") +
                 (available ? "DO UPDATE SET content_hash = excluded.content_hash, status = 'available', "
                              "last_seen_at_ms = excluded.last_seen_at_ms"
                            : "DO NOTHING"))
        .bind(1, item_id)
        .bind(2, version)
        .bind(3, device_id)
        .bind(4, content_hash)
        .bind(5, available ? "available" : "candidate")
        .bind(6, database::now_ms())
        .run();
}

// The collection's counter is bumped first and then read back, so the event gets the new number.
// For example, if local_origin_sequence was 41, the row is written with 42.
void append_change_log(database::Connection& connection, const ChangeLogEvent& event) {
    connection
        .prepare(
            "UPDATE sync_collections SET local_origin_sequence = local_origin_sequence + 1, updated_at_ms = "
            "?1 "
            "WHERE root_id = ?2")
        .bind(1, database::now_ms())
        .bind(2, event.root_id)
        .run();

    const database::TypedColumns columns{"local_origin_sequence"};
    auto read =
        connection.prepare("SELECT " + columns.select_list() + " FROM sync_collections WHERE root_id = ?1");
    read.bind(1, event.root_id);
    // A root without a collection row makes the UPDATE above touch nothing, and this step finds no
    // row, so it throws.
    if (!read.step()) {
        throw database::Error(SQLITE_ERROR, "the root has no sync collection");
    }
    const auto origin_sequence = columns.integer<std::uint64_t>(read, 0);

    // Builds a one-element JSON array, dumped compactly; the replace handler substitutes invalid
    // UTF-8 instead of throwing during the dump.
    const std::string source_device_ids = nlohmann::json::array({event.source_device_id})
                                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The same now fills created_at_ms and applied_at_ms through ?16.
    const std::int64_t now = database::now_ms();
    // Unsigned fields pass through to_stored_integer with their column name before binding.
    connection
        .prepare(
            "INSERT INTO sync_change_log (event_id, collection_id, root_id, origin_device_id, "
            "origin_sequence, item_id, "
            "operation_kind, entity_kind, base_version, version, old_relative_path, relative_path, "
            "content_hash, "
            "size_bytes, source_device_ids_json, created_at_ms, applied_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16)")
        .bind(1, event.event_id)
        .bind(2, event.collection_id)
        .bind(3, event.root_id)
        .bind(4, event.origin_device_id)
        .bind(5, database::to_stored_integer(origin_sequence, "origin_sequence"))
        .bind(6, event.item_id)
        .bind(7, event.operation_kind)
        .bind(8, event.entity_kind)
        .bind(9, database::to_stored_integer(event.base_version, "base_version"))
        .bind(10, database::to_stored_integer(event.version, "version"))
        .bind(11, event.old_relative_path)
        .bind(12, event.relative_path)
        .bind(13, event.content_hash)
        .bind(14, database::to_stored_integer(event.size_bytes, "size_bytes"))
        .bind(15, source_device_ids)
        .bind(16, now)
        .run();
}

// ---------------------------------------------------------------------------------------------------
// Path checks

fs::path validate_transfer_target(const fs::path& root, std::string_view relative_path) {
    // The path is first checked against the portable name rules; an InvalidPath is rethrown as a
    // SyncEngineError with the same text.
    std::string validated;
    try {
        validated = paths::checked_relative_path(relative_path, paths::NameRules::portable);
    } catch (const paths::InvalidPath& error) {
        throw SyncEngineError::message(error.what());
    }
    // The path is walked one segment at a time. For example, a/b/c checks root/a, then root/a/b,
    // then root/a/b/c.
    fs::path path = root;
    for (const auto segment : paths::split(validated)) {
        path /= segment;
        std::error_code error;
        // Segments that do not exist, or whose status cannot be read, are skipped, so the target
        // may still be created.
        if (!fs::exists(fs::status(path, error))) {
            continue;
        }
        // symlink_status does not follow the link, so a segment that is a link is rejected even
        // when it points to a real directory.
        const auto entry = fs::symlink_status(path, error);
        if (!error && fs::is_symlink(entry)) {
            throw SyncEngineError::message("symbolic links are not valid transfer targets");
        }
    }
    // The joined path is returned whether or not it exists yet.
    return path;
}

}  // namespace pelmar::sync_protocol
