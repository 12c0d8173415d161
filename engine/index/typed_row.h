// Reading rows that other programs wrote. SQLite converts a value of the wrong storage class silently
// (a text "abc" read as an integer is 0) and the engine's records use narrower types than SQLite's
// 64-bit integers, so a value stored with the wrong kind or outside its type would otherwise turn into a
// wrong setting. `TypedColumns` selects every value together with its storage class and refuses such a
// value with a database `Error` that names the column.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::database {

class TypedColumns {
  public:
    // Column expressions as they appear in the query, e.g. "r.path" or "speed_limit_bps".
    TypedColumns(std::initializer_list<std::string_view> columns);

    // "a, typeof(a), b, typeof(b), ...": the select list for the query.
    const std::string& select_list() const { return m_select_list; }

    // Readers for column `index` (0-based among the columns given above) of the current row.
    std::string text(const Statement& row, int index) const;
    std::optional<std::string> optional_text(const Statement& row, int index) const;
    // A flag is an integer; any value other than 0 is true.
    bool flag(const Statement& row, int index) const;
    std::optional<bool> optional_flag(const Statement& row, int index) const;

    template <typename T>
    T integer(const Statement& row, int index) const {
        return static_cast<T>(checked_integer(row, index, min_of<T>(), max_of<T>()));
    }
    template <typename T>
    std::optional<T> optional_integer(const Statement& row, int index) const {
        if (is_null(row, index)) {
            return std::nullopt;
        }
        return integer<T>(row, index);
    }

  private:
    template <typename T>
    static constexpr std::int64_t min_of() {
        return std::numeric_limits<T>::is_signed ? static_cast<std::int64_t>(std::numeric_limits<T>::min())
                                                 : 0;
    }
    template <typename T>
    static constexpr std::int64_t max_of() {
        constexpr auto max = std::numeric_limits<T>::max();
        constexpr auto limit = std::numeric_limits<std::int64_t>::max();
        return static_cast<std::uint64_t>(max) > static_cast<std::uint64_t>(limit)
                   ? limit
                   : static_cast<std::int64_t>(max);
    }

    bool is_null(const Statement& row, int index) const;
    void require(const Statement& row, int index, std::string_view storage_class) const;
    std::int64_t checked_integer(const Statement& row, int index, std::int64_t min, std::int64_t max) const;

    std::vector<std::string> m_names;
    std::string m_select_list;
};

// A value about to be stored in an INTEGER column; refused when it does not fit SQLite's signed 64 bits.
std::int64_t to_stored_integer(std::uint64_t value, std::string_view column);

}  // namespace pelmar::database
