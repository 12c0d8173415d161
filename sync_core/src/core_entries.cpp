// The replication rows: entries, content requests, replicas, and the order of an item's events.
#include "core.h"
#include "paths.h"

namespace pelmar::sync_core {

namespace {

constexpr std::string_view entry_columns =
    "item_id, entity_kind, relative_path, version, content_hash, size_bytes, modified_by_device_id, "
    "is_deleted, "
    "content_available";

EntryRow read_entry(const database::Statement& row) {
    return EntryRow{row.text(0),  row.text(1), row.text(2),       row.int64(3),     row.optional_text(4),
                    row.int64(5), row.text(6), row.int64(7) != 0, row.int64(8) != 0};
}

constexpr std::string_view request_columns =
    "id, item_id, version, relative_path, content_hash, size_bytes, preferred_source_device_id, "
    "request_kind, "
    "conflict_id, status, created_at_ms";

RequestRow read_request(const database::Statement& row) {
    return RequestRow{row.text(0), row.text(1), row.int64(2),         row.text(3), row.text(4),  row.int64(5),
                      row.text(6), row.text(7), row.optional_text(8), row.text(9), row.int64(10)};
}

}  // namespace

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

bool entry_on_disk(const Root& root, const EntryRow& entry) {
    return !entry.deleted && entry.entity == "file" && regular_file(root.path / entry.path).has_value();
}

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
    return Rank{entry.version, rank.value_or(entry.deleted ? 1 : 2), entry.origin};
}

Rank request_rank(database::Connection& db, std::string_view root_id, const RequestRow& request) {
    const auto rank = logged_rank(db, root_id, request.item_id, request.version, request.preferred_source);
    return Rank{request.version, rank.value_or(2), request.preferred_source};
}

std::int64_t max_journal_sequence(database::Connection& db, std::string_view root_id) {
    auto query =
        db.prepare("SELECT COALESCE(MAX(journal_sequence), 0) FROM sync_change_log WHERE root_id = ?1");
    query.bind(1, root_id);
    query.step();
    return query.int64(0);
}

}  // namespace pelmar::sync_core
