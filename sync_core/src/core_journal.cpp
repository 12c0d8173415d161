// The outbound side of replication: collections and their hello, status, batches and their
// acknowledgement, and the maintenance pass that records what the host's capture could not (folder-move
// repair, the import of untracked changes with its mass-deletion guard, leftover folders and staging).
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/index/selective_sync.h"
#include "engine/capture/sync_protocol.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"
#include "engine/watch/watcher.h"
#include "engine/support/file_modes.h"

namespace pelmar::sync_core {
namespace {

constexpr std::int64_t max_batch_changes = 256;
constexpr std::int64_t max_batch_scan = 4096;
constexpr std::size_t import_budget = 2000;
constexpr std::size_t guard_minimum_files = 10;

std::size_t depth_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Bounds of the path keys strictly below a folder's key: [key + "/", key + "0").
std::pair<std::string, std::string> key_range_below(std::string_view folder) {
    const std::string key = paths::path_key(folder);
    return {key + "/", key + "0"};
}

void check_identifier(const std::string& value, std::string_view key) {
    if (value.empty() || value.size() > 128 || std::any_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        Args::invalid(key);
    }
}

// ---------------------------------------------------------------------------------------------------
// Folder-move repair

// The host captured only the folder of a move, and before the replay an entry below it may have been
// taken over (a file made at a spelling of the same key was recorded as that item). A file the replay
// then finds below the new folder that no entry and no local row knows would stand there unseen by the
// import for good, its content never reaching another device: a local row lets the import record it.
void note_unknown_files_below(database::Connection& db, const Root& root, const std::string& folder) {
    const fs::path base = root.path / folder;
    if (!is_directory_entry(base)) {
        return;
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
        if (it->is_symlink(error) || !it->is_regular_file(error)) {
            continue;
        }
        const std::string path = paths::join(folder, paths::relative_path(base, it->path()));
        try {
            if (checked_relative(path) != path) {
                continue;
            }
        } catch (const CoreError&) {
            continue;  // a name this system cannot sync stays local
        }
        const std::string key = paths::path_key(path);
        auto known = db.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND is_deleted = "
            "0) "
            "OR EXISTS(SELECT 1 FROM local_files WHERE root_id = ?1 AND path_key = ?2 AND deleted_at_ms IS "
            "NULL)");
        known.bind(1, root.id).bind(2, key);
        known.step();
        if (known.int64(0) == 0) {
            record_local_file(db, root, path, hash_file(it->path()), std::nullopt, 0, std::nullopt);
        }
    }
}

void repair_folder_moves(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    const std::string key = "core.dirMoveWatermark." + root.id;
    const std::int64_t watermark = std::stoll(get_setting(db, key).value_or("0"));
    const std::int64_t top = max_journal_sequence(db, root.id);
    if (top <= watermark) {
        return;
    }
    struct Move {
        std::int64_t sequence;
        std::string item, old_path, new_path;
    };
    std::vector<Move> moves;
    {
        // Only moves of this index's present life (since its newest hello): after a lost index, the moves
        // of the earlier life come back from the peers; the disk never saw them as moves of this life, and
        // replayed they would carry what now lies in a folder's old place into where it went long ago.
        auto query = db.prepare(
            "SELECT journal_sequence, item_id, old_relative_path, relative_path FROM sync_change_log WHERE "
            "root_id = "
            "?1 AND journal_sequence > ?2 AND journal_sequence <= ?3 AND origin_device_id = ?4 AND "
            "operation_kind = "
            "'move' AND entity_kind = 'directory' AND old_relative_path IS NOT NULL AND origin_sequence >= "
            "COALESCE((SELECT MAX(h.origin_sequence) FROM sync_change_log h WHERE h.root_id = ?1 AND "
            "h.origin_device_id = ?4 AND h.operation_kind = 'hello'), 0) ORDER BY journal_sequence");
        query.bind(1, root.id).bind(2, watermark).bind(3, top).bind(4, collection.local_device_id);
        while (query.step()) {
            moves.push_back({query.int64(0), query.text(1), query.text(2), query.text(3)});
        }
    }
    {
        // A folder made at the other letter case of a tracked one is recorded by the host as that folder
        // made again at the new spelling: its earlier spellings, still on this disk, are nobody's folder.
        auto query = db.prepare(
            "SELECT DISTINCT o.relative_path FROM sync_change_log l JOIN sync_change_log o ON o.root_id = "
            "l.root_id AND o.item_id = l.item_id AND o.relative_path <> l.relative_path WHERE l.root_id = ?1 "
            "AND l.journal_sequence > ?2 AND l.journal_sequence <= ?3 AND l.origin_device_id = ?4 AND "
            "l.operation_kind = 'create' AND l.entity_kind = 'directory'");
        query.bind(1, root.id).bind(2, watermark).bind(3, top).bind(4, collection.local_device_id);
        while (query.step()) {
            note_folder_to_check(root.id, query.text(0));
        }
    }
    for (const auto& move : moves) {
        database::Transaction transaction(db);
        rewrite_below(context, root, collection, move.old_path, move.new_path, move.item,
                      std::make_pair(move.sequence, top));
        note_unknown_files_below(db, root, move.new_path);
        set_setting(db, key, std::to_string(move.sequence));
        transaction.commit();
    }
    set_setting(db, key, std::to_string(top));
}

// ---------------------------------------------------------------------------------------------------
// Places of carried folders

}  // namespace

// A folder carried here by path (a parent's move, a merge into a kept folder, the remap of its own event)
// stands at another path than its head event names. Each device carries in its own journal order, so
// without an event of its own such a folder could end in a different place on each device. Its place is
// recorded as a "resolve" of the folder: of rank 0, it yields to a real concurrent move of the folder at
// the same version, and two devices' records of one carry meet by K like any other events.
void record_folder_places(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    struct Place {
        std::string item, path, logged;
        bool logged_by_record = false;
    };
    std::vector<Place> places;
    {
        auto query = db.prepare(
            "SELECT e.item_id, e.relative_path, l.relative_path, l.operation_kind FROM sync_entries e JOIN "
            "sync_change_log l ON l.root_id = e.root_id AND l.item_id = e.item_id AND l.version = e.version "
            "AND l.origin_device_id = e.modified_by_device_id WHERE e.root_id = ?1 AND e.is_deleted = 0 AND "
            "e.entity_kind = 'directory' AND e.content_available = 1 AND l.relative_path <> e.relative_path "
            "ORDER BY l.journal_sequence");
        query.bind(1, root.id);
        while (query.step()) {
            const std::string kind = query.text(3);
            if (kind == "delete") {
                continue;
            }
            places.push_back({query.text(0), query.text(1), query.text(2), kind == "resolve"});
        }
    }
    std::sort(places.begin(), places.end(),
              [](const Place& a, const Place& b) { return depth_of(a.path) < depth_of(b.path); });
    for (const auto& place : places) {
        // Carried below its own logged place: two concurrent moves put each folder into the other, and a
        // record would carry the pair one level deeper at every exchange.
        if (paths::key_lies_within(place.path, place.logged) &&
            paths::path_key(place.path) != paths::path_key(place.logged)) {
            continue;
        }
        if (place.logged_by_record) {
            // A recorded place that this device's remap puts elsewhere is recorded once by each device:
            // two devices whose remaps disagree would otherwise answer each other's records without end.
            auto recorded = db.prepare(
                "SELECT EXISTS(SELECT 1 FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND "
                "operation_kind = 'resolve' AND origin_device_id = ?3)");
            recorded.bind(1, root.id).bind(2, place.item).bind(3, collection.local_device_id);
            recorded.step();
            if (recorded.int64(0) != 0) {
                continue;
            }
        }
        database::Transaction transaction(db);
        const auto entry = entry_by_item(db, root.id, place.item);
        if (!entry || entry->deleted || entry->entity != "directory" || entry->path != place.path ||
            !is_directory_entry(root.path / place.path)) {
            continue;
        }
        emit_local_change(context, root, collection,
                          local_change("resolve", "directory", place.item, place.path, place.logged));
        transaction.commit();
    }
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Import

}  // namespace

bool root_is_quiet(database::Connection& db, std::string_view root_id) {
    auto query = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_operations WHERE root_id = ?1 AND status IN ('pending', 'retry', "
        "'processing')) OR EXISTS(SELECT 1 FROM scan_jobs WHERE root_id = ?1 AND status = 'running')");
    query.bind(1, root_id);
    query.step();
    return query.int64(0) == 0;
}

namespace {

std::optional<std::string> importable(std::string_view path) {
    try {
        return checked_relative(path);
    } catch (const CoreError&) {
        return std::nullopt;  // a name this system cannot sync stays local; it never blocks the rest
    }
}

// A blocked operation whose change is now in the index has nothing left to do. Only a still blocked
// one is closed, so that one the host took up again meanwhile keeps its own outcome.
void close_blocked_as_applied(database::Connection& db, const std::string& operation_id) {
    db.prepare(
          "UPDATE sync_operations SET status = 'completed', stage = 'applied', updated_at_ms = ?2 "
          "WHERE id = ?1 AND status = 'blocked'")
        .bind(1, operation_id)
        .bind(2, database::now_ms())
        .run();
}

// An operation the host could not record (the index held another item at that name then, say) waits
// for the next change of its path. Once the index holds what the disk holds at that path, recorded by
// the import or by the other device's changes, nothing is left for it to do, so it is closed instead of
// counting as pending for good. When the name has come free meanwhile, what stands there is recorded
// now: the scan that feeds the import may not know it, as only the failed operation saw it arrive.
// Operations the deletion guard paused (no error) wait for the user.
void close_overtaken_operations(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    const auto rules = selective_sync::load_rules(db, root.id, collection.local_device_id);
    struct Blocked {
        std::string id, kind, entity, path;
    };
    std::vector<Blocked> blocked;
    {
        auto query = db.prepare(
            "SELECT id, operation_kind, entity_kind, relative_path FROM sync_operations WHERE root_id = ?1 "
            "AND status = 'blocked' AND last_error IS NOT NULL");
        query.bind(1, root.id);
        while (query.step()) {
            blocked.push_back({query.text(0), query.text(1), query.text(2), query.text(3)});
        }
    }
    for (const auto& operation : blocked) {
        const fs::path full = root.path / operation.path;
        auto entry = live_entry_at(db, root.id, operation.path);
        database::Transaction transaction(db);
        const std::string parent = paths::parent(operation.path);
        if (operation.kind != "delete" && !entry && importable(operation.path) == operation.path &&
            selective_sync::mode_for(rules, std::nullopt, operation.path) == "included" &&
            (parent.empty() || live_entry_at(db, root.id, parent))) {
            if (operation.entity == "directory" && is_directory_entry(full)) {
                emit_local_change(context, root, collection,
                                  local_change("create", "directory", "", operation.path));
            } else if (const auto file = regular_file(full); operation.entity == "file" && file) {
                emit_local_change(context, root, collection,
                                  local_change("create", "file", "", operation.path, std::nullopt,
                                               hash_file(full), static_cast<std::int64_t>(file->size)));
            }
            entry = live_entry_at(db, root.id, operation.path);
        }
        bool overtaken = false;
        if (operation.kind == "delete") {
            overtaken = !entry && !entry_exists(full);
        } else if (entry && entry->path == operation.path && entry->entity == operation.entity) {
            if (operation.entity == "directory") {
                overtaken = is_directory_entry(full);
            } else {
                auto indexed = db.prepare(
                    "SELECT EXISTS(SELECT 1 FROM local_files WHERE root_id = ?1 AND relative_path = ?2 AND "
                    "deleted_at_ms IS NULL AND blake3_hash IS ?3)");
                indexed.bind(1, root.id).bind(2, operation.path).bind(3, entry->hash);
                indexed.step();
                overtaken = indexed.int64(0) != 0 && regular_file(full).has_value();
            }
        }
        if (overtaken) {
            close_blocked_as_applied(db, operation.id);
        }
        transaction.commit();
    }
}

// A file the user moved onto a name the index still gave another item (a folder move not yet carried in
// the index, say) could not be recorded then. Once that name has come free, it is recorded as the item's
// move: taken as a new file beside a deletion, the content would come back to its writer as this
// device's creation, and the move would break the item's history.
void record_blocked_moves(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    const auto rules = selective_sync::load_rules(db, root.id, collection.local_device_id);
    struct Blocked {
        std::string id, old_path, path;
    };
    std::vector<Blocked> blocked;
    {
        auto query = db.prepare(
            "SELECT id, old_relative_path, relative_path FROM sync_operations WHERE root_id = ?1 AND "
            "status = 'blocked' AND last_error IS NOT NULL AND operation_kind = 'move' AND entity_kind = "
            "'file' AND old_relative_path IS NOT NULL");
        query.bind(1, root.id);
        while (query.step()) {
            blocked.push_back({query.text(0), query.text(1), query.text(2)});
        }
    }
    for (const auto& operation : blocked) {
        const auto source = live_entry_at(db, root.id, operation.old_path);
        if (!source || source->path != operation.old_path || source->entity != "file" || !source->available ||
            pending_request(db, root.id, source->item_id) || entry_exists(root.path / operation.old_path)) {
            continue;  // the item is not the one that left that name, or it is still there
        }
        const std::string parent = paths::parent(operation.path);
        const auto file = regular_file(root.path / operation.path);
        if (!file || live_entry_at(db, root.id, operation.path) ||
            importable(operation.path) != operation.path ||
            selective_sync::mode_for(rules, source->item_id, operation.path) != "included" ||
            (!parent.empty() && !live_entry_at(db, root.id, parent))) {
            continue;
        }
        database::Transaction transaction(db);
        EntryRow at_target = *source;
        at_target.path = operation.path;
        const bool edited = !entry_clean(db, root, at_target);
        emit_local_change(context, root, collection,
                          local_change("move", "file", source->item_id, operation.path, operation.old_path,
                                       source->hash, source->size));
        if (edited) {
            emit_local_change(
                context, root, collection,
                local_change("modify", "file", source->item_id, operation.path, std::nullopt,
                             hash_file(root.path / operation.path), static_cast<std::int64_t>(file->size)));
        }
        db.prepare(
              "UPDATE local_files SET deleted_at_ms = ?1, sync_item_id = NULL WHERE root_id = ?2 AND "
              "relative_path = ?3 AND deleted_at_ms IS NULL")
            .bind(1, database::now_ms())
            .bind(2, root.id)
            .bind(3, operation.old_path)
            .run();
        close_blocked_as_applied(db, operation.id);
        transaction.commit();
    }
}

void import_changes(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    if (!root_is_quiet(db, root.id)) {
        return;
    }
    record_blocked_moves(context, root, collection);
    const auto rules = selective_sync::load_rules(db, root.id, collection.local_device_id);
    const auto included = [&](const std::optional<std::string>& item, const std::string& path) {
        return selective_sync::mode_for(rules, item, path) == "included";
    };
    std::size_t budget = import_budget;

    // Folders, parents first.
    std::vector<std::string> folders;
    {
        auto query = db.prepare(
            "SELECT d.relative_path FROM local_directories d WHERE d.root_id = ?1 AND d.deleted_at_ms IS "
            "NULL AND NOT "
            "EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = d.root_id AND e.path_key = d.path_key AND "
            "e.is_deleted = 0)");
        query.bind(1, root.id);
        while (query.step()) {
            folders.push_back(query.text(0));
        }
    }
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::pair(depth_of(a), a) < std::pair(depth_of(b), b);
    });
    for (const auto& folder : folders) {
        if (budget == 0) {
            return;
        }
        const auto path = importable(folder);
        if (!path || *path != folder || !included(std::nullopt, folder) ||
            !is_directory_entry(root.path / folder) || live_entry_at(db, root.id, folder)) {
            continue;
        }
        --budget;
        database::Transaction transaction(db);
        emit_local_change(context, root, collection, local_change("create", "directory", "", folder));
        transaction.commit();
    }

    // A deleted folder that still holds live items (an edit or a new file below won over the deletion)
    // stands again: the same item is made live once more, so that every device that does this agrees.
    {
        std::vector<std::pair<std::string, std::string>> revived;  // item, path
        auto query = db.prepare(
            "SELECT t.item_id, t.relative_path FROM sync_entries t WHERE t.root_id = ?1 AND t.is_deleted = 1 "
            "AND t.entity_kind = 'directory' AND NOT EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = "
            "t.root_id AND e.path_key = t.path_key AND e.is_deleted = 0) AND EXISTS(SELECT 1 FROM "
            "sync_entries c "
            "WHERE c.root_id = t.root_id AND c.is_deleted = 0 AND c.path_key > t.path_key || '/' AND "
            "c.path_key < t.path_key || '0') ORDER BY length(t.relative_path), t.item_id");
        query.bind(1, root.id);
        while (query.step()) {
            revived.emplace_back(query.text(0), query.text(1));
        }
        query.reset();
        std::set<std::string> keys;
        for (const auto& [item, folder] : revived) {
            if (budget == 0) {
                return;
            }
            // Tombstones of other spellings share the key; the one standing on disk is the one revived.
            if (!is_directory_entry(root.path / folder) || live_entry_at(db, root.id, folder) ||
                !keys.insert(paths::path_key(folder)).second) {
                continue;
            }
            --budget;
            database::Transaction transaction(db);
            emit_local_change(context, root, collection, local_change("create", "directory", item, folder));
            transaction.commit();
        }
    }

    // A folder that holds live items but that no entry names: the library made it to place content
    // below it (a remap put the content where this device's own folder events had left no folder), and
    // no event of its own ever followed. It is recorded, parents first; a device that records the same
    // folder meets this one by the collision rules.
    {
        std::set<std::string> unnamed;
        auto query = db.prepare(
            "SELECT relative_path FROM sync_entries WHERE root_id = ?1 AND is_deleted = 0 AND "
            "instr(relative_path, '/') > 0");
        query.bind(1, root.id);
        while (query.step()) {
            for (std::string folder = paths::parent(query.text(0)); !folder.empty();
                 folder = paths::parent(folder)) {
                unnamed.insert(folder);
            }
        }
        query.reset();
        std::vector<std::string> folders_found;
        for (const auto& folder : unnamed) {
            if (importable(folder) == folder && included(std::nullopt, folder) &&
                is_directory_entry(root.path / folder) && !live_entry_at(db, root.id, folder)) {
                folders_found.push_back(folder);
            }
        }
        std::sort(folders_found.begin(), folders_found.end(), [](const std::string& a, const std::string& b) {
            return std::pair(depth_of(a), a) < std::pair(depth_of(b), b);
        });
        for (const auto& folder : folders_found) {
            if (budget == 0) {
                return;
            }
            const std::string parent = paths::parent(folder);
            if (live_entry_at(db, root.id, folder) ||
                (!parent.empty() && !live_entry_at(db, root.id, parent))) {
                continue;
            }
            --budget;
            database::Transaction transaction(db);
            emit_local_change(context, root, collection, local_change("create", "directory", "", folder));
            transaction.commit();
        }
    }

    // A deleted folder whose name differs in letter case only from a live folder's, while items spelled
    // below the deleted name still live (added there before the deletion was heard of): they are the
    // live folder's content, so they join it, and every device that does this moves them alike.
    {
        std::vector<std::pair<std::string, std::string>> twins;  // deleted spelling, live spelling
        auto query = db.prepare(
            "SELECT DISTINCT t.relative_path, e.relative_path FROM sync_entries t JOIN sync_entries e ON "
            "e.root_id = t.root_id AND e.path_key = t.path_key AND e.is_deleted = 0 AND e.entity_kind = "
            "'directory' AND e.relative_path <> t.relative_path WHERE t.root_id = ?1 AND t.is_deleted = 1 "
            "AND "
            "t.entity_kind = 'directory' AND EXISTS(SELECT 1 FROM sync_entries c WHERE c.root_id = t.root_id "
            "AND c.is_deleted = 0 AND substr(c.relative_path, 1, length(t.relative_path) + 1) = "
            "t.relative_path || '/') ORDER BY length(t.relative_path), t.relative_path");
        query.bind(1, root.id);
        while (query.step()) {
            twins.emplace_back(query.text(0), query.text(1));
        }
        query.reset();
        for (const auto& [deleted, live] : twins) {
            if (budget == 0) {
                return;
            }
            const fs::path source = root.path / deleted;
            if (!is_directory_entry(source) || !is_directory_entry(root.path / live)) {
                continue;
            }
            const auto children = folder_children(source);
            if (std::any_of(children.begin(), children.end(), [&](const fs::path& child) {
                    return entry_exists(root.path / live / child.filename());
                })) {
                continue;  // an untracked entry holds a name there; the import records it first
            }
            --budget;
            database::Transaction transaction(db);
            merge_folder_into(context, root, collection, deleted, live, "");
            transaction.commit();
        }
    }

    // Files whose entry is missing or holds other content.
    struct Indexed {
        std::string path, hash;
        std::int64_t size;
        std::optional<std::int64_t> modified;
    };
    std::vector<Indexed> files;
    {
        auto query = db.prepare(
            "SELECT f.relative_path, f.blake3_hash, f.size_bytes, f.modified_at_ms FROM local_files f WHERE "
            "f.root_id "
            "= ?1 AND f.deleted_at_ms IS NULL AND NOT EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = "
            "f.root_id AND e.path_key = f.path_key AND e.is_deleted = 0 AND e.relative_path = "
            "f.relative_path AND "
            "e.content_hash IS f.blake3_hash) ORDER BY f.id LIMIT ?2");
        query.bind(1, root.id).bind(2, static_cast<std::int64_t>(budget));
        while (query.step()) {
            files.push_back({query.text(0), query.text(1), query.int64(2), query.optional_int64(3)});
        }
    }
    for (const auto& file : files) {
        const auto path = importable(file.path);
        if (!path || *path != file.path || budget == 0) {
            continue;
        }
        const auto disk = regular_file(root.path / file.path);
        if (!disk || static_cast<std::int64_t>(disk->size) != file.size ||
            disk->modified_at_ms != file.modified) {
            continue;  // the row is stale: the next scan brings it up to date
        }
        const auto entry = live_entry_at(db, root.id, file.path);
        if (!included(entry ? std::optional(entry->item_id) : std::nullopt, file.path)) {
            continue;
        }
        database::Transaction transaction(db);
        if (!entry) {
            auto waiting = db.prepare(
                "SELECT id FROM sync_content_requests WHERE root_id = ?1 AND status = 'pending' AND "
                "relative_path = ?2 "
                "AND content_hash = ?3 LIMIT 1");
            waiting.bind(1, root.id).bind(2, file.path).bind(3, file.hash);
            if (waiting.step()) {
                complete_request_locally(context, root, collection,
                                         *request_by_id(db, root.id, waiting.text(0)), file.path);
            } else {
                emit_local_change(
                    context, root, collection,
                    local_change("create", "file", "", file.path, std::nullopt, file.hash, file.size));
            }
        } else if (entry->entity == "file" && entry->path == file.path && entry->hash != file.hash) {
            const auto request = pending_request(db, root.id, entry->item_id);
            if (request && request->hash == file.hash) {
                complete_request_locally(context, root, collection, *request, file.path);
            } else {
                emit_local_change(context, root, collection,
                                  local_change("modify", "file", entry->item_id, file.path, std::nullopt,
                                               file.hash, file.size));
            }
        } else {
            continue;
        }
        transaction.commit();
        --budget;
    }

    // Live entries whose file or folder is gone: deletions, held back when too many vanish at once. An
    // entry whose file a move not yet recorded took away is that move's, not a deletion.
    struct Candidate {
        std::string item, entity, path;
    };
    std::vector<Candidate> candidates;
    std::int64_t live_files = 0;
    std::vector<std::string> own_deleted_folders;
    {
        auto query = db.prepare(
            "SELECT e.item_id, e.entity_kind, e.relative_path, e.is_deleted, e.modified_by_device_id, "
            "EXISTS(SELECT 1 FROM sync_operations o WHERE o.root_id = e.root_id AND (o.path_key = e.path_key "
            "OR o.operation_kind = 'move' AND o.old_relative_path = e.relative_path) AND "
            "o.status IN ('pending', 'retry', 'blocked', 'processing')) FROM sync_entries e WHERE e.root_id "
            "= ?1 AND "
            "(e.is_deleted = 0 AND e.content_available = 1 OR e.is_deleted = 1 AND e.entity_kind = "
            "'directory')");
        query.bind(1, root.id);
        while (query.step()) {
            const std::string path = query.text(2);
            if (query.int64(3) != 0) {
                if (query.text(4) == collection.local_device_id && !is_directory_entry(root.path / path)) {
                    own_deleted_folders.push_back(path);
                }
                continue;
            }
            if (query.text(1) == "file") {
                ++live_files;
            }
            if (query.int64(5) == 0 && importable(path) == path && !entry_exists(root.path / path)) {
                candidates.push_back({query.text(0), query.text(1), path});
            }
        }
    }
    const std::string withheld_key = "core.withheldDeletes." + root.id;
    const std::string release_key = "core.releaseWithheld." + root.id;
    if (candidates.empty()) {
        delete_setting(db, withheld_key);
        delete_setting(db, release_key);
        return;
    }
    std::vector<Candidate> direct, guarded;
    for (auto& candidate : candidates) {
        const bool below_own_delete = std::any_of(
            own_deleted_folders.begin(), own_deleted_folders.end(), [&](const std::string& folder) {
                return paths::key_lies_within(candidate.path, folder) &&
                       paths::path_key(candidate.path) != paths::path_key(folder);
            });
        (below_own_delete ? direct : guarded).push_back(std::move(candidate));
    }
    const auto policy = watcher::load_watcher_policy(db, root.id);
    const auto guarded_files = static_cast<std::uint64_t>(
        std::count_if(guarded.begin(), guarded.end(), [](const Candidate& c) { return c.entity == "file"; }));
    const bool trips =
        guarded_files >= policy.mass_delete_count ||
        (guarded_files >= guard_minimum_files &&
         guarded_files * 100 >= policy.mass_delete_percent * static_cast<std::uint64_t>(live_files));
    const bool released = get_setting(db, release_key).has_value();
    std::vector<Candidate> emitted = direct;
    if (trips && !released) {
        set_setting(db, withheld_key, std::to_string(guarded.size()));
    } else {
        emitted.insert(emitted.end(), guarded.begin(), guarded.end());
        delete_setting(db, withheld_key);
        delete_setting(db, release_key);
    }
    std::sort(emitted.begin(), emitted.end(), [](const Candidate& a, const Candidate& b) {
        return depth_of(a.path) != depth_of(b.path) ? depth_of(a.path) > depth_of(b.path) : a.path < b.path;
    });
    const std::string batch_id = uuid::new_v4();
    for (const auto& candidate : emitted) {
        if (budget == 0) {
            break;
        }
        --budget;
        database::Transaction transaction(db);
        const auto entry = entry_by_item(db, root.id, candidate.item);
        if (!entry || entry->deleted) {
            continue;
        }
        LocalChange change = local_change("delete", candidate.entity, candidate.item, candidate.path);
        change.deletion_source = "reconcile";
        change.deletion_batch_id = batch_id;
        emit_local_change(context, root, collection, change);
        transaction.commit();
    }
}

// Folders whose entry is a tombstone and which stand empty on disk go (a live folder spelled in other
// letter case is another folder on this disk).
void remove_empty_tombstoned_folders(Context& context, const Root& root) {
    auto& db = context.db;
    std::vector<std::string> folders;
    {
        auto query = db.prepare(
            "SELECT t.relative_path FROM sync_entries t WHERE t.root_id = ?1 AND t.is_deleted = 1 AND "
            "t.entity_kind = 'directory' AND NOT EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = "
            "t.root_id AND e.path_key = t.path_key AND e.relative_path = t.relative_path AND e.is_deleted = "
            "0)");
        query.bind(1, root.id);
        while (query.step()) {
            folders.push_back(query.text(0));
        }
    }
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    std::size_t removed = 0;
    for (const auto& folder : folders) {
        if (removed >= 100 || !importable(folder)) {
            continue;
        }
        const fs::path full = root.path / folder;
        std::error_code error;
        if (!is_directory_entry(full) || !fs::is_empty(full, error) || error) {
            continue;
        }
        insert_marker(db, root.id, folder, "delete");
        if (fs::remove(full, error)) {
            mark_local_vacated(db, root.id, folder);
            ++removed;
        }
    }
}

void clean_staging(const Root& root) {
    const fs::path staging = root.path / ".pelmar-staging";
    if (!is_directory_entry(staging)) {
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(error) || it->is_symlink(error)) {
            continue;
        }
        std::chrono::hours age_limit{0};
        if (name.ends_with(".tmp")) {
            age_limit = std::chrono::hours(24);
        } else if (name.starts_with("text-") && name.ends_with(".part")) {
            age_limit = std::chrono::hours(24);
        } else if (name.starts_with("upload-") && name.ends_with(".part")) {
            age_limit = std::chrono::hours(24 * 7);
        } else {
            continue;
        }
        const auto written = it->last_write_time(error);
        if (!error && now - written > age_limit) {
            fs::remove(it->path(), error);
        }
    }
}

std::map<std::string, std::chrono::steady_clock::time_point>& last_maintenance() {
    static std::map<std::string, std::chrono::steady_clock::time_point>& times =
        *new std::map<std::string, std::chrono::steady_clock::time_point>;
    return times;
}

// ---------------------------------------------------------------------------------------------------
// Actions

ojson configure_sync(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string collection_id = args.text("collectionId");
    const std::string device_id = args.text("localDeviceId");
    check_identifier(collection_id, "collectionId");
    check_identifier(device_id, "localDeviceId");
    const Root root = load_root(context, args.text("rootId"));
    if (const auto existing = find_collection(db, root.id)) {
        if (existing->collection_id != collection_id || existing->local_device_id != device_id) {
            fail("sync_collection_conflict", "This folder is already bound to another sync collection.");
        }
        run_maintenance(context, root);
        return sync_status(context, root, *existing);
    }
    auto bound =
        db.prepare("SELECT root_id FROM sync_collections WHERE collection_id = ?1 AND local_device_id = ?2");
    bound.bind(1, collection_id).bind(2, device_id);
    if (bound.step()) {
        fail("sync_collection_in_use",
             "The sync collection is already bound to another folder on this device.");
    }
    // Origin sequences start from the clock, above any this device used before in the collection, so
    // that peers never take a new event for one they already hold.
    const std::int64_t floor =
        std::stoll(get_setting(db, "core.originFloor." + collection_id + "." + device_id).value_or("0"));
    const std::int64_t first = std::max(database::now_ms(), floor + 1);
    const Collection collection{collection_id, device_id};
    {
        database::Transaction transaction(db);
        const std::int64_t now = database::now_ms();
        db.prepare(
              "INSERT INTO sync_collections (root_id, collection_id, local_device_id, local_origin_sequence, "
              "configured_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
            .bind(1, root.id)
            .bind(2, collection_id)
            .bind(3, device_id)
            .bind(4, first - 1)
            .bind(5, now)
            .run();
        sync_protocol::ChangeLogEvent hello;
        hello.event_id = uuid::new_v4();
        hello.collection_id = collection_id;
        hello.root_id = root.id;
        hello.origin_device_id = device_id;
        hello.item_id = "collection";
        hello.operation_kind = "hello";
        hello.entity_kind = "collection";
        hello.relative_path = "";
        hello.source_device_id = device_id;
        sync_protocol::append_change_log(db, hello);
        set_setting(db, "core.dirMoveWatermark." + root.id,
                    std::to_string(max_journal_sequence(db, root.id)));
        transaction.commit();
    }
    run_maintenance(context, root, true);
    return sync_status(context, root, collection);
}

ojson get_sync_status(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    run_maintenance(context, root);
    return sync_status(context, root, collection);
}

std::int64_t peer_cursor(database::Connection& db, std::string_view root_id, std::string_view peer) {
    auto query = db.prepare(
        "SELECT outgoing_acked_sequence FROM sync_peer_cursors WHERE root_id = ?1 AND peer_device_id = ?2");
    query.bind(1, root_id).bind(2, peer);
    return query.step() ? query.int64(0) : 0;
}

void set_peer_cursor(database::Connection& db, std::string_view root_id, std::string_view peer,
                     std::int64_t value, bool acknowledged) {
    const std::int64_t now = database::now_ms();
    db.prepare(
          "INSERT INTO sync_peer_cursors (root_id, peer_device_id, outgoing_acked_sequence, "
          "last_acknowledged_at_ms, "
          "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(root_id, peer_device_id) DO UPDATE SET "
          "outgoing_acked_sequence = excluded.outgoing_acked_sequence, last_acknowledged_at_ms = "
          "COALESCE(excluded.last_acknowledged_at_ms, last_acknowledged_at_ms), updated_at_ms = "
          "excluded.updated_at_ms")
        .bind(1, root_id)
        .bind(2, peer)
        .bind(3, value)
        .bind(4, acknowledged ? std::optional<std::int64_t>(now) : std::nullopt)
        .bind(5, now)
        .run();
}

// The hello reset of a peer's cursor: when it happened and the hello's origin sequence.
std::pair<std::int64_t, std::int64_t> cursor_reset(database::Connection& db, const std::string& root_id,
                                                   const std::string& peer) {
    const auto stored = get_setting(db, "core.cursorReset." + root_id + "." + peer);
    if (!stored) {
        return {0, 0};
    }
    const json value = json::parse(*stored, nullptr, false);
    if (!value.is_object()) {
        return {0, 0};
    }
    return {value.value("atMs", std::int64_t{0}), value.value("originSequence", std::int64_t{0})};
}

// The batches recently built for a peer: the cursor each started from, its "throughSequence", and the
// lowest origin sequence among the peer's own events it left out (none: no such event). An
// acknowledgement names only the sequence, so this is how one is matched to the batches it may belong to.
struct IssuedBatch {
    std::int64_t from = 0;
    std::int64_t through = 0;
    std::int64_t skipped_from = std::numeric_limits<std::int64_t>::max();
};

constexpr std::size_t remembered_batches = 64;

std::vector<IssuedBatch> issued_batches(database::Connection& db, const std::string& root_id,
                                        const std::string& peer) {
    std::vector<IssuedBatch> batches;
    const auto stored = get_setting(db, "core.batchesIssued." + root_id + "." + peer);
    const json value = stored ? json::parse(*stored, nullptr, false) : json();
    if (value.is_array()) {
        for (const auto& batch : value) {
            if (batch.is_array() && (batch.size() == 2 || batch.size() == 3) &&
                std::all_of(batch.begin(), batch.end(),
                            [](const json& v) { return v.is_number_integer(); })) {
                IssuedBatch issued{batch[0].get<std::int64_t>(), batch[1].get<std::int64_t>()};
                if (batch.size() == 3) {
                    issued.skipped_from = batch[2].get<std::int64_t>();
                }
                batches.push_back(issued);
            }
        }
    }
    return batches;
}

void store_issued_batches(database::Connection& db, const std::string& root_id, const std::string& peer,
                          std::vector<IssuedBatch> batches) {
    if (batches.size() > remembered_batches) {
        batches.erase(batches.begin(), batches.end() - remembered_batches);
    }
    json value = json::array();
    for (const auto& batch : batches) {
        if (batch.skipped_from == std::numeric_limits<std::int64_t>::max()) {
            value.push_back({batch.from, batch.through});
        } else {
            value.push_back({batch.from, batch.through, batch.skipped_from});
        }
    }
    set_setting(db, "core.batchesIssued." + root_id + "." + peer, value.dump());
}

// A batch built before the peer started over whose acknowledgement would skip what the peer's new index
// never received: it began above the cursor the peer has now, or it left out events of the peer's
// earlier life (taken then for events the peer held; "floor" is the origin sequence of its newest hello).
bool built_for_earlier_life(const IssuedBatch& batch, std::int64_t through, std::int64_t cursor,
                            std::int64_t floor) {
    return batch.through == through && (batch.from > cursor || batch.skipped_from < floor);
}

bool any_built_for_earlier_life(const std::vector<IssuedBatch>& batches, std::int64_t through,
                                std::int64_t cursor, std::int64_t floor) {
    return std::any_of(batches.begin(), batches.end(), [&](const IssuedBatch& batch) {
        return built_for_earlier_life(batch, through, cursor, floor);
    });
}

ojson create_sync_batch(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string peer = args.text("peerDeviceId");
    check_identifier(peer, "peerDeviceId");
    const std::int64_t max_changes = args.integer("maxChanges");
    if (max_changes < 1) {
        Args::invalid("maxChanges");
    }
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(db, root.id);
    run_maintenance(context, root);
    if (!peer_selected(db, root.id, peer)) {
        fail("sync_peer_not_allowed", "This folder does not sync with that device.");
    }
    const std::int64_t cursor = peer_cursor(db, root.id, peer);
    const std::int64_t floor = cursor_reset(db, root.id, peer).second;
    const std::int64_t limit = std::min(max_changes, max_batch_changes);

    ojson changes = ojson::array();
    std::vector<std::int64_t> sequences;  // of the changes taken
    std::vector<std::pair<std::int64_t, std::int64_t>> left_out;  // the peer's own: (journal, origin seq.)
    std::int64_t through = cursor;
    auto rows = db.prepare(
        "SELECT journal_sequence, event_id, origin_device_id, origin_sequence, item_id, operation_kind, "
        "entity_kind, "
        "base_version, version, old_relative_path, relative_path, content_hash, size_bytes, "
        "source_device_ids_json, "
        "created_at_ms FROM sync_change_log WHERE root_id = ?1 AND journal_sequence > ?2 ORDER BY "
        "journal_sequence "
        "LIMIT ?3");
    rows.bind(1, root.id).bind(2, cursor).bind(3, max_batch_scan);
    while (rows.step()) {
        through = rows.int64(0);
        // The peer has its own events, except those of an earlier life of its database.
        if (rows.text(2) == peer && rows.int64(3) >= floor) {
            left_out.emplace_back(through, rows.int64(3));
            continue;
        }
        json sources = json::parse(rows.text(13), nullptr, false);
        ojson source_list = ojson::array();
        if (sources.is_array()) {
            for (const auto& source : sources) {
                if (source.is_string()) {
                    source_list.push_back(source.get<std::string>());
                }
            }
        }
        ojson change;
        change["eventId"] = rows.text(1);
        change["originDeviceId"] = rows.text(2);
        change["originSequence"] = rows.int64(3);
        change["itemId"] = rows.text(4);
        change["operationKind"] = rows.text(5);
        change["entityKind"] = rows.text(6);
        change["baseVersion"] = rows.int64(7);
        change["version"] = rows.int64(8);
        change["oldRelativePath"] = rows.is_null(9) ? ojson(nullptr) : ojson(rows.text(9));
        change["relativePath"] = rows.text(10);
        change["contentHash"] = rows.is_null(11) ? ojson(nullptr) : ojson(rows.text(11));
        change["sizeBytes"] = rows.int64(12);
        change["sourceDeviceIds"] = source_list;
        change["createdAtMs"] = rows.int64(14);
        // An owner-only folder says so, for the other device to keep; older readers pass over the key.
        // (A file's bits go with its content.)
        if (rows.text(6) == "directory" && rows.text(5) != "delete") {
            if (const auto mode = file_modes::shared_mode(root.path / rows.text(10))) {
                change["posixMode"] = *mode;
            }
        }
        changes.push_back(std::move(change));
        sequences.push_back(through);
        if (static_cast<std::int64_t>(changes.size()) >= limit) {
            break;
        }
    }
    rows.reset();
    if (changes.empty() && through > cursor) {
        set_peer_cursor(db, root.id, peer, through, false);  // nothing there the peer needs
    }
    if (!changes.empty()) {
        // This batch must not end where a batch built before the peer started over ended, or the
        // acknowledgement of either could not be told apart: it ends one change earlier instead. A batch
        // of one change holds everything the peer needs up to its end, so the older batch ending there
        // holds it too and its acknowledgement is harmless.
        auto batches = issued_batches(db, root.id, peer);
        while (any_built_for_earlier_life(batches, through, cursor, floor)) {
            if (through != sequences.back()) {
                through = sequences.back();  // the rows after its last change are scanned again next time
            } else if (changes.size() > 1) {
                changes.erase(changes.size() - 1);
                sequences.pop_back();
                through = sequences.back();
            } else {
                break;
            }
        }
        std::erase_if(batches, [&](const IssuedBatch& batch) {
            return built_for_earlier_life(batch, through, cursor, floor);
        });
        IssuedBatch issued{cursor, through};
        for (const auto& [sequence, origin_sequence] : left_out) {
            if (sequence <= through) {
                issued.skipped_from = std::min(issued.skipped_from, origin_sequence);
            }
        }
        batches.push_back(issued);
        store_issued_batches(db, root.id, peer, std::move(batches));
        set_setting(db, "core.batchIssued." + root.id + "." + peer, std::to_string(database::now_ms()));
    }
    ojson batch;
    batch["protocolVersion"] = 1;
    batch["collectionId"] = collection.collection_id;
    batch["fromDeviceId"] = collection.local_device_id;
    batch["throughSequence"] = through;
    batch["changes"] = std::move(changes);
    return batch;
}

ojson acknowledge_sync_batch(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string peer = args.text("peerDeviceId");
    check_identifier(peer, "peerDeviceId");
    const std::int64_t through = args.integer("throughSequence");
    if (through < 0) {
        Args::invalid("throughSequence");
    }
    const Root root = load_root(context, args.text("rootId"));
    require_collection(db, root.id);
    if (through > max_journal_sequence(db, root.id)) {
        return ojson::object();  // not a sequence this device ever sent
    }
    const auto issued = get_setting(db, "core.batchIssued." + root.id + "." + peer);
    if (issued && cursor_reset(db, root.id, peer).first > std::stoll(*issued)) {
        return ojson::object();  // the peer started over after this batch was built
    }
    const std::int64_t cursor = peer_cursor(db, root.id, peer);
    if (any_built_for_earlier_life(issued_batches(db, root.id, peer), through, cursor,
                                   cursor_reset(db, root.id, peer).second)) {
        return ojson::object();  // a batch built before the peer started over, delivered late
    }
    set_peer_cursor(db, root.id, peer, std::max(cursor, through), true);
    return ojson::object();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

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

namespace {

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
        insert_marker(db, root.id, *place, "any");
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
        auto query = db.prepare(
            "SELECT item_id FROM sync_entries WHERE root_id = ?1 AND path_key >= ?2 AND path_key < ?3 AND "
            "item_id <> ?4 "
            "ORDER BY length(relative_path)");
        query.bind(1, root.id).bind(2, low).bind(3, high).bind(4, exclude_item);
        std::vector<std::string> items;
        while (query.step()) {
            items.push_back(query.text(0));
        }
        query.reset();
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

void run_maintenance(Context& context, const Root& root, bool force) {
    const auto collection = find_collection(context.db, root.id);
    if (!collection) {
        return;
    }
    repair_folder_moves(context, root, *collection);
    record_folder_places(context, root, *collection);
    auto& last = last_maintenance()[context.database_path.string() + "\n" + root.id];
    const auto now = std::chrono::steady_clock::now();
    // The pass is bounded work but not free: by default it runs at most every 2 s for a root. An index
    // may ask for another spacing ("core.maintenanceIntervalMs"; 0 runs it at every action, which makes
    // a root's history independent of how fast the actions came).
    std::int64_t interval_ms = 2000;
    if (const auto stored = get_setting(context.db, "core.maintenanceIntervalMs")) {
        interval_ms = std::max<std::int64_t>(0, std::strtoll(stored->c_str(), nullptr, 10));
    }
    if (!force && last.time_since_epoch().count() != 0 &&
        now - last < std::chrono::milliseconds(interval_ms)) {
        return;
    }
    last = now;
    if (!root.enabled || !is_directory_entry(root.path)) {
        return;
    }
    import_changes(context, root, *collection);
    if (root_is_quiet(context.db, root.id)) {
        close_overtaken_operations(context, root, *collection);
    }
    remove_empty_tombstoned_folders(context, root);
    clean_staging(root);
    run_due_cache_cleanups(context, true);
}

ojson sync_status(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    auto count = [&](const char* sql) {
        auto query = db.prepare(sql);
        query.bind(1, root.id);
        query.step();
        return query.int64(0);
    };
    const std::int64_t withheld =
        std::stoll(get_setting(db, "core.withheldDeletes." + root.id).value_or("0"));
    ojson status;
    status["rootId"] = root.id;
    status["collectionId"] = collection.collection_id;
    status["localDeviceId"] = collection.local_device_id;
    status["pendingLocalOperations"] = count(
                                           "SELECT COUNT(*) FROM sync_operations WHERE root_id = ?1 AND "
                                           "status IN ('pending', 'retry', 'blocked', "
                                           "'processing')") +
                                       withheld;
    status["journalEntries"] = count("SELECT COUNT(*) FROM sync_change_log WHERE root_id = ?1");
    status["pendingContentRequests"] = count(
        "SELECT COUNT(*) FROM sync_content_requests WHERE root_id = ?1 AND status IN ('pending', "
        "'placing')");
    status["unresolvedConflicts"] =
        count("SELECT COUNT(*) FROM sync_conflicts WHERE root_id = ?1 AND status = 'unresolved'");
    return status;
}

void register_journal_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("configureSync", configure_sync);
    table.emplace_back("getSyncStatus", get_sync_status);
    table.emplace_back("createSyncBatch", create_sync_batch);
    table.emplace_back("acknowledgeSyncBatch", acknowledge_sync_batch);
}

}  // namespace pelmar::sync_core
