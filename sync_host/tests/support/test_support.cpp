/*
 * Helpers shared by the sync host tests: whole-file reads and writes, a polling wait, seeded
 * random bytes, a BLAKE3 digest from the external b3sum tool, and the wrappers that run the host
 * as a child and reach it over loopback TCP. eventually is the common polling primitive;
 * wait_until_listening and wait_exit build on it. Children are started with posix_spawn and reaped
 * with waitpid, through wait_for or a non-blocking poll. b3sum's output comes back through a
 * close-on-exec pipe that the parent reads to end of file.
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

namespace {

std::system_error errno_error(const std::string& what) {
    // errno is read when this is called, so callers must build the error before any other call
    // that may change errno.
    return std::system_error(errno, std::generic_category(), what);
}

// Waits for the child without being cut short by a signal; the raw wait status.
int wait_for(pid_t pid) {
    int status = 0;
    // Only EINTR repeats the wait. Any other failure ends the loop, and the status then stays 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::optional<std::string> try_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content(std::istreambuf_iterator<char>(in), {});
    // Reaching end of file sets eof and fail, which is normal here. Only bad, a real I/O error
    // during the read, yields nullopt.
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
    // Moving out of the optional avoids copying a possibly large file.
    return std::move(*content);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        // Missing parent folders are created first. A bare file name has no parent and skips this.
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // close flushes the stream before the check, so a failed flush is reported as well as a failed
    // open or write.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The condition is checked every 20 ms until the deadline, then once more after it. A condition
// that turns true right at the deadline still counts, and a 0 ms deadline means exactly one check.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // Seeding makes the output a pure function of size and seed, so a test can regenerate the same
    // content later.
    std::mt19937 generator(seed);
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
    // The copy of the write end made on standard output does not inherit close-on-exec, so b3sum
    // can write to it.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string file_arg = file.string();
    char program[] = "b3sum";
    char no_names[] = "--no-names";
    // argv needs writable char pointers, hence the local arrays and file_arg.data().
    char* argv[] = {program, no_names, file_arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for b3sum.
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot start b3sum");
    }
    std::string output;
    char buffer[256];
    // EINTR retries the read. Any other read error stops reading, and the exit status and digest
    // checks below decide the outcome.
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
    // With --no-names the tool prints just the digest and a line feed, so the text before the
    // first line feed is the digest. Empty output is treated as failure.
    const std::string digest = output.substr(0, output.find('\n'));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || digest.empty()) {
        throw std::runtime_error("b3sum failed on " + file.string());
    }
    return digest;
}

fs::path host_binary() {
    const char* dir = std::getenv("PELMAR_BIN_DIR");
    if (dir != nullptr && *dir != '\0') {
        return fs::path(dir) / "pelmar_sync_host";
    }
    // /proc/self/exe names the running test binary. Two parent_path steps drop its name and its
    // folder, and bin is taken from there.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pelmar_sync_host";
}

// ---------------------------------------------------------------------------------------------------
// LoopbackConnection

LoopbackConnection::LoopbackConnection(std::uint16_t port)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) {
        throw errno_error("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Built before close so errno still holds connect's failure.
        const auto error = errno_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        ::close(m_fd);
        throw error;
    }
    // Bounds each recv in receive_all to 30 s, so a silent host cannot hang a test.
    timeval timeout{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

LoopbackConnection::~LoopbackConnection() {
    ::close(m_fd);
}

bool LoopbackConnection::send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of SIGPIPE. A short
    // write is also false.
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void LoopbackConnection::finish_sending() {
    ::shutdown(m_fd, SHUT_WR);
}

std::string LoopbackConnection::receive_all() {
    std::string received;
    char buffer[4096];
    // Stops on orderly close (0) or on any error, including the receive timeout (-1), and keeps
    // what arrived.
    for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof(buffer), 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// ---------------------------------------------------------------------------------------------------
// SyncHostProcess

SyncHostProcess::SyncHostProcess(const fs::path& database, const fs::path& runtime_dir)
    : m_runtime_dir(runtime_dir) {
    // Records the runtime folder for wait_until_listening. The other constructor leaves it empty.
    start({"--runtime-dir", runtime_dir.string(), "--database", database.string()}, std::nullopt);
}

SyncHostProcess::SyncHostProcess(const std::vector<std::string>& arguments,
                                 const std::optional<fs::path>& stderr_file) {
    start(arguments, stderr_file);
}

void SyncHostProcess::start(const std::vector<std::string>& arguments,
                            const std::optional<fs::path>& stderr_file) {
    const std::string program = host_binary().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderr_file) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The error number comes back as the return value. m_pid is reset so the destructor skips
    // cleanup.
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        throw std::system_error(spawned, std::generic_category(), "cannot start " + program);
    }
}

SyncHostProcess::~SyncHostProcess() {
    // A child that already ended is reaped by this single check, and nothing more is done.
    if (m_pid <= 0 || wait_exit(0ms)) {
        return;
    }
    // Without a token from wait_until_listening, no shutdown command can be sent, so the child is
    // killed.
    if (!m_token.empty()) {
        try {
            command("shutdown");
        } catch (const std::exception&) {
            // Killed below.
        }
        if (wait_exit(10s)) {
            return;
        }
    }
    ::kill(m_pid, SIGKILL);
    wait_for(m_pid);
}

bool SyncHostProcess::wait_until_listening(std::chrono::milliseconds deadline) {
    if (m_runtime_dir.empty()) {
        throw std::logic_error("the sync host was started without a runtime folder");
    }
    const auto state_file = m_runtime_dir / "sync-host-state.json";
    bool listening = false;
    eventually(
        [&] {
            const auto text = try_read_file(state_file);
            // A missing, partial or malformed file parses as discarded and simply leads to another
            // poll.
            const auto state = nlohmann::json::parse(text.value_or(""), nullptr, false);
            if (state.is_object() && state.contains("token") && state["token"].is_string() &&
                state.contains("port") && state["port"].is_number_unsigned()) {
                const auto token = state["token"].get<std::string>();
                const auto port = state["port"].get<std::uint64_t>();
                // Accepts only a non-empty token and a port from 1 to 65535. A port of 70000, for
                // example, keeps polling.
                if (!token.empty() && port > 0 && port <= 65535) {
                    m_token = token;
                    m_port = static_cast<std::uint16_t>(port);
                    listening = true;
                }
            }
            // A program that has ended will not write its state any more.
            return listening || wait_exit(0ms).has_value();
        },
        deadline);
    return listening;
}

std::string SyncHostProcess::exchange(std::string_view bytes) const {
    LoopbackConnection connection(m_port);
    connection.send(bytes);
    return connection.receive_all();
}

std::string SyncHostProcess::command(std::string_view action) const {
    using nlohmann::json;
    // Both values are JSON-escaped, and the request ends with a line feed, one request per
    // connection.
    return exchange(R"({"token":)" + json(m_token).dump() + R"(,"action":)" +
                    json(std::string(action)).dump() + "}\n");
}

std::optional<int> SyncHostProcess::wait_exit(std::chrono::milliseconds deadline) {
    const auto reaped = [&] {
        int status = 0;
        // waitpid can reap a child only once, so a cached exit code short-circuits the call.
        if (!m_exit_code && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_exit_code.has_value();
    };
    // A 0 ms deadline gives one check with no sleeping.
    eventually(reaped, deadline);
    return m_exit_code;
}

}  // namespace pelmar::testing
