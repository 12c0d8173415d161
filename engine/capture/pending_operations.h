// Pending sync operations: the local change of one path that still has to reach the change log.
//
// Every recorded event creates the operation of its path or merges into the one still waiting (the
// "live" operation: the newest row of the root and path key with status pending, retry or blocked), so
// that a burst of changes to one file becomes one operation. An operation waits in stage "prepare" while
// its file's content still has to be read (the watcher's promotion does that) and in "ready" once it can
// be captured. Every local deletion also leaves a tombstone and marks the path deleted in the local index.
//
// All functions work on the caller's connection and throw database::Error (what() is the display text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/index/database.h"
#include "engine/index/statement_cache.h"

namespace pelmar::watcher {

// One recorded event as it reaches the pending operations.
struct OperationEvent {
    std::string root_id;
    std::string kind;  // "create", "modify", "delete" or "move"
    std::optional<std::string> old_relative_path;
    std::string relative_path;
    std::string path_key;
    std::string entity;  // "file" or "directory"
    std::string source;  // "user" or "engine"
    std::uint32_t merged_count = 1;
    bool paused = false;   // the event's batch paused the root: the operation is written "blocked"
    std::string batch_id;  // the `change_batches` id, kept on deletions
};

// Creates the live operation of the event's path or merges the event into it. The operation row and,
// for a deletion, its tombstone and index mark are written together or not at all.
//
// Merged kind (live operation's kind down, event's kind across):
//
//             create   modify   delete        move
//   create    create   create   (row removed) move
//   modify    create   modify   delete        move
//   delete    modify   modify   delete        move
//   move      move     move     delete        move
//
// A moved file that is written again stays a move (keeping its old path): the item has to be renamed
// on the other devices before its new content is taken, or they would keep a copy under the old name.
void coalesce_operation(StatementCache& statements, const OperationEvent& event);
void coalesce_operation(database::Connection& connection, const OperationEvent& event);

// Records a local deletion: a `deletion_tombstones` row with a new id.
void insert_tombstone(StatementCache& statements, std::string_view root_id, std::string_view relative_path,
                      std::string_view path_key, std::string_view entity, std::string_view source,
                      std::string_view operation_id, std::int64_t deleted_at_ms);

// Sets `deleted_at_ms` on the root's index row of the path key: in `local_directories` for the entity
// "directory", else in `local_files`. A path without a row is no error.
void mark_index_deleted(StatementCache& statements, std::string_view root_id, std::string_view path_key,
                        std::string_view entity, std::int64_t at_ms);

// Releases the operations that a pausing batch blocked (blocked without an error of their own), once
// the root's pause has been lifted: they become pending and are captured like any other. Returns how
// many were released.
std::size_t release_paused_operations(database::Connection& connection, std::string_view root_id);

}  // namespace pelmar::watcher
