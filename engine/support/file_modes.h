// Permission bits that travel between devices. A device tells what its copy of a file or folder is:
// for its owner only, or an executable file. The receiving device keeps its own defaults (its umask)
// and only narrows them to the owner, or adds the execute bit where the entry may be read: nothing a
// peer sends widens access or sets special bits. Ordinary entries send nothing, so what older peers
// read stays as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace pelmar::file_modes {

// The permission bits (0 to 0777) to send for a local entry when they say something the other device
// should keep (owner-only, or an executable regular file); none otherwise, and for anything that is not
// a regular file or folder. Links are not followed.
std::optional<int> shared_mode(const std::filesystem::path& entry);

// The mode that `apply_shared_mode` gives an entry whose mode is `local`.
mode_t adapted_mode(mode_t local, int shared, bool directory);

// Applies a peer's bits to a regular file or folder of this user that was made from the peer's copy.
// Links are not followed; false when nothing could be changed.
bool apply_shared_mode(const std::filesystem::path& entry, int shared);

}  // namespace pelmar::file_modes
