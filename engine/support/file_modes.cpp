/*
 * Decides which permission bits are worth sending for an entry, and applies received bits by
 * narrowing or extending the local mode, never by copying the peer's bits.
 */
#include "engine/support/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pelmar::file_modes {

std::optional<int> shared_mode(const std::filesystem::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        return std::nullopt;
    }
    const int bits = static_cast<int>(info.st_mode & 0777);
    // Owner-only means no group or other bits at all; executable means a regular file with any
    // execute bit.
    const bool owner_only = (bits & 077) == 0;
    const bool executable = S_ISREG(info.st_mode) && (bits & 0111) != 0;
    if (!owner_only && !executable) {
        return std::nullopt;
    }
    return bits;
}

mode_t adapted_mode(mode_t local, int shared, bool directory) {
    mode_t mode = local & 0777;
    if ((shared & 077) == 0) {
        mode &= 0700;
    }
    if (!directory && (shared & 0100) != 0) {
        // Shifting the read bits right by two lands them on the execute bits: local 0644 becomes
        // 0644 | 0111 = 0755, and after owner-only narrowing 0600 becomes 0700.
        mode |= (mode & 0444) >> 2;  // executable by whoever may read it here
    }
    return mode;
}

bool apply_shared_mode(const std::filesystem::path& entry, int shared) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) ||
        info.st_uid != ::geteuid()) {
        return false;
    }
    const mode_t wanted = adapted_mode(info.st_mode, shared, S_ISDIR(info.st_mode));
    // Compared against all 07777 bits, so an entry with setuid, setgid or sticky bits is always
    // chmodded, since adapted_mode clears those bits.
    if (wanted == (info.st_mode & 07777)) {
        return true;
    }
    return ::chmod(entry.c_str(), wanted) == 0;
}

}  // namespace pelmar::file_modes
