// Which folders of a root this device keeps: the folder tree with each folder's rule and sizes, and
// changing the rule of folders. A folder that becomes included has its missing content requested; one
// that stops being included drops its requests and, when asked, frees the clean local copies. Freeing
// a copy is not a deletion: no event is recorded and the other devices keep the file.
#include <algorithm>
#include <map>

#include "core.h"
#include "engine/support/paths.h"
#include "engine/index/selective_sync.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {
namespace {

// The list stops after this many folder nodes, and folders still waiting on the traversal stack
// are left out of the answer.
constexpr std::size_t max_listed_folders = 50'000;
// A folder with no live directory entry is named by this prefix followed by its relative path, for
// example "path:Photos/2021". folder_of turns such an id back into the path.
constexpr std::string_view implied_prefix = "path:";

// One live (not deleted) row of sync_entries. origin is the device that last modified the entry,
// and request_content names it as the preferred source.
struct LiveItem {
    std::string item_id;
    std::string entity;
    std::string path;
    std::int64_t version = 0;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    std::string origin;
    bool available = false;
};

// Reads every live entry of the root, of any entity kind, in the order the query returns them.
// Callers make their own passes over the whole vector.
std::vector<LiveItem> live_items(database::Connection& db, std::string_view root_id) {
    auto query = db.prepare(
        "SELECT item_id, entity_kind, relative_path, version, content_hash, size_bytes, "
        "modified_by_device_id, "
        "content_available FROM sync_entries WHERE root_id = ?1 AND is_deleted = 0");
    query.bind(1, root_id);
    std::vector<LiveItem> items;
    while (query.step()) {
        items.push_back({query.text(0), query.text(1), query.text(2), query.int64(3), query.optional_text(4),
                         query.int64(5), query.text(6), query.int64(7) != 0});
    }
    return items;
}

// Each byte goes through unsigned char so that bytes above 127 reach std::tolower as non-negative
// values. Here it only orders folder names without regard to case.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Builds the folder tree from live entries in two passes. It then walks the tree depth first, so
// each folder appears after its parent and siblings are ordered by name without regard to case.
// Each node carries its depth, its own rule if one exists and its effective mode.
ojson list_selective_sync(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    const auto rules = selective_sync::load_rules(context.db, root.id, collection.local_device_id);
    const auto items = live_items(context.db, root.id);

    // item_id is empty for folders known only because entries lie below them. children counts
    // direct entries of every kind. total and local sum file sizes anywhere below, and local
    // counts only files whose content is on this device.
    struct Folder {
        std::optional<std::string> item_id;
        std::int64_t children = 0;
        std::int64_t total = 0;
        std::int64_t local = 0;
        std::vector<std::string> subfolders;
    };
    std::map<std::string, Folder> folders;  // by path; "" is the root itself
    // Returns the folder at path, creating it on first use and linking it into its parent's
    // subfolders, then linking that parent into its own parent, until a parent already in the map
    // is reached. Each folder is therefore linked once, when first created. With only "" known,
    // asking for "a/b" creates "a/b" and "a", links "a/b" under "a" and links "a" under "".
    const auto folder_at = [&](const std::string& path) -> Folder& {
        auto found = folders.find(path);
        if (found != folders.end()) {
            return found->second;
        }
        folders[path];
        // Folders implied by what lies below them are linked into their parents as they appear.
        std::string child = path;
        while (!child.empty()) {
            const std::string parent = paths::parent(child);
            const bool parent_known = folders.contains(parent);
            folders[parent].subfolders.push_back(child);
            if (parent_known) {
                break;
            }
            child = parent;
        }
        return folders[path];
    };
    // The root key exists before any lookup, so the linking walk in folder_at always ends at a
    // known parent.
    folders[""];
    // Directory entries are placed first, so every folder that has an entry carries its item id
    // before the second pass adds folders that are only implied by deeper paths.
    for (const auto& item : items) {
        if (item.entity == "directory") {
            folder_at(item.path).item_id = item.item_id;
        }
    }
    for (const auto& item : items) {
        // Every entry, folder or file, counts once in its parent. Top-level entries count under
        // "", which is never listed.
        ++folder_at(paths::parent(item.path)).children;
        if (item.entity != "file") {
            continue;
        }
        // A file's size is added to each ancestor folder but not to the root. For "a/b/c.txt" of
        // 10 bytes, "a/b" and "a" each gain 10 in total, and in local only when the content is
        // available.
        for (std::string above = paths::parent(item.path); !above.empty(); above = paths::parent(above)) {
            Folder& folder = folder_at(above);
            folder.total += item.size;
            folder.local += item.available ? item.size : 0;
        }
    }

    ojson nodes = ojson::array();
    std::vector<std::pair<std::string, std::size_t>> stack;  // path, depth
    const auto push_children = [&](const std::string& path, std::size_t depth) {
        // The list is copied so that sorting it leaves the stored folder untouched.
        auto children = folders[path].subfolders;
        std::sort(children.begin(), children.end(), [](const std::string& a, const std::string& b) {
            const auto la = lowered(paths::name(a));
            const auto lb = lowered(paths::name(b));
            return la != lb ? la > lb : a > b;  // reversed: the stack pops the first name first
        });
        // Equal paths sort next to each other, so unique drops any path listed twice.
        children.erase(std::unique(children.begin(), children.end()), children.end());
        for (const auto& child : children) {
            stack.emplace_back(child, depth);
        }
    };
    // The root's children start at depth 0, and no node is emitted for the root itself.
    push_children("", 0);
    while (!stack.empty() && nodes.size() < max_listed_folders) {
        // The pair is copied out before pop_back, which removes the element it came from.
        const auto [path, depth] = stack.back();
        stack.pop_back();
        const Folder& folder = folders[path];
        // A folder without an entry gets the prefixed path id, so a rule that
        // update_selective_sync stored under that id matches here.
        const std::string id = folder.item_id ? *folder.item_id : std::string(implied_prefix) + path;
        ojson explicit_mode = nullptr;
        // When several loaded rules name the same id, the last one wins. With none, explicitMode
        // stays null.
        for (const auto& rule : rules) {
            if (rule.directory_item_id == id) {
                explicit_mode = rule.mode;
            }
        }
        ojson node;
        node["directoryItemId"] = id;
        node["name"] = paths::name(path);
        node["relativePath"] = path;
        node["depth"] = depth;
        node["explicitMode"] = explicit_mode;
        // The effective mode is computed by selective_sync::mode_for from this device's rules, the
        // entry id if there is one, and the path.
        node["effectiveMode"] = selective_sync::mode_for(rules, folder.item_id, path);
        node["childCount"] = folder.children;
        node["totalSize"] = folder.total;
        node["localSize"] = folder.local;
        nodes.push_back(std::move(node));
        // Children are pushed after the node is emitted, so a folder's whole subtree is listed
        // before its next sibling.
        push_children(path, depth + 1);
    }
    ojson data;
    data["nodes"] = std::move(nodes);
    return data;
}

// The folder a node id names: a live folder entry, or a folder known only by its path.
std::string folder_of(database::Connection& db, const Root& root, const std::string& id) {
    // An implied id yields its path after checked_relative. Whether a folder exists at that path
    // is not checked here.
    if (id.starts_with(implied_prefix)) {
        return checked_relative(std::string_view(id).substr(implied_prefix.size()));
    }
    // Any other id must name a live directory entry of this root, or the call fails with
    // folder_not_found.
    const auto entry = entry_by_item(db, root.id, id);
    if (!entry || entry->deleted || entry->entity != "directory") {
        fail("folder_not_found", "The folder was not found: " + id + ".");
    }
    return entry->path;
}

// Adds one pending canonical request for the item's current version, preferring the device that
// last modified it. Because the statement is INSERT OR IGNORE, a row that would break a uniqueness
// constraint of the table is skipped without error. A missing hash is stored as an empty string.
void request_content(database::Connection& db, const Root& root, const LiveItem& item) {
    const std::int64_t now = database::now_ms();
    db.prepare(
          "INSERT OR IGNORE INTO sync_content_requests (id, root_id, item_id, version, relative_path, "
          "content_hash, size_bytes, preferred_source_device_id, request_kind, status, created_at_ms, "
          "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'canonical', 'pending', ?9, ?9)")
        .bind(1, uuid::new_v4())
        .bind(2, root.id)
        .bind(3, item.item_id)
        .bind(4, item.version)
        .bind(5, item.path)
        .bind(6, item.hash.value_or(""))
        .bind(7, item.size)
        .bind(8, item.origin)
        .bind(9, now)
        .run();
}

// True when a device other than this one is known to hold the item's version: it reported it, or
// it was asked for it as a holder ("offered") and has not failed to answer since.
bool held_elsewhere(database::Connection& db, const std::string& item_id, std::int64_t version,
                    const std::string& local_device) {
    auto query = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_content_replicas WHERE item_id = ?1 AND version = ?2 AND "
        "device_id <> ?3 AND status IN ('available', 'offered'))");
    query.bind(1, item_id).bind(2, version).bind(3, local_device);
    // EXISTS always yields exactly one row, so a single step is enough.
    query.step();
    return query.int64(0) != 0;
}

// Sets one mode on several folders and then brings files in line. Files newly included get their
// content requested, and files no longer included lose their requests. With removeLocal, clean
// copies under the changed folders are also freed when another device holds the same version.
ojson update_selective_sync(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    const Args payload = args.nested("payload");
    const auto ids = payload.texts("directoryItemIds");
    const std::string mode = payload.text("mode");
    // Only these three modes are accepted. Any other value is reported as an invalid mode
    // argument.
    if (mode != "included" && mode != "online_only" && mode != "excluded") {
        Args::invalid("mode");
    }
    const bool remove_local = payload.flag("removeLocal");
    auto& db = context.db;
    std::vector<std::pair<std::string, std::string>> targets;  // id, folder
    // The root folder id is refused. Every other id is resolved before anything is written, so one
    // bad id fails the whole call with no rule changed.
    for (const auto& id : ids) {
        if (id == selective_sync::root_item_id) {
            fail("invalid_argument", "The root folder's own rule cannot be changed here.");
        }
        targets.emplace_back(id, folder_of(db, root, id));
    }

    // Entries and the old rules are read before any rule changes, so each file's previous mode can
    // be compared with its new one.
    const auto items = live_items(db, root.id);
    const auto before = selective_sync::load_rules(db, root.id, collection.local_device_id);
    std::int64_t queued = 0;
    std::int64_t removed = 0;
    std::int64_t kept_only_here = 0;
    std::int64_t reclaimed = 0;
    const std::string job = uuid::new_v4();
    // Rule writes, queued requests, entry updates and the job row are committed together at the
    // end.
    database::Transaction transaction(db);
    const std::int64_t now = database::now_ms();
    // The upsert is keyed on root, device and folder id. For an id that already has a rule, it
    // only refreshes the path snapshot, the mode and the updated time, and created_at_ms keeps its
    // old value.
    for (const auto& [id, folder] : targets) {
        db.prepare(
              "INSERT INTO selective_sync_rules (root_id, device_id, directory_item_id, "
              "relative_path_snapshot, "
              "mode, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(root_id, "
              "device_id, directory_item_id) DO UPDATE SET relative_path_snapshot = "
              "excluded.relative_path_snapshot, "
              "mode = excluded.mode, updated_at_ms = excluded.updated_at_ms")
            .bind(1, root.id)
            .bind(2, collection.local_device_id)
            .bind(3, id)
            .bind(4, folder)
            .bind(5, mode)
            .bind(6, now)
            .run();
    }
    // The rules are read again inside the transaction, so the new rules are seen.
    const auto after = selective_sync::load_rules(db, root.id, collection.local_device_id);
    for (const auto& item : items) {
        if (item.entity != "file") {
            continue;
        }
        const bool was_included = selective_sync::mode_for(before, item.item_id, item.path) == "included";
        const bool included = selective_sync::mode_for(after, item.item_id, item.path) == "included";
        // A file is queued only when it moves into included, has no local content and has no
        // pending request. Files that were already included are left as they are.
        if (included) {
            if (!was_included && !item.available && !pending_request(db, root.id, item.item_id)) {
                request_content(db, root, item);
                ++queued;
            }
            continue;
        }
        // Every file that is not included after the change loses its requests, even one outside
        // the changed folders.
        delete_requests_of_item(db, root.id, item.item_id);
        // Freeing is limited to files under the folders named in this call, as
        // paths::key_lies_within decides. Files left out by older rules keep their copies.
        const bool below_target = std::any_of(targets.begin(), targets.end(), [&](const auto& target) {
            return paths::key_lies_within(item.path, target.second);
        });
        if (!remove_local || !below_target || !item.available) {
            continue;
        }
        // The stored entry supplies the version checked below and the row that is written back.
        const auto entry = entry_by_item(db, root.id, item.item_id);
        const fs::path full = checked_target(root, item.path);
        // A copy changed here since it was recorded is the only copy of that change: it stays.
        if (!entry || !regular_file(full) || !entry_clean(db, root, *entry)) {
            continue;
        }
        // Freeing space must not lose the file: the copy goes only when another device holds this
        // very version.
        if (!held_elsewhere(db, entry->item_id, entry->version, collection.local_device_id)) {
            ++kept_only_here;
            continue;
        }
        insert_marker(db, root.id, item.path, "delete");
        fs::remove(full);
        // The error_code overload keeps a missing protection copy from throwing. The fs::remove
        // call on the file itself throws if it fails.
        std::error_code ignored;
        fs::remove(trash::protection_path(root.path, item.item_id), ignored);
        // The entry is written back with available set to false and otherwise unchanged. The file
        // stays live, and content is requested again if its folder is later included.
        EntryRow kept = *entry;
        kept.available = false;
        write_entry(db, collection, root.id, kept);
        mark_local_vacated(db, root.id, item.path);
        content_gone_here(db, collection, root.id, item.item_id);
        ++removed;
        reclaimed += item.size;
    }
    // requested_count and processed_count both record the number of folders changed, not files.
    // The job is written as already completed, with this call's timestamp.
    db.prepare(
          "INSERT INTO selective_sync_jobs (id, root_id, device_id, operation, status, requested_count, "
          "processed_count, reclaimed_bytes, remove_local, created_at_ms, completed_at_ms) VALUES (?1, ?2, "
          "?3, "
          "'update', 'completed', ?4, ?4, ?5, ?6, ?7, ?7)")
        .bind(1, job)
        .bind(2, root.id)
        .bind(3, collection.local_device_id)
        .bind(4, static_cast<std::int64_t>(targets.size()))
        .bind(5, reclaimed)
        .bind(6, remove_local)
        .bind(7, now)
        .run();
    transaction.commit();

    ojson result;
    result["jobId"] = job;
    result["updatedCount"] = static_cast<std::int64_t>(targets.size());
    result["queuedFiles"] = queued;
    result["removedFiles"] = removed;
    // Counts only copies kept because no other device holds them. Copies skipped as changed,
    // missing or not clean are not counted.
    result["keptFiles"] = kept_only_here;
    result["reclaimedBytes"] = reclaimed;
    ojson data;
    data["result"] = std::move(result);
    return data;
}

}  // namespace

// Adds the two actions under their wire names.
void register_selective_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("listSelectiveSync", list_selective_sync);
    table.emplace_back("updateSelectiveSync", update_selective_sync);
}

}  // namespace pelmar::sync_core
