// Root-relative path helpers shared by every engine module.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::paths {

// The lookup key of a root-relative path: its full Unicode lower-case mapping (not ASCII-only), so that
// keys agree with those the sync core library and other devices compute for the same path.
std::string path_key(std::string_view relative_path);

}  // namespace pelmar::paths
