// Relative paths from peers, the application and rows, checked before any file-system call, and the
// folders and change markers the library creates below a root.
#include "core.h"
#include "engine/support/fault_points.h"
#include "engine/support/paths.h"
#include "engine/capture/sync_protocol.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {

// The path is checked and rewritten under the portable name rules, and a library InvalidPath
// becomes an "invalid_path" failure that quotes the input. The reserved-path test runs on the
// returned path, not on the input.
std::string checked_relative(std::string_view relative_path) {
    std::string path;
    try {
        path = paths::checked_relative_path(relative_path, paths::NameRules::portable);
    } catch (const paths::InvalidPath& error) {
        fail("invalid_path",
             "Invalid relative path '" + std::string(relative_path) + "': " + error.what() + ".");
    }
    if (paths::is_reserved_path(path)) {
        fail("invalid_path", "Invalid relative path '" + path + "': reserved sync path.");
    }
    return path;
}

// Runs checked_relative first, then asks sync_protocol to validate the target under root.path. Its
// SyncEngineError is reported as the same "invalid_path" failure, naming the checked path.
fs::path checked_target(const Root& root, std::string_view relative_path) {
    const std::string path = checked_relative(relative_path);
    try {
        return sync_protocol::validate_transfer_target(root.path, path);
    } catch (const sync_protocol::SyncEngineError& error) {
        fail("invalid_path", "Invalid relative path '" + path + "': " + error.what() + ".");
    }
}

void insert_marker(database::Connection& db, std::string_view root_id, std::string_view relative_path,
                   std::string_view expected_kind, const std::optional<fs::path>& placed,
                   const std::optional<std::string>& placed_hash) {
    if (relative_path.empty() || paths::is_reserved_path(relative_path)) {
        return;  // the watcher drops events of the reserved folders itself
    }
    const std::int64_t now = database::now_ms();
    // Delete markers get their own lifetime, so expires_at_ms is now plus that kind's TTL; for
    // example, now 1000 with a TTL of 500 expires at 1500.
    const std::int64_t ttl = expected_kind == "delete" ? delete_marker_ttl_ms : marker_ttl_ms;
    // A rename keeps the file's size and time, so the placed file is known before it is placed.
    const std::optional<DiskFile> file = placed ? regular_file(*placed) : std::nullopt;
    auto insert = db.prepare(
        "INSERT INTO engine_change_markers (id, root_id, path_key, expected_kind, operation_id, "
        "expires_at_ms, created_at_ms, expected_size_bytes, expected_modified_at_ms, expected_content_hash) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9)");
    // The row is keyed by paths::path_key of the path, not the raw text, and operation_id stays
    // NULL.
    insert.bind(1, uuid::new_v4())
        .bind(2, root_id)
        .bind(3, paths::path_key(relative_path))
        .bind(4, expected_kind)
        .bind(5, now + ttl)
        .bind(6, now);
    // Size, modified time and hash are stored only when placed names a regular file; otherwise all
    // three are NULL, even if a hash was given.
    if (file) {
        insert.bind(7, static_cast<std::int64_t>(file->size)).bind(8, file->modified_at_ms).bind(9, placed_hash);
    } else {
        insert.bind_null(7).bind_null(8).bind_null(9);
    }
    insert.run();
}

void make_folders(database::Connection& db, const Root& root, std::string_view relative_folder) {
    if (relative_folder.empty()) {
        return;
    }
    std::string walked;
    // Each level is built from the top down: "a/b/c" checks "a", then "a/b", then "a/b/c". Levels
    // that are already directories are passed over.
    for (const auto name : paths::split(relative_folder)) {
        walked = paths::join(walked, name);
        const fs::path level = root.path / walked;
        if (!is_directory_entry(level)) {
            if (entry_exists(level)) {
                fail("invalid_path", "A file or link stands where the folder '" + walked + "' belongs.");
            }
            // The "any" marker is written before the directory is created, so it already stands
            // when the folder appears.
            insert_marker(db, root.id, walked, "any");
            fault_points::file_operation(level);
            fs::create_directory(level);
            note_folder_to_check(root.id, walked);
        }
    }
}

}  // namespace pelmar::sync_core
