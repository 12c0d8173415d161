#include "engine/scan/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "engine/blake3/blake3.h"
#include "engine/scan/local_index.h"
#include "engine/support/paths.h"
#include "engine/support/utf8.h"
#include "engine/support/uuid.h"

namespace pelmar::scanner {

namespace fs = std::filesystem;
using database::Connection;
using database::Statement;

// ---------------------------------------------------------------------------------------------------
// Paths, times and files

std::string path_text(const fs::path& path) {
    return utf8::sanitize(path.native());
}

namespace {

std::string with_forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::optional<std::int64_t> time_ms(std::optional<FileTime> time) {
    if (!time || time->seconds < 0) {
        return std::nullopt;
    }
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    const std::int64_t seconds = std::min(time->seconds, max_seconds);
    return seconds * 1000 + static_cast<std::int64_t>(time->nanoseconds / 1'000'000);
}

namespace {

EntryType type_of_mode(unsigned mode) {
    if (S_ISDIR(mode)) {
        return EntryType::folder;
    }
    if (S_ISREG(mode)) {
        return EntryType::file;
    }
    if (S_ISLNK(mode)) {
        return EntryType::symlink;
    }
    return EntryType::other;
}

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

namespace {

// The metadata of the file named by `path` (text as the walk builds it: no path object per entry).
Metadata metadata_of(const char* path, bool follow_links) {
    struct statx info {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path, flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) != 0) {
        const int error = errno;  // before the text is built, which may allocate
        throw_errno(error, utf8::sanitize(path));
    }
    Metadata metadata;
    metadata.type = type_of_mode(info.stx_mode);
    metadata.size = info.stx_size;
    if (info.stx_mask & STATX_MTIME) {
        metadata.modified_at_ms = time_ms(FileTime{info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec});
    }
    if (info.stx_mask & STATX_BTIME) {
        metadata.created_at_ms = time_ms(FileTime{info.stx_btime.tv_sec, info.stx_btime.tv_nsec});
    }
    return metadata;
}

}  // namespace

Metadata read_metadata(const fs::path& path, bool follow_links) {
    return metadata_of(path.c_str(), follow_links);
}

namespace {

// Open flags for hashing. Non-blocking: a FIFO that replaced the file must not hang the scan waiting
// for a writer.
constexpr int hash_open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Hashes the open file `fd` and closes it; `path` names it in errors.
std::string hash_open_file(int fd, std::string_view path, std::span<std::uint8_t> buffer) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;  // before the text is built, which may allocate
        throw_errno(error, utf8::sanitize(path));
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                utf8::sanitize(path) + ": not a regular file");
    }
    blake3::Hasher hasher;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;  // before the text is built, which may allocate
            throw_errno(error, utf8::sanitize(path));
        }
        if (got == 0) {
            break;
        }
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
        // Most files come whole in one short read. When that read ended at the size the file had when
        // it was opened, the read that would only find the end is skipped; a file that grew or shrank
        // meanwhile is read on until the end as before.
        if (static_cast<std::size_t>(got) < buffer.size() &&
            total == static_cast<std::uint64_t>(info.st_size)) {
            break;
        }
    }
    return blake3::to_hex(hasher.finalize());
}

}  // namespace

std::string hash_file(const fs::path& path, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        throw std::invalid_argument("hash_file needs a buffer");
    }
    const int fd = ::open(path.c_str(), hash_open_flags);
    if (fd < 0) {
        const int error = errno;  // before the text is built, which may allocate
        throw_errno(error, path_text(path));
    }
    return hash_open_file(fd, path.native(), buffer);
}

namespace {

constexpr std::size_t hash_block = 1 << 20;

}  // namespace

std::string hash_file(const fs::path& path) {
    // Left uninitialised: every byte is written by read() before the hasher sees it.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(hash_block);
    return hash_file(path, std::span(buffer.get(), hash_block));
}

// ---------------------------------------------------------------------------------------------------
// Rows

namespace {

constexpr std::string_view find_file_sql =
    "SELECT relative_path, size_bytes, modified_at_ms, blake3_hash FROM local_files "
    "WHERE root_id = ?1 AND path_key = ?2";
constexpr std::string_view insert_error_sql =
    "INSERT INTO scan_errors (scan_job_id, relative_path, error_code, message, created_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view progress_sql =
    "UPDATE scan_jobs SET processed_entries = ?2, file_count = ?3, directory_count = ?4, total_size = ?5, "
    "error_count = ?6, heartbeat_at_ms = ?7 WHERE id = ?1 AND status = 'running'";

std::int64_t stored(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

std::optional<IndexedFile> run_find_file(Statement& find, std::string_view root_id,
                                         std::string_view path_key) {
    find.reset();
    find.bind(1, root_id).bind(2, path_key);
    if (!find.step()) {
        return std::nullopt;
    }
    IndexedFile row{find.text(0), find.int64(1), find.optional_int64(2), find.text(3)};
    // A statement left on its row keeps a read transaction open; the writes that follow would run on
    // that old snapshot and fail busy without waiting.
    find.reset();
    return row;
}

void write_error(Statement& insert, std::string_view job_id, std::optional<std::string_view> path,
                 std::string_view code, std::string_view message) {
    insert.reset();
    insert.bind(1, job_id)
        .bind(2, path.value_or(std::string_view()))
        .bind(3, code)
        .bind(4, utf8::sanitize(message))
        .bind(5, database::now_ms());
    insert.run();
}

void run_record_error(Statement& insert, std::string_view job_id, std::optional<std::string_view> path,
                      std::string_view code, std::string_view message) noexcept {
    try {
        write_error(insert, job_id, path, code, message);
    } catch (const std::exception&) {
        // A lost error row must not end the scan; the error count still says it happened.
    }
}

// Writes the counters and the heartbeat; false when the job is no longer "running". Throws
// database::Error.
bool write_progress(Connection& connection, Statement& progress, std::string_view job_id,
                    const ScanCounters& c) {
    progress.reset();
    progress.bind(1, job_id)
        .bind(2, stored(c.processed))
        .bind(3, stored(c.files))
        .bind(4, stored(c.directories))
        .bind(5, stored(c.total_size))
        .bind(6, stored(c.errors))
        .bind(7, database::now_ms());
    progress.run();
    return connection.changes() > 0;
}

void run_progress(Connection& connection, Statement& progress, std::string_view job_id,
                  const ScanCounters& c) noexcept {
    try {
        write_progress(connection, progress, job_id, c);
    } catch (const std::exception&) {
        // Progress is advisory; the completion writes the final counts.
    }
}

}  // namespace

std::optional<IndexedFile> find_indexed_file(Connection& connection, std::string_view root_id,
                                             std::string_view path_key) {
    Statement find = connection.prepare(find_file_sql);
    return run_find_file(find, root_id, path_key);
}

void record_scan_error(Connection& connection, std::string_view job_id, std::optional<std::string_view> path,
                       std::string_view code, std::string_view message) noexcept {
    try {
        Statement insert = connection.prepare(insert_error_sql);
        run_record_error(insert, job_id, path, code, message);
    } catch (const std::exception&) {
    }
}

void update_scan_progress(Connection& connection, std::string_view job_id,
                          const ScanCounters& counters) noexcept {
    try {
        Statement progress = connection.prepare(progress_sql);
        run_progress(connection, progress, job_id, counters);
    } catch (const std::exception&) {
    }
}

ExclusionSet load_exclusions(Connection& connection, std::string_view root_id) {
    std::vector<std::string> patterns = built_in_exclusions();
    Statement rules = connection.prepare(
        "SELECT pattern FROM ignore_rules WHERE enabled = 1 AND (root_id IS NULL OR root_id = ?1) ORDER BY "
        "id");
    rules.bind(1, root_id);
    while (rules.step()) {
        patterns.push_back(rules.text(0));
    }
    ExclusionSet exclusions;
    for (const auto& pattern : patterns) {
        try {
            exclusions.add(Glob::compile(pattern));
        } catch (const GlobError& error) {
            throw ScanError("Invalid ignore rule '" + pattern + "': " + error.what());
        }
    }
    return exclusions;
}

// ---------------------------------------------------------------------------------------------------
// The walk

namespace {

struct WalkItem {
    enum class Kind { root, entry, error };
    Kind kind = Kind::entry;
    std::string full_path;  // the root as stored, then the location below it
    std::string relative;   // relative path of the entry, or of the folder an error belongs to
    EntryType type = EntryType::other;
    std::string error;
    // An entry's listed folder and its name in it, valid while the entry is visited: the entry is opened
    // through them, so that a link that replaced a folder or the file itself is never followed.
    int folder_fd = -1;
    const char* name = nullptr;
};

struct OpenFolder {
    DIR* dir = nullptr;
    std::string full_path;
    std::string relative_bytes;
    std::string relative;
};

EntryType listed_type(const dirent& entry, int dir_fd) {
    switch (entry.d_type) {
        case DT_DIR:
            return EntryType::folder;
        case DT_REG:
            return EntryType::file;
        case DT_LNK:
            return EntryType::symlink;
        case DT_UNKNOWN: {
            struct stat info {};
            if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                return type_of_mode(info.st_mode);
            }
            return EntryType::other;  // the metadata read that follows reports why
        }
        default:
            return EntryType::other;
    }
}

std::string describe_errno(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Depth first, a folder before its contents, entries in listing order. Entries that are reserved or
// excluded are not yielded and excluded folders are not entered; links are yielded, never entered.
template <typename Visit>
void walk(const std::string& root, const ExclusionSet& exclusions, Visit&& visit) {
    visit(WalkItem{WalkItem::Kind::root, root, "", EntryType::folder, ""});

    std::vector<OpenFolder> stack;
    auto open_folder = [&](int parent_fd, const char* name, std::string full_path, std::string relative_bytes,
                           std::string relative) {
        // Below the root a folder is opened without following a link that replaced it meanwhile.
        const int fd = parent_fd < 0
                           ? ::open(full_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            visit(WalkItem{WalkItem::Kind::error, full_path, relative, EntryType::folder,
                           describe_errno("Cannot list folder", full_path, error)});
            return;
        }
        stack.push_back(
            OpenFolder{dir, std::move(full_path), std::move(relative_bytes), std::move(relative)});
    };

    open_folder(-1, nullptr, root, "", "");
    while (!stack.empty()) {
        OpenFolder& top = stack.back();
        errno = 0;
        const dirent* entry = ::readdir(top.dir);
        if (entry == nullptr) {
            const int error = errno;
            if (error != 0) {
                visit(WalkItem{WalkItem::Kind::error, top.full_path, top.relative, EntryType::folder,
                               describe_errno("Cannot read folder", top.full_path, error)});
            }
            ::closedir(top.dir);
            stack.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string relative_bytes =
            top.relative_bytes.empty() ? std::string(name) : top.relative_bytes + "/" + std::string(name);
        std::string relative = with_forward_slashes(utf8::sanitize(relative_bytes));
        if (paths::is_reserved_path(relative) || exclusions.matches(relative)) {
            continue;
        }
        const int dir_fd = ::dirfd(top.dir);
        const EntryType type = listed_type(*entry, dir_fd);
        std::string full_path = paths::child_path(top.full_path, name);
        visit(WalkItem{WalkItem::Kind::entry, full_path, relative, type, "", dir_fd, entry->d_name});
        if (type == EntryType::folder) {
            // `top` may move when the stack grows; take what is needed first.
            const std::string entry_name(name);
            open_folder(dir_fd, entry_name.c_str(), std::move(full_path), std::move(relative_bytes),
                        std::move(relative));
        }
    }
}

// The root folder as stored, without a trailing separator (the walk adds one per level).
std::string walk_root(const std::string& stored_path) {
    std::string root = stored_path;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

// ---------------------------------------------------------------------------------------------------
// The scan

bool vanished(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool still_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Key range of everything below a folder: keys from "<key>/" up to, not including, "<key>0" ("0"
// follows "/" in byte order).
std::pair<std::string, std::string> subtree_range(const std::string& folder_key) {
    return {folder_key + "/", folder_key + "0"};
}

constexpr const char* job_ended_message = "The scan job was ended while its scan still ran.";

// The jobs whose scan runs in this process: their rows are alive whatever their heartbeat says. Never
// destroyed, as detached scan threads may still reach it while the process ends.
struct ActiveScans {
    std::mutex mutex;
    std::set<std::string> jobs;
};

ActiveScans& active_scans() {
    static ActiveScans* scans = new ActiveScans();
    return *scans;
}

void set_active(const std::string& job_id, bool active) {
    ActiveScans& scans = active_scans();
    std::lock_guard lock(scans.mutex);
    if (active) {
        scans.jobs.insert(job_id);
    } else {
        scans.jobs.erase(job_id);
    }
}

bool is_active(const std::string& job_id) {
    ActiveScans& scans = active_scans();
    std::lock_guard lock(scans.mutex);
    return scans.jobs.count(job_id) != 0;
}

bool process_alive(std::int64_t process_id) {
    if (process_id <= 0 || process_id > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

class Scan {
  public:
    Scan(const fs::path& database_path, std::string root_id, std::string job_id)
        : m_connection(database::open_index(database_path)),
          m_root_id(std::move(root_id)),
          m_job_id(std::move(job_id)),
          m_find_file(m_connection.prepare(
              "SELECT id, relative_path, size_bytes, modified_at_ms, blake3_hash, created_at_ms, is_hidden, "
              "mime_type, deleted_at_ms IS NULL FROM local_files WHERE root_id = ?1 AND path_key = ?2")),
          m_insert_error(m_connection.prepare(insert_error_sql)),
          m_progress(m_connection.prepare(progress_sql)),
          m_find_directory(m_connection.prepare(
              "SELECT id, relative_path, is_hidden, deleted_at_ms IS NULL FROM local_directories "
              "WHERE root_id = ?1 AND path_key = ?2")),
          m_upsert_directory(m_connection.prepare(
              "INSERT INTO local_directories (root_id, relative_path, path_key, is_hidden, last_seen_job_id) "
              "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(root_id, path_key) DO UPDATE SET "
              "relative_path = excluded.relative_path, is_hidden = excluded.is_hidden, "
              "last_seen_job_id = excluded.last_seen_job_id, deleted_at_ms = NULL")),
          m_upsert_file(m_connection.prepare(local_index::upsert_file_sql)),
          m_keep_file(m_connection.prepare(
              "UPDATE local_files SET last_seen_job_id = ?3 WHERE root_id = ?1 AND path_key = ?2")),
          m_keep_directory(m_connection.prepare(
              "UPDATE local_directories SET last_seen_job_id = ?3 WHERE root_id = ?1 AND path_key = ?2")),
          m_keep_file_tree(m_connection.prepare("UPDATE local_files SET last_seen_job_id = ?4 "
                                                "WHERE root_id = ?1 AND path_key >= ?2 AND path_key < ?3")),
          m_keep_directory_tree(
              m_connection.prepare("UPDATE local_directories SET last_seen_job_id = ?4 "
                                   "WHERE root_id = ?1 AND path_key >= ?2 AND path_key < ?3")),
          m_hash_buffer(std::make_unique_for_overwrite<std::uint8_t[]>(hash_block)) {
        // Each batch of new rows dirties pages all over the indexes (the size-and-hash index above all,
        // where rows land at random). With SQLite's small default cache those pages were written to the
        // log before the commit and read back for the next row; with a checkpoint every 4 MiB of log a
        // first scan synced the database file after nearly every batch. The cache only grows as far as
        // the scan uses it, and the scan truncates the log when it completes.
        m_connection.exec("PRAGMA cache_size = -32768; PRAGMA wal_autocheckpoint = 16384");
    }

    void run() {
        const std::string root = read_root_path();
        const ExclusionSet exclusions = load_exclusions(m_connection, m_root_id);

        update_job(
            "UPDATE scan_jobs SET phase = 'discovering', heartbeat_at_ms = ?2 WHERE id = ?1 AND "
            "status = 'running'",
            [&](Statement& s) { s.bind(1, m_job_id).bind(2, database::now_ms()); });
        update("UPDATE sync_roots SET status = 'scanning', updated_at_ms = ?2 WHERE id = ?1",
               [&](Statement& s) { s.bind(1, m_root_id).bind(2, database::now_ms()); });

        std::uint64_t total = 0;
        walk(root, exclusions, [&](const WalkItem& item) {
            if (item.kind == WalkItem::Kind::entry) {
                ++total;
            }
        });
        m_counters.total_entries = total;
        update_job(
            "UPDATE scan_jobs SET phase = 'indexing', total_entries = ?2, heartbeat_at_ms = ?3 WHERE id = ?1 "
            "AND status = 'running'",
            [&](Statement& s) { s.bind(1, m_job_id).bind(2, stored(total)).bind(3, database::now_ms()); });

        std::optional<std::string> root_unlistable;
        try {
            walk(root, exclusions, [&](const WalkItem& item) {
                if (item.kind == WalkItem::Kind::error && item.relative.empty()) {
                    root_unlistable = item.error;
                }
                index_item(item);
                batch_item_done();
            });
            commit_batch();
        } catch (...) {
            end_batch_after_failure();
            throw;
        }
        // Without a listing of the root nothing is known about its contents: keep every row.
        if (root_unlistable) {
            throw ScanError(*root_unlistable);
        }

        // The job completes and the rows it did not see go in one transaction, and only while the job
        // is still this scan's: a job repaired meanwhile must not sweep what a later scan indexed.
        database::Transaction transaction(m_connection);
        const std::int64_t now = database::now_ms();
        update_job(
            "UPDATE scan_jobs SET status = 'completed', phase = 'completed', processed_entries = ?2, "
            "file_count = ?3, directory_count = ?4, total_size = ?5, error_count = ?6, finished_at_ms = ?7, "
            "heartbeat_at_ms = ?7 WHERE id = ?1 AND status = 'running'",
            [&](Statement& s) {
                s.bind(1, m_job_id)
                    .bind(2, stored(m_counters.processed))
                    .bind(3, stored(m_counters.files))
                    .bind(4, stored(m_counters.directories))
                    .bind(5, stored(m_counters.total_size))
                    .bind(6, stored(m_counters.errors))
                    .bind(7, now);
            });
        sweep("local_files", m_unchanged_files);
        sweep("local_directories", m_unchanged_directories);
        update(
            "UPDATE sync_roots SET status = 'idle', file_count = ?2, total_size = ?3, error_count = ?4, "
            "last_scan_at_ms = ?5, updated_at_ms = ?5 WHERE id = ?1",
            [&](Statement& s) {
                s.bind(1, m_root_id)
                    .bind(2, stored(m_counters.files))
                    .bind(3, stored(m_counters.total_size))
                    .bind(4, stored(m_counters.errors))
                    .bind(5, now);
            });
        transaction.commit();
        checkpoint();
    }

  private:
    // The indexing walk writes in transactions of a bounded size and age: a transaction per row cost
    // more in log writes and locking than the walk and the hashing together. The bounds keep the write
    // lock short for the watcher thread, which writes the same tables, and let readers on other
    // connections see the progress row and the indexed rows at least every tenth of a second. At the
    // usual speed the age ends a batch first; the size bound only caps what a very fast scan holds
    // uncommitted. Larger batches write fewer log pages per row: new rows land all over the
    // size-and-hash index, and a page changed by many rows of one batch is logged once.
    static constexpr std::size_t batch_entries = 5000;
    static constexpr std::chrono::milliseconds batch_age{100};
    // A file this large is hashed with no transaction open: reading it may take longer than other
    // writers wait for the lock.
    static constexpr std::uint64_t hash_without_lock_bytes = 8u << 20;

    void open_batch() {
        if (!m_batch_open) {
            m_connection.exec("BEGIN IMMEDIATE");
            m_batch_open = true;
            m_batch_entries = 0;
            m_batch_started = std::chrono::steady_clock::now();
        }
    }

    void commit_batch() {
        if (m_batch_open) {
            m_batch_open = false;
            m_connection.exec("COMMIT");
        }
    }

    void batch_item_done() {
        if (m_batch_open && (++m_batch_entries >= batch_entries ||
                             std::chrono::steady_clock::now() - m_batch_started >= batch_age)) {
            commit_batch();
        }
    }

    // A scan that ends early keeps the rows it wrote, as it did when every row was committed on its
    // own; it sweeps nothing, so a row that is missing or stale is put right by the next scan.
    void end_batch_after_failure() noexcept {
        if (!m_batch_open) {
            return;
        }
        m_batch_open = false;
        try {
            m_connection.exec("COMMIT");
            return;
        } catch (const std::exception&) {
        }
        try {
            m_connection.exec("ROLLBACK");
        } catch (const std::exception&) {
            // Already rolled back by SQLite after the error; closing the connection ends it anyway.
        }
    }

    // Deletes the rows of the root that this scan neither wrote nor found unchanged: the entries that are
    // gone. A row found unchanged keeps the mark of the scan that last wrote it, so it is told apart by
    // its id; only the rows of other marks are read for that.
    void sweep(const std::string& table, const std::unordered_set<std::int64_t>& unchanged) {
        std::vector<std::int64_t> gone;
        {
            Statement others = m_connection.prepare("SELECT id FROM " + table +
                                                    " WHERE root_id = ?1 AND last_seen_job_id <> ?2");
            others.bind(1, m_root_id).bind(2, m_job_id);
            while (others.step()) {
                if (!unchanged.contains(others.int64(0))) {
                    gone.push_back(others.int64(0));
                }
            }
        }
        if (gone.empty()) {
            return;
        }
        Statement remove = m_connection.prepare("DELETE FROM " + table + " WHERE id = ?1");
        for (const std::int64_t id : gone) {
            remove.reset();
            remove.bind(1, id);
            remove.run();
        }
    }

    // The log that a scan with changes leaves is folded into the file and cut back, so that it does not
    // stay at its largest size. Readers that hold the log make this a partial checkpoint, and
    // a failure changes nothing that is stored.
    void checkpoint() noexcept {
        sqlite3_wal_checkpoint_v2(m_connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
    }

    // Writes the job row; ScanError when the job is no longer "running" (it was repaired while this
    // scan ran), so that nothing more is written for it.
    template <typename Bind>
    void update_job(const std::string& sql, Bind&& bind) {
        update(sql, std::forward<Bind>(bind));
        if (m_connection.changes() == 0) {
            throw ScanError(job_ended_message);
        }
    }

    std::string read_root_path() {
        Statement read = m_connection.prepare("SELECT path FROM sync_roots WHERE id = ?1");
        read.bind(1, m_root_id);
        if (!read.step()) {
            throw database::Error(SQLITE_NOTFOUND, "Sync root " + m_root_id + " does not exist.");
        }
        return walk_root(read.text(0));
    }

    template <typename Bind>
    void update(const std::string& sql, Bind&& bind) {
        Statement statement = m_connection.prepare(sql);
        bind(statement);
        statement.run();
    }

    void index_item(const WalkItem& item) {
        switch (item.kind) {
            case WalkItem::Kind::error:
                open_batch();
                ++m_counters.errors;
                ++m_counters.processed;
                write_error(m_insert_error, m_job_id, item.full_path, access_denied, item.error);
                if (!item.relative.empty()) {
                    keep_subtree(paths::path_key(item.relative));
                }
                return;
            case WalkItem::Kind::root:
                return;
            case WalkItem::Kind::entry:
                break;
        }
        open_batch();
        ++m_counters.processed;
        const std::string key = paths::path_key(item.relative);

        if (item.type == EntryType::symlink) {
            problem(item, symlink_skipped, "Symbolic links are not followed.");
            return;
        }
        Metadata metadata;
        try {
            metadata = metadata_of(item.full_path.c_str(), false);
        } catch (const std::system_error& error) {
            problem(item, metadata_failed, error.code().message());
            // Unreadable now is not gone: only a vanished entry loses its rows.
            if (!vanished(error.code().value())) {
                keep(key);
            }
            return;
        }
        if (metadata.type == EntryType::folder) {
            index_directory(item, key, metadata);
        } else if (metadata.type == EntryType::file) {
            if (!index_file(item, key, metadata)) {
                return;
            }
        }
        progress_rule();
    }

    // A row that cannot be written ends the scan (database::Error): swept afterwards, the entry would
    // lose its row although it is on disk.
    void index_directory(const WalkItem& item, const std::string& key, const Metadata& metadata) {
        ++m_counters.directories;
        m_find_directory.reset();
        m_find_directory.bind(1, m_root_id).bind(2, key);
        if (m_find_directory.step() && m_find_directory.int64(3) != 0 &&
            m_find_directory.text(1) == item.relative &&
            (m_find_directory.int64(2) != 0) == metadata.hidden) {
            // The row already says what the write would: it is left as it is.
            m_unchanged_directories.insert(m_find_directory.int64(0));
            m_find_directory.reset();
            return;
        }
        m_find_directory.reset();
        m_upsert_directory.reset();
        m_upsert_directory.bind(1, m_root_id)
            .bind(2, item.relative)
            .bind(3, key)
            .bind(4, metadata.hidden)
            .bind(5, m_job_id);
        m_upsert_directory.run();
    }

    // False when the item ended with a problem of its own (its progress write is done).
    bool index_file(const WalkItem& item, const std::string& key, const Metadata& metadata) {
        const std::optional<StoredFile> stored_row = find_file(key);
        const std::string_view mime_type = mime_type_for(item.relative);
        std::string hash;
        if (stored_row) {
            if (differs_only_in_ascii_case(stored_row->relative_path, item.relative)) {
                problem(item, case_collision, "Another path differs only by letter case.");
                return false;
            }
            if (static_cast<std::uint64_t>(stored_row->size_bytes) == metadata.size &&
                stored_row->size_bytes >= 0 && stored_row->modified_at_ms == metadata.modified_at_ms) {
                if (stored_row->live && stored_row->relative_path == item.relative &&
                    stored_row->created_at_ms == metadata.created_at_ms &&
                    stored_row->hidden == metadata.hidden && stored_row->mime_type == mime_type) {
                    // The full write would store exactly what the row holds: nothing is written, and
                    // the sweep knows the row by its id.
                    m_unchanged_files.insert(stored_row->id);
                    count_file(metadata.size);
                    return true;
                }
                hash = stored_row->blake3_hash;
            }
        }
        if (hash.empty()) {
            if (metadata.size >= hash_without_lock_bytes) {
                commit_batch();
            }
            try {
                hash = hash_entry(item);
            } catch (const std::system_error& error) {
                open_batch();
                problem(item, hash_failed, error.code().message());
                // A file that is locked or unreadable this time keeps its previous row.
                if (still_exists(item.full_path)) {
                    keep(key);
                }
                return false;
            }
            open_batch();
        }
        {
            local_index::LocalFile row;
            row.root_id = m_root_id;
            row.relative_path = item.relative;
            row.size_bytes = stored(metadata.size);
            row.modified_at_ms = metadata.modified_at_ms;
            row.created_at_ms = metadata.created_at_ms;
            row.hidden = metadata.hidden;
            row.blake3_hash = hash;
            row.seen_by = m_job_id;
            m_upsert_file.reset();
            local_index::bind_file(m_upsert_file, row, key, mime_type);
            m_upsert_file.run();
            count_file(metadata.size);
        }
        return true;
    }

    // The entry's content hash, opened by name in the folder that listed it and without following a
    // link: a link that replaced the file since it was listed fails the open ("Too many levels of
    // symbolic links") instead of having its target hashed. Throws std::system_error.
    std::string hash_entry(const WalkItem& item) {
        const int fd = ::openat(item.folder_fd, item.name, hash_open_flags | O_NOFOLLOW);
        if (fd < 0) {
            const int error = errno;  // before the text is built, which may allocate
            throw_errno(error, path_text(item.full_path));
        }
        return hash_open_file(fd, item.full_path, std::span(m_hash_buffer.get(), hash_block));
    }

    void count_file(std::uint64_t size) {
        ++m_counters.files;
        m_counters.total_size = size > std::numeric_limits<std::uint64_t>::max() - m_counters.total_size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : m_counters.total_size + size;
    }

    // The stored row of a file with every column that the scan would write.
    struct StoredFile {
        std::int64_t id = 0;
        std::string relative_path;
        std::int64_t size_bytes = 0;
        std::optional<std::int64_t> modified_at_ms;
        std::string blake3_hash;
        std::optional<std::int64_t> created_at_ms;
        bool hidden = false;
        std::string mime_type;
        bool live = false;  // not marked deleted
    };

    std::optional<StoredFile> find_file(const std::string& key) {
        Statement& find = m_find_file;
        find.reset();
        find.bind(1, m_root_id).bind(2, key);
        if (!find.step()) {
            find.reset();
            return std::nullopt;
        }
        StoredFile row{find.int64(0),          find.text(1), find.int64(2),
                       find.optional_int64(3), find.text(4), find.optional_int64(5),
                       find.int64(6) != 0,     find.text(7), find.int64(8) != 0};
        // A statement left on its row would keep its read open after the batch commits.
        find.reset();
        return row;
    }

    static bool differs_only_in_ascii_case(const std::string& stored_path, const std::string& path) {
        if (stored_path.size() != path.size() || stored_path == path) {
            return false;
        }
        return std::equal(stored_path.begin(), stored_path.end(), path.begin(), [](char a, char b) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(a) == lower(b);
        });
    }

    void record(const WalkItem& item, std::string_view code, std::string_view message) {
        ++m_counters.errors;
        write_error(m_insert_error, m_job_id, item.full_path, code, message);
    }

    // A problem of one entry: recorded, then its progress is written at once.
    void problem(const WalkItem& item, std::string_view code, std::string_view message) {
        record(item, code, message);
        progress();
    }

    void progress_rule() {
        if (m_counters.processed % 25 == 0 || m_counters.processed == m_counters.total_entries) {
            progress();
        }
    }

    void progress() {
        if (!write_progress(m_connection, m_progress, m_job_id, m_counters)) {
            throw ScanError(job_ended_message);
        }
    }

    // Marks the rows of an entry that could not be read this time as seen, so that the sweep keeps them.
    void keep(const std::string& key) {
        for (Statement* statement : {&m_keep_file, &m_keep_directory}) {
            statement->reset();
            statement->bind(1, m_root_id).bind(2, key).bind(3, m_job_id);
            statement->run();
        }
    }

    void keep_subtree(const std::string& folder_key) {
        const auto [low, high] = subtree_range(folder_key);
        for (Statement* statement : {&m_keep_file_tree, &m_keep_directory_tree}) {
            statement->reset();
            statement->bind(1, m_root_id).bind(2, low).bind(3, high).bind(4, m_job_id);
            statement->run();
        }
    }

    Connection m_connection;
    std::string m_root_id;
    std::string m_job_id;
    ScanCounters m_counters;
    Statement m_find_file;
    Statement m_insert_error;
    Statement m_progress;
    Statement m_find_directory;
    Statement m_upsert_directory;
    Statement m_upsert_file;
    Statement m_keep_file;
    Statement m_keep_directory;
    Statement m_keep_file_tree;
    Statement m_keep_directory_tree;
    // Rows found as the scan would write them, by id: they are not written, and not swept.
    std::unordered_set<std::int64_t> m_unchanged_files;
    std::unordered_set<std::int64_t> m_unchanged_directories;
    // One block per scan thread, reused for every file it hashes.
    std::unique_ptr<std::uint8_t[]> m_hash_buffer;
    bool m_batch_open = false;
    std::size_t m_batch_entries = 0;
    std::chrono::steady_clock::time_point m_batch_started;
};

}  // namespace

void scan_root(const fs::path& database_path, const std::string& root_id, const std::string& job_id) {
    struct ActiveWhileRunning {
        const std::string& job_id;
        explicit ActiveWhileRunning(const std::string& id) : job_id(id) { set_active(job_id, true); }
        ~ActiveWhileRunning() { set_active(job_id, false); }
    } active(job_id);
    Scan(database_path, root_id, job_id).run();
}

ScanJobStart begin_scan_job(Connection& connection, const std::string& root_id, std::string_view phase) {
    database::Transaction transaction(connection);
    {
        Statement running = connection.prepare(
            "SELECT id FROM scan_jobs WHERE root_id = ?1 AND status = 'running' ORDER BY started_at_ms DESC "
            "LIMIT 1");
        running.bind(1, root_id);
        if (running.step()) {
            ScanJobStart existing{running.text(0), false};
            running.reset();
            transaction.commit();
            return existing;
        }
    }
    ScanJobStart started{"queued_" + uuid::new_v4(), true};
    const std::int64_t now = database::now_ms();
    Statement insert = connection.prepare(
        "INSERT INTO scan_jobs (id, root_id, status, phase, started_at_ms, owner_process_id, "
        "heartbeat_at_ms) "
        "VALUES (?1, ?2, 'running', ?3, ?4, ?5, ?4)");
    insert.bind(1, started.job_id)
        .bind(2, root_id)
        .bind(3, phase)
        .bind(4, now)
        .bind(5, static_cast<std::int64_t>(::getpid()));
    insert.run();
    // Alive from now on: a repair in this process before the scan thread begins must leave it alone.
    set_active(started.job_id, true);
    try {
        transaction.commit();
    } catch (...) {
        set_active(started.job_id, false);
        throw;
    }
    return started;
}

int repair_abandoned_scan_jobs(Connection& connection, const std::optional<std::string>& root_id) {
    // An owner that has not written for this long is taken for gone even when its process id is in use
    // (by then most likely by another program).
    constexpr std::int64_t silent_owner_ms = 60 * 60 * 1000;
    const std::int64_t now = database::now_ms();
    const auto own_id = static_cast<std::int64_t>(::getpid());
    std::vector<std::string> abandoned;
    {
        Statement running = connection.prepare(
            "SELECT id, owner_process_id, heartbeat_at_ms FROM scan_jobs WHERE status = 'running' AND "
            "(?1 IS NULL OR root_id = ?1)");
        running.bind(1, root_id);
        while (running.step()) {
            const std::string id = running.text(0);
            const auto owner = running.optional_int64(1);
            const auto heartbeat = running.optional_int64(2);
            bool gone = false;
            if (!owner) {
                gone = true;  // written by a program that records no owner: nobody can vouch for it
            } else if (*owner == own_id) {
                gone = !is_active(id);
            } else {
                gone = !process_alive(*owner) || !heartbeat || now - *heartbeat > silent_owner_ms;
            }
            if (gone) {
                abandoned.push_back(id);
            }
        }
    }
    int repaired = 0;
    for (const auto& id : abandoned) {
        Statement repair = connection.prepare(
            "UPDATE scan_jobs SET status = 'failed', phase = 'interrupted', finished_at_ms = ?2 WHERE id = "
            "?1 "
            "AND status = 'running'");
        repair.bind(1, id).bind(2, now);
        repair.run();
        repaired += connection.changes();
    }
    return repaired;
}

}  // namespace pelmar::scanner
