#include "paths.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

namespace pelmar::paths {

std::string path_key(std::string_view relative_path) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(relative_path.data(), static_cast<int32_t>(relative_path.size())));
    // The root locale gives the language-neutral full mapping (no Turkish dotless-i rules).
    text.toLower(icu::Locale::getRoot());
    std::string key;
    text.toUTF8String(key);
    return key;
}

namespace {
// The path's elements without the empty one that a trailing separator leaves.
std::vector<std::filesystem::path> elements(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> result;
    for (const auto& element : path) {
        if (!element.empty()) {
            result.push_back(element);
        }
    }
    return result;
}
}  // namespace

bool lies_below(const std::filesystem::path& folder, const std::filesystem::path& candidate,
                Containment containment) {
    const auto outer = elements(folder.lexically_normal());
    const auto inner = elements(candidate.lexically_normal());
    if (inner.size() < outer.size() ||
        (containment == Containment::strictly_below && inner.size() == outer.size())) {
        return false;
    }
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (outer[i] != inner[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace pelmar::paths
