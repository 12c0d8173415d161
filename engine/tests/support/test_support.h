// Helpers shared by the engine's tests: whole files, polling for work done elsewhere, repeatable
// random data and the reference BLAKE3 tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelmar::testing {

// The error of the last failed system call (errno), with what was being done.
std::system_error errno_error(const std::string& what);
// Waits for a child process without being cut short by a signal; the raw wait status.
int wait_for(pid_t pid);

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The whole content, or nothing when the file cannot be opened: for files that come and go while a
// test polls them.
std::optional<std::string> try_read_file(const std::filesystem::path& path);
// Writes (or replaces) a file, making its folders; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

// Polls `condition` until it holds or `deadline` passes; true when it held. The default is generous:
// the machine may be busy with other builds and tests.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// `size` bytes from `generator`, one call per byte: the same generator state gives the same bytes.
template <typename Generator>
std::string random_bytes(Generator& generator, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}
// `size` bytes from a std::mt19937 seeded with `seed`.
std::string random_bytes(std::size_t size, unsigned seed);

// The digest of a file as Debian's reference tool `b3sum` prints it. The tool runs without a shell;
// throws when it cannot be started or fails.
std::string b3sum(const std::filesystem::path& file);

}  // namespace pelmar::testing
