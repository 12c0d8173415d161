// The replication rows: entries, content requests, replicas, and the order of an item's events.
#include "core.h"
#include "engine/support/paths.h"
#include "engine/capture/sync_protocol.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {

namespace {

// The column order must match the indices read_entry uses, from 0 (item id) through 8 (content
// availability).
constexpr std::string_view entry_columns =
    "item_id, entity_kind, relative_path, version, content_hash, size_bytes, modified_by_device_id, "
    "is_deleted, "
    "content_available";

// content_hash may be NULL. is_deleted and content_available are stored as integers, and any
// nonzero value reads as true.
EntryRow read_entry(const database::Statement& row) {
    return EntryRow{row.text(0),  row.text(1), row.text(2),       row.int64(3),     row.optional_text(4),
                    row.int64(5), row.text(6), row.int64(7) != 0, row.int64(8) != 0};
}

// Eleven columns in RequestRow order; only conflict_id, column 8, is read as possibly NULL.
constexpr std::string_view request_columns =
    "id, item_id, version, relative_path, content_hash, size_bytes, preferred_source_device_id, "
    "request_kind, "
    "conflict_id, status, created_at_ms";

RequestRow read_request(const database::Statement& row) {
    return RequestRow{row.text(0), row.text(1), row.int64(2),         row.text(3), row.text(4),  row.int64(5),
                      row.text(6), row.text(7), row.optional_text(8), row.text(9), row.int64(10)};
}

}  // namespace

// Looks up by item id and, unlike live_entry_at, returns deleted entries too.
std::optional<EntryRow> entry_by_item(database::Connection& db, std::string_view root_id,
                                      std::string_view item_id) {
    auto query = db.prepare("SELECT " + std::string(entry_columns) +
                            " FROM sync_entries WHERE root_id = ?1 AND item_id = ?2");
    query.bind(1, root_id).bind(2, item_id);
    return query.step() ? std::optional(read_entry(query)) : std::nullopt;
}

std::optional<EntryRow> live_entry_at(database::Connection& db, std::string_view root_id,
                                      std::string_view relative_path) {
    // Matches on the normalized path_key rather than the raw path, skips deleted entries, and
    // returns the first row found.
    auto query = db.prepare("SELECT " + std::string(entry_columns) +
                            " FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND is_deleted = 0");
    query.bind(1, root_id).bind(2, paths::path_key(relative_path));
    return query.step() ? std::optional(read_entry(query)) : std::nullopt;
}

sync_protocol::EntryRecord entry_record(const Collection& collection, std::string_view root_id,
                                        const EntryRow& entry) {
    sync_protocol::EntryRecord record;
    record.item_id = entry.item_id;
    record.collection_id = collection.collection_id;
    record.root_id = std::string(root_id);
    record.entity_kind = entry.entity;
    record.relative_path = entry.path;
    record.version = entry.version;
    record.content_hash = entry.hash;
    record.size_bytes = entry.size;
    record.modified_by_device_id = entry.origin;
    record.is_deleted = entry.deleted;
    record.content_available = entry.available;
    return record;
}

// Writes through the protocol's upsert, so entries written here take the same path as entries from
// the protocol.
void write_entry(database::Connection& db, const Collection& collection, std::string_view root_id,
                 const EntryRow& entry) {
    sync_protocol::upsert_entry(db, entry_record(collection, root_id, entry));
}

// Checks only that a regular file exists at the path of a live file entry; its content is not
// compared.
bool entry_on_disk(const Root& root, const EntryRow& entry) {
    return !entry.deleted && entry.entity == "file" && regular_file(root.path / entry.path).has_value();
}

// Returns false when the file is gone or the entry has no hash. The indexed hash is tried first,
// and the file is hashed in full only when that does not match.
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

// Only canonical requests that are still pending or placing count; when there are several, the
// highest version is returned.
std::optional<RequestRow> pending_request(database::Connection& db, std::string_view root_id,
                                          std::string_view item_id) {
    auto query =
        db.prepare("SELECT " + std::string(request_columns) +
                   " FROM sync_content_requests WHERE root_id = ?1 AND item_id = ?2 AND status IN ('pending', "
                   "'placing') "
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

// Returns true only when a local entry and a pending request both exist and the entry outranks the
// request. In that case a conflict is recorded and every request for the item is deleted.
bool drop_outranked_request(database::Connection& db, const Root& root, const Collection& collection,
                            std::string_view item_id) {
    const auto entry = entry_by_item(db, root.id, item_id);
    const auto request = pending_request(db, root.id, item_id);
    if (!entry || !request || !(entry_rank(db, root.id, *entry) > request_rank(db, root.id, *request))) {
        return false;
    }
    // The two versions met here, so an event later based on either is concurrent, and the local content
    // is copied rather than replaced.
    ConflictRow row;
    row.item_id = std::string(item_id);
    row.local_version = entry->version;
    row.remote_version = request->version;
    // The event id is made locally with a 'local:' prefix and a fresh UUID.
    row.remote_event_id = "local:" + uuid::new_v4();
    row.reason = "local_change_before_content";
    row.local_path = entry->path;
    row.local_hash = entry->hash;
    row.remote_hash = request->hash;
    row.local_device = collection.local_device_id;
    row.remote_device = request->preferred_source;
    row.resolution = "local_wins";
    // copy_status is 'remote' when the hashes differ and 'not_required' when the request would
    // bring the same content.
    row.copy_status = entry->hash != request->hash ? "remote" : "not_required";
    insert_conflict(db, root.id, row);
    delete_requests_of_item(db, root.id, item_id);
    return true;
}

// available maps to Replica::available, and false maps to Replica::candidate.
void upsert_replica(database::Connection& db, const std::string& item, std::int64_t version,
                    const std::string& device, const std::string& hash, bool available) {
    sync_protocol::upsert_replica(
        db, item, version, device, hash,
        available ? sync_protocol::Replica::available : sync_protocol::Replica::candidate);
}

void content_gone_here(database::Connection& db, const Collection& collection, std::string_view root_id,
                       std::string_view item_id) {
    // Marks this device's replica rows for the item as not_stored across every version, then drops
    // the item's content requests in this root.
    db.prepare(
          "UPDATE sync_content_replicas SET status = 'not_stored', last_seen_at_ms = ?1 WHERE item_id = ?2 "
          "AND device_id = ?3")
        .bind(1, database::now_ms())
        .bind(2, item_id)
        .bind(3, collection.local_device_id)
        .run();
    delete_requests_of_item(db, root_id, item_id);
}

// resolve ranks 0 and delete ranks 1; any other operation kind ranks 2.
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
// Takes the newest log row, by journal_sequence, for exactly this item, version and origin;
// returns nullopt when none was logged.
std::optional<int> logged_rank(database::Connection& db, std::string_view root_id, std::string_view item_id,
                               std::int64_t version, std::string_view origin) {
    auto query = db.prepare(
        "SELECT operation_kind FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND "
        "origin_device_id = ?4 ORDER BY journal_sequence DESC LIMIT 1");
    query.bind(1, root_id).bind(2, item_id).bind(3, version).bind(4, origin);
    return query.step() ? std::optional(kind_rank(query.text(0))) : std::nullopt;
}
}  // namespace

Rank entry_rank(database::Connection& db, std::string_view root_id, const EntryRow& entry) {
    const auto rank = logged_rank(db, root_id, entry.item_id, entry.version, entry.origin);
    // With no log row, a deleted entry ranks as a delete (1) and a live one ranks 2.
    return Rank{entry.version, rank.value_or(entry.deleted ? 1 : 2), entry.origin};
}

Rank request_rank(database::Connection& db, std::string_view root_id, const RequestRow& request) {
    const auto rank = logged_rank(db, root_id, request.item_id, request.version, request.preferred_source);
    // With no log row the request ranks 2, and the preferred source device is used as its origin.
    return Rank{request.version, rank.value_or(2), request.preferred_source};
}

std::int64_t max_journal_sequence(database::Connection& db, std::string_view root_id) {
    // COALESCE makes a root with no log rows return 0 instead of NULL.
    auto query =
        db.prepare("SELECT COALESCE(MAX(journal_sequence), 0) FROM sync_change_log WHERE root_id = ?1");
    query.bind(1, root_id);
    query.step();
    return query.int64(0);
}

}  // namespace pelmar::sync_core
