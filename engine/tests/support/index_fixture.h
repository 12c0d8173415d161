// Test helpers for work on a real sync index file: a temporary folder, a look at a table's layout, and
// rows filled in just enough to satisfy the table's constraints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when destroyed.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

  private:
    std::filesystem::path m_path;
};

// A column value: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<std::pair<std::string, Value>>;

// Inserts one row into `table`. Columns named in `values` get those values; every other column that
// needs a value (NOT NULL without a default, or part of a non-integer primary key) gets a placeholder
// that is unique to this call ("<column>-<n>" for text, n for numbers), so that repeated calls do not
// collide on unique keys. Columns with defaults are left to their defaults. Throws `database::Error`.
void insert_row(database::Connection& connection, std::string_view table, const Row& values = {});

// The tables of the file in creation order, without SQLite's own (sqlite_*) tables.
std::vector<std::string> table_names(database::Connection& connection);
// The column names of `table` in their order.
std::vector<std::string> column_names(database::Connection& connection, std::string_view table);
// One integer or text result of a query that returns one row (the first column).
std::int64_t query_int(database::Connection& connection, std::string_view sql);
std::string query_text(database::Connection& connection, std::string_view sql);

}  // namespace pelmar::testing
