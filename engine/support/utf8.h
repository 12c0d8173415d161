// UTF-8 helpers for text that comes from the file system or the database unchecked.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::utf8 {

// Decodes UTF-8; every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view text);
// The bytes as valid UTF-8 text: unchanged when they already are, with U+FFFD for each invalid sequence.
std::string sanitize(std::string_view bytes);

}  // namespace pelmar::utf8
