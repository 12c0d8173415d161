/*
 * Builds a select list that pairs each column with its typeof(), so column i's value sits at
 * result index 2*i and its storage class at 2*i+1. Each reader checks that class name before
 * converting and throws a database Error naming the column on a mismatch or on an integer outside
 * the target type's range.
 */
#include "engine/index/typed_row.h"

#include <sqlite3.h>

namespace pelmar::database {

TypedColumns::TypedColumns(std::initializer_list<std::string_view> columns) {
    for (const auto column : columns) {
        if (!m_select_list.empty()) {
            m_select_list += ", ";
        }
        m_select_list.append(column).append(", typeof(").append(column).append(")");
        // Only the part after the last dot is kept for messages, so "r.path" is reported as path.
        const auto dot = column.rfind('.');
        m_names.emplace_back(dot == std::string_view::npos ? column : column.substr(dot + 1));
    }
}

bool TypedColumns::is_null(const Statement& row, int index) const {
    return row.is_null(2 * index);
}

void TypedColumns::require(const Statement& row, int index, std::string_view storage_class) const {
    // typeof() yields lowercase class names such as "null", "integer" or "text", compared exactly
    // with storage_class.
    const std::string actual = row.text(2 * index + 1);
    if (actual != storage_class) {
        throw Error(SQLITE_MISMATCH, "Column " + m_names.at(static_cast<std::size_t>(index)) + " holds " +
                                         (actual == "null" ? std::string("NULL") : "a " + actual + " value") +
                                         " where " + std::string(storage_class == "integer" ? "an " : "a ") +
                                         std::string(storage_class) + " is required");
    }
}

std::string TypedColumns::text(const Statement& row, int index) const {
    require(row, index, "text");
    return row.text(2 * index);
}

std::optional<std::string> TypedColumns::optional_text(const Statement& row, int index) const {
    // NULL is checked first because text() would otherwise refuse it as a mismatch.
    if (is_null(row, index)) {
        return std::nullopt;
    }
    return text(row, index);
}

bool TypedColumns::flag(const Statement& row, int index) const {
    require(row, index, "integer");
    return row.int64(2 * index) != 0;
}

std::optional<bool> TypedColumns::optional_flag(const Statement& row, int index) const {
    if (is_null(row, index)) {
        return std::nullopt;
    }
    return flag(row, index);
}

std::int64_t TypedColumns::checked_integer(const Statement& row, int index, std::int64_t min,
                                           std::int64_t max) const {
    require(row, index, "integer");
    const std::int64_t value = row.int64(2 * index);
    // For example, 300 read as uint8_t meets the range 0..255 and is refused here.
    if (value < min || value > max) {
        throw Error(SQLITE_RANGE, "Value " + std::to_string(value) + " in column " +
                                      m_names.at(static_cast<std::size_t>(index)) + " is out of range");
    }
    return value;
}

std::int64_t to_stored_integer(std::uint64_t value, std::string_view column) {
    // Values above INT64_MAX are refused rather than wrapping to a negative number in the cast
    // below.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw Error(SQLITE_RANGE, "Value " + std::to_string(value) + " for column " + std::string(column) +
                                      " is out of range");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace pelmar::database
