/*
 * Writes files so a crash leaves the old or the new content. replace_file creates a temporary
 * sibling, writes and fsyncs it, then hands it to commit. commit flushes it again, gives tests a
 * chance to fail or kill the process, and renames it onto the target, either replacing or refusing
 * an existing file. It then fsyncs the target's folder. rename_no_replace falls back to a hard
 * link plus unlink where renameat2 cannot refuse a name. Each rename passes through
 * fault_points::file_operation exactly once, in commit for replace and in rename_no_replace for
 * keep.
 */
#include "engine/support/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "engine/support/fault_points.h"

namespace pelmar::durable_file {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

void flush_content(const fs::path& file) {
    // Reopens by name because commit only has a path; O_NOFOLLOW makes a symbolic link at that
    // name fail the open. The descriptor is closed when fd leaves scope, also when a throw leaves
    // it.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        throw_errno(errno, "open " + file.string());
    }
    if (::fsync(fd.get()) != 0) {
        throw_errno(errno, "flush " + file.string());
    }
}

// The fault a test asked for at the rename onto `target`, if any.
void injected_fault(const fs::path& target) {
    const char* setting = std::getenv("PELMAR_FAULT_BEFORE_RENAME");
    if (setting == nullptr) {
        return;
    }
    const std::string_view value(setting);
    const auto colon = value.find(':');
    // The text after the first colon must equal the target's file name exactly, not its full path;
    // a setting without a colon never triggers anything.
    if (colon == std::string_view::npos || value.substr(colon + 1) != target.filename().native()) {
        return;
    }
    const auto mode = value.substr(0, colon);
    if (mode == "kill") {
        ::kill(::getpid(), SIGKILL);
    }
    // "kill" is listed here as well, so a process that survives the signal still fails the rename.
    if (mode == "fail" || mode == "kill") {
        throw_errno(EIO, "rename onto " + target.string());
    }
}

}  // namespace

fs::path temporary_sibling(const fs::path& target) {
    std::uint64_t random = 0;
    // Falls back to mixing the process id with a stack address when getrandom cannot fill all 8
    // bytes; replace_file's O_EXCL then refuses any name that is already taken.
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&random);
    }
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 16; ++i) {
        // Emits 16 hex digits, least significant nibble first; for example random = 0x1f gives
        // "f100000000000000".
        suffix.push_back(digits[(random >> (i * 4)) & 15]);
    }
    // For "/data/notes.txt" the name is "/data/.notes.txt.tmp-" plus 16 hex digits, in the same
    // folder so the later rename stays on one file system.
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    fault_points::file_operation(to);
    // Called through syscall with AT_FDCWD, so relative paths resolve from the working directory;
    // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST in the same step as
    // the rename.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // EINVAL (the flag is unsupported by the file system) and ENOSYS (the kernel lacks the call)
    // fall through to the link method; every other error is thrown.
    if (errno != EINVAL && errno != ENOSYS) {
        throw_errno(errno, "rename " + from.string());
    }
    // link refuses an existing name with EEXIST, giving the same answer as the no-replace rename.
    // After it succeeds both names refer to the file, and the unlink result is not checked.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno(errno, "link " + to.string());
    }
    ::unlink(from.c_str());
    return true;
}

void flush_folder(const fs::path& folder) noexcept {
    // An empty parent path, as for a bare file name, stands for the working directory.
    const fs::path name = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool commit(const fs::path& temporary, const fs::path& target, Existing existing) {
    flush_content(temporary);
    // Runs after the content flush, so a test that fails here leaves a complete temporary file and
    // an untouched target.
    injected_fault(target);
    if (existing == Existing::replace) {
        fault_points::file_operation(target);  // `keep` counts in rename_no_replace
    }
    if (existing == Existing::keep) {
        if (!rename_no_replace(temporary, target)) {
            return false;
        }
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        throw_errno(errno, "rename onto " + target.string());
    }
    flush_folder(target.parent_path());
    return true;
}

void replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                  const std::optional<fs::path>& named_temporary) {
    const fs::path temporary = named_temporary ? *named_temporary : temporary_sibling(target);
    // A name known to others is opened with O_TRUNC, which overwrites a file an earlier crash
    // left. A fresh random name uses O_EXCL, so an existing file there is an error instead of
    // being reused.
    const int fresh = named_temporary ? O_TRUNC : O_EXCL;
    try {
        {
            FileDescriptor file(
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | fresh | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
            if (file.get() < 0) {
                throw_errno(errno, "create " + temporary.string());
            }
            // The creation mask must not widen or narrow what the caller asked for.
            if (::fchmod(file.get(), mode & 07777) != 0) {
                throw_errno(errno, "set permissions of " + temporary.string());
            }
            std::size_t done = 0;
            // write may accept fewer bytes than asked, so the loop resumes from done; EINTR
            // retries without advancing.
            while (done < bytes.size()) {
                const auto n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw_errno(errno, "write " + temporary.string());
                }
                done += static_cast<std::size_t>(n);
            }
            // close is called explicitly so its error is seen; the destructor then finds -1 and
            // does nothing.
            if (::fsync(file.get()) != 0 || file.close() != 0) {
                throw_errno(errno, "write " + temporary.string());
            }
        }
        // The result is not needed: with replace, commit either returns true or throws.
        commit(temporary, target, Existing::replace);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace pelmar::durable_file
