// Internals of the sync core library shared by its action files: the error and argument model, the
// call context, roots and collections, checked paths, change markers, the index rows the replication
// works on, and the recording of changes made on the user's behalf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"
#include "engine/capture/sync_protocol.h"

namespace pelmar::sync_core {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A failure reported to the caller as {"ok":false,"error":{"code","message"}}.
class CoreError : public std::runtime_error {
  public:
    CoreError(std::string code, const std::string& message)
        : std::runtime_error(message), m_code(std::move(code)) {}
    const std::string& code() const noexcept { return m_code; }

  private:
    std::string m_code;
};

[[noreturn]] void fail(std::string_view code, const std::string& message);

// The keys of one request. Texts must be strings, flags booleans, integers JSON integers (a real with
// no fraction is accepted); a missing or mistyped key fails with `invalid_argument`.
class Args {
  public:
    explicit Args(const json& object) : m_object(object) {}

    bool has(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optional_integer(std::string_view key) const;
    const json& object(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    Args nested(std::string_view key) const { return Args(object(key)); }
    const json& raw() const { return m_object; }

    [[noreturn]] static void invalid(std::string_view key);

  private:
    const json* find(std::string_view key) const;
    const json& m_object;
};

// An integer read from a JSON value (integer, or a real without fraction); none otherwise.
std::optional<std::int64_t> json_integer(const json& value);

// What every action works with: the cached connection and the database file it belongs to.
struct Context {
    database::Connection& db;
    fs::path database_path;
    // A flushed copy of content about to be placed, made ahead of time by the background worker: the
    // placement makes it the file's protected copy instead of copying the file under the call lock.
    std::optional<fs::path> prepared_protection = std::nullopt;
    // The support folder that holds the index (and "remote_downloads", "managed_replicas").
    fs::path support_folder() const { return database_path.parent_path(); }
};

// ---------------------------------------------------------------------------------------------------
// Roots and collections

struct Root {
    std::string id;
    fs::path path;
    bool enabled = false;
};

// `root_not_found` when there is no such root.
Root load_root(Context& context, std::string_view root_id);
// As `load_root`, and `root_disabled` when the root is switched off.
Root enabled_root(Context& context, std::string_view root_id);

struct Collection {
    std::string collection_id;
    std::string local_device_id;
};
std::optional<Collection> find_collection(database::Connection& db, std::string_view root_id);
// `sync_collection_not_configured` without a row.
Collection require_collection(database::Connection& db, std::string_view root_id);
// True when the root syncs with `peer`: with every device, or with a chosen set that holds it.
bool peer_selected(database::Connection& db, std::string_view root_id, std::string_view peer);

// `engine_settings` rows, the library's own bookkeeping under "core." keys.
std::optional<std::string> get_setting(database::Connection& db, const std::string& key);
void set_setting(database::Connection& db, const std::string& key, const std::string& value);
void delete_setting(database::Connection& db, const std::string& key);

// The first column of every row of `sql`, which takes the root's id as ?1 and `more` as ?2, ?3, ...
template <typename... More>
std::vector<std::string> root_texts(database::Connection& db, std::string_view sql, std::string_view root_id,
                                    const More&... more) {
    auto query = db.prepare(sql);
    query.bind(1, root_id);
    int index = 2;
    (query.bind(index++, more), ...);
    std::vector<std::string> texts;
    while (query.step()) {
        texts.push_back(query.text(0));
    }
    return texts;
}

// ---------------------------------------------------------------------------------------------------
// Paths

// A relative path from a peer, the application or a row: "/"-separated, inside the root, not in a
// reserved folder, a name a Windows device can hold. `invalid_path` otherwise.
std::string checked_relative(std::string_view relative_path);
// The absolute path of a checked relative path; `invalid_path` when a folder or file on the way is a link.
fs::path checked_target(const Root& root, std::string_view relative_path);

// Engine change markers: the watcher takes the library's own writes for what they are.
inline constexpr std::int64_t marker_ttl_ms = 120'000;
inline constexpr std::int64_t delete_marker_ttl_ms = 30'000;
// `placed` is the file about to be renamed onto the path (a staged download, a file moved or restored):
// the marker keeps its size, time and `placed_hash`, so that it answers only that write and an edit the
// user makes while it lasts is captured at once.
void insert_marker(database::Connection& db, std::string_view root_id, std::string_view relative_path,
                   std::string_view expected_kind, const std::optional<fs::path>& placed = std::nullopt,
                   const std::optional<std::string>& placed_hash = std::nullopt);
// Creates the missing folders of `relative_folder` below the root, one marker per level created.
void make_folders(database::Connection& db, const Root& root, std::string_view relative_folder);

// ---------------------------------------------------------------------------------------------------
// Files

std::string hash_file(const fs::path& path);
struct DiskFile {
    std::uint64_t size = 0;
    std::int64_t modified_at_ms = 0;
};
// A regular file (not followed through a link) at exactly that path, or none.
std::optional<DiskFile> regular_file(const fs::path& path);
bool is_directory_entry(const fs::path& path);  // a real folder, not a link
bool entry_exists(const fs::path& path);        // anything at all, links included

// The `local_files` hash of the path when the row still describes the file on disk (same size and time).
std::optional<std::string> fresh_indexed_hash(database::Connection& db, std::string_view root_id,
                                              std::string_view relative_path, const DiskFile& file);
// Writes the `local_files` row of a file the library has just written or hashed. `hashed` is the size
// and time of the bytes `hash` belongs to, when the caller knows them: a file that no longer shows them
// was written meanwhile and is hashed again, so the row never pairs one content's hash with another's
// size and time (such a row looks fresh, and the edit would never be recorded or served rightly).
void record_local_file(database::Connection& db, const Root& root, std::string_view relative_path,
                       const std::string& hash, const std::optional<std::string>& item_id,
                       std::int64_t version, const std::optional<std::string>& modified_by,
                       const std::optional<DiskFile>& hashed = std::nullopt);
void record_local_directory(database::Connection& db, std::string_view root_id,
                            std::string_view relative_path, const std::optional<std::string>& item_id,
                            std::int64_t version, const std::optional<std::string>& modified_by);
// Marks the rows at and below a path that the library vacated (its folder is checked at the end of the
// call, see `remove_unnamed_emptied_folders`).
void mark_local_vacated(database::Connection& db, std::string_view root_id, std::string_view relative_path);
// A folder this call made or vacated something in.
void note_folder_to_check(std::string_view root_id, std::string_view relative_folder);
// At the end of a call: the noted folders of replicated roots that stand empty, that no live entry names
// with exactly that spelling and that the host has nothing waiting for go (deepest first, parents they
// emptied too). Made only to hold what has moved on, or the other letter case of a live folder on this
// case-sensitive disk, they would otherwise stay as nobody's folder, and once their markers expire be
// recorded as new folders. Never throws.
void remove_unnamed_emptied_folders(Context& context);
// Moves what lies at each (checked) path of a root without a sync collection into its trash; returns how
// many paths held something.
std::int64_t move_unsynced_paths_to_trash(Context& context, const Root& root,
                                          const std::vector<std::string>& paths, const std::string& device);

// ---------------------------------------------------------------------------------------------------
// Replication rows

struct EntryRow {
    std::string item_id;
    std::string entity;
    std::string path;
    std::int64_t version = 0;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    std::string origin;  // modified_by_device_id
    bool deleted = false;
    bool available = false;
};
std::optional<EntryRow> entry_by_item(database::Connection& db, std::string_view root_id,
                                      std::string_view item_id);
std::optional<EntryRow> live_entry_at(database::Connection& db, std::string_view root_id,
                                      std::string_view relative_path);
// The entry as the engine's shared writer takes it.
sync_protocol::EntryRecord entry_record(const Collection& collection, std::string_view root_id,
                                        const EntryRow& entry);
// Inserts or replaces the entry of an item (path key derived from the path).
void write_entry(database::Connection& db, const Collection& collection, std::string_view root_id,
                 const EntryRow& entry);
// True when the entry is a live file and a regular file stands at its path.
bool entry_on_disk(const Root& root, const EntryRow& entry);
// True when the file at the entry's path holds the entry's content: its fresh `local_files` hash, or
// else the hash of the file itself, is the entry's hash.
bool entry_clean(database::Connection& db, const Root& root, const EntryRow& entry);

struct RequestRow {
    std::string id;
    std::string item_id;
    std::int64_t version = 0;
    std::string path;
    std::string hash;
    std::int64_t size = 0;
    std::string preferred_source;
    std::string request_kind;
    std::optional<std::string> conflict_id;
    std::string status;
    std::int64_t created_at_ms = 0;
};
std::optional<RequestRow> request_by_id(database::Connection& db, std::string_view root_id,
                                        std::string_view request_id);
std::optional<RequestRow> pending_request(database::Connection& db, std::string_view root_id,
                                          std::string_view item_id);
void delete_requests_of_item(database::Connection& db, std::string_view root_id, std::string_view item_id);
// True when the root has no local operation waiting and no scan running (what the disk holds is recorded).
bool root_is_quiet(database::Connection& db, std::string_view root_id);
// A local change outranks the item's pending request (the host recorded an edit or deletion made while
// the content was on its way): the request is dropped and the meeting noted as a conflict row. Runs inside
// the caller's transaction; true when a request was dropped.
bool drop_outranked_request(database::Connection& db, const Root& root, const Collection& collection,
                            std::string_view item_id);
// Notes that `device` holds the content of an item's version (`available`, refreshing a row already
// there), or else that it may hold it ("candidate", leaving a row already there as it is).
void upsert_replica(database::Connection& db, const std::string& item, std::int64_t version,
                    const std::string& device, const std::string& hash, bool available);
// The item's content no longer stands here: this device's replicas of it become "not_stored" and its
// content requests are dropped.
void content_gone_here(database::Connection& db, const Collection& collection, std::string_view root_id,
                       std::string_view item_id);

// The order of events of one item: (version, rank, origin), compared left to right.
struct Rank {
    std::int64_t version = 0;
    int rank = 0;
    std::string origin;
    auto operator<=>(const Rank&) const = default;
};
int kind_rank(std::string_view operation_kind);
Rank entry_rank(database::Connection& db, std::string_view root_id, const EntryRow& entry);
Rank request_rank(database::Connection& db, std::string_view root_id, const RequestRow& request);

// A change the library makes on the user's behalf, recorded exactly as the host's capture records one.
struct LocalChange {
    std::string kind;     // "create", "modify", "delete", "move" or "resolve"
    std::string entity;   // "file" or "directory"
    std::string item_id;  // empty: the live entry at the path (the old path for a move), else a new item
    std::optional<std::string> old_path;
    std::string path;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    bool to_trash = true;  // a deletion moves the item into the trash
    std::string deletion_source = "reconcile";
    std::optional<std::string> deletion_batch_id;
    std::optional<DiskFile> hashed;  // size and time of the bytes `hash` was taken from, when known
};
inline LocalChange local_change(std::string kind, std::string entity, std::string item_id, std::string path,
                                std::optional<std::string> old_path = std::nullopt,
                                std::optional<std::string> hash = std::nullopt, std::int64_t size = 0) {
    LocalChange change;
    change.kind = std::move(kind);
    change.entity = std::move(entity);
    change.item_id = std::move(item_id);
    change.path = std::move(path);
    change.old_path = std::move(old_path);
    change.hash = std::move(hash);
    change.size = size;
    return change;
}
// Runs inside the caller's transaction; returns the new event's id.
std::string emit_local_change(Context& context, const Root& root, const Collection& collection,
                              LocalChange change);

// Rewrites what lies below folder `old_folder` (entries, tombstones, pending requests, selective-sync
// snapshots, local index rows) to lie below `new_folder`, the disk having moved already; then records a
// "move" event for every carried file whose content is here, so that each file's folder is decided by
// its own events. Runs inside the caller's transaction.
// `recorded_after`, when given, is the (move's sequence, last sequence) window of a move replayed later:
// an entry that an event of that window put at its present path is where the disk had it after the
// move already (the host recorded it there, or a later folder of the same name holds it) and stays.
void rewrite_below(Context& context, const Root& root, const Collection& collection,
                   const std::string& old_folder, const std::string& new_folder,
                   const std::string& exclude_item,
                   std::optional<std::pair<std::int64_t, std::int64_t>> recorded_after = std::nullopt);
// Records that the content of a request's item now stands at `path` (its entry, `local_files` row,
// this device's replica and source), drops the item's requests and protects the file (no event).
void complete_request_locally(Context& context, const Root& root, const Collection& collection,
                              const RequestRow& request, const std::string& path,
                              const std::optional<DiskFile>& placed = std::nullopt);
// Adds this device to the sources of a logged event.
void add_self_source(database::Connection& db, std::string_view root_id, std::string_view item_id,
                     std::int64_t version, std::string_view origin, std::string_view self);

// The device that recorded an arriving path and that device's sequence for it.
struct PathAuthor {
    std::string device;
    std::int64_t sequence = 0;
};

// Where a path from another device lands here: when its folder is gone, through the folder moves this
// root has logged (chains followed, at most 8 steps). Folder moves `author` made itself before the path
// are not followed: they are already in the path it recorded.
std::string remap_path(database::Connection& db, const Root& root, const std::string& path,
                       const std::optional<PathAuthor>& author = std::nullopt);

// A conflict row; returns its id. `remote_event_id` is unique per root: an existing row is returned.
struct ConflictRow {
    std::string item_id;
    std::int64_t local_version = 0;
    std::int64_t remote_version = 0;
    std::string remote_event_id;
    std::string reason;
    std::string status = "resolved";
    std::optional<std::string> local_path;
    std::optional<std::string> copy_path;  // conflict_copy_relative_path (a retired folder: the kept one)
    std::optional<std::string> local_hash;
    std::optional<std::string> remote_hash;
    std::optional<std::string> local_device;
    std::optional<std::string> remote_device;
    std::string copy_status = "not_required";
    std::optional<std::string> resolution;
};
std::string insert_conflict(database::Connection& db, std::string_view root_id, const ConflictRow& row);

// Moves the file `content` (a root file or a staged download) to a conflict copy beside `near_path`,
// recorded as a new item whose id is derived from the losing version, and notes the copy on the
// conflict row (when given). Runs inside the caller's transaction.
void make_conflict_copy(Context& context, const Root& root, const Collection& collection,
                        const std::string& source_item, const std::string& near_path,
                        std::int64_t losing_version, const std::string& losing_origin,
                        const std::optional<std::string>& conflict_id, const fs::path& content,
                        const std::string& hash, std::int64_t size);

// The time an item's event (version, origin) was made; now when it is not logged.
std::int64_t event_time(database::Connection& db, std::string_view root_id, std::string_view item_id,
                        std::int64_t version, std::string_view origin);
// A free name beside `near_path` for a conflict copy of content that `origin` wrote at `created_at_ms`:
// "<stem> (conflict copy - <origin> - <yyyy-MM-dd>)<ext>", " 2", " 3"... when taken.
std::string conflict_copy_path(database::Connection& db, const Root& root, const std::string& near_path,
                               const std::string& origin, std::int64_t created_at_ms);

// A file whose content is here (staged or on disk) about to stand at a path.
struct Arrival {
    std::string item_id;
    std::int64_t version = 0;
    std::string origin;  // of the event that set the content
    std::optional<std::string> hash;
    std::int64_t size = 0;
};
// Settles what stands at `target` by the collision rules and records the outcome as this device's own
// events. Returns where the file goes (the target or its conflict copy name), or none when it was
// retired in favour of an equal file. Runs inside the caller's transaction.
std::optional<std::string> settle_file_arrival(Context& context, const Root& root,
                                               const Collection& collection, const Arrival& arrival,
                                               const std::string& target);

// A folder (item `item_id`, now at `current_path` on disk or arriving new) about to stand at `target`,
// where another live item stands: a file there moves to its conflict copy name; of two folders the
// smaller item id stays, the other is retired and its children join the kept one. Returns false when
// the arriving folder was retired. Runs inside the caller's transaction.
bool settle_folder_arrival(Context& context, const Root& root, const Collection& collection,
                           const std::string& item_id, std::int64_t version,
                           const std::optional<std::string>& current_path, const std::string& target);
// The entries directly in a folder on disk (none when it is not a folder).
std::vector<fs::path> folder_children(const fs::path& folder);
// Moves on disk what lies in folder `from` (relative paths) into folder `into`. A child folder whose
// name `into` already holds as a folder joins that folder in turn, and goes once emptied; any other
// child whose name is taken stays where it was.
void join_folder_contents(database::Connection& db, const Root& root, const std::string& from,
                          const std::string& into);
// Moves what lies in folder `from` into folder `into` (disk and rows); a name taken there keeps its
// child where it was, unless both are folders, which join.
void merge_folder_into(Context& context, const Root& root, const Collection& collection,
                       const std::string& from, const std::string& into, const std::string& exclude_item);

// The newest journal sequence of the root (0 without events).
std::int64_t max_journal_sequence(database::Connection& db, std::string_view root_id);

// ---------------------------------------------------------------------------------------------------
// Maintenance and the action groups

// Records the place of each folder that stands elsewhere than its head event says (carried by path).
void record_folder_places(Context& context, const Root& root, const Collection& collection);
// The maintenance pass of a configured root: folder-move repair always, the rest at most every 2 s.
void run_maintenance(Context& context, const Root& root, bool force = false);
// Status counts of a configured root.
ojson sync_status(Context& context, const Root& root, const Collection& collection);
// Clears a mass-deletion pause and lets withheld deletions go at the next import.
void resume_root(database::Connection& db, std::string_view root_id);

using Handler = std::function<ojson(Context&, const Args&)>;
void register_root_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_journal_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_apply_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_content_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_serving_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_upload_actions(std::vector<std::pair<std::string, Handler>>& table);

// ---------------------------------------------------------------------------------------------------
// Actions on the user's behalf: trash, earlier versions, selective sync, duplicates, root changes

// The first free path beside `path`: `path` itself for n = 0 when `try_original`, else the name with
// `marker(n)` put before the extension (folders keep their whole name), n = 1, 2, ... A path is free
// when nothing stands on disk at exactly that name and no live entry claims its path key.
std::string free_sibling_path(database::Connection& db, const Root& root, const std::string& path,
                              bool try_original, bool keep_extension,
                              const std::function<std::string(int)>& marker);
// The item of a deleted entry at `path` (the newest), so that what comes back keeps its identity.
std::optional<std::string> tombstone_at(database::Connection& db, std::string_view root_id,
                                        std::string_view relative_path);

// Runs `work` in one transaction that may move content into the trash. Trash moves happen before the
// commit, so when the transaction fails what they moved goes back, and the files among `files` that
// stand again get their protected copies back.
struct ProtectedFile {
    std::string item_id;
    std::string path;
};
void in_trash_transaction(database::Connection& db, const Root& root, const std::vector<ProtectedFile>& files,
                          const std::function<void()>& work);

void register_trash_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_version_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_selective_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_root_change_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_duplicate_actions(std::vector<std::pair<std::string, Handler>>& table);

// ---------------------------------------------------------------------------------------------------
// Calls made by the library's own threads, and the placement of large files in the background

// Runs `work` as one call of the library would: under the process-wide call lock, on the cached
// connection of the index. Exceptions propagate to the caller.
void run_as_call(const fs::path& database_path, const std::function<void(Context&)>& work);

// Places fetched content that has been checked (size and hash) at the request's path and records it.
// Runs its own transactions.
void place_content(Context& context, const Root& root, const Collection& collection,
                   const RequestRow& request, const fs::path& staged);

// Files above this size are checked and placed by the background worker.
inline constexpr std::int64_t background_placement_bytes = 64ll * 1024 * 1024;
bool needs_background_placement(std::int64_t size);
// Marks the request "placing" and hands the staged file to the worker.
void start_background_placement(Context& context, const Root& root, const RequestRow& request,
                                const fs::path& staged);
// Keeps the protected copy of content just placed at `placed`: the prepared copy when there is one.
void protect_placed_content(Context& context, const Root& root, const std::string& item_id,
                            const fs::path& placed);
// Requests "placing" that no worker of this process holds (an earlier process stopped) become "pending".
void release_abandoned_placements(Context& context, const Root& root);

// ---------------------------------------------------------------------------------------------------
// Records the application keeps in the index: text drafts and editing sessions, document conversions,
// external edits

void register_text_draft_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_document_actions(std::vector<std::pair<std::string, Handler>>& table);
void register_external_edit_actions(std::vector<std::pair<std::string, Handler>>& table);
// Removes the external-edit cache folders whose time has come (`throttle`: at most once a minute per
// index, for the maintenance pass).
void run_due_cache_cleanups(Context& context, bool throttle);

// An absolute existing folder a root may use, normalised without trailing separators:
// `folder_not_found`, or `root_overlap` when it is, lies in or holds another root than `self_root_id`
// or the application's own folder. A folder registered as another root is `*same_root` when asked for.
fs::path checked_root_folder(Context& context, const std::string& text, std::string_view self_root_id,
                             std::optional<std::string>* same_root = nullptr);
// The root as "listRoots" shows it, and its configuration as "getRootConfiguration" gives it.
ojson root_reply(Context& context, std::string_view root_id);
ojson root_configuration(Context& context, const Root& root);

}  // namespace pelmar::sync_core
