/*
 * Reads and writes each root's rows in `watcher_state` and `watcher_policies`. `watcher_status`
 * and `load_watcher_policy` first insert the root's row when it is absent and then select it, so a
 * read for a new root id finds a row. `watcher_status` also joins the policy and counts the root's
 * open sync operations. `mark_watcher_error` takes a database path rather than a connection, so it
 * works without one.
 */
#include "engine/index/watcher_state.h"

#include <sqlite3.h>

#include "engine/index/typed_row.h"

namespace pelmar::watcher {

namespace fs = std::filesystem;
using database::Connection;
using database::Statement;

void mark_watcher_error(const fs::path& database_path, const std::string& root_id,
                        const std::string& message) noexcept {
    // The catch-all keeps the function noexcept. An UPDATE that matches no row is not an error; it
    // simply changes nothing.
    try {
        Connection connection = database::open_index(database_path);
        connection
            .prepare(
                "UPDATE watcher_state SET status = 'error', last_error = ?2, heartbeat_at_ms = ?3 "
                "WHERE root_id = ?1")
            .bind(1, root_id)
            .bind(2, message)
            .bind(3, database::now_ms())
            .run();
    } catch (...) {
    }
}

WatcherSummary watcher_status(Connection& connection, const std::string& root_id) {
    // Run before the SELECT so that a root with no state yet reads as "stopped" instead of
    // failing.
    Statement ensure = connection.prepare(
        "INSERT INTO watcher_state (root_id, status) VALUES (?1, 'stopped') ON CONFLICT(root_id) DO NOTHING");
    ensure.bind(1, root_id);
    ensure.run();

    // Built on the first call and shared by every later call, so the select list is composed only
    // once.
    static const database::TypedColumns& columns = *new database::TypedColumns{"s.root_id",
                                                                               "s.status",
                                                                               "s.session_id",
                                                                               "s.last_event_at_ms",
                                                                               "s.last_reconcile_at_ms",
                                                                               "s.next_reconcile_at_ms",
                                                                               "s.mass_delete_paused",
                                                                               "s.last_error",
                                                                               "p.auto_pause_mass_delete",
                                                                               "p.mass_delete_count",
                                                                               "p.mass_delete_percent"};
    // Both joins are LEFT so the state row is returned even without a policy or open operations.
    // The status filter sits in the ON clause, not in WHERE, for the same reason. COALESCE turns
    // the NULL sum of an unmatched join into 0. Example: 3 pending and 1 retry operation give four
    // joined rows, which GROUP BY folds into the sums 3, 1 and 0.
    Statement query =
        connection.prepare("SELECT " + columns.select_list() +
                           ", COALESCE(SUM(o.status = 'pending'), 0), COALESCE(SUM(o.status = 'retry'), 0), "
                           "COALESCE(SUM(o.status = 'blocked'), 0) "
                           "FROM watcher_state s "
                           "LEFT JOIN watcher_policies p ON p.root_id = s.root_id "
                           "LEFT JOIN sync_operations o ON o.root_id = s.root_id AND o.status IN ('pending', "
                           "'retry', 'blocked') "
                           "WHERE s.root_id = ?1 GROUP BY s.root_id");
    query.bind(1, root_id);
    if (!query.step()) {
        // Only a guard: the insert above should have made the row.
        throw database::Error(SQLITE_NOTFOUND, "No watcher state for sync root " + root_id + ".");
    }
    // The three sums follow the 11 typed columns, which take two result columns each here. The
    // sums therefore sit at 22, 23 and 24.
    constexpr int counts = 2 * 11;
    WatcherSummary summary;
    summary.root_id = columns.text(query, 0);
    summary.status = columns.text(query, 1);
    summary.session_id = columns.optional_text(query, 2);
    summary.last_event_at_ms = columns.optional_integer<std::int64_t>(query, 3);
    summary.last_reconcile_at_ms = columns.optional_integer<std::int64_t>(query, 4);
    summary.next_reconcile_at_ms = columns.optional_integer<std::int64_t>(query, 5);
    summary.mass_delete_paused = columns.flag(query, 6);
    summary.last_error = columns.optional_text(query, 7);
    // With no policy row these columns are NULL, and the same defaults as WatcherPolicy's apply.
    summary.auto_pause_mass_delete = columns.optional_flag(query, 8).value_or(true);
    summary.mass_delete_count = columns.optional_integer<std::uint64_t>(query, 9).value_or(100);
    summary.mass_delete_percent = columns.optional_integer<std::uint64_t>(query, 10).value_or(20);
    // SUM of 0/1 comparisons is never negative, so the cast does not wrap.
    summary.pending_operations = static_cast<std::uint64_t>(query.int64(counts));
    summary.retry_operations = static_cast<std::uint64_t>(query.int64(counts + 1));
    summary.blocked_operations = static_cast<std::uint64_t>(query.int64(counts + 2));
    return summary;
}

void ensure_watcher_policy(Connection& connection, const std::string& root_id) {
    // Only the key and the timestamp are given; every other column takes the table's own default.
    Statement ensure = connection.prepare(
        "INSERT INTO watcher_policies (root_id, updated_at_ms) VALUES (?1, ?2) ON CONFLICT(root_id) DO "
        "NOTHING");
    ensure.bind(1, root_id).bind(2, database::now_ms());
    ensure.run();
}

WatcherPolicy load_watcher_policy(Connection& connection, const std::string& root_id) {
    // Ensured first, so a missing row means the insert itself did not take.
    ensure_watcher_policy(connection, root_id);

    static const database::TypedColumns& columns = *new database::TypedColumns{
        "debounce_ms",       "retry_base_ms",       "retry_max_attempts",    "periodic_rescan_ms",
        "mass_delete_count", "mass_delete_percent", "auto_pause_mass_delete"};
    Statement query =
        connection.prepare("SELECT " + columns.select_list() + " FROM watcher_policies WHERE root_id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        throw database::Error(SQLITE_NOTFOUND, "No watcher policy for sync root " + root_id + ".");
    }
    WatcherPolicy policy;
    policy.debounce_ms = columns.integer<std::uint64_t>(query, 0);
    policy.retry_base_ms = columns.integer<std::uint64_t>(query, 1);
    policy.retry_max_attempts = columns.integer<std::uint32_t>(query, 2);
    policy.periodic_rescan_ms = columns.integer<std::uint64_t>(query, 3);
    policy.mass_delete_count = columns.integer<std::uint64_t>(query, 4);
    policy.mass_delete_percent = columns.integer<std::uint64_t>(query, 5);
    policy.auto_pause_mass_delete = columns.flag(query, 6);
    return policy;
}

}  // namespace pelmar::watcher
