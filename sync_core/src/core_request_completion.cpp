// A content request's completion: once the item's content stands at its path, its entry, local row,
// replica and the log's sources say so, its requests go, and a place other than its event's is recorded.
#include <algorithm>

#include "core.h"

namespace pelmar::sync_core {

void add_self_source(database::Connection& db, std::string_view root_id, std::string_view item_id,
                     std::int64_t version, std::string_view origin, std::string_view self) {
    auto query = db.prepare(
        "SELECT journal_sequence, source_device_ids_json FROM sync_change_log WHERE root_id = ?1 AND item_id "
        "= ?2 AND "
        "version = ?3 AND origin_device_id = ?4");
    query.bind(1, root_id).bind(2, item_id).bind(3, version).bind(4, origin);
    std::vector<std::pair<std::int64_t, std::string>> updates;
    while (query.step()) {
        json sources = json::parse(query.text(1), nullptr, false);
        if (!sources.is_array()) {
            sources = json::array();
        }
        if (std::find(sources.begin(), sources.end(), json(self)) == sources.end()) {
            sources.push_back(self);
            updates.emplace_back(query.int64(0),
                                 sources.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    query.reset();
    for (const auto& [sequence, text] : updates) {
        db.prepare("UPDATE sync_change_log SET source_device_ids_json = ?1 WHERE journal_sequence = ?2")
            .bind(1, text)
            .bind(2, sequence)
            .run();
    }
}

void complete_request_locally(Context& context, const Root& root, const Collection& collection,
                              const RequestRow& request, const std::string& path,
                              const std::optional<DiskFile>& placed) {
    auto& db = context.db;
    write_entry(db, collection, root.id,
                EntryRow{request.item_id, "file", path, request.version, request.hash, request.size,
                         request.preferred_source, false, true});
    record_local_file(db, root, path, request.hash, request.item_id, request.version,
                      request.preferred_source, placed);
    upsert_replica(db, request.item_id, request.version, collection.local_device_id, request.hash, true);
    add_self_source(db, root.id, request.item_id, request.version, request.preferred_source,
                    collection.local_device_id);
    delete_requests_of_item(db, root.id, request.item_id);
    protect_placed_content(context, root, request.item_id, root.path / path);
    // Placed elsewhere than where the event put it (a folder this device saw moved, a collision): now
    // that the content is here, the new place is recorded, so that the file's folder is decided by its
    // own events and not by the order in which each device learnt of folder moves.
    auto event = db.prepare(
        "SELECT relative_path FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND "
        "origin_device_id = ?4 ORDER BY journal_sequence DESC LIMIT 1");
    event.bind(1, root.id)
        .bind(2, request.item_id)
        .bind(3, request.version)
        .bind(4, request.preferred_source);
    if (event.step()) {
        const std::string event_path = event.text(0);
        event.reset();
        if (event_path != path) {
            emit_local_change(
                context, root, collection,
                local_change("move", "file", request.item_id, path, event_path, request.hash, request.size));
        }
    }
}

}  // namespace pelmar::sync_core
