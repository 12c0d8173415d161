/*
 * Wraps the SQLite C interface and turns its failures into SqliteError exceptions. SqliteDb opens
 * one connection, first creating the file with owner-only permissions, and runs whole SQL scripts.
 * SqliteStatement prepares a statement on that connection, binds parameters through chained bind
 * calls, steps through the rows and reads their columns. A statement keeps the raw connection
 * handle only to fetch error text, so every statement should be destroyed before the SqliteDb that
 * made it.
 */
#include "sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QFile>

namespace pelmar::devserver {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : m_db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
        throw SqliteError(sqlite3_errmsg(db));
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(m_stmt);
}

SqliteStatement& SqliteStatement::bind(int index, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `utf8` is destroyed
    // when this method returns. The explicit length keeps any embedded NUL characters.
    sqlite3_bind_text(m_stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, qint64 value) {
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<QString>& value) {
    // An empty optional binds SQL NULL, not an empty string.
    return value ? bind(index, *value) : bindNull(index);
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<qint64>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

bool SqliteStatement::step() {
    const int result = sqlite3_step(m_stmt);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // Every other result code throws with the connection's latest error text, for example a
    // constraint violation, or a lock still held after the busy timeout.
    throw SqliteError(sqlite3_errmsg(m_db));
}

void SqliteStatement::run() {
    // Steps until SQLITE_DONE and throws away any rows, for statements whose results are not read.
    while (step()) {
    }
}

QString SqliteStatement::text(int column) const {
    // The text is fetched before its byte count, so the length refers to the UTF-8 form. A NULL
    // column gives a null pointer and 0 bytes, which reads as an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

std::optional<QString> SqliteStatement::optionalText(int column) const {
    // NULL is told apart by the column type, because text() returns an empty string for NULL as
    // well.
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return text(column);
}

qint64 SqliteStatement::integer(int column) const {
    // A NULL column reads as 0 here.
    return sqlite3_column_int64(m_stmt, column);
}

std::optional<qint64> SqliteStatement::optionalInteger(int column) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return integer(column);
}

SqliteDb::SqliteDb(const QString& path) {
    // Accounts, password hashes and tokens are for this user only. SQLite creates a new file with the
    // umask's mode (0644 as a rule) and gives its journals the file's mode, so the file is made here
    // first, owner-only; an existing file keeps its mode.
    if (!path.isEmpty() && path != QLatin1String(":memory:") && !path.startsWith(QLatin1String("file:"))) {
        // O_EXCL makes the open fail when the file already exists, so an existing file's mode is
        // never changed. A failure here is ignored, and sqlite3_open_v2 then reports any real
        // problem.
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        // On failure the open usually still returns a handle that must be closed. m_db stays null
        // only when SQLite could not allocate one.
        const QString message =
            m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        sqlite3_close(m_db);
        throw SqliteError(QStringLiteral("Cannot open %1: %2").arg(path, message).toStdString());
    }
    // SQLite turns foreign keys off on each new connection by default. The busy timeout retries a
    // locked database for up to 5000 ms before failing with SQLITE_BUSY.
    exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
}

SqliteDb::~SqliteDb() {
    sqlite3_close(m_db);
}

void SqliteDb::exec(const char* sql) {
    char* error = nullptr;
    // sqlite3_exec runs each statement in the string in turn. The error text it allocates is
    // copied and then released with sqlite3_free.
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw SqliteError(message);
    }
}

int SqliteDb::changes() const {
    // Counts the rows changed by the latest INSERT, UPDATE or DELETE on this connection.
    return sqlite3_changes(m_db);
}

}  // namespace pelmar::devserver
