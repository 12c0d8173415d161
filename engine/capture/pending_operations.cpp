/*
 * Folds each captured local event into the sync_operations table. It either inserts a new row for
 * the path or rewrites the newest waiting row of the same root and path key. coalesce_operation
 * looks up that live row, combines the two kinds through merged_kind, and then inserts, updates or
 * deletes the row. For any resulting deletion it also calls record_deletion, and every branch
 * commits the same AtomicWrite. The helpers share the caller's StatementCache.
 * release_paused_operations works on its own and turns blocked rows without an error back into
 * pending rows.
 */
#include "engine/capture/pending_operations.h"

#include <limits>

#include "engine/support/uuid.h"

namespace pelmar::watcher {

namespace {

// Only the id and kind of the live row are needed: the id addresses the UPDATE or DELETE, and the
// kind feeds merged_kind.
struct LiveOperation {
    std::string id;
    std::string kind;
};

std::optional<LiveOperation> find_live_operation(StatementCache& statements, std::string_view root_id,
                                                 std::string_view path_key) {
    // Rows in any status other than pending, retry or blocked are ignored, so an event on such a
    // path starts a new operation. If several waiting rows exist, the newest by created_at_ms
    // wins.
    auto query = statements(
        "SELECT id, operation_kind FROM sync_operations WHERE root_id = ?1 AND path_key = ?2 "
        "AND status IN ('pending', 'retry', 'blocked') ORDER BY created_at_ms DESC LIMIT 1");
    query->bind(1, root_id).bind(2, path_key);
    // No waiting row means nullopt, and the caller inserts a fresh operation.
    if (!query->step()) {
        return std::nullopt;
    }
    return LiveOperation{query->text(0), query->text(1)};
}

// The kind after merging an event of kind `event` into a live operation of kind `live`; none when the
// operation disappears (a path created and removed before anything was captured).
std::optional<std::string> merged_kind(std::string_view live, const std::string& event) {
    // Create followed by delete returns none and the row is removed. Create followed by modify
    // stays create, and create followed by move becomes move.
    if (live == "create") {
        if (event == "delete") {
            return std::nullopt;
        }
        return event == "move" ? "move" : "create";
    }
    if (live == "modify") {
        return event;
    }
    if (live == "delete") {
        // Delete followed by create gives modify, because the path existed before the deletion.
        // Delete followed by delete or move takes the event's kind.
        return event == "create" ? "modify" : event;
    }
    if (live == "move") {
        return event == "delete" ? "delete" : "move";
    }
    // A live kind outside the four known ones is replaced by the event's kind.
    return event;
}

std::string stage_for(std::string_view kind, std::string_view entity) {
    // Deletions and directories have no content to read, so they start in "ready". For example, a
    // file modify goes to "prepare" and a directory move goes to "ready".
    return kind == "delete" || entity == "directory" ? "ready" : "prepare";
}

// Passes the operation id into the tombstone so it points back to the sync_operations row; runs
// inside the caller's AtomicWrite.
void record_deletion(StatementCache& statements, const OperationEvent& event, std::string_view operation_id,
                     std::int64_t now) {
    insert_tombstone(statements, event.root_id, event.relative_path, event.path_key, event.entity,
                     event.source, operation_id, now);
    mark_index_deleted(statements, event.root_id, event.path_key, event.entity, now);
}

}  // namespace

void coalesce_operation(StatementCache& statements, const OperationEvent& event) {
    // Opened before the lookup so that reading the live row and writing its replacement belong to
    // one write; every branch below ends with commit().
    AtomicWrite write(statements.connection());
    const auto live = find_live_operation(statements, event.root_id, event.path_key);
    const std::int64_t now = database::now_ms();
    // Both the insert and the update overwrite status, so a non-paused event arriving on a blocked
    // row makes that row pending again.
    const std::string_view status = event.paused ? "blocked" : "pending";
    const auto merged_count = static_cast<std::int64_t>(event.merged_count);

    if (!live) {
        const std::string id = uuid::new_v4();
        const bool is_delete = event.kind == "delete";
        // ?12 fills next_attempt_at_ms, created_at_ms and updated_at_ms with the same now.
        // attempts is not named, so the column default applies.
        auto insert = statements(
            "INSERT INTO sync_operations (id, root_id, operation_kind, old_relative_path, relative_path, "
            "path_key, entity_kind, source, stage, status, merged_count, next_attempt_at_ms, created_at_ms, "
            "updated_at_ms, deletion_batch_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?12, ?13)");
        insert->bind(1, id)
            .bind(2, event.root_id)
            .bind(3, event.kind)
            .bind(4, event.old_relative_path)
            .bind(5, event.relative_path)
            .bind(6, event.path_key)
            .bind(7, event.entity)
            .bind(8, event.source)
            .bind(9, stage_for(event.kind, event.entity))
            .bind(10, status)
            .bind(11, merged_count)
            .bind(12, now);
        // Only deletions carry the batch id; other kinds store NULL.
        if (is_delete) {
            insert->bind(13, event.batch_id);
        } else {
            insert->bind_null(13);
        }
        insert->run();
        // Runs after the insert, so the tombstone refers to the id just written.
        if (is_delete) {
            record_deletion(statements, event, id, now);
        }
        write.commit();
        return;
    }

    const auto kind = merged_kind(live->kind, event.kind);
    if (!kind) {
        // The row vanishes with no tombstone or index mark, because nothing of the path was
        // captured.
        auto remove = statements("DELETE FROM sync_operations WHERE id = ?1");
        remove->bind(1, live->id);
        remove->run();
        write.commit();
        return;
    }
    // Tested on the merged kind, not the event's kind. For example, a live move plus a delete
    // event becomes delete and records a tombstone, while a live create plus a delete was already
    // removed above.
    const bool is_delete = *kind == "delete";
    // COALESCE keeps the earlier old path when the event has none, so a move a→b followed by a
    // modify of b keeps a. Retries restart (attempts 0, last_error NULL), and merged_count stops
    // at 4294967295, the uint32 maximum. A NULL ?12 keeps any earlier batch id.
    auto update = statements(
        "UPDATE sync_operations SET operation_kind = ?2, old_relative_path = COALESCE(?3, "
        "old_relative_path), "
        "relative_path = ?4, path_key = ?5, entity_kind = ?6, source = ?7, stage = ?8, status = ?9, "
        "attempts = 0, next_attempt_at_ms = ?10, last_error = NULL, "
        "merged_count = MIN(merged_count + ?11, 4294967295), "
        "deletion_batch_id = CASE WHEN ?12 IS NULL THEN deletion_batch_id ELSE ?12 END, updated_at_ms = ?10 "
        "WHERE id = ?1");
    update->bind(1, live->id)
        .bind(2, *kind)
        .bind(3, event.old_relative_path)
        .bind(4, event.relative_path)
        .bind(5, event.path_key)
        .bind(6, event.entity)
        .bind(7, event.source)
        .bind(8, stage_for(*kind, event.entity))
        .bind(9, status)
        .bind(10, now)
        .bind(11, merged_count);
    if (is_delete) {
        update->bind(12, event.batch_id);
    } else {
        update->bind_null(12);
    }
    update->run();
    // The tombstone is linked to the surviving live row rather than a new id.
    if (is_delete) {
        record_deletion(statements, event, live->id, now);
    }
    write.commit();
}

// Builds a StatementCache for this single call.
void coalesce_operation(database::Connection& connection, const OperationEvent& event) {
    StatementCache statements(connection);
    coalesce_operation(statements, event);
}

// Each call generates a new tombstone id, even for a path deleted before.
void insert_tombstone(StatementCache& statements, std::string_view root_id, std::string_view relative_path,
                      std::string_view path_key, std::string_view entity, std::string_view source,
                      std::string_view operation_id, std::int64_t deleted_at_ms) {
    auto insert = statements(
        "INSERT INTO deletion_tombstones (id, root_id, relative_path, path_key, entity_kind, source, "
        "operation_id, deleted_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert->bind(1, uuid::new_v4())
        .bind(2, root_id)
        .bind(3, relative_path)
        .bind(4, path_key)
        .bind(5, entity)
        .bind(6, source)
        .bind(7, operation_id)
        .bind(8, deleted_at_ms);
    insert->run();
}

void mark_index_deleted(StatementCache& statements, std::string_view root_id, std::string_view path_key,
                        std::string_view entity, std::int64_t at_ms) {
    // The table is picked between two fixed statement texts; any entity other than "directory"
    // goes to local_files.
    auto mark = statements(
        entity == "directory"
            ? "UPDATE local_directories SET deleted_at_ms = ?3 WHERE root_id = ?1 AND path_key = ?2"
            : "UPDATE local_files SET deleted_at_ms = ?3 WHERE root_id = ?1 AND path_key = ?2");
    mark->bind(1, root_id).bind(2, path_key).bind(3, at_ms);
    mark->run();
}

// Prepares directly on the connection rather than through a StatementCache.
std::size_t release_paused_operations(database::Connection& connection, std::string_view root_id) {
    const std::int64_t now = database::now_ms();
    // attempts is reset and next_attempt_at_ms is set to now, so released rows are due
    // immediately.
    connection
        .prepare(
            "UPDATE sync_operations SET status = 'pending', attempts = 0, next_attempt_at_ms = ?2, "
            "updated_at_ms = ?2 WHERE root_id = ?1 AND status = 'blocked' AND last_error IS NULL")
        .bind(1, root_id)
        .bind(2, now)
        .run();
    // changes() reports the rows touched by this UPDATE, the last statement run on the connection.
    return static_cast<std::size_t>(connection.changes());
}

}  // namespace pelmar::watcher
