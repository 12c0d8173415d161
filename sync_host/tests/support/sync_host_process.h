// The sync host program as a child process of a test, spoken to over loopback TCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::testing {

// The sync host program: in $PELMAR_BIN_DIR when the test registration passes it, else in the build
// tree's bin folder beside the tests folder that holds the running test.
std::filesystem::path host_binary();

// One TCP connection to a port on 127.0.0.1. A read waits at most 30 s for the next bytes.
class LoopbackConnection {
  public:
    // Throws std::system_error when nothing accepts the connection.
    explicit LoopbackConnection(std::uint16_t port);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // False once the other side has closed the connection.
    bool send(std::string_view bytes);
    // Half-closes: the other side reads the end of the request.
    void finish_sending();
    // Everything received until the other side closes the connection (or a read times out).
    std::string receive_all();

  private:
    int m_fd = -1;
};

// The sync host program as a child process. When destroyed while it still runs, it is asked to shut
// down (once its token is known) and killed if it has not ended within 10 s.
class SyncHostProcess {
  public:
    // Starts the program on this index with this runtime folder.
    SyncHostProcess(const std::filesystem::path& database, const std::filesystem::path& runtime_dir);
    // Starts the program with exactly `arguments`, for tests of bad invocations; its error output goes
    // to `stderr_file` when one is given.
    explicit SyncHostProcess(const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& stderr_file = std::nullopt);
    ~SyncHostProcess();
    SyncHostProcess(const SyncHostProcess&) = delete;
    SyncHostProcess& operator=(const SyncHostProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits for the runtime folder's state file with a token and a port and keeps both; false when
    // none came within `deadline`.
    bool wait_until_listening(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    const std::string& token() const { return m_token; }
    std::uint16_t port() const { return m_port; }

    // Sends `bytes` on a new connection and returns everything the host sent back.
    std::string exchange(std::string_view bytes) const;
    // Sends one command line with the host's token and returns the reply text.
    std::string command(std::string_view action) const;

    // The exit code once the program has ended within `deadline` (-1 when a signal ended it); nothing
    // while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(15));

  private:
    void start(const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& stderr_file);

    std::filesystem::path m_runtime_dir;
    pid_t m_pid = -1;
    std::optional<int> m_exit_code;
    std::string m_token;
    std::uint16_t m_port = 0;
};

}  // namespace pelmar::testing
