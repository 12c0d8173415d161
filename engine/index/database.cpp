#include "engine/index/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "engine/support/fault_points.h"

namespace pelmar::database {

// ---------------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& connection, std::string_view sql) : m_db(connection.handle()) {
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        connection.throw_error(rc);
    }
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) {
    other.m_stmt = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = other.m_stmt;
        other.m_stmt = nullptr;
    }
    return *this;
}

namespace {
void check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) {
        throw Error(rc, sqlite3_errmsg(db));
    }
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(m_db, sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(m_db, sqlite3_bind_double(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLite binds NULL for a null data pointer, which an empty view may carry; empty text stays text.
    const char* data = value.data() != nullptr ? value.data() : "";
    check_bind(m_db, sqlite3_bind_text64(m_stmt, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check_bind(m_db, sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool Statement::step() {
    if (sqlite3_stmt_busy(m_stmt) == 0) {
        // A new execution, not the next row of one.
        if (fault_points::statement_due()) {
            throw Error(SQLITE_IOERR, "injected fault before a statement");
        }
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw Error(rc, sqlite3_errmsg(m_db));
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(m_stmt, column);
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
    if (is_null(column)) {
        return std::nullopt;
    }
    return int64(column);
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

// ---------------------------------------------------------------------------------------------------
// Connection

Connection::~Connection() {
    sqlite3_close_v2(m_db);
}

Connection::Connection(Connection&& other) noexcept : m_db(other.m_db) {
    other.m_db = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = other.m_db;
        other.m_db = nullptr;
    }
    return *this;
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string; the scripts are program text, so one copy is cheap.
    const std::string script(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(rc, text);
    }
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::changes() const {
    return sqlite3_changes(m_db);
}

void Connection::throw_error(int code) const {
    throw Error(code, m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code));
}

// ---------------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& connection) : m_connection(connection) {
    if (fault_points::statement_due()) {
        throw Error(SQLITE_IOERR, "injected fault before BEGIN");
    }
    m_connection.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_connection.exec("ROLLBACK");
        } catch (const Error&) {
            // The transaction is gone already (SQLite rolls back on some errors by itself).
        }
    }
}

void Transaction::commit() {
    if (fault_points::statement_due()) {
        throw Error(SQLITE_IOERR, "injected fault before COMMIT");
    }
    m_connection.exec("COMMIT");
    m_done = true;
}

// ---------------------------------------------------------------------------------------------------
// Opening and migration

// Never destroyed, like every static of the engine: detached scan, watcher and transfer threads may
// still open the index while the process ends and runs static destructors.
const std::vector<ColumnMigration>& column_migration() {
    static const std::vector<ColumnMigration>& steps = *new std::vector<ColumnMigration>{
        {"sync_roots", "display_name", "TEXT NOT NULL DEFAULT ''"},
        {"sync_root_settings", "version_max_storage_bytes", "INTEGER NOT NULL DEFAULT 5368709120"},
        {"sync_root_settings", "version_storage_kind", "TEXT NOT NULL DEFAULT 'local'"},
        {"sync_root_settings", "version_storage_path", "TEXT"},
        {"sync_root_settings", "version_storage_device_id", "TEXT"},
        {"file_versions", "modified_device_id", "TEXT"},
        {"file_versions", "storage_device_id", "TEXT"},
        {"file_versions", "storage_kind", "TEXT NOT NULL DEFAULT 'local'"},
        {"selective_sync_jobs", "remove_local", "INTEGER NOT NULL DEFAULT 0"},
        {"local_files", "deleted_at_ms", "INTEGER"},
        {"local_directories", "deleted_at_ms", "INTEGER"},
        {"local_files", "sync_item_id", "TEXT"},
        {"local_files", "version", "INTEGER NOT NULL DEFAULT 0"},
        {"local_files", "modified_by_device_id", "TEXT"},
        {"local_directories", "sync_item_id", "TEXT"},
        {"local_directories", "version", "INTEGER NOT NULL DEFAULT 0"},
        {"local_directories", "modified_by_device_id", "TEXT"},
        {"sync_operations", "captured_event_id", "TEXT"},
        {"sync_operations", "deletion_batch_id", "TEXT"},
        {"sync_content_requests", "source_item_id", "TEXT"},
        {"sync_content_requests", "request_kind", "TEXT NOT NULL DEFAULT 'canonical'"},
        {"sync_content_requests", "conflict_id", "TEXT"},
        {"sync_conflicts", "local_relative_path", "TEXT"},
        {"sync_conflicts", "conflict_copy_relative_path", "TEXT"},
        {"sync_conflicts", "local_content_hash", "TEXT"},
        {"sync_conflicts", "remote_content_hash", "TEXT"},
        {"sync_conflicts", "local_device_id", "TEXT"},
        {"sync_conflicts", "remote_device_id", "TEXT"},
        {"sync_conflicts", "copy_status", "TEXT NOT NULL DEFAULT 'not_required'"},
        {"sync_conflicts", "resolution", "TEXT"},
        {"sync_conflicts", "resolution_event_id", "TEXT"},
        {"sync_conflicts", "resolved_at_ms", "INTEGER"},
        {"sync_conflicts", "updated_at_ms", "INTEGER"},
        {"sync_trash_records", "entity_kind", "TEXT NOT NULL DEFAULT 'file'"},
        {"sync_trash_records", "deleted_by_device_id", "TEXT"},
        {"sync_trash_records", "expires_at_ms", "INTEGER"},
        {"sync_trash_records", "size_bytes", "INTEGER NOT NULL DEFAULT 0"},
        {"sync_trash_records", "content_hash", "TEXT"},
        {"sync_trash_records", "deletion_batch_id", "TEXT"},
        {"sync_trash_records", "deletion_source", "TEXT NOT NULL DEFAULT 'sync'"},
        {"sync_trash_records", "restored_relative_path", "TEXT"},
        {"sync_trash_records", "restored_at_ms", "INTEGER"},
        {"sync_trash_records", "purged_at_ms", "INTEGER"},
        {"scan_jobs", "owner_process_id", "INTEGER"},
        {"scan_jobs", "heartbeat_at_ms", "INTEGER"},
        {"engine_change_markers", "expected_size_bytes", "INTEGER"},
        {"engine_change_markers", "expected_modified_at_ms", "INTEGER"},
        {"engine_change_markers", "expected_content_hash", "TEXT"},
    };
    return steps;
}

void ensure_column(Connection& connection, std::string_view table, std::string_view column,
                   std::string_view definition) {
    std::string info_sql = "PRAGMA table_info(";
    info_sql.append(table).append(")");
    Statement info(connection, info_sql);
    while (info.step()) {
        if (info.text(1) == column) {
            return;
        }
    }
    std::string alter = "ALTER TABLE ";
    alter.append(table).append(" ADD COLUMN ").append(column).append(" ").append(definition);
    connection.exec(alter);
}

namespace {
// With URI names enabled SQLite reads a name that starts with "file:" as a URI, not as a path; its
// "parent" would be a folder literally named "file:..." under the current folder.
bool is_uri_name(const std::filesystem::path& path) {
    return path.native().starts_with("file:");
}

// The per-connection settings that lead the schema script.
constexpr const char* connection_settings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";

// Which file this is: a file replaced under the same name is another file.
struct FileIdentity {
    std::string path;
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{path.string(), info.st_dev, info.st_ino};
}

// SQLite's schema cookie changes with every schema change by any connection of any process; with the
// number of schema objects it tells whether the schema is still the one this process completed.
struct SchemaFingerprint {
    std::int64_t schema_version;
    std::int64_t object_count;
    bool operator==(const SchemaFingerprint&) const = default;
};

SchemaFingerprint schema_fingerprint(Connection& connection) {
    Statement version(connection, "PRAGMA schema_version");
    version.step();
    Statement objects(connection, "SELECT count(*) FROM sqlite_master");
    objects.step();
    return {version.int64(0), objects.int64(0)};
}

// The files whose schema this process brought up to date, with the fingerprint they had then. Every
// operation opens the index anew; an unchanged schema lets it skip the script, whose statements would
// all find their objects in place and change nothing.
class SchemaCache {
  public:
    static SchemaCache& instance() {
        static auto* cache = new SchemaCache();
        return *cache;
    }

    bool is_complete(const FileIdentity& file, const SchemaFingerprint& fingerprint) {
        std::lock_guard lock(m_mutex);
        const auto found = m_complete.find(file);
        return found != m_complete.end() && found->second == fingerprint;
    }

    void remember(const FileIdentity& file, const SchemaFingerprint& fingerprint) {
        std::lock_guard lock(m_mutex);
        m_complete[file] = fingerprint;
    }

  private:
    std::mutex m_mutex;
    std::map<FileIdentity, SchemaFingerprint> m_complete;
};
}  // namespace

namespace {
// Narrows a file of ours to 0600 when it allows others more. By name, never through a descriptor:
// closing any descriptor of a database file drops the locks that this process's connections hold on it.
void narrow_to_owner(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0) {
        ::chmod(path.c_str(), info.st_mode & 0700);
    }
}

// The index lists every synced path, so it is readable by its owner only. SQLite gives its "-wal" and
// "-shm" files the mode of the database file, so creating the database 0600 covers them; files that an
// earlier version left readable to others are narrowed as well.
void keep_private(const std::filesystem::path& path) {
    // Only a file that did not exist is created here; no connection can hold it yet.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        narrow_to_owner(path.string() + suffix);
    }
}
}  // namespace

Connection open_index(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (!parent.empty() && !is_uri_name(path)) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            throw Error(SQLITE_CANTOPEN, "Invalid path: " + path.string());
        }
    }

    if (!is_uri_name(path)) {
        keep_private(path);
    }

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);  // owns the handle even when the open failed
    if (rc != SQLITE_OK) {
        connection.throw_error(rc);
    }
    const int timeout_rc = sqlite3_busy_timeout(raw, 5000);
    if (timeout_rc != SQLITE_OK) {
        connection.throw_error(timeout_rc);
    }
    // The log is cut back to 4 MiB whenever a checkpoint has emptied it, so that a burst of writes (a
    // rescan rewrites every row) does not leave it at its largest size for good.
    connection.exec("PRAGMA journal_size_limit=4194304");

    const auto identity = is_uri_name(path) ? std::nullopt : file_identity(path);
    if (identity) {
        connection.exec(connection_settings);
        if (SchemaCache::instance().is_complete(*identity, schema_fingerprint(connection))) {
            return connection;
        }
    }
    connection.exec(schema_script());
    for (const auto& step : column_migration()) {
        ensure_column(connection, step.table, step.column, step.definition);
    }
    connection.exec(late_index_script());
    if (identity) {
        SchemaCache::instance().remember(*identity, schema_fingerprint(connection));
    }
    return connection;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return 0;
    }
    return duration_cast<milliseconds>(since_epoch).count();
}

}  // namespace pelmar::database
