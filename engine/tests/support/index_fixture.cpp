#include "support/index_fixture.h"

#include <stdlib.h>

#include <cerrno>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace pelmar::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer itself, so afterwards pattern holds the created
    // folder's path. On failure, errno is thrown.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
}

// Owner rwx is added to the top folder first, so removal still works after a test has chmodded
// that folder. The error_code overloads keep the destructor from throwing.
TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

namespace {

// Each embedded double quote is doubled and the result is wrapped in quotes: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Filled from table_info columns 1 to 5: name, declared type, notnull flag, default value (any
// non-NULL counts as a default), and position in the primary key, which is 0 for non-key columns.
struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null;
    bool has_default;
    int primary_key_position;
};

std::vector<ColumnInfo> column_info(database::Connection& connection, std::string_view table) {
    auto info = connection.prepare("PRAGMA table_info(" + sql_name(table) + ")");
    std::vector<ColumnInfo> columns;
    while (info.step()) {
        columns.push_back({info.text(1), info.text(2), info.int64(3) != 0, !info.is_null(4),
                           static_cast<int>(info.int64(5))});
    }
    // table_info returns no rows for a table that does not exist.
    if (columns.empty()) {
        throw std::invalid_argument("no such table: " + std::string(table));
    }
    return columns;
}

}  // namespace

void insert_row(database::Connection& connection, std::string_view table, const Row& values) {
    // One counter is shared by every call and table, so each inserted row gets a distinct n. For
    // example, the third call fills a missing TEXT column "id" with "id-3".
    static std::atomic<std::int64_t> counter{0};
    const std::int64_t n = ++counter;

    const auto columns = column_info(connection, table);
    int key_columns = 0;
    for (const auto& column : columns) {
        key_columns += column.primary_key_position > 0 ? 1 : 0;
    }

    Row row;
    for (const auto& column : columns) {
        bool named = false;
        for (const auto& value : values) {
            if (value.first == column.name) {
                row.push_back(value);
                named = true;
            }
        }
        // A single INTEGER primary key is the rowid and fills itself; other key columns may hold NULL in
        // SQLite but never should here.
        const bool rowid = column.primary_key_position > 0 && key_columns == 1 && column.type == "INTEGER";
        const bool needs_value =
            (column.not_null && !column.has_default) || (column.primary_key_position > 0 && !rowid);
        if (!named && needs_value) {
            if (column.type == "TEXT") {
                row.emplace_back(column.name, column.name + "-" + std::to_string(n));
            } else {
                row.emplace_back(column.name, n);
            }
        }
    }
    // Each matching name pushed one entry, so fewer entries than values means some name matched no
    // column.
    if (row.size() < values.size()) {
        throw std::invalid_argument("a named column is not in " + std::string(table));
    }

    std::string sql = "INSERT INTO " + sql_name(table) + " (";
    std::string placeholders;
    for (std::size_t i = 0; i < row.size(); ++i) {
        sql += (i > 0 ? ", " : "") + sql_name(row[i].first);
        placeholders += i > 0 ? ", ?" : "?";
    }
    sql += ") VALUES (" + placeholders + ")";
    // An empty column list would produce invalid SQL, so a table needing no values gets DEFAULT
    // VALUES instead.
    if (row.empty()) {
        sql = "INSERT INTO " + sql_name(table) + " DEFAULT VALUES";
    }

    auto insert = connection.prepare(sql);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const auto& value = row[i].second;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            insert.bind(index, *number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            insert.bind(index, *text);
        } else {
            insert.bind_null(index);
        }
    }
    insert.run();
}

// User tables are listed in creation order; names starting with sqlite_ are skipped. The
// underscore is escaped because _ is a LIKE wildcard.
std::vector<std::string> table_names(database::Connection& connection) {
    auto query = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY rowid");
    std::vector<std::string> names;
    while (query.step()) {
        names.push_back(query.text(0));
    }
    return names;
}

std::vector<std::string> column_names(database::Connection& connection, std::string_view table) {
    std::vector<std::string> names;
    for (const auto& column : column_info(connection, table)) {
        names.push_back(column.name);
    }
    return names;
}

namespace {
// The statement is returned already stepped onto its first row, ready for column 0. A query with
// no row throws instead of yielding a default.
database::Statement one_row(database::Connection& connection, std::string_view sql) {
    auto query = connection.prepare(sql);
    if (!query.step()) {
        throw std::runtime_error("no row from: " + std::string(sql));
    }
    return query;
}
}  // namespace

std::int64_t query_int(database::Connection& connection, std::string_view sql) {
    return one_row(connection, sql).int64(0);
}

std::string query_text(database::Connection& connection, std::string_view sql) {
    return one_row(connection, sql).text(0);
}

}  // namespace pelmar::testing
