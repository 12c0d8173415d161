// BLAKE3 speed on one thread: a 1 GiB file hashed by our hasher (with each kernel this CPU runs)
// and by Debian's b3sum limited to one thread, on the same file in the same run; and each kernel on
// input already in memory, which is its own speed without the copy out of the page cache that every
// read() costs (b3sum maps the file instead, which a hasher of files that may change under it must
// not do: a file cut short while mapped kills the process).
//
// Prints figures only, with the machine's load average before and after. Runs alternate between
// b3sum and ours so that a busy machine slows both alike, and each figure is the best of several runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "engine/blake3/blake3.h"

extern char** environ;

namespace fs = std::filesystem;
namespace blake3 = pelmar::blake3;

namespace {

constexpr std::size_t kFileSize = std::size_t{1} << 30;
// The in-memory input: large enough to come from main memory as the mapped file does for b3sum.
constexpr std::size_t kMemorySize = std::size_t{256} << 20;
constexpr int kRuns = 5;

fs::path make_file(const fs::path& dir) {
    const fs::path file = dir / "input.bin";
    std::vector<char> block(std::size_t{16} << 20);
    std::mt19937_64 random(7);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, block.data() + i);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

// b3sum's digest of the file, run without a shell.
std::string run_b3sum(const fs::path& file) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = file.string();
    std::vector<std::string> args = {"b3sum", "--num-threads", "1", "--no-names", path};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (spawned != 0) {
        throw std::system_error(spawned, std::generic_category(), "cannot start b3sum");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("b3sum failed");
    }
    return output.substr(0, output.find('\n'));
}

// Seconds taken by `work`, which returns the digest it computed.
double timed(const std::function<std::string()>& work, std::string& digest) {
    const auto start = std::chrono::steady_clock::now();
    digest = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double gb_per_s(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

// "1-minute load average L on N CPUs", or a note that it could not be read.
std::string load_text() {
    double load[1] = {0};
    if (::getloadavg(load, 1) != 1) {
        return "load average unknown";
    }
    char text[80];
    std::snprintf(text, sizeof text, "load average %.1f on %ld CPUs", load[0],
                  ::sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

std::vector<std::uint8_t> read_prefix(const fs::path& file, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return bytes;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("pelmar-blake3-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    try {
        const std::string load_before = load_text();
        const fs::path file = make_file(dir);
        const std::vector<std::uint8_t> memory = read_prefix(file, kMemorySize);
        const auto ours = [&] { return blake3::hash_file_hex(file); };
        const auto in_memory = [&] {
            blake3::Hasher hasher;
            hasher.update(memory.data(), memory.size());
            return blake3::to_hex(hasher.finalize());
        };
        const auto reference = [&] { return run_b3sum(file); };

        std::string expected;
        timed(reference, expected);  // also brings the file into the page cache
        std::string expected_in_memory;

        const std::vector<blake3::Backend> backends = blake3::supported_backends();
        std::vector<double> best_file(backends.size(), 1e300);
        std::vector<double> best_memory(backends.size(), 1e300);
        double reference_best = 1e300;
        for (int run = 0; run < kRuns; ++run) {
            std::string digest;
            reference_best = std::min(reference_best, timed(reference, digest));
            for (std::size_t i = 0; i < backends.size(); ++i) {
                const std::string name(blake3::backend_name(backends[i]));
                blake3::set_forced_backend(backends[i]);
                best_file[i] = std::min(best_file[i], timed(ours, digest));
                if (digest != expected) {
                    std::fprintf(stderr, "digest mismatch with the %s kernel: %s, b3sum says %s\n",
                                 name.c_str(), digest.c_str(), expected.c_str());
                    return 1;
                }
                best_memory[i] = std::min(best_memory[i], timed(in_memory, digest));
                if (expected_in_memory.empty()) {
                    expected_in_memory = digest;
                } else if (digest != expected_in_memory) {
                    std::fprintf(stderr, "the %s kernel disagrees on the in-memory input: %s, not %s\n",
                                 name.c_str(), digest.c_str(), expected_in_memory.c_str());
                    return 1;
                }
            }
            blake3::set_forced_backend(std::nullopt);
        }

        const double reference_rate = gb_per_s(kFileSize, reference_best);
        std::printf("BLAKE3 on one thread, best of %d runs; %s before, %s after\n", kRuns,
                    load_before.c_str(), load_text().c_str());
        std::printf("  %-24s %6.2f GB/s  (1 GiB file in the page cache, mapped)\n", "b3sum --num-threads 1",
                    reference_rate);
        std::printf("  %-24s %-26s %s\n", "our kernel", "hash_file_hex, same file",
                    "Hasher on 256 MiB in memory");
        for (std::size_t i = 0; i < backends.size(); ++i) {
            const double file_rate = gb_per_s(kFileSize, best_file[i]);
            const double memory_rate = gb_per_s(kMemorySize, best_memory[i]);
            std::printf("  %-24s %6.2f GB/s (%.2fx b3sum)   %6.2f GB/s (%.2fx b3sum)\n",
                        std::string(blake3::backend_name(backends[i])).c_str(), file_rate,
                        file_rate / reference_rate, memory_rate, memory_rate / reference_rate);
        }
        std::printf("ratio against b3sum (default kernel %s, file): %.2f\n",
                    std::string(blake3::backend_name(backends.back())).c_str(),
                    reference_best / best_file.back());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "blake3_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
