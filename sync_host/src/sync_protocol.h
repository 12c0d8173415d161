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

#include "database.h"
#include "trash.h"

namespace pelmar::sync_protocol {

// The error of capture and of the version history; `what()` is its display text.
class SyncEngineError : public std::runtime_error {
  public:
    enum class Kind { message, database, io, transfer, trash };

    static SyncEngineError message(std::string text);
    // A fixed text that stands for a failed database step (a selective-sync lookup shows its text alone).
    static SyncEngineError message_from_database(const database::Error& error);
    static SyncEngineError database(const database::Error& error);
    static SyncEngineError io(std::string detail);
    static SyncEngineError transfer(std::string detail);
    static SyncEngineError trash(const trash::TrashError& error);

    Kind kind() const noexcept { return m_kind; }
    // SQLite's result code when a database step failed underneath (directly, in the trash or in a
    // selective-sync lookup), else 0.
    int database_code() const noexcept { return m_database_code; }
    // True when an operating-system I/O call failed underneath (directly or in the trash).
    bool from_io() const noexcept { return m_from_io; }

  private:
    SyncEngineError(Kind kind, std::string display, int database_code, bool from_io);

    Kind m_kind;
    int m_database_code;
    bool m_from_io;
};

// Runs `body`, turning failures of the database, the trash and the file system into `SyncEngineError`.
template <typename Body>
auto with_engine_errors(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const database::Error& error) {
        throw SyncEngineError::database(error);
    } catch (const trash::TrashError& error) {
        throw SyncEngineError::trash(error);
    } catch (const std::filesystem::filesystem_error& error) {
        throw SyncEngineError::io(error.code().message() + ": " + error.path1().string());
    } catch (const std::system_error& error) {
        throw SyncEngineError::io(error.what());
    }
}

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
