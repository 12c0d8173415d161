// The local half of replication: ready sync operations of a root become versioned items in
// `sync_entries`, events in `sync_change_log` with this device's next origin sequence, and content
// replicas, which the sync core library reads when it builds batches for other devices. On the way the
// previous content of a changed file goes to the version history, a deleted item to the trash, and the
// protected copy of every captured file is refreshed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/index/database.h"
#include "engine/history/sync_engine_error.h"

namespace pelmar::sync_protocol {

// One change-log event as `append_change_log` writes it.
struct ChangeLogEvent {
    std::string event_id;
    std::string collection_id;
    std::string root_id;
    std::string origin_device_id;
    std::string item_id;
    std::string operation_kind;
    std::string entity_kind;
    std::uint64_t base_version = 0;
    std::uint64_t version = 0;
    std::optional<std::string> old_relative_path;
    std::string relative_path;
    std::optional<std::string> content_hash;
    std::uint64_t size_bytes = 0;
    std::string source_device_id;
};

// One `sync_entries` row as the capture and the sync core library write it; the path key is derived from
// the path.
struct EntryRecord {
    std::string item_id;
    std::string collection_id;
    std::string root_id;
    std::string entity_kind;
    std::string relative_path;
    std::int64_t version = 0;
    std::optional<std::string> content_hash;
    std::int64_t size_bytes = 0;
    std::string modified_by_device_id;
    bool is_deleted = false;
    bool content_available = false;
};

// Inserts or replaces the entry of an item.
void upsert_entry(database::Connection& connection, const EntryRecord& entry);

// The journal event of a change this device made, for the entry as it was just written: the writer of
// the entry is the event's origin and its one source.
ChangeLogEvent local_change_event(const EntryRecord& written, std::string operation_kind,
                                  std::uint64_t base_version, std::optional<std::string> old_relative_path);

enum class Replica {
    available,  // the device holds the content: a row already there is refreshed
    candidate,  // the device may hold it: a row already there is left as it is
};
// Notes what `device_id` holds of an item's version.
void upsert_replica(database::Connection& connection, const std::string& item_id, std::int64_t version,
                    const std::string& device_id, const std::string& content_hash, Replica state);

// Captures up to 128 ready operations of the root, oldest first, each in its own transaction, and returns
// how many produced a change-log event. Does nothing (returns 0) until the root has a collection.
//
// An operation that cannot be captured is rolled back and recorded on its row (`last_error`) without
// holding up the others: one that can never succeed as it stands (a name the path rules refuse, a
// misconfigured version store, a row that breaks a constraint) becomes "blocked" until its path changes
// again; one whose file access failed is retried with a growing delay. A database that is busy or
// unusable ends the call with that error and leaves the operation as it was.
std::uint64_t capture_ready_operations(database::Connection& connection, std::string_view root_id);

// Assigns the collection's next origin sequence to the event and inserts it; run inside the caller's
// transaction. Throws `database::Error`.
void append_change_log(database::Connection& connection, const ChangeLogEvent& event);

// The full local path of a relative path that a Windows device could hold (`paths::NameRules::portable`;
// its reason as a message error otherwise), refused when a folder or file on the way is a symbolic link
// ("symbolic links are not valid transfer targets"). Parts that do not exist yet are passed over.
std::filesystem::path validate_transfer_target(const std::filesystem::path& root,
                                               std::string_view relative_path);

}  // namespace pelmar::sync_protocol
