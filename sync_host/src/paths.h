// Root-relative path helpers shared by every engine module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmar::paths {

// The lookup key of a root-relative path: its full Unicode lower-case mapping (not ASCII-only), so that
// keys agree with those the sync core library and other devices compute for the same path.
std::string path_key(std::string_view relative_path);

// Whether `candidate` lies below `folder`, comparing whole components after "." and ".." are resolved
// lexically (no file-system access); with `or_equal`, `folder` itself counts too.
enum class Containment { strictly_below, below_or_equal };
bool lies_below(const std::filesystem::path& folder, const std::filesystem::path& candidate,
                Containment containment = Containment::strictly_below);

}  // namespace pelmar::paths
