#include "engine/watch/watcher_thread.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capture/change_events.h"
#include "engine/capture/pending_operations.h"
#include "engine/capture/sync_protocol.h"
#include "engine/history/trash.h"
#include "engine/index/typed_row.h"
#include "engine/notify/notify_watcher.h"
#include "engine/scan/local_index.h"
#include "engine/scan/scanner.h"
#include "engine/support/paths.h"
#include "engine/watch/scan_jobs.h"

namespace pelmar::watcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t promotion_batch_size = 16;
// Time-bounded promotion works in batches of the size above until this much time went to it; the first
// batch always runs, so the oldest operations move on however slow their files are to read.
constexpr auto promotion_budget = std::chrono::milliseconds(200);
constexpr std::uint32_t max_backoff_exponent = 10;
constexpr auto receive_wait = std::chrono::milliseconds(100);
constexpr auto pass_interval = std::chrono::seconds(1);
// A failed batch is tried again no sooner than this, so that a lasting failure does not spin.
constexpr auto persist_retry_wait = std::chrono::seconds(1);

std::int64_t add_ms(std::int64_t instant, std::uint64_t span) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - instant);
    return span > room ? std::numeric_limits<std::int64_t>::max() : instant + static_cast<std::int64_t>(span);
}

// A span of milliseconds as a steady-clock duration, capped where the clock's count would overflow.
Clock::duration span_of(std::uint64_t ms) {
    constexpr std::uint64_t cap = 9'000'000'000'000;  // about 285 years
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
}

template <typename Body>
void ignoring_failure(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        // Background bookkeeping: the next pass tries again.
    }
}

struct PreparedOperation {
    std::string id;
    std::string kind;
    std::string relative_path;
    std::string path_key;
    std::string entity;
    std::uint32_t attempts = 0;
};

// Only a path that no longer exists counts as gone: a folder that cannot be read for now (permissions, a
// busy device) must not turn its files into deletions on every device.
bool path_is_gone(const fs::path& path) {
    try {
        scanner::read_metadata(path, /*follow_links=*/true);
        return false;
    } catch (const std::system_error& error) {
        return error.code() == std::errc::no_such_file_or_directory ||
               error.code() == std::errc::not_a_directory;
    }
}

// Where a pass has got to in the due operations (oldest first): the creation time and id of the last row
// it read, so that a later batch of the same pass starts after it and reads no row twice.
struct PromotionCursor {
    std::int64_t created_at_ms = std::numeric_limits<std::int64_t>::min();
    std::string id;
    std::size_t batch_rows = 0;  // rows the last batch read, those left alone included
};

std::vector<PreparedOperation> due_prepared_operations(StatementCache& statements, const std::string& root_id,
                                                       PromotionCursor& cursor) {
    static const database::TypedColumns& columns = *new database::TypedColumns{
        "id", "operation_kind", "relative_path", "path_key", "entity_kind", "attempts"};
    auto query = statements("SELECT " + columns.select_list() +
                            ", created_at_ms FROM sync_operations WHERE root_id = ?1 AND stage = 'prepare' "
                            "AND status IN ('pending', 'retry') AND next_attempt_at_ms <= ?2 "
                            "AND (created_at_ms, id) > (?4, ?5) "
                            "ORDER BY created_at_ms ASC, id ASC LIMIT ?3");
    query->bind(1, root_id)
        .bind(2, database::now_ms())
        .bind(3, promotion_batch_size)
        .bind(4, cursor.created_at_ms)
        .bind(5, cursor.id);
    std::vector<PreparedOperation> rows;
    cursor.batch_rows = 0;
    while (query->step()) {
        ++cursor.batch_rows;
        // Read first, so that a row left alone below does not stop the pass at it (the creation time
        // follows the six columns and their types).
        cursor.created_at_ms = query->optional_int64(12).value_or(cursor.created_at_ms);
        cursor.id = query->text(0);
        try {
            rows.push_back(PreparedOperation{
                columns.text(*query, 0), columns.text(*query, 1), columns.text(*query, 2),
                columns.text(*query, 3), columns.text(*query, 4), columns.integer<std::uint32_t>(*query, 5)});
        } catch (const database::Error&) {
            // A row written with values of the wrong kind is left alone.
        }
    }
    return rows;
}

void promote_folder(StatementCache& statements, const PreparedOperation& operation) {
    auto update = statements(
        "UPDATE sync_operations SET entity_kind = 'directory', stage = 'ready', status = 'pending', "
        "last_error = NULL, updated_at_ms = ?2 WHERE id = ?1");
    update->bind(1, operation.id).bind(2, database::now_ms());
    update->run();
}

void promote_file(StatementCache& statements, const std::string& root_id, const PreparedOperation& operation,
                  const fs::path& path) {
    const scanner::Metadata metadata = scanner::read_metadata(path, /*follow_links=*/true);
    const std::string hash = scanner::hash_file(path);
    AtomicWrite write(statements.connection());
    {
        local_index::LocalFile row;
        row.root_id = root_id;
        row.relative_path = operation.relative_path;
        row.size_bytes = database::to_stored_integer(metadata.size, "size_bytes");
        row.modified_at_ms = metadata.modified_at_ms;
        row.created_at_ms = metadata.created_at_ms;
        row.hidden = metadata.hidden;
        row.blake3_hash = hash;
        row.seen_by = "watcher";
        auto upsert = statements(local_index::upsert_file_sql);
        local_index::bind_file(*upsert, row);
        upsert->run();
    }
    auto update = statements(
        "UPDATE sync_operations SET stage = 'ready', status = 'pending', attempts = 0, last_error = NULL, "
        "updated_at_ms = ?2 WHERE id = ?1");
    update->bind(1, operation.id).bind(2, database::now_ms());
    update->run();
    write.commit();
}

// The path of a prepared operation is gone: the change to record is its deletion. A path the scanner
// knew as a folder is recorded as a folder, so that its tombstone and index mark are a folder's.
void turn_into_deletion(StatementCache& statements, const std::string& root_id,
                        const PreparedOperation& operation) {
    std::string entity = operation.entity == "directory" ? "directory" : "file";
    {
        auto folder =
            statements("SELECT EXISTS(SELECT 1 FROM local_directories WHERE root_id = ?1 AND path_key = ?2)");
        folder->bind(1, root_id).bind(2, operation.path_key);
        if (folder->step() && folder->int64(0) != 0) {
            entity = "directory";
        }
    }
    const std::int64_t now = database::now_ms();
    AtomicWrite write(statements.connection());
    {
        auto update = statements(
            "UPDATE sync_operations SET operation_kind = 'delete', entity_kind = ?2, stage = 'ready', "
            "status = 'pending', last_error = NULL, updated_at_ms = ?3 WHERE id = ?1");
        update->bind(1, operation.id).bind(2, entity).bind(3, now);
        update->run();
    }
    insert_tombstone(statements, root_id, operation.relative_path, operation.path_key, entity, "user",
                     operation.id, now);
    mark_index_deleted(statements, root_id, operation.path_key, entity, now);
    write.commit();
}

// A file made and at once moved or removed again (an editor's temporary file, a download renamed on
// completion): its disappearance is an event of its own, which records what became of it, and no later
// attempt can find the file here. Retrying would only keep the root from ever being quiet and end in a
// blocked operation the user never caused.
void settle_vanished_create(StatementCache& statements, const PreparedOperation& operation) {
    auto update = statements(
        "UPDATE sync_operations SET stage = 'deduplicated', status = 'completed', last_error = NULL, "
        "updated_at_ms = ?2 WHERE id = ?1");
    update->bind(1, operation.id).bind(2, database::now_ms());
    update->run();
}

void retry_or_block(StatementCache& statements, const PreparedOperation& operation,
                    const WatcherPolicy& policy, const std::string& error) {
    const std::uint32_t attempts = operation.attempts == std::numeric_limits<std::uint32_t>::max()
                                       ? operation.attempts
                                       : operation.attempts + 1;
    const std::int64_t now = database::now_ms();
    if (attempts >= policy.retry_max_attempts) {
        auto block = statements(
            "UPDATE sync_operations SET status = 'blocked', attempts = ?2, last_error = ?3, updated_at_ms = "
            "?4 "
            "WHERE id = ?1");
        block->bind(1, operation.id).bind(2, static_cast<std::int64_t>(attempts)).bind(3, error).bind(4, now);
        block->run();
        return;
    }
    const std::uint64_t factor = std::uint64_t{1} << std::min(attempts, max_backoff_exponent);
    const std::uint64_t backoff = policy.retry_base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : policy.retry_base_ms * factor;
    auto retry = statements(
        "UPDATE sync_operations SET status = 'retry', attempts = ?2, next_attempt_at_ms = ?3, last_error = "
        "?4, "
        "updated_at_ms = ?5 WHERE id = ?1");
    retry->bind(1, operation.id)
        .bind(2, static_cast<std::int64_t>(attempts))
        .bind(3, add_ms(now, backoff))
        .bind(4, error)
        .bind(5, now);
    retry->run();
}

void promote_one(StatementCache& statements, const std::string& root_id, const fs::path& root_path,
                 const WatcherPolicy& policy, const PreparedOperation& operation) {
    std::string error;
    const bool inside = paths::stays_inside_root(operation.relative_path);
    const fs::path path = root_path / operation.relative_path;
    try {
        if (!inside) {
            throw std::runtime_error("relative path escapes the sync root");
        }
        if (scanner::read_metadata(path, /*follow_links=*/true).type != scanner::EntryType::file) {
            promote_folder(statements, operation);
        } else {
            promote_file(statements, root_id, operation, path);
        }
        return;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    ignoring_failure([&] {
        if (!inside || !path_is_gone(path)) {
            retry_or_block(statements, operation, policy, error);
        } else if (operation.kind == "create") {
            settle_vanished_create(statements, operation);
        } else {
            turn_into_deletion(statements, root_id, operation);
        }
    });
}

}  // namespace

std::size_t promote_prepared_operations(StatementCache& statements, const std::string& root_id,
                                        const fs::path& root_path, const WatcherPolicy& policy) {
    PromotionCursor cursor;
    const auto rows = due_prepared_operations(statements, root_id, cursor);
    for (const auto& operation : rows) {
        promote_one(statements, root_id, root_path, policy, operation);
    }
    return rows.size();
}

PromotionPass promote_prepared_operations_for(StatementCache& statements, const std::string& root_id,
                                              const fs::path& root_path, const WatcherPolicy& policy,
                                              std::chrono::milliseconds budget) {
    const auto started = Clock::now();
    PromotionCursor cursor;
    PromotionPass pass;
    for (;;) {
        const auto rows = due_prepared_operations(statements, root_id, cursor);
        for (const auto& operation : rows) {
            promote_one(statements, root_id, root_path, policy, operation);
        }
        pass.handled += rows.size();
        if (cursor.batch_rows < static_cast<std::size_t>(promotion_batch_size)) {
            return pass;  // nothing more was due when the batch was read
        }
        if (Clock::now() - started >= budget) {
            pass.more_due = true;
            return pass;
        }
    }
}

bool capture_paused(StatementCache& statements, const std::string& root_id) {
    try {
        auto read = statements("SELECT mass_delete_paused FROM watcher_state WHERE root_id = ?1");
        read->bind(1, root_id);
        return read->step() && read->int64(0) != 0;
    } catch (const database::Error&) {
        return true;
    }
}

// ---------------------------------------------------------------------------------------------------
// The thread

namespace {

class WatcherLoop {
  public:
    WatcherLoop(const fs::path& database_path, const std::string& root_id, const std::string& root_path,
                const std::string& session_id, database::Connection& connection, WatcherPolicy policy)
        : m_database_path(database_path),
          m_root_id(root_id),
          m_root_path(root_path),
          m_session_id(session_id),
          m_connection(connection),
          m_statements(connection),
          m_policy(policy) {}

    void run(NotifyReceiver& events, StopReceiver& stop) {
        this_session(
            "UPDATE watcher_state SET status = 'running', heartbeat_at_ms = ?3, next_reconcile_at_ms = ?4 "
            "WHERE root_id = ?1 AND session_id = ?2",
            add_ms(database::now_ms(), m_policy.periodic_rescan_ms));
        scanner::request_scan(m_database_path, m_root_id, "startup");
        m_last_pass = Clock::now();

        for (;;) {
            if (stop.try_receive()) {
                break;
            }
            NotifyResult item;
            const auto received = events.receive_for(item, receive_wait);
            if (received == channel::ReceiveStatus::disconnected) {
                mark_watcher_error(m_database_path, m_root_id, std::string(channel_disconnected_message));
                break;
            }
            if (received == channel::ReceiveStatus::received) {
                take(item);
            }
            const auto now = Clock::now();
            const bool quiet = m_last_event && now - *m_last_event >= span_of(m_policy.debounce_ms);
            const bool retry_due = !m_held.empty() && now >= m_retry_at;
            if ((quiet && !m_pending.empty()) || retry_due) {
                flush();
            }
            if (Clock::now() - m_last_pass >= pass_interval) {
                maintenance_pass();
                m_last_pass = Clock::now();
            } else if (m_backlog && received == channel::ReceiveStatus::timed_out) {
                // Operations were left at the last time bound and no notification is waiting: go on
                // with them now rather than a second later.
                m_backlog = advance_operations(capture_paused(m_statements, m_root_id));
            }
        }
        shutdown();
    }

  private:
    void take(const NotifyResult& item) {
        if (const auto* notification = std::get_if<NotifyEvent>(&item)) {
            for (auto& record : records_from_notification(*notification)) {
                m_pending.push_back(std::move(record));
            }
            m_last_event =
                Clock::now();  // every notification restarts the debounce, even one without records
            return;
        }
        const auto& error = std::get<NotifyError>(item);
        ignoring_failure([&] {
            auto update = m_statements("UPDATE watcher_state SET last_error = ?2 WHERE root_id = ?1");
            update->bind(1, m_root_id).bind(2, error.message);
            update->run();
        });
        scanner::request_scan(m_database_path, m_root_id, "watcher_error");
    }

    // Records what has been received (and any batch that failed before). Persisting is all or nothing,
    // so a failed batch is held back and tried again instead of being lost; its failure is shown and a
    // rescan brings the local index up to date meanwhile.
    bool flush() {
        std::vector<FileEventRecord> records = std::move(m_held);
        m_held.clear();
        records.insert(records.end(), std::make_move_iterator(m_pending.begin()),
                       std::make_move_iterator(m_pending.end()));
        m_pending.clear();
        m_last_event.reset();
        auto batch = coalesce_raw_events(std::move(records));
        try {
            persist_event_batch(m_statements, m_root_id, m_root_path, m_policy, batch);
            m_backlog = !batch.empty();  // its operations are promoted as soon as the loop is idle
            return true;
        } catch (const std::exception& failure) {
            const std::string message = failure.what();
            ignoring_failure([&] {
                auto update = m_statements("UPDATE watcher_state SET last_error = ?2 WHERE root_id = ?1");
                update->bind(1, m_root_id).bind(2, message);
                update->run();
            });
            scanner::request_scan(m_database_path, m_root_id, "persist_error");
            m_held = std::move(batch);
            m_retry_at = Clock::now() + persist_retry_wait;
            return false;
        }
    }

    void maintenance_pass() {
        try {
            m_policy = load_watcher_policy(m_connection, m_root_id);
        } catch (const std::exception&) {
            // The policy in hand stays in force.
        }
        const bool paused = capture_paused(m_statements, m_root_id);
        if (!paused) {
            ignoring_failure([&] { release_paused_operations(m_connection, m_root_id); });
        }
        m_backlog = advance_operations(paused);
        ignoring_failure([&] { trash::expire_trash(m_database_path, m_root_id); });
        reconcile_when_due();
        this_session("UPDATE watcher_state SET heartbeat_at_ms = ?3 WHERE root_id = ?1 AND session_id = ?2");
    }

    // Promotes prepared operations and hands ready ones to the change-log capture, for about the
    // promotion budget in all. True when operations were left due at that bound, so that the loop goes
    // on with them as soon as it is idle instead of at the next pass.
    bool advance_operations(bool paused) {
        const auto started = Clock::now();
        PromotionPass promoted;
        ignoring_failure([&] {
            promoted = promote_prepared_operations_for(m_statements, m_root_id, m_root_path, m_policy,
                                                       promotion_budget);
        });
        if (paused) {
            return promoted.more_due;
        }
        bool capture_left = false;
        ignoring_failure([&] {
            // Each capture call takes a bounded number of operations; more calls follow while they
            // make progress and time is left.
            std::int64_t waiting = std::numeric_limits<std::int64_t>::max();
            for (;;) {
                sync_protocol::capture_ready_operations(m_connection, m_root_id);
                const std::int64_t left = ready_operations_due();
                capture_left = left > 0 && left < waiting;
                if (!capture_left || Clock::now() - started >= promotion_budget) {
                    return;
                }
                waiting = left;
            }
        });
        return promoted.more_due || capture_left;
    }

    std::int64_t ready_operations_due() {
        auto read = m_statements(
            "SELECT COUNT(*) FROM sync_operations WHERE root_id = ?1 AND stage = 'ready' "
            "AND status IN ('pending', 'retry') AND next_attempt_at_ms <= ?2");
        read->bind(1, m_root_id).bind(2, database::now_ms());
        return read->step() ? read->int64(0) : 0;
    }

    void reconcile_when_due() {
        std::int64_t due = 0;
        ignoring_failure([&] {
            auto read = m_statements("SELECT next_reconcile_at_ms FROM watcher_state WHERE root_id = ?1");
            read->bind(1, m_root_id);
            if (read->step()) {
                due = read->optional_int64(0).value_or(0);
            }
        });
        const std::int64_t now = database::now_ms();
        if (due > now) {
            return;
        }
        ignoring_failure([&] {
            auto update =
                m_statements("UPDATE watcher_state SET next_reconcile_at_ms = ?2 WHERE root_id = ?1");
            update->bind(1, m_root_id).bind(2, add_ms(now, m_policy.periodic_rescan_ms));
            update->run();
        });
        scanner::request_scan(m_database_path, m_root_id, "periodic");
    }

    void shutdown() {
        if (!m_pending.empty() || !m_held.empty()) {
            flush();  // a failure is dropped here: the next start rescans the root
        }
        this_session(
            "UPDATE watcher_state SET status = 'stopped', heartbeat_at_ms = ?3 "
            "WHERE root_id = ?1 AND session_id = ?2");
    }

    // A status or heartbeat write; it counts only while the row still carries this thread's session, so
    // a thread that is still finishing after a new start changes nothing of the new one.
    void this_session(std::string_view sql, std::optional<std::int64_t> next_reconcile = std::nullopt) {
        ignoring_failure([&] {
            auto update = m_statements(sql);
            update->bind(1, m_root_id).bind(2, m_session_id).bind(3, database::now_ms());
            if (next_reconcile) {
                update->bind(4, *next_reconcile);
            }
            update->run();
        });
    }

    const fs::path& m_database_path;
    const std::string& m_root_id;
    const fs::path m_root_path;
    const std::string& m_session_id;
    database::Connection& m_connection;
    StatementCache m_statements;
    WatcherPolicy m_policy;

    std::vector<FileEventRecord> m_pending;  // received since the last flush, in arrival order
    std::vector<FileEventRecord> m_held;     // a batch whose persisting failed, tried again at m_retry_at
    std::optional<Clock::time_point> m_last_event;
    Clock::time_point m_retry_at{};
    Clock::time_point m_last_pass{};
    bool m_backlog = false;  // operations were left due when the last promotion or capture reached its bound
};

}  // namespace

void run_watcher_thread(const fs::path& database_path, const std::string& root_id,
                        const std::string& root_path, const std::string& session_id, StopReceiver stop) {
    auto [event_sender, events] = channel::make_channel<NotifyResult>();
    std::unique_ptr<NotifyWatcher> notifier;
    try {
        notifier = create_notify_watcher(std::move(event_sender));
        notifier->watch_recursive(root_path);
    } catch (const std::exception& error) {
        mark_watcher_error(database_path, root_id, error.what());
        return;
    }

    std::optional<database::Connection> connection;
    try {
        connection.emplace(database::open_index(database_path));
    } catch (const std::exception&) {
        return;  // nothing can be recorded without the index
    }
    WatcherPolicy policy;
    try {
        policy = load_watcher_policy(*connection, root_id);
    } catch (const std::exception& error) {
        mark_watcher_error(database_path, root_id, error.what());
        return;
    }
    {
        WatcherLoop loop(database_path, root_id, root_path, session_id, *connection, policy);
        loop.run(events, stop);
    }
    notifier.reset();
}

void run_watcher_thread(WatcherStartRecord record) {
    run_watcher_thread(record.database_path, record.root_id, record.root_path, record.session_id,
                       std::move(record.stop));
}

}  // namespace pelmar::watcher
