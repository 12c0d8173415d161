/*
 * Works on relative, slash-separated paths under a sync root. It builds case-folded comparison
 * keys, splits, joins and converts filesystem paths, rejects unsafe or reserved names, and tests
 * containment both textually and on disk. checked_relative_path combines the name rules with
 * escapes_root. key_lies_within compares through path_key, a full Unicode lowercase mapping. The
 * component-based functions compare whole components, so "/a/bc" never counts as below "/a/b".
 */
#include "engine/support/paths.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "engine/support/utf8.h"

namespace pelmar::paths {

namespace fs = std::filesystem;

std::string path_key(std::string_view relative_path) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(relative_path.data(), static_cast<int32_t>(relative_path.size())));
    // The root locale gives the language-neutral full mapping (no Turkish dotless-i rules).
    text.toLower(icu::Locale::getRoot());
    std::string key;
    // toUTF8String appends to key, which starts empty.
    text.toUTF8String(key);
    return key;
}

// ---------------------------------------------------------------------------------------------------
// Pieces

std::vector<std::string_view> split(std::string_view relative_path) {
    // An empty path gives no parts; "a/b" gives "a" and "b", "a//b" an empty middle part, and "a/"
    // an empty last part. The parts are views into the argument and must not outlive it.
    std::vector<std::string_view> parts;
    if (relative_path.empty()) {
        return parts;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = relative_path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(relative_path.substr(start));
            return parts;
        }
        parts.push_back(relative_path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string join(std::string_view folder, std::string_view name) {
    // An empty folder is the root, so join("", "x") is "x", not "/x".
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

std::string parent(std::string_view relative_path) {
    const auto slash = relative_path.rfind('/');
    // A top-level name has the empty parent, which join treats as the root.
    return slash == std::string_view::npos ? std::string() : std::string(relative_path.substr(0, slash));
}

std::string name(std::string_view relative_path) {
    const auto slash = relative_path.rfind('/');
    return std::string(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
}

namespace {

void use_forward_slashes(std::string& text) {
    std::replace(text.begin(), text.end(), '\\', '/');
}

// The path's elements without the empty one that a trailing separator leaves.
std::vector<fs::path> elements(const fs::path& path) {
    std::vector<fs::path> result;
    // A trailing separator yields an empty element, dropped here so "/a/b/" and "/a/b" compare
    // alike.
    for (const auto& element : path) {
        if (!element.empty()) {
            result.push_back(element);
        }
    }
    return result;
}

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
    // `lower` must already be lowercase; only `text` is folded, and only its ASCII letters.
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

std::string relative_path(const fs::path& root, const fs::path& entry) {
    const auto root_parts = elements(root);
    const auto entry_parts = elements(entry);
    // Elements are compared whole, so "/a/bc" is not under "/a/b".
    const bool under_root = root_parts.size() <= entry_parts.size() &&
                            std::equal(root_parts.begin(), root_parts.end(), entry_parts.begin());
    std::string relative;
    if (!under_root) {
        // Outside the root the entry's full path is kept, and below it still goes through
        // sanitizing and slash conversion.
        relative = entry.native();
    } else {
        for (auto it = entry_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size());
             it != entry_parts.end(); ++it) {
            if (!relative.empty()) {
                relative.push_back('/');
            }
            relative += it->native();
        }
    }
    // After sanitizing, every backslash becomes '/', including one that was part of a name on
    // disk.
    relative = utf8::sanitize(relative);
    use_forward_slashes(relative);
    return relative;
}

// ---------------------------------------------------------------------------------------------------
// Reserved folders

bool is_reserved_path(std::string_view relative_path) {
    // Without a separator find_first_of gives npos and substr takes the whole path; both separator
    // styles end the first component.
    const std::string_view first = relative_path.substr(0, relative_path.find_first_of("/\\"));
    for (const auto reserved : {staging_folder_name, history_folder_name, trash_folder_name}) {
        if (equals_ascii_folded(first, reserved)) {
            return true;
        }
    }
    return false;
}

bool names_trash_folder(std::string_view component) {
    return equals_ascii_folded(component, trash_folder_name);
}

// ---------------------------------------------------------------------------------------------------
// Checks

namespace {

constexpr std::size_t max_path_bytes = 32'768;
constexpr std::size_t max_name_bytes = 255;

bool is_reserved_device_name(std::string_view name) {
    // The stem is what precedes the first dot, so "con.txt" and "Con.tar.gz" both test as "CON".
    std::string stem(name.substr(0, name.find('.')));
    for (auto& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    // Only COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" pass.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool has_unsafe_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // Control bytes 0x00 to 0x1F and DEL.
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
        // The characters that Windows refuses in file names.
        if (std::string_view("<>:\"|?*").find(static_cast<char>(byte)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool is_portable_name(std::string_view name) {
    // The 255 limit is in bytes, so 85 three-byte UTF-8 characters is the longest such name; ".."
    // is not refused here, but escapes_root has rejected it already.
    return !name.empty() && name != "." && name.size() <= max_name_bytes && name.back() != ' ' &&
           name.back() != '.' && !has_unsafe_character(name);
}

bool has_parent_step(std::string_view slash_path) {
    const auto parts = split(slash_path);
    // Only a whole ".." component counts; "..a" is an ordinary name.
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

}  // namespace

std::string checked_relative_path(std::string_view relative_path, NameRules rules) {
    const bool portable = rules == NameRules::portable;
    std::string path(relative_path);
    // Backslashes become separators before any check, so "a\\..\\b" is caught as a parent step.
    use_forward_slashes(path);
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
        (portable && path.size() > max_path_bytes)) {
        throw InvalidPath("invalid relative path");
    }
    // Applies under both rule sets: a drive prefix or a ".." component is refused even with
    // non-portable rules.
    if (escapes_root(path)) {
        throw InvalidPath("relative path escapes the sync root");
    }
    // Empty components from "a//b" or a trailing '/' reach this loop; portable rules refuse them
    // as names, while non-portable rules let them pass.
    for (const auto name : split(path)) {
        if (portable && !is_portable_name(name)) {
            throw InvalidPath("unsafe file name");
        }
        if (portable && (is_reserved_device_name(name) || names_trash_folder(name))) {
            throw InvalidPath("reserved sync path");
        }
        // The trash folder name is refused as any component under either rule set.
        if (!portable && names_trash_folder(name)) {
            throw InvalidPath("reserved trash path");
        }
    }
    return path;
}

// ---------------------------------------------------------------------------------------------------
// Containment

namespace {
bool has_drive_prefix(std::string_view path) {
    // Any ASCII letter followed by a colon counts, so a relative name such as "a:b" is treated as
    // a drive too.
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}
}  // namespace

bool escapes_root(std::string_view slash_path) {
    return has_drive_prefix(slash_path) || (!slash_path.empty() && slash_path.front() == '/') ||
           has_parent_step(slash_path);
}

bool stays_inside_root(std::string_view relative_path) {
    // Unlike escapes_root, this converts no backslashes and ignores drive prefixes; it only splits
    // on '/'.
    return !relative_path.empty() && relative_path.front() != '/' && !has_parent_step(relative_path);
}

bool lies_below(const fs::path& folder, const fs::path& candidate, Containment containment) {
    // lexically_normal resolves "." and ".." as text without touching the disk, so "/r/x/../y"
    // counts as below "/r".
    const auto outer = elements(folder.lexically_normal());
    const auto inner = elements(candidate.lexically_normal());
    if (inner.size() < outer.size() ||
        (containment == Containment::strictly_below && inner.size() == outer.size())) {
        return false;
    }
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

bool lies_below_on_disk(const fs::path& folder, const fs::path& candidate) {
    // A relative candidate is always false here.
    if (!candidate.is_absolute() || !lies_below(folder, candidate)) {
        return false;
    }
    std::error_code error;
    const fs::path real_folder = fs::weakly_canonical(folder, error);
    if (error) {
        return false;
    }
    // Only the parent is canonicalised, so the last component itself is not resolved: a link at
    // the candidate is judged by where it sits, not where it points. weakly_canonical resolves the
    // part that exists and keeps the rest as written.
    const fs::path real_parent = fs::weakly_canonical(candidate.lexically_normal().parent_path(), error);
    if (error) {
        return false;
    }
    // below_or_equal because a top-level entry's parent is the folder itself.
    return lies_below(real_folder, real_parent, Containment::below_or_equal);
}

namespace {

// Components of an absolute path in either separator style: a drive prefix ("C:") and a root separator
// ("/") are components of their own, repeated separators count as one and "." is dropped after the first.
std::vector<std::string_view> absolute_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    // "C:\\x" gives "C:", "/" and "x"; "/a//./b" gives "/", "a" and "b".
    if (has_drive_prefix(path)) {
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
        // A leading "." of a relative path is kept, since parts is still empty then.
        if (!part.empty() && !(part == "." && !parts.empty())) {
            parts.push_back(part);
        }
    }
    return parts;
}

bool same_component(std::string_view a, std::string_view b) {
    // Drive letters compare without case and every other component exactly, so "c:/Data" starts
    // with "C:/" but not with "C:/data".
    if (a.size() == 2 && b.size() == 2 && has_drive_prefix(a) && has_drive_prefix(b)) {
        return std::tolower(static_cast<unsigned char>(a[0])) ==
               std::tolower(static_cast<unsigned char>(b[0]));
    }
    return a == b;
}

}  // namespace

bool starts_with_components(std::string_view path, std::string_view root) {
    const auto root_parts = absolute_components(root);
    const auto path_parts = absolute_components(path);
    // An empty root has no components and never matches.
    if (root_parts.empty() || root_parts.size() > path_parts.size()) {
        return false;
    }
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin(), same_component);
}

bool key_lies_within(std::string_view path, std::string_view folder) {
    const std::string key = path_key(path);
    const std::string prefix = path_key(folder);
    // The '/' test keeps "ab" from counting as inside "a"; both sides go through path_key, so
    // "Docs/X" lies within "docs".
    return key == prefix || (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                             key[prefix.size()] == '/');
}

std::string rebase(std::string_view path, std::string_view old_folder, std::string_view new_folder) {
    // Only the count of old_folder's parts is used: that many leading parts of path are dropped
    // without comparison and the rest appended, so rebase("a/b/c", "a", "x/y") is "x/y/b/c".
    const auto skip = split(old_folder).size();
    const auto parts = split(path);
    std::string result(new_folder);
    for (std::size_t i = skip; i < parts.size(); ++i) {
        result = join(result, parts[i]);
    }
    return result;
}

}  // namespace pelmar::paths
