// A minimal wrapper over the SQLite C interface for the stand-in server's own database.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

namespace pelmar::devserver {

class SqliteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are 1-based; a text parameter is bound, never spliced into the SQL.
    SqliteStatement& bind(int index, const QString& value);
    SqliteStatement& bind(int index, qint64 value);
    SqliteStatement& bind(int index, const std::optional<QString>& value);
    SqliteStatement& bind(int index, const std::optional<qint64>& value);
    SqliteStatement& bindNull(int index);

    bool step();  // true while there is a row
    void run();   // runs to completion

    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    qint64 integer(int column) const;
    std::optional<qint64> optionalInteger(int column) const;

  private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class SqliteDb {
  public:
    explicit SqliteDb(const QString& path);  // ":memory:" for a database that lives in memory
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(const char* sql);
    SqliteStatement prepare(const char* sql) { return SqliteStatement(m_db, sql); }
    int changes() const;

  private:
    sqlite3* m_db = nullptr;
};

}  // namespace pelmar::devserver
