// The transfer engine: carries out the file transfer jobs that the sync core library records in the
// sync index. A job is copied chunk by chunk from its source into a temporary file, every chunk checked
// against its BLAKE3 checksum and recorded as it lands, so that an interrupted transfer continues where
// it stopped; the finished file is checked whole and moved to its destination.
//
// The host never creates a job. It picks queued jobs up through `recover_transfers` (at start-up and on
// resume); each job then runs on its own detached worker thread with up to `max_chunk_threads` chunk
// threads. Every database step opens its own connection; the worker and chunk threads write nothing to
// the host's log, their outcome is visible in `transfer_jobs`, `transfer_chunks`, `transfer_sessions`
// and `transfer_errors` only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::watcher {
class StatementCache;
}

namespace pelmar::transfer {

// The error of every transfer operation; `what()` is its display text.
class TransferError : public std::runtime_error {
  public:
    enum class Kind {
        message,
        io,
        database,
        transport_disconnected,
        chunk_checksum_mismatch,
        whole_file_checksum_mismatch,
        insufficient_disk_space,
    };

    static TransferError message(std::string text);
    // An operating-system error: "I/O error: <system message> (os error <code>)".
    static TransferError io(int error_code);
    // A condition without a system code, e.g. "failed to fill whole buffer".
    static TransferError io(std::string_view text);
    static TransferError database(const database::Error& error);
    static TransferError transport_disconnected(std::string_view text);
    static TransferError chunk_checksum_mismatch(std::uint64_t chunk_index);
    static TransferError whole_file_checksum_mismatch();
    static TransferError insufficient_disk_space(std::uint64_t available_bytes, std::uint64_t required_bytes);

    Kind kind() const noexcept { return m_kind; }
    // The system error code of an I/O error, else 0.
    int os_error() const noexcept { return m_os_error; }

  private:
    TransferError(Kind kind, const std::string& display, int os_error = 0);

    Kind m_kind;
    int m_os_error;
};

// The columns of one `transfer_jobs` row that a run reads.
struct TransferJobRecord {
    std::string source_path;
    std::string destination_path;
    std::string temp_path;
    std::uint64_t file_size = 0;
    std::string file_checksum;  // 64 lower-case hexadecimal digits of the whole file's BLAKE3
    std::string status;
    std::string collision_policy;  // "replace", "fail", or any other word for a collision-free name
    std::uint64_t max_parallel_chunks = 0;
    std::optional<std::uint64_t> speed_limit_bps;  // none or 0: no limit
    std::uint64_t retry_limit = 0;
    std::string peer_connection_id;
};

// A chunk that is not completed yet.
struct PendingChunk {
    std::uint64_t chunk_index = 0;
    std::uint64_t offset_bytes = 0;
    std::uint64_t size_bytes = 0;
    std::string checksum;  // 64 lower-case hexadecimal digits of the chunk's BLAKE3
};

// Upper bounds on what one job row can make the host spend. A row asking for more gets these.
inline constexpr std::uint64_t max_chunk_threads = 16;
// The largest piece of a chunk held in memory at once; a larger chunk is read, hashed and written in
// pieces of this size and checked when its last piece is in.
inline constexpr std::uint64_t max_chunk_buffer_bytes = 8ull * 1024 * 1024;

// A chunk source. One object serves all chunk threads of a run, so calls may come concurrently.
class Transport {
  public:
    virtual ~Transport() = default;
    // The word written into `transfer_sessions.transport_kind`.
    virtual std::string kind_name() const = 0;
    // The chunk's `size_bytes` bytes from `offset_bytes`. Throws `TransferError`.
    virtual std::string read_chunk(const PendingChunk& chunk) = 0;
    // The same bytes into `buffer`, which the caller keeps from chunk to chunk, so that a transport
    // that can fill it in place need not allocate and clear a new buffer for every chunk. Throws
    // `TransferError`.
    virtual void read_chunk_into(const PendingChunk& chunk, std::string& buffer) {
        buffer = read_chunk(chunk);
    }
    // Checks that the source can be reached again. Throws `TransferError`.
    virtual void reconnect() = 0;
};

// Reads chunks from a local file; keeps no handle open between calls.
class LocalTestTransport : public Transport {
  public:
    explicit LocalTestTransport(std::filesystem::path source_path) : m_source(std::move(source_path)) {}
    std::string kind_name() const override { return "local_test"; }
    std::string read_chunk(const PendingChunk& chunk) override;
    void read_chunk_into(const PendingChunk& chunk, std::string& buffer) override;
    void reconnect() override;

  private:
    std::filesystem::path m_source;
};

// Paces the chunk threads of one run to an average byte rate since the run started.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // `job_limit_bps`: the job's own limit; none or 0 means none.
    explicit RateLimiter(std::optional<std::uint64_t> job_limit_bps);

    // Counts `bytes` and sleeps until they are due under the smaller of the job limit and `override_bps`
    // (0 counts as none). With no limit at all it returns at once and counts nothing. The sleep holds the
    // limiter, so the other threads of the run wait behind it.
    void acquire(std::uint64_t bytes, std::optional<std::uint64_t> override_bps);

  private:
    std::optional<std::uint64_t> m_job_limit;
    std::mutex m_mutex;
    Clock::time_point m_start;
    std::uint64_t m_counted = 0;
};

// The index writes of one run's chunk threads. The threads take turns here instead of in SQLite's busy
// handler, which waits by sleeping whole milliseconds. A thread whose turn comes while others wait
// writes their steps too, in its own transaction: at small chunk sizes the commits, which run one at a
// time, set the pace, and one commit for several threads' steps costs about what one commit for one
// costs. Every step is still committed before `write` returns to the thread that asked for it.
class RunIndexWriter {
  public:
    using Step = std::function<void(watcher::StatementCache&)>;

    // Runs `step` on the writing thread's statements in one BEGIN IMMEDIATE transaction, alone or with
    // the steps other threads are waiting with, and returns once that transaction is committed. When a
    // shared transaction fails, every step in it is tried again in a transaction of its own, so each
    // thread gets exactly the error its own step meets (rethrown here) and no step is lost because
    // another failed.
    void write(watcher::StatementCache& statements, Step step);

    // Runs `action` while no other thread of the run writes, outside any shared transaction.
    void alone(const std::function<void()>& action);

    // Commits on `connection` no longer checkpoint the log themselves (the committing thread holds the
    // run's turn, and a checkpoint waits for the disk); they note its size here instead, and
    // `checkpoint_if_due`, called once the thread has left its turn, checkpoints when the run has added
    // enough to the log since its last checkpoint.
    void watch_log(database::Connection& connection);
    void checkpoint_if_due(database::Connection& connection);

  private:
    struct Request {
        Step step;
        bool done = false;
        std::exception_ptr error;
    };
    // Waits until no thread writes or `request` (when given) was written by another; true when the
    // caller now holds the turn.
    bool take_turn(std::unique_lock<std::mutex>& lock, Request* request);
    void end_turn(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_turn_ended;
    bool m_writing = false;
    std::vector<Request*> m_waiting;
    std::atomic<int> m_log_frames{0};
    int m_checkpointed_frames = 0;  // the log's size at the run's last checkpoint
};

// What the chunk threads of one run share.
struct RunState {
    std::mutex queue_mutex;
    std::deque<PendingChunk> queue;
    Transport* transport = nullptr;
    RateLimiter* limiter = nullptr;
    std::mutex error_mutex;
    std::optional<TransferError> error;  // the first error a chunk thread ended with
    RunIndexWriter index_writer;
    // Told of every chunk once it is recorded complete (none: nobody listens).
    std::function<void(const PendingChunk&)> chunk_completed;
};

// ---------------------------------------------------------------------------------------------------
// Workers and runs

// Starts a detached worker for the job unless one is running for it already.
void spawn_worker(const std::filesystem::path& database, const std::string& job_id);
// Worker body: runs the job, marks it failed when the run ends with an error, leaves the active set.
void run_worker(const std::filesystem::path& database, const std::string& job_id);
// The ids of the jobs that have a live worker in this process.
std::set<std::string> active_jobs();

// One run of a job (reruns included when the job is requeued meanwhile). Throws `TransferError`.
void run_job(const std::filesystem::path& database, const std::string& job_id);

// The chunk loop of one chunk thread. Throws `TransferError`.
void run_chunk_loop(const std::filesystem::path& database, const std::string& job_id,
                    const std::filesystem::path& temp_path, RunState& state, std::uint64_t retry_limit);

// `SELECT status FROM transfer_jobs WHERE id = ?`. Throws `database::Error`, also when there is no row.
std::string read_job_status(database::Connection& connection, const std::string& job_id);

// Records a finished chunk and adds it to the job's counters, once. Throws `database::Error`.
void complete_chunk(database::Connection& connection, const std::string& job_id, const PendingChunk& chunk);
// The same through statements a chunk thread keeps prepared.
void complete_chunk(watcher::StatementCache& statements, const std::string& job_id,
                    const PendingChunk& chunk);
// The same inside a transaction the caller holds.
void complete_chunk_unwrapped(watcher::StatementCache& statements, const std::string& job_id,
                              const PendingChunk& chunk);

// Whether a job may go on according to the roots that contain its source or destination.
struct RootGate {
    bool open = true;
    std::string reason;                      // "root_wifi_required" or "root_metered_blocked" when closed
    std::optional<std::uint64_t> limit_bps;  // the smallest limit of the containing roots
};

// Walks every enabled root with settings, longest path first. Throws `database::Error`.
RootGate root_gate(database::Connection& connection, std::string_view source_path,
                   std::string_view destination_path);
// The same through a chunk thread's kept statements.
RootGate root_gate(watcher::StatementCache& statements, std::string_view source_path,
                   std::string_view destination_path);

// The smaller of two limits, 0 counting as none.
std::optional<std::uint64_t> smaller_limit(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

// ---------------------------------------------------------------------------------------------------
// Completion, failure, recovery

// Checks the finished temp file and moves it into place; does nothing while chunks are undone.
// `temp_checksum`, when given, is the checksum of the temp file as it stands, read while the last
// chunks were still moving.
void verify_and_complete(const std::filesystem::path& database, const std::string& job_id,
                         const TransferJobRecord& job, const std::optional<std::string>& temp_checksum = {});
// Records the job completed at `final_path` and ends its connected sessions. Throws `TransferError`.
void record_completed(database::Connection& connection, const std::string& job_id,
                      const std::string& final_path);
// Deletes the job's temp file (only inside a root) and marks its completed chunks to be fetched again.
// Failures are ignored: the job keeps what is still on disk.
void discard_temp_file(database::Connection& connection, const std::string& job_id);
// A run that ended between moving the finished file into place and recording it left no temp file
// and the destination holding the job's checksum: the job is recorded completed and true returned.
bool complete_if_already_placed(const std::filesystem::path& database, const std::string& job_id,
                                const TransferJobRecord& job);
// Marks the job failed with the error's text, unless it is paused or canceled by now. A failed job's
// temp file is deleted (so a full disk does not stay full) and its chunks are marked to be fetched
// again, should the job ever be queued anew.
void fail_job(const std::filesystem::path& database, const std::string& job_id, const TransferError& error);

// Requeues interrupted jobs and starts a worker for every queued one; returns how many are queued.
std::size_t recover_transfers(const std::filesystem::path& database);
// Pauses queued and running jobs for the host; returns how many.
std::size_t pause_for_host(const std::filesystem::path& database);
// Requeues the jobs the host paused and recovers; returns the recovery's count.
std::size_t resume_after_host_pause(const std::filesystem::path& database);

// The path the finished file goes to under the collision policy; writes a collision-free name into the
// job row before it is used. Throws `TransferError`.
std::string resolve_destination(database::Connection& connection, const std::string& job_id,
                                const std::string& destination_path, std::string_view collision_policy);
// "stem (n).ext" in the same folder for the first n in 1..10000 whose name is free.
std::string collision_free_name(const std::string& path);

// Moves the temp file to the destination. With `replace` an existing file is replaced (keeping its
// permission bits); without it, a file that is there by then is never replaced: the move fails with
// the "file exists" error. The destination's folder is not created.
void move_into_place(const std::string& temp_path, const std::string& destination_path, bool replace);
// Up to 6 tries, retrying only while the destination is busy or access is denied.
void move_with_retry(const std::string& temp_path, const std::string& destination_path, bool replace);

// BLAKE3 of the whole file as 64 lower-case hexadecimal digits. Throws `TransferError` (I/O).
std::string file_checksum(const std::filesystem::path& path);

// The path, made absolute-normal (".", ".." and repeated separators resolved), when it lies strictly
// inside one of the registered roots with no symbolic link between the root and it; otherwise throws
// `TransferError` with a message that names `what` ("destination", "temporary file").
std::string contained_path(database::Connection& connection, const std::string& path, std::string_view what);

}  // namespace pelmar::transfer
