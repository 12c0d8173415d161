// Path checks of the transfer engine: root containment of the gate, and the check that a job's files
// lie inside a registered root.
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "paths.h"
#include "transfer.h"
#include "transfer_internal.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

namespace {

// Components of a path in either separator style: a leading separator is a component of its own ("/"),
// repeated separators count as one and "." is dropped after the first component.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    // A drive prefix such as "C:" stands before the root separator.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        parts.push_back(path.substr(0, 2));
        i = 2;
    }
    if (i < path.size() && is_separator(path[i])) {
        parts.push_back("/");
    }
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < path.size() && !is_separator(path[i])) {
            ++i;
        }
        const auto part = path.substr(start, i - start);
        if (!part.empty() && !(part == "." && !parts.empty())) {
            parts.push_back(part);
        }
    }
    return parts;
}

bool is_drive(std::string_view part) {
    return part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}

bool same_component(std::string_view a, std::string_view b) {
    if (is_drive(a) && is_drive(b)) {
        return std::tolower(static_cast<unsigned char>(a[0])) ==
               std::tolower(static_cast<unsigned char>(b[0]));
    }
    return a == b;
}

// The path with ".", ".." and repeated separators resolved; empty when it is not absolute or names a
// folder (a trailing separator) rather than a file.
fs::path absolute_normal(const std::string& text) {
    const fs::path path(text);
    if (text.empty() || !path.is_absolute() || text.back() == '/') {
        return {};
    }
    auto normal = path.lexically_normal();
    if (!normal.has_filename()) {
        return {};
    }
    return normal;
}

}  // namespace

bool path_starts_with(std::string_view path, std::string_view root) {
    const auto root_parts = split_components(root);
    const auto path_parts = split_components(path);
    if (root_parts.empty() || root_parts.size() > path_parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (!same_component(path_parts[i], root_parts[i])) {
            return false;
        }
    }
    return true;
}

std::string contained_path(database::Connection& connection, const std::string& path, std::string_view what) {
    const auto normal = absolute_normal(path);
    std::optional<fs::path> root;
    if (!normal.empty()) {
        with_database([&] {
            auto query = connection.prepare("SELECT path FROM sync_roots");
            while (query.step()) {
                if (query.is_null(0)) {
                    continue;
                }
                const auto candidate = fs::path(query.text(0)).lexically_normal();
                if (candidate.is_absolute() && paths::lies_below(candidate, normal) &&
                    (!root || candidate.native().size() > root->native().size())) {
                    root = candidate;
                }
            }
        });
    }
    if (!root) {
        throw TransferError::message(std::string(what) + " path is outside every sync root: " + path);
    }
    // Below the root, every folder on the way and the file itself must be what they seem: a symbolic
    // link would carry the write or the move out of the root.
    fs::path walked = *root;
    auto part = normal.begin();
    for (auto r = root->begin(); r != root->end(); ++r) {
        if (!r->empty()) {
            ++part;
        }
    }
    for (; part != normal.end(); ++part) {
        walked /= *part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0) {
            break;  // the rest does not exist yet
        }
        if (S_ISLNK(info.st_mode)) {
            throw TransferError::message(std::string(what) + " path goes through a symbolic link: " + path);
        }
    }
    return normal.string();
}

}  // namespace pelmar::transfer
