// Root-relative paths, shared by every engine module and the sync core library.
//
// A relative path is "/"-separated text. Two kinds of comparison exist on purpose, and every helper's
// name says which it makes:
//   - exact components: what the file system does here, where names are case-sensitive;
//   - path keys (`path_key`, the full Unicode lower-case mapping): how rows and peers identify an item,
//     so that two paths differing only in case are one item for the index.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::paths {

// The lookup key of a root-relative path: its full Unicode lower-case mapping (not ASCII-only), so that
// keys agree with those the sync core library and other devices compute for the same path.
std::string path_key(std::string_view relative_path);

// ---------------------------------------------------------------------------------------------------
// Pieces of a "/"-separated path

// The exact components between "/" separators; empty ones (from "a//b" or a trailing "/") are kept, and
// the empty path has none.
std::vector<std::string_view> split(std::string_view relative_path);
// `folder` + "/" + `name`, or `name` alone below the root ("").
std::string join(std::string_view folder, std::string_view name);
// Everything before the last "/", or "" for an item directly below the root.
std::string parent(std::string_view relative_path);
// The last component.
std::string name(std::string_view relative_path);
// Absolute file-system path `folder` with `name` below it: one "/" between them, also when `folder` is
// "/" itself. Inline: the scanner and the watcher build one for every entry they meet.
inline std::string child_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    path.append(name);
    return path;
}

// The "/"-separated text of `entry` relative to `root`, comparing whole components; an entry outside the
// root comes back whole. Backslashes become "/" and invalid UTF-8 is replaced, as in every stored path.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& entry);

// ---------------------------------------------------------------------------------------------------
// The engine's reserved folders

inline constexpr std::string_view trash_folder_name = ".pelmar-trash";
inline constexpr std::string_view history_folder_name = ".pelmar-history";
inline constexpr std::string_view staging_folder_name = ".pelmar-staging";

// True when the first component (after "\" becomes "/") names one of the reserved folders, ASCII letters
// compared without regard to case: the engine's own work there is never a user's change.
bool is_reserved_path(std::string_view relative_path);
// True when one component names the trash folder, ignoring ASCII letter case.
bool names_trash_folder(std::string_view component);

// ---------------------------------------------------------------------------------------------------
// Checking a relative path

// Why a relative path was refused ("invalid relative path", "relative path escapes the sync root", ...).
class InvalidPath : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class NameRules {
    // Inside the root and outside the trash, "." and empty components tolerated: every name a file on this
    // device may already have, including ones another device could not take ("con.txt", "a:b").
    local,
    // Also no empty or "." component, at most 32,768 bytes, and each name one a Windows device can hold
    // (no reserved device names, forbidden characters or trailing dot or space): paths that cross devices.
    portable,
};

// The path with "\" turned into "/"; throws InvalidPath with the reason when `rules` refuse it.
std::string checked_relative_path(std::string_view relative_path, NameRules rules);

// ---------------------------------------------------------------------------------------------------
// Containment

// True when a "/"-separated path read as a Windows path leaves its root: a drive prefix ("C:a", "x:y"),
// a root, or a ".." component. Peers run on Windows, so their path syntax decides what escapes.
bool escapes_root(std::string_view slash_path);
// True for a path from this device's own index that stays inside its root: not empty, not absolute, no
// ".." component. Unlike `escapes_root` a drive-like first name ("c:x") is a plain file name here.
bool stays_inside_root(std::string_view relative_path);

// Whether `candidate` lies below `folder`, comparing exact components after "." and ".." are resolved
// lexically (no file-system access); with `below_or_equal`, `folder` itself counts too.
enum class Containment { strictly_below, below_or_equal };
bool lies_below(const std::filesystem::path& folder, const std::filesystem::path& candidate,
                Containment containment = Containment::strictly_below);
// True when absolute `candidate` lies strictly below `folder` once "." and ".." are resolved, and, for
// the part of it that exists, once links in the folders above it are resolved too (the last element
// may itself be a link: deleting or moving it acts on the link).
bool lies_below_on_disk(const std::filesystem::path& folder, const std::filesystem::path& candidate);
// True when absolute `path` starts with the components of absolute `root`, either separator style,
// repeated separators and "." ignored; drive letters compare without case, names exactly.
bool starts_with_components(std::string_view path, std::string_view root);

// True when relative `path` is `folder` itself or lies below it, comparing path keys (case-folded).
bool key_lies_within(std::string_view path, std::string_view folder);
// `path`, which lies below `old_folder` (by path key), moved below `new_folder`, component-wise.
std::string rebase(std::string_view path, std::string_view old_folder, std::string_view new_folder);

}  // namespace pelmar::paths
