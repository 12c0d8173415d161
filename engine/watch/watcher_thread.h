// The watcher thread of one root: it drives the whole local side of the sync pipeline for that root.
//
// It receives the root's change notifications, holds them until the root has been quiet for the
// debounce time and then records them as one batch (change events, pending operations). About once a
// second it runs a maintenance pass: it reloads the policy, promotes prepared operations to ready
// (hashing the file and recording it in `local_files`, retrying with back-off), hands ready operations to
// the change-log capture, expires the root's trash, starts the periodic reconcile scan when it is due and
// writes the heartbeat. Promotion and capture are bounded by time, not by count: a burst of changes
// moves on as fast as its files can be read, while no step holds the next flush for long; what is left
// at the bound, and what a flush has just recorded, is taken up as soon as no notification waits. Told to stop, it records what it still holds, marks the watcher stopped and
// returns; the registry then lets the root go. It reports only through the sync index and writes no log.
//
// A root paused for a mass deletion or a burst of rewrites stays paused: while its
// `watcher_state.mass_delete_paused` is set nothing of it is captured. Once the flag is cleared, the
// operations that the pausing batch held back are released and captured like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/support/channel.h"
#include "engine/index/statement_cache.h"
#include "engine/index/watcher_state.h"

namespace pelmar::watcher {

inline constexpr std::string_view channel_disconnected_message = "Watcher event channel disconnected.";

// An empty message on the stop channel tells a watcher thread to end.
struct StopSignal {};
using StopSender = channel::Sender<StopSignal>;
using StopReceiver = channel::Receiver<StopSignal>;

// What a watcher thread is given; it owns all of it.
struct WatcherStartRecord {
    std::filesystem::path database_path;
    std::string root_id;
    std::string root_path;  // `sync_roots.path` as read at the start
    std::string session_id;
    StopReceiver stop;
};

// The thread body; returns when the watcher has stopped.
void run_watcher_thread(const std::filesystem::path& database_path, const std::string& root_id,
                        const std::string& root_path, const std::string& session_id, StopReceiver stop);
void run_watcher_thread(WatcherStartRecord record);

// One promotion batch: up to 16 due prepared operations of the root, oldest first. A file is hashed
// and recorded in `local_files` and its operation becomes ready; a folder's operation becomes ready at
// once; a path that is gone turns a non-create operation into a deletion; any other failure is retried
// with back-off (`retry_base_ms` doubling up to 1024 times) and blocked after `retry_max_attempts`.
// Returns how many rows were handled. Throws database::Error when the due rows cannot be read.
std::size_t promote_prepared_operations(StatementCache& statements, const std::string& root_id,
                                        const std::filesystem::path& root_path, const WatcherPolicy& policy);

// What a time-bounded promotion did: the rows it handled, and whether it stopped at its time bound
// with operations still due.
struct PromotionPass {
    std::size_t handled = 0;
    bool more_due = false;
};

// Promotion bounded by time: batches as above, oldest first, until nothing is due or `budget` has been
// spent. The first batch always runs (at least the 16 oldest), so a pass cannot starve the oldest
// operations, and it stops after the batch that exceeds the budget, so it never holds the watcher's
// flushes for long. Each row is promoted in its own transaction, as in a single batch.
PromotionPass promote_prepared_operations_for(StatementCache& statements, const std::string& root_id,
                                              const std::filesystem::path& root_path,
                                              const WatcherPolicy& policy, std::chrono::milliseconds budget);

// True while the root is paused for a mass change (or its state cannot be read, to be safe).
bool capture_paused(StatementCache& statements, const std::string& root_id);

}  // namespace pelmar::watcher
