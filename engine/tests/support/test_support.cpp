/*
 * Implements the shared test helpers: errors built from errno, a wait for a child that retries
 * after signals, whole-file reads and writes, a polling loop, seeded random data, and a run of the
 * external b3sum tool. read_file builds on try_read_file and turns an empty result into an
 * exception. b3sum starts the tool with posix_spawnp, reads its standard output through a pipe
 * until end of file, then reaps it with wait_for and checks the exit status before returning the
 * first line.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pelmar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads errno when called, so it must be built right after the failing call, before anything else
// can change errno.
std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

int wait_for(pid_t pid) {
    int status = 0;
    // Repeats only while waitpid is cut short by a signal; any other failure ends the loop and
    // returns the status as it stood, which is 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::optional<std::string> try_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reads to end of file through stream iterators; reaching the end is not a failure, so only
    // badbit is checked afterwards.
    std::string content(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

std::string read_file(const fs::path& path) {
    auto content = try_read_file(path);
    if (!content) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::move(*content);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered bytes, so a write error that only shows up on flush still sets
    // the failure state checked next.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Polls every 20 ms, then checks once more after the deadline, so a condition that became true
    // during the last sleep still counts.
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    // The same seed always gives the same bytes, which lets a test build the same content twice,
    // as slow_job does for its expected file.
    return random_bytes(generator, size);
}

std::string b3sum(const fs::path& file) {
    // Close-on-exec, so that no other child started meanwhile keeps the pipe open; the copy made
    // onto the tool's standard output stays open in the tool.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw errno_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string file_arg = file.string();
    char program[] = "b3sum";
    char no_names[] = "--no-names";
    char* argv[] = {program, no_names, file_arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot start b3sum");
    }
    std::string output;
    char buffer[256];
    // Reads until end of file; EINTR repeats the read, and any other error stops reading with what
    // was gathered so far.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    const int status = wait_for(pid);
    // Keeps the text before the first newline, or all of it when there is none; an empty result
    // counts as a failure below.
    const std::string digest = output.substr(0, output.find('\n'));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || digest.empty()) {
        throw std::runtime_error("b3sum failed on " + file.string());
    }
    return digest;
}

}  // namespace pelmar::testing
