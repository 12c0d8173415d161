// Earlier contents of synced files. Before capture records a new version of a file (or its deletion), the
// content of the version being replaced is copied from the item's protected copy into the root's version
// store and recorded in `file_versions`; each capture then prunes by age and count per item and by total
// size per root, and the host prunes every configured root once a day.
//
// Store layout: <location>/<BLAKE3 hex of the item id>/<version>/content, where the location is
// <root>/.pelmar-history for the "local" kind and <storage path>/pelmar-history/<root id> otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"
#include "engine/history/sync_engine_error.h"

namespace pelmar::version_history {

using sync_protocol::SyncEngineError;

// The versioning settings of a root (its `sync_root_settings` row, or the defaults without one).
struct VersionSettings {
    bool enabled = true;
    std::uint32_t retention_days = 30;
    std::uint32_t max_entries = 20;
    std::uint64_t max_storage_bytes = 5'368'709'120;
    std::string storage_kind = "local";
    std::optional<std::string> storage_path;
    std::optional<std::string> storage_device_id;
};

// Snapshot files whose rows a prune removed inside a transaction that is still open. They are deleted
// only once the removal is committed, so that a rollback never leaves rows without their files.
using RemovedSnapshots = std::vector<std::filesystem::path>;

// Stores the given version of an item from its protected copy, then prunes. Nothing happens for version 0,
// an empty hash, disabled versioning, a missing protected copy or a version already stored. The hash
// passed in only says whether there is content; the stored hash and size are measured on the copy.
// With `removed` set, pruned files are handed back instead of deleted (see `RemovedSnapshots`).
// Throws `SyncEngineError`.
void capture_version(database::Connection& connection, std::string_view root_id, std::string_view item_id,
                     std::uint64_t version, std::string_view relative_path, std::string_view content_hash,
                     std::uint64_t size_bytes, std::string_view device_id,
                     RemovedSnapshots* removed = nullptr);

// The folder that holds the root's versions. Throws `SyncEngineError` with "version storage device is not
// configured" (no usable path for a kind other than "local") or "version storage path must be absolute".
std::filesystem::path storage_location(const std::filesystem::path& root_path, std::string_view root_id,
                                       std::string_view storage_kind,
                                       const std::optional<std::string>& storage_path);

// Removes the item's versions beyond `max_entries` or older than `retention_days`, then the root's oldest
// versions beyond `max_storage_bytes` in total. A snapshot file is deleted only when it lies inside
// `location`; its row goes either way. Throws `SyncEngineError`.
void prune_versions(database::Connection& connection, const std::filesystem::path& location,
                    std::string_view root_id, std::string_view item_id, std::uint32_t max_entries,
                    std::uint32_t retention_days, std::uint64_t max_storage_bytes,
                    RemovedSnapshots* removed = nullptr);

// The daily prune of every root that has a settings row. A root that fails (a misconfigured store, a
// setting out of range) does not stop the others; the first failure is thrown after all roots ran.
// Throws `SyncEngineError`.
void cleanup_versions(const std::filesystem::path& database_path);

void delete_version(database::Connection& connection, std::string_view version_id);

// BLAKE3 of a file's content as 64 lower-case hexadecimal digits. Throws `SyncEngineError` (I/O).
std::string hash_file(const std::filesystem::path& path);

std::filesystem::path root_path(database::Connection& connection, std::string_view root_id);

VersionSettings read_settings(database::Connection& connection, std::string_view root_id);

// Deletes files handed back by a committed prune; failures are ignored like any snapshot deletion.
void delete_removed_snapshots(const RemovedSnapshots& removed);

}  // namespace pelmar::version_history
