// Path checks of the transfer engine: root containment of the gate, and the check that a job's files
// lie inside a registered root.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/support/paths.h"
#include "engine/transfer/transfer.h"
#include "engine/transfer/transfer_internal.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

namespace {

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
