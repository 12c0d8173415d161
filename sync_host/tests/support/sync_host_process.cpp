/*
 * Runs the sync host binary as a child process and talks to it over short TCP connections on
 * 127.0.0.1. SyncHostProcess spawns the binary, then wait_until_listening polls the runtime
 * folder's state file until it gives a token and a port. exchange and command need those: each
 * opens a fresh LoopbackConnection, sends one request and reads until the host closes. wait_exit
 * reaps the child with a non-blocking waitpid and caches its exit code. The destructor uses that
 * code to choose between returning, a shutdown command or SIGKILL.
 */
#include "support/sync_host_process.h"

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
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "support/test_support.h"

namespace pelmar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path host_binary() {
    const char* dir = std::getenv("PELMAR_BIN_DIR");
    if (dir != nullptr && *dir != '\0') {
        return fs::path(dir) / "pelmar_sync_host";
    }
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
        // The error is built before close because it reads errno, and close could overwrite
        // connect's failure code.
        const auto error = errno_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        ::close(m_fd);
        throw error;
    }
    // Without this receive timeout, receive_all would block for good on a host that keeps a
    // connection open and never replies.
    timeval timeout{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

LoopbackConnection::~LoopbackConnection() {
    ::close(m_fd);
}

bool LoopbackConnection::send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process. A short write also counts as failure.
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void LoopbackConnection::finish_sending() {
    ::shutdown(m_fd, SHUT_WR);
}

std::string LoopbackConnection::receive_all() {
    std::string received;
    char buffer[4096];
    // The loop stops on 0 (orderly close) or -1 (an error, including the 30 s receive timeout).
    // Either way the bytes so far are returned, so a timeout looks the same as a close.
    for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof(buffer), 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// ---------------------------------------------------------------------------------------------------
// SyncHostProcess

SyncHostProcess::SyncHostProcess(const fs::path& database, const fs::path& runtime_dir)
    : m_runtime_dir(runtime_dir) {
    // Only this form records the runtime folder, which wait_until_listening requires. The
    // argument-list form leaves m_runtime_dir empty.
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
    // posix_spawn takes non-const char pointers. The strings stay owned by program and arguments,
    // which outlive the spawn call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderr_file) {
        // The file is opened in the child and truncated on each start, so it holds only this run's
        // error output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // posix_spawn returns an error number instead of setting errno. On failure m_pid goes back to
    // -1 so the destructor does nothing.
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        throw std::system_error(spawned, std::generic_category(), "cannot start " + program);
    }
}

SyncHostProcess::~SyncHostProcess() {
    // wait_exit(0ms) checks once without waiting. A child that has already ended, or never
    // started, needs no cleanup.
    if (m_pid <= 0 || wait_exit(0ms)) {
        return;
    }
    // The shutdown command needs the token, which is known only after wait_until_listening
    // succeeded. Without it the child is killed at once.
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
    // Reaping the killed child keeps it from lingering as a zombie.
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
            // Parsing with exceptions off turns a missing file (empty text), a half-written file
            // or garbage into a discarded value. That value fails is_object, so polling goes on.
            const auto state = nlohmann::json::parse(text.value_or(""), nullptr, false);
            if (state.is_object() && state.contains("token") && state["token"].is_string() &&
                state.contains("port") && state["port"].is_number_unsigned()) {
                const auto token = state["token"].get<std::string>();
                const auto port = state["port"].get<std::uint64_t>();
                // An unsigned port outside 1..65535, such as 70000 or 0, is treated as not yet
                // listening, as is an empty token.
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
    // dump writes the token and action as escaped JSON strings. For example, action status gives
    // {"token":"…","action":"status"} followed by a line feed.
    return exchange(R"({"token":)" + json(m_token).dump() + R"(,"action":)" +
                    json(std::string(action)).dump() + "}\n");
}

std::optional<int> SyncHostProcess::wait_exit(std::chrono::milliseconds deadline) {
    const auto reaped = [&] {
        int status = 0;
        // The cached code is checked first because a child can be reaped only once; a second
        // waitpid for it would fail. A child ended by a signal is recorded as -1.
        if (!m_exit_code && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_exit_code.has_value();
    };
    // With a deadline of 0 ms, eventually skips its loop and checks reaped exactly once.
    eventually(reaped, deadline);
    return m_exit_code;
}

}  // namespace pelmar::testing
