// The user's move to trash in a folder that is not synchronised yet: there is no change log to write
// and no item rows to follow, so what lies at each path goes to the root's trash as it is, one record
// per path, recorded under the requesting device.
#include "core.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {

std::int64_t move_unsynced_paths_to_trash(Context& context, const Root& root,
                                          const std::vector<std::string>& paths, const std::string& device) {
    const std::string batch = uuid::new_v4();
    std::int64_t moved = 0;
    for (const auto& path : paths) {
        // The exact spelling only: a different-case twin on disk is another file.
        const fs::path target = checked_target(root, path);
        std::error_code error;
        const auto status = fs::symlink_status(target, error);
        if (error || !fs::exists(status)) {
            continue;
        }
        const bool folder = is_directory_entry(target);
        trash::TrashMoveRequest move;
        move.root_id = root.id;
        move.item_id = uuid::new_v4();
        move.entity_kind = folder ? "directory" : "file";
        move.original_relative_path = path;
        move.deleted_by_device_id = device;
        move.deletion_source = "user";
        move.version = 1;
        move.size_bytes =
            fs::is_regular_file(status) ? static_cast<std::int64_t>(fs::file_size(target, error)) : 0;
        move.deletion_batch_id = batch;
        database::Transaction transaction(context.db);
        insert_marker(context.db, root.id, path, "delete");
        trash::move_to_trash(context.db, move);
        mark_local_vacated(context.db, root.id, path);
        transaction.commit();
        ++moved;
    }
    return moved;
}

}  // namespace pelmar::sync_core
