#include "engine/watch/watcher.h"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "engine/scan/scanner.h"
#include "engine/index/typed_row.h"
#include "engine/support/utf8.h"
#include "engine/support/uuid.h"
#include "engine/watch/watcher_thread.h"

namespace pelmar::watcher {

namespace fs = std::filesystem;
using database::Connection;
using database::Statement;

// ---------------------------------------------------------------------------------------------------
// Registry

namespace {

// Which roots have a live watcher thread, by "<database path>::<root id>". Created by the first start
// and never destroyed: detached threads may still reach it while the process ends.
class WatcherRegistry {
  public:
    struct Entry {
        StopSender stop;
        std::string session_id;
    };

    static WatcherRegistry& instance() {
        std::call_once(s_created, [] { s_instance.store(new WatcherRegistry()); });
        return *s_instance.load();
    }
    // None until the first start has created it.
    static WatcherRegistry* existing() { return s_instance.load(); }

    std::mutex mutex;
    bool broken = false;
    std::map<std::string, Entry> entries;

  private:
    static inline std::once_flag s_created;
    static inline std::atomic<WatcherRegistry*> s_instance{nullptr};
};

std::string registry_key(const fs::path& database_path, const std::string& root_id) {
    return utf8::sanitize(database_path.native()) + "::" + root_id;
}

// Runs `body` for a caller that holds the registry lock. The expected failures (this module's and the
// database's) pass through; anything else leaves the registry broken for good.
template <typename Body>
auto with_registry(WatcherRegistry& registry, Body&& body) {
    if (registry.broken) {
        throw Error(std::string(poisoned_message));
    }
    try {
        return body();
    } catch (const Error&) {
        throw;
    } catch (const database::Error&) {
        throw;
    } catch (...) {
        registry.broken = true;
        throw;
    }
}

std::mutex g_body_mutex;
WatcherThreadBody g_body;

WatcherThreadBody current_body() {
    std::lock_guard lock(g_body_mutex);
    return g_body
               ? g_body
               : WatcherThreadBody([](WatcherStartRecord record) { run_watcher_thread(std::move(record)); });
}

// Linux keeps at most 15 bytes of a thread's name.
void name_this_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::int64_t add_ms(std::int64_t instant, std::uint64_t span) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - instant);
    return span > room ? std::numeric_limits<std::int64_t>::max() : instant + static_cast<std::int64_t>(span);
}

}  // namespace

void set_watcher_thread_body(WatcherThreadBody body) {
    std::lock_guard lock(g_body_mutex);
    g_body = std::move(body);
}

bool is_watcher_registered(const fs::path& database_path, const std::string& root_id) {
    WatcherRegistry* registry = WatcherRegistry::existing();
    if (registry == nullptr) {
        return false;
    }
    std::lock_guard lock(registry->mutex);
    return registry->entries.count(registry_key(database_path, root_id)) != 0;
}

void leave_watcher_registry(const fs::path& database_path, const std::string& root_id,
                            const std::string& session_id) noexcept {
    WatcherRegistry* registry = WatcherRegistry::existing();
    if (registry == nullptr) {
        return;
    }
    try {
        std::lock_guard lock(registry->mutex);
        if (registry->broken) {
            return;
        }
        const auto it = registry->entries.find(registry_key(database_path, root_id));
        if (it != registry->entries.end() && it->second.session_id == session_id) {
            registry->entries.erase(it);
        }
    } catch (...) {
        // Nothing here allocates; a failed lock leaves the entry to the next stop.
    }
}

// ---------------------------------------------------------------------------------------------------
// Start and stop

namespace {

std::string read_enabled_root_path(Connection& connection, const std::string& root_id) {
    try {
        Statement read = connection.prepare("SELECT path FROM sync_roots WHERE id = ?1 AND enabled <> 0");
        read.bind(1, root_id);
        if (read.step() && !read.is_null(0)) {
            return read.text(0);
        }
    } catch (const database::Error&) {
        // Reported like a missing root, as the start has nothing to work on either way.
    }
    throw Error(std::string(missing_root_message));
}

void run_statement(Connection& connection, std::string_view sql, const std::string& root_id,
                   std::int64_t time) {
    Statement statement = connection.prepare(sql);
    statement.bind(1, root_id).bind(2, time);
    statement.run();
}

// What an earlier run of this root may have left half done: scans that never finished, operations
// caught while being processed, and change markers that have expired meanwhile.
void repair_after_crash(Connection& connection, const std::string& root_id) {
    const std::int64_t t = database::now_ms();
    // Only scans whose owner is gone: a scan this process still runs (the watcher was stopped and
    // started again while it ran) keeps its job, so that no second scan of the root starts beside it.
    scanner::repair_abandoned_scan_jobs(connection, root_id);
    run_statement(connection,
                  "UPDATE sync_operations SET status = 'retry', next_attempt_at_ms = ?2, updated_at_ms = ?2 "
                  "WHERE root_id = ?1 AND status = 'processing'",
                  root_id, t);
    run_statement(connection, "DELETE FROM engine_change_markers WHERE root_id = ?1 AND expires_at_ms < ?2",
                  root_id, t);
}

void write_starting_state(Connection& connection, const std::string& root_id, const std::string& session_id) {
    const std::int64_t now = database::now_ms();
    Statement upsert = connection.prepare(
        "INSERT INTO watcher_state (root_id, status, session_id, started_at_ms, heartbeat_at_ms, "
        "next_reconcile_at_ms, mass_delete_paused, last_error) VALUES (?1, 'starting', ?2, ?3, ?3, ?4, 0, "
        "NULL) "
        "ON CONFLICT(root_id) DO UPDATE SET status = 'starting', session_id = excluded.session_id, "
        "started_at_ms = excluded.started_at_ms, heartbeat_at_ms = excluded.heartbeat_at_ms, "
        "next_reconcile_at_ms = excluded.next_reconcile_at_ms, last_error = NULL");
    upsert.bind(1, root_id).bind(2, session_id).bind(3, now).bind(4, add_ms(now, 1000));
    upsert.run();
}

// Starts the detached watcher thread. When it returns, for whatever reason, it leaves the registry
// (if its entry is still its own), so that the next start of the root can begin afresh.
void spawn_watcher_thread(WatcherStartRecord record) {
    const std::string name = "pelmar-watcher-" + record.root_id;
    try {
        std::thread thread([body = current_body(), record = std::move(record), name]() mutable {
            name_this_thread(name);
            const fs::path database_path = record.database_path;
            const std::string root_id = record.root_id;
            const std::string session_id = record.session_id;
            try {
                body(std::move(record));
            } catch (const std::exception& error) {
                mark_watcher_error(database_path, root_id, error.what());
            } catch (...) {
                mark_watcher_error(database_path, root_id, "The watcher stopped unexpectedly.");
            }
            leave_watcher_registry(database_path, root_id, session_id);
        });
        thread.detach();
    } catch (const std::system_error& error) {
        throw Error(error.code().message());
    }
}

}  // namespace

WatcherSummary start_root_watcher(const fs::path& database_path, const std::string& root_id) {
    WatcherRegistry& registry = WatcherRegistry::instance();
    const std::string key = registry_key(database_path, root_id);
    std::unique_lock lock(registry.mutex);
    std::optional<Connection> connection;
    const bool already_running = with_registry(registry, [&] {
        if (registry.entries.count(key) != 0) {
            connection.emplace(database::open_index(database_path));
            return true;
        }
        connection.emplace(database::open_index(database_path));
        std::string root_path = read_enabled_root_path(*connection, root_id);
        ensure_watcher_policy(*connection, root_id);
        repair_after_crash(*connection, root_id);
        std::string session_id = uuid::new_v4();
        write_starting_state(*connection, root_id, session_id);
        auto [stop_sender, stop_receiver] = channel::make_channel<StopSignal>();
        spawn_watcher_thread(WatcherStartRecord{database_path, root_id, std::move(root_path), session_id,
                                                std::move(stop_receiver)});
        registry.entries[key] = WatcherRegistry::Entry{std::move(stop_sender), std::move(session_id)};
        return false;
    });
    if (already_running) {
        // A registered root's summary is read under the lock, like the rest of its start.
        return with_registry(registry, [&] { return watcher_status(*connection, root_id); });
    }
    lock.unlock();
    return watcher_status(*connection, root_id);
}

WatcherSummary stop_root_watcher(const fs::path& database_path, const std::string& root_id) {
    if (WatcherRegistry* registry = WatcherRegistry::existing()) {
        std::unique_lock lock(registry->mutex);
        with_registry(*registry, [&] {
            const auto it = registry->entries.find(registry_key(database_path, root_id));
            if (it != registry->entries.end()) {
                it->second.stop.send(StopSignal{});  // a thread that has already ended is no error
                registry->entries.erase(it);
            }
        });
    }
    Connection connection = database::open_index(database_path);
    run_statement(connection,
                  "UPDATE watcher_state SET status = 'stopped', heartbeat_at_ms = ?2 WHERE root_id = ?1",
                  root_id, database::now_ms());
    return watcher_status(connection, root_id);
}

}  // namespace pelmar::watcher
