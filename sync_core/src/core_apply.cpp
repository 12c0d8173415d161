// The inbound side of replication: a batch from a peer is checked as a whole, then every event is
// applied in its own transaction. Each item is a register whose head is the known event with the
// greatest (version, rank, origin); an event that does not supersede the head changes nothing here.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <tuple>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/index/selective_sync.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"
#include "engine/support/file_modes.h"

namespace pelmar::sync_core {
namespace {

constexpr std::size_t max_changes_per_batch = 256;
constexpr std::int64_t max_size_bytes = std::int64_t{1} << 50;

struct Change {
    std::string event_id;
    std::string origin;
    std::int64_t origin_sequence = 0;
    std::string item_id;
    std::string kind;
    std::string entity;
    std::int64_t base = 0;
    std::int64_t version = 0;
    std::optional<std::string> old_path;
    std::string path;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    std::vector<std::string> sources;
    std::int64_t created_at_ms = 0;
    std::optional<int> posix_mode;  // what the sender's folder is, when owner-only (file_modes.h)

    bool is_delete() const { return kind == "delete"; }
    bool live_file() const { return entity == "file" && kind != "delete"; }
    Rank rank() const { return Rank{version, kind_rank(kind), origin}; }
};

struct ApplyResult {
    std::int64_t applied = 0;
    std::int64_t duplicates = 0;
    std::int64_t conflicts = 0;
    ojson requests = ojson::array();
};

[[noreturn]] void invalid_batch(const std::string& what) {
    fail("sync_batch_invalid", "The sync batch is invalid: " + what + ".");
}

bool is_identifier(const std::string& value) {
    return !value.empty() && value.size() <= 128 && std::none_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// An item id also names files of this device (staging, conflict copies), so it must be one plain name.
bool names_a_file(const std::string& item_id) {
    return item_id != "." && item_id != ".." && item_id.find_first_of("/\\") == std::string::npos;
}

// Whether the root's file system can hold `relative` below the root: every name within the longest
// name it takes, the whole path within the longest path. The path rules allow far longer paths, so an
// event whose path no folder here can take is refused before it is half applied.
std::optional<std::string> too_long_for_disk(const Root& root, const std::string& relative) {
    long name_max = ::pathconf(root.path.c_str(), _PC_NAME_MAX);
    long path_max = ::pathconf(root.path.c_str(), _PC_PATH_MAX);
    if (name_max <= 0) {
        name_max = 255;
    }
    if (path_max <= 0) {
        path_max = 4096;
    }
    // The terminating NUL counts against the longest path.
    if (root.path.native().size() + 1 + relative.size() + 1 > static_cast<std::size_t>(path_max)) {
        return "the path is longer than this file system allows";
    }
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto end = slash == std::string::npos ? relative.size() : slash;
        if (end - start > static_cast<std::size_t>(name_max)) {
            return "a name in the path is longer than this file system allows";
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return std::nullopt;
}

PathAuthor author_of(const Change& change) {
    return PathAuthor{change.origin, change.origin_sequence};
}

bool is_hash(const std::string& value) {
    return value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Change read_change(const json& object, std::size_t index) {
    const std::string where = "change " + std::to_string(index);
    if (!object.is_object()) {
        invalid_batch(where + " is not an object");
    }
    const auto text = [&](const char* key) {
        const auto found = object.find(key);
        if (found == object.end() || !found->is_string()) {
            invalid_batch(where + " lacks " + key);
        }
        return found->get<std::string>();
    };
    const auto optional_text = [&](const char* key) -> std::optional<std::string> {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) {
            return std::nullopt;
        }
        if (!found->is_string()) {
            invalid_batch(where + " has a mistyped " + key);
        }
        return found->get<std::string>();
    };
    const auto integer = [&](const char* key) {
        const auto found = object.find(key);
        const auto number = found == object.end() ? std::nullopt : json_integer(*found);
        if (!number) {
            invalid_batch(where + " lacks " + key);
        }
        return *number;
    };
    Change change;
    change.event_id = text("eventId");
    change.origin = text("originDeviceId");
    change.origin_sequence = integer("originSequence");
    change.item_id = text("itemId");
    change.kind = text("operationKind");
    change.entity = text("entityKind");
    change.base = integer("baseVersion");
    change.version = integer("version");
    change.old_path = optional_text("oldRelativePath");
    change.path = text("relativePath");
    change.hash = optional_text("contentHash");
    change.size = integer("sizeBytes");
    change.created_at_ms = integer("createdAtMs");
    if (const auto mode = object.find("posixMode"); mode != object.end()) {
        // An extra of newer senders; a value that is no permission set is passed over like a missing one.
        if (const auto bits = json_integer(*mode); bits && *bits >= 0 && *bits <= 0777) {
            change.posix_mode = static_cast<int>(*bits);
        }
    }
    const auto sources = object.find("sourceDeviceIds");
    if (sources == object.end() || !sources->is_array()) {
        invalid_batch(where + " lacks sourceDeviceIds");
    }
    for (const auto& source : *sources) {
        if (!source.is_string()) {
            invalid_batch(where + " has a mistyped sourceDeviceIds");
        }
        change.sources.push_back(source.get<std::string>());
    }
    if (!is_identifier(change.event_id) || !is_identifier(change.origin) || !is_identifier(change.item_id) ||
        change.origin_sequence < 1) {
        invalid_batch(where + " has an unusable id or origin sequence");
    }
    return change;
}

// Why one event is refused (it is logged and counted, but changes nothing); none when it is usable.
std::optional<std::string> refusal(database::Connection& db, const Root& root, const Change& change) {
    static const std::set<std::string, std::less<>>& kinds =
        *new std::set<std::string, std::less<>>{"create", "modify", "delete", "move", "resolve"};
    if (change.kind == "hello") {
        if (change.entity != "collection" || change.base != 0 || change.version != 0) {
            return "malformed hello";
        }
        return std::nullopt;
    }
    if (!kinds.contains(change.kind)) {
        return "unknown operation kind " + change.kind;
    }
    if (!names_a_file(change.item_id)) {
        return "the item id cannot name a file";
    }
    if (change.entity != "file" && change.entity != "directory") {
        return "unknown entity kind " + change.entity;
    }
    if (change.base < 0 || change.version != change.base + 1) {
        return "version is not its base plus one";
    }
    for (const auto* path : {&change.path, change.old_path ? &*change.old_path : nullptr}) {
        if (path == nullptr) {
            continue;
        }
        try {
            if (checked_relative(*path) != *path) {
                return "path '" + *path + "' is not in canonical form";
            }
        } catch (const CoreError& error) {
            return error.what();
        }
        if (auto too_long = too_long_for_disk(root, *path)) {
            return too_long;
        }
    }
    if (change.live_file() && (!change.hash || !is_hash(*change.hash))) {
        return "a file needs a BLAKE3 content hash";
    }
    if (change.size < 0 || change.size > max_size_bytes) {
        return "size out of range";
    }
    if (change.sources.size() > 32) {
        return "too many source devices";
    }
    auto other = db.prepare("SELECT EXISTS(SELECT 1 FROM sync_entries WHERE item_id = ?1 AND root_id <> ?2)");
    other.bind(1, change.item_id).bind(2, root.id);
    other.step();
    if (other.int64(0) != 0) {
        return "the item belongs to another folder";
    }
    return std::nullopt;
}

void log_change(database::Connection& db, const Root& root, const Collection& collection,
                const Change& change) {
    json sources = change.sources;
    db.prepare(
          "INSERT INTO sync_change_log (event_id, collection_id, root_id, origin_device_id, origin_sequence, "
          "item_id, "
          "operation_kind, entity_kind, base_version, version, old_relative_path, relative_path, "
          "content_hash, "
          "size_bytes, source_device_ids_json, created_at_ms, applied_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "?7, ?8, "
          "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)")
        .bind(1, change.event_id)
        .bind(2, collection.collection_id)
        .bind(3, root.id)
        .bind(4, change.origin)
        .bind(5, change.origin_sequence)
        .bind(6, change.item_id)
        .bind(7, change.kind)
        .bind(8, change.entity)
        .bind(9, change.base)
        .bind(10, change.version)
        .bind(11, change.old_path)
        .bind(12, change.path)
        .bind(13, change.hash)
        .bind(14, change.size)
        .bind(15, sources.dump(-1, ' ', false, json::error_handler_t::replace))
        .bind(16, change.created_at_ms)
        .bind(17, database::now_ms())
        .run();
}

// ---------------------------------------------------------------------------------------------------
// One event

class Applier {
  public:
    Applier(Context& context, const Root& root, const Collection& collection, std::string sender,
            ApplyResult& result)
        : m_context(context),
          m_db(context.db),
          m_root(root),
          m_collection(collection),
          m_sender(std::move(sender)),
          m_result(result),
          m_deletion_batch(uuid::new_v4()) {}

    void apply(const Change& change) {
        const ApplyResult before = m_result;
        try {
            apply_once(change, std::nullopt);
        } catch (const std::exception& error) {
            const auto reason = lasting_failure(error);
            if (!reason) {
                throw;  // the whole call fails and the peer sends the batch again
            }
            // The event's transaction is rolled back; it is logged again, this time as refused, so that it
            // is acknowledged with its batch and never applied again.
            m_result = before;
            apply_once(change, reason);
        }
    }

  private:
    // Why applying an event failed in a way that would fail again on every retry; none for a failure
    // that may pass (a busy or full disk, a database error).
    static std::optional<std::string> lasting_failure(const std::exception& error) {
        if (const auto* core = dynamic_cast<const CoreError*>(&error)) {
            if (core->code() == "invalid_path") {
                return std::string(core->what());
            }
            return std::nullopt;
        }
        if (const auto* filesystem = dynamic_cast<const fs::filesystem_error*>(&error)) {
            switch (filesystem->code().value()) {
                case ENAMETOOLONG:
                case EILSEQ:
                case EINVAL:
                case ELOOP:
                    return std::string(filesystem->what());
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Applies one event in its own transaction; with `refused_for`, only logs it and records it as refused.
    // A deletion moves its content into the trash before the commit: when the event fails, the content
    // goes back, or it would lie in the trash folder without a record.
    void apply_once(const Change& change, const std::optional<std::string>& refused_for) {
        trash::MoveJournal moves;
        try {
            apply_in_transaction(change, refused_for);
        } catch (...) {
            moves.undo();
            throw;
        }
    }

    void apply_in_transaction(const Change& change, const std::optional<std::string>& refused_for) {
        database::Transaction transaction(m_db);
        auto known = m_db.prepare(
            "SELECT event_id FROM sync_change_log WHERE collection_id = ?1 AND origin_device_id = ?2 AND "
            "origin_sequence = ?3");
        known.bind(1, m_collection.collection_id).bind(2, change.origin).bind(3, change.origin_sequence);
        if (known.step()) {
            const bool same = known.text(0) == change.event_id;
            known.reset();
            if (same) {
                ++m_result.duplicates;
            } else {
                conflict(change, "origin_sequence_reused", "unresolved");
            }
            transaction.commit();
            return;
        }
        known.reset();
        auto seen = m_db.prepare("SELECT EXISTS(SELECT 1 FROM sync_change_log WHERE event_id = ?1)");
        seen.bind(1, change.event_id);
        seen.step();
        if (seen.int64(0) != 0) {
            ++m_result.duplicates;
            transaction.commit();
            return;
        }
        const auto refused = refused_for ? refused_for : refusal(m_db, m_root, change);
        log_change(m_db, m_root, m_collection, change);
        if (refused) {
            conflict(change, "rejected_invalid", "unresolved");
        } else if (change.kind == "hello") {
            hello(change);
            ++m_result.applied;
        } else {
            if (change.live_file()) {
                for (const auto& device : change.sources) {
                    if (device != m_collection.local_device_id) {
                        upsert_replica(m_db, change.item_id, change.version, device, *change.hash, true);
                    }
                }
                upsert_replica(m_db, change.item_id, change.version, change.origin, *change.hash, true);
                upsert_replica(m_db, change.item_id, change.version, m_sender, *change.hash, false);
            }
            classify(change);
            ++m_result.applied;
        }
        transaction.commit();
    }

    struct Head {
        Rank rank;
        bool live = false;
        std::string entity;
        std::string path;
        std::optional<std::string> hash;
        bool is_request = false;
    };

    void conflict(const Change& change, const std::string& reason, const std::string& status) {
        ConflictRow row;
        row.item_id = change.item_id;
        row.remote_version = change.version;
        row.remote_event_id = change.event_id;
        row.reason = reason;
        row.status = status;
        row.remote_hash = change.hash;
        row.remote_device = change.origin;
        row.local_device = m_collection.local_device_id;
        row.local_path = change.path;
        if (reason == "origin_sequence_reused") {
            row.remote_event_id = "reused:" + change.origin + ":" + std::to_string(change.origin_sequence) +
                                  ":" + change.event_id;
        }
        insert_conflict(m_db, m_root.id, row);
        ++m_result.conflicts;
    }

    // A hello from a device that started over: it receives the whole log again.
    void hello(const Change& change) {
        if (change.origin == m_collection.local_device_id) {
            return;
        }
        const std::string key = "core.cursorReset." + m_root.id + "." + change.origin;
        if (const auto stored = get_setting(m_db, key)) {
            const json value = json::parse(*stored, nullptr, false);
            if (value.is_object() &&
                value.value("originSequence", std::int64_t{0}) >= change.origin_sequence) {
                return;  // a hello of an earlier life, relayed late
            }
        }
        const std::int64_t now = database::now_ms();
        m_db.prepare(
                "INSERT INTO sync_peer_cursors (root_id, peer_device_id, outgoing_acked_sequence, "
                "updated_at_ms) "
                "VALUES (?1, ?2, 0, ?3) ON CONFLICT(root_id, peer_device_id) DO UPDATE SET "
                "outgoing_acked_sequence "
                "= 0, updated_at_ms = excluded.updated_at_ms")
            .bind(1, m_root.id)
            .bind(2, change.origin)
            .bind(3, now)
            .run();
        set_setting(m_db, key, json{{"atMs", now}, {"originSequence", change.origin_sequence}}.dump());
    }

    bool conflicted_at(const std::string& item, std::int64_t version) {
        auto query = m_db.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_conflicts WHERE root_id = ?1 AND item_id = ?2 AND "
            "(local_version = ?3 "
            "OR remote_version = ?3) AND reason IN ('concurrent_update', 'update_delete', "
            "'local_change_before_content'))");
        query.bind(1, m_root.id).bind(2, item).bind(3, version);
        query.step();
        return query.int64(0) != 0;
    }

    // True when the event's origin made it over exactly this content (its base version held it): the
    // content is then an ancestor of the event, not a rival, and needs no conflict copy. A concurrent
    // move or resolve changes no content, so an edit that meets it keeps the file without a copy.
    bool edits_over(const Change& change, const std::string& hash) {
        // Versions are numbered per item, not per origin: when two origins made the base version with
        // different content, the event may build on either, and the content counts as a rival.
        auto query = m_db.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = "
            "?3 AND "
            "content_hash = ?4 AND operation_kind <> 'delete') AND NOT EXISTS(SELECT 1 FROM sync_change_log "
            "WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND (content_hash IS NOT ?4 OR "
            "operation_kind = "
            "'delete'))");
        query.bind(1, m_root.id).bind(2, change.item_id).bind(3, change.base).bind(4, hash);
        query.step();
        return query.int64(0) != 0;
    }

    bool fast_forward(const Change& change, std::int64_t version, const std::string& origin) {
        return change.base == version && (change.origin == origin || !conflicted_at(change.item_id, version));
    }

    void classify(const Change& change) {
        auto entry = entry_by_item(m_db, m_root.id, change.item_id);
        auto request = pending_request(m_db, m_root.id, change.item_id);
        if (drop_outranked_request(m_db, m_root, m_collection, change.item_id)) {
            request.reset();
        }
        const std::string target = remap_path(m_db, m_root, change.path, author_of(change));
        if (selective_sync::effective_mode(m_db, m_root.id, m_collection.local_device_id, change.item_id,
                                           target) != "included") {
            metadata_only(change, entry, request, target);
            return;
        }
        if (!entry && !request) {
            if (change.is_delete()) {
                write_entry(m_db, m_collection, m_root.id,
                            EntryRow{change.item_id, change.entity, target, change.version, change.hash,
                                     change.size, change.origin, true, false});
            } else if (change.entity == "directory") {
                create_folder(change, target);
            } else {
                new_request(change, target, std::nullopt);
            }
            return;
        }
        Head head;
        if (request) {
            head = Head{
                request_rank(m_db, m_root.id, *request), true, "file", request->path, request->hash, true};
        } else {
            head = Head{entry_rank(m_db, m_root.id, *entry),
                        !entry->deleted,
                        entry->entity,
                        entry->path,
                        entry->hash,
                        false};
        }
        const bool equal = (change.is_delete() && !head.live) ||
                           (!change.is_delete() && head.live && head.entity == change.entity &&
                            head.path == target && (change.entity != "file" || head.hash == change.hash));
        if (equal) {
            if (change.rank() > head.rank) {
                if (head.is_request) {
                    m_db.prepare(
                            "UPDATE sync_content_requests SET version = ?1, preferred_source_device_id = ?2, "
                            "updated_at_ms = ?3 WHERE id = ?4")
                        .bind(1, change.version)
                        .bind(2, change.origin)
                        .bind(3, database::now_ms())
                        .bind(4, request->id)
                        .run();
                } else {
                    adopt_version(change);
                }
            }
            return;
        }
        if (fast_forward(change, head.rank.version, head.rank.origin)) {
            supersede(change, target, false, std::nullopt);
            return;
        }
        const std::string reason = change.is_delete() || !head.live ? "update_delete" : "concurrent_update";
        ConflictRow row;
        row.item_id = change.item_id;
        row.local_version = head.rank.version;
        row.remote_version = change.version;
        row.remote_event_id = change.event_id;
        row.reason = reason;
        row.local_path = head.path;
        row.local_hash = head.hash;
        row.remote_hash = change.hash;
        row.local_device = m_collection.local_device_id;
        row.remote_device = change.origin;
        if (change.rank() > head.rank) {
            row.resolution = "remote_wins";
            const std::string id = insert_conflict(m_db, m_root.id, row);
            supersede(change, target, true, id);
        } else {
            const bool differs = change.live_file() && change.hash != head.hash;
            row.resolution = change.is_delete() ? "edit_wins_over_delete" : "local_wins";
            row.copy_status = differs ? "remote" : "not_required";
            insert_conflict(m_db, m_root.id, row);
        }
    }

    // Where this device keeps placeholders or nothing, an event changes the row only: no content is
    // asked for and no local file is made, replaced, moved or trashed. A file that leaves the included
    // area loses its clean local copy; an edit nobody recorded yet is recorded first.
    void metadata_only(const Change& change, const std::optional<EntryRow>& entry,
                       const std::optional<RequestRow>& request, const std::string& target) {
        if (entry && entry_on_disk(m_root, *entry)) {
            if (!entry_clean(m_db, m_root, *entry)) {
                record_unseen_edit(*entry);
                classify(change);
                return;
            }
        }
        std::optional<Rank> head;
        if (request) {
            head = request_rank(m_db, m_root.id, *request);
        } else if (entry) {
            head = entry_rank(m_db, m_root.id, *entry);
        }
        if (head && !(change.rank() > *head)) {
            return;  // an older or equal event: the row already says more
        }
        if (const auto other = live_entry_at(m_db, m_root.id, target);
            !change.is_delete() && other && other->item_id != change.item_id) {
            return;  // the name is held by another item; a device that holds the content settles it
        }
        if (entry && entry_on_disk(m_root, *entry) &&
            selective_sync::effective_mode(m_db, m_root.id, m_collection.local_device_id, entry->item_id,
                                           entry->path) == "included") {
            // Moved out of the included area: the clean local copy goes, as when it is removed locally.
            insert_marker(m_db, m_root.id, entry->path, "delete");
            fs::remove(checked_target(m_root, entry->path));
            mark_local_vacated(m_db, m_root.id, entry->path);
        }
        delete_requests_of_item(m_db, m_root.id, change.item_id);
        write_entry(m_db, m_collection, m_root.id,
                    EntryRow{change.item_id, change.entity, target, change.version,
                             change.entity == "file" ? change.hash : std::nullopt, change.size, change.origin,
                             change.is_delete(), false});
        if (change.is_delete()) {
            content_gone_here(m_db, m_collection, m_root.id, change.item_id);
        }
    }

    // Records the content of a file that differs from its entry as this device's edit.
    // The item's entry takes the change's version and origin; its place and content stay.
    void adopt_version(const Change& change) {
        m_db.prepare(
                "UPDATE sync_entries SET version = ?1, modified_by_device_id = ?2, updated_at_ms = ?3 WHERE "
                "item_id = ?4")
            .bind(1, change.version)
            .bind(2, change.origin)
            .bind(3, database::now_ms())
            .bind(4, change.item_id)
            .run();
    }

    void record_unseen_edit(const EntryRow& entry) {
        const fs::path full = m_root.path / entry.path;
        emit_local_change(m_context, m_root, m_collection,
                          local_change("modify", "file", entry.item_id, entry.path, std::nullopt,
                                       hash_file(full), static_cast<std::int64_t>(regular_file(full)->size)));
    }

    // The trash move of a file entry that an arriving deletion removes; `protected_copy_only` leaves
    // whatever stands at the entry's path where it is.
    trash::TrashMoveRequest sync_trash_move(const Change& change, const EntryRow& entry,
                                            bool protected_copy_only) const {
        trash::TrashMoveRequest move;
        move.root_id = m_root.id;
        move.item_id = entry.item_id;
        move.entity_kind = "file";
        move.original_relative_path = entry.path;
        move.deleted_by_device_id = change.origin;
        move.deletion_source = "sync";
        move.version = change.version;
        move.size_bytes = entry.size;
        move.content_hash = entry.hash;
        move.deletion_batch_id = m_deletion_batch;
        move.keep_file_at_path = protected_copy_only;
        return move;
    }

    // True when the item's protected copy holds exactly the entry's content.
    bool protected_copy_holds(const EntryRow& entry) const {
        if (!entry.hash) {
            return false;
        }
        const fs::path copy = trash::protection_path(m_root.path, entry.item_id);
        const auto file = regular_file(copy);
        return file && static_cast<std::int64_t>(file->size) == entry.size && hash_file(copy) == *entry.hash;
    }

    void supersede(const Change& change, const std::string& target, bool concurrent,
                   const std::optional<std::string>& conflict_id) {
        auto entry = entry_by_item(m_db, m_root.id, change.item_id);
        const auto request = pending_request(m_db, m_root.id, change.item_id);
        bool obligation = false;
        if (entry && entry_on_disk(m_root, *entry) && entry->hash != change.hash &&
            !edits_over(change, *entry->hash)) {
            obligation = (!request && concurrent) || (request && request->conflict_id &&
                                                      !fast_forward(change, entry->version, entry->origin));
        }
        const std::optional<std::string> copy_conflict =
            conflict_id ? conflict_id : (request ? request->conflict_id : std::nullopt);

        if (change.is_delete()) {
            if (change.entity == "directory") {
                delete_folder(change, entry, target);
                return;
            }
            if (entry && entry_on_disk(m_root, *entry)) {
                if (!entry_clean(m_db, m_root, *entry)) {
                    // An edit nobody has recorded yet: record it, then judge the deletion against it. A
                    // copy made first would be announced with the old content's hash while holding the
                    // edit, and no device could ever fetch it.
                    record_unseen_edit(*entry);
                    classify(change);
                    return;
                }
                if (obligation) {
                    make_conflict_copy(m_context, m_root, m_collection, entry->item_id, entry->path,
                                       entry->version, entry->origin, copy_conflict,
                                       m_root.path / entry->path, entry->hash.value_or(""), entry->size);
                } else {
                    insert_marker(m_db, m_root.id, entry->path, "delete");
                    trash::move_to_trash(m_db, sync_trash_move(change, *entry, false));
                    mark_local_vacated(m_db, m_root.id, entry->path);
                }
            } else if (entry && !entry->deleted && entry->entity == "file" && entry->available &&
                       protected_copy_holds(*entry)) {
                // The file left its path before this device recorded why (the user moved or edited it
                // there, uncaptured). The content this device captured last survives in its protected
                // copy, which goes to the trash, so the deletion leaves it restorable like any other.
                trash::move_to_trash(m_db, sync_trash_move(change, *entry, true));
            }
            write_entry(m_db, m_collection, m_root.id,
                        EntryRow{change.item_id, change.entity, entry ? entry->path : target, change.version,
                                 entry ? entry->hash : change.hash, entry ? entry->size : change.size,
                                 change.origin, true, false});
            content_gone_here(m_db, m_collection, m_root.id, change.item_id);
            return;
        }
        if (change.entity == "directory") {
            move_or_create_folder(change, entry, target);
            return;
        }
        if (entry && entry_on_disk(m_root, *entry) && entry->hash == change.hash) {
            // Read before the check: a write after it leaves the moved file with another size or time, and
            // its record below hashes it again instead of naming it by the content checked here.
            const auto checked = regular_file(m_root.path / entry->path);
            if (!entry_clean(m_db, m_root, *entry)) {
                // An edit nobody has recorded yet: moved as it is, it would be indexed under the old
                // content's hash, and content placed at the new name later would replace it unseen.
                // Record it first, then judge the move against it.
                record_unseen_edit(*entry);
                classify(change);
                return;
            }
            delete_requests_of_item(m_db, m_root.id, change.item_id);
            EntryRow moved = *entry;
            moved.version = change.version;
            moved.origin = change.origin;
            std::string destination = target;
            if (entry->path != target) {
                // The content is here, so this device settles what stands at the new name.
                write_entry(m_db, m_collection, m_root.id, moved);
                const auto settled = settle_file_arrival(
                    m_context, m_root, m_collection,
                    Arrival{change.item_id, change.version, change.origin, change.hash, change.size}, target);
                if (!settled) {
                    // Retired in favour of an equal file at that name: this copy is not needed.
                    insert_marker(m_db, m_root.id, entry->path, "delete");
                    std::error_code ignored;
                    fs::remove(checked_target(m_root, entry->path), ignored);
                    mark_local_vacated(m_db, m_root.id, entry->path);
                    return;
                }
                destination = *settled;
            }
            std::string path = entry->path;
            if (entry->path != destination && move_file(entry->path, destination)) {
                path = destination;
            }
            moved.path = path;
            write_entry(m_db, m_collection, m_root.id, moved);
            record_local_file(m_db, m_root, path, moved.hash.value_or(""), moved.item_id, moved.version,
                              moved.origin, checked);
            if (path != target) {
                // Kept at another name than the event's: recorded, so every device follows.
                LocalChange kept =
                    local_change("move", "file", change.item_id, path, target, moved.hash, moved.size);
                kept.hashed = checked;
                emit_local_change(m_context, m_root, m_collection, kept);
            }
            return;
        }
        std::optional<std::string> request_conflict;
        if (obligation && copy_conflict) {
            request_conflict = copy_conflict;
            m_db.prepare(
                    "UPDATE sync_conflicts SET copy_status = 'pending', updated_at_ms = ?1 WHERE id = ?2")
                .bind(1, database::now_ms())
                .bind(2, *copy_conflict)
                .run();
        }
        delete_requests_of_item(m_db, m_root.id, change.item_id);
        // A request that replaces another keeps its age: a local change recorded while any request of
        // the item waited is then still seen at placement as made before the content.
        new_request(change, target, request_conflict,
                    request ? std::optional(request->created_at_ms) : std::nullopt);
    }

    void new_request(const Change& change, const std::string& target,
                     const std::optional<std::string>& conflict_id,
                     std::optional<std::int64_t> created_at_ms = std::nullopt) {
        const std::string id = uuid::new_v4();
        const std::int64_t now = created_at_ms.value_or(database::now_ms());
        m_db.prepare(
                "INSERT INTO sync_content_requests (id, root_id, item_id, version, relative_path, "
                "content_hash, "
                "size_bytes, preferred_source_device_id, request_kind, conflict_id, status, created_at_ms, "
                "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'canonical', ?9, 'pending', ?10, "
                "?11)")
            .bind(1, id)
            .bind(2, m_root.id)
            .bind(3, change.item_id)
            .bind(4, change.version)
            .bind(5, target)
            .bind(6, change.hash.value_or(""))
            .bind(7, change.size)
            .bind(8, change.origin)
            .bind(9, conflict_id)
            .bind(10, now)
            .bind(11, database::now_ms())
            .run();
        ojson info;
        info["id"] = id;
        info["itemId"] = change.item_id;
        info["version"] = change.version;
        info["relativePath"] = target;
        info["contentHash"] = change.hash.value_or("");
        info["sizeBytes"] = change.size;
        info["preferredSourceDeviceId"] = change.origin;
        info["selectedSourceDeviceId"] = change.origin == m_sender ? ojson(m_sender) : ojson(nullptr);
        info["requestKind"] = "canonical";
        info["conflictId"] = conflict_id ? ojson(*conflict_id) : ojson(nullptr);
        info["status"] = "pending";
        m_result.requests.push_back(std::move(info));
    }

    // Renames a file of the root under markers; false (nothing done) when the target is taken.
    bool move_file(const std::string& from, const std::string& to) {
        const fs::path source = checked_target(m_root, from);
        const fs::path destination = checked_target(m_root, to);
        if (entry_exists(destination) && paths::path_key(from) != paths::path_key(to)) {
            return false;
        }
        if (const std::string parent = paths::parent(to);
            !parent.empty() && untracked_entry_in_the_way(parent)) {
            return false;
        }
        make_folders(m_db, m_root, paths::parent(to));
        insert_marker(m_db, m_root.id, to, "any", source);
        insert_marker(m_db, m_root.id, from, "delete");
        if (paths::path_key(from) == paths::path_key(to)) {
            fs::rename(source, destination);  // a change of letter case only
        } else if (!durable_file::rename_no_replace(source, destination)) {
            return false;
        }
        mark_local_vacated(m_db, m_root.id, from);
        return true;
    }

    void create_folder(const Change& change, const std::string& target) {
        if (const auto other = live_entry_at(m_db, m_root.id, target);
            other && other->item_id != change.item_id) {
            if (const auto known = entry_by_item(m_db, m_root.id, change.item_id); !known || known->deleted) {
                // The retirement, if it comes to that, is recorded above the version that made it (also
                // above a deletion of the folder that this version outranked: a retirement at the arriving
                // version would tie with it, and each device would keep its own side).
                write_entry(m_db, m_collection, m_root.id,
                            EntryRow{change.item_id, "directory", target, change.version, std::nullopt, 0,
                                     change.origin, true, false});
            }
            if (!settle_folder_arrival(m_context, m_root, m_collection, change.item_id, change.version,
                                       std::nullopt, target)) {
                return;
            }
        }
        if (untracked_entry_in_the_way(target)) {
            return;  // like a tracked file there: the import records the local entry, then the rules settle
                     // it
        }
        make_folders(m_db, m_root, target);
        if (change.posix_mode) {
            file_modes::apply_shared_mode(m_root.path / target, *change.posix_mode);
        }
        write_entry(m_db, m_collection, m_root.id,
                    EntryRow{change.item_id, "directory", target, change.version, std::nullopt, 0,
                             change.origin, false, true});
        record_local_directory(m_db, m_root.id, target, change.item_id, change.version, change.origin);
    }

    // A file, link or other entry that is not a folder at the folder's path or at one of its parents.
    bool untracked_entry_in_the_way(const std::string& folder) const {
        std::size_t end = 0;
        while (end != std::string::npos) {
            end = folder.find('/', end + 1);
            const fs::path level = m_root.path / folder.substr(0, end);
            if (entry_exists(level) && !is_directory_entry(level)) {
                return true;
            }
        }
        return false;
    }

    static bool strictly_within(const std::string& path, const std::string& folder) {
        return paths::key_lies_within(path, folder) && paths::path_key(path) != paths::path_key(folder);
    }

    struct MoveEvent {
        std::string event_id;
        std::string origin;
        std::int64_t created_at_ms = 0;
        std::string old_path;
    };

    // The newest folder move of an item this root has logged and applied.
    std::optional<MoveEvent> newest_folder_move(const std::string& item_id) {
        auto query = m_db.prepare(
            "SELECT l.event_id, l.origin_device_id, l.created_at_ms, l.old_relative_path "
            "FROM sync_change_log l WHERE l.root_id = ?1 AND l.item_id = ?2 AND l.operation_kind = 'move' "
            "AND l.entity_kind = 'directory' AND l.old_relative_path IS NOT NULL AND NOT EXISTS(SELECT 1 "
            "FROM sync_conflicts c WHERE c.root_id = ?1 AND c.remote_event_id = l.event_id AND (c.reason = "
            "'rejected_invalid' OR (c.reason = 'path_collision' AND c.resolution = 'local_wins'))) "
            "ORDER BY l.journal_sequence DESC LIMIT 1");
        query.bind(1, m_root.id).bind(2, item_id);
        if (!query.step()) {
            return std::nullopt;
        }
        return MoveEvent{query.text(0), query.text(1), query.int64(2), query.text(3)};
    }

    // A folder move whose target lies inside the folder itself: meanwhile another move put a folder that
    // holds the target into this one. Both cannot stand, and every device must keep the same one: the
    // later of the two (creation time, then origin, then event id). When the arriving move is the later,
    // the folder that made the cycle goes back where its move took it from, recorded as this device's
    // own move, and the arriving move goes ahead (true). Otherwise the arriving move is kept out: the
    // folder stays, its entry takes the event's version, and a conflict row sends paths below the event's
    // target to where the folder stays.
    bool settle_folder_cycle(const Change& change, const EntryRow& entry, const std::string& target) {
        const std::string rest = target.substr(entry.path.size() + 1);
        const std::string inner_path = paths::join(entry.path, rest.substr(0, rest.find('/')));
        const auto inner = live_entry_at(m_db, m_root.id, inner_path);
        const auto cause =
            inner && inner->entity == "directory" ? newest_folder_move(inner->item_id) : std::nullopt;
        if (cause && std::tie(change.created_at_ms, change.origin, change.event_id) >
                         std::tie(cause->created_at_ms, cause->origin, cause->event_id)) {
            const std::string back = remap_path(m_db, m_root, cause->old_path);
            const fs::path from = checked_target(m_root, inner->path);
            if (!paths::key_lies_within(back, entry.path) && !paths::key_lies_within(back, inner->path) &&
                !live_entry_at(m_db, m_root.id, back) && !entry_exists(m_root.path / back) &&
                is_directory_entry(from) &&
                (paths::parent(back).empty() || !untracked_entry_in_the_way(paths::parent(back)))) {
                const fs::path to = checked_target(m_root, back);
                make_folders(m_db, m_root, paths::parent(back));
                insert_marker(m_db, m_root.id, back, "any");
                insert_marker(m_db, m_root.id, inner->path, "delete");
                if (durable_file::rename_no_replace(from, to)) {
                    emit_local_change(m_context, m_root, m_collection,
                                      local_change("move", "directory", inner->item_id, back, inner->path));
                    rewrite_below(m_context, m_root, m_collection, inner->path, back, inner->item_id);
                    mark_local_vacated(m_db, m_root.id, inner->path);
                    return true;
                }
            }
        }
        keep_folder_move_out(change, entry);
        return false;
    }

    void keep_folder_move_out(const Change& change, const EntryRow& entry) {
        ConflictRow row;
        row.item_id = change.item_id;
        row.local_version = entry.version;
        row.remote_version = change.version;
        row.remote_event_id = change.event_id;
        row.reason = "path_collision";
        row.resolution = "local_wins";
        row.local_path = change.path;
        row.copy_path = entry.path;
        row.local_device = m_collection.local_device_id;
        row.remote_device = change.origin;
        insert_conflict(m_db, m_root.id, row);
        ++m_result.conflicts;
        adopt_version(change);
    }

    void move_or_create_folder(const Change& change, std::optional<EntryRow> entry, std::string target) {
        delete_requests_of_item(m_db, m_root.id, change.item_id);
        if (!entry || entry->deleted) {
            create_folder(change, target);
            if (change.kind == "move" && change.old_path && *change.old_path != target &&
                !live_folder(*change.old_path)) {
                carry_children(*change.old_path, target);
            }
            // Whatever arrived for the folder while it stood deleted here was placed where it was
            // deleted (remap stops there); it belongs to the folder, which stands elsewhere now (on
            // its mover's disk it is below the folder too). Left there, a spelling in other letter
            // case stays beside the folder as a second folder that no entry can name.
            if (entry && entry->path != target && (!change.old_path || entry->path != *change.old_path) &&
                !strictly_within(target, entry->path) && !strictly_within(entry->path, target) &&
                !live_folder(entry->path)) {
                std::error_code same_error;
                if (fs::equivalent(m_root.path / entry->path, m_root.path / target, same_error)) {
                    // One folder on a disk that ignores letter case: only the rows take the new spelling.
                    rewrite_below(m_context, m_root, m_collection, entry->path, target, "");
                } else {
                    carry_children(entry->path, target);
                }
            }
            return;
        }
        if (entry->path != target && strictly_within(target, entry->path)) {
            if (!settle_folder_cycle(change, *entry, target)) {
                return;
            }
            target = remap_path(m_db, m_root, change.path, author_of(change));
            if (strictly_within(target, entry->path)) {
                keep_folder_move_out(change, *entry);
                return;
            }
        }
        if (entry->path != target) {
            const std::string old = entry->path;
            if (const auto other = live_entry_at(m_db, m_root.id, target);
                other && other->item_id != entry->item_id) {
                // The retirement, if it comes to that, is recorded above the move that arrived.
                EntryRow taken = *entry;
                taken.version = change.version;
                taken.origin = change.origin;
                write_entry(m_db, m_collection, m_root.id, taken);
                if (!settle_folder_arrival(m_context, m_root, m_collection, entry->item_id, change.version,
                                           old, target)) {
                    return;
                }
            }
            if (untracked_entry_in_the_way(target)) {
                return;  // a local entry is in the way; the import records it first
            }
            const fs::path from = checked_target(m_root, old);
            const fs::path to = checked_target(m_root, target);
            bool joined_other = false;
            if (is_directory_entry(from)) {
                // A name differing in letter case only is another entry on this disk unless it is the
                // folder itself.
                std::error_code same_error;
                const bool other_entry = entry_exists(to) && !fs::equivalent(from, to, same_error);
                if (is_directory_entry(to) && other_entry) {
                    // The folder that stood there was retired in favour of this one: its content stays,
                    // and this folder's content joins it.
                    join_folder_contents(m_db, m_root, old, target);
                    std::error_code ignored;
                    insert_marker(m_db, m_root.id, old, "delete");
                    fs::remove(from, ignored);
                    joined_other = true;
                } else if (other_entry) {
                    return;  // an untracked entry stands there; the import records it first
                } else {
                    make_folders(m_db, m_root, paths::parent(target));
                    insert_marker(m_db, m_root.id, target, "any");
                    insert_marker(m_db, m_root.id, old, "delete");
                    fs::rename(from, to);
                }
            } else {
                make_folders(m_db, m_root, target);
            }
            EntryRow moved = *entry;
            moved.path = target;
            moved.version = change.version;
            moved.origin = change.origin;
            write_entry(m_db, m_collection, m_root.id, moved);
            rewrite_below(m_context, m_root, m_collection, old, target, entry->item_id);
            if (std::error_code ignored;
                joined_other && is_directory_entry(from) && fs::is_empty(from, ignored)) {
                // A child whose name was taken in the other folder was settled out of the old name
                // only while the rows were carried: the old name goes once nothing is left in it.
                insert_marker(m_db, m_root.id, old, "delete");
                fs::remove(from, ignored);
            }
            mark_local_vacated(m_db, m_root.id, old);
            record_local_directory(m_db, m_root.id, target, entry->item_id, change.version, change.origin);
            if (change.kind == "resolve") {
                remove_emptied_parents(old);
            }
            return;
        }
        adopt_version(change);
    }

    // A recorded place moved a folder out of folders that no item names: made here only to hold it (a
    // place recorded elsewhere whose parent this device lacked), they would stay on disk as nobody's folder.
    void remove_emptied_parents(const std::string& old) {
        for (std::string parent = paths::parent(old); !parent.empty(); parent = paths::parent(parent)) {
            const fs::path full = m_root.path / parent;
            std::error_code error;
            if (!is_directory_entry(full) || !fs::is_empty(full, error) || error ||
                live_entry_at(m_db, m_root.id, parent)) {
                return;
            }
            insert_marker(m_db, m_root.id, parent, "delete");
            fs::remove(full, error);
            mark_local_vacated(m_db, m_root.id, parent);
        }
    }

    bool live_folder(const std::string& path) {
        const auto entry = live_entry_at(m_db, m_root.id, path);
        return entry && entry->entity == "directory" && entry->path == path;
    }

    // What still lies below a folder's old name follows a move that arrived after its deletion here.
    void carry_children(const std::string& old, const std::string& target) {
        const fs::path from = m_root.path / old;
        if (is_directory_entry(from)) {
            std::error_code error;
            std::vector<fs::path> children;
            for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
                children.push_back(it->path());
            }
            for (const auto& child : children) {
                const std::string name = child.filename().string();
                const fs::path destination = m_root.path / target / name;
                insert_marker(m_db, m_root.id, paths::join(target, name), "any");
                insert_marker(m_db, m_root.id, paths::join(old, name), "delete");
                durable_file::rename_no_replace(child, destination);
            }
        }
        rewrite_below(m_context, m_root, m_collection, old, target, "");
        // The old name goes with the move, as on the device that made it, once nothing is left in it.
        std::error_code ignored;
        if (is_directory_entry(from) && fs::is_empty(from, ignored) && !live_folder(old)) {
            insert_marker(m_db, m_root.id, old, "delete");
            fs::remove(from, ignored);
            mark_local_vacated(m_db, m_root.id, old);
        }
    }

    void delete_folder(const Change& change, const std::optional<EntryRow>& entry,
                       const std::string& target) {
        const std::string path = entry ? entry->path : target;
        if (entry && !entry->deleted) {
            const std::string key = paths::path_key(path);
            auto below = m_db.prepare(
                "SELECT EXISTS(SELECT 1 FROM sync_entries WHERE root_id = ?1 AND is_deleted = 0 AND path_key "
                ">= ?2 AND "
                "path_key < ?3)");
            below.bind(1, m_root.id).bind(2, key + "/").bind(3, key + "0");
            below.step();
            const bool live_below = below.int64(0) != 0;
            below.reset();
            const fs::path full = m_root.path / path;
            std::error_code error;
            if (!live_below && is_directory_entry(full) && fs::is_empty(full, error) && !error) {
                trash::TrashMoveRequest move;
                move.root_id = m_root.id;
                move.item_id = entry->item_id;
                move.entity_kind = "directory";
                move.original_relative_path = path;
                move.deleted_by_device_id = change.origin;
                move.deletion_source = "sync";
                move.version = change.version;
                move.deletion_batch_id = m_deletion_batch;
                insert_marker(m_db, m_root.id, path, "delete");
                trash::move_to_trash(m_db, move);
                mark_local_vacated(m_db, m_root.id, path);
            }
        }
        write_entry(m_db, m_collection, m_root.id,
                    EntryRow{change.item_id, "directory", path, change.version, std::nullopt, 0,
                             change.origin, true, false});
        delete_requests_of_item(m_db, m_root.id, change.item_id);
    }

    Context& m_context;
    database::Connection& m_db;
    const Root& m_root;
    const Collection& m_collection;
    std::string m_sender;
    ApplyResult& m_result;
    std::string m_deletion_batch;
};

ojson apply_sync_batch(Context& context, const Args& args) {
    const std::string peer = args.text("peerDeviceId");
    const json& batch = args.object("syncBatch");
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);

    const auto version =
        batch.contains("protocolVersion") ? json_integer(batch["protocolVersion"]) : std::nullopt;
    if (version != 1) {
        fail("sync_protocol_unsupported", "This device speaks sync protocol version 1 only.");
    }
    if (!batch.contains("changes") || !batch["changes"].is_array()) {
        invalid_batch("it has no list of changes");
    }
    if (batch["changes"].size() > max_changes_per_batch) {
        fail("sync_batch_too_large", "A sync batch holds at most 256 changes.");
    }
    if (!batch.contains("collectionId") || batch["collectionId"] != collection.collection_id) {
        fail("sync_collection_mismatch", "The sync batch belongs to another sync collection.");
    }
    if (!batch.contains("fromDeviceId") || batch["fromDeviceId"] != peer ||
        peer == collection.local_device_id) {
        fail("sync_peer_mismatch", "The sync batch was not built by the device that sent it.");
    }
    if (!peer_selected(context.db, root.id, peer)) {
        fail("sync_peer_not_allowed", "This folder does not sync with that device.");
    }
    std::vector<Change> changes;
    for (std::size_t i = 0; i < batch["changes"].size(); ++i) {
        changes.push_back(read_change(batch["changes"][i], i));
    }

    run_maintenance(context, root);
    ApplyResult result;
    Applier applier(context, root, collection, peer, result);
    for (const auto& change : changes) {
        applier.apply(change);
    }
    record_folder_places(context, root, collection);
    context.db
        .prepare(
            "INSERT INTO sync_peer_cursors (root_id, peer_device_id, outgoing_acked_sequence, "
            "last_received_at_ms, "
            "updated_at_ms) VALUES (?1, ?2, 0, ?3, ?3) ON CONFLICT(root_id, peer_device_id) DO UPDATE SET "
            "last_received_at_ms = excluded.last_received_at_ms, updated_at_ms = excluded.updated_at_ms")
        .bind(1, root.id)
        .bind(2, peer)
        .bind(3, database::now_ms())
        .run();
    ojson data;
    data["applied"] = result.applied;
    data["duplicates"] = result.duplicates;
    data["conflicts"] = result.conflicts;
    data["contentRequests"] = std::move(result.requests);
    return data;
}

std::string det_uuid(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined.push_back('\0');
        }
        joined += parts[i];
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    std::string h(hex, 32);
    h[12] = '8';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string remap_path(database::Connection& db, const Root& root, const std::string& path,
                       const std::optional<PathAuthor>& author) {
    std::string current = path;
    for (int step = 0; step < 8; ++step) {
        const std::string parent = paths::parent(current);
        if (parent.empty() || is_directory_entry(root.path / parent)) {
            return current;
        }
        if (const auto folder = live_entry_at(db, root.id, parent);
            folder && folder->entity == "directory" && folder->path == parent) {
            return current;
        }
        // A folder retired by a collision first: what was below it lives in the kept folder.
        std::string ancestor = parent;
        std::optional<std::string> moved_to;
        while (!ancestor.empty() && !moved_to) {
            auto retired = db.prepare(
                "SELECT c.conflict_copy_relative_path FROM sync_conflicts c JOIN sync_entries e ON e.item_id "
                "= "
                "c.item_id AND e.root_id = c.root_id WHERE c.root_id = ?1 AND c.reason = 'path_collision' "
                "AND "
                "e.entity_kind = 'directory' AND c.local_relative_path = ?2 AND "
                "c.conflict_copy_relative_path "
                "IS NOT NULL ORDER BY c.created_at_ms DESC, c.rowid DESC LIMIT 1");
            retired.bind(1, root.id).bind(2, ancestor);
            if (retired.step()) {
                moved_to = retired.text(0);
            } else {
                ancestor = paths::parent(ancestor);
            }
        }
        if (moved_to && *moved_to != ancestor && !paths::key_lies_within(*moved_to, ancestor)) {
            current = paths::rebase(current, ancestor, *moved_to);
            continue;
        }
        ancestor = parent;
        moved_to.reset();
        // A folder deleted where it stood, after any move away from there, was not moved: what lies below
        // it stays at this path (the folder stands again for it), unless a folder above it moved after the
        // deletion. Moves journaled before the deletion are already in this path. Followed anyway, a path
        // already remapped through a cycle of moves (y -> z, a new y, z -> y/z) into a folder deleted
        // afterwards would be carried one level deeper at every later remap. A deletion names the path its
        // origin knew; the folder was deleted here where its row before the deletion had put it (a folder
        // another device deleted after this one moved it in, the deletion naming its old place), unless a
        // folder above that place moved in between: the move carried it along without a row of its own,
        // so it was deleted elsewhere. Counted at the old place, the deletion held there what arrived below
        // it, under a spelling no entry names once a folder of other letter case takes that key.
        std::int64_t deleted_floor = -1;
        while (!ancestor.empty() && !moved_to) {
            auto deleted = db.prepare(
                "SELECT COALESCE(MAX(d.journal_sequence), -1) FROM sync_change_log d WHERE d.root_id = ?1 "
                "AND d.operation_kind = 'delete' AND d.entity_kind = 'directory' AND (d.relative_path = ?2 "
                "OR (SELECT CASE WHEN p.operation_kind = 'delete' OR EXISTS(SELECT 1 FROM sync_change_log m "
                "WHERE m.root_id = ?1 AND m.operation_kind IN ('move', 'resolve') AND m.entity_kind = "
                "'directory' AND m.journal_sequence > p.journal_sequence AND m.journal_sequence < "
                "d.journal_sequence AND substr(p.relative_path, 1, length(m.old_relative_path) + 1) = "
                "m.old_relative_path || '/') THEN NULL ELSE p.relative_path END FROM sync_change_log p WHERE "
                "p.root_id = ?1 AND p.item_id = d.item_id AND p.journal_sequence < d.journal_sequence ORDER "
                "BY p.journal_sequence DESC LIMIT 1) = ?2)");
            deleted.bind(1, root.id).bind(2, ancestor);
            deleted.step();
            const std::int64_t deleted_at = deleted.int64(0);
            // Moves refused or kept out here moved nothing. A move the path's author made before the path
            // is already in it: followed, it would send the path where the author's folder went although
            // the author meant what stands at the old place now (a folder this device retired there, say).
            // Only moves since the author's newest hello count: an author that lost its index no longer
            // knows the moves of its earlier life. Nor did the move of a folder this device had already
            // retired at that path by a collision when the move arrived move anything: what was below it
            // joined the folder kept there, which the move does not take along.
            auto query = db.prepare(
                "SELECT l.relative_path, l.journal_sequence FROM sync_change_log l WHERE l.root_id = ?1 AND "
                "l.operation_kind = 'move' AND l.entity_kind = 'directory' AND l.old_relative_path = ?2 AND "
                "NOT (l.origin_device_id = ?3 AND l.origin_sequence < ?4 AND l.origin_sequence >= "
                "COALESCE((SELECT MAX(h.origin_sequence) FROM sync_change_log h WHERE h.root_id = ?1 AND "
                "h.origin_device_id = ?3 AND h.operation_kind = 'hello' AND h.origin_sequence <= ?4), ?4)) "
                "AND "
                "NOT EXISTS(SELECT 1 FROM sync_conflicts c WHERE c.root_id = ?1 AND c.remote_event_id = "
                "l.event_id AND (c.reason = 'rejected_invalid' OR (c.reason = 'path_collision' AND "
                "c.resolution = 'local_wins'))) AND NOT (COALESCE((SELECT p.operation_kind FROM "
                "sync_change_log p WHERE p.root_id = ?1 AND p.item_id = l.item_id AND p.journal_sequence < "
                "l.journal_sequence ORDER BY p.journal_sequence DESC LIMIT 1), '') = 'delete' AND "
                "EXISTS(SELECT 1 FROM sync_conflicts r WHERE r.root_id = ?1 AND r.item_id = l.item_id AND "
                "r.reason = 'path_collision' AND r.local_relative_path = ?2 AND "
                "r.conflict_copy_relative_path IS NOT NULL)) ORDER BY l.journal_sequence DESC LIMIT 1");
            query.bind(1, root.id)
                .bind(2, ancestor)
                .bind(3, author ? author->device : std::string())
                .bind(4, author ? author->sequence : std::int64_t{0});
            const bool moved = query.step();
            const std::int64_t moved_at = moved ? query.int64(1) : -1;
            if (deleted_at > moved_at) {
                deleted_floor = std::max(deleted_floor, deleted_at);
            }
            if (moved && moved_at > deleted_floor) {
                moved_to = query.text(0);
            } else {
                ancestor = paths::parent(ancestor);
            }
        }
        if (!moved_to || *moved_to == ancestor) {
            return current;
        }
        current = paths::rebase(current, ancestor, *moved_to);
    }
    return current;
}

std::string insert_conflict(database::Connection& db, std::string_view root_id, const ConflictRow& row) {
    auto existing = db.prepare("SELECT id FROM sync_conflicts WHERE root_id = ?1 AND remote_event_id = ?2");
    existing.bind(1, root_id).bind(2, row.remote_event_id);
    if (existing.step()) {
        return existing.text(0);
    }
    const std::string id = uuid::new_v4();
    const std::int64_t now = database::now_ms();
    db.prepare(
          "INSERT INTO sync_conflicts (id, root_id, item_id, local_version, remote_version, remote_event_id, "
          "reason, "
          "status, local_relative_path, local_content_hash, remote_content_hash, local_device_id, "
          "remote_device_id, "
          "copy_status, resolution, resolved_at_ms, created_at_ms, updated_at_ms, "
          "conflict_copy_relative_path) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17, ?18)")
        .bind(1, id)
        .bind(2, root_id)
        .bind(3, row.item_id)
        .bind(4, row.local_version)
        .bind(5, row.remote_version)
        .bind(6, row.remote_event_id)
        .bind(7, row.reason)
        .bind(8, row.status)
        .bind(9, row.local_path)
        .bind(10, row.local_hash)
        .bind(11, row.remote_hash)
        .bind(12, row.local_device)
        .bind(13, row.remote_device)
        .bind(14, row.copy_status)
        .bind(15, row.resolution)
        .bind(16, row.status == "resolved" ? std::optional<std::int64_t>(now) : std::nullopt)
        .bind(17, now)
        .bind(18, row.copy_path)
        .run();
    return id;
}

void make_conflict_copy(Context& context, const Root& root, const Collection& collection,
                        const std::string& source_item, const std::string& near_path,
                        std::int64_t losing_version, const std::string& losing_origin,
                        const std::optional<std::string>& conflict_id, const fs::path& content,
                        const std::string& hash, std::int64_t size) {
    auto& db = context.db;
    std::string copy_item = det_uuid({"pelmar-conflict-copy", collection.collection_id, source_item,
                                      std::to_string(losing_version), losing_origin});
    // Another device may have made this copy already, and its user may have changed it since. A create
    // of ours on top of that item would be based on a version this device never held and would replace
    // that change unseen, so this copy becomes an item of its own.
    const auto known = entry_by_item(db, root.id, copy_item);
    const auto waiting = pending_request(db, root.id, copy_item);
    if ((known && !known->deleted && known->hash != hash) || (waiting && waiting->hash != hash)) {
        copy_item = det_uuid({"pelmar-conflict-copy", collection.collection_id, source_item,
                              std::to_string(losing_version), losing_origin, collection.local_device_id});
    } else if (known && !known->deleted && entry_clean(db, root, *known) && hash_file(content) == hash) {
        // The other device's record of this very copy arrived first and its file stands here with these
        // bytes. Making it again would move the item to a second name and leave the first file behind,
        // known to nobody; the loser's bytes are already kept, so its file only goes away.
        const fs::path inside = content.lexically_relative(root.path);
        if (!inside.empty() && *inside.begin() != "..") {
            insert_marker(db, root.id, inside.generic_string(), "delete");
        }
        fs::remove(content);
        if (conflict_id) {
            db.prepare(
                  "UPDATE sync_conflicts SET conflict_copy_relative_path = ?1, copy_status = 'completed', "
                  "updated_at_ms = ?2 WHERE id = ?3")
                .bind(1, known->path)
                .bind(2, database::now_ms())
                .bind(3, *conflict_id)
                .run();
        }
        return;
    }
    const std::string copy_path =
        conflict_copy_path(db, root, near_path, losing_origin,
                           event_time(db, root.id, source_item, losing_version, losing_origin));
    const std::string folder = paths::parent(near_path);
    const fs::path destination = checked_target(root, copy_path);
    make_folders(db, root, folder);
    insert_marker(db, root.id, copy_path, "any", content, hash);
    const fs::path inside = content.lexically_relative(root.path);
    if (!inside.empty() && *inside.begin() != "..") {
        insert_marker(db, root.id, inside.generic_string(), "delete");
    }
    if (!durable_file::rename_no_replace(content, destination)) {
        fail("io_error", "The conflict copy could not be written: " + copy_path + ".");
    }
    const std::string event_id =
        emit_local_change(context, root, collection,
                          local_change("create", "file", copy_item, copy_path, std::nullopt, hash, size));
    if (conflict_id) {
        db.prepare(
              "UPDATE sync_conflicts SET conflict_copy_relative_path = ?1, copy_status = 'completed', "
              "resolution_event_id = ?2, updated_at_ms = ?3 WHERE id = ?4")
            .bind(1, copy_path)
            .bind(2, event_id)
            .bind(3, database::now_ms())
            .bind(4, *conflict_id)
            .run();
    }
}

void register_apply_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("applySyncBatch", apply_sync_batch);
}

}  // namespace pelmar::sync_core
