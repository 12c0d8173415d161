/*
 * Writes one `local_files` row through a single upsert whose 16 parameters carry both values and
 * switches. ?11 decides whether the scan mark is replaced. ?15 decides whether the item link
 * columns are replaced. ?16 decides whether the creation time comes from the modification time.
 * `upsert_file` releases the item id from other rows before running the upsert.
 */
#include "engine/scan/local_index.h"

#include "engine/support/paths.h"
#include "engine/scan/scanner_mime.h"

namespace pelmar::local_index {

// The DO UPDATE branch reads ?6, ?9, ?11, ?15 and ?16 directly instead of `excluded`, because
// those are switches or nullable marks. Every write clears `deleted_at_ms`, so a file seen again
// revives its row. Example: an existing row links item A and the file has no link; ?15 is false,
// so the row keeps A and its version.
const std::string_view upsert_file_sql =
    "INSERT INTO local_files (root_id, relative_path, path_key, size_bytes, modified_at_ms, created_at_ms, "
    "mime_type, blake3_hash, is_hidden, last_seen_job_id, deleted_at_ms, sync_item_id, version, "
    "modified_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?16 THEN ?5 ELSE ?6 END, ?7, ?8, "
    "COALESCE(?9, 0), ?10, NULL, "
    "?12, COALESCE(?13, 0), ?14) "
    "ON CONFLICT(root_id, path_key) DO UPDATE SET relative_path = excluded.relative_path, "
    "size_bytes = excluded.size_bytes, modified_at_ms = excluded.modified_at_ms, "
    "created_at_ms = CASE WHEN ?16 THEN local_files.created_at_ms ELSE ?6 END, mime_type = "
    "excluded.mime_type, "
    "blake3_hash = excluded.blake3_hash, is_hidden = COALESCE(?9, local_files.is_hidden), "
    "last_seen_job_id = CASE WHEN ?11 THEN excluded.last_seen_job_id ELSE local_files.last_seen_job_id END, "
    "deleted_at_ms = NULL, "
    "sync_item_id = CASE WHEN ?15 THEN excluded.sync_item_id ELSE local_files.sync_item_id END, "
    "version = CASE WHEN ?15 THEN excluded.version ELSE local_files.version END, "
    "modified_by_device_id = CASE WHEN ?15 THEN excluded.modified_by_device_id "
    "ELSE local_files.modified_by_device_id END";

// Derives the path key and media type from the relative path, for callers that have not already
// computed them.
void bind_file(database::Statement& statement, const LocalFile& file) {
    bind_file(statement, file, paths::path_key(file.relative_path),
              scanner::mime_type_for(file.relative_path));
}

void bind_file(database::Statement& statement, const LocalFile& file, std::string_view path_key,
               std::string_view mime_type) {
    // Without a link, ?12 to ?14 bind NULL and a new row gets version 0 through COALESCE.
    statement.bind(1, file.root_id)
        .bind(2, file.relative_path)
        .bind(3, path_key)
        .bind(4, file.size_bytes)
        .bind(5, file.modified_at_ms)
        .bind(6, file.created_at_ms)
        .bind(7, mime_type)
        .bind(8, file.blake3_hash)
        .bind(9, file.hidden)
        .bind(10, file.seen_by)
        .bind(11, file.claim_for_scan)
        .bind(12, file.link ? file.link->item_id : std::nullopt)
        .bind(13, file.link ? std::optional(file.link->version) : std::nullopt)
        .bind(14, file.link ? file.link->modified_by_device_id : std::nullopt)
        .bind(15, file.link.has_value())
        .bind(16, file.created_from_modified);
}

void upsert_file(database::Connection& connection, const LocalFile& file) {
    // With a link but no item id, this step is skipped. The upsert then sets the row's
    // `sync_item_id` to NULL.
    if (file.link && file.link->item_id) {
        // The item id is unique per root: the row of its old path gives it up first.
        connection
            .prepare(
                "UPDATE local_files SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 AND "
                "path_key <> ?3")
            .bind(1, file.root_id)
            .bind(2, *file.link->item_id)
            .bind(3, paths::path_key(file.relative_path))
            .run();
    }
    // Prepared afresh on every call; callers writing many rows keep `upsert_file_sql` prepared
    // themselves.
    auto upsert = connection.prepare(upsert_file_sql);
    bind_file(upsert, file);
    upsert.run();
}

}  // namespace pelmar::local_index
