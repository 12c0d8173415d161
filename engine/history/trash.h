// The trash of a sync root and the protected copies of its synced files.
//
// A local deletion is noticed only after the file is gone, so every captured file keeps a protected copy
// of its current content under the root's trash folder; a captured deletion moves the item (or that copy)
// into the trash, where it stays for the retention period before it is purged. Layout inside a root:
//
//   .pelmar-trash/items/<record id>/<name>   trashed item of one record ("deleted-item" without a name)
//   .pelmar-trash/.protection/<item id>      protected copy of a synced file
//   .pelmar-trash/.protection/.<uuid>.tmp    a protected copy while it is written
//
// The sync core library lists, restores and deletes trash entries on the same rows and folders; every
// status change here is guarded by `status = 'active'`, so a record leaves that state only once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"
#include "engine/support/paths.h"

namespace pelmar::trash {

inline constexpr std::string_view trash_folder_name = paths::trash_folder_name;
inline constexpr std::int64_t retention_days = 30;

// The error of every trash operation; `what()` is its display text.
class TrashError : public std::runtime_error {
  public:
    enum class Kind { message, database, io };

    static TrashError message(std::string text);
    static TrashError database(const database::Error& error);
    static TrashError io(std::string detail);

    Kind kind() const noexcept { return m_kind; }
    // The text without its prefix.
    const std::string& detail() const noexcept { return m_detail; }
    // SQLite's result code for the database form, else 0.
    int database_code() const noexcept { return m_database_code; }

  private:
    TrashError(Kind kind, std::string detail, std::string display, int database_code);

    Kind m_kind;
    std::string m_detail;
    int m_database_code;
};

// What capture hands over for one deleted item.
struct TrashMoveRequest {
    std::string root_id;
    std::string item_id;
    std::string entity_kind;  // "file", or another kind (folders)
    std::string original_relative_path;
    std::string deleted_by_device_id;
    std::string deletion_source;
    std::int64_t version = 0;
    std::int64_t size_bytes = 0;
    std::optional<std::string> content_hash;
    std::optional<std::string> deletion_batch_id;
    // The file now at the original path belongs to another item (one moved onto the deleted item's name):
    // only the protected copy goes into the trash, the file stays where it is.
    bool keep_file_at_path = false;
};

struct PurgeCounts {
    std::size_t requested = 0;
    std::size_t completed = 0;
    std::size_t failed = 0;
};

// The absolute path of a relative path inside the root (`paths::NameRules::local`; its reason as a
// message error otherwise).
std::filesystem::path resolve_under_root(const std::filesystem::path& root, std::string_view relative_path);

// root/.pelmar-trash/.protection/<item id>; no check and no file-system access.
std::filesystem::path trash_path_for(const std::filesystem::path& root, std::string_view item_id);

// `trash_path_for` for an item id read from the database: refused with "invalid protection path" unless
// the id is one plain name, so that the copy can never land outside the protection folder.
std::filesystem::path protection_path(const std::filesystem::path& root, std::string_view item_id);

// A stored `trash_path` when it lies inside root/.pelmar-trash/items after "." and ".." are resolved (and,
// where it exists, after links are resolved), else "invalid trash storage path".
std::filesystem::path resolve_stored_trash_path(const std::filesystem::path& root, std::string_view stored);

void ensure_root_exists(database::Connection& connection, std::string_view root_id);
std::filesystem::path root_path(database::Connection& connection, std::string_view root_id);
// The retention in days; creates the root's `trash_policies` row when missing.
std::int64_t policy_for_root(database::Connection& connection, std::string_view root_id);
void record_event(database::Connection& connection, std::string_view root_id,
                  const std::optional<std::string>& trash_record_id, std::string_view action,
                  const std::optional<std::string>& actor_device_id);

// Refreshes the protected copy of a synced file with an independent copy of its content. A source that is
// not an existing regular file leaves nothing to protect.
void protect_file(const std::filesystem::path& root, std::string_view item_id,
                  const std::filesystem::path& source);

// Moves a deleted item (or its protected copy) into the trash and returns its active record id. Moving
// the same root, item and version again returns the first record's id and moves nothing. When the record
// cannot be written the content goes back where it was.
std::string move_to_trash(database::Connection& connection, const TrashMoveRequest& request);

// The trash moves made on this thread while the journal is open. A move happens before the transaction
// that records it commits; when that transaction fails, `undo` moves the content back where it came from
// (newest first, never over something that appeared there meanwhile), so nothing is left in the trash
// folder without a record. Journals nest: moves of an inner one that was not undone join the outer one.
class MoveJournal {
  public:
    MoveJournal();
    ~MoveJournal();
    MoveJournal(const MoveJournal&) = delete;
    MoveJournal& operator=(const MoveJournal&) = delete;
    void undo() noexcept;

  private:
    friend std::string move_to_trash(database::Connection&, const TrashMoveRequest&);
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> m_moves;  // from, to
    MoveJournal* m_outer;
};

// Recovers finished restores, then purges at most 512 expired records, those that expire first.
PurgeCounts expire_trash(const std::filesystem::path& database_path, std::string_view root_id);

// Marks active records whose restore has finished (content gone from the trash, restored path present).
void recover_restores(database::Connection& connection, std::string_view root_id);

// Deletes the stored content of each active record and marks it purged, recording `action`.
PurgeCounts purge_record(const std::filesystem::path& database_path, std::string_view root_id,
                         const std::vector<std::string>& record_ids, std::string_view action);

}  // namespace pelmar::trash
