// The sync index: one SQLite file shared by the sync host and the sync core library.
//
// Every operation opens its own connection with `open_index`, which applies the connection settings,
// creates whatever part of the schema is missing and runs the column migration, and drops it when it
// returns. Connections are never shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelmar::database {

// A failed database step: SQLite's result code and its message, unchanged.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

class Connection;

// A prepared statement. Parameters are 1-based as in SQLite; columns are 0-based.
class Statement {
public:
    Statement(Connection& connection, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind_null(int index);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // Advances to the next row: true while there is a row, false when done.
    bool step();
    // Runs a statement that returns no rows (or whose rows are not wanted).
    void run();
    void reset();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::optional<std::string> optional_text(int column) const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// An open connection; closed when destroyed.
class Connection {
public:
    explicit Connection(sqlite3* db) : m_db(db) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    sqlite3* handle() const { return m_db; }

    // Runs one or more statements that return no rows.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    std::int64_t last_insert_rowid() const;
    int changes() const;

    // The current error of the connection as an `Error`.
    [[noreturn]] void throw_error(int code) const;

private:
    sqlite3* m_db = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed without `commit()`.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& m_connection;
    bool m_done = false;
};

// One column of the migration that brings files of earlier layouts up to date.
struct ColumnMigration {
    const char* table;
    const char* column;
    const char* definition;
};

// The schema script: connection PRAGMAs, every table with its early indexes.
std::string_view schema_script();
// The column migration, strictly in order.
const std::vector<ColumnMigration>& column_migration();
// The indexes that cover migrated columns, created after the migration.
std::string_view late_index_script();

// Opens (creating when missing) the index at `path` with the full schema in place. Throws `Error` with
// the failing step's SQLite code and message; a parent folder that cannot be created fails with
// "Invalid path: " and the path.
Connection open_index(const std::filesystem::path& path);

// Adds `column` to `table` unless a column of exactly that name exists. The names are the program's own.
void ensure_column(Connection& connection, std::string_view table, std::string_view column,
                   std::string_view definition);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t now_ms();

}  // namespace pelmar::database
