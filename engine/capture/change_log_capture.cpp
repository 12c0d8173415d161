#include "engine/capture/sync_protocol.h"

#include <sqlite3.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "engine/support/paths.h"
#include "engine/index/selective_sync.h"
#include "engine/index/typed_row.h"
#include "engine/support/uuid.h"
#include "engine/history/version_history.h"

namespace pelmar::sync_protocol {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t capture_batch_limit = 128;
constexpr std::int64_t default_retry_base_ms = 500;
constexpr std::uint32_t max_backoff_exponent = 10;

struct Collection {
    std::string collection_id;
    std::string local_device_id;
};

struct Operation {
    std::string id;
    std::string kind;
    std::optional<std::string> old_relative_path;
    std::string relative_path;
    std::string path_key;
    std::string entity_kind;
    std::string source;
    std::optional<std::string> deletion_batch_id;
};

struct Entry {
    std::string item_id;
    std::string entity_kind;
    std::string relative_path;
    std::uint64_t version = 0;
    std::optional<std::string> content_hash;
    std::uint64_t size_bytes = 0;
};

struct Content {
    std::optional<std::string> hash;
    std::uint64_t size_bytes = 0;
};

// One operation's transaction, rolled back when left without `commit()`. It begins deferred, so the
// reads and the version copy before its first write do not hold other writers up. Such a transaction
// cannot wait for the write lock: when another connection writes meanwhile, SQLite fails the first
// write at once with SQLITE_BUSY (waiting could deadlock, and a commit by the other writer would make
// what was read outdated). The capture then runs the operation again in an immediate transaction,
// which waits for the other writer like every write of the index does.
class OperationTransaction {
  public:
    enum class Begin { deferred, immediate };
    OperationTransaction(database::Connection& connection, Begin begin) : m_connection(connection) {
        m_connection.exec(begin == Begin::deferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
    }
    ~OperationTransaction() {
        if (!m_done) {
            try {
                m_connection.exec("ROLLBACK");
            } catch (const database::Error&) {
                // Nothing more can be done; SQLite has already ended the transaction on most failures.
            }
        }
    }
    OperationTransaction(const OperationTransaction&) = delete;
    OperationTransaction& operator=(const OperationTransaction&) = delete;
    void commit() {
        m_connection.exec("COMMIT");
        m_done = true;
    }

  private:
    database::Connection& m_connection;
    bool m_done = false;
};

std::optional<Collection> load_collection(database::Connection& connection, std::string_view root_id) {
    const database::TypedColumns columns{"collection_id", "local_device_id"};
    auto query =
        connection.prepare("SELECT " + columns.select_list() + " FROM sync_collections WHERE root_id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        return std::nullopt;
    }
    return Collection{columns.text(query, 0), columns.text(query, 1)};
}

std::vector<std::string> ready_operation_ids(database::Connection& connection, std::string_view root_id) {
    // Operations whose capture failed on a file access wait for their retry time; all others are due.
    auto query = connection.prepare(
        "SELECT id FROM sync_operations WHERE root_id = ?1 AND stage = 'ready' AND status IN ('pending', "
        "'retry') "
        "AND next_attempt_at_ms <= ?2 ORDER BY created_at_ms ASC LIMIT ?3");
    query.bind(1, root_id).bind(2, database::now_ms()).bind(3, capture_batch_limit);
    std::vector<std::string> ids;
    while (query.step()) {
        ids.push_back(query.text(0));
    }
    return ids;
}

// The operation as it stands inside the transaction; none when it is no longer waiting for capture (a
// watcher that was stopped and started again, or another writer, got there first).
std::optional<Operation> load_ready_operation(database::Connection& connection, std::string_view id) {
    auto query = connection.prepare(
        "SELECT id, operation_kind, old_relative_path, relative_path, path_key, entity_kind, source, "
        "deletion_batch_id FROM sync_operations WHERE id = ?1 AND stage = 'ready' AND status IN ('pending', "
        "'retry')");
    query.bind(1, id);
    if (!query.step()) {
        return std::nullopt;
    }
    return Operation{query.text(0), query.text(1), query.optional_text(2), query.text(3),
                     query.text(4), query.text(5), query.text(6),          query.optional_text(7)};
}

std::optional<Entry> find_live_entry(database::Connection& connection, std::string_view root_id,
                                     std::string_view path_key) {
    const database::TypedColumns columns{"item_id", "entity_kind",  "relative_path",
                                         "version", "content_hash", "size_bytes"};
    auto query =
        connection.prepare("SELECT " + columns.select_list() +
                           " FROM sync_entries WHERE root_id = ?1 AND path_key = ?2 AND is_deleted = 0");
    query.bind(1, root_id).bind(2, path_key);
    if (!query.step()) {
        return std::nullopt;
    }
    return Entry{columns.text(query, 0),          columns.text(query, 1),
                 columns.text(query, 2),          columns.integer<std::uint64_t>(query, 3),
                 columns.optional_text(query, 4), columns.integer<std::uint64_t>(query, 5)};
}

std::optional<Content> local_file_content(database::Connection& connection, std::string_view root_id,
                                          std::string_view path_key) {
    const database::TypedColumns columns{"blake3_hash", "size_bytes"};
    auto query = connection.prepare(
        "SELECT " + columns.select_list() +
        " FROM local_files WHERE root_id = ?1 AND path_key = ?2 AND deleted_at_ms IS NULL");
    query.bind(1, root_id).bind(2, path_key);
    if (!query.step()) {
        return std::nullopt;
    }
    return Content{columns.text(query, 0), columns.integer<std::uint64_t>(query, 1)};
}

fs::path root_path(database::Connection& connection, std::string_view root_id) {
    auto query = connection.prepare("SELECT path FROM sync_roots WHERE id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        throw SyncEngineError::message("sync root was not found");
    }
    return fs::path(query.text(0));
}

void finish(database::Connection& connection, std::string_view operation_id, std::string_view stage,
            const std::optional<std::string>& event_id) {
    connection
        .prepare(
            "UPDATE sync_operations SET status = 'completed', stage = ?1, captured_event_id = ?2, "
            "updated_at_ms = ?3 "
            "WHERE id = ?4")
        .bind(1, stage)
        .bind(2, event_id)
        .bind(3, database::now_ms())
        .bind(4, operation_id)
        .run();
}

void mark_not_stored_here(database::Connection& connection, std::string_view root_id,
                          std::string_view item_id, std::string_view device_id) {
    connection
        .prepare(
            "UPDATE sync_entries SET content_available = 0, updated_at_ms = ?1 WHERE root_id = ?2 AND "
            "item_id = ?3")
        .bind(1, database::now_ms())
        .bind(2, root_id)
        .bind(3, item_id)
        .run();
    connection
        .prepare(
            "UPDATE sync_content_replicas SET status = 'not_stored', last_seen_at_ms = ?1 "
            "WHERE item_id = ?2 AND device_id = ?3")
        .bind(1, database::now_ms())
        .bind(2, item_id)
        .bind(3, device_id)
        .run();
}

// A deletion reported under one spelling while the item lives under another that differs only in letter
// case (two files that share a path key on this case-sensitive file system): when the item's own path is
// still on disk, the deleted file was not the item, and neither the item nor its file may be touched.
bool item_still_on_disk(database::Connection& connection, std::string_view root_id, const Entry& entry,
                        const Operation& operation) {
    if (entry.relative_path == operation.relative_path) {
        return false;
    }
    fs::path item_path;
    try {
        item_path = trash::resolve_under_root(root_path(connection, root_id), entry.relative_path);
    } catch (const trash::TrashError&) {
        return false;
    }
    std::error_code ignored;
    return fs::exists(fs::symlink_status(item_path, ignored));
}

EntryRecord entry_of(const Collection& collection, std::string_view root_id, std::string_view item_id,
                     const std::string& entity_kind, const std::string& relative_path, std::uint64_t version,
                     const Content& content, bool deleted) {
    EntryRecord entry;
    entry.item_id = std::string(item_id);
    entry.collection_id = collection.collection_id;
    entry.root_id = std::string(root_id);
    entry.entity_kind = entity_kind;
    entry.relative_path = relative_path;
    entry.version = database::to_stored_integer(version, "version");
    entry.content_hash = content.hash;
    entry.size_bytes = database::to_stored_integer(content.size_bytes, "size_bytes");
    entry.modified_by_device_id = collection.local_device_id;
    entry.is_deleted = deleted;
    entry.content_available = !deleted;
    return entry;
}

EntryRecord entry_of(const Collection& collection, std::string_view root_id, std::string_view item_id,
                     const Operation& operation, std::uint64_t version, const Content& content) {
    return entry_of(collection, root_id, item_id, operation.entity_kind, operation.relative_path, version,
                    content, operation.kind == "delete");
}

void link_local_row(database::Connection& connection, std::string_view root_id, std::string_view item_id,
                    const Operation& operation, std::uint64_t version, std::string_view device_id) {
    const std::string table = operation.entity_kind == "directory" ? "local_directories" : "local_files";
    // After a move the row of the old path still names the item; the item id is unique per root, so the
    // old row gives it up before the new one takes it.
    connection
        .prepare("UPDATE " + table +
                 " SET sync_item_id = NULL WHERE root_id = ?1 AND sync_item_id = ?2 AND path_key <> ?3")
        .bind(1, root_id)
        .bind(2, item_id)
        .bind(3, operation.path_key)
        .run();
    connection
        .prepare("UPDATE " + table +
                 " SET sync_item_id = ?1, version = ?2, modified_by_device_id = ?3 WHERE root_id = ?4 AND "
                 "path_key = ?5")
        .bind(1, item_id)
        .bind(2, database::to_stored_integer(version, "version"))
        .bind(3, device_id)
        .bind(4, root_id)
        .bind(5, operation.path_key)
        .run();
}

// Whether a live item at a moved file's new name is the one the user replaced there. An entry whose
// folder was moved or removed stays at its old path until the move is carried to its children; when a
// new folder now stands at that path (made after the entry), the entry's content lives elsewhere and the
// entry is only stale: it is not replaced, and the move waits for the entry to be carried away.
bool holds_its_folder(database::Connection& connection, std::string_view root_id, const Entry& entry) {
    const std::string folder = paths::parent(entry.relative_path);
    if (folder.empty()) {
        return true;
    }
    auto query = connection.prepare(
        "SELECT 1 FROM sync_entries AS folder, sync_entries AS item WHERE item.root_id = ?1 AND "
        "item.item_id = ?2 AND folder.root_id = ?1 AND folder.path_key = ?3 AND folder.is_deleted = 0 AND "
        "folder.entity_kind = 'directory' AND folder.created_at_ms <= item.created_at_ms");
    query.bind(1, root_id).bind(2, entry.item_id).bind(3, paths::path_key(folder));
    return query.step();
}

// A user's move onto the name of another live item (`mv c.txt a.txt`, or a deletion of a.txt followed by
// that move) replaces that item: it is deleted as this device's own change, its last content kept in the
// version history and the trash like any deletion. Its content comes from the protected copy, because the
// file at the path is now the moved one and stays untouched.
void retire_replaced_item(database::Connection& connection, std::string_view root_id,
                          const Collection& collection, const Entry& replaced, const Operation& operation,
                          version_history::RemovedSnapshots& removed) {
    const bool is_file = replaced.entity_kind == "file";
    if (is_file) {
        version_history::capture_version(connection, root_id, replaced.item_id, replaced.version,
                                         replaced.relative_path, replaced.content_hash.value_or(""),
                                         replaced.size_bytes, collection.local_device_id, &removed);
    }
    const std::uint64_t version = replaced.version + 1;

    trash::TrashMoveRequest request;
    request.root_id = std::string(root_id);
    request.item_id = replaced.item_id;
    request.entity_kind = replaced.entity_kind;
    request.original_relative_path = replaced.relative_path;
    request.deleted_by_device_id = collection.local_device_id;
    request.deletion_source = operation.source;
    request.version = database::to_stored_integer(version, "version");
    request.size_bytes = database::to_stored_integer(replaced.size_bytes, "size_bytes");
    request.content_hash = replaced.content_hash;
    request.deletion_batch_id = operation.deletion_batch_id.value_or(operation.id);
    request.keep_file_at_path = true;
    trash::move_to_trash(connection, request);

    const EntryRecord entry =
        entry_of(collection, root_id, replaced.item_id, replaced.entity_kind, replaced.relative_path, version,
                 Content{replaced.content_hash, replaced.size_bytes}, true);
    upsert_entry(connection, entry);
    append_change_log(connection, local_change_event(entry, "delete", replaced.version, std::nullopt));
}

std::string selective_mode(database::Connection& connection, std::string_view root_id,
                           const Collection& collection, const std::optional<Entry>& existing,
                           const Operation& operation) {
    try {
        return selective_sync::effective_mode(
            connection, root_id, collection.local_device_id,
            existing ? std::optional<std::string>(existing->item_id) : std::nullopt, operation.relative_path);
    } catch (const database::Error& error) {
        throw SyncEngineError::message_from_database(error);
    }
}

// Steps of one operation inside its transaction; true when it produced a change-log event.
bool capture_operation(database::Connection& connection, std::string_view root_id,
                       const Collection& collection, const Operation& operation,
                       version_history::RemovedSnapshots& removed) {
    if (operation.source == "engine") {
        finish(connection, operation.id, "applied", std::nullopt);
        return false;
    }

    const bool is_delete = operation.kind == "delete";
    const bool is_file = operation.entity_kind == "file";
    std::optional<Entry> existing;
    if (operation.kind == "move") {
        if (operation.old_relative_path) {
            existing = find_live_entry(connection, root_id, paths::path_key(*operation.old_relative_path));
        }
    } else {
        existing = find_live_entry(connection, root_id, operation.path_key);
    }
    if (is_delete && existing && item_still_on_disk(connection, root_id, *existing, operation)) {
        existing.reset();
    }
    if (operation.kind == "move" && !existing && find_live_entry(connection, root_id, operation.path_key)) {
        // The item already stands at the new path and nothing is left at the old one: the move was the sync
        // engine's own, reported after its marker expired. Taking it for a new item would put a second live
        // entry on the path, which the index refuses, and hold the operation back for good.
        finish(connection, operation.id, "applied", std::nullopt);
        return false;
    }

    if (selective_mode(connection, root_id, collection, existing, operation) != "included") {
        if (is_delete && existing) {
            mark_not_stored_here(connection, root_id, existing->item_id, collection.local_device_id);
        }
        finish(connection, operation.id, "selective_sync_ignored", std::nullopt);
        return false;
    }
    if (is_delete && !existing) {
        finish(connection, operation.id, "captured", std::nullopt);
        return false;
    }

    if (operation.kind == "move" && existing) {
        // A case-only rename finds its own item under the new key; anything else there is replaced, unless
        // it is a case twin whose own file is still on disk or a stale entry of a moved folder.
        const auto replaced = find_live_entry(connection, root_id, operation.path_key);
        if (replaced && replaced->item_id != existing->item_id &&
            !item_still_on_disk(connection, root_id, *replaced, operation) &&
            holds_its_folder(connection, root_id, *replaced)) {
            retire_replaced_item(connection, root_id, collection, *replaced, operation, removed);
        }
    }

    const std::string item_id = existing ? existing->item_id : uuid::new_v4();
    const std::uint64_t base_version = existing ? existing->version : 0;
    if (is_file && (operation.kind == "modify" || is_delete) && existing) {
        // The content of the version being replaced, taken from its protected copy before anything new.
        version_history::capture_version(connection, root_id, existing->item_id, existing->version,
                                         existing->relative_path, existing->content_hash.value_or(""),
                                         existing->size_bytes, collection.local_device_id, &removed);
    }
    const std::uint64_t version = base_version + 1;

    Content content;
    if (is_file && !is_delete) {
        content = local_file_content(connection, root_id, operation.path_key).value_or(Content{});
    } else if (existing) {
        content = Content{existing->content_hash, existing->size_bytes};
    }

    if (operation.kind == "modify" && content.hash == (existing ? existing->content_hash : std::nullopt)) {
        finish(connection, operation.id, "deduplicated", std::nullopt);
        return false;
    }

    if (is_delete) {
        trash::TrashMoveRequest request;
        request.root_id = std::string(root_id);
        request.item_id = existing->item_id;
        request.entity_kind = operation.entity_kind;
        request.original_relative_path = existing->relative_path;
        request.deleted_by_device_id = collection.local_device_id;
        request.deletion_source = operation.source;
        request.version = database::to_stored_integer(version, "version");
        request.size_bytes = database::to_stored_integer(existing->size_bytes, "size_bytes");
        request.content_hash = existing->content_hash;
        request.deletion_batch_id = operation.deletion_batch_id.value_or(operation.id);
        trash::move_to_trash(connection, request);
    }

    const EntryRecord written = entry_of(collection, root_id, item_id, operation, version, content);
    const ChangeLogEvent event =
        local_change_event(written, operation.kind, base_version, operation.old_relative_path);
    upsert_entry(connection, written);
    append_change_log(connection, event);
    link_local_row(connection, root_id, item_id, operation, version, collection.local_device_id);

    if (is_file && !is_delete) {
        upsert_replica(connection, std::string(item_id), database::to_stored_integer(version, "version"),
                       collection.local_device_id, content.hash.value_or(""), Replica::available);
        const fs::path root = root_path(connection, root_id);
        const fs::path full_path = validate_transfer_target(root, operation.relative_path);
        trash::protect_file(root, item_id, full_path);
    }

    finish(connection, operation.id, "captured", event.event_id);
    return true;
}

// A busy, locked, full or damaged database fails every operation alike: the call ends and the operation
// is tried again as it is. A failure that belongs to the operation itself is recorded on it instead.
bool ends_the_call(const SyncEngineError& error) {
    switch (error.database_code() & 0xFF) {
        case SQLITE_OK:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
            return false;
        default:
            return true;
    }
}

std::int64_t retry_base_ms(database::Connection& connection, std::string_view root_id) {
    auto query = connection.prepare("SELECT retry_base_ms FROM watcher_policies WHERE root_id = ?1");
    query.bind(1, root_id);
    if (query.step() && !query.is_null(0) && query.int64(0) > 0) {
        return query.int64(0);
    }
    return default_retry_base_ms;
}

// A failure that can only clear when the path changes again (path rules, store settings, constraints)
// blocks the operation; the next event of its path releases it. A failed file access is retried later,
// with the same doubling delay that promotion uses.
void record_failure(database::Connection& connection, std::string_view root_id, std::string_view operation_id,
                    const SyncEngineError& error) {
    with_engine_errors([&] {
        auto read = connection.prepare("SELECT attempts FROM sync_operations WHERE id = ?1");
        read.bind(1, operation_id);
        const std::int64_t previous = read.step() ? read.int64(0) : 0;
        const std::int64_t attempts = std::min<std::int64_t>(std::max<std::int64_t>(previous, 0) + 1,
                                                             std::numeric_limits<std::uint32_t>::max());
        const std::int64_t now = database::now_ms();
        std::string status = "blocked";
        std::int64_t next_attempt_at = now;
        if (error.from_io()) {
            status = "retry";
            const auto exponent =
                std::min<std::uint32_t>(static_cast<std::uint32_t>(attempts), max_backoff_exponent);
            constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();
            const std::int64_t base =
                std::min(retry_base_ms(connection, root_id), max_ms >> max_backoff_exponent);
            const std::int64_t backoff = base << exponent;
            next_attempt_at = now > max_ms - backoff ? max_ms : now + backoff;
        }
        connection
            .prepare(
                "UPDATE sync_operations SET status = ?1, attempts = ?2, next_attempt_at_ms = ?3, last_error "
                "= ?4, "
                "updated_at_ms = ?5 WHERE id = ?6 AND stage = 'ready' AND status IN ('pending', 'retry')")
            .bind(1, status)
            .bind(2, attempts)
            .bind(3, next_attempt_at)
            .bind(4, std::string_view(error.what()))
            .bind(5, now)
            .bind(6, operation_id)
            .run();
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Capture

std::uint64_t capture_ready_operations(database::Connection& connection, std::string_view root_id) {
    const auto collection = with_engine_errors([&] { return load_collection(connection, root_id); });
    if (!collection) {
        return 0;
    }
    const auto ids = with_engine_errors([&] { return ready_operation_ids(connection, root_id); });

    std::uint64_t count = 0;
    for (const auto& id : ids) {
        version_history::RemovedSnapshots removed;
        const auto capture_in = [&](OperationTransaction::Begin begin) {
            return with_engine_errors([&] {
                trash::MoveJournal moves;
                try {
                    OperationTransaction transaction(connection, begin);
                    const auto operation = load_ready_operation(connection, id);
                    if (!operation) {
                        return false;
                    }
                    const bool produced_event =
                        capture_operation(connection, root_id, *collection, *operation, removed);
                    transaction.commit();
                    return produced_event;
                } catch (...) {
                    // A deletion moved its content into the trash before the commit; without the record
                    // the content goes back to where the retry finds it.
                    moves.undo();
                    throw;
                }
            });
        };
        try {
            bool counted = false;
            try {
                counted = capture_in(OperationTransaction::Begin::deferred);
            } catch (const SyncEngineError& error) {
                if ((error.database_code() & 0xFF) != SQLITE_BUSY) {
                    throw;
                }
                // The rolled-back attempt removed no version for good: its prunes were undone with it.
                removed.clear();
                counted = capture_in(OperationTransaction::Begin::immediate);
            }
            count += counted ? 1 : 0;
        } catch (const SyncEngineError& error) {
            if (ends_the_call(error)) {
                throw;
            }
            record_failure(connection, root_id, id, error);
            continue;
        }
        version_history::delete_removed_snapshots(removed);
    }
    return count;
}

}  // namespace pelmar::sync_protocol
