// The trash of a root as the user sees it: its retention, its records, restoring them (one record, a
// deletion batch, everything below a folder), deleting them for good, and moving paths into it.
//
// A restore first commits the path it is about to use (`restored_relative_path`), then renames the
// content back without replacing anything and records the creates in one transaction; a crash between
// the two is finished by the engine's restore recovery. Every stored or requested path is checked to lie
// inside the root or its trash folder before anything is moved.
#include <algorithm>
#include <map>
#include <set>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {

// Returns a path in the same folder as `path` that is free both on disk and among live entry rows.
// With `try_original` the path itself is tried first. Otherwise, or when that is taken, the marker
// for n = 1, 2, … is put between stem and extension. For example "docs/report.pdf" with a "
// (restored)" marker gives "docs/report (restored).pdf", then "docs/report (restored 2).pdf".
std::string free_sibling_path(database::Connection& db, const Root& root, const std::string& path,
                              bool try_original, bool keep_extension,
                              const std::function<std::string(int)>& marker) {
    // A name counts as free only when nothing exists there on disk and no live entry row claims
    // it, since either one would clash with the name.
    const auto is_free = [&](const std::string& candidate) {
        return !entry_exists(root.path / candidate) && !live_entry_at(db, root.id, candidate);
    };
    if (try_original && is_free(path)) {
        return path;
    }
    const std::string folder = paths::parent(path);
    const std::string name = paths::name(path);
    const auto dot = name.rfind('.');
    // The extension is the part from the last dot, and only when `keep_extension` is set. A name
    // with no dot or whose only dot leads (".env") has none, so ".env" becomes ".env (restored)".
    const std::string ext = !keep_extension || dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const std::string stem = name.substr(0, name.size() - ext.size());
    // At most 9,999 markers are tried before the call gives up with io_error.
    for (int n = 1; n < 10'000; ++n) {
        const std::string candidate = paths::join(folder, stem + marker(n) + ext);
        if (is_free(candidate)) {
            return candidate;
        }
    }
    fail("io_error", "No free name is left beside '" + path + "'.");
}

// Returns the item id of the most recently updated deleted entry whose path key matches, or
// nothing when no tombstone sits there. Matching is by `path_key`, not by exact spelling.
std::optional<std::string> tombstone_at(database::Connection& db, std::string_view root_id,
                                        std::string_view relative_path) {
    auto query = db.prepare(
        "SELECT item_id FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND is_deleted = 1 "
        "ORDER BY updated_at_ms DESC LIMIT 1");
    query.bind(1, root_id).bind(2, paths::path_key(relative_path));
    return query.step() ? std::optional(query.text(0)) : std::nullopt;
}

// Runs `work` in one database transaction. If anything in it throws, the transaction is left
// uncommitted, the move journal is undone, and the exception is rethrown unchanged.
void in_trash_transaction(database::Connection& db, const Root& root, const std::vector<ProtectedFile>& files,
                          const std::function<void()>& work) {
    trash::MoveJournal moves;
    try {
        database::Transaction transaction(db);
        work();
        transaction.commit();
    } catch (...) {
        moves.undo();
        // Each listed file that stands on disk again as a regular file gets its protection copy
        // back. A whole-folder move removes those copies (see `TrashMover::move`), so a failed
        // move must not leave them missing.
        for (const auto& file : files) {
            try {
                if (regular_file(root.path / file.path)) {
                    trash::protect_file(root.path, file.item_id, root.path / file.path);
                }
            } catch (...) {
                // the file itself is back; its next capture protects it again
            }
        }
        throw;
    }
}

namespace {

// Cap on the rows `list_trash` returns in one call.
constexpr std::int64_t max_listed_records = 10'000;
// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t ms_per_day = 86'400'000;

// One row of `sync_trash_records`, with fields in the order of `record_columns`.
struct TrashRecord {
    std::string id;
    std::string item_id;
    std::int64_t version = 0;
    std::string entity;
    std::string original;
    std::optional<std::string> trash_path;
    std::string status;
    std::optional<std::string> batch;
};

// `read_record` reads these by position 0–7, and `list_trash` appends its own columns from
// position 8. Reordering them breaks both.
constexpr std::string_view record_columns =
    "id, item_id, version, entity_kind, original_relative_path, trash_path, status, deletion_batch_id";

TrashRecord read_record(const database::Statement& row) {
    return TrashRecord{row.text(0), row.text(1),          row.int64(2), row.text(3),
                       row.text(4), row.optional_text(5), row.text(6),  row.optional_text(7)};
}

// Looks up the record within this root only, so an id belonging to another root is not found.
std::optional<TrashRecord> record_by_id(database::Connection& db, std::string_view root_id,
                                        std::string_view id) {
    auto query = db.prepare("SELECT " + std::string(record_columns) +
                            " FROM sync_trash_records WHERE root_id = ?1 AND id = ?2");
    query.bind(1, root_id).bind(2, id);
    return query.step() ? std::optional(read_record(query)) : std::nullopt;
}

// The record's content in the trash folder, when it is stored there, stays inside it and exists.
std::optional<fs::path> stored_content(const Root& root, const TrashRecord& record) {
    // A record without a trash path keeps no content of its own; for example, a child whose
    // content went into its folder's record.
    if (!record.trash_path) {
        return std::nullopt;
    }
    try {
        // A stored path that does not resolve inside the trash folder throws `TrashError`, and
        // that record is then treated as having no content.
        const fs::path content = trash::resolve_stored_trash_path(root.path, *record.trash_path);
        return entry_exists(content) ? std::optional(content) : std::nullopt;
    } catch (const trash::TrashError&) {
        return std::nullopt;
    }
}

// Reports the root's active retention in days as the trash policy gives it.
ojson get_trash_policy(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    ojson data;
    data["rootId"] = root.id;
    data["activeRetentionDays"] = trash::policy_for_root(context.db, root.id);
    return data;
}

// Lists up to 10,000 active records, newest move first, with ties ordered by id so the order is
// stable.
ojson list_trash(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    // A restore cut short after its content moved back is finished before the list is read.
    trash::recover_restores(context.db, root.id);
    auto query = context.db.prepare(
        "SELECT " + std::string(record_columns) +
        ", deleted_by_device_id, moved_at_ms, expires_at_ms, size_bytes, deletion_source FROM "
        "sync_trash_records WHERE root_id = ?1 AND status = 'active' ORDER BY moved_at_ms DESC, id LIMIT ?2");
    // ?2 binds the row cap, so the cap is applied by the query and not after it.
    query.bind(1, root.id).bind(2, max_listed_records);
    ojson items = ojson::array();
    while (query.step()) {
        const TrashRecord record = read_record(query);
        // Columns 8–12 are the ones appended after `record_columns`: device, moved-at, expires-at,
        // size and source.
        const std::int64_t moved_at = query.int64(9);
        ojson item;
        item["id"] = record.id;
        item["itemId"] = record.item_id;
        item["version"] = record.version;
        item["entityKind"] = record.entity;
        item["originalRelativePath"] = record.original;
        item["deletedByDeviceId"] = query.optional_text(8).value_or("");
        item["deletedAtMs"] = moved_at;
        // A record without a stored expiry gets one from its move time. With 30 retention days,
        // for example, that adds 2,592,000,000 ms.
        item["expiresAtMs"] =
            query.optional_int64(10).value_or(moved_at + trash::retention_days * ms_per_day);
        item["sizeBytes"] = query.int64(11);
        item["deletionBatchId"] = record.batch ? ojson(*record.batch) : ojson(nullptr);
        item["deletionSource"] = query.text(12);
        item["status"] = record.status;
        // Only records whose content still lies in the trash can be restored.
        item["restorable"] = stored_content(root, record).has_value();
        items.push_back(std::move(item));
    }
    ojson data;
    data["items"] = std::move(items);
    return data;
}

// ---------------------------------------------------------------------------------------------------
// Restores

struct RestoreCounts {
    std::int64_t requested = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    ojson restored_paths = ojson::array();

    ojson json() const {
        ojson data;
        data["requested"] = requested;
        data["completed"] = completed;
        data["failed"] = failed;
        data["restoredPaths"] = restored_paths;
        return data;
    }
};

// Sets or clears (with nullopt) the path a restore is about to use, but only while the record is
// still active. Restore recovery reads this column to finish a restore cut short.
void set_restore_path(database::Connection& db, const TrashRecord& record,
                      const std::optional<std::string>& path) {
    db.prepare(
          "UPDATE sync_trash_records SET restored_relative_path = ?1 WHERE id = ?2 AND status = 'active'")
        .bind(1, path)
        .bind(2, record.id)
        .run();
}

// Restores records one by one for a single call. `m_restored_along` persists across `restore`
// calls, so a child that came back with its folder earlier in the same call still counts as
// completed.
class Restorer {
  public:
    Restorer(Context& context, const Root& root, const Collection& collection)
        : m_context(context), m_db(context.db), m_root(root), m_collection(collection) {}

    // Restores one record. It picks a free target beside the original path, commits that path,
    // moves the content back without replacing anything, and then, in one transaction, marks the
    // record restored and emits the creates.
    void restore(const std::string& record_id, RestoreCounts& counts) {
        ++counts.requested;
        const auto record = record_by_id(m_db, m_root.id, record_id);
        // A record that is already restored counts as completed only when this Restorer brought it
        // back. One restored by an earlier call falls through and counts as failed.
        if (record && record->status == "restored" && m_restored_along.contains(record->id)) {
            ++counts.completed;  // it came back with the folder that held it
            return;
        }
        if (!record || record->status != "active") {
            ++counts.failed;
            return;
        }
        const auto content = stored_content(m_root, *record);
        if (!content) {
            ++counts.failed;  // its content is gone or was never kept apart
            return;
        }
        std::string original;
        try {
            original = checked_relative(record->original);
        } catch (const CoreError&) {
            ++counts.failed;  // a stored path that leaves the root is never used
            return;
        }
        // Only files keep their extension after the marker, so a folder "photos.2020" becomes
        // "photos.2020 (restored)".
        const bool is_file = record->entity == "file";
        // The original path is reused when it is free. Otherwise the first free marker is used: "
        // (restored)", " (restored 2)", and so on.
        const std::string target = free_sibling_path(m_db, m_root, original, true, is_file, [](int n) {
            return n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
        });
        const fs::path destination = checked_target(m_root, target);

        // The path is committed before the content moves, so that a crash in between is finished later.
        {
            // Committed on its own, before any content moves. Recovery can then find the target
            // even if the process stops right after the rename.
            database::Transaction transaction(m_db);
            set_restore_path(m_db, *record, target);
            transaction.commit();
        }
        bool moved = false;
        try {
            database::Transaction transaction(m_db);
            // The parent folders and the marker are written before the rename, so they already
            // exist when the content appears.
            make_folders(m_db, m_root, paths::parent(target));
            insert_marker(m_db, m_root.id, target, "any", *content);
            // Fails when something has taken the target since it was chosen. `moved` is still
            // false then, so the catch moves nothing back.
            if (!durable_file::rename_no_replace(*content, destination)) {
                fail("io_error", "Something appeared at '" + target + "' while it was being restored.");
            }
            // Set only once the content has left the trash; it tells the catch whether the content
            // must be returned.
            moved = true;
            m_db.prepare(
                    "UPDATE sync_trash_records SET status = 'restored', restored_at_ms = ?1 WHERE id = ?2 "
                    "AND "
                    "status = 'active'")
                .bind(1, database::now_ms())
                .bind(2, record->id)
                .run();
            trash::record_event(m_db, m_root.id, record->id, "restored", m_collection.local_device_id);
            // The creates are emitted in the same transaction as the status change, so either both
            // persist or neither does.
            record_creates(*record, original, target);
            transaction.commit();
        } catch (const std::exception&) {
            // The content goes back where it was kept; the record stays active and restorable.
            if (moved) {
                std::error_code ignored;
                // The content is moved back only when its trash location is still empty, and
                // without replacing anything there.
                if (!entry_exists(*content)) {
                    durable_file::rename_no_replace(destination, *content);
                }
            }
            try {
                // The target is cleared so the record is restorable again under a freshly chosen
                // path.
                set_restore_path(m_db, *record, std::nullopt);
            } catch (const std::exception&) {
                // the engine's recovery leaves a record alone while its content is still in the trash
            }
            ++counts.failed;
            return;
        }
        ++counts.completed;
        counts.restored_paths.push_back(target);
    }

  private:
    // The item keeps its identity when its entry is a tombstone nothing live claims.
    std::string reused_item(const std::string& item_id) {
        // Returns the item id only when its entry row exists and is a tombstone. Otherwise it
        // returns an empty id, so the restored entry does not take over an id still in use.
        const auto entry = entry_by_item(m_db, m_root.id, item_id);
        return entry && entry->deleted ? item_id : std::string();
    }

    // A child's item is looked up by the tombstone at its old path first, then at its new path
    // when the two differ. For example, "a/x.txt" restored as "a (restored)/x.txt" first checks
    // "a/x.txt".
    std::string item_for(const std::string& original_path, const std::string& target_path) {
        auto item = tombstone_at(m_db, m_root.id, original_path);
        if (!item && target_path != original_path) {
            item = tombstone_at(m_db, m_root.id, target_path);
        }
        return item ? reused_item(*item) : std::string();
    }

    // Emits a file create with the hash and size read from disk at the restored path.
    void create_file(const std::string& item, const std::string& path) {
        const fs::path full = m_root.path / path;
        const auto file = regular_file(full);
        if (!file) {
            return;  // links and special files are not synced
        }
        emit_local_change(m_context, m_root, m_collection,
                          local_change("create", "file", item, path, std::nullopt, hash_file(full),
                                       static_cast<std::int64_t>(file->size)));
    }

    // A file needs one create. A folder gets a create for itself and for every entry found below
    // it on disk. Then the same batch's records for its children, which had no content of their
    // own, are marked restored along with it.
    void record_creates(const TrashRecord& record, const std::string& original, const std::string& target) {
        const std::string item = reused_item(record.item_id);
        if (record.entity == "file") {
            create_file(item, target);
            return;
        }
        emit_local_change(m_context, m_root, m_collection, local_change("create", "directory", item, target));
        // What the folder held, parents before children; each child keeps the item it had at its old path.
        std::vector<std::pair<std::string, bool>> below;
        const fs::path top = m_root.path / target;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
             ++it) {
            const auto& entry = *it;
            const std::string relative = paths::relative_path(m_root.path, entry.path());
            // Symbolic links are neither recorded nor descended into.
            if (entry.is_symlink()) {
                it.disable_recursion_pending();
                continue;
            }
            below.emplace_back(relative, entry.is_directory());
        }
        // Plain string order puts each path before every path that extends it, so each folder's
        // create precedes those of its contents.
        std::sort(below.begin(), below.end());
        for (const auto& [path, is_folder] : below) {
            // The target prefix and its slash are stripped and the original put back. With target
            // "docs (restored)", "docs (restored)/sub/x.txt" maps to "docs/sub/x.txt".
            const std::string old_path = paths::join(original, path.substr(target.size() + 1));
            const std::string child_item = item_for(old_path, path);
            if (is_folder) {
                emit_local_change(m_context, m_root, m_collection,
                                  local_change("create", "directory", child_item, path));
            } else {
                create_file(child_item, path);
            }
        }
        // The children's own records (they had no content apart from the folder) come back with it.
        auto children = m_db.prepare(
            "SELECT id, original_relative_path FROM sync_trash_records WHERE root_id = ?1 AND status = "
            "'active' AND trash_path IS NULL AND deletion_batch_id IS ?2 AND id <> ?3");
        // `IS ?2` also matches when both batch ids are NULL, which `=` would not.
        children.bind(1, m_root.id).bind(2, record.batch).bind(3, record.id);
        std::vector<std::pair<std::string, std::string>> along;
        while (children.step()) {
            const std::string path = children.text(1);
            // Only records strictly below the original folder are taken; the length check excludes
            // the folder's own path.
            if (paths::key_lies_within(path, original) && path.size() > original.size()) {
                along.emplace_back(children.text(0), paths::rebase(path, original, target));
            }
        }
        // The ids are collected first and the query is reset before the updates, so the table is
        // not written while this select is still stepping over it.
        children.reset();
        for (const auto& [id, restored_path] : along) {
            m_db.prepare(
                    "UPDATE sync_trash_records SET status = 'restored', restored_at_ms = ?1, "
                    "restored_relative_path = ?2 WHERE id = ?3 AND status = 'active'")
                .bind(1, database::now_ms())
                .bind(2, restored_path)
                .bind(3, id)
                .run();
            trash::record_event(m_db, m_root.id, id, "restored", m_collection.local_device_id);
            // Lets a later `restore` of this id in the same call count it as completed.
            m_restored_along.insert(id);
        }
    }

    Context& m_context;
    database::Connection& m_db;
    const Root& m_root;
    const Collection& m_collection;
    std::set<std::string> m_restored_along;
};

// Active records, ascending by original path, that `keep` selects.
std::vector<std::string> records_where(database::Connection& db, const Root& root,
                                       const std::string& condition,
                                       const std::function<void(database::Statement&)>& bind,
                                       const std::function<bool(const std::string&)>& keep) {
    // Builds the query from `condition`: ?1 is the root id, and `bind` binds any later parameters.
    // `keep` then filters by original path in code. The path order puts a folder's record before
    // its children's, so the folder restores them first.
    auto query = db.prepare(
        "SELECT id, original_relative_path FROM sync_trash_records WHERE root_id = ?1 AND "
        "status = 'active' AND " +
        condition + " ORDER BY original_relative_path, id");
    query.bind(1, root.id);
    bind(query);
    std::vector<std::string> ids;
    while (query.step()) {
        if (keep(query.text(1))) {
            ids.push_back(query.text(0));
        }
    }
    return ids;
}

// Runs the ids in order through one Restorer, which shares the loaded collection and the set of
// records restored along.
ojson restore_ids(Context& context, const Root& root, const std::vector<std::string>& ids) {
    const Collection collection = require_collection(context.db, root.id);
    Restorer restorer(context, root, collection);
    RestoreCounts counts;
    for (const auto& id : ids) {
        restorer.restore(id, counts);
    }
    return counts.json();
}

ojson restore_trash_entry(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    // Each restore entry point first finishes any restore cut short, before it picks new targets.
    trash::recover_restores(context.db, root.id);
    return restore_ids(context, root, {args.text("trashRecordId")});
}

ojson restore_trash_batch(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    trash::recover_restores(context.db, root.id);
    const std::string batch = args.text("deletionBatchId");
    // Restores every active record of the given deletion batch.
    return restore_ids(
        context, root,
        records_where(
            context.db, root, "deletion_batch_id = ?2", [&](database::Statement& q) { q.bind(2, batch); },
            [](const std::string&) { return true; }));
}

ojson restore_trash_folder(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    trash::recover_restores(context.db, root.id);
    // Restores every active record whose original path lies within the checked folder.
    const std::string folder = checked_relative(args.text("folderPath"));
    return restore_ids(context, root,
                       records_where(
                           context.db, root, "1", [](database::Statement&) {},
                           [&](const std::string& path) { return paths::key_lies_within(path, folder); }));
}

// Uses `load_root` rather than `enabled_root`, unlike the restores. A `TrashError` counts as one
// requested and one failed, and any other exception ends the whole call.
ojson permanently_delete_trash(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    RestoreCounts counts;
    for (const auto& id : args.texts("trashRecordIds")) {
        // One record at a time, so that a record whose stored path leaves the trash fails alone.
        try {
            const auto purged =
                trash::purge_record(context.database_path, root.id, {id}, "deleted_permanently");
            counts.requested += static_cast<std::int64_t>(purged.requested);
            counts.completed += static_cast<std::int64_t>(purged.completed);
            counts.failed += static_cast<std::int64_t>(purged.failed);
        } catch (const trash::TrashError&) {
            ++counts.requested;
            ++counts.failed;
        }
    }
    return counts.json();
}

// ---------------------------------------------------------------------------------------------------
// Moving paths into the trash

struct LiveBelow {
    // `depth` is the number of path segments, used only to order the rows.
    EntryRow entry;
    std::size_t depth = 0;
};

std::vector<LiveBelow> live_at_or_below(database::Connection& db, std::string_view root_id,
                                        const std::string& path) {
    // The range from "key/" up to "key0" covers every key that starts with "key/", because '0'
    // follows '/' in ASCII. For "a" that takes "a/b" but not "ab" or "a.txt".
    const std::string key = paths::path_key(path);
    const std::vector<std::string> items = root_texts(
        db,
        "SELECT item_id FROM sync_entries WHERE root_id = ?1 AND is_deleted = 0 AND (path_key = ?2 "
        "OR (path_key >= ?3 AND path_key < ?4))",
        root_id, key, key + "/", key + "0");
    std::vector<LiveBelow> rows;
    for (const auto& item : items) {
        // Each item is read back as a full entry row. An item whose row cannot be read is dropped.
        auto entry = entry_by_item(db, root_id, item);
        if (entry) {
            const std::size_t depth = paths::split(entry->path).size();
            rows.push_back({std::move(*entry), depth});
        }
    }
    // Deepest first, so that peers delete what a folder holds before the folder.
    std::sort(rows.begin(), rows.end(), [](const LiveBelow& a, const LiveBelow& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.entry.path < b.entry.path;
    });
    return rows;
}

// Moves the paths of one `move_paths_to_trash` call into the trash, and gives every deletion of
// the call the same batch id.
class TrashMover {
  public:
    TrashMover(Context& context, const Root& root, const Collection& collection, std::string device,
               std::string batch)
        : m_context(context),
          m_db(context.db),
          m_root(root),
          m_collection(collection),
          m_device(std::move(device)),
          m_batch(std::move(batch)) {}

    // True when something at `path` went into the trash.
    bool move(const std::string& path) {
        // Returns false when nothing live lies at or below `path`, or when the row at that key is
        // spelled differently. Live rows below a path with no row of its own are still deleted one
        // by one.
        const auto rows = live_at_or_below(m_db, m_root.id, path);
        const auto top = std::find_if(rows.begin(), rows.end(), [&](const LiveBelow& row) {
            return paths::path_key(row.entry.path) == paths::path_key(path);
        });
        // The exact spelling of the row only: a different-case twin on disk is never touched.
        if (top != rows.end() && top->entry.path != path) {
            return false;
        }
        if (rows.empty()) {
            return false;
        }
        // The folder goes to the trash as one record only when its row is a directory and a
        // directory really stands on disk.
        const bool whole_folder =
            top != rows.end() && top->entry.entity == "directory" && is_directory_entry(m_root.path / path);
        // These files are re-protected in `in_trash_transaction` if the move fails.
        std::vector<ProtectedFile> files;
        for (const auto& row : rows) {
            if (row.entry.entity == "file") {
                files.push_back({row.entry.item_id, row.entry.path});
            }
        }
        // A delete is emitted for every row, deepest first, including the folder itself. All of it
        // stays in one transaction with the folder move.
        in_trash_transaction(m_db, m_root, files, [&] {
            if (whole_folder) {
                move_folder(top->entry, path);
            }
            for (const auto& row : rows) {
                if (whole_folder && row.entry.entity == "file") {
                    // The folder's record holds this content; the child's record keeps none of its own.
                    std::error_code ignored;
                    fs::remove(trash::protection_path(m_root.path, row.entry.item_id), ignored);
                }
                LocalChange change =
                    local_change("delete", row.entry.entity, row.entry.item_id, row.entry.path);
                change.deletion_source = "user";
                change.deletion_batch_id = m_batch;
                emit_local_change(m_context, m_root, m_collection, change);
            }
        });
        // When the path was not moved as a whole folder but is left as an empty folder, that
        // folder is removed too.
        if (!whole_folder) {
            remove_if_empty(path);
        }
        return true;
    }

  private:
    // The folder with everything in it becomes one record, under the version its delete event gets.
    void move_folder(const EntryRow& folder, const std::string& path) {
        // The version is one above the larger of the entry's version and any pending request's.
        // Version 4 with a pending version 6 gives 7, and with no request it gives 5.
        const auto request = pending_request(m_db, m_root.id, folder.item_id);
        trash::TrashMoveRequest move;
        move.root_id = m_root.id;
        move.item_id = folder.item_id;
        move.entity_kind = "directory";
        move.original_relative_path = folder.path;
        move.deleted_by_device_id = m_device;
        move.deletion_source = "user";
        move.version = std::max(folder.version, request ? request->version : 0) + 1;
        move.deletion_batch_id = m_batch;
        // The delete marker is written before the folder moves into the trash.
        insert_marker(m_db, m_root.id, path, "delete");
        trash::move_to_trash(m_db, move);
    }

    void remove_if_empty(const std::string& path) {
        const fs::path full = m_root.path / path;
        std::error_code error;
        // Only an existing, readable, empty folder is removed. Errors are left in `error` and not
        // raised.
        if (is_directory_entry(full) && fs::is_empty(full, error) && !error) {
            insert_marker(m_db, m_root.id, path, "delete");
            fs::remove(full, error);
        }
    }

    Context& m_context;
    database::Connection& m_db;
    const Root& m_root;
    const Collection& m_collection;
    std::string m_device;
    std::string m_batch;
};

ojson move_paths_to_trash(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    const auto requested = args.texts("relativePaths");
    const std::string device = args.text("localDeviceId");
    // Every path is checked before anything moves: one that leaves the root stops the call untouched.
    std::vector<std::string> checked;
    for (const auto& path : requested) {
        checked_target(root, path);
        checked.push_back(checked_relative(path));
    }
    const auto found = find_collection(context.db, root.id);
    // A root without a collection has no entry rows, so its paths go through the unsynced move
    // instead.
    if (!found) {
        ojson data;
        data["moved"] = move_unsynced_paths_to_trash(context, root, checked, device);
        return data;
    }
    const Collection collection = *found;
    // One new batch id groups every deletion of this call.
    TrashMover mover(context, root, collection, device, uuid::new_v4());
    std::int64_t moved = 0;
    for (const auto& path : checked) {
        if (mover.move(path)) {
            ++moved;
        }
    }
    ojson data;
    data["moved"] = moved;
    return data;
}

}  // namespace

// Maps each action name to its handler.
void register_trash_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("getTrashPolicy", get_trash_policy);
    table.emplace_back("listTrash", list_trash);
    table.emplace_back("restoreTrashEntry", restore_trash_entry);
    table.emplace_back("restoreTrashBatch", restore_trash_batch);
    table.emplace_back("restoreTrashFolder", restore_trash_folder);
    table.emplace_back("permanentlyDeleteTrash", permanently_delete_trash);
    table.emplace_back("movePathsToTrash", move_paths_to_trash);
}

}  // namespace pelmar::sync_core
