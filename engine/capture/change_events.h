// Change events: the directory-change notifications of one root, turned into recorded events.
//
// The watcher thread builds a `FileEventRecord` for every path of every notification and keeps them
// until the root is quiet. Then `coalesce_raw_events` merges the batch per path and drops the files
// that editors and downloads write only for a moment, and `persist_event_batch` records the batch
// (`change_batches`), pauses the root on a mass deletion or a burst of rewrites, writes one `file_events`
// row per event with its source (the user, or the sync engine itself as announced by an engine change
// marker) and hands every event to the pending operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"
#include "engine/index/statement_cache.h"
#include "engine/index/watcher_state.h"
#include "engine/notify/notify_watcher.h"

namespace pelmar::watcher {

enum class EventKind { create, modify, remove, move };
enum class EntityKind { file, directory, unknown };

// "create", "modify", "delete" or "move".
std::string_view event_kind_word(EventKind kind);

struct FileEventRecord {
    std::filesystem::path path;  // absolute; for a move the new path
    // The notification's kind as text; after merging, the kinds of all merged notifications joined by "+".
    std::string raw_kind;
    std::optional<std::filesystem::path> old_path;  // for a move: the previous absolute path
    std::uint32_t merged_count = 1;                 // notifications merged into this record (saturating)
    EntityKind entity = EntityKind::unknown;        // what the path was when the record was built
    EventKind kind = EventKind::modify;
    // For a create: the name may have held an item before (a rename onto it, or a path changed earlier
    // in the batch), so removing the path again removes that item rather than undoing the create.
    bool may_replace = false;
    // For a delete: the item was moved away from this path and removed under a later name within the
    // batch. The path is retired here as well, but the deletion is the same item's: it is counted once,
    // at the later name, when the batch is judged.
    bool removed_under_later_name = false;
};

// A record with merged count 1 and the entity read from the path (links followed): directory, file,
// or unknown when the path is gone already.
FileEventRecord make_event_record(EventKind kind, std::filesystem::path path,
                                  std::optional<std::filesystem::path> old_path, std::string raw_kind);

// The records of one notification: a create per path for a creation or a rename's new name, a delete
// per path for a removal or a rename's old name, one move for a rename with both names (old path first),
// and a modify per path for every other change. A path that is gone already takes the notification's
// word for whether it was a folder.
std::vector<FileEventRecord> records_from_notification(const NotifyEvent& notification);

// True when the last component of the path names a temporary or partial file: it begins with "~$" or
// ends with "~", ".tmp", ".temp", ".swp", ".part" or ".crdownload" (ASCII letters in any case). A path
// without a last component, or a name that is not valid UTF-8, is not temporary.
bool is_temporary_file_name(const std::filesystem::path& path);

// Merges the records of one batch per path (compared in full Unicode lower case) and drops temporary
// files; a save by renaming a temporary file over the real one becomes a modify of the real file. A path
// created and removed within the batch leaves nothing, unless the create was a rename onto a name that
// may have held an item: then the removal stays. A moved file written again stays a move, so the item is
// renamed rather than copied; a moved file removed again also leaves a delete of its old path, so the
// item is retired where it was known. The result keeps the order in which each path first appeared.
std::vector<FileEventRecord> coalesce_raw_events(std::vector<FileEventRecord> records);

// The mass-change verdict of one coalesced batch.
struct BatchVerdict {
    std::uint64_t events = 0;
    std::uint64_t deletes = 0;
    std::uint64_t rewrites = 0;  // modifications and moves
    bool mass_change = false;    // at least `mass_delete_count` events
    bool rapid = false;          // at least twice `mass_delete_count` events, 80 % or more of them rewrites
    bool paused = false;         // the batch pauses the root (only with `auto_pause_mass_delete`)
    std::string message;         // why it paused; empty when it did not
};

// Judges a batch against the root's file count and policy: a pause at `mass_delete_count` deletions,
// at `mass_delete_percent` of the root's files deleted, or on rapid rewrites (reported as possible
// ransomware, which takes precedence). `persist_event_batch` judges only the events it records, so the
// engine's own work inside the reserved folders never pauses a root. A deletion counts the items removed:
// the earlier names of a moved item removed within the batch are events, but no further deletions.
BatchVerdict judge_batch(const std::vector<FileEventRecord>& records, std::uint64_t file_count,
                         const WatcherPolicy& policy);

// Deletes the engine change markers of every root that expired before `now_ms`.
void expire_engine_markers(StatementCache& statements, std::int64_t now_ms);

// Consumes the root's oldest marker for the path key whose expected kind is `kind_word` or "any" and
// which the file at `full_path` still answers; true when there was one (the change is the engine's own).
// A marker that keeps what was placed (size, modification time, content hash) answers only a regular
// file of that size whose time, or else whose content, is still the placed one: an event for a file the
// user changed, replaced or removed since is the user's change, captured at once. A marker without them
// (folders, deletions, markers of older writers) answers any event at its path.
bool consume_engine_marker(StatementCache& statements, std::string_view root_id, std::string_view path_key,
                           std::string_view kind_word, const std::filesystem::path& full_path);

// Records a coalesced batch for the root, all in one transaction: a failure writes nothing of the
// batch. Throws database::Error.
void persist_event_batch(StatementCache& statements, const std::string& root_id,
                         const std::filesystem::path& root_path, const WatcherPolicy& policy,
                         const std::vector<FileEventRecord>& records);
void persist_event_batch(database::Connection& connection, const std::string& root_id,
                         const std::filesystem::path& root_path, const WatcherPolicy& policy,
                         const std::vector<FileEventRecord>& records);

}  // namespace pelmar::watcher
