#include "engine/capture/change_events.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include "engine/blake3/blake3.h"
#include "engine/capture/pending_operations.h"
#include "engine/index/typed_row.h"
#include "engine/scan/scanner.h"
#include "engine/support/paths.h"
#include "engine/support/utf8.h"
#include "engine/support/uuid.h"

namespace pelmar::watcher {

namespace fs = std::filesystem;

std::string_view event_kind_word(EventKind kind) {
    switch (kind) {
        case EventKind::create:
            return "create";
        case EventKind::modify:
            return "modify";
        case EventKind::remove:
            return "delete";
        case EventKind::move:
            return "move";
    }
    return "modify";
}

// ---------------------------------------------------------------------------------------------------
// Records

namespace {

EntityKind entity_of(const fs::path& path) {
    std::error_code error;
    const auto target = fs::status(path, error);
    if (error || !fs::exists(target)) {
        return EntityKind::unknown;
    }
    if (fs::is_directory(target) && !fs::is_symlink(fs::symlink_status(path, error))) {
        return EntityKind::directory;
    }
    return EntityKind::file;
}

}  // namespace

FileEventRecord make_event_record(EventKind kind, fs::path path, std::optional<fs::path> old_path,
                                  std::string raw_kind) {
    FileEventRecord record;
    record.entity = entity_of(path);
    record.path = std::move(path);
    record.raw_kind = std::move(raw_kind);
    record.old_path = std::move(old_path);
    record.kind = kind;
    return record;
}

std::vector<FileEventRecord> records_from_notification(const NotifyEvent& notification) {
    const std::string raw_kind = notification.raw_kind();
    std::vector<FileEventRecord> records;
    const auto one_per_path = [&](EventKind kind) {
        for (const auto& path : notification.paths) {
            records.push_back(make_event_record(kind, path, std::nullopt, raw_kind));
        }
    };
    switch (notification.kind) {
        case NotifyKind::create:
            one_per_path(EventKind::create);
            break;
        case NotifyKind::remove:
            one_per_path(EventKind::remove);
            break;
        case NotifyKind::modify:
            if (notification.modify == ModifyKind::name_to) {
                // A rename may land on a name that holds a file already, which it then replaces.
                one_per_path(EventKind::create);
                for (auto& record : records) {
                    record.may_replace = true;
                }
            } else if (notification.modify == ModifyKind::name_from) {
                one_per_path(EventKind::remove);
            } else if (notification.modify == ModifyKind::name_both && notification.paths.size() >= 2) {
                records.push_back(make_event_record(EventKind::move, notification.paths[1],
                                                    notification.paths[0], raw_kind));
            } else {
                one_per_path(EventKind::modify);
            }
            break;
    }
    // A removed folder can no longer be looked at; the notification still knows what it was.
    if (notification.folder) {
        for (auto& record : records) {
            if (record.entity == EntityKind::unknown) {
                record.entity = EntityKind::directory;
            }
        }
    }
    return records;
}

bool is_temporary_file_name(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || utf8::sanitize(name) != name) {
        return false;
    }
    std::string lower = name;
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const auto ends_with = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() &&
               lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return lower.rfind("~$", 0) == 0 || ends_with("~") || ends_with(".tmp") || ends_with(".temp") ||
           ends_with(".swp") || ends_with(".part") || ends_with(".crdownload");
}

// ---------------------------------------------------------------------------------------------------
// Coalescing

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max()
                                                             : a + b;
}

// Folds `next` (not a move) into `existing`, which keeps its path and old path. False when the two cancel
// out: a path created and removed again within the batch, which held nothing before it.
bool absorb(FileEventRecord& existing, const FileEventRecord& next) {
    if (existing.kind == EventKind::create && next.kind == EventKind::remove && !existing.may_replace) {
        return false;
    }
    existing.merged_count = saturating_add(existing.merged_count, next.merged_count);
    existing.raw_kind += "+" + next.raw_kind;
    const auto take_entity = [&] {
        if (next.entity != EntityKind::unknown) {
            existing.entity = next.entity;
        }
    };
    switch (next.kind) {
        case EventKind::create:
            if (existing.kind == EventKind::remove) {
                existing.kind = EventKind::modify;  // replaced: whatever the new item is decides
                existing.entity = next.entity;
            } else {
                // A moved item that reappears under its new name is still the moved item.
                if (existing.kind != EventKind::move) {
                    if (existing.kind == EventKind::modify) {
                        existing.may_replace = true;  // the path held an item before the batch
                    }
                    existing.kind = EventKind::create;
                }
                take_entity();
            }
            break;
        case EventKind::modify:
            if (existing.kind == EventKind::create) {
                break;  // still new: the create says it all
            }
            if (existing.kind != EventKind::move) {
                existing.kind = EventKind::modify;
            }
            take_entity();
            break;
        case EventKind::remove:
            existing.kind = EventKind::remove;
            break;
        case EventKind::move:
            break;  // the caller replaces the record
    }
    return true;
}

std::string key_of(const fs::path& path) {
    return paths::path_key(utf8::sanitize(path.native()));
}

// The records of a batch per path, with when each was last changed (positions in arrival order).
struct Slot {
    std::optional<FileEventRecord> record;
    std::size_t since = 0;    // arrival of the record now in the slot (a move replaces what was there)
    std::size_t touched = 0;  // arrival of the latest record merged into it
};

class Slots {
  public:
    // The slot of a path that still holds a record, or null.
    Slot* find(const std::string& key) {
        const auto found = m_slot_of.find(key);
        if (found == m_slot_of.end() || !m_slots[found->second].record) {
            return nullptr;
        }
        return &m_slots[found->second];
    }

    void put(std::string key, FileEventRecord record, std::size_t at) {
        m_slot_of[std::move(key)] = m_slots.size();
        m_slots.push_back(Slot{std::move(record), at, at});
    }

    std::vector<FileEventRecord> take() {
        std::vector<FileEventRecord> result;
        result.reserve(m_slots.size());
        for (auto& slot : m_slots) {
            if (slot.record) {
                result.push_back(std::move(*slot.record));
            }
        }
        return result;
    }

  private:
    std::vector<Slot> m_slots;
    std::map<std::string, std::size_t> m_slot_of;
};

// A moved item removed under its new name is still known under its old one, where nothing else would
// retire it: the removal is recorded there too, as of the move. An item that had itself been moved to
// that old path is followed back the same way. Nothing is recorded at an old path that changed after the
// move: whatever stands there now takes over the name and the item known under it.
void retire_at_old_path(Slots& slots, const FileEventRecord& moved, std::size_t moved_at,
                        const std::string& raw_kind) {
    std::optional<fs::path> old_path = moved.old_path;
    EntityKind entity = moved.entity;
    std::size_t at = moved_at;
    while (old_path) {
        FileEventRecord removal;
        removal.path = std::move(*old_path);
        removal.kind = EventKind::remove;
        removal.entity = entity;
        removal.raw_kind = raw_kind;
        removal.removed_under_later_name = true;
        old_path.reset();
        std::string key = key_of(removal.path);
        Slot* slot = slots.find(key);
        if (!slot) {
            slots.put(std::move(key), std::move(removal), at);
            return;
        }
        if (slot->touched >= at) {
            return;  // changed since the move (or the move's own path, told apart by letter case only)
        }
        slot->touched = at;
        FileEventRecord& existing = *slot->record;
        if (existing.kind == EventKind::move) {
            old_path = existing.old_path;
            entity = existing.entity;
            at = slot->since;
        }
        // A removal recorded there already stays a deletion of its own.
        const bool removed_before = existing.kind == EventKind::remove && !existing.removed_under_later_name;
        if (!absorb(existing, removal)) {
            slot->record.reset();
        } else if (!removed_before) {
            existing.removed_under_later_name = true;
        }
    }
}

}  // namespace

std::vector<FileEventRecord> coalesce_raw_events(std::vector<FileEventRecord> records) {
    Slots slots;
    for (std::size_t at = 0; at < records.size(); ++at) {
        auto& record = records[at];
        if (record.kind == EventKind::move) {
            if (is_temporary_file_name(record.path)) {
                continue;
            }
            if (record.old_path && is_temporary_file_name(*record.old_path)) {
                // An editor's save: the content was written under a temporary name, then renamed over the
                // file.
                record.kind = EventKind::modify;
                record.old_path.reset();
            }
        } else if (is_temporary_file_name(record.path)) {
            continue;
        }
        std::string key = key_of(record.path);
        Slot* slot = slots.find(key);
        if (!slot) {
            slots.put(std::move(key), std::move(record), at);
            continue;
        }
        slot->touched = at;
        if (record.kind == EventKind::move) {
            slot->record = std::move(record);
            slot->since = at;
            continue;
        }
        FileEventRecord& existing = *slot->record;
        if (existing.kind == EventKind::move && record.kind == EventKind::remove) {
            const FileEventRecord moved = existing;
            const std::size_t moved_at = slot->since;
            absorb(existing, record);
            retire_at_old_path(slots, moved, moved_at, record.raw_kind);  // may add slots: `slot` is stale
            continue;
        }
        if (!absorb(existing, record)) {
            slot->record.reset();
        }
    }
    return slots.take();
}

// ---------------------------------------------------------------------------------------------------
// Verdict

namespace {

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

}  // namespace

BatchVerdict judge_batch(const std::vector<FileEventRecord>& records, std::uint64_t file_count,
                         const WatcherPolicy& policy) {
    BatchVerdict verdict;
    verdict.events = records.size();
    for (const auto& record : records) {
        if (record.kind == EventKind::remove) {
            if (!record.removed_under_later_name) {
                ++verdict.deletes;
            }
        } else if (record.kind == EventKind::modify || record.kind == EventKind::move) {
            ++verdict.rewrites;
        }
    }
    verdict.mass_change = verdict.events >= policy.mass_delete_count;
    if (verdict.events == 0) {
        return verdict;
    }
    const std::uint64_t delete_percent =
        file_count == 0 ? 0 : saturating_multiply(verdict.deletes, 100) / file_count;
    verdict.rapid = verdict.events >= saturating_multiply(2, policy.mass_delete_count) &&
                    saturating_multiply(verdict.rewrites, 100) / verdict.events >= 80;
    const bool mass_delete = verdict.deletes > 0 && (verdict.deletes >= policy.mass_delete_count ||
                                                     delete_percent >= policy.mass_delete_percent);
    verdict.paused = policy.auto_pause_mass_delete && (verdict.rapid || mass_delete);
    if (verdict.paused) {
        verdict.message = verdict.rapid
                              ? "Possible ransomware activity detected: " + std::to_string(verdict.rewrites) +
                                    " rapid rewrites"
                              : "Mass deletion detected: " + std::to_string(verdict.deletes) + " paths";
    }
    return verdict;
}

// ---------------------------------------------------------------------------------------------------
// Engine change markers

void expire_engine_markers(StatementCache& statements, std::int64_t now_ms) {
    auto expire = statements("DELETE FROM engine_change_markers WHERE expires_at_ms < ?1");
    expire->bind(1, now_ms);
    expire->run();
}

namespace {

// How close to the moment a marker was written a placed file's time may lie before that time stops
// telling the placed file from an edit: an edit of the same length within one timestamp tick of the
// placement keeps the same time (ticks reach 2 s on some file systems).
constexpr std::int64_t racy_time_window_ms = 2000;

// True when a regular file stands at the path with the placed size and with the placed time or content.
// The time alone is trusted only when it lies clearly before the marker was written; a time as fresh as
// the marker could also be a user's edit in the same tick, so the content decides where it is known.
bool still_placed(const fs::path& full_path, std::int64_t size, std::int64_t modified_at_ms,
                  std::int64_t marked_at_ms, const std::optional<std::string>& hash) {
    struct stat info {};
    if (::lstat(full_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) {
        return false;
    }
    const std::int64_t ms =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    const bool known_content = hash && !hash->empty();
    if (ms == modified_at_ms && (!known_content || marked_at_ms - modified_at_ms > racy_time_window_ms)) {
        return true;
    }
    if (!known_content) {
        return false;
    }
    try {
        return blake3::hash_file_hex(full_path) == *hash;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

bool consume_engine_marker(StatementCache& statements, std::string_view root_id, std::string_view path_key,
                           std::string_view kind_word, const fs::path& full_path) {
    std::string marker_id;
    {
        auto find = statements(
            "SELECT id, expected_size_bytes, expected_modified_at_ms, expected_content_hash, created_at_ms FROM "
            "engine_change_markers WHERE root_id = ?1 AND path_key = ?2 AND expected_kind IN (?3, 'any') "
            "ORDER BY created_at_ms ASC");
        find->bind(1, root_id).bind(2, path_key).bind(3, kind_word);
        while (find->step()) {
            if (find->is_null(1) || find->is_null(2) ||
                still_placed(full_path, find->int64(1), find->int64(2), find->int64(4), find->optional_text(3))) {
                marker_id = find->text(0);
                break;
            }
        }
        if (marker_id.empty()) {
            return false;
        }
    }
    auto consume = statements("DELETE FROM engine_change_markers WHERE id = ?1");
    consume->bind(1, marker_id);
    consume->run();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Persisting

namespace {

std::uint64_t root_file_count(StatementCache& statements, const std::string& root_id) {
    static const database::TypedColumns& columns = *new database::TypedColumns{"file_count"};
    auto read = statements("SELECT " + columns.select_list() + " FROM sync_roots WHERE id = ?1");
    read->bind(1, root_id);
    if (!read->step()) {
        throw database::Error(SQLITE_NOTFOUND, "Sync root " + root_id + " was not found.");
    }
    return columns.integer<std::uint64_t>(*read, 0);
}

void pause_root(StatementCache& statements, const std::string& root_id, const std::string& message) {
    auto state = statements(
        "UPDATE watcher_state SET mass_delete_paused = 1, status = 'paused_mass_delete', last_error = ?2 "
        "WHERE root_id = ?1");
    state->bind(1, root_id).bind(2, message);
    state->run();
    auto root =
        statements("UPDATE sync_roots SET status = 'paused_mass_delete', updated_at_ms = ?2 WHERE id = ?1");
    root->bind(1, root_id).bind(2, database::now_ms());
    root->run();
}

std::string entity_word(StatementCache& statements, const std::string& root_id, const std::string& path_key,
                        EntityKind entity) {
    if (entity != EntityKind::unknown) {
        return entity == EntityKind::directory ? "directory" : "file";
    }
    auto known =
        statements("SELECT EXISTS(SELECT 1 FROM local_directories WHERE root_id = ?1 AND path_key = ?2)");
    known->bind(1, root_id).bind(2, path_key);
    return known->step() && known->int64(0) != 0 ? "directory" : "file";
}

// The path relative to the root, or none for what is not recorded: the root itself, anything outside
// it, and the reserved folders.
std::optional<std::string> recorded_path(const fs::path& root_path, const fs::path& path) {
    std::string relative = paths::relative_path(root_path, path);
    if (!paths::stays_inside_root(relative) || paths::is_reserved_path(relative)) {
        return std::nullopt;
    }
    return relative;
}

}  // namespace

void persist_event_batch(StatementCache& statements, const std::string& root_id, const fs::path& root_path,
                         const WatcherPolicy& policy, const std::vector<FileEventRecord>& records) {
    if (records.empty()) {
        return;
    }
    AtomicWrite write(statements.connection());
    // Only what is recorded can pause the root: the engine's own moves inside its reserved folders (the
    // trash taking a protected copy, say) are no deletions by the user.
    std::vector<std::pair<const FileEventRecord*, std::string>> recorded;
    std::vector<FileEventRecord> judged;
    for (const auto& record : records) {
        if (auto relative = recorded_path(root_path, record.path)) {
            recorded.emplace_back(&record, std::move(*relative));
            judged.push_back(record);
        }
    }
    const BatchVerdict verdict = judge_batch(judged, root_file_count(statements, root_id), policy);
    const auto deletes = static_cast<std::uint64_t>(
        std::count_if(records.begin(), records.end(),
                      [](const FileEventRecord& r) { return r.kind == EventKind::remove; }));
    const std::string batch_id = uuid::new_v4();
    {
        auto batch = statements(
            "INSERT INTO change_batches (id, root_id, event_count, delete_count, is_mass_change, "
            "mass_delete_paused, observed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        batch->bind(1, batch_id)
            .bind(2, root_id)
            .bind(3, database::to_stored_integer(records.size(), "event_count"))
            .bind(4, database::to_stored_integer(deletes, "delete_count"))
            .bind(5, verdict.mass_change)
            .bind(6, verdict.paused)
            .bind(7, database::now_ms());
        batch->run();
    }
    if (verdict.paused) {
        pause_root(statements, root_id, verdict.message);
    }

    for (const auto& [record_pointer, relative] : recorded) {
        const FileEventRecord& record = *record_pointer;
        const std::optional<std::string> old_relative =
            record.old_path ? std::optional(paths::relative_path(root_path, *record.old_path)) : std::nullopt;
        const std::string path_key = paths::path_key(relative);
        const std::string entity = entity_word(statements, root_id, path_key, record.entity);
        const std::string_view kind = event_kind_word(record.kind);

        expire_engine_markers(statements, database::now_ms());
        const bool engine = consume_engine_marker(statements, root_id, path_key, kind, record.path);
        const std::string source = engine ? "engine" : "user";
        const std::int64_t t = database::now_ms();

        if (record.kind == EventKind::move && old_relative) {
            mark_index_deleted(statements, root_id, paths::path_key(*old_relative), entity, t);
            if (entity == "directory") {
                // The moved folder's contents are picked up by a reconcile scan in the next pass.
                auto reconcile =
                    statements("UPDATE watcher_state SET next_reconcile_at_ms = ?2 WHERE root_id = ?1");
                reconcile->bind(1, root_id).bind(2, t);
                reconcile->run();
            }
        }
        {
            auto event = statements(
                "INSERT INTO file_events (root_id, event_kind, old_relative_path, relative_path, path_key, "
                "entity_kind, source, raw_kind, merged_count, observed_at_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
            event->bind(1, root_id)
                .bind(2, kind)
                .bind(3, old_relative)
                .bind(4, relative)
                .bind(5, path_key)
                .bind(6, entity)
                .bind(7, source)
                .bind(8, record.raw_kind)
                .bind(9, static_cast<std::int64_t>(record.merged_count))
                .bind(10, t);
            event->run();
        }
        coalesce_operation(
            statements, OperationEvent{root_id, std::string(kind), old_relative, relative, path_key, entity,
                                       source, record.merged_count, verdict.paused, batch_id});
    }

    auto last_event = statements("UPDATE watcher_state SET last_event_at_ms = ?2 WHERE root_id = ?1");
    last_event->bind(1, root_id).bind(2, database::now_ms());
    last_event->run();
    write.commit();
}

void persist_event_batch(database::Connection& connection, const std::string& root_id,
                         const fs::path& root_path, const WatcherPolicy& policy,
                         const std::vector<FileEventRecord>& records) {
    StatementCache statements(connection);
    persist_event_batch(statements, root_id, root_path, policy, records);
}

}  // namespace pelmar::watcher
