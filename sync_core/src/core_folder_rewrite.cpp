// Carrying the rows below a folder that moved: entries, requests and folder rows take the new path, each
// recorded as the library's own event where the disk has it elsewhere.
#include <algorithm>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"

namespace pelmar::sync_core {
namespace {

// Bounds of the path keys strictly below a folder's key: [key + "/", key + "0").
std::pair<std::string, std::string> key_range_below(std::string_view folder) {
    const std::string key = paths::path_key(folder);
    return {key + "/", key + "0"};
}

// Whether an event of the window (after, through] put the entry at the path it holds now.
bool placed_in_window(database::Connection& db, std::string_view root_id, const EntryRow& entry,
                      std::pair<std::int64_t, std::int64_t> window) {
    auto query = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND relative_path = "
        "?3 AND journal_sequence > ?4 AND journal_sequence <= ?5)");
    query.bind(1, root_id)
        .bind(2, entry.item_id)
        .bind(3, entry.path)
        .bind(4, window.first)
        .bind(5, window.second);
    query.step();
    return query.int64(0) != 0;
}

// Whether the carried file stands on disk at `target` itself, as its own content.
bool stands_at(const Root& root, const EntryRow& entry, const std::string& target) {
    if (entry.entity != "file" || entry.deleted || !entry.available || !entry.hash) {
        return false;
    }
    const fs::path full = root.path / target;
    const auto file = regular_file(full);
    return file && static_cast<std::int64_t>(file->size) == entry.size && hash_file(full) == *entry.hash;
}

// A file left at `path` by an item retired in favour of an equal one: its content lives on in the kept
// item, and a copy under no item's name would stay on this disk only.
void remove_equal_leftover(database::Connection& db, const Root& root, const std::string& path,
                           const std::optional<std::string>& hash) {
    const fs::path full = root.path / path;
    if (!hash || !regular_file(full) || hash_file(full) != *hash) {
        return;
    }
    insert_marker(db, root.id, path, "delete");
    std::error_code ignored;
    fs::remove(full, ignored);
    mark_local_vacated(db, root.id, path);
}

// The name a carried file takes is held in the index by another item, while the carried file stands on
// disk at `source`: at its own spelling beside a twin spelled otherwise (names differing in letter case
// only, both on this disk), or still at its old place because the other's file took the name first.
// Retiring it would leave its file on disk under a name no item holds, and its content would never
// reach another device: the two meet by the collision rules, as if the carried file had arrived there.
// Returns the path the carried file takes, or none when it was settled away from `target`.
std::optional<std::string> carry_onto_taken(Context& context, const Root& root, const Collection& collection,
                                            const EntryRow& entry, const EntryRow& other,
                                            const std::string& source, const std::string& target) {
    auto& db = context.db;
    const auto place = settle_file_arrival(
        context, root, collection,
        Arrival{entry.item_id, entry.version, entry.origin, entry.hash, entry.size}, target);
    if (!place) {
        remove_equal_leftover(db, root, source, entry.hash);
        return std::nullopt;
    }
    if (const auto after = entry_by_item(db, root.id, other.item_id);
        after && after->deleted && other.path != source) {
        remove_equal_leftover(db, root, other.path, other.hash);
    }
    if (*place != source) {
        make_folders(db, root, paths::parent(*place));
        insert_marker(db, root.id, *place, "any", root.path / source, entry.hash);
        insert_marker(db, root.id, source, "delete");
        if (!durable_file::rename_no_replace(root.path / source, checked_target(root, *place))) {
            fail("io_error", "The name " + *place + " was taken meanwhile.");
        }
        mark_local_vacated(db, root.id, source);
    }
    if (*place != target) {
        emit_local_change(
            context, root, collection,
            local_change("move", "file", entry.item_id, *place, target, entry.hash, entry.size));
        return std::nullopt;
    }
    return target;
}

}  // namespace

void rewrite_below(Context& context, const Root& root, const Collection& collection,
                   const std::string& old_folder, const std::string& new_folder,
                   const std::string& exclude_item,
                   std::optional<std::pair<std::int64_t, std::int64_t>> recorded_after) {
    auto& db = context.db;
    const auto [low, high] = key_range_below(old_folder);
    const std::int64_t now = database::now_ms();
    // A live folder whose name differs from `old_folder` in letter case only is another folder on this
    // disk (a folder retired in its favour keeps its own spelling until it is carried): what lies below it
    // stays where it is, and only paths spelled below `old_folder` itself are carried.
    const auto namesake = live_entry_at(db, root.id, old_folder);
    const bool exact_spelling = namesake && namesake->entity == "directory" && namesake->path != old_folder &&
                                namesake->item_id != exclude_item;
    const auto lies_below = [&](const std::string& path) {
        if (exact_spelling) {
            return path.size() > old_folder.size() && path.starts_with(old_folder) &&
                   path[old_folder.size()] == '/';
        }
        return paths::key_lies_within(path, old_folder) &&
               paths::path_key(path) != paths::path_key(old_folder);
    };

    std::vector<EntryRow> moved;
    std::vector<std::string> staying;
    {
        const std::vector<std::string> items = root_texts(
            db,
            "SELECT item_id FROM sync_entries WHERE root_id = ?1 AND path_key >= ?2 AND path_key < "
            "?3 AND item_id <> ?4 ORDER BY length(relative_path)",
            root.id, low, high, exclude_item);
        for (const auto& item : items) {
            auto entry = *entry_by_item(db, root.id, item);
            if (!lies_below(entry.path)) {
                continue;
            }
            // Still standing at its own spelling while nothing stands at the new place: it lies in
            // another folder whose name has the same key (a case-sensitive disk holds both), not in the
            // one that moved.
            const bool stands_apart =
                !entry.deleted && (entry.entity == "directory" || entry.available) &&
                entry_exists(root.path / entry.path) &&
                !entry_exists(root.path / paths::rebase(entry.path, old_folder, new_folder));
            if (stands_apart || (recorded_after && placed_in_window(db, root.id, entry, *recorded_after))) {
                staying.push_back(entry.path);
                continue;
            }
            moved.push_back(std::move(entry));
        }
    }
    // Paths of entries that stay, and what lies below them, are not carried in any other table either.
    const auto stays = [&](const std::string& path) {
        return std::any_of(staying.begin(), staying.end(), [&](const std::string& kept) {
            return path == kept ||
                   (path.size() > kept.size() && path.starts_with(kept) && path[kept.size()] == '/');
        });
    };
    std::vector<std::pair<EntryRow, std::string>> carried;  // entry as it was, new path
    for (const auto& entry : moved) {
        const std::string target = paths::rebase(entry.path, old_folder, new_folder);
        if (!entry.deleted) {
            const auto other = live_entry_at(db, root.id, target);
            if (other && other->item_id != entry.item_id) {
                const bool twin_beside = other->path != target && stands_at(root, entry, target);
                const bool left_behind = !twin_beside && stands_at(root, entry, entry.path);
                if (!twin_beside && !left_behind) {
                    // Another item already stands there: this one is retired in its favour.
                    LocalChange retire = local_change("delete", entry.entity, entry.item_id, entry.path);
                    retire.to_trash = false;
                    emit_local_change(context, root, collection, retire);
                    if (other->path == target && other->entity == "file" && other->available &&
                        other->hash != entry.hash && stands_at(root, entry, target) &&
                        !pending_request(db, root.id, other->item_id)) {
                        // Yet the file standing there holds the retired item's content: one file the
                        // host took for two items (an edit recorded at a folder's new name before the
                        // folder's move was carried, and the folder moved back). The kept item's row
                        // would describe content no longer on disk, and the edit would reach no other
                        // device until a scan: it is recorded as the kept item's edit.
                        emit_local_change(context, root, collection,
                                          local_change("modify", "file", other->item_id, target, std::nullopt,
                                                       entry.hash, entry.size));
                    }
                    continue;
                }
                if (!carry_onto_taken(context, root, collection, entry, *other,
                                      twin_beside ? target : entry.path, target)) {
                    continue;
                }
            }
        }
        db.prepare(
              "UPDATE sync_entries SET relative_path = ?1, path_key = ?2, updated_at_ms = ?3 WHERE item_id = "
              "?4")
            .bind(1, target)
            .bind(2, paths::path_key(target))
            .bind(3, now)
            .bind(4, entry.item_id)
            .run();
        if (!entry.deleted) {
            carried.emplace_back(entry, target);
        }
    }

    // Pending requests and selective-sync snapshots follow by path.
    {
        std::vector<std::pair<std::string, std::string>> requests;
        auto query = db.prepare("SELECT id, relative_path FROM sync_content_requests WHERE root_id = ?1");
        query.bind(1, root.id);
        while (query.step()) {
            const std::string path = query.text(1);
            if (lies_below(path) && !stays(path)) {
                requests.emplace_back(query.text(0), paths::rebase(path, old_folder, new_folder));
            }
        }
        query.reset();
        for (const auto& [id, path] : requests) {
            db.prepare(
                  "UPDATE sync_content_requests SET relative_path = ?1, updated_at_ms = ?2 WHERE id = ?3")
                .bind(1, path)
                .bind(2, now)
                .bind(3, id)
                .run();
        }
        std::vector<std::pair<std::string, std::string>> rules;  // directory item id + device, new snapshot
        auto rule_query = db.prepare(
            "SELECT directory_item_id, device_id, relative_path_snapshot FROM selective_sync_rules WHERE "
            "root_id = ?1");
        rule_query.bind(1, root.id);
        std::vector<std::tuple<std::string, std::string, std::string>> rule_updates;
        while (rule_query.step()) {
            std::string snapshot = rule_query.text(2);
            const std::string bare = snapshot.starts_with("/") ? snapshot.substr(1) : snapshot;
            if (!bare.empty() && !stays(bare) &&
                (exact_spelling ? bare == old_folder || lies_below(bare)
                                : paths::key_lies_within(bare, old_folder))) {
                const std::string rebased = paths::rebase(bare, old_folder, new_folder);
                rule_updates.emplace_back(rule_query.text(0), rule_query.text(1),
                                          snapshot.starts_with("/") ? "/" + rebased : rebased);
            }
        }
        rule_query.reset();
        for (const auto& [item, device, snapshot] : rule_updates) {
            db.prepare(
                  "UPDATE selective_sync_rules SET relative_path_snapshot = ?1, updated_at_ms = ?2 WHERE "
                  "root_id "
                  "= ?3 AND device_id = ?4 AND directory_item_id = ?5")
                .bind(1, snapshot)
                .bind(2, now)
                .bind(3, root.id)
                .bind(4, device)
                .bind(5, item)
                .run();
        }
    }

    // Local index rows: a row the scan already made at the new path wins over the rewritten one.
    for (const char* table : {"local_files", "local_directories"}) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        auto query = db.prepare(std::string("SELECT id, relative_path FROM ") + table +
                                " WHERE root_id = ?1 AND path_key >= ?2 AND path_key < ?3");
        query.bind(1, root.id).bind(2, low).bind(3, high);
        while (query.step()) {
            if (lies_below(query.text(1)) && !stays(query.text(1))) {
                rows.emplace_back(query.int64(0), query.text(1));
            }
        }
        query.reset();
        for (const auto& [id, path] : rows) {
            const std::string target = paths::rebase(path, old_folder, new_folder);
            auto taken = db.prepare(std::string("SELECT EXISTS(SELECT 1 FROM ") + table +
                                    " WHERE root_id = ?1 AND path_key = ?2)");
            taken.bind(1, root.id).bind(2, paths::path_key(target));
            taken.step();
            if (taken.int64(0) != 0) {
                db.prepare(std::string("DELETE FROM ") + table + " WHERE id = ?1").bind(1, id).run();
            } else {
                db.prepare(std::string("UPDATE ") + table +
                           " SET relative_path = ?1, path_key = ?2 WHERE id = ?3")
                    .bind(1, target)
                    .bind(2, paths::path_key(target))
                    .bind(3, id)
                    .run();
            }
        }
    }
    for (const auto& [entry, target] : carried) {
        const std::string table = entry.entity == "directory" ? "local_directories" : "local_files";
        db.prepare("UPDATE " + table +
                   " SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 AND path_key <> ?3")
            .bind(1, root.id)
            .bind(2, entry.item_id)
            .bind(3, paths::path_key(target))
            .run();
        db.prepare("UPDATE " + table +
                   " SET sync_item_id = ?1, version = ?2, modified_by_device_id = ?3 WHERE root_id = ?4 AND "
                   "path_key = ?5")
            .bind(1, entry.item_id)
            .bind(2, entry.version)
            .bind(3, entry.origin)
            .bind(4, root.id)
            .bind(5, paths::path_key(target))
            .run();
    }

    // Each carried file held here records its own move. An edit of it that the host has not captured
    // yet went along with the folder; it is recorded after the move, or the move would write the old
    // content's hash into the file's index row and the edit would never be seen.
    for (const auto& [entry, target] : carried) {
        const auto file = regular_file(root.path / target);
        if (entry.entity != "file" || !entry.available || pending_request(db, root.id, entry.item_id) ||
            !file) {
            continue;
        }
        EntryRow at_target = entry;
        at_target.path = target;
        const bool edited = !entry_clean(db, root, at_target);
        emit_local_change(
            context, root, collection,
            local_change("move", "file", entry.item_id, target, entry.path, entry.hash, entry.size));
        if (edited) {
            emit_local_change(
                context, root, collection,
                local_change("modify", "file", entry.item_id, target, std::nullopt,
                             hash_file(root.path / target), static_cast<std::int64_t>(file->size)));
        }
    }
    // Each carried folder records its place, also when its head is a place recorded before: a parent's
    // move carried it since (the pass over all folders leaves recorded places alone).
    for (const auto& [entry, target] : carried) {
        if (entry.entity != "directory" || !entry.available || !is_directory_entry(root.path / target)) {
            continue;
        }
        auto logged = db.prepare(
            "SELECT relative_path FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 "
            "AND origin_device_id = ?4 AND operation_kind <> 'delete' ORDER BY journal_sequence DESC LIMIT "
            "1");
        logged.bind(1, root.id).bind(2, entry.item_id).bind(3, entry.version).bind(4, entry.origin);
        if (!logged.step()) {
            continue;
        }
        const std::string head_path = logged.text(0);
        logged.reset();
        if (head_path == target || (paths::key_lies_within(target, head_path) &&
                                    paths::path_key(target) != paths::path_key(head_path))) {
            continue;
        }
        const auto now_entry = entry_by_item(db, root.id, entry.item_id);
        if (!now_entry || now_entry->deleted || now_entry->path != target) {
            continue;
        }
        emit_local_change(context, root, collection,
                          local_change("resolve", "directory", entry.item_id, target, head_path));
    }
}

}  // namespace pelmar::sync_core
