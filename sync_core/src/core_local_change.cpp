// Changes the library makes on the user's behalf, recorded exactly as the host's capture records one:
// entry, trash move, journal event, local index row, replica and protected copy, in one step.
#include "core.h"
#include "engine/capture/sync_protocol.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"
#include "engine/history/version_history.h"

namespace pelmar::sync_core {

std::string emit_local_change(Context& context, const Root& root, const Collection& collection,
                              LocalChange change) {
    auto& db = context.db;
    std::optional<EntryRow> entry;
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
    std::int64_t base = std::max(entry ? entry->version : 0, request ? request->version : 0);
    const bool based_on_entry =
        change.kind == "modify" && entry && request && request->hash != change.hash.value_or("");
    if (based_on_entry) {
        // The user's edit descends from the file here, not from the waiting content, which this device
        // never held. Based on the request's version, the device holding that content would take the edit
        // as a fast-forward and send its own newer content to version history unseen; based on what this
        // device held or made itself, the two meet as concurrent changes and the loser stays as a copy.
        auto own = db.prepare(
            "SELECT MAX(version) FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND "
            "origin_device_id = ?3");
        own.bind(1, root.id).bind(2, change.item_id).bind(3, collection.local_device_id);
        base = entry->version;
        if (own.step() && !own.is_null(0)) {
            base = std::max(base, own.int64(0));
        }
    }
    const std::int64_t version = base + 1;
    const bool is_delete = change.kind == "delete";
    const bool live_file = entry && !entry->deleted && entry->entity == "file";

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
    if (is_delete) {
        written.path = entry ? entry->path : change.path;
        written.hash = entry ? entry->hash : (request ? std::optional(request->hash) : std::nullopt);
        written.size = entry ? entry->size : 0;
        written.deleted = true;
        if (entry && !entry->deleted && change.to_trash) {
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
            mark_local_vacated(db, root.id, entry->path);
        }
        content_gone_here(db, collection, root.id, change.item_id);
    } else {
        written.path = change.path;
        written.hash = change.entity == "file" ? change.hash : std::nullopt;
        written.size = change.entity == "file" ? change.size : 0;
        written.available = true;
    }
    const sync_protocol::EntryRecord record = entry_record(collection, root.id, written);
    sync_protocol::upsert_entry(db, record);
    const sync_protocol::ChangeLogEvent event = sync_protocol::local_change_event(
        record, change.kind, static_cast<std::uint64_t>(base), change.old_path);
    sync_protocol::append_change_log(db, event);

    if (!is_delete) {
        if (change.entity == "file") {
            const fs::path full = root.path / written.path;
            record_local_file(db, root, written.path, written.hash.value_or(""), change.item_id, version,
                              collection.local_device_id, change.hashed);
            upsert_replica(db, change.item_id, version, collection.local_device_id, written.hash.value_or(""),
                           true);
            if (based_on_entry) {
                // The edit and the waiting content are concurrent. When the waiting content still
                // outranks the edit, its request stays: placing it finds this edit made since and keeps
                // the edit as a conflict copy, as its holder will expect. When the edit outranks it, the
                // request goes with a conflict row, so the holder's content is copied there instead.
                // Dropped without either, the two devices would each keep their own content.
                drop_outranked_request(db, root, collection, change.item_id);
            } else {
                delete_requests_of_item(db, root.id, change.item_id);
            }
            trash::protect_file(root.path, change.item_id, full);
        } else {
            record_local_directory(db, root.id, written.path, change.item_id, version,
                                   collection.local_device_id);
        }
    }
    return event.event_id;
}

}  // namespace pelmar::sync_core
