// The background sync host: one process per runtime folder that owns the folder's log, lock and state
// file, answers the application's commands on a loopback TCP port, applies the device policy every
// 2 seconds, keeps the root watchers running and recovers, pauses and resumes transfers.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::background_host {

// ---------------------------------------------------------------------------------------------------
// The host's uses of the device policy

// True when both directions may sync now; every error (an index that cannot be opened included) counts
// as "not allowed".
bool sync_allowed(const std::filesystem::path& database);

// Stores the pause switch in the device's policy, keeping the policy's own source. Throws
// `std::exception` whose text is the error (a validation message or a database error).
void set_globally_paused(const std::filesystem::path& database, bool paused);

// ---------------------------------------------------------------------------------------------------
// Runtime folder

inline constexpr std::string_view log_file_name = "sync-host.log";
inline constexpr std::string_view lock_file_name = "sync-host.lock";
inline constexpr std::string_view state_temp_file_name = "sync-host-state.tmp";
inline constexpr std::string_view state_file_name = "sync-host-state.json";
inline constexpr std::uintmax_t log_rotate_bytes = 5 * 1024 * 1024;
inline constexpr int kept_old_logs = 5;

// An owned file descriptor, closed when destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int m_fd = -1;
};

// "sync-host.log", open for appending. Another process may rename it while it is open (log rotation);
// lines then go on into the renamed file.
class LogFile {
  public:
    // Opens (creating when missing); throws `std::system_error`.
    explicit LogFile(const std::filesystem::path& path);
    int fd() const { return m_fd.get(); }
    void close() { m_fd.reset(); }

  private:
    UniqueFd m_fd;
};

// One line: wall-clock milliseconds, a space, the message with every CR and LF turned into a space.
// A failed write is ignored.
void append_log(LogFile& log, std::string_view message);

// When "sync-host.log" holds at least 5 MiB it becomes "sync-host.log.1", the older logs move up by one
// and the fifth is dropped. Throws `std::system_error` when the log itself cannot be renamed.
void rotate_log(const std::filesystem::path& runtime_dir);

// The content of the state file, how the application finds and authenticates to the host.
struct HostRuntimeState {
    std::string token;  // 32 lower-case hexadecimal digits, new at every start
    std::uint16_t port = 0;
    std::uint32_t process_id = 0;
    std::int64_t started_at_ms = 0;
};

// {"token":…,"port":…,"processId":…,"startedAtMs":…}, compact, in that order.
std::string state_file_json(const HostRuntimeState& state);

// Writes "sync-host-state.tmp" (owner-only) and renames it over "sync-host-state.json". Throws
// `std::system_error`.
void write_state_file(const std::filesystem::path& runtime_dir, const HostRuntimeState& state);

// ---------------------------------------------------------------------------------------------------
// Process

struct Arguments {
    std::optional<std::filesystem::path> database;
    std::optional<std::filesystem::path> runtime_dir;
};

// "--runtime-dir" and "--database" each take the next argument whatever it is; a later occurrence
// replaces an earlier one and an option given last, without a value, leaves its setting absent. Other
// arguments are ignored. `argv[0]` is the program.
Arguments parse_arguments(int argc, const char* const* argv);

// The program: parses the arguments and runs the host. Exit code 0 after an orderly shutdown or when
// another host owns the runtime folder; 1 (with the error on stderr) when start-up fails; 2 when an
// argument is missing.
int main(int argc, const char* const* argv);

// The whole life of the host: start-up, loop, shutdown. Returns at once when another host holds the
// runtime folder's lock. Throws `std::exception` with the failing start-up step's error.
void run(const std::filesystem::path& database, const std::filesystem::path& runtime_dir);

// Start or stop the watcher of every enabled root; failures are logged only.
void start_watchers(const std::filesystem::path& database, LogFile& log);
void stop_watchers(const std::filesystem::path& database, LogFile& log);

// ---------------------------------------------------------------------------------------------------
// Loopback commands

inline constexpr std::size_t max_request_bytes = 65536;

// What the loop and the command handler share; lives as long as `run`.
struct HostContext {
    std::filesystem::path database;
    std::filesystem::path runtime_dir;
    LogFile* log = nullptr;
    std::string token;
    std::uint16_t port = 0;
    std::int64_t started_at_ms = 0;
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
};

struct Command {
    std::string token;
    std::string action;
};

// A request line as a command: {"token":…,"action":…} (other keys ignored) or ["token","action"].
// None for anything else: invalid JSON, trailing content, a missing or repeated key, a value that is
// not a string, or nesting deeper than 128 levels.
std::optional<Command> parse_command(std::string_view line);

// Compares in time that depends only on the lengths, not on where the first difference is.
bool tokens_equal(std::string_view a, std::string_view b);

struct HostStatus {
    std::string state;  // "running" or "paused"
    std::uint32_t process_id = 0;
    std::int64_t started_at_ms = 0;
    std::int64_t enabled_roots = 0;
    std::int64_t running_watchers = 0;
    std::int64_t pending_operations = 0;
    std::int64_t uploads = 0;
    std::int64_t downloads = 0;
};

// {"code":…,"message":…} under "error", with "ok" false.
nlohmann::json error_reply(std::string_view code, std::string_view message);
nlohmann::json status_object(const HostStatus& status);

// The reply line (without its line feed) to one request line.
std::string reply_to(std::string_view line, HostContext& host);

// The clients of the loopback listener, all read at once without blocking: each is answered as soon as
// its request line is complete, so that clients that stay silent or drip their bytes cannot delay the
// others. A client is dropped without a reply after 3 s without a byte or 10 s in all; at most 256
// wait at a time, and a new one pushes out the one waiting longest.
class CommandServer {
  public:
    explicit CommandServer(const UniqueFd& listener) : m_listener(listener) {}
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Waits up to `timeout` for a new client or request bytes, then accepts and reads what is there and
    // answers every request that is complete. Accept failures are logged.
    void serve(HostContext& host, std::chrono::milliseconds timeout);

  private:
    struct Client {
        UniqueFd fd;
        std::string request;
        std::chrono::steady_clock::time_point opened;
        std::chrono::steady_clock::time_point last_read;
    };
    enum class ReadOutcome { waiting, complete, dropped };

    void accept_clients(HostContext& host);
    ReadOutcome read_from(Client& client);

    const UniqueFd& m_listener;
    std::vector<Client> m_clients;
};

}  // namespace pelmar::background_host
