// Files on disk as the library sees them (never through a link), and the `local_files` and
// `local_directories` rows of what the library writes or vacates.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core.h"
#include "local_index.h"
#include "paths.h"
#include "scanner.h"
#include "scanner_mime.h"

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

void mark_local_vacated(database::Connection& db, std::string_view root_id, std::string_view relative_path) {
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
