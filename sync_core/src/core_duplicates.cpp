// Duplicate files: a scan over the local roots and the manifests peers sent, and the cleanup of chosen
// copies. A copy is removed only after its content was hashed again and still matches the scan, and it goes
// to the trash like any deletion by the user.
#include <algorithm>
#include <map>

#include "core.h"
#include "engine/support/paths.h"
#include "engine/index/root_config.h"
#include "engine/scan/scanner_mime.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {
namespace {

// At most this many peer manifests that parse are merged into one scan; unreadable ones are
// skipped and do not count toward it.
constexpr std::size_t max_manifests = 16;
// Caps both the files listed in one peer manifest and the files taken from each local root.
constexpr std::size_t max_manifest_files = 200'000;
// The longest text field read from a manifest is 32 KiB; a longer one reads as missing.
constexpr std::size_t max_manifest_text = 32 * 1024;
// After sorting, groups beyond this count are dropped from both the stored scan and the reply.
constexpr std::size_t max_groups = 5'000;
// Only this many of the newest scans are kept; older scan jobs are deleted when a scan completes.
constexpr std::int64_t kept_scans = 5;

// One file that is a candidate for grouping, either local or from a peer manifest. Local files
// always carry a root id and name; peer files carry them only when the manifest sent them.
struct FileFact {
    std::string key;
    std::string device;
    std::optional<std::string> root_id;
    std::optional<std::string> root_name;
    std::string path;
    std::int64_t size = 0;
    std::string hash;
    std::optional<std::int64_t> modified_at_ms;
    // True only for files found on this device's roots; only these count toward reclaimable bytes
    // and only these may be removed.
    bool local = false;
};

// Joins the parts with colons: device 'd1', root 'r1' and path 'a/b.txt' give 'd1:r1:a/b.txt'. A
// peer's keys are only checked to start with its device and a colon.
std::string file_key(std::string_view device, std::string_view root_id, std::string_view path) {
    return std::string(device) + ":" + std::string(root_id) + ":" + std::string(path);
}

struct LocalRoot {
    Root root;
    std::string name;
};

// With a root id given, only that root is returned, even when it is disabled; without one, every
// enabled root is returned.
std::vector<LocalRoot> local_roots(Context& context, const std::optional<std::string>& only) {
    std::vector<LocalRoot> roots;
    for (const auto& record : database::list_sync_roots(context.db)) {
        if ((only && record.id != *only) || (!only && !record.enabled)) {
            continue;
        }
        roots.push_back({Root{record.id, fs::path(record.path), record.enabled}, record.display_name});
    }
    return roots;
}

// Files of the root whose index row still describes the file on disk, largest limit first.
std::vector<FileFact> fresh_local_files(Context& context, const LocalRoot& root, std::string_view device,
                                        std::size_t limit) {
    // Only rows with a size above zero and a non-empty hash qualify, so empty files never form
    // duplicate groups.
    auto query = context.db.prepare(
        "SELECT relative_path, size_bytes, modified_at_ms, blake3_hash FROM local_files WHERE root_id = ?1 "
        "AND "
        "deleted_at_ms IS NULL AND size_bytes > 0 AND blake3_hash IS NOT NULL AND blake3_hash <> '' ORDER BY "
        "relative_path");
    query.bind(1, root.root.id);
    std::vector<FileFact> files;
    // Rows are read in path order, and reading stops once limit files are kept; skipped rows do
    // not count toward the limit.
    while (query.step() && files.size() < limit) {
        const std::string path = query.text(0);
        // Paths that escape the root or are reserved are left out.
        if (!paths::stays_inside_root(path) || paths::is_reserved_path(path)) {
            continue;
        }
        const auto file = regular_file(root.root.path / path);
        // Size and modification time must both equal the index row, and a row with no recorded
        // time is dropped too.
        if (!file || static_cast<std::int64_t>(file->size) != query.int64(1) || query.is_null(2) ||
            file->modified_at_ms != query.int64(2)) {
            continue;  // changed since it was indexed: its hash is not known
        }
        files.push_back({file_key(device, root.root.id, path), std::string(device), root.root.id, root.name,
                         path, query.int64(1), query.text(3), query.int64(2), true});
    }
    return files;
}

// A missing key, a non-string value and a string over max_manifest_text all give nullopt, so
// callers treat them alike.
std::optional<std::string> short_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() ||
        found->get_ref<const std::string&>().size() > max_manifest_text) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The files of a manifest from a peer, or none when it does not read as one.
std::optional<std::vector<FileFact>> manifest_files(const json& manifest, std::string_view local_device) {
    if (!manifest.is_object()) {
        return std::nullopt;
    }
    const auto device = short_text(manifest, "deviceId");
    const auto files = manifest.find("files");
    // The whole manifest is rejected if its device is missing, empty or this device, if files is
    // absent or not an array, or if it lists more than max_manifest_files entries.
    if (!device || device->empty() || *device == local_device || files == manifest.end() ||
        !files->is_array() || files->size() > max_manifest_files) {
        return std::nullopt;
    }
    std::vector<FileFact> facts;
    // One malformed entry discards the whole manifest rather than keeping its valid part.
    for (const auto& file : *files) {
        if (!file.is_object()) {
            return std::nullopt;
        }
        const auto key = short_text(file, "fileKey");
        const auto path = short_text(file, "relativePath");
        const auto hash = short_text(file, "contentHash");
        std::optional<std::int64_t> size;
        if (const auto found = file.find("sizeBytes"); found != file.end()) {
            // A missing sizeBytes leaves size empty, which rejects the manifest below.
            size = json_integer(*found);
        }
        // A peer speaks for its own files only: a key under another device (this one, say) would
        // let its entries pass for that device's copies.
        if (!key || !key->starts_with(*device + ":") || !path || !hash || !size || *size < 0) {
            return std::nullopt;
        }
        // modifiedAtMs, rootId and rootName are optional; when absent they stay empty rather than
        // rejecting the entry.
        const auto modified =
            file.contains("modifiedAtMs") ? json_integer(file["modifiedAtMs"]) : std::nullopt;
        facts.push_back({*key, *device, short_text(file, "rootId"), short_text(file, "rootName"), *path,
                         *size, *hash, modified, false});
    }
    return facts;
}

// Empty optionals are written as JSON null, so every entry has the same keys.
ojson file_json(const FileFact& file) {
    ojson entry;
    entry["fileKey"] = file.key;
    entry["deviceId"] = file.device;
    entry["rootId"] = file.root_id ? ojson(*file.root_id) : ojson(nullptr);
    entry["rootName"] = file.root_name ? ojson(*file.root_name) : ojson(nullptr);
    entry["relativePath"] = file.path;
    entry["sizeBytes"] = file.size;
    entry["contentHash"] = file.hash;
    entry["modifiedAtMs"] = file.modified_at_ms ? ojson(*file.modified_at_ms) : ojson(nullptr);
    entry["isLocal"] = file.local;
    return entry;
}

// Collects fresh local files and peer manifest files, groups them by content, stores the groups
// under a new scan in one transaction, and returns them.
ojson scan_duplicates(Context& context, const Args& args) {
    const std::string device = args.text("localDeviceId");
    const auto only = args.optional_text("rootId");
    if (only) {
        load_root(context, *only);
    }
    std::vector<FileFact> candidates;
    for (const auto& root : local_roots(context, only)) {
        auto files = fresh_local_files(context, root, device, max_manifest_files);
        candidates.insert(candidates.end(), files.begin(), files.end());
    }
    // A missing remoteManifests is treated as null and yields no manifests; any other value that
    // is not an array is invalid.
    const json& manifests = args.raw().contains("remoteManifests") ? args.raw()["remoteManifests"] : json();
    if (!manifests.is_null() && !manifests.is_array()) {
        Args::invalid("remoteManifests");
    }
    std::size_t used = 0;
    for (const auto& manifest : manifests.is_array() ? manifests : json::array()) {
        if (used == max_manifests) {
            break;
        }
        if (auto files = manifest_files(manifest, device)) {
            candidates.insert(candidates.end(), files->begin(), files->end());
            ++used;
        }
    }

    // Files match on hash and size together, so two files with the same hash but different sizes
    // fall into separate groups.
    std::map<std::pair<std::string, std::int64_t>, std::vector<const FileFact*>> by_content;
    for (const auto& file : candidates) {
        // These pointers into candidates stay valid because the vector is not changed after this
        // point.
        by_content[{file.hash, file.size}].push_back(&file);
    }
    struct Group {
        std::string id;
        // Points at a by_content value, which outlives every use of the group.
        const std::vector<const FileFact*>* files;
        std::int64_t reclaimable = 0;
        bool photo = false;
    };
    std::vector<Group> groups;
    for (const auto& [content, files] : by_content) {
        if (files.size() < 2) {
            continue;
        }
        const auto locals =
            std::count_if(files.begin(), files.end(), [](const FileFact* f) { return f->local; });
        // A group counts as a photo group when any one of its paths maps to an image MIME type.
        const bool photo = std::any_of(files.begin(), files.end(), [](const FileFact* f) {
            return scanner::mime_type_for(f->path).starts_with("image/");
        });
        // Reclaimable bytes assume one local copy is kept. Three copies of 1000 bytes with two on
        // this device give (2 - 1) * 1000 = 1000; a group with no local copy gives 0, not -1000.
        groups.push_back(
            {uuid::new_v4(), &files, std::max<std::int64_t>(0, locals - 1) * content.second, photo});
    }
    // Groups are ordered by most reclaimable bytes first, then by larger content; std::sort is not
    // stable, so ties beyond that have no defined order.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.reclaimable != b.reclaimable) {
            return a.reclaimable > b.reclaimable;
        }
        return (*a.files)[0]->size > (*b.files)[0]->size;
    });
    // Truncation comes after sorting, so the groups with the least to reclaim are the ones
    // dropped.
    if (groups.size() > max_groups) {
        groups.resize(max_groups);
    }

    const std::string scan_id = uuid::new_v4();
    const std::string scope = only ? *only : "all";
    const std::int64_t now = database::now_ms();
    std::int64_t duplicate_files = 0;
    std::int64_t reclaimable = 0;
    ojson groups_json = ojson::array();
    // The scan row, its groups, their files, the completion update and the pruning are all
    // committed together.
    database::Transaction transaction(context.db);
    // The scan is inserted as 'running' and set to 'completed' before the same commit.
    context.db
        .prepare(
            "INSERT INTO duplicate_scan_jobs (id, scope, status, created_at_ms) VALUES (?1, ?2, 'running', "
            "?3)")
        .bind(1, scan_id)
        .bind(2, scope)
        .bind(3, now)
        .run();
    for (const auto& group : groups) {
        // Every file in the group shares the hash and size, so the first file supplies them.
        const FileFact& first = *(*group.files)[0];
        context.db
            .prepare(
                "INSERT INTO duplicate_groups (id, scan_job_id, content_hash, size_bytes, is_photo, "
                "file_count, "
                "reclaimable_bytes, status, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', "
                "?8)")
            .bind(1, group.id)
            .bind(2, scan_id)
            .bind(3, first.hash)
            .bind(4, first.size)
            .bind(5, group.photo)
            .bind(6, static_cast<std::int64_t>(group.files->size()))
            .bind(7, group.reclaimable)
            .bind(8, now)
            .run();
        ojson files = ojson::array();
        for (const FileFact* file : *group.files) {
            // OR IGNORE skips a row that hits a uniqueness constraint instead of failing the whole
            // scan.
            context.db
                .prepare(
                    "INSERT OR IGNORE INTO duplicate_files (group_id, file_key, device_id, root_id, "
                    "root_name, "
                    "relative_path, size_bytes, content_hash, modified_at_ms, is_local) VALUES (?1, ?2, ?3, "
                    "?4, "
                    "?5, ?6, ?7, ?8, ?9, ?10)")
                .bind(1, group.id)
                .bind(2, file->key)
                .bind(3, file->device)
                .bind(4, file->root_id)
                .bind(5, file->root_name)
                .bind(6, file->path)
                .bind(7, file->size)
                .bind(8, file->hash)
                .bind(9, file->modified_at_ms)
                .bind(10, file->local)
                .run();
            files.push_back(file_json(*file));
        }
        duplicate_files += static_cast<std::int64_t>(group.files->size());
        reclaimable += group.reclaimable;
        ojson entry;
        entry["id"] = group.id;
        entry["contentHash"] = first.hash;
        entry["sizeBytes"] = first.size;
        entry["isPhoto"] = group.photo;
        entry["reclaimableBytes"] = group.reclaimable;
        entry["status"] = "pending";
        entry["selectedOriginalKey"] = nullptr;
        entry["files"] = std::move(files);
        groups_json.push_back(std::move(entry));
    }
    // candidate_files counts every file considered, including those with no duplicate;
    // duplicate_files counts only the files of the kept groups.
    context.db
        .prepare(
            "UPDATE duplicate_scan_jobs SET status = 'completed', candidate_files = ?1, duplicate_groups = "
            "?2, "
            "duplicate_files = ?3, reclaimable_bytes = ?4, completed_at_ms = ?5 WHERE id = ?6")
        .bind(1, static_cast<std::int64_t>(candidates.size()))
        .bind(2, static_cast<std::int64_t>(groups.size()))
        .bind(3, duplicate_files)
        .bind(4, reclaimable)
        .bind(5, database::now_ms())
        .bind(6, scan_id)
        .run();
    // Keeps the kept_scans newest scans by creation time, with rowid breaking ties, and deletes
    // the rest.
    context.db
        .prepare(
            "DELETE FROM duplicate_scan_jobs WHERE id NOT IN (SELECT id FROM duplicate_scan_jobs ORDER BY "
            "created_at_ms DESC, rowid DESC LIMIT ?1)")
        .bind(1, kept_scans)
        .run();
    transaction.commit();

    ojson data;
    data["id"] = scan_id;
    data["scope"] = scope;
    data["candidateFiles"] = static_cast<std::int64_t>(candidates.size());
    data["duplicateFiles"] = duplicate_files;
    data["reclaimableBytes"] = reclaimable;
    data["groups"] = std::move(groups_json);
    return data;
}

// ---------------------------------------------------------------------------------------------------
// Cleanup

struct GroupFile {
    // One stored group member; root_id is empty when the member was stored with no root.
    std::string root_id;
    std::string path;
    std::int64_t size = 0;
    std::string hash;
    bool local = false;
};

// Keyed by file key, so the original and each removal are looked up directly.
std::map<std::string, GroupFile> group_files(database::Connection& db, const std::string& group_id) {
    auto query = db.prepare(
        "SELECT file_key, COALESCE(root_id, ''), relative_path, size_bytes, content_hash, is_local FROM "
        "duplicate_files WHERE group_id = ?1");
    query.bind(1, group_id);
    std::map<std::string, GroupFile> files;
    while (query.step()) {
        files[query.text(0)] = {query.text(1), query.text(2), query.int64(3), query.text(4),
                                query.int64(5) != 0};
    }
    return files;
}

// True when the file still holds the content the scan found.
bool unchanged(const Root& root, const GroupFile& file) {
    const fs::path full = checked_target(root, file.path);
    const auto disk = regular_file(full);
    // Size is compared first, so a file whose size changed is never hashed. A copy counts as
    // unchanged only when a full rehash matches the stored hash.
    return disk && static_cast<std::int64_t>(disk->size) == file.size && hash_file(full) == file.hash;
}

// Moves one checked copy into its root's trash inside the caller's transaction; returns the record.
std::string trash_file(Context& context, const Root& root, const GroupFile& file, const std::string& device) {
    auto& db = context.db;
    const auto collection = find_collection(db, root.id);
    const auto entry = live_entry_at(db, root.id, file.path);
    // The sync path is taken only when the root has a collection and the live entry is a file with
    // exactly this spelling; matching by path_key alone could pick an entry spelled differently.
    if (collection && entry && entry->path == file.path && entry->entity == "file") {
        LocalChange change = local_change("delete", "file", entry->item_id, file.path);
        change.deletion_source = "duplicate_cleanup";
        // The delete is emitted as a local change. The newest active trash record for the item is
        // then read back as its result, and finding none fails with io_error.
        emit_local_change(context, root, *collection, change);
        auto record = db.prepare(
            "SELECT id FROM sync_trash_records WHERE root_id = ?1 AND item_id = ?2 AND status = 'active' "
            "ORDER BY "
            "moved_at_ms DESC, rowid DESC LIMIT 1");
        record.bind(1, root.id).bind(2, entry->item_id);
        if (!record.step()) {
            fail("io_error", "The copy '" + file.path + "' could not be moved into the trash.");
        }
        return record.text(0);
    }
    // A root that does not sync keeps its trash all the same.
    trash::TrashMoveRequest move;
    // The move gets a fresh item id at version 1, since no sync entry exists to supply one.
    move.root_id = root.id;
    move.item_id = uuid::new_v4();
    move.entity_kind = "file";
    move.original_relative_path = file.path;
    move.deleted_by_device_id = device;
    move.deletion_source = "duplicate_cleanup";
    move.version = 1;
    move.size_bytes = file.size;
    move.content_hash = file.hash;
    // The delete marker is written before the move, and the index row is marked vacated only after
    // move_to_trash returns its record id.
    insert_marker(db, root.id, file.path, "delete");
    const std::string id = trash::move_to_trash(db, move);
    mark_local_vacated(db, root.id, file.path);
    return id;
}

// Every key is validated before any file is touched, so one bad key fails the whole call with
// nothing removed or recorded.
ojson cleanup_duplicates(Context& context, const Args& args) {
    const std::string device = args.text("localDeviceId");
    const std::string group_id = args.text("duplicateGroupId");
    const std::string original_key = args.text("originalFileKey");
    const auto remove_keys = args.texts("removeFileKeys");
    auto& db = context.db;
    {
        auto group = db.prepare("SELECT 1 FROM duplicate_groups WHERE id = ?1");
        group.bind(1, group_id);
        if (!group.step()) {
            fail("duplicate_group_not_found", "The duplicate group was not found: " + group_id + ".");
        }
    }
    const auto files = group_files(db, group_id);
    const auto original = files.find(original_key);
    // The original must be a local member, since only local content can be rehashed before each
    // removal.
    if (original == files.end() || !original->second.local) {
        fail("invalid_argument", "The original must be a file of this device in the group.");
    }
    for (const auto& key : remove_keys) {
        const auto found = files.find(key);
        if (key == original_key || found == files.end() || !found->second.local) {
            fail("invalid_argument",
                 "Only other files of this device in the group can be removed: " + key + ".");
        }
    }

    std::int64_t removed = 0;
    std::int64_t failed = 0;
    std::int64_t reclaimed = 0;
    ojson trash_ids = ojson::array();
    // Each outcome becomes one action row; its created and completed times are the same value,
    // bound once as ?8.
    const auto record_action = [&](const std::string& key, const std::optional<std::string>& trash_id,
                                   const std::optional<std::string>& reason) {
        const std::int64_t now = database::now_ms();
        db.prepare(
              "INSERT INTO duplicate_cleanup_actions (id, group_id, original_file_key, removed_file_key, "
              "trash_record_id, status, failure_reason, created_at_ms, completed_at_ms) VALUES (?1, ?2, ?3, "
              "?4, ?5, "
              "?6, ?7, ?8, ?8)")
            .bind(1, uuid::new_v4())
            .bind(2, group_id)
            .bind(3, original_key)
            .bind(4, key)
            .bind(5, trash_id)
            .bind(6, reason ? "failed" : "completed")
            .bind(7, reason)
            .bind(8, now)
            .run();
    };
    for (const auto& key : remove_keys) {
        const GroupFile& file = files.at(key);
        std::optional<std::string> reason;
        std::optional<std::string> trash_id;
        try {
            const Root root = enabled_root(context, file.root_id);
            const Root original_root = enabled_root(context, original->second.root_id);
            // The original is rehashed before every removal. If it changes partway through, each
            // later copy fails with original_changed and is kept.
            if (!unchanged(original_root, original->second)) {
                reason = "original_changed";
            } else if (!unchanged(root, file)) {
                reason = "changed";
            } else {
                const auto entry = live_entry_at(db, root.id, file.path);
                // The copy's live entry, if any, is passed to in_trash_transaction as protected.
                std::vector<ProtectedFile> protect;
                if (entry) {
                    protect.push_back({entry->item_id, file.path});
                }
                in_trash_transaction(db, root, protect,
                                     [&] { trash_id = trash_file(context, root, file, device); });
            }
        } catch (const CoreError& error) {
            // Only CoreError is caught here. invalid_path keeps its code, any other core error is
            // recorded as unavailable, and other exceptions leave the loop.
            reason = error.code() == "invalid_path" ? "invalid_path" : "unavailable";
        }
        // Each action is committed in its own transaction after the trash step, so earlier
        // removals stay recorded if a later one fails.
        database::Transaction transaction(db);
        record_action(key, trash_id, reason);
        transaction.commit();
        if (reason) {
            ++failed;
        } else {
            ++removed;
            reclaimed += file.size;
            trash_ids.push_back(*trash_id);
        }
    }
    // The group becomes 'cleaned' only when nothing failed, which includes a call with no keys;
    // otherwise it becomes 'partial'.
    db.prepare("UPDATE duplicate_groups SET status = ?1, selected_original_key = ?2 WHERE id = ?3")
        .bind(1, failed == 0 ? "cleaned" : "partial")
        .bind(2, original_key)
        .bind(3, group_id)
        .run();

    ojson data;
    data["groupId"] = group_id;
    data["originalFileKey"] = original_key;
    data["removed"] = removed;
    data["failed"] = failed;
    data["reclaimedBytes"] = reclaimed;
    data["trashRecordIds"] = std::move(trash_ids);
    return data;
}

}  // namespace

void register_duplicate_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("scanDuplicates", scan_duplicates);
    table.emplace_back("cleanupDuplicates", cleanup_duplicates);
}

}  // namespace pelmar::sync_core
