// Media types of indexed files, from the extension of the file name.
#pragma once

#include <string_view>

namespace pelmar::scanner {

// The media type (type/subtype, no parameters) for the extension of the last component of `path`,
// compared without regard to ASCII case; "application/octet-stream" when the name has no extension
// (".profile" has none) or the extension is not in the table.
std::string_view mime_type_for(std::string_view path);

}  // namespace pelmar::scanner
