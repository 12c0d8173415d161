// Files on disk as the library sees them (never through a link), and the `local_files` and
// `local_directories` rows of what the library writes or vacates.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core.h"
#include "engine/scan/local_index.h"
#include "engine/support/paths.h"
#include "engine/scan/scanner.h"
#include "engine/scan/scanner_mime.h"
#include "engine/index/selective_sync.h"

namespace pelmar::sync_core {
namespace {

// Tests stand in for a user who writes a file in the moment between the library's own write there and
// its record (PELMAR_SYNC_CORE_FAULT "write-before-record:<relative path>", read at every record):
// the file gets " (written meanwhile)" appended.
void injected_user_write(const Root& root, std::string_view relative_path) {
    const char* plan = std::getenv("PELMAR_SYNC_CORE_FAULT");
    constexpr std::string_view prefix = "write-before-record:";
    if (plan == nullptr) {
        return;
    }
    const std::string_view text(plan);
    if (text.starts_with(prefix) && text.substr(prefix.size()) == relative_path) {
        std::ofstream(root.path / relative_path, std::ios::binary | std::ios::app) << " (written meanwhile)";
    }
}

}  // namespace

std::string hash_file(const fs::path& path) {
    return scanner::hash_file(path);
}

std::optional<DiskFile> regular_file(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const std::int64_t ms =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return DiskFile{static_cast<std::uint64_t>(info.st_size), ms};
}

bool is_directory_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> fresh_indexed_hash(database::Connection& db, std::string_view root_id,
                                              std::string_view relative_path, const DiskFile& file) {
    auto query = db.prepare(
        "SELECT blake3_hash, size_bytes, modified_at_ms, relative_path FROM local_files WHERE root_id = ?1 "
        "AND path_key = ?2 AND deleted_at_ms IS NULL");
    query.bind(1, root_id).bind(2, paths::path_key(relative_path));
    if (!query.step() || query.text(3) != relative_path ||
        query.int64(1) != static_cast<std::int64_t>(file.size) || query.is_null(2) ||
        query.int64(2) != file.modified_at_ms) {
        return std::nullopt;
    }
    return query.text(0);
}

void record_local_file(database::Connection& db, const Root& root, std::string_view relative_path,
                       const std::string& hash, const std::optional<std::string>& item_id,
                       std::int64_t version, const std::optional<std::string>& modified_by,
                       const std::optional<DiskFile>& hashed) {
    injected_user_write(root, relative_path);
    const auto file = regular_file(root.path / relative_path);
    if (!file) {
        return;
    }
    std::string content_hash = hash;
    if (hashed && (hashed->size != file->size || hashed->modified_at_ms != file->modified_at_ms)) {
        // Written after the library's own write: the row takes what is there now (its size and time read
        // before the hashing, as the scanner does), and the import records it as this device's edit.
        content_hash = hash_file(root.path / relative_path);
    }
    local_index::LocalFile row;
    row.root_id = root.id;
    row.relative_path = std::string(relative_path);
    row.size_bytes = static_cast<std::int64_t>(file->size);
    row.modified_at_ms = file->modified_at_ms;
    row.created_from_modified = true;
    row.hidden = false;
    row.blake3_hash = content_hash;
    row.seen_by = "engine";
    row.link = local_index::ItemLink{item_id, version, modified_by};
    local_index::upsert_file(db, row);
}

void record_local_directory(database::Connection& db, std::string_view root_id,
                            std::string_view relative_path, const std::optional<std::string>& item_id,
                            std::int64_t version, const std::optional<std::string>& modified_by) {
    const std::string key = paths::path_key(relative_path);
    if (item_id) {
        db.prepare(
              "UPDATE local_directories SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 "
              "AND path_key <> ?3")
            .bind(1, root_id)
            .bind(2, *item_id)
            .bind(3, key)
            .run();
    }
    db.prepare(
          "INSERT INTO local_directories (root_id, relative_path, path_key, is_hidden, last_seen_job_id, "
          "deleted_at_ms, sync_item_id, version, modified_by_device_id) VALUES (?1, ?2, ?3, 0, 'engine', "
          "NULL, "
          "?4, ?5, ?6) ON CONFLICT(root_id, path_key) DO UPDATE SET relative_path = excluded.relative_path, "
          "deleted_at_ms = NULL, sync_item_id = excluded.sync_item_id, version = excluded.version, "
          "modified_by_device_id = excluded.modified_by_device_id")
        .bind(1, root_id)
        .bind(2, relative_path)
        .bind(3, key)
        .bind(4, item_id)
        .bind(5, version)
        .bind(6, modified_by)
        .run();
}

namespace {

// Per root, the folders an action of this process vacated something in or made. Only calls touch it, one
// at a time under the call lock; it is never destroyed, as threads detached by design may outlive exit.
std::map<std::string, std::set<std::string>>& folders_to_check() {
    static auto& folders = *new std::map<std::string, std::set<std::string>>;
    return folders;
}

// True when a folder of exactly that name stands in its parent: on a disk that ignores letter case, a
// name spelled otherwise reaches the folder of another spelling, which is not the one to judge.
bool folder_spelled_so(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == folder.filename()) {
            return is_directory_entry(it->path());
        }
    }
    return false;
}

enum class Verdict { removed, kept, wait };

Verdict judge_folder(database::Connection& db, const Root& root, const std::string& folder,
                     const std::vector<selective_sync::SelectiveSyncRule>& rules) {
    const fs::path full = root.path / folder;
    if (folder.empty() || paths::is_reserved_path(folder) || !is_directory_entry(full)) {
        return Verdict::kept;
    }
    const std::string key = paths::path_key(folder);
    auto named = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND relative_path = "
        "?3 "
        "AND is_deleted = 0)");
    named.bind(1, root.id).bind(2, key).bind(3, folder);
    named.step();
    if (named.int64(0) != 0) {
        return Verdict::kept;
    }
    if (selective_sync::mode_for(rules, std::nullopt, folder) != "included") {
        return Verdict::kept;  // what is not synced has no entries to tell the library's folders by
    }
    // Still holding something (a file the user put there and may take out again, a child the next
    // call moves on): looked at again after each call while it stands unnamed.
    std::error_code error;
    if (!fs::is_empty(full, error) || error) {
        return Verdict::wait;
    }
    // The user may have just made or filled it: what the host has still to record decides first.
    auto waiting = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_operations WHERE root_id = ?1 AND status IN ('pending', 'retry', "
        "'processing', 'blocked') AND (path_key = ?2 OR (path_key >= ?3 AND path_key < ?4)))");
    waiting.bind(1, root.id).bind(2, key).bind(3, key + "/").bind(4, key + "0");
    waiting.step();
    if (waiting.int64(0) != 0) {
        return Verdict::wait;
    }
    if (!folder_spelled_so(full)) {
        return Verdict::kept;
    }
    insert_marker(db, root.id, folder, "delete");
    if (!fs::remove(full, error) || error) {
        return Verdict::kept;
    }
    return Verdict::removed;
}

using DeepestFirst = std::set<std::pair<std::size_t, std::string>, std::greater<>>;

void add_deepest_first(DeepestFirst& queue, const std::set<std::string>& folders) {
    for (const auto& folder : folders) {
        queue.emplace(static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')), folder);
    }
}

}  // namespace

void note_folder_to_check(std::string_view root_id, std::string_view relative_folder) {
    if (!relative_folder.empty()) {
        folders_to_check()[std::string(root_id)].insert(std::string(relative_folder));
    }
}

void remove_unnamed_emptied_folders(Context& context) {
    std::map<std::string, std::set<std::string>> roots;
    roots.swap(folders_to_check());
    auto& db = context.db;
    for (auto& [root_id, folders] : roots) {
        std::set<std::string> waiting;
        try {
            auto here = db.prepare("SELECT EXISTS(SELECT 1 FROM sync_roots WHERE id = ?1)");
            here.bind(1, root_id);
            here.step();
            if (here.int64(0) == 0) {
                // A root of another index this process works on: its own calls look at these.
                folders_to_check()[root_id].merge(folders);
                continue;
            }
            const Root root = load_root(context, root_id);
            const auto collection = find_collection(db, root_id);
            if (!collection || !root.enabled || !is_directory_entry(root.path)) {
                continue;  // without replication rows no folder can be told from the user's own
            }
            const auto rules = selective_sync::load_rules(db, root.id, collection->local_device_id);
            database::Transaction transaction(db);
            // Deepest first: a folder emptied by the removal of its last child is judged after it.
            DeepestFirst queue;
            add_deepest_first(queue, folders);
            while (!queue.empty()) {
                const std::string folder = queue.begin()->second;
                queue.erase(queue.begin());
                const Verdict verdict = judge_folder(db, root, folder, rules);
                if (verdict == Verdict::removed) {
                    mark_local_vacated(db, root.id, folder);  // notes its parent
                    add_deepest_first(queue, folders_to_check()[root_id]);
                    folders_to_check().erase(root_id);
                } else if (verdict == Verdict::wait) {
                    waiting.insert(folder);
                }
            }
            transaction.commit();
        } catch (const std::exception&) {
            // Tidying only: a folder left here is recorded by the next scan like any other.
            continue;
        }
        folders_to_check()[root_id].merge(waiting);
    }
}

void mark_local_vacated(database::Connection& db, std::string_view root_id, std::string_view relative_path) {
    note_folder_to_check(root_id, paths::parent(relative_path));
    const std::string key = paths::path_key(relative_path);
    const std::string low = key + "/";
    const std::string high = key + "0";  // '0' follows '/' in byte order
    for (const char* table : {"local_files", "local_directories"}) {
        db.prepare(
              std::string("UPDATE ") + table +
              " SET deleted_at_ms = ?1, sync_item_id = NULL WHERE root_id = ?2 AND deleted_at_ms IS NULL "
              "AND (path_key = ?3 OR (path_key >= ?4 AND path_key < ?5))")
            .bind(1, database::now_ms())
            .bind(2, root_id)
            .bind(3, key)
            .bind(4, low)
            .bind(5, high)
            .run();
    }
}

}  // namespace pelmar::sync_core
