// Independent copies of file content: for the trash's protected copies, the version history, and content
// that the sync core library places into a root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/support/durable_file.h"

namespace pelmar::file_copy {

enum class Hash {
    none,
    blake3,  // also give the BLAKE3 hash (lower-case hex) of the content written
};

// Writes `target` as a new file holding the content of `source`: a copy-on-write clone where the file
// system offers one, else a byte copy; never a hard link, so that writes to the source cannot reach it.
// The hash, when asked for, is read back from `target`: what was written, not what was meant to be.
// On failure `target` is removed. Throws std::system_error.
std::optional<std::string> copy_file_content(const std::filesystem::path& source,
                                             const std::filesystem::path& target, Hash hash = Hash::none);

// Copies `source` to a temporary sibling of `target` and commits it durably (see durable_file::commit).
// Returns none without touching anything when `existing` is `keep` and something stands at `target`;
// otherwise the hash when asked for (or an empty string). On failure `target` is as it was.
std::optional<std::string> replace_with_copy(
    const std::filesystem::path& source, const std::filesystem::path& target, Hash hash = Hash::none,
    durable_file::Existing existing = durable_file::Existing::replace);

}  // namespace pelmar::file_copy
