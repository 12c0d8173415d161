// The error and argument model of every action: failures with a code, and typed request keys.
#include <cmath>

#include "core.h"

namespace pelmar::sync_core {

// Throws CoreError carrying the code and message and never returns, so every accessor below can
// treat a call to it as the end of the action.
void fail(std::string_view code, const std::string& message) {
    throw CoreError(std::string(code), message);
}

// ---------------------------------------------------------------------------------------------------
// Args

std::optional<std::int64_t> json_integer(const json& value) {
    // An unsigned value above INT64_MAX is refused rather than wrapped: 2^63 sent as an unsigned
    // number gives nullopt, not a negative integer.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    // A float counts only when it is finite, whole and below 9.2e18 in magnitude, so the cast
    // stays in range: 3.0 gives 3, while 3.5, NaN or 1e19 give nullopt.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

void Args::invalid(std::string_view key) {
    fail("invalid_argument", "Missing or invalid argument: " + std::string(key) + ".");
}

// Gives null when the arguments are not an object or the key is absent; the pointer refers into
// m_object and lives as long as it does.
const json* Args::find(std::string_view key) const {
    if (!m_object.is_object()) {
        return nullptr;
    }
    const auto found = m_object.find(key);
    return found == m_object.end() ? nullptr : &*found;
}

// An explicit JSON null counts as absent, so optional_* return nullopt for it, while a present
// value of the wrong type still throws invalid_argument.
bool Args::has(std::string_view key) const {
    const json* value = find(key);
    return value != nullptr && !value->is_null();
}

std::string Args::text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_string()) {
        invalid(key);
    }
    return value->get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
    return has(key) ? std::optional(text(key)) : std::nullopt;
}

bool Args::flag(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_boolean()) {
        invalid(key);
    }
    return value->get<bool>();
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
    return has(key) ? std::optional(flag(key)) : std::nullopt;
}

std::int64_t Args::integer(std::string_view key) const {
    const json* value = find(key);
    const auto number = value == nullptr ? std::nullopt : json_integer(*value);
    if (!number) {
        invalid(key);
    }
    return *number;
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
    return has(key) ? std::optional(integer(key)) : std::nullopt;
}

const json& Args::object(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_object()) {
        invalid(key);
    }
    return *value;
}

// One non-string element rejects the whole list; an empty array gives an empty vector.
std::vector<std::string> Args::texts(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_array()) {
        invalid(key);
    }
    std::vector<std::string> list;
    for (const auto& element : *value) {
        if (!element.is_string()) {
            invalid(key);
        }
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace pelmar::sync_core
