#include "sync_host/background_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/index/database.h"
#include "engine/support/durable_file.h"
#include "engine/index/network_policy.h"
#include "engine/index/root_config.h"
#include "engine/scan/scanner.h"
#include "engine/transfer/transfer.h"
#include "engine/support/uuid.h"
#include "engine/history/version_history.h"
#include "engine/watch/watcher.h"

namespace pelmar::background_host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto idle_wait = std::chrono::milliseconds(100);

// Set by SIGINT or SIGTERM; the main loop ends at its next turn.
volatile std::sig_atomic_t g_stop_signalled = 0;
constexpr auto watcher_period = std::chrono::seconds(30);
constexpr auto policy_period = std::chrono::seconds(2);
constexpr auto cleanup_period = std::chrono::hours(24);

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

fs::path file_in(const fs::path& folder, std::string_view name) {
    return folder / std::string(name);
}

// The runtime folder holds the token, so it is the user's alone: one we create, and one that existed
// with a wider mode, ends at 0700. A folder of another user (or a link to one) is refused, as its owner
// could read the token or swap the files in it.
void create_runtime_dir(const fs::path& runtime_dir) {
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec) {
        throw std::system_error(ec, "cannot create runtime folder " + runtime_dir.string());
    }
    UniqueFd folder(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        throw_errno("cannot open runtime folder " + runtime_dir.string());
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        throw_errno("cannot read runtime folder " + runtime_dir.string());
    }
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("runtime folder " + runtime_dir.string() + " belongs to another user");
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        throw_errno("cannot restrict runtime folder " + runtime_dir.string());
    }
}

// Takes the exclusive lock that makes this host the only one of its runtime folder. None when another
// host holds it.
std::optional<UniqueFd> lock_runtime_dir(const fs::path& runtime_dir) {
    const auto path = file_in(runtime_dir, lock_file_name);
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        throw_errno("cannot open " + path.string());
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::nullopt;
    }
    return lock;
}

UniqueFd bind_loopback_listener() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        throw_errno("cannot create the listener");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw_errno("cannot bind 127.0.0.1");
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        throw_errno("cannot listen on 127.0.0.1");
    }
    return listener;
}

std::uint16_t listener_port(const UniqueFd& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw_errno("cannot read the listener's port");
    }
    return ntohs(address.sin_port);
}

HostRuntimeState runtime_state(const HostContext& host) {
    return {host.token, host.port, static_cast<std::uint32_t>(::getpid()), host.started_at_ms};
}

bool elapsed(Clock::time_point since, Clock::duration period) {
    return Clock::now() - since >= period;
}

// Runs one step of the walk over the enabled roots for `start_watchers` and `stop_watchers`.
template <typename Step>
void for_each_enabled_root(const fs::path& database, LogFile* log, Step step) {
    std::vector<database::SyncRootRecord> roots;
    try {
        auto connection = database::open_index(database);
        try {
            roots = database::list_sync_roots(connection);
        } catch (const std::exception&) {
            if (log != nullptr) {
                append_log(*log, "sync root query failed while starting watchers");
            }
            return;
        }
    } catch (const std::exception&) {
        if (log != nullptr) {
            append_log(*log, "database open failed while starting watchers");
        }
        return;
    }
    for (const auto& root : roots) {
        if (root.enabled) {
            step(root);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Device policy

bool sync_allowed(const fs::path& database) {
    try {
        if (!network_policy::evaluate(database, "upload", database::now_ms()).allowed) {
            return false;
        }
        return network_policy::evaluate(database, "download", database::now_ms()).allowed;
    } catch (const std::exception&) {
        return false;
    }
}

void set_globally_paused(const fs::path& database, bool paused) {
    auto policy = network_policy::load_policy(database);
    policy.globally_paused = paused;
    const std::string source = policy.source;
    network_policy::save_policy(database, std::move(policy), source);
}

// ---------------------------------------------------------------------------------------------------
// Files

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

LogFile::LogFile(const fs::path& path)
    // A link put in the log's place would have the host append to a file of someone else's choosing.
    : m_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!m_fd) {
        throw_errno("cannot open " + path.string());
    }
}

void append_log(LogFile& log, std::string_view message) {
    std::string line = std::to_string(database::now_ms());
    line.push_back(' ');
    for (const char c : message) {
        line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    line.push_back('\n');
    // One write, so that the line lands whole at the end of the file.
    [[maybe_unused]] const auto written = ::write(log.fd(), line.data(), line.size());
}

void rotate_log(const fs::path& runtime_dir) {
    const auto log = file_in(runtime_dir, log_file_name);
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (ec || size < log_rotate_bytes) {
        return;
    }
    const auto old_log = [&](int n) { return fs::path(log.string() + "." + std::to_string(n)); };
    for (int n = kept_old_logs - 1; n >= 1; --n) {
        if (fs::exists(old_log(n), ec)) {
            fs::rename(old_log(n), old_log(n + 1), ec);  // a failure here only keeps an old log
        }
    }
    if (::rename(log.c_str(), old_log(1).c_str()) != 0) {
        throw_errno("cannot rotate " + log.string());
    }
}

std::string state_file_json(const HostRuntimeState& state) {
    nlohmann::ordered_json json;
    json["token"] = state.token;
    json["port"] = state.port;
    json["processId"] = state.process_id;
    json["startedAtMs"] = state.started_at_ms;
    return json.dump();
}

void write_state_file(const fs::path& runtime_dir, const HostRuntimeState& state) {
    // Owner-only: the file carries the token that authorises commands. Flushed before and after the
    // rename, so that a power cut leaves the old state file or the new one, never an empty one.
    durable_file::replace_file(file_in(runtime_dir, state_file_name), state_file_json(state), 0600,
                               file_in(runtime_dir, state_temp_file_name));
}

// ---------------------------------------------------------------------------------------------------
// Watchers

// The folder each watcher this process started watches, by index and root: a watcher keeps the folder
// it was started on, so one whose root was disabled, removed or moved has to be stopped here.
std::mutex g_watched_mutex;
std::map<std::pair<std::string, std::string>, std::string> g_watched;

void stop_tracked_watcher(const fs::path& database, const std::string& root_id, LogFile& log) {
    try {
        watcher::stop_root_watcher(database, root_id);
    } catch (const std::exception& error) {
        // A removed root has no state row left to mark; its thread was told to stop all the same.
        append_log(log, "watcher " + root_id + " stop failed: " + error.what());
    }
}

// Stops the watchers of roots that are no longer enabled (or gone), and those whose folder changed.
void stop_stale_watchers(const fs::path& database, LogFile& log) {
    std::vector<database::SyncRootRecord> roots;
    try {
        auto connection = database::open_index(database);
        roots = database::list_sync_roots(connection);
    } catch (const std::exception&) {
        return;  // nothing is known for certain; the walk below logs the failure
    }
    std::lock_guard lock(g_watched_mutex);
    for (auto it = g_watched.begin(); it != g_watched.end();) {
        const auto& [key, path] = *it;
        if (key.first != database.string()) {
            ++it;
            continue;
        }
        const auto root = std::find_if(roots.begin(), roots.end(),
                                       [&](const database::SyncRootRecord& r) { return r.id == key.second; });
        if (root != roots.end() && root->enabled && root->path == path) {
            ++it;
            continue;
        }
        stop_tracked_watcher(database, key.second, log);
        it = g_watched.erase(it);
    }
}

namespace {

// Scans whose process ended (a killed application that ran one through the library) would otherwise
// stay "running" and hold back every later scan of their root.
void repair_abandoned_scans(const fs::path& database, LogFile& log) {
    try {
        auto connection = database::open_index(database);
        const int repaired = scanner::repair_abandoned_scan_jobs(connection);
        if (repaired > 0) {
            append_log(log, "repaired " + std::to_string(repaired) + " scan job(s) whose process ended");
        }
    } catch (const std::exception& error) {
        append_log(log, std::string("scan job repair failed: ") + error.what());
    }
}

}  // namespace

void start_watchers(const fs::path& database, LogFile& log) {
    stop_stale_watchers(database, log);
    for_each_enabled_root(database, &log, [&](const database::SyncRootRecord& root) {
        try {
            watcher::start_root_watcher(database, root.id);
            std::lock_guard lock(g_watched_mutex);
            g_watched[{database.string(), root.id}] = root.path;
        } catch (const std::exception& error) {
            append_log(log, "watcher " + root.id + " failed: " + error.what());
        }
    });
}

void stop_watchers(const fs::path& database, LogFile& log) {
    // A failure to open the index or list the roots ends this walk silently.
    for_each_enabled_root(database, nullptr, [&](const database::SyncRootRecord& root) {
        try {
            watcher::stop_root_watcher(database, root.id);
        } catch (const std::exception& error) {
            append_log(log, "watcher " + root.id + " stop failed: " + error.what());
        }
    });
    std::lock_guard lock(g_watched_mutex);
    for (auto it = g_watched.begin(); it != g_watched.end();) {
        if (it->first.first == database.string()) {
            if (watcher::is_watcher_registered(database, it->first.second)) {
                stop_tracked_watcher(database, it->first.second, log);  // a root disabled meanwhile
            }
            it = g_watched.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Process

Arguments parse_arguments(int argc, const char* const* argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::optional<fs::path>* setting = argument == "--runtime-dir" ? &arguments.runtime_dir
                                           : argument == "--database"  ? &arguments.database
                                                                       : nullptr;
        if (setting == nullptr) {
            continue;
        }
        if (i + 1 < argc) {
            *setting = fs::path(argv[++i]);
        } else {
            setting->reset();
        }
    }
    return arguments;
}

int main(int argc, const char* const* argv) {
    // A client that hangs up before its reply must not end the host.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM end the host the way the shutdown command does: watchers stopped, state file
    // removed, last log line written, lock released. No SA_RESTART, so that a wait in progress returns
    // at once and the loop sees the request.
    struct sigaction stop_action {};
    stop_action.sa_handler = [](int) { g_stop_signalled = 1; };
    sigemptyset(&stop_action.sa_mask);
    ::sigaction(SIGINT, &stop_action, nullptr);
    ::sigaction(SIGTERM, &stop_action, nullptr);
    const Arguments arguments = parse_arguments(argc, argv);
    if (!arguments.database || !arguments.runtime_dir) {
        std::fputs("usage: pelmar_sync_host --runtime-dir <folder> --database <file>\n", stderr);
        return 2;
    }
    try {
        run(*arguments.database, *arguments.runtime_dir);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelmar_sync_host: %s\n", error.what());
        return 1;
    }
}

void run(const fs::path& database, const fs::path& runtime_dir) {
    if (database.empty() || runtime_dir.empty()) {
        throw std::invalid_argument("the database path and the runtime folder must not be empty");
    }
    create_runtime_dir(runtime_dir);
    // The lock comes before rotation: a second host must not move the log the running host writes to.
    auto lock = lock_runtime_dir(runtime_dir);
    if (!lock) {
        return;
    }
    rotate_log(runtime_dir);
    LogFile log(file_in(runtime_dir, log_file_name));
    UniqueFd listener = bind_loopback_listener();

    HostContext host;
    host.database = database;
    host.runtime_dir = runtime_dir;
    host.log = &log;
    host.token = uuid::new_v4_simple();
    host.started_at_ms = database::now_ms();
    host.port = listener_port(listener);
    write_state_file(runtime_dir, runtime_state(host));
    append_log(log, "background sync host started");

    // The first evaluation is also the first open of the index, which creates or migrates it.
    const bool allowed = sync_allowed(database);
    host.paused = !allowed;
    host.stop = false;
    if (allowed) {
        try {
            const auto recovered = transfer::recover_transfers(database);
            if (recovered > 0) {
                append_log(log, "recovered " + std::to_string(recovered) + " interrupted transfer(s)");
            }
        } catch (const std::exception& error) {
            append_log(log, std::string("transfer recovery failed: ") + error.what());
        }
        start_watchers(database, log);
    }

    auto watcher_timer = Clock::now();
    auto policy_timer = watcher_timer;
    auto cleanup_timer = watcher_timer;
    const auto state_file = file_in(runtime_dir, state_file_name);

    CommandServer commands(listener);
    while (!host.stop && g_stop_signalled == 0) {
        commands.serve(host, idle_wait);

        if (!host.paused && elapsed(watcher_timer, watcher_period)) {
            repair_abandoned_scans(database, log);
            start_watchers(database, log);
            watcher_timer = Clock::now();
        }

        if (elapsed(policy_timer, policy_period)) {
            const bool now_allowed = sync_allowed(database);
            const bool was_paused = host.paused.exchange(!now_allowed);
            if (!now_allowed && !was_paused) {
                stop_watchers(database, log);
                try {
                    transfer::pause_for_host(database);
                } catch (const std::exception&) {
                }
                append_log(log, "sync paused by network or schedule policy");
            } else if (now_allowed && was_paused) {
                try {
                    transfer::resume_after_host_pause(database);
                } catch (const std::exception&) {
                }
                start_watchers(database, log);
                append_log(log, "sync resumed by network or schedule policy");
            }
            struct stat info {};
            if (::stat(state_file.c_str(), &info) != 0) {
                try {
                    write_state_file(runtime_dir, runtime_state(host));
                } catch (const std::exception&) {
                }
            }
            policy_timer = Clock::now();
        }

        if (elapsed(cleanup_timer, cleanup_period)) {
            try {
                version_history::cleanup_versions(database);
            } catch (const std::exception& error) {
                append_log(log, std::string("version cleanup failed: ") + error.what());
            }
            cleanup_timer = Clock::now();
        }
    }

    stop_watchers(database, log);
    ::unlink(state_file.c_str());
    append_log(log, "background sync host stopped");
    listener.reset();
    lock->reset();
    log.close();
}

}  // namespace pelmar::background_host
