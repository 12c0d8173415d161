// Earlier versions of a root's files: listing them and bringing one back, over the current file
// ("overwrite", whose current content is kept as a version first) or beside it ("new_file").
//
// A snapshot is used only when it lies inside the root's version store and still hashes to what its row
// says; it is copied into the staging folder and checked there, so the file placed is the file checked.
#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"
#include "engine/history/version_history.h"

namespace pelmar::sync_core {
namespace {

constexpr std::int64_t max_listed_versions = 10'000;

ojson list_file_versions(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    auto query = context.db.prepare(
        "SELECT id, root_id, item_id, version, relative_path, content_hash, size_bytes, modified_device_id, "
        "storage_device_id, storage_kind, created_at_ms, restored_at_ms FROM file_versions WHERE root_id = "
        "?1 "
        "ORDER BY created_at_ms DESC, version DESC, id LIMIT ?2");
    query.bind(1, root.id).bind(2, max_listed_versions);
    ojson versions = ojson::array();
    const auto nullable = [&](int column) {
        return query.is_null(column) ? ojson(nullptr) : ojson(query.text(column));
    };
    while (query.step()) {
        ojson version;
        version["id"] = query.text(0);
        version["rootId"] = query.text(1);
        version["itemId"] = query.text(2);
        version["version"] = query.int64(3);
        version["relativePath"] = query.text(4);
        version["contentHash"] = query.text(5);
        version["sizeBytes"] = query.int64(6);
        version["modifiedDeviceId"] = nullable(7);
        version["storageDeviceId"] = nullable(8);
        version["storageKind"] = query.text(9);
        version["createdAtMs"] = query.int64(10);
        version["restoredAtMs"] = query.is_null(11) ? ojson(nullptr) : ojson(query.int64(11));
        versions.push_back(std::move(version));
    }
    ojson data;
    data["versions"] = std::move(versions);
    return data;
}

struct VersionRow {
    std::string id;
    std::string item_id;
    std::int64_t version = 0;
    std::string path;
    std::string hash;
    std::string snapshot;
};

VersionRow version_row(database::Connection& db, const Root& root, const std::string& id) {
    auto query = db.prepare(
        "SELECT id, item_id, version, relative_path, content_hash, snapshot_path FROM file_versions WHERE "
        "root_id = ?1 AND id = ?2");
    query.bind(1, root.id).bind(2, id);
    if (!query.step()) {
        fail("version_not_found", "The file version was not found: " + id + ".");
    }
    return VersionRow{query.text(0), query.text(1), query.int64(2),
                      query.text(3), query.text(4), query.text(5)};
}

[[noreturn]] void corrupt(const VersionRow& row, const std::string& why) {
    fail("version_corrupt", "Version " + std::to_string(row.version) + " of '" + row.path + "' " + why + ".");
}

// A copy of the snapshot in the root's staging folder, checked against the row's hash.
fs::path staged_snapshot(database::Connection& db, const Root& root, const VersionRow& row) {
    const auto settings = version_history::read_settings(db, root.id);
    const fs::path snapshot = fs::path(row.snapshot);
    bool inside = paths::lies_below_on_disk(root.path / ".pelmar-history", snapshot);
    if (!inside) {
        try {
            const fs::path store = version_history::storage_location(
                root.path, root.id, settings.storage_kind, settings.storage_path);
            inside = paths::lies_below_on_disk(store, snapshot);
        } catch (const sync_protocol::SyncEngineError&) {
            inside = false;  // a store that is not configured holds nothing usable
        }
    }
    if (!inside) {
        corrupt(row, "is stored outside the version store");
    }
    if (!regular_file(snapshot)) {
        corrupt(row, "is missing from the version store");
    }
    const fs::path staging = root.path / ".pelmar-staging";
    fs::create_directories(staging);
    const fs::path staged = staging / (uuid::new_v4() + ".tmp");
    fs::copy_file(snapshot, staged);
    if (hash_file(staged) != row.hash) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        corrupt(row, "does not hold the content it was saved with");
    }
    return staged;
}

// A file standing at `path` whose content the index does not know yet is recorded first, so that what
// the restore replaces is kept as a version like any other content.
void record_current_content(Context& context, const Root& root, const Collection& collection,
                            const std::string& path) {
    const fs::path full = root.path / path;
    const auto file = regular_file(full);
    if (!file) {
        return;
    }
    const auto entry = live_entry_at(context.db, root.id, path);
    if (entry && entry->path == path && entry->entity == "file" && entry_clean(context.db, root, *entry)) {
        return;
    }
    emit_local_change(context, root, collection,
                      local_change(entry ? "modify" : "create", "file", "", path, std::nullopt,
                                   hash_file(full), static_cast<std::int64_t>(file->size)));
}

ojson restore_file_version(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    const std::string id = args.text("versionRecordId");
    const std::string mode = args.text("restoreMode");
    if (mode != "overwrite" && mode != "new_file") {
        Args::invalid("restoreMode");
    }
    const Collection collection = require_collection(context.db, root.id);
    const VersionRow row = version_row(context.db, root, id);
    const std::string row_path = checked_relative(row.path);
    const auto item_entry = entry_by_item(context.db, root.id, row.item_id);
    const std::string current_path =
        item_entry && !item_entry->deleted ? checked_relative(item_entry->path) : row_path;

    const fs::path staged = staged_snapshot(context.db, root, row);
    const auto size = static_cast<std::int64_t>(fs::file_size(staged));
    std::string target;
    try {
        database::Transaction transaction(context.db);
        if (mode == "overwrite") {
            target = current_path;
            record_current_content(context, root, collection, target);
        } else {
            const std::string number = std::to_string(row.version);
            target = free_sibling_path(context.db, root, current_path, false, true, [&](int n) {
                return " (version " + number + ")" + (n == 1 ? "" : " " + std::to_string(n));
            });
        }
        const fs::path destination = checked_target(root, target);
        make_folders(context.db, root, paths::parent(target));
        insert_marker(context.db, root.id, target, "any", staged, row.hash);
        const auto live = live_entry_at(context.db, root.id, target);
        // An existing file is replaced right after its content was recorded above; flushed before and
        // after the rename, so that a power cut leaves the old file or the restored one.
        const auto existing = mode == "overwrite" && regular_file(destination)
                                  ? durable_file::Existing::replace
                                  : durable_file::Existing::keep;
        if (!durable_file::commit(staged, destination, existing)) {
            fail("io_error", "Something appeared at '" + target + "' while the version was being restored.");
        }
        std::string item;
        if (mode == "overwrite" && !live && item_entry && item_entry->deleted) {
            item = row.item_id;  // a deleted file comes back as the item it was
        }
        emit_local_change(context, root, collection,
                          local_change(live ? "modify" : "create", "file", live ? live->item_id : item,
                                       target, std::nullopt, row.hash, size));
        context.db.prepare("UPDATE file_versions SET restored_at_ms = ?1 WHERE id = ?2")
            .bind(1, database::now_ms())
            .bind(2, row.id)
            .run();
        transaction.commit();
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        throw;
    }
    ojson restored;
    restored["versionRecordId"] = row.id;
    restored["relativePath"] = target;
    restored["mode"] = mode;
    restored["contentHash"] = row.hash;
    ojson data;
    data["restored"] = std::move(restored);
    return data;
}

}  // namespace

void register_version_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("listFileVersions", list_file_versions);
    table.emplace_back("restoreFileVersion", restore_file_version);
}

}  // namespace pelmar::sync_core
