// Completion (whole-file check, final name, move into place), failure records, recovery, the host's
// pause and resume, and the local transport.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/support/durable_file.h"
#include "engine/index/root_config.h"
#include "engine/transfer/transfer.h"
#include "engine/transfer/transfer_internal.h"
#include "engine/support/utf8.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

namespace {

// Spliced as SQL text into recover_transfers' chunk and session queries. 'queued' is included, so
// jobs that were already waiting also get their stale 'transferring' chunks and 'connected'
// sessions reset.
constexpr std::string_view interrupted_statuses =
    "('queued', 'transferring', 'waiting_network', 'verifying')";
// collision_free_name tries " (1)" through " (10000)" and then gives up.
constexpr std::uint64_t collision_candidates = 10000;
// With the 100 << i back-off in move_with_retry, the sleeps are 100, 200, 400, 800 and 1600 ms.
// That is 3.1 s in total before the sixth attempt, which is the last.
constexpr int move_tries = 6;
// How often the final name is chosen again when another file takes it between the choice and the move.
constexpr int placement_rounds = 8;

// lstat does not follow links, so a dangling symbolic link counts as an existing name. Any lstat
// failure, not only ENOENT, reads as absent.
bool exists_no_follow(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Text counts as valid exactly when utf8::sanitize returns it unchanged.
bool is_valid_utf8(std::string_view text) {
    return utf8::sanitize(text) == text;
}

// Errors worth waiting out: another program holds the destination or denies access for a moment.
bool is_transient_move_error(const TransferError& error) {
    // Only io errors carry an OS error code, so database, checksum and message errors are never
    // retried.
    if (error.kind() != TransferError::Kind::io) {
        return false;
    }
    // EEXIST is not listed, so a no-replace collision goes straight back to verify_and_complete,
    // which picks a new name instead of waiting.
    switch (error.os_error()) {
        case EACCES:
        case EPERM:
        case EAGAIN:
        case EBUSY:
        case ETXTBSY:
            return true;
        default:
            return false;
    }
}

// pread reads at an explicit offset without moving the file position. Short reads are continued
// and EINTR is retried. Reaching end of file before `size` bytes are read is an error, so a source
// shorter than the chunk never yields partial data.
void read_exact_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TransferError::io(errno);
        }
        if (n == 0) {
            throw TransferError::io("failed to fill whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Completion

void verify_and_complete(const fs::path& database, const std::string& job_id, const TransferJobRecord& job,
                         const std::optional<std::string>& temp_checksum) {
    auto connection = with_database([&] { return database::open_index(database); });
    // Counts every chunk of the job that is not yet 'completed'. Any nonzero count makes the call
    // return without changing anything.
    const auto undone = with_database([&] {
        auto query = connection.prepare(
            "SELECT COUNT(*) FROM transfer_chunks WHERE job_id = ?1 AND status != 'completed'");
        query.bind(1, job_id);
        query.step();
        return query.int64(0);
    });
    if (undone != 0) {
        return;
    }
    // The job is marked 'verifying' before hashing and moving. recover_transfers re-queues
    // 'verifying' jobs, so an interruption here restarts the job rather than leaving it stuck.
    with_database([&] {
        connection.prepare("UPDATE transfer_jobs SET status = 'verifying', updated_at_ms = ?2 WHERE id = ?1")
            .bind(1, job_id)
            .bind(2, database::now_ms())
            .run();
    });
    // A checksum already computed by the caller avoids reading the temp file a second time.
    // Otherwise the whole temp file is hashed with BLAKE3 and compared as hex text.
    if ((temp_checksum ? *temp_checksum : file_checksum(job.temp_path)) != job.file_checksum) {
        throw TransferError::whole_file_checksum_mismatch();
    }

    const bool replace = job.collision_policy == "replace";
    std::string final_path;
    // Each round resolves the destination again, so a name taken during the move is replaced by a
    // fresh one, up to placement_rounds (8) times.
    for (int round = 1;; ++round) {
        // Under a numbering policy, this may rewrite the job's stored destination_path to a name
        // like "x (1).txt".
        final_path = resolve_destination(connection, job_id, job.destination_path, job.collision_policy);
        try {
            move_with_retry(job.temp_path, final_path, replace);
            break;
        } catch (const TransferError& error) {
            // Without "replace" the move never overwrites: a file that took the name after it was
            // chosen makes the move fail with EEXIST, and the name is chosen again.
            if (replace || error.os_error() != EEXIST) {
                throw;
            }
            // Under "fail", the next round's resolve_destination normally throws first, because
            // the name it lost to now exists. This message is reached only when the name keeps
            // vanishing again before the next check.
            if (round == placement_rounds) {
                throw TransferError::message(job.collision_policy == "fail"
                                                 ? "destination file appeared during transfer"
                                                 : "could not allocate a collision-free filename");
            }
        }
    }

    // The stored path is final_path, which can differ from the requested destination after
    // renaming.
    record_completed(connection, job_id, final_path);
}

// Recognises a job whose move already happened but was never recorded. This requires that the temp
// file is gone and the destination is a regular file with the expected size and checksum. Any
// doubt returns false and touches nothing.
bool complete_if_already_placed(const fs::path& database, const std::string& job_id,
                                const TransferJobRecord& job) {
    if (exists_no_follow(job.temp_path) || !exists_no_follow(job.destination_path)) {
        return false;
    }
    // lstat is used here, so a symbolic link at the destination fails S_ISREG and is never taken
    // as the placed file. The size check runs first, so a file of the wrong length is never
    // hashed.
    struct stat info {};
    if (::lstat(job.destination_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != job.file_size) {
        return false;
    }
    try {
        if (file_checksum(job.destination_path) != job.file_checksum) {
            return false;
        }
    } catch (const TransferError&) {
        // An unreadable destination counts as not placed instead of failing the job.
        return false;
    }
    auto connection = with_database([&] { return database::open_index(database); });
    record_completed(connection, job_id, job.destination_path);
    return true;
}

// Marks the job completed with its final path and clears last_error. It also closes the job's
// 'connected' sessions; sessions already disconnected keep their own times.
void record_completed(database::Connection& connection, const std::string& job_id,
                      const std::string& final_path) {
    with_database([&] {
        const auto now = database::now_ms();
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'completed', destination_path = ?2, completed_at_ms = ?3,"
                " updated_at_ms = ?3, last_error = NULL WHERE id = ?1")
            .bind(1, job_id)
            .bind(2, utf8::sanitize(final_path))
            .bind(3, now)
            .run();
        const auto later = database::now_ms();
        connection
            .prepare(
                "UPDATE transfer_sessions SET status = 'completed', disconnected_at_ms = ?2, updated_at_ms = "
                "?2"
                " WHERE job_id = ?1 AND status = 'connected'")
            .bind(1, job_id)
            .bind(2, later)
            .run();
    });
}

// Returns the requested path when it is free or the policy is "replace". "fail" throws. Any other
// policy takes a numbered name and stores it on the job row, so later steps and recovery use the
// new name.
std::string resolve_destination(database::Connection& connection, const std::string& job_id,
                                const std::string& destination_path, std::string_view collision_policy) {
    if (!exists_no_follow(destination_path) || collision_policy == "replace") {
        return destination_path;
    }
    if (collision_policy == "fail") {
        throw TransferError::message("destination file appeared during transfer");
    }
    auto final_path = collision_free_name(destination_path);
    with_database([&] {
        connection.prepare("UPDATE transfer_jobs SET destination_path = ?2, updated_at_ms = ?3 WHERE id = ?1")
            .bind(1, job_id)
            .bind(2, utf8::sanitize(final_path))
            .bind(3, database::now_ms())
            .run();
    });
    return final_path;
}

// For example, "/d/report.tar.gz" gives "/d/report.tar (1).gz". ".bashrc" has its dot at 0, so it
// keeps its whole name: ".bashrc (1)". "a." yields an empty extension and so "a (1).".
std::string collision_free_name(const std::string& path) {
    const fs::path original(path);
    // Rejects an empty path, a path ending in a separator, and a bare root, since none of these
    // has a file name to number.
    if (path.empty() || !original.has_filename() || original == original.root_path()) {
        throw TransferError::message("destination parent is required");
    }
    const std::string name = original.filename().string();
    std::string stem = name;
    std::optional<std::string> extension;
    if (name != "..") {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0) {
            stem = name.substr(0, dot);
            extension = name.substr(dot + 1);
        }
    }
    // A stem that is empty or not valid UTF-8 becomes "file". An invalid extension is dropped, so
    // the generated name is always valid text.
    if (stem.empty() || !is_valid_utf8(stem)) {
        stem = "file";
    }
    if (extension && !is_valid_utf8(*extension)) {
        extension.reset();
    }
    const auto folder = original.parent_path();
    // The existence check and the later move are separate steps. A name taken in between is caught
    // by rename_no_replace's EEXIST in verify_and_complete.
    for (std::uint64_t n = 1; n <= collision_candidates; ++n) {
        std::string candidate_name = stem + " (" + std::to_string(n) + ")";
        if (extension) {
            candidate_name += "." + *extension;
        }
        const auto candidate = (folder / candidate_name).string();
        if (!exists_no_follow(candidate)) {
            return candidate;
        }
    }
    throw TransferError::message("could not allocate a collision-free filename");
}

// With replace, rename atomically overwrites any existing destination. Otherwise rename_no_replace
// refuses an existing name, and that refusal becomes EEXIST. System errors are converted to io
// errors so that move_with_retry can inspect their OS code.
void move_into_place(const std::string& temp_path, const std::string& destination_path, bool replace) {
    if (replace) {
        // The replacement takes over the permission bits of the file it replaces.
        struct stat info {};
        // stat follows links, so the bits come from the link's target. The chmod result is not
        // checked; if there is no destination, the temp file keeps its own bits.
        if (::stat(destination_path.c_str(), &info) == 0) {
            ::chmod(temp_path.c_str(), info.st_mode & 07777);
        }
        if (::rename(temp_path.c_str(), destination_path.c_str()) != 0) {
            throw TransferError::io(errno);
        }
        return;
    }
    try {
        if (!durable_file::rename_no_replace(temp_path, destination_path)) {
            throw TransferError::io(EEXIST);
        }
    } catch (const std::system_error& error) {
        throw TransferError::io(error.code().value());
    }
}

void move_with_retry(const std::string& temp_path, const std::string& destination_path, bool replace) {
    for (int i = 0;; ++i) {
        try {
            move_into_place(temp_path, destination_path, replace);
            return;
        } catch (const TransferError& error) {
            // A non-transient error, or the sixth failure, is rethrown unchanged to the caller.
            if (i + 1 >= move_tries || !is_transient_move_error(error)) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 << i));
    }
}

// Streams the file in 1 MiB reads into BLAKE3 and returns the digest as hex. UniqueFd closes the
// descriptor even when a read throws.
std::string file_checksum(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw TransferError::io(errno);
    }
    std::vector<char> buffer(1024 * 1024);
    blake3::Hasher hasher;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TransferError::io(errno);
        }
        if (n == 0) {
            break;
        }
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return blake3::to_hex(hasher.finalize());
}

// ---------------------------------------------------------------------------------------------------
// Failure, recovery, pause and resume

void fail_job(const fs::path& database, const std::string& job_id, const TransferError& error) {
    auto connection = with_database([&] { return database::open_index(database); });
    std::string status;
    try {
        status = read_job_status(connection, job_id);
    } catch (const root_config::NoRowsError&) {
        // A job that is gone is still recorded as far as the rows allow.
    } catch (const database::Error& db_error) {
        throw TransferError::database(db_error);
    }
    // A paused or canceled job keeps its status. The error comes from work that was interrupted on
    // purpose, and its temp file is left in place.
    if (status == "paused" || status == "canceled") {
        return;
    }
    with_database([&] {
        const auto now = database::now_ms();
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'failed', last_error = ?2, updated_at_ms = ?3 WHERE id = "
                "?1")
            .bind(1, job_id)
            .bind(2, error.what())
            .bind(3, now)
            .run();
        // The history row names no chunk and is marked non-retryable.
        record_transfer_error(connection, job_id, std::nullopt, "transfer_failed", error.what(), false);
    });
    // Removing the temp file and resetting its chunks means a retried job rewrites the file from
    // the first byte.
    discard_temp_file(connection, job_id);
}

void discard_temp_file(database::Connection& connection, const std::string& job_id) {
    std::string temp_path;
    try {
        auto query = connection.prepare("SELECT temp_path FROM transfer_jobs WHERE id = ?1");
        query.bind(1, job_id);
        // With no job row there is no temp path to remove.
        if (!query.step()) {
            return;
        }
        temp_path = query.text(0);
        // The statement is reset before contained_path runs its own query on the same connection.
        query.reset();
        // Only a file inside a root is ever deleted, whatever the row says.
        temp_path = contained_path(connection, temp_path, "temporary file");
    } catch (const std::exception&) {
        return;
    }
    // ENOENT counts as removed, so a file that is already gone still gets its chunks reset.
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) {
        return;  // still there: its chunks stay recorded
    }
    try {
        // Completed chunks go back to 'pending' with zero attempts, and the job's progress
        // counters go to zero, matching the now-missing temp file.
        with_database([&] {
            connection
                .prepare(
                    "UPDATE transfer_chunks SET status = 'pending', attempts = 0 WHERE job_id = ?1 AND "
                    "status = 'completed'")
                .bind(1, job_id)
                .run();
            connection
                .prepare("UPDATE transfer_jobs SET completed_chunks = 0, transferred_bytes = 0 WHERE id = ?1")
                .bind(1, job_id)
                .run();
        });
    } catch (const std::exception&) {
    }
}

// Chunks in flight become 'retry', connected sessions become disconnected, and interrupted jobs
// become 'queued'. Then one worker is started per queued job. Workers start only after the lambda
// returns, so this connection is already closed. The return value counts every queued job, not
// just the re-queued ones.
std::size_t recover_transfers(const fs::path& database) {
    std::vector<std::string> queued;
    with_database([&] {
        auto connection = database::open_index(database);
        connection
            .prepare(
                "UPDATE transfer_chunks SET status = 'retry' WHERE status = 'transferring'"
                " AND job_id IN (SELECT id FROM transfer_jobs WHERE status IN " +
                std::string(interrupted_statuses) + ")")
            .run();
        connection
            .prepare(
                "UPDATE transfer_sessions SET status = 'disconnected', disconnected_at_ms = ?1, "
                "updated_at_ms = ?1"
                " WHERE status = 'connected' AND job_id IN (SELECT id FROM transfer_jobs WHERE status IN " +
                std::string(interrupted_statuses) + ")")
            .bind(1, database::now_ms())
            .run();
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'queued', last_error = NULL, updated_at_ms = ?1"
                " WHERE status IN ('transferring', 'waiting_network', 'verifying')")
            .bind(1, database::now_ms())
            .run();
        auto query = connection.prepare(
            "SELECT id FROM transfer_jobs WHERE status = 'queued' ORDER BY updated_at_ms, id");
        while (query.step()) {
            queued.push_back(query.text(0));
        }
    });
    for (const auto& job_id : queued) {
        spawn_worker(database, job_id);
    }
    return queued.size();
}

std::size_t pause_for_host(const fs::path& database) {
    return with_database([&] {
        auto connection = database::open_index(database);
        // 'verifying' is left out, so a job in its final hash and move is never paused. The
        // background_host_pause tag separates these jobs from pauses made elsewhere.
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'paused', last_error = 'background_host_pause', "
                "updated_at_ms = ?1"
                " WHERE status IN ('queued', 'transferring', 'waiting_network')")
            .bind(1, database::now_ms())
            .run();
        // changes() is the number of jobs this UPDATE paused.
        return static_cast<std::size_t>(connection.changes());
    });
}

std::size_t resume_after_host_pause(const fs::path& database) {
    with_database([&] {
        auto connection = database::open_index(database);
        // Only jobs carrying the host tag are re-queued; other paused jobs stay paused.
        connection
            .prepare(
                "UPDATE transfer_jobs SET status = 'queued', last_error = NULL, updated_at_ms = ?1"
                " WHERE status = 'paused' AND last_error = 'background_host_pause'")
            .bind(1, database::now_ms())
            .run();
    });
    // This returns recover_transfers' count, which includes jobs that were queued before the
    // pause.
    return recover_transfers(database);
}

// ---------------------------------------------------------------------------------------------------
// Local transport

std::string LocalTestTransport::read_chunk(const PendingChunk& chunk) {
    std::string data;
    read_chunk_into(chunk, data);
    return data;
}

void LocalTestTransport::read_chunk_into(const PendingChunk& chunk, std::string& buffer) {
    // An empty chunk never opens the source, so a missing source file goes unnoticed for it.
    if (chunk.size_bytes == 0) {
        buffer.clear();
        return;
    }
    if (chunk.size_bytes > max_chunk_buffer_bytes) {
        throw TransferError::io(ENOMEM);  // the chunk loop never asks for more than one buffer
    }
    // The source is opened anew for every chunk and closed when the call returns.
    const UniqueFd fd(::open(m_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw TransferError::io(errno);
    }
    // A buffer that already has this length is overwritten as it is; only growth is cleared.
    buffer.resize(static_cast<std::size_t>(chunk.size_bytes));
    read_exact_at(fd.get(), buffer.data(), buffer.size(), chunk.offset_bytes);
}

void LocalTestTransport::reconnect() {
    // Reconnecting only proves that the source can still be opened; the descriptor is closed at
    // once.
    const UniqueFd fd(::open(m_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw TransferError::io(errno);
    }
}

}  // namespace pelmar::transfer
