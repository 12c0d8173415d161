// The scanner: brings a root's `local_files` and `local_directories` rows into line with the disk.
//
// A scan walks the root twice (once to count, once to index), never follows links below the root,
// skips the reserved folders and everything the exclusion set matches, hashes a file only when its
// size or modification time differs from its row, records each per-path problem in `scan_errors`,
// and finally deletes the rows of the root that it did not see. A row that already holds what the scan
// would write is not written at all, so an unchanged rescan changes nothing but its job row. Rows are
// kept, not swept, for what could not be read this time: a file that could not be opened, and
// everything below a folder that could not be listed. A root folder that cannot be listed at all fails the scan without sweeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/index/database.h"
#include "engine/scan/scanner_glob.h"
#include "engine/scan/scanner_mime.h"

namespace pelmar::scanner {

// Error codes of `scan_errors` rows.
inline constexpr std::string_view access_denied = "access_denied";
inline constexpr std::string_view symlink_skipped = "symlink_skipped";
inline constexpr std::string_view metadata_failed = "metadata_failed";
inline constexpr std::string_view directory_index_failed = "directory_index_failed";
inline constexpr std::string_view case_collision = "case_collision";
inline constexpr std::string_view hash_failed = "hash_failed";
inline constexpr std::string_view file_index_failed = "file_index_failed";

// A scan that ended early; what() is the text that `watcher_state.last_error` shows.
class ScanError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Times of files.
struct FileTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::uint32_t nanoseconds = 0;
};
// Milliseconds since the Unix epoch; none when there is no time or it lies before 1970.
std::optional<std::int64_t> time_ms(std::optional<FileTime> time);

enum class EntryType { folder, file, symlink, other };

struct Metadata {
    EntryType type = EntryType::other;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_at_ms;
    std::optional<std::int64_t> created_at_ms;  // none where the file system keeps no birth time
    bool hidden = false;                        // no hidden attribute here; a leading dot does not count
};

// The metadata of `path` itself (a link is reported as a link) or, with `follow_links`, of what it
// points to. Throws std::system_error.
Metadata read_metadata(const std::filesystem::path& path, bool follow_links);

// BLAKE3 of the file's content as 64 lower-case hexadecimal digits, read in blocks of up to 1 MiB.
// Throws std::system_error when the file cannot be opened or read (or is not a regular file).
std::string hash_file(const std::filesystem::path& path);

// The same hash read through `buffer` (any size above zero), which the caller reuses from file to file:
// a scan hashes many small files, where a fresh block per file would cost more than the hashing.
std::string hash_file(const std::filesystem::path& path, std::span<std::uint8_t> buffer);

// The stored row of a file, whether or not it is marked deleted.
struct IndexedFile {
    std::string relative_path;
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> modified_at_ms;
    std::string blake3_hash;
};
// None when the root has no row with that key; throws database::Error.
std::optional<IndexedFile> find_indexed_file(database::Connection& connection, std::string_view root_id,
                                             std::string_view path_key);

struct ScanCounters {
    std::uint64_t total_entries = 0;
    std::uint64_t processed = 0;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::uint64_t total_size = 0;
    std::uint64_t errors = 0;
};

// One `scan_errors` row (path "" when none); a failed insert is ignored.
void record_scan_error(database::Connection& connection, std::string_view job_id,
                       std::optional<std::string_view> path, std::string_view code,
                       std::string_view message) noexcept;
// Writes the job's five running counters; a failure is ignored.
void update_scan_progress(database::Connection& connection, std::string_view job_id,
                          const ScanCounters& counters) noexcept;

// The built-in exclusions and the root's enabled ignore rules (and those for every root), compiled.
// Throws ScanError "Invalid ignore rule '<pattern>': <reason>" for a rule that does not compile, and
// database::Error when the rules cannot be read.
ExclusionSet load_exclusions(database::Connection& connection, std::string_view root_id);

// A scan job row for the root, started by `begin_scan_job`.
struct ScanJobStart {
    std::string job_id;
    bool started = false;  // false: the job is one that was already running
};

// Starts a "running" job row for the root with the given phase, owned by this process, unless a job of
// the root is running already (then that job is returned): one scan per root at a time, checked and
// written in one write transaction. The new job counts as alive in this process until `scan_root` of
// it returns. Throws database::Error.
ScanJobStart begin_scan_job(database::Connection& connection, const std::string& root_id,
                            std::string_view phase);

// Marks "failed" (phase "interrupted") every "running" job, of one root or of all, whose owner is gone:
// a job of this process whose scan is no longer running here, a job of a process that has ended, a job
// without an owner, or one whose owner has not written for an hour. Returns how many were repaired.
int repair_abandoned_scan_jobs(database::Connection& connection,
                               const std::optional<std::string>& root_id = std::nullopt);

// Scans the root under the scan job `job_id` (a `scan_jobs` row that already exists). Throws ScanError
// or database::Error with the text of the failure; the job is then left as it was last written. A
// database error ends the scan before anything is swept, and a job that is no longer "running" (another
// process repaired it) is not written again: its scan ends with ScanError. After a completed scan the
// write-ahead log is checkpointed and truncated where no reader holds it.
void scan_root(const std::filesystem::path& database_path, const std::string& root_id,
               const std::string& job_id);

}  // namespace pelmar::scanner
