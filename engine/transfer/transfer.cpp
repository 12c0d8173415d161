// Workers, job runs, the chunk loop with its policy and root gate, the rate limiter and chunk records.
#include "engine/transfer/transfer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/index/network_policy.h"
#include "engine/support/paths.h"
#include "engine/index/root_config.h"
#include "engine/index/statement_cache.h"
#include "engine/transfer/transfer_internal.h"
#include "engine/index/typed_row.h"
#include "engine/support/uuid.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Errors

TransferError::TransferError(Kind kind, const std::string& display, int os_error)
    : std::runtime_error(display), m_kind(kind), m_os_error(os_error) {}

TransferError TransferError::message(std::string text) {
    return TransferError(Kind::message, text);
}

TransferError TransferError::io(int error_code) {
    return TransferError(Kind::io,
                         "I/O error: " + std::string(std::strerror(error_code)) + " (os error " +
                             std::to_string(error_code) + ")",
                         error_code);
}

TransferError TransferError::io(std::string_view text) {
    return TransferError(Kind::io, "I/O error: " + std::string(text));
}

TransferError TransferError::database(const database::Error& error) {
    return TransferError(Kind::database, "database error: " + std::string(error.what()));
}

TransferError TransferError::transport_disconnected(std::string_view text) {
    return TransferError(Kind::transport_disconnected, "transport disconnected: " + std::string(text));
}

TransferError TransferError::chunk_checksum_mismatch(std::uint64_t chunk_index) {
    return TransferError(Kind::chunk_checksum_mismatch,
                         "checksum mismatch for chunk " + std::to_string(chunk_index));
}

TransferError TransferError::whole_file_checksum_mismatch() {
    return TransferError(Kind::whole_file_checksum_mismatch, "whole-file checksum mismatch");
}

TransferError TransferError::insufficient_disk_space(std::uint64_t available_bytes,
                                                     std::uint64_t required_bytes) {
    return TransferError(Kind::insufficient_disk_space,
                         "insufficient disk space: " + std::to_string(available_bytes) +
                             " bytes available, " + std::to_string(required_bytes) + " bytes required");
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Small helpers

// Pages added to the log between two checkpoints of a run: what SQLite's own automatic checkpoint
// allows.
constexpr int checkpoint_frames = 1000;

std::int64_t stored(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

void write_all_at(int fd, const std::string& data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TransferError::io(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Opens the temp file (creating it when missing, never truncating) and gives it `size` bytes. With
// `only_when_different`, a file that already has that length is left untouched.
void prepare_temp_file(const std::string& path, int access, std::uint64_t size, bool only_when_different) {
    const UniqueFd fd(::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        throw TransferError::io(errno);
    }
    if (only_when_different) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) {
            throw TransferError::io(errno);
        }
        if (static_cast<std::uint64_t>(info.st_size) == size) {
            return;
        }
    }
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw TransferError::io(EFBIG);
    }
    // The whole file is reserved before a byte is written: downloads that together do not fit fail at
    // once, one by one, instead of all filling the disk and failing late with full-size temp files.
    struct stat info {};
    struct statvfs space {};
    if (::fstat(fd.get(), &info) == 0 && ::fstatvfs(fd.get(), &space) == 0) {
        const std::uint64_t held = static_cast<std::uint64_t>(info.st_blocks) * 512;
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        if (size > held && size - held > free_bytes) {
            throw TransferError::io(ENOSPC);
        }
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        throw TransferError::io(errno);
    }
    if (size > 0) {
        const int reserved = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
        if (reserved == ENOSPC || reserved == EDQUOT) {
            throw TransferError::io(reserved);
        }
        // Other failures (a file system that cannot reserve) leave the file as ftruncate made it.
    }
}

TransferJobRecord load_job(database::Connection& connection, const std::string& job_id) {
    static const database::TypedColumns& columns = *new database::TypedColumns{
        "source_path",     "destination_path", "temp_path",         "file_size",
        "file_checksum",   "status",           "collision_policy",  "max_parallel_chunks",
        "speed_limit_bps", "retry_limit",      "peer_connection_id"};
    return with_database([&] {
        auto query =
            connection.prepare("SELECT " + columns.select_list() + " FROM transfer_jobs WHERE id = ?1");
        query.bind(1, job_id);
        if (!query.step()) {
            throw TransferError::message("transfer job was not found");
        }
        TransferJobRecord job;
        job.source_path = columns.text(query, 0);
        job.destination_path = columns.text(query, 1);
        job.temp_path = columns.text(query, 2);
        job.file_size = columns.integer<std::uint64_t>(query, 3);
        job.file_checksum = columns.text(query, 4);
        job.status = columns.text(query, 5);
        job.collision_policy = columns.text(query, 6);
        job.max_parallel_chunks = columns.integer<std::uint64_t>(query, 7);
        job.speed_limit_bps = columns.optional_integer<std::uint64_t>(query, 8);
        job.retry_limit = columns.integer<std::uint64_t>(query, 9);
        job.peer_connection_id = columns.text(query, 10);
        return job;
    });
}

std::vector<PendingChunk> read_pending_chunks(database::Connection& connection, const std::string& job_id) {
    static const database::TypedColumns& columns =
        *new database::TypedColumns{"chunk_index", "offset_bytes", "size_bytes", "checksum"};
    return with_database([&] {
        auto query = connection.prepare("SELECT " + columns.select_list() +
                                        " FROM transfer_chunks WHERE job_id = ?1 AND status != 'completed'"
                                        " ORDER BY chunk_index");
        query.bind(1, job_id);
        std::vector<PendingChunk> chunks;
        while (query.step()) {
            chunks.push_back({columns.integer<std::uint64_t>(query, 0),
                              columns.integer<std::uint64_t>(query, 1),
                              columns.integer<std::uint64_t>(query, 2), columns.text(query, 3)});
        }
        return chunks;
    });
}

// Marks the job running and opens its session; returns the session id.
std::string start_run(database::Connection& connection, const std::string& job_id,
                      const TransferJobRecord& job, std::string_view transport_kind) {
    return with_database([&] {
        const auto now = database::now_ms();
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'transferring', started_at_ms = COALESCE(started_at_ms, "
                "?2),"
                " updated_at_ms = ?2, last_error = NULL WHERE id = ?1")
            .bind(1, job_id)
            .bind(2, now)
            .run();
        std::string session_id = uuid::new_v4();
        connection
            .prepare(
                "INSERT INTO transfer_sessions(id, job_id, peer_connection_id, transport_kind, status,"
                " resume_token, connected_at_ms, created_at_ms, updated_at_ms)"
                " VALUES (?1, ?2, ?3, ?4, 'connected', ?5, ?6, ?6, ?6)")
            .bind(1, session_id)
            .bind(2, job_id)
            .bind(3, job.peer_connection_id)
            .bind(4, transport_kind)
            .bind(5, uuid::new_v4())
            .bind(6, database::now_ms())
            .run();
        return session_id;
    });
}

void end_session(const fs::path& database, const std::string& session_id, const std::string& status) {
    with_database([&] {
        auto connection = database::open_index(database);
        const auto now = database::now_ms();
        connection
            .prepare(
                "UPDATE transfer_sessions SET status = ?2, disconnected_at_ms = ?3, updated_at_ms = ?3 WHERE "
                "id = ?1")
            .bind(1, session_id)
            .bind(2, status)
            .bind(3, now)
            .run();
    });
}

void run_chunk_thread(const fs::path& database, const std::string& job_id, const fs::path& temp_path,
                      RunState& state, std::uint64_t retry_limit) {
    try {
        run_chunk_loop(database, job_id, temp_path, state, retry_limit);
    } catch (const TransferError& error) {
        const std::lock_guard lock(state.error_mutex);
        if (!state.error) {
            state.error = error;
        }
    } catch (...) {
        // A thread that ends abnormally is ignored: its chunks stay undone, so the run cannot complete.
    }
}

// Hashes the temp file from its start while the run's later chunks are still moving, on the worker
// thread that otherwise only waits for them, so that the whole-file check at the end has little or
// nothing left to read. It reads only chunks recorded complete, which are never written again;
// anything it could not read leaves the check to read the whole file as before.
class PrefixHasher {
  public:
    PrefixHasher(const std::string& temp_path, std::uint64_t file_size,
                 const std::vector<PendingChunk>& pending)
        : m_fd(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), m_file_size(file_size) {
        // Chunks tile the file, so the stretches that no pending chunk covers were completed by an
        // earlier run.
        std::uint64_t at = 0;
        for (const auto& chunk : pending) {
            if (chunk.offset_bytes > at) {
                m_completed[at] = chunk.offset_bytes;
            }
            at = std::max(at, chunk.offset_bytes + chunk.size_bytes);
        }
        if (at < file_size) {
            m_completed[at] = file_size;
        }
    }
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // From the chunk threads.
    void completed(const PendingChunk& chunk) {
        {
            const std::lock_guard lock(m_mutex);
            m_completed[chunk.offset_bytes] = chunk.offset_bytes + chunk.size_bytes;
        }
        m_changed.notify_one();
    }
    void no_more() {
        {
            const std::lock_guard lock(m_mutex);
            m_no_more = true;
        }
        m_changed.notify_one();
    }

    // Hashes completed stretches in file order until `no_more` and nothing hashable is left.
    void hash() noexcept {
        if (!m_fd) {
            return;
        }
        try {
            std::vector<char> buffer(max_read);
            for (;;) {
                std::uint64_t end = 0;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_no_more || m_completed.contains(m_hashed); });
                    const auto next = m_completed.find(m_hashed);
                    if (next == m_completed.end()) {
                        return;
                    }
                    end = next->second;
                    m_completed.erase(next);
                }
                while (m_hashed < end) {
                    const auto want =
                        static_cast<std::size_t>(std::min<std::uint64_t>(end - m_hashed, max_read));
                    const ssize_t got =
                        ::pread(m_fd.get(), buffer.data(), want, static_cast<off_t>(m_hashed));
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got <= 0) {
                        m_failed = true;
                        return;
                    }
                    m_hasher.update(buffer.data(), static_cast<std::size_t>(got));
                    m_hashed += static_cast<std::uint64_t>(got);
                }
            }
        } catch (const std::exception&) {
            m_failed = true;
        }
    }

    // The checksum of the whole temp file once `hash` has read every byte of it.
    std::optional<std::string> checksum() {
        if (!m_fd || m_failed || m_hashed != m_file_size) {
            return std::nullopt;
        }
        return blake3::to_hex(m_hasher.finalize());
    }

  private:
    static constexpr std::size_t max_read = 1 << 20;
    UniqueFd m_fd;
    std::uint64_t m_file_size;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, std::uint64_t> m_completed;  // start -> end of completed stretches not hashed yet
    bool m_no_more = false;
    std::uint64_t m_hashed = 0;
    bool m_failed = false;
    blake3::Hasher m_hasher;
};

// Starts the chunk threads of a run and waits for all of them, hashing the finished beginning of the
// file meanwhile when `prefix` is given.
void run_chunk_threads(const fs::path& database, const std::string& job_id, const TransferJobRecord& job,
                       RunState& state, PrefixHasher* prefix) {
    const auto count = std::min(job.max_parallel_chunks, max_chunk_threads);
    std::atomic<std::uint64_t> running{count};
    const auto thread_ended = [&](std::uint64_t threads) {
        if (running.fetch_sub(threads) == threads && prefix) {
            prefix->no_more();
        }
    };
    const auto body = [&](fs::path temp_path) {
        run_chunk_thread(database, job_id, temp_path, state, job.retry_limit);
        thread_ended(1);
    };
    std::vector<std::thread> threads;
    std::optional<TransferError> start_error;
    for (std::uint64_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body, fs::path(job.temp_path));
        } catch (const std::system_error& error) {
            start_error = TransferError::io(error.code().value());
            thread_ended(count - i);
            break;
        }
    }
    if (count == 0 && prefix) {
        prefix->no_more();  // no thread will say so
    }
    if (prefix) {
        prefix->hash();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (start_error && threads.empty()) {
        throw *start_error;
    }
}

// ---------------------------------------------------------------------------------------------------
// One attempt at one chunk

void sleep_ms(std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::int64_t retry_backoff_ms(std::uint64_t attempt) {
    const auto exponent = std::min<std::uint64_t>(attempt - 1, 5);
    return std::min<std::int64_t>(100ll << exponent, 3000);
}

// Reads, checks and writes one chunk. Returns the attempt's error (a failed read or a checksum that
// does not match); an error writing the temp file is thrown and ends the thread. A chunk that fits in
// one buffer is written only once it has been checked; a larger one is written piece by piece as it
// is read and checked at the end, so that a mismatch leaves the chunk undone for a later attempt.
std::optional<TransferError> attempt_chunk(const PendingChunk& chunk, RunState& state,
                                           std::optional<std::uint64_t> override_limit, int temp_fd,
                                           std::string& buffer) {
    const bool in_pieces = chunk.size_bytes > max_chunk_buffer_bytes;
    blake3::Hasher hasher;
    std::uint64_t done = 0;
    do {  // a chunk of 0 bytes is one empty piece
        PendingChunk piece = chunk;
        piece.offset_bytes = chunk.offset_bytes + done;
        piece.size_bytes = std::min(chunk.size_bytes - done, max_chunk_buffer_bytes);
        try {
            state.transport->read_chunk_into(piece, buffer);
        } catch (const TransferError& error) {
            return error;
        }
        if (buffer.size() != piece.size_bytes) {
            return TransferError::chunk_checksum_mismatch(chunk.chunk_index);
        }
        hasher.update(buffer);
        if (in_pieces) {
            state.limiter->acquire(buffer.size(), override_limit);
            write_all_at(temp_fd, buffer, piece.offset_bytes);
        }
        done += piece.size_bytes;
    } while (done < chunk.size_bytes);
    if (blake3::to_hex(hasher.finalize()) != chunk.checksum) {
        return TransferError::chunk_checksum_mismatch(chunk.chunk_index);
    }
    if (!in_pieces) {  // one piece: the buffer holds the whole chunk
        state.limiter->acquire(buffer.size(), override_limit);
        write_all_at(temp_fd, buffer, chunk.offset_bytes);
    }
    return std::nullopt;
}

void record_failed_attempt(database::Connection& connection, const std::string& job_id,
                           const PendingChunk& chunk, const TransferError& error, bool retryable) {
    with_database([&] {
        record_transfer_error(connection, job_id, stored(chunk.chunk_index), "chunk_retry", error.what(),
                              retryable);
        connection
            .prepare(
                "UPDATE transfer_chunks SET status = 'retry', last_error = ?3 WHERE job_id = ?1 AND "
                "chunk_index = ?2")
            .bind(1, job_id)
            .bind(2, stored(chunk.chunk_index))
            .bind(3, error.what())
            .run();
    });
}

struct ActiveJobs {
    std::mutex mutex;
    std::set<std::string> ids;
};

ActiveJobs& active_job_set() {
    static auto* jobs = new ActiveJobs();  // never destroyed: transfer threads may outlive it
    return *jobs;
}

}  // namespace

void record_transfer_error(database::Connection& connection, const std::string& job_id,
                           std::optional<std::int64_t> chunk_index, std::string_view error_code,
                           std::string_view message, bool retryable) {
    connection
        .prepare(
            "INSERT INTO transfer_errors(job_id, chunk_index, error_code, message, retryable, "
            "created_at_ms)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, job_id)
        .bind(2, chunk_index)
        .bind(3, error_code)
        .bind(4, message)
        .bind(5, retryable)
        .bind(6, database::now_ms())
        .run();
}

// ---------------------------------------------------------------------------------------------------
// Workers

void spawn_worker(const fs::path& database, const std::string& job_id) {
    auto& jobs = active_job_set();
    {
        const std::lock_guard lock(jobs.mutex);
        if (!jobs.ids.insert(job_id).second) {
            return;
        }
    }
    try {
        std::thread(run_worker, database, job_id).detach();
    } catch (...) {
        const std::lock_guard lock(jobs.mutex);
        jobs.ids.erase(job_id);
        throw;
    }
}

void run_worker(const fs::path& database, const std::string& job_id) {
    // Nothing may escape a detached thread: an uncaught exception would end the whole host.
    try {
        try {
            run_job(database, job_id);
        } catch (const TransferError& error) {
            fail_job(database, job_id, error);
        } catch (const std::exception& error) {
            fail_job(database, job_id, TransferError::message(error.what()));
        }
    } catch (...) {
        // The failure of recording the failure has nowhere to go.
    }
    auto& jobs = active_job_set();
    const std::lock_guard lock(jobs.mutex);
    jobs.ids.erase(job_id);
}

std::set<std::string> active_jobs() {
    auto& jobs = active_job_set();
    const std::lock_guard lock(jobs.mutex);
    return jobs.ids;
}

// ---------------------------------------------------------------------------------------------------
// Job run

void run_job(const fs::path& database, const std::string& job_id) {
    for (;;) {
        TransferJobRecord job;
        std::string session_id;
        std::vector<PendingChunk> pending;
        {
            auto connection = with_database([&] { return database::open_index(database); });
            job = load_job(connection, job_id);
            if (job.status == "canceled" || job.status == "completed") {
                return;
            }
            // The row names the files the host writes, moves and deletes: they must lie in a root.
            job.temp_path = contained_path(connection, job.temp_path, "temporary file");
            job.destination_path = contained_path(connection, job.destination_path, "destination");
            session_id = start_run(connection, job_id, job, LocalTestTransport(job.source_path).kind_name());
            pending = read_pending_chunks(connection, job_id);
        }

        if (pending.empty()) {
            if (complete_if_already_placed(database, job_id, job)) {
                return;
            }
            prepare_temp_file(job.temp_path, O_WRONLY, job.file_size, false);
            verify_and_complete(database, job_id, job);
            return;
        }
        prepare_temp_file(job.temp_path, O_RDWR, job.file_size, true);

        LocalTestTransport transport(job.source_path);
        RateLimiter limiter(job.speed_limit_bps);
        RunState state;
        state.queue.assign(pending.begin(), pending.end());
        state.transport = &transport;
        state.limiter = &limiter;
        PrefixHasher prefix(job.temp_path, job.file_size, pending);
        state.chunk_completed = [&prefix](const PendingChunk& chunk) { prefix.completed(chunk); };
        run_chunk_threads(database, job_id, job, state, &prefix);
        const std::optional<std::string> temp_checksum = prefix.checksum();
        {
            const std::lock_guard lock(state.error_mutex);
            if (state.error) {
                throw *state.error;
            }
        }

        const auto status = with_database([&] {
            auto connection = database::open_index(database);
            return read_job_status(connection, job_id);
        });
        if (status == "paused" || status == "canceled") {
            end_session(database, session_id, status);
            if (status == "canceled") {
                ::unlink(job.temp_path.c_str());
            }
            return;
        }
        if (status == "queued") {
            continue;  // requeued while running: run it again in this worker
        }
        verify_and_complete(database, job_id, job, temp_checksum);
        return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Index writes of a run

namespace {

void run_in_transaction(watcher::StatementCache& statements, const RunIndexWriter::Step& step) {
    database::Transaction transaction(statements.connection());
    step(statements);
    transaction.commit();
}

}  // namespace

bool RunIndexWriter::take_turn(std::unique_lock<std::mutex>& lock, Request* request) {
    m_turn_ended.wait(lock, [&] { return !m_writing || (request && request->done); });
    if (request && request->done) {
        return false;
    }
    m_writing = true;
    return true;
}

void RunIndexWriter::end_turn(std::unique_lock<std::mutex>& lock) {
    m_writing = false;
    lock.unlock();
    m_turn_ended.notify_all();
}

void RunIndexWriter::write(watcher::StatementCache& statements, Step step) {
    Request mine;
    mine.step = std::move(step);
    std::unique_lock lock(m_mutex);
    m_waiting.push_back(&mine);
    if (take_turn(lock, &mine)) {
        std::vector<Request*> batch;
        batch.swap(m_waiting);
        lock.unlock();
        bool together = false;
        if (batch.size() > 1) {
            try {
                database::Transaction transaction(statements.connection());
                for (auto* request : batch) {
                    request->step(statements);
                }
                transaction.commit();
                together = true;
            } catch (...) {
                // Rolled back: each step is tried on its own below.
            }
        }
        if (!together) {
            for (auto* request : batch) {
                try {
                    run_in_transaction(statements, request->step);
                } catch (...) {
                    request->error = std::current_exception();
                }
            }
        }
        lock.lock();
        for (auto* request : batch) {
            request->done = true;
        }
        end_turn(lock);
    }
    // Written by this thread or, in its own turn, by another one.
    if (mine.error) {
        std::rethrow_exception(mine.error);
    }
}

void RunIndexWriter::watch_log(database::Connection& connection) {
    ::sqlite3_wal_hook(
        connection.handle(),
        [](void* writer, sqlite3*, const char*, int frames) {
            static_cast<RunIndexWriter*>(writer)->m_log_frames.store(frames);
            return SQLITE_OK;
        },
        this);
}

void RunIndexWriter::checkpoint_if_due(database::Connection& connection) {
    {
        const std::lock_guard lock(m_mutex);
        const int frames = m_log_frames.load();
        if (frames < m_checkpointed_frames) {
            m_checkpointed_frames = 0;  // the log started over
        }
        if (frames - m_checkpointed_frames < checkpoint_frames) {
            return;
        }
        m_checkpointed_frames = frames;
    }
    // Passive: it copies what no reader still needs and never waits for one; a checkpoint already
    // running on another connection makes it return at once.
    ::sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void RunIndexWriter::alone(const std::function<void()>& action) {
    std::unique_lock lock(m_mutex);
    take_turn(lock, nullptr);
    lock.unlock();
    struct EndTurn {
        RunIndexWriter& writer;
        std::unique_lock<std::mutex>& lock;
        ~EndTurn() {
            lock.lock();
            writer.end_turn(lock);
        }
    } end_turn_when_done{*this, lock};
    action();
}

// ---------------------------------------------------------------------------------------------------
// Chunk loop

namespace {

// A read transaction on a chunk thread's connection, ended by `end` or, on an error, when destroyed.
class ReadTransaction {
  public:
    explicit ReadTransaction(watcher::StatementCache& statements) : m_statements(statements) {
        with_database([&] { m_statements("BEGIN")->run(); });
        m_open = true;
    }
    ~ReadTransaction() {
        try {
            end();
        } catch (...) {
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    void end() {
        if (!m_open) {
            return;
        }
        m_open = false;
        with_database([&] {
            try {
                m_statements("COMMIT")->run();
            } catch (const database::Error&) {
                // Nothing was written; what matters is that no transaction stays open.
                m_statements.connection().exec("ROLLBACK");
            }
        });
    }

  private:
    watcher::StatementCache& m_statements;
    bool m_open = false;
};

}  // namespace

void run_chunk_loop(const fs::path& database, const std::string& job_id, const fs::path& temp_path,
                    RunState& state, std::uint64_t retry_limit) {
    const UniqueFd temp(::open(temp_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!temp) {
        throw TransferError::io(errno);
    }
    // One connection, its statements prepared once, serves every chunk of this thread: opening the index
    // parses the whole schema, which took longer than moving a small chunk.
    auto connection = with_database([&] { return database::open_index(database); });
    state.index_writer.watch_log(connection);
    watcher::StatementCache statements(connection);
    // A chunk that is written is recorded complete together with this thread's next index write (the
    // next chunk's attempt mark, a job status change or the thread's end) instead of in a transaction of
    // its own: at small chunk sizes the serial commits, not the data, set the pace. The data is in the
    // temp file before the record, so a crash in between leaves the chunk undone and it is moved again;
    // it is never recorded ahead of its data.
    std::optional<PendingChunk> written;
    std::string buffer;  // every chunk of this thread is read into it
    const auto written_recorded = [&] {
        if (written) {
            const PendingChunk chunk = std::move(*written);
            written.reset();
            if (state.chunk_completed) {
                state.chunk_completed(chunk);
            }
        }
    };
    // Writes `step` (none: only the written chunk) with the written chunk's record in one transaction,
    // possibly on another chunk thread's connection: the step uses the statements it is given, and may
    // refer to this thread's locals because this thread waits until it is committed.
    const auto write_with_written = [&](const RunIndexWriter::Step& step) {
        with_database([&] {
            state.index_writer.write(statements, [&](watcher::StatementCache& writer) {
                if (written) {
                    complete_chunk_unwrapped(writer, job_id, *written);
                }
                if (step) {
                    step(writer);
                }
            });
        });
        written_recorded();
        state.index_writer.checkpoint_if_due(connection);
    };
    const auto flush_written = [&] {
        if (written) {
            write_with_written({});
        }
    };
    const auto set_job_status = [&](std::string_view sql, std::string_view value) {
        write_with_written([&](watcher::StatementCache& writer) {
            auto update = writer(sql);
            update->bind(1, job_id).bind(2, database::now_ms());
            if (!value.empty()) {
                update->bind(3, value);
            }
            update->run();
        });
    };
    const auto set_chunk = [&](std::string_view sql, const PendingChunk& chunk, std::string_view error) {
        write_with_written([&](watcher::StatementCache& writer) {
            auto update = writer(sql);
            update->bind(1, job_id).bind(2, stored(chunk.chunk_index));
            if (!error.empty()) {
                update->bind(3, error);
            }
            update->run();
        });
    };
    // When the thread ends on an error, a chunk already written is still recorded if the index allows
    // it; if not, it stays undone and is moved again.
    struct RecordWrittenOnError {
        const decltype(flush_written)& flush;
        ~RecordWrittenOnError() {
            try {
                flush();
            } catch (...) {
            }
        }
    } record_on_error{flush_written};
    for (;;) {
        PendingChunk chunk;
        {
            const std::lock_guard lock(state.queue_mutex);
            if (state.queue.empty()) {
                flush_written();
                return;
            }
            chunk = std::move(state.queue.front());
            state.queue.pop_front();
        }

        // The job's row, the policy and the root gate are read in one read transaction: one snapshot
        // of the index, and one round of the log's read locks per chunk instead of one per statement.
        ReadTransaction snapshot(statements);
        std::string status, direction, source_path, destination_path;
        with_database([&] {
            auto query = statements(
                "SELECT status, direction, source_path, destination_path FROM transfer_jobs WHERE id = ?1");
            query->bind(1, job_id);
            if (!query->step()) {
                throw root_config::NoRowsError();
            }
            status = query->text(0);
            direction = query->text(1);
            source_path = query->text(2);
            destination_path = query->text(3);
        });
        if (status != "transferring") {
            snapshot.end();
            flush_written();
            return;  // paused, canceled or requeued meanwhile: the chunk stays as it is
        }

        network_policy::PolicyDecision decision;
        RootGate gate;
        try {
            decision = network_policy::evaluate(statements, direction, database::now_ms());
        } catch (const std::exception& error) {
            throw TransferError::message(error.what());
        }
        try {
            gate = root_gate(statements, source_path, destination_path);
        } catch (const std::exception& error) {
            throw TransferError::message(error.what());
        }
        snapshot.end();
        if (!decision.allowed || !gate.open) {
            {
                const std::lock_guard lock(state.queue_mutex);
                state.queue.push_front(std::move(chunk));
            }
            set_job_status(
                "UPDATE transfer_jobs SET status = 'paused', last_error = ?3, updated_at_ms = ?2 WHERE id = "
                "?1",
                !decision.allowed ? std::string("background_host_pause") : gate.reason);
            return;
        }
        const auto override_limit = smaller_limit(decision.limit_bps, gate.limit_bps);

        std::optional<TransferError> last_error;
        for (std::uint64_t attempt = 1; attempt <= retry_limit; ++attempt) {
            set_chunk(
                "UPDATE transfer_chunks SET status = 'transferring', attempts = attempts + 1"
                " WHERE job_id = ?1 AND chunk_index = ?2",
                chunk, {});
            auto error = attempt_chunk(chunk, state, override_limit, temp.get(), buffer);
            if (!error) {
                written = chunk;
                last_error.reset();
                break;
            }
            if (error->kind() == TransferError::Kind::transport_disconnected) {
                set_job_status(
                    "UPDATE transfer_jobs SET status = 'waiting_network', updated_at_ms = ?2 WHERE id = ?1",
                    {});
            }
            last_error = std::move(error);
            const bool retryable = attempt < retry_limit;
            if (retryable) {
                bool reconnected = false;
                try {
                    state.transport->reconnect();
                    reconnected = true;
                } catch (const TransferError&) {
                }
                if (reconnected) {
                    set_job_status(
                        "UPDATE transfer_jobs SET status = 'transferring', updated_at_ms = ?2"
                        " WHERE id = ?1 AND status = 'waiting_network'",
                        {});
                }
            }
            state.index_writer.alone(
                [&] { record_failed_attempt(connection, job_id, chunk, *last_error, retryable); });
            state.index_writer.checkpoint_if_due(connection);
            sleep_ms(retry_backoff_ms(attempt));
        }
        if (last_error) {
            set_chunk(
                "UPDATE transfer_chunks SET status = 'failed', last_error = ?3 WHERE job_id = ?1 AND "
                "chunk_index = ?2",
                chunk, last_error->what());
            throw *last_error;
        }
    }
}

std::string read_job_status(database::Connection& connection, const std::string& job_id) {
    auto query = connection.prepare("SELECT status FROM transfer_jobs WHERE id = ?1");
    query.bind(1, job_id);
    if (!query.step()) {
        throw root_config::NoRowsError();
    }
    return query.text(0);
}

void complete_chunk(database::Connection& connection, const std::string& job_id, const PendingChunk& chunk) {
    watcher::StatementCache statements(connection);
    complete_chunk(statements, job_id, chunk);
}

void complete_chunk(watcher::StatementCache& statements, const std::string& job_id,
                    const PendingChunk& chunk) {
    database::Transaction transaction(statements.connection());
    complete_chunk_unwrapped(statements, job_id, chunk);
    transaction.commit();
}

void complete_chunk_unwrapped(watcher::StatementCache& statements, const std::string& job_id,
                              const PendingChunk& chunk) {
    const auto index = stored(chunk.chunk_index);
    {
        auto update = statements(
            "UPDATE transfer_chunks SET status = 'completed', completed_at_ms = ?3, last_error = NULL"
            " WHERE job_id = ?1 AND chunk_index = ?2 AND status != 'completed'");
        update->bind(1, job_id).bind(2, index).bind(3, database::now_ms()).run();
    }
    if (statements.connection().changes() == 0) {
        return;  // recorded before: the job's counters already hold it
    }
    {
        auto update = statements(
            "UPDATE transfer_jobs SET completed_chunks = completed_chunks + 1,"
            " transferred_bytes = transferred_bytes + ?2, updated_at_ms = ?3 WHERE id = ?1");
        update->bind(1, job_id).bind(2, stored(chunk.size_bytes)).bind(3, database::now_ms()).run();
    }
    {
        auto update = statements(
            "UPDATE transfer_sessions SET last_acknowledged_chunk = ?2, updated_at_ms = ?3 WHERE id ="
            " (SELECT id FROM transfer_sessions WHERE job_id = ?1 ORDER BY created_at_ms DESC LIMIT 1)");
        update->bind(1, job_id).bind(2, index).bind(3, database::now_ms()).run();
    }
}

// ---------------------------------------------------------------------------------------------------
// Root gate and limits

std::optional<std::uint64_t> smaller_limit(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    const std::uint64_t x = a.value_or(0);
    const std::uint64_t y = b.value_or(0);
    if (x == 0 || y == 0) {
        return x + y == 0 ? std::nullopt : std::optional<std::uint64_t>(x == 0 ? y : x);
    }
    return std::min(x, y);
}

namespace {

template <class Source>
RootGate root_gate_from(Source& source, std::string_view source_path, std::string_view destination_path) {
    root_config::NetworkState network{"unknown", false};
    try {
        network = root_config::read_network_state(source);
    } catch (const root_config::NoRowsError&) {
    }
    RootGate gate;
    for (const auto& root : root_config::list_root_transfer_settings(source)) {
        if (!paths::starts_with_components(source_path, root.root_path) &&
            !paths::starts_with_components(destination_path, root.root_path)) {
            continue;
        }
        if (root.wifi_only && network.network_type != "wifi") {
            return {false, "root_wifi_required", std::nullopt};
        }
        if (network.metered && !root.allow_metered) {
            return {false, "root_metered_blocked", std::nullopt};
        }
        gate.limit_bps = smaller_limit(gate.limit_bps, root.speed_limit_bps);
    }
    return gate;
}

}  // namespace

RootGate root_gate(database::Connection& connection, std::string_view source_path,
                   std::string_view destination_path) {
    return root_gate_from(connection, source_path, destination_path);
}

RootGate root_gate(watcher::StatementCache& statements, std::string_view source_path,
                   std::string_view destination_path) {
    return root_gate_from(statements, source_path, destination_path);
}

// ---------------------------------------------------------------------------------------------------
// Rate limiter

RateLimiter::RateLimiter(std::optional<std::uint64_t> job_limit_bps)
    : m_job_limit(smaller_limit(job_limit_bps, std::nullopt)), m_start(Clock::now()) {}

void RateLimiter::acquire(std::uint64_t bytes, std::optional<std::uint64_t> override_bps) {
    const auto limit = smaller_limit(m_job_limit, override_bps);
    if (!limit) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_counted += bytes;
    const double due_seconds = static_cast<double>(m_counted) / static_cast<double>(*limit);
    // A due time past what the clock can hold is as good as never; cap it instead of overflowing.
    const double due_ns = std::min(std::round(due_seconds * 1e9), 9.0e18);
    const auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(due_ns));
    const auto elapsed = Clock::now() - m_start;
    if (due > elapsed) {
        std::this_thread::sleep_for(due - elapsed);
    }
}

}  // namespace pelmar::transfer
