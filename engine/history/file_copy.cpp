/*
 * Makes copies of file content that share nothing writable with the source, and installs such
 * copies durably over a target. copy_file_content writes a new file: it first asks for a
 * copy-on-write clone, then falls back to copy_bytes, which tries a kernel-side range copy and
 * then a plain read/write loop. replace_with_copy writes into a temporary sibling through
 * copy_file_content and hands it to durable_file::commit, removing the temporary on any failure.
 */
#include "engine/history/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/blake3/blake3.h"
#include "engine/support/fault_points.h"

namespace pelmar::file_copy {

namespace fs = std::filesystem;
using durable_file::FileDescriptor;

namespace {

// Builds the error from the current errno, so it must be called before anything else can change
// errno.
[[noreturn]] void throw_errno(const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

// Both descriptors are used with their own file offsets, so when copy_file_range stops partway and
// the plain loop takes over, reading and writing carry on from where the kernel copy left off.
void copy_bytes(int in, int out, const fs::path& source) {
    // copy_file_range lets the kernel copy (or share extents) without a trip through user space; a file
    // system that cannot do it gets the plain read/write loop.
    bool plain = false;
    while (!plain) {
        // Asks for up to 1 GiB per call; a return of 0 means the source's end was reached.
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (copied == 0) {
            return;
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            // These codes mean the kernel cannot copy between these two files, not that the data
            // is bad, so only they switch to the plain loop; any other failure is thrown.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                plain = true;
                break;
            }
            throw_errno(source);
        }
    }
    // A 1 MiB buffer, allocated only when the plain loop is needed.
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) {
            return;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(source);
        }
        // write may take fewer bytes than offered, so the loop repeats until the whole chunk is
        // out.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "write");
            }
            written += n;
        }
    }
}

}  // namespace

std::optional<std::string> copy_file_content(const fs::path& source, const fs::path& target, Hash hash) {
    // The fault-point hook runs before any file is opened.
    fault_points::file_operation(target);
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw_errno(source);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        throw_errno(source);
    }
    // O_EXCL makes the open fail when anything already stands at `target`; that throw comes before
    // the try block, so an existing file is never removed here.
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw_errno(target);
    }
    try {
        // The copy keeps the permissions of what it protects (an owner-only file stays owner-only, a
        // program stays executable), whatever the umask; it starts owner-only until then.
        if (::fchmod(out.get(), info.st_mode & 0777) != 0) {
            throw_errno(target);
        }
        // A clone shares the data copy-on-write: as independent as a copy, at no cost in space.
        if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
            copy_bytes(in.get(), out.get(), source);
        }
        // Closing is checked because close can report a write error the earlier calls did not.
        if (out.close() != 0) {
            throw_errno(target);
        }
        if (hash == Hash::blake3) {
            return blake3::hash_file_hex(target);
        }
        return std::nullopt;
    } catch (...) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
}

std::optional<std::string> replace_with_copy(const fs::path& source, const fs::path& target, Hash hash,
                                             durable_file::Existing existing) {
    std::error_code ignored;
    // symlink_status counts a dangling link at `target` as something standing there.
    if (existing == durable_file::Existing::keep && fs::exists(fs::symlink_status(target, ignored))) {
        return std::nullopt;
    }
    const fs::path temporary = durable_file::temporary_sibling(target);
    try {
        auto written = copy_file_content(source, temporary, hash);
        // When commit reports false, the temporary is removed and none is returned.
        if (!durable_file::commit(temporary, target, existing)) {
            fs::remove(temporary, ignored);
            return std::nullopt;
        }
        // Without a hash, success is an empty string, which tells it apart from the none of the
        // kept case.
        return written.value_or(std::string());
    } catch (...) {
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace pelmar::file_copy
