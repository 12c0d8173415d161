// The maintenance pass: what the host's capture could not record is recorded here (folder-move repair,
// the places of carried folders, the import of untracked changes with its mass-deletion guard), and
// leftover folders and staging files go.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core.h"
#include "engine/index/selective_sync.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"
#include "engine/watch/watcher.h"

namespace pelmar::sync_core {
namespace {

constexpr std::size_t import_budget = 2000;
constexpr std::size_t guard_minimum_files = 10;

std::size_t depth_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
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
        const std::vector<std::string> spellings = root_texts(
            db,
            "SELECT DISTINCT o.relative_path FROM sync_change_log l JOIN sync_change_log o ON o.root_id = "
            "l.root_id AND o.item_id = l.item_id AND o.relative_path <> l.relative_path WHERE l.root_id = ?1 "
            "AND l.journal_sequence > ?2 AND l.journal_sequence <= ?3 AND l.origin_device_id = ?4 AND "
            "l.operation_kind = 'create' AND l.entity_kind = 'directory'",
            root.id, watermark, top, collection.local_device_id);
        for (const auto& spelling : spellings) {
            note_folder_to_check(root.id, spelling);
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

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Places of carried folders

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

// The items each root's previous import found gone from disk, by index and root. A file or folder
// that the user moved away is gone from its old path before the host's watcher reports the move (the
// kernel's two halves of a rename are paired and written to the index a moment later, longer on a busy
// machine); an import in that moment would record the move's items as deleted and the move as a new
// folder, so other devices would delete and re-create them and an edit made elsewhere meanwhile would
// miss its file. An item is taken as deleted only when the next import, at least one maintenance
// interval later, still finds it gone and still no move of it recorded.
std::map<std::string, std::set<std::string>>& vanished_before() {
    static auto& items = *new std::map<std::string, std::set<std::string>>;
    return items;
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
    std::vector<std::string> folders = root_texts(
        db,
        "SELECT d.relative_path FROM local_directories d WHERE d.root_id = ?1 AND d.deleted_at_ms IS "
        "NULL AND NOT "
        "EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = d.root_id AND e.path_key = d.path_key AND "
        "e.is_deleted = 0)",
        root.id);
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
    // entry whose file a move not yet recorded took away is that move's, not a deletion. An operation
    // waiting at another spelling of the entry's name is about another file (a case-sensitive disk holds
    // both): it does not keep the gone entry, which would hold the very name that operation waits for.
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
            "AND o.relative_path = e.relative_path OR o.operation_kind = 'move' AND o.old_relative_path = "
            "e.relative_path) AND "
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
    const auto below_own_delete = [&](const Candidate& candidate) {
        return std::any_of(own_deleted_folders.begin(), own_deleted_folders.end(), [&](const std::string& folder) {
            return paths::key_lies_within(candidate.path, folder) &&
                   paths::path_key(candidate.path) != paths::path_key(folder);
        });
    };
    {
        // What lies below a folder whose deletion the host recorded went with that folder, not with a
        // move: it needs no grace.
        std::set<std::string>& seen = vanished_before()[context.database_path.string() + "\n" + root.id];
        std::set<std::string> now_gone;
        std::vector<Candidate> confirmed;
        for (auto& candidate : candidates) {
            if (below_own_delete(candidate)) {
                confirmed.push_back(std::move(candidate));
                continue;
            }
            now_gone.insert(candidate.item);
            if (seen.count(candidate.item) != 0) {
                confirmed.push_back(std::move(candidate));
            }
        }
        seen = std::move(now_gone);
        if (!candidates.empty() && confirmed.empty()) {
            return;  // gone only since this import: nothing to decide yet, and nothing to release
        }
        candidates = std::move(confirmed);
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
        const bool direct_deletion = below_own_delete(candidate);
        (direct_deletion ? direct : guarded).push_back(std::move(candidate));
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
    std::vector<std::string> folders = root_texts(
        db,
        "SELECT t.relative_path FROM sync_entries t WHERE t.root_id = ?1 AND t.is_deleted = 1 AND "
        "t.entity_kind = 'directory' AND NOT EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = "
        "t.root_id AND e.path_key = t.path_key AND e.relative_path = t.relative_path AND e.is_deleted = "
        "0)",
        root.id);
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

}  // namespace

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

}  // namespace pelmar::sync_core
