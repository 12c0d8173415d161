// Two live items cannot share a name. The device that finds an item about to stand where another one
// stands decides, the same way everywhere, and records the outcome as its own events, which then reach
// every device like any change: the smaller item id keeps the name; a second folder is retired and its
// children join the kept one; a second file with the same content is retired, one with other content
// moves to a conflict copy name. Only a device that holds the content decides about a file.
#include <algorithm>
#include <ctime>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {
namespace {

std::string utc_date(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Cuts UTF-8 text to at most `bytes` without splitting a character.
std::string cut_utf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

ConflictRow collision_row(const Collection& collection, const std::string& item, std::int64_t version,
                          const std::string& path, const std::string& resolution) {
    ConflictRow row;
    row.item_id = item;
    row.local_version = version;
    row.remote_version = version;
    row.remote_event_id = "local:" + uuid::new_v4();
    row.reason = "path_collision";
    row.local_path = path;
    row.local_device = collection.local_device_id;
    row.resolution = resolution;
    return row;
}

// Records the file or folder that stands at `path` without an entry, so that the collision is between
// two items.
EntryRow record_untracked(Context& context, const Root& root, const Collection& collection,
                          const std::string& path) {
    const fs::path full = root.path / path;
    if (const auto file = regular_file(full)) {
        emit_local_change(context, root, collection,
                          local_change("create", "file", uuid::new_v4(), path, std::nullopt, hash_file(full),
                                       static_cast<std::int64_t>(file->size)));
    } else {
        emit_local_change(context, root, collection,
                          local_change("create", "directory", uuid::new_v4(), path));
    }
    return *live_entry_at(context.db, root.id, path);
}

// The standing file moves to its conflict copy name; an edit nobody recorded yet goes along with it.
void move_standing_file(Context& context, const Root& root, const Collection& collection, const EntryRow& x) {
    auto& db = context.db;
    EntryRow standing = x;
    const fs::path full = root.path / x.path;
    const auto file = regular_file(full);
    if (file && !entry_clean(db, root, x)) {
        LocalChange edit = local_change("modify", "file", x.item_id, x.path, std::nullopt, hash_file(full),
                                        static_cast<std::int64_t>(file->size));
        edit.hashed = file;
        emit_local_change(context, root, collection, edit);
        standing = *entry_by_item(db, root.id, x.item_id);
    }
    const std::string copy =
        conflict_copy_path(db, root, standing.path, standing.origin,
                           event_time(db, root.id, standing.item_id, standing.version, standing.origin));
    if (file) {
        make_folders(db, root, paths::parent(copy));
        insert_marker(db, root.id, copy, "any", full, standing.hash);
        insert_marker(db, root.id, standing.path, "delete");
        if (!durable_file::rename_no_replace(full, checked_target(root, copy))) {
            fail("io_error", "The conflict copy name " + copy + " was taken meanwhile.");
        }
        mark_local_vacated(db, root.id, standing.path);
    }
    // The copy is recorded with the standing entry's hash; an edit that came between the hashing above and
    // the rename travels with the file, and the record of the copy finds it by the file's size and time.
    LocalChange moved =
        local_change("move", "file", standing.item_id, copy, standing.path, standing.hash, standing.size);
    if (file) {
        moved.hashed = file;
    }
    emit_local_change(context, root, collection, moved);
}

}  // namespace

std::int64_t event_time(database::Connection& db, std::string_view root_id, std::string_view item_id,
                        std::int64_t version, std::string_view origin) {
    auto event = db.prepare(
        "SELECT created_at_ms FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND "
        "origin_device_id = ?4 LIMIT 1");
    event.bind(1, root_id).bind(2, item_id).bind(3, version).bind(4, origin);
    return event.step() ? event.int64(0) : database::now_ms();
}

std::string conflict_copy_path(database::Connection& db, const Root& root, const std::string& near_path,
                               const std::string& origin, std::int64_t created_at_ms) {
    const std::string folder = paths::parent(near_path);
    const std::string name = paths::name(near_path);
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const std::string stem = name.substr(0, name.size() - ext.size());
    const std::string marker = " (conflict copy - " + origin + " - " + utc_date(created_at_ms) + ")";
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : " " + std::to_string(n);
        const std::size_t room = 255 > marker.size() + suffix.size() + ext.size()
                                     ? 255 - marker.size() - suffix.size() - ext.size()
                                     : 1;
        const std::string path = paths::join(folder, cut_utf8(stem, room) + marker + suffix + ext);
        if (!entry_exists(root.path / path) && !live_entry_at(db, root.id, path)) {
            return path;
        }
    }
}

std::optional<std::string> settle_file_arrival(Context& context, const Root& root,
                                               const Collection& collection, const Arrival& y,
                                               const std::string& target) {
    auto& db = context.db;
    auto standing = live_entry_at(db, root.id, target);
    if (standing && standing->item_id == y.item_id) {
        return target;
    }
    if (!standing) {
        if (!entry_exists(root.path / target)) {
            return target;
        }
        standing = record_untracked(context, root, collection, target);
    }
    const EntryRow& x = *standing;
    if (x.entity == "directory") {
        // A folder keeps its name against a file: the file takes its conflict copy name.
        insert_conflict(db, root.id,
                        collision_row(collection, y.item_id, y.version, target, "kept_smaller_item"));
        return conflict_copy_path(db, root, target, y.origin,
                                  event_time(db, root.id, y.item_id, y.version, y.origin));
    }
    if (const auto waiting = pending_request(db, root.id, x.item_id);
        waiting && waiting->version > x.version) {
        // The standing file's newest content is not here yet, so this device cannot speak for it: the
        // arriving file takes its conflict copy name, and the holder of the other settles the rest.
        insert_conflict(db, root.id,
                        collision_row(collection, y.item_id, y.version, target, "kept_smaller_item"));
        return conflict_copy_path(db, root, target, y.origin,
                                  event_time(db, root.id, y.item_id, y.version, y.origin));
    }
    if (x.hash == y.hash) {
        insert_conflict(db, root.id,
                        collision_row(collection, y.item_id, y.version, target, "equal_content"));
        if (x.item_id < y.item_id) {
            // One content, two items: the arriving one is retired and nothing changes on disk.
            if (!entry_by_item(db, root.id, y.item_id)) {
                write_entry(
                    db, collection, root.id,
                    EntryRow{y.item_id, "file", target, y.version, y.hash, y.size, y.origin, true, false});
            }
            LocalChange retire = local_change("delete", "file", y.item_id, target);
            retire.to_trash = false;
            emit_local_change(context, root, collection, retire);
            return std::nullopt;
        }
        // Spelled otherwise than the target, the standing file is another file on this case-sensitive disk
        // and would stay beside the arriving one, named by no entry: its content lives on in the arriving
        // item, so it goes with its item (an edit nobody recorded yet keeps it where it is).
        const bool leftover = x.path != target && entry_on_disk(root, x) && entry_clean(db, root, x);
        LocalChange retire = local_change("delete", "file", x.item_id, x.path);
        retire.to_trash = false;
        emit_local_change(context, root, collection, retire);
        if (leftover) {
            insert_marker(db, root.id, x.path, "delete");
            std::error_code ignored;
            fs::remove(checked_target(root, x.path), ignored);
            mark_local_vacated(db, root.id, x.path);
        }
        return target;
    }
    insert_conflict(db, root.id,
                    collision_row(collection, y.item_id, y.version, target, "kept_smaller_item"));
    if (x.item_id < y.item_id) {
        return conflict_copy_path(db, root, target, y.origin,
                                  event_time(db, root.id, y.item_id, y.version, y.origin));
    }
    move_standing_file(context, root, collection, x);
    return target;
}

std::vector<fs::path> folder_children(const fs::path& folder) {
    std::vector<fs::path> children;
    std::error_code error;
    if (!is_directory_entry(folder)) {
        return children;
    }
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    return children;
}

void join_folder_contents(database::Connection& db, const Root& root, const std::string& from,
                          const std::string& into) {
    for (const auto& child : folder_children(root.path / from)) {
        const std::string name = child.filename().string();
        const std::string source = paths::join(from, name);
        const std::string target = paths::join(into, name);
        fs::path to = root.path / into / name;
        std::string joined = target;
        if (is_directory_entry(child) && !entry_exists(to)) {
            // A folder there whose name differs in letter case only is another folder on this disk, but
            // the rows retire this child in favour of its entry (one key): the child joins it instead of
            // standing beside it under a name no entry holds.
            const auto twin = live_entry_at(db, root.id, target);
            if (twin && twin->entity == "directory" && twin->path != target &&
                paths::parent(twin->path) == into && is_directory_entry(root.path / twin->path)) {
                to = root.path / twin->path;
                joined = twin->path;
            }
        }
        std::error_code same_error;
        if (is_directory_entry(child) && is_directory_entry(to) && !fs::equivalent(child, to, same_error)) {
            // Left where it was, the child folder would stay on this disk under a name no entry holds,
            // while the rows of what it held are carried into the folder standing there.
            join_folder_contents(db, root, source, joined);
            std::error_code ignored;
            if (fs::is_empty(child, ignored)) {
                insert_marker(db, root.id, source, "delete");
                fs::remove(child, ignored);
            }
            continue;
        }
        insert_marker(db, root.id, target, "any");
        insert_marker(db, root.id, source, "delete");
        durable_file::rename_no_replace(child, to);
    }
}

void merge_folder_into(Context& context, const Root& root, const Collection& collection,
                       const std::string& from, const std::string& into, const std::string& exclude_item) {
    auto& db = context.db;
    const fs::path source = root.path / from;
    if (is_directory_entry(source)) {
        make_folders(db, root, into);
        join_folder_contents(db, root, from, into);
    }
    // Rows follow; a child whose name was taken in the kept folder is retired there and its file, left
    // behind, is recorded again by the import.
    rewrite_below(context, root, collection, from, into, exclude_item);
    std::error_code ignored;
    if (is_directory_entry(source) && fs::is_empty(source, ignored)) {
        insert_marker(db, root.id, from, "delete");
        fs::remove(source, ignored);
        mark_local_vacated(db, root.id, from);
    }
}

bool settle_folder_arrival(Context& context, const Root& root, const Collection& collection,
                           const std::string& item_id, std::int64_t version,
                           const std::optional<std::string>& current_path, const std::string& target) {
    auto& db = context.db;
    const auto standing = live_entry_at(db, root.id, target);
    if (!standing || standing->item_id == item_id) {
        return true;
    }
    const EntryRow x = *standing;
    if (x.entity == "file") {
        // A folder keeps its name against a file: the file takes its conflict copy name.
        insert_conflict(db, root.id,
                        collision_row(collection, x.item_id, x.version, target, "kept_smaller_item"));
        move_standing_file(context, root, collection, x);
        return true;
    }
    ConflictRow row = collision_row(collection, item_id, version, target, "kept_smaller_item");
    // A folder moved onto the name of a folder that holds it (names differing in letter case only) cannot
    // take that folder's place while lying inside it: it is the one retired, whatever the item ids.
    const bool inside_standing = current_path && paths::key_lies_within(*current_path, x.path) &&
                                 paths::path_key(*current_path) != paths::path_key(x.path);
    if (x.item_id < item_id || inside_standing) {
        // This folder is retired; what it holds joins the kept one, and a later change below the
        // retired name lands there too (the remap reads this row).
        row.local_path = current_path.value_or(target);
        row.copy_path = x.path;
        insert_conflict(db, root.id, row);
        // Retired before its content is carried: while its entry lived, a child whose new name differs
        // from the retired folder's own name in letter case only (y/z/X/x joining y/z as y/z/x) found
        // that name taken by the very folder it was leaving, and was retired too while its folder
        // stood on disk.
        LocalChange retire = local_change("delete", "directory", item_id, current_path.value_or(target));
        retire.to_trash = false;
        emit_local_change(context, root, collection, retire);
        if (current_path && !paths::key_lies_within(x.path, *current_path)) {
            merge_folder_into(context, root, collection, *current_path, x.path, item_id);
        }
        return false;
    }
    row.item_id = x.item_id;
    row.local_version = x.version;
    row.remote_version = x.version;
    row.local_path = x.path;
    row.copy_path = target;
    insert_conflict(db, root.id, row);
    LocalChange retire = local_change("delete", "directory", x.item_id, x.path);
    retire.to_trash = false;
    emit_local_change(context, root, collection, retire);
    if (x.path != target) {
        // Names differing in letter case only: the retired folder's content joins the kept spelling.
        merge_folder_into(context, root, collection, x.path, target, x.item_id);
    }
    return true;
}

}  // namespace pelmar::sync_core
