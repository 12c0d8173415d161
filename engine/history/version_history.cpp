/*
 * Copies an item's protected copy out of the trash folder into the root's version store, records
 * it in file_versions and prunes old versions; the same prune also runs over every root for the
 * daily cleanup. capture_version reads the root's settings and path and skips captures that have
 * nothing to store. It then copies the content to <location>/<hash of item id>/<version>/content,
 * inserts the row and calls prune_versions for that item. prune_versions lists versions newest
 * first through stored_versions and removes them by position, by age and by running total size.
 * For each removed version, remove_version deletes the row and either deletes or hands back its
 * snapshot file. cleanup_versions reads every root's settings first, then runs clean_root on each
 * root, keeps the first failure and throws it at the end.
 */
#include "engine/history/version_history.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <system_error>

#include "engine/blake3/blake3.h"
#include "engine/history/file_copy.h"
#include "engine/support/paths.h"
#include "engine/history/trash.h"
#include "engine/index/typed_row.h"
#include "engine/support/uuid.h"

namespace pelmar::version_history {

namespace fs = std::filesystem;
using sync_protocol::with_engine_errors;

namespace {

// The only storage kind whose versions live inside the root itself; every other kind needs an
// absolute storage path.
constexpr std::string_view local_kind = "local";
constexpr std::string_view local_folder_name = ".pelmar-history";
constexpr std::string_view store_folder_name = "pelmar-history";
constexpr std::string_view content_file_name = "content";
constexpr std::int64_t ms_per_day = 86'400'000;

// True when every code point is Unicode white space, so an empty string counts as blank. A
// malformed UTF-8 sequence makes U8_NEXT yield a negative code point, which counts as content and
// returns false.
bool is_blank(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 code_point = 0;
        U8_NEXT(text.data(), offset, length, code_point);
        if (code_point < 0 || !u_isUWhiteSpace(code_point)) {
            return false;
        }
    }
    return true;
}

// Example: now 1,000,000,000,000 ms and 30 days give a span of 2,592,000,000 ms and a cutoff of
// 997,408,000,000; versions created before that are expired. With 0 days the cutoff is now itself.
std::int64_t retention_cutoff(std::int64_t now, std::uint32_t retention_days) {
    // At most 2^32 days, so the product fits; only the subtraction can leave the range.
    const std::int64_t span = static_cast<std::int64_t>(retention_days) * ms_per_day;
    // Tests whether now - span would fall below INT64_MIN without computing it. When it would, the
    // smallest value is returned, and no created_at_ms can be older than that.
    if (now < std::numeric_limits<std::int64_t>::min() + span) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return now - span;
}

struct StoredVersion {
    std::string id;
    std::int64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    std::string snapshot_path;
};

// Versions newest first: by creation time, then by version for two made in the same millisecond.
std::vector<StoredVersion> stored_versions(database::Connection& connection, std::string_view root_id,
                                           const std::optional<std::string_view>& item_id) {
    const database::TypedColumns columns{"id", "created_at_ms", "size_bytes", "snapshot_path"};
    // The item filter adds ?2. Without it, every item's versions in the root come back, which the
    // size pass of prune_versions needs.
    auto query = connection.prepare(
        "SELECT " + columns.select_list() + " FROM file_versions WHERE root_id = ?1" +
        (item_id ? " AND item_id = ?2" : "") + " ORDER BY created_at_ms DESC, version DESC");
    query.bind(1, root_id);
    if (item_id) {
        query.bind(2, *item_id);
    }
    std::vector<StoredVersion> versions;
    while (query.step()) {
        versions.push_back({columns.text(query, 0), columns.integer<std::int64_t>(query, 1),
                            columns.integer<std::uint64_t>(query, 2), columns.text(query, 3)});
    }
    return versions;
}

// The row is deleted in every case, but the snapshot file is touched only when it lies below
// location on disk, so a stored path elsewhere never loses a file. With removed set, the file is
// queued for delete_removed_snapshots; otherwise it is removed now and a failed removal is
// ignored.
void remove_version(database::Connection& connection, const fs::path& location, const StoredVersion& version,
                    RemovedSnapshots* removed) {
    const fs::path snapshot(version.snapshot_path);
    if (paths::lies_below_on_disk(location, snapshot)) {
        if (removed != nullptr) {
            removed->push_back(snapshot);
        } else {
            std::error_code ignored;
            fs::remove(snapshot, ignored);
        }
    }
    delete_version(connection, version.id);
}

struct CleanupRoot {
    std::string root_id;
    fs::path root_path;
    std::uint32_t retention_days = 0;
    std::uint32_t max_entries = 0;
    std::uint64_t max_storage_bytes = 0;
    std::string storage_kind;
    std::optional<std::string> storage_path;
};

// No removed list is passed, so pruned files are deleted at once. The size pass of prune_versions
// repeats for each item. After the first pass the kept versions already fit and later removals
// only lower the totals, so later passes remove nothing by size.
void clean_root(database::Connection& connection, const CleanupRoot& root) {
    // Resolved before any row is read, so a root with an unusable store fails here and nothing of
    // it is pruned.
    const fs::path location =
        storage_location(root.root_path, root.root_id, root.storage_kind, root.storage_path);
    const auto item_ids = with_engine_errors([&] {
        std::vector<std::string> ids;
        auto query = connection.prepare("SELECT DISTINCT item_id FROM file_versions WHERE root_id = ?1");
        query.bind(1, root.root_id);
        while (query.step()) {
            ids.push_back(query.text(0));
        }
        return ids;
    });
    for (const auto& item_id : item_ids) {
        prune_versions(connection, location, root.root_id, item_id, root.max_entries, root.retention_days,
                       root.max_storage_bytes);
    }
}

}  // namespace

// A root without a settings row gets the VersionSettings defaults: enabled, 30 days, 20 entries, 5
// GiB and local storage.
VersionSettings read_settings(database::Connection& connection, std::string_view root_id) {
    return with_engine_errors([&] {
        const database::TypedColumns columns{"versioning_enabled",       "version_retention_days",
                                             "version_max_entries",      "version_max_storage_bytes",
                                             "version_storage_kind",     "version_storage_path",
                                             "version_storage_device_id"};
        auto query = connection.prepare("SELECT " + columns.select_list() +
                                        " FROM sync_root_settings WHERE root_id = ?1");
        query.bind(1, root_id);
        VersionSettings settings;
        if (query.step()) {
            settings.enabled = columns.flag(query, 0);
            settings.retention_days = columns.integer<std::uint32_t>(query, 1);
            settings.max_entries = columns.integer<std::uint32_t>(query, 2);
            settings.max_storage_bytes = columns.integer<std::uint64_t>(query, 3);
            settings.storage_kind = columns.text(query, 4);
            settings.storage_path = columns.optional_text(query, 5);
            settings.storage_device_id = columns.optional_text(query, 6);
        }
        return settings;
    });
}

fs::path root_path(database::Connection& connection, std::string_view root_id) {
    return with_engine_errors([&] {
        auto query = connection.prepare("SELECT path FROM sync_roots WHERE id = ?1");
        query.bind(1, root_id);
        // Unlike a missing settings row, a missing root row is an error.
        if (!query.step()) {
            throw SyncEngineError::message("sync root was not found");
        }
        return fs::path(query.text(0));
    });
}

fs::path storage_location(const fs::path& root_path, std::string_view root_id, std::string_view storage_kind,
                          const std::optional<std::string>& storage_path) {
    // The local kind ignores storage_path. Example for another kind: storage path /mnt/store and
    // root id r1 give /mnt/store/pelmar-history/r1.
    if (storage_kind == local_kind) {
        return root_path / local_folder_name;
    }
    // A missing path, an empty one and one of only white space all count as unconfigured.
    if (!storage_path || is_blank(*storage_path)) {
        throw SyncEngineError::message("version storage device is not configured");
    }
    const fs::path store(*storage_path);
    if (!store.is_absolute()) {
        throw SyncEngineError::message("version storage path must be absolute");
    }
    return store / store_folder_name / root_id;
}

// Turns the std::system_error of hashing into an I/O error that carries the error text and the
// path.
std::string hash_file(const fs::path& path) {
    try {
        return blake3::hash_file_hex(path);
    } catch (const std::system_error& error) {
        throw SyncEngineError::io(error.code().message() + ": " + path.string());
    }
}

void delete_version(database::Connection& connection, std::string_view version_id) {
    with_engine_errors(
        [&] { connection.prepare("DELETE FROM file_versions WHERE id = ?1").bind(1, version_id).run(); });
}

void delete_removed_snapshots(const RemovedSnapshots& removed) {
    for (const auto& snapshot : removed) {
        std::error_code ignored;
        fs::remove(snapshot, ignored);
    }
}

void capture_version(database::Connection& connection, std::string_view root_id, std::string_view item_id,
                     std::uint64_t version, std::string_view relative_path, std::string_view content_hash,
                     std::uint64_t /*size_bytes: measured on the copy instead*/, std::string_view device_id,
                     RemovedSnapshots* removed) {
    // Version 0 or an empty hash means there is no earlier content to keep.
    if (version == 0 || content_hash.empty()) {
        return;
    }
    const VersionSettings settings = read_settings(connection, root_id);
    if (!settings.enabled) {
        return;
    }
    const fs::path root = root_path(connection, root_id);
    fs::path source;
    try {
        // protection_path refuses ids that are not one plain name.
        source = trash::protection_path(root, item_id);
    } catch (const trash::TrashError&) {
        return;  // an id that cannot name a protected copy has none
    }
    std::error_code status_error;
    // symlink_status does not follow links, so a link at the protected path counts as no copy. A
    // missing file also fails the test, so the error code is not needed.
    if (!fs::is_regular_file(fs::symlink_status(source, status_error))) {
        return;
    }

    with_engine_errors([&] {
        // The version is converted to its stored integer form before any query runs or any file is
        // touched.
        const auto stored_version = database::to_stored_integer(version, "version");
        auto existing = connection.prepare(
            "SELECT 1 FROM file_versions WHERE root_id = ?1 AND item_id = ?2 AND version = ?3");
        existing.bind(1, root_id).bind(2, item_id).bind(3, stored_version);
        // A row already stored for this root, item and version makes the capture a no-op, so
        // repeating a capture copies nothing.
        if (existing.step()) {
            return;
        }

        const fs::path location =
            storage_location(root, root_id, settings.storage_kind, settings.storage_path);
        fs::create_directories(location);
        // Hashing the item id makes any id one fixed-length folder name; version 7 of an item
        // lands in <location>/<64 hex digits>/7/content.
        const fs::path folder = location / blake3::hash_hex(item_id) / std::to_string(version);
        fs::create_directories(folder);

        const fs::path content = folder / content_file_name;
        // The stored hash and size come from the copy just written, not from the caller's
        // content_hash or size_bytes.
        const std::string hash = *file_copy::replace_with_copy(source, content, file_copy::Hash::blake3);
        const std::uint64_t size = fs::file_size(content);

        connection
            .prepare(
                "INSERT INTO file_versions (id, root_id, item_id, version, relative_path, content_hash, "
                "size_bytes, "
                "snapshot_path, modified_device_id, storage_device_id, storage_kind, created_at_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
            .bind(1, uuid::new_v4())
            .bind(2, root_id)
            .bind(3, item_id)
            .bind(4, stored_version)
            .bind(5, relative_path)
            .bind(6, hash)
            .bind(7, database::to_stored_integer(size, "size_bytes"))
            .bind(8, content.string())
            .bind(9, device_id)
            .bind(10, settings.storage_device_id)
            .bind(11, settings.storage_kind)
            .bind(12, database::now_ms())
            .run();

        // Runs after the insert, so the new version counts toward max_entries and the size total;
        // with max_entries 0 it is removed again at once.
        prune_versions(connection, location, root_id, item_id, settings.max_entries, settings.retention_days,
                       settings.max_storage_bytes, removed);
    });
}

void prune_versions(database::Connection& connection, const fs::path& location, std::string_view root_id,
                    std::string_view item_id, std::uint32_t max_entries, std::uint32_t retention_days,
                    std::uint64_t max_storage_bytes, RemovedSnapshots* removed) {
    with_engine_errors([&] {
        const std::int64_t cutoff = retention_cutoff(database::now_ms(), retention_days);
        const auto item_versions = stored_versions(connection, root_id, item_id);
        // Versions come newest first, so position counts the newer versions of the item. With
        // max_entries 20 the 21st and later go, and any version older than the cutoff goes
        // whatever its position.
        for (std::size_t position = 0; position < item_versions.size(); ++position) {
            const auto& version = item_versions[position];
            if (position >= max_entries || version.created_at_ms < cutoff) {
                remove_version(connection, location, version, removed);
            }
        }

        // The root-wide list is read after the item pass, so rows removed there no longer count.
        // The total keeps the sizes of versions it removes, so once the limit is passed every
        // older version goes. Example with limit 10 and sizes 4, 5, 3, 1 newest first: totals 4,
        // 9, 12, 13 remove the 3 and the 1. The sum saturates at the largest uint64 instead of
        // wrapping.
        std::uint64_t total = 0;
        for (const auto& version : stored_versions(connection, root_id, std::nullopt)) {
            total = version.size_bytes > std::numeric_limits<std::uint64_t>::max() - total
                        ? std::numeric_limits<std::uint64_t>::max()
                        : total + version.size_bytes;
            if (total > max_storage_bytes) {
                remove_version(connection, location, version, removed);
            }
        }
    });
}

void cleanup_versions(const fs::path& database_path) {
    auto connection = with_engine_errors([&] { return database::open_index(database_path); });

    // Each root's values are converted on their own, so that one root's bad setting fails only that root.
    struct Read {
        // Holds either a converted root or the error its conversion threw.
        std::optional<CleanupRoot> root;
        std::optional<SyncEngineError> error;
    };
    // All rows are read before any root is pruned. A database::Error while converting one row
    // stays with that row, so the other rows still load.
    const auto roots = with_engine_errors([&] {
        const database::TypedColumns columns{"s.root_id",
                                             "r.path",
                                             "s.version_retention_days",
                                             "s.version_max_entries",
                                             "s.version_max_storage_bytes",
                                             "s.version_storage_kind",
                                             "s.version_storage_path"};
        auto query = connection.prepare("SELECT " + columns.select_list() +
                                        " FROM sync_root_settings s JOIN sync_roots r ON r.id = s.root_id "
                                        "ORDER BY r.created_at_ms, r.id");
        std::vector<Read> rows;
        while (query.step()) {
            try {
                rows.push_back({CleanupRoot{columns.text(query, 0), fs::path(columns.text(query, 1)),
                                            columns.integer<std::uint32_t>(query, 2),
                                            columns.integer<std::uint32_t>(query, 3),
                                            columns.integer<std::uint64_t>(query, 4), columns.text(query, 5),
                                            columns.optional_text(query, 6)},
                                std::nullopt});
            } catch (const database::Error& error) {
                rows.push_back({std::nullopt, SyncEngineError::database(error)});
            }
        }
        return rows;
    });

    std::optional<SyncEngineError> first_error;
    for (const auto& row : roots) {
        try {
            if (row.error) {
                // Rethrown so that a row that failed to load and a failed prune reach the same
                // handler.
                throw *row.error;
            }
            clean_root(connection, *row.root);
        } catch (const SyncEngineError& error) {
            // Only the first failure is kept; later ones are dropped, and every root is still
            // attempted.
            if (!first_error) {
                first_error = error;
            }
        }
    }
    // Thrown only after every root has run; when no root has a settings row, nothing is pruned and
    // nothing is thrown.
    if (first_error) {
        throw *first_error;
    }
}

}  // namespace pelmar::version_history
