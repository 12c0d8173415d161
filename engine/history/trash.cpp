/*
 * Keeps each root's trash under the root's trash folder: an items folder holding moved content
 * under one folder per record id, and a protection folder holding one protected copy per item id.
 * Deleting moves the item at its path, or else its protected copy, into the items folder, then
 * writes its `sync_trash_records` row and a `trash_events` row, putting the content back if these
 * cannot be written. A thread-local chain of MoveJournal objects collects the moves that succeeded
 * so that an enclosing caller can undo them. Expiry first settles restores left half done, then
 * purges records past their expiry by removing their content and marking them purged.
 */
#include "engine/history/trash.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "engine/support/fault_points.h"
#include "engine/history/file_copy.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"

namespace pelmar::trash {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// TrashError

TrashError::TrashError(Kind kind, std::string detail, std::string display, int database_code)
    : std::runtime_error(std::move(display)),
      m_kind(kind),
      m_detail(std::move(detail)),
      m_database_code(database_code) {}

// A message error shows its text unchanged, and its detail is the same text.
TrashError TrashError::message(std::string text) {
    std::string display = text;
    return TrashError(Kind::message, std::move(text), std::move(display), 0);
}

// The detail keeps the database's own text; only the display gets the "database error: " prefix.
TrashError TrashError::database(const database::Error& error) {
    return TrashError(Kind::database, error.what(), std::string("database error: ") + error.what(),
                      error.code());
}

TrashError TrashError::io(std::string detail) {
    std::string display = "I/O error: " + detail;
    return TrashError(Kind::io, std::move(detail), std::move(display), 0);
}

namespace {

constexpr std::string_view items_folder_name = "items";
constexpr std::string_view protection_folder_name = ".protection";
constexpr std::string_view unnamed_item = "deleted-item";
// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t ms_per_day = 86'400'000;
// The most records one expire_trash call purges; the rest wait for a later call.
constexpr std::int64_t purge_batch_limit = 512;

TrashError io_error(const std::error_code& code, const fs::path& path) {
    return TrashError::io(code.message() + ": " + path.string());
}

// Runs `body`, turning the failures of the layers below into the trash's own error forms.
template <typename Body>
auto guarded(Body&& body) -> decltype(body()) {
    // filesystem_error derives from system_error, so it has to be caught first to keep its code
    // message and path in the text.
    try {
        return body();
    } catch (const database::Error& error) {
        throw TrashError::database(error);
    } catch (const fs::filesystem_error& error) {
        throw io_error(error.code(), error.path1());
    } catch (const std::system_error& error) {
        throw TrashError::io(error.what());
    }
}

// The pieces of a validated path that name something: empty and "." pieces add nothing.
std::vector<std::string_view> named_pieces(std::string_view validated) {
    // For example "a/./b" gives the pieces "a" and "b".
    std::vector<std::string_view> named;
    for (const auto piece : paths::split(validated)) {
        if (!piece.empty() && piece != ".") {
            named.push_back(piece);
        }
    }
    return named;
}

fs::path items_folder(const fs::path& root) {
    return root / trash_folder_name / items_folder_name;
}

// True when a folder between the root and the item is a symbolic link: a move through it would act on
// something outside the root.
bool has_linked_ancestor(const fs::path& root, const std::vector<std::string_view>& pieces) {
    // Only the folders are checked, never the last piece: for "a/b/c.txt" the checks are root/a
    // and root/a/b, so an item that is itself a link is moved as the link. A status that cannot be
    // read counts as not a link.
    fs::path prefix = root;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        prefix /= pieces[i];
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(prefix, ignored))) {
            return true;
        }
    }
    return false;
}

bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link still counts as present.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    // Only a positive `b` can overflow upward; the result is capped at the largest int64 instead,
    // for example max − 10 plus 20 gives max.
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return a + b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Paths

namespace {
// A relative path of this device's own index: any name a file here may have, inside the root.
std::string checked_local(std::string_view relative_path) {
    try {
        // The path rule's refusal becomes a message error whose text is the rule's own reason.
        return paths::checked_relative_path(relative_path, paths::NameRules::local);
    } catch (const paths::InvalidPath& error) {
        throw TrashError::message(error.what());
    }
}
}  // namespace

// Joins only the named pieces of the checked path, so "a/./b" becomes root/a/b.
fs::path resolve_under_root(const fs::path& root, std::string_view relative_path) {
    const std::string validated = checked_local(relative_path);
    fs::path result = root;
    for (const auto piece : named_pieces(validated)) {
        result /= piece;
    }
    return result;
}

// No check of `item_id` happens here; protection_path does it before use.
fs::path trash_path_for(const fs::path& root, std::string_view item_id) {
    return root / trash_folder_name / protection_folder_name / item_id;
}

fs::path protection_path(const fs::path& root, std::string_view item_id) {
    // These ids would name the protection folder itself, climb out of it, nest below it, or cut
    // the path short at a NUL byte.
    if (item_id.empty() || item_id == "." || item_id == ".." ||
        item_id.find_first_of("/\\") != std::string_view::npos ||
        item_id.find('\0') != std::string_view::npos) {
        throw TrashError::message("invalid protection path");
    }
    return trash_path_for(root, item_id);
}

fs::path resolve_stored_trash_path(const fs::path& root, std::string_view stored) {
    const fs::path path(stored);
    // A stored path is used only when it lies below this root's items folder on disk; any other
    // path is refused before anything is removed at it.
    if (!paths::lies_below_on_disk(items_folder(root), path)) {
        throw TrashError::message("invalid trash storage path");
    }
    return path.lexically_normal();
}

// ---------------------------------------------------------------------------------------------------
// Rows

void ensure_root_exists(database::Connection& connection, std::string_view root_id) {
    guarded([&] {
        auto query = connection.prepare("SELECT 1 FROM sync_roots WHERE id = ?1");
        query.bind(1, root_id);
        if (!query.step()) {
            throw TrashError::message("sync root was not found");
        }
    });
}

fs::path root_path(database::Connection& connection, std::string_view root_id) {
    return guarded([&] {
        auto query = connection.prepare("SELECT path FROM sync_roots WHERE id = ?1");
        query.bind(1, root_id);
        if (!query.step()) {
            throw TrashError::message("sync root was not found");
        }
        return fs::path(query.text(0));
    });
}

// Ensures the root has a policy row, leaving one that already exists untouched. The row's contents
// are not read here; the returned value is retention_days.
std::int64_t policy_for_root(database::Connection& connection, std::string_view root_id) {
    ensure_root_exists(connection, root_id);
    guarded([&] {
        connection
            .prepare(
                "INSERT INTO trash_policies (root_id, updated_at_ms) VALUES (?1, ?2) "
                "ON CONFLICT(root_id) DO NOTHING")
            .bind(1, root_id)
            .bind(2, database::now_ms())
            .run();
    });
    return retention_days;
}

void record_event(database::Connection& connection, std::string_view root_id,
                  const std::optional<std::string>& trash_record_id, std::string_view action,
                  const std::optional<std::string>& actor_device_id) {
    // Each event gets a fresh UUID, empty details and the current time.
    guarded([&] {
        connection
            .prepare(
                "INSERT INTO trash_events (id, root_id, trash_record_id, action, actor_device_id, "
                "details_json, "
                "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, '{}', ?6)")
            .bind(1, uuid::new_v4())
            .bind(2, root_id)
            .bind(3, trash_record_id)
            .bind(4, action)
            .bind(5, actor_device_id)
            .bind(6, database::now_ms())
            .run();
    });
}

// ---------------------------------------------------------------------------------------------------
// Files

void protect_file(const fs::path& root, std::string_view item_id, const fs::path& source) {
    // fs::status follows links, so a link to a regular file is copied as its target's content; a
    // missing or non-regular source is passed over without error.
    std::error_code status_error;
    if (!fs::is_regular_file(fs::status(source, status_error))) {
        return;
    }
    // protection_path throws a message error for an item id it refuses, before any folder is
    // created.
    const fs::path target = protection_path(root, item_id);
    guarded([&] {
        fs::create_directories(target.parent_path());
        // The copy replaces an existing one in one step, so there is never a moment without one.
        file_copy::replace_with_copy(source, target);
    });
}

// ---------------------------------------------------------------------------------------------------
// Moving, expiring and purging

namespace {
// The innermost live journal of this thread, or null when none is open.
thread_local MoveJournal* t_journal = nullptr;
}  // namespace

// Each journal remembers the one it hides and becomes the innermost, so journals must end in the
// reverse order of their creation.
MoveJournal::MoveJournal() : m_outer(t_journal) {
    t_journal = this;
}

// Moves that were not undone pass up to the enclosing journal, so its undo also reverses them;
// undo clears the list, so nothing passes up after it.
MoveJournal::~MoveJournal() {
    t_journal = m_outer;
    if (m_outer != nullptr) {
        m_outer->m_moves.insert(m_outer->m_moves.end(), m_moves.begin(), m_moves.end());
    }
}

// Undoes the newest move first, so a later move that depends on an earlier one is reversed before
// it.
void MoveJournal::undo() noexcept {
    for (auto move = m_moves.rbegin(); move != m_moves.rend(); ++move) {
        try {
            std::error_code ignored;
            fs::create_directories(move->first.parent_path(), ignored);
            // Only a successful move back removes the record folder, and fs::remove takes only a
            // folder that is empty by then.
            if (durable_file::rename_no_replace(move->second, move->first)) {
                fs::remove(move->second.parent_path(), ignored);
            }
        } catch (const std::exception&) {
            // left in the trash folder, where it is at least not lost
        }
    }
    m_moves.clear();
}

std::string move_to_trash(database::Connection& connection, const TrashMoveRequest& request) {
    // A delete of the same item version that already has an active record returns that record's id
    // and moves nothing, so a repeated request makes no second record.
    const auto existing = guarded([&]() -> std::optional<std::string> {
        auto query = connection.prepare(
            "SELECT id FROM sync_trash_records WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 "
            "AND status = 'active' LIMIT 1");
        query.bind(1, request.root_id).bind(2, request.item_id).bind(3, request.version);
        if (query.step()) {
            return query.text(0);
        }
        return std::nullopt;
    });
    if (existing) {
        return *existing;
    }

    const fs::path root = root_path(connection, request.root_id);
    const std::string record_id = uuid::new_v4();
    const std::string validated = checked_local(request.original_relative_path);
    const auto pieces = named_pieces(validated);
    const fs::path current = resolve_under_root(root, validated);
    const fs::path protected_copy = protection_path(root, request.item_id);
    // For "docs/a.txt" the content goes to items/<record id>/a.txt; a path with no named piece
    // gets the name "deleted-item".
    const fs::path destination =
        items_folder(root) / record_id / (pieces.empty() ? unnamed_item : pieces.back());

    std::optional<fs::path> moved_to;
    std::optional<fs::path> moved_from;
    guarded([&] {
        std::error_code ignored;
        // The item at its path is taken unless the request keeps it there, nothing stands there,
        // or a folder on the way is a link.
        const bool current_present =
            !request.keep_file_at_path && entry_exists(current) && !has_linked_ancestor(root, pieces);
        // A protected copy counts only for files and only when it is a regular file itself, not a
        // link.
        const bool protected_present =
            request.entity_kind == "file" && fs::is_regular_file(fs::symlink_status(protected_copy, ignored));
        if (current_present || protected_present) {
            fs::create_directories(destination.parent_path());
            fault_points::file_operation(destination);
            // The item at its path is preferred, and the protected copy is the fallback.
            fs::rename(current_present ? current : protected_copy, destination);
            moved_from = current_present ? current : protected_copy;
            moved_to = destination;
        }
    });
    // Content in the trash folder without its record is found by nothing: when the record cannot be
    // written, the content goes back where it was (never over something that appeared there meanwhile).
    const auto put_back = [&] {
        if (moved_to) {
            try {
                // The result is ignored: when something now stands at the old path, the content
                // stays in the trash folder.
                durable_file::rename_no_replace(*moved_to, *moved_from);
                std::error_code ignored;
                fs::remove(moved_to->parent_path(), ignored);
            } catch (const std::exception&) {
                // left in the trash folder, where it is at least not lost
            }
        }
    };
    try {
        const std::int64_t retention = policy_for_root(connection, request.root_id);
        const std::int64_t moved_at = database::now_ms();
        // Days are turned into milliseconds with an overflow check: 30 days adds 2,592,000,000 ms
        // to the move time, and a retention too large to multiply gives the largest int64.
        const std::int64_t expires_at =
            saturating_add(moved_at, retention > std::numeric_limits<std::int64_t>::max() / ms_per_day
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : retention * ms_per_day);
        guarded([&] {
            auto insert = connection.prepare(
                "INSERT INTO sync_trash_records (id, root_id, item_id, version, original_relative_path, "
                "trash_path, "
                "moved_at_ms, status, entity_kind, deleted_by_device_id, expires_at_ms, size_bytes, "
                "content_hash, "
                "deletion_batch_id, deletion_source) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
            insert.bind(1, record_id)
                .bind(2, request.root_id)
                .bind(3, request.item_id)
                .bind(4, request.version)
                .bind(5, request.original_relative_path)
                .bind(7, moved_at)
                .bind(8, request.entity_kind)
                .bind(9, request.deleted_by_device_id)
                .bind(10, expires_at)
                .bind(11, request.size_bytes)
                .bind(12, request.content_hash)
                .bind(13, request.deletion_batch_id)
                .bind(14, request.deletion_source);
            // When nothing was moved the record has no trash path, and purging it later removes no
            // content.
            if (moved_to) {
                insert.bind(6, moved_to->string());
            } else {
                insert.bind_null(6);
            }
            insert.run();
        });
        record_event(connection, request.root_id, record_id, "deleted", request.deleted_by_device_id);
    } catch (...) {
        // A failure of the policy, the record or the event puts the moved content back before it
        // is rethrown.
        put_back();
        throw;
    }
    // The protected copy goes only once the record holds the content (moved itself, or replaced by the
    // current file).
    std::error_code ignored;
    // By now the record holds the content, either the protected copy itself or the current file
    // that replaces it; removing a copy that was moved already does nothing.
    fs::remove(protected_copy, ignored);
    // A move is journaled only after its record was written, so undo reverses only moves that have
    // a record.
    if (moved_to && t_journal != nullptr) {
        t_journal->m_moves.emplace_back(*moved_from, *moved_to);
    }
    return record_id;
}

// An active record with a restored path set marks a restore that was started. It counts as
// finished only when the content is gone from the trash and something stands at the restored path.
// A stored trash path that is refused counts as content no longer in the trash.
void recover_restores(database::Connection& connection, std::string_view root_id) {
    const fs::path root = root_path(connection, root_id);
    struct Pending {
        std::string id;
        std::optional<std::string> trash_path;
        std::string restored_relative_path;
    };
    const auto pending = guarded([&] {
        std::vector<Pending> rows;
        auto query = connection.prepare(
            "SELECT id, trash_path, restored_relative_path FROM sync_trash_records "
            "WHERE root_id = ?1 AND status = 'active' AND restored_relative_path IS NOT NULL");
        query.bind(1, root_id);
        while (query.step()) {
            rows.push_back({query.text(0), query.optional_text(1), query.text(2)});
        }
        return rows;
    });
    for (const auto& record : pending) {
        bool content_in_trash = false;
        if (record.trash_path) {
            try {
                content_in_trash = entry_exists(resolve_stored_trash_path(root, *record.trash_path));
            } catch (const TrashError&) {
                content_in_trash = false;
            }
        }
        const fs::path restored = resolve_under_root(root, record.restored_relative_path);
        if (content_in_trash || !entry_exists(restored)) {
            continue;
        }
        // The update requires status 'active', so a record that something else has already settled
        // changes nothing and gets no event.
        const bool changed = guarded([&] {
            connection
                .prepare(
                    "UPDATE sync_trash_records SET status = 'restored', restored_at_ms = ?1 "
                    "WHERE id = ?2 AND root_id = ?3 AND status = 'active'")
                .bind(1, database::now_ms())
                .bind(2, record.id)
                .bind(3, root_id)
                .run();
            return connection.changes() > 0;
        });
        if (changed) {
            record_event(connection, root_id, record.id, "restore_recovered", std::nullopt);
        }
    }
}

PurgeCounts expire_trash(const fs::path& database_path, std::string_view root_id) {
    std::vector<std::string> expired;
    {
        // This connection lives only inside the braces and is closed before purge_record opens its
        // own.
        auto connection = guarded([&] { return database::open_index(database_path); });
        // Restores are settled first, so content that has been restored is not purged as expired.
        recover_restores(connection, root_id);
        guarded([&] {
            // Records without an expiry never expire; the earliest expiry goes first, and at most
            // 512 are taken.
            auto query = connection.prepare(
                "SELECT id FROM sync_trash_records WHERE root_id = ?1 AND status = 'active' "
                "AND expires_at_ms IS NOT NULL AND expires_at_ms <= ?2 ORDER BY expires_at_ms ASC LIMIT ?3");
            query.bind(1, root_id).bind(2, database::now_ms()).bind(3, purge_batch_limit);
            while (query.step()) {
                expired.push_back(query.text(0));
            }
        });
    }
    return purge_record(database_path, root_id, expired, "expired");
}

// Each id either completes or counts as failed; an id given twice fails the second time because
// its record is no longer active. A stored path refused by resolve_stored_trash_path, or a failed
// removal, throws and ends the whole call.
PurgeCounts purge_record(const fs::path& database_path, std::string_view root_id,
                         const std::vector<std::string>& record_ids, std::string_view action) {
    auto connection = guarded([&] { return database::open_index(database_path); });
    const fs::path root = root_path(connection, root_id);
    PurgeCounts counts;
    counts.requested = record_ids.size();
    for (const auto& id : record_ids) {
        std::optional<std::optional<std::string>> stored;  // outer: record found; inner: trash_path
        guarded([&] {
            auto query = connection.prepare(
                "SELECT trash_path FROM sync_trash_records WHERE root_id = ?1 AND id = ?2 AND status = "
                "'active'");
            query.bind(1, root_id).bind(2, id);
            if (query.step()) {
                stored = query.optional_text(0);
            }
        });
        if (!stored) {
            ++counts.failed;
            continue;
        }
        if (*stored) {
            // The content is removed before the record is marked, so a failure here leaves the
            // record active with its path for a later attempt.
            const fs::path content = resolve_stored_trash_path(root, **stored);
            guarded([&] {
                fault_points::file_operation(content);
                fs::remove_all(content);
            });
        }
        // Setting trash_path to NULL marks that the record no longer has content on disk.
        guarded([&] {
            connection
                .prepare(
                    "UPDATE sync_trash_records SET status = 'purged', purged_at_ms = ?1, trash_path = NULL "
                    "WHERE root_id = ?2 AND id = ?3 AND status = 'active'")
                .bind(1, database::now_ms())
                .bind(2, root_id)
                .bind(3, id)
                .run();
        });
        record_event(connection, root_id, id, action, std::nullopt);
        ++counts.completed;
    }
    return counts;
}

}  // namespace pelmar::trash
