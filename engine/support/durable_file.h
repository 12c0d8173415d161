// Replacing and placing files so that a crash or a power cut leaves either the old file or the new one,
// never an empty or half-written one: the content goes to a temporary file on the same file system, is
// flushed to disk, renamed over the target, and the folder that holds the target is flushed too (or a
// crash could bring back the old name). Plain C++ on purpose: the sync host, the sync core library, the
// host program and the application all write their files through it.
//
// Fault injection: when the environment variable PELMAR_FAULT_BEFORE_RENAME is "fail:<name>" or
// "kill:<name>", the rename onto a target whose file name is <name> fails with EIO, or the process is
// killed at that point. Tests use it to show that an interrupted write leaves the old file readable.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelmar::durable_file {

// An open file descriptor, closed when it goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports the error that a delayed write-back may only show here.
    int close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

  private:
    int m_fd;
};

enum class Existing {
    replace,  // a file at the target is replaced in one step
    keep,     // a file (or anything else) at the target stays; the caller decides what to do instead
};

// Makes the fully written file `temporary` the file at `target` (both on one file system): flushes its
// content, renames it, flushes the folder of `target`. Returns false, leaving `temporary` where it is,
// when `existing` is `keep` and something stands at `target`. Throws std::system_error otherwise.
bool commit(const std::filesystem::path& temporary, const std::filesystem::path& target,
            Existing existing = Existing::replace);

// Writes `bytes` to a temporary file beside `target` with the permission bits `mode` and commits it.
// The temporary file is `temporary` when its name is known to others (one left by a crash is
// overwritten), else a new unique hidden sibling. On failure `target` is as it was, the temporary file
// is gone, and std::system_error is thrown.
void replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                  const std::optional<std::filesystem::path>& temporary = std::nullopt);

// A new, unique name for a temporary sibling of `target`: hidden, and never one a user file would have.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Renames `from` onto `to` unless something stands at `to` (then false). File systems without the
// no-replace rename get a hard link and an unlink, which refuse an existing name just the same. Nothing
// is flushed. Throws std::system_error for any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (names added, removed or renamed) to disk; failures are ignored, as a file
// system that cannot flush a folder has nothing more to offer.
void flush_folder(const std::filesystem::path& folder) noexcept;

}  // namespace pelmar::durable_file
