#include "paths.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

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

}  // namespace pelmar::paths
