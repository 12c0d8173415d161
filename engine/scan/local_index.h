// The `local_files` row of a file, written the one way by everything that sees or writes files: the
// scanner, the watcher's promotion of a changed file, and the sync core library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/index/database.h"

namespace pelmar::local_index {

// The replication item a file now stands for (none: no item, the row is unlinked).
struct ItemLink {
    std::optional<std::string> item_id;
    std::int64_t version = 0;
    std::optional<std::string> modified_by_device_id;
};

struct LocalFile {
    std::string root_id;
    std::string relative_path;  // the path key is derived from it, the media type too
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> modified_at_ms;
    // The birth time as the file system reports it (none where it keeps none). With
    // `created_from_modified`, a new row takes the modification time instead and an existing row keeps
    // its own: for writers that made the file themselves and read no birth time.
    std::optional<std::int64_t> created_at_ms;
    bool created_from_modified = false;
    // None: a new row is not hidden, an existing row keeps its mark.
    std::optional<bool> hidden;
    std::string blake3_hash;
    // `last_seen_job_id`: the scan job, "watcher" or "engine". With `claim_for_scan` false an existing row
    // keeps its mark: a hash refreshed outside a scan must not count the file as seen (or unseen) by a
    // scan that may be running.
    std::string seen_by;
    bool claim_for_scan = true;
    // With a link, the row names the item (and any other row of the root gives the item up); without,
    // an existing row keeps the item it names.
    std::optional<ItemLink> link;
};

// The upsert, for callers that keep their statement prepared (a scan writes many rows).
extern const std::string_view upsert_file_sql;
// Binds `file` to a statement prepared from `upsert_file_sql`.
void bind_file(database::Statement& statement, const LocalFile& file);
// The same with the file's path key and media type as the caller already worked them out from
// `file.relative_path`.
void bind_file(database::Statement& statement, const LocalFile& file, std::string_view path_key,
               std::string_view mime_type);
// Writes the row: the link first taken from other rows when given, then the upsert.
void upsert_file(database::Connection& connection, const LocalFile& file);

}  // namespace pelmar::local_index
