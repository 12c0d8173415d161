/*
 * Implements the CaptureRoot fixture. The constructor makes the root folder and registers it in a
 * fresh index. The other members write files under the root and insert the `local_files`,
 * `sync_collections` and `sync_operations` rows that capture and history code read. Each database
 * helper takes a connection the caller got from open(), so a test decides which connection sees
 * the rows. Files are written in binary, so the size and hash that index_file records match the
 * exact bytes given.
 */
#include "support/capture_fixture.h"

#include <fstream>
#include <stdexcept>

#include "engine/blake3/blake3.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"

namespace pelmar::testing {

namespace fs = std::filesystem;

// Members are initialised in declaration order (m_folder, m_root, m_database), so the temporary
// folder exists before both paths are derived from it. The root is registered under root_id with
// its absolute path.
CaptureRoot::CaptureRoot() : m_root(m_folder / "root"), m_database(m_folder / "pelmar-index.sqlite3") {
    fs::create_directories(m_root);
    auto connection = open();
    insert_row(connection, "sync_roots", {{"id", root_id}, {"path", m_root.string()}});
}

database::Connection CaptureRoot::open() const {
    return database::open_index(m_database);
}

void CaptureRoot::add_collection(database::Connection& connection) const {
    insert_row(connection, "sync_collections",
               {{"root_id", root_id}, {"collection_id", std::string("c1")}, {"local_device_id", device_id}});
}

// With trunc, any earlier content is replaced. Missing parents are created first, so writing
// "a/b/c.txt" makes a and a/b. A stream failure throws runtime_error naming the full path.
fs::path CaptureRoot::write(std::string_view relative_path, std::string_view content) const {
    const fs::path path = m_root / relative_path;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

// Unlike write, append makes no folders, so a missing parent makes the stream fail. The error
// names only the relative path.
void CaptureRoot::append(std::string_view relative_path, std::string_view content) const {
    std::ofstream out(m_root / relative_path, std::ios::binary | std::ios::app);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot append to " + std::string(relative_path));
    }
}

// Size and hash are read from disk at call time, so the file must exist. On a conflict over
// (root_id, path_key), the existing row is updated and deleted_at_ms is cleared. Indexing the same
// path twice therefore refreshes one row instead of failing.
void CaptureRoot::index_file(database::Connection& connection, std::string_view relative_path) const {
    const fs::path path = m_root / relative_path;
    connection
        .prepare(
            "INSERT INTO local_files (root_id, relative_path, path_key, size_bytes, mime_type, blake3_hash, "
            "last_seen_job_id) VALUES (?1, ?2, ?3, ?4, 'application/octet-stream', ?5, 'watcher') "
            "ON CONFLICT(root_id, path_key) DO UPDATE SET relative_path = excluded.relative_path, "
            "size_bytes = excluded.size_bytes, blake3_hash = excluded.blake3_hash, deleted_at_ms = NULL")
        .bind(1, root_id)
        .bind(2, relative_path)
        .bind(3, paths::path_key(relative_path))
        .bind(4, static_cast<std::int64_t>(fs::file_size(path)))
        .bind(5, blake3::hash_file_hex(path))
        .run();
}

std::string CaptureRoot::add_operation(database::Connection& connection, std::string_view kind,
                                       std::string_view relative_path, std::string_view entity_kind,
                                       std::string_view source,
                                       const std::optional<std::string>& old_relative_path,
                                       std::int64_t created_at_ms) const {
    const std::string id = uuid::new_v4();
    // A created_at_ms of 0 means now. The same value fills next_attempt_at_ms, created_at_ms and
    // updated_at_ms, so the operation is due at the moment it was created.
    const std::int64_t created = created_at_ms != 0 ? created_at_ms : database::now_ms();
    connection
        .prepare(
            "INSERT INTO sync_operations (id, root_id, operation_kind, old_relative_path, relative_path, "
            "path_key, "
            "entity_kind, source, stage, status, next_attempt_at_ms, created_at_ms, updated_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'ready', 'pending', ?9, ?9, ?9)")
        .bind(1, id)
        .bind(2, root_id)
        .bind(3, kind)
        .bind(4, old_relative_path)
        .bind(5, relative_path)
        .bind(6, paths::path_key(relative_path))
        .bind(7, entity_kind)
        .bind(8, source)
        .bind(9, created)
        .run();
    return id;
}

}  // namespace pelmar::testing
