// The sync host as a program: started from its binary on a temporary runtime folder and spoken to over
// TCP on 127.0.0.1, as the application does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/index/database.h"
#include "engine/index/network_policy.h"
#include "support/index_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::eventually;
using testing::read_file;
using Client = testing::LoopbackConnection;

// Generous: the machine may be busy with other builds and tests.
constexpr auto start_deadline = 15s;

// Only text ending in a line feed forms a line. "a\nb" gives just "a", so a reply missing its
// final line feed counts one line short.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// User plus system CPU time of a process so far, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may contain spaces, so parsing starts two characters after
    // the last ')'. The first field read is field 3 of the stat line.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            // Fields 14 and 15 are user and system time in clock ticks.
            ticks += std::stoll(field);
        }
    }
    // For example, 250 ticks at 100 ticks per second give 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Each test gets a fresh temporary folder holding the index database and the runtime folder. host
// is optional so a test can prepare the database before starting it, and can reset it to start
// again.
class SyncHostTest : public ::testing::Test {
  protected:
    fs::path runtime() const { return folder / "runtime"; }
    fs::path state_file() const { return runtime() / "sync-host-state.json"; }
    fs::path log_file() const { return runtime() / "sync-host.log"; }

    // Starts the host and waits for its state file and the log line that follows it (the state file is
    // flushed to disk first, so the line may come a moment later).
    void start() {
        host.emplace(database, runtime());
        ASSERT_TRUE(host->wait_until_listening(start_deadline)) << "no state file from the host";
        ASSERT_TRUE(eventually([&] {
            return testing::try_read_file(log_file()).value_or("").find(" background sync host started\n") !=
                   std::string::npos;
        })) << "no start line in the log";
        // Kept in the fixture for tests that open their own Client connections.
        token = host->token();
        port = host->port();
    }

    std::string exchange(std::string_view bytes) { return host->exchange(bytes); }
    std::string command(std::string_view action) { return host->command(action); }

    std::string status_state() {
        const auto reply = json::parse(command("status"), nullptr, false);
        // A reply that is not JSON yields an empty state instead of throwing.
        return reply.is_discarded() ? "" : reply["status"]["state"].get<std::string>();
    }

    std::string log() const { return read_file(log_file()); }

    testing::TempFolder folder;
    fs::path database = folder / "pelmar-index.sqlite3";
    std::optional<testing::SyncHostProcess> host;
    std::string token;
    std::uint16_t port = 0;
};

TEST_F(SyncHostTest, StartsWithItsStateFileAndAnswersStatusFromAnEmptyIndex) {
    start();
    const std::string state = read_file(state_file());
    std::smatch match;
    // The pattern pins the key order and a token of 32 lower-case hex digits. Groups 3 (process
    // id) and 4 (start time) build the exact status reply below.
    ASSERT_TRUE(std::regex_match(
        state, match,
        std::regex(
            R"re(^\{"token":"([0-9a-f]{32})","port":([0-9]+),"processId":([0-9]+),"startedAtMs":([0-9]+)\}$)re")))
        << state;
    EXPECT_EQ(std::stol(match[3]), host->pid());
    EXPECT_TRUE(std::regex_search(log(), std::regex("^[0-9]+ background sync host started\n"))) << log();
    struct stat info {};
    ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
    // The state file carries the token, so only the owner's read and write bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The keys of the status object come back in alphabetical order, so the whole reply is
    // compared as one string.
    EXPECT_EQ(command("status"),
              R"({"ok":true,"status":{"downloads":0,"enabledRoots":0,"pendingOperations":0,)"
              R"("processId":)" +
                  std::string(match[3]) + R"(,"runningWatchers":0,"startedAtMs":)" + std::string(match[4]) +
                  R"(,"state":"running","uploads":0}})"
                  "\n");
    EXPECT_TRUE(fs::exists(database));  // the first policy evaluation created the index
}

TEST_F(SyncHostTest, StatusCountsTheRowsOfTheIndex) {
    {
        auto connection = database::open_index(database);
        // Paused from the start, so that no watcher or transfer work touches the rows counted below.
        network_policy::NetworkPolicy paused;
        paused.globally_paused = true;
        network_policy::save_policy(database, paused, "local");
        const auto row = [&](std::string_view table, testing::Row values) {
            testing::insert_row(connection, table, values);
        };
        // Two of the four roots are enabled, hence enabledRoots 2.
        row("sync_roots", {{"id", "r1"}, {"path", "/srv/r1"}, {"enabled", 1}});
        row("sync_roots", {{"id", "r2"}, {"path", "/srv/r2"}, {"enabled", 1}});
        row("sync_roots", {{"id", "r3"}, {"path", "/srv/r3"}, {"enabled", 0}});
        row("sync_roots", {{"id", "r4"}, {"path", "/srv/r4"}, {"enabled", 0}});
        row("watcher_state", {{"root_id", "r1"}, {"status", "starting"}});
        row("watcher_state", {{"root_id", "r2"}, {"status", "running"}});
        row("watcher_state", {{"root_id", "r3"}, {"status", "stopped"}});
        row("watcher_state", {{"root_id", "r4"}, {"status", "paused_mass_delete"}});
        // Only 3 of these 6 operation statuses count as pending, as the check below shows.
        for (const char* status : {"pending", "retry", "running", "blocked", "completed", "processing"}) {
            row("sync_operations", {{"root_id", "r1"}, {"status", status}});
        }
        // Of the 9 upload jobs, 5 count as uploads; of the 2 download jobs, 1 counts.
        for (const char* status : {"pending", "queued", "transferring", "waiting_network", "verifying",
                                   "paused", "completed", "failed", "canceled"}) {
            row("transfer_jobs", {{"direction", "upload"}, {"status", status}});
        }
        for (const char* status : {"queued", "failed"}) {
            row("transfer_jobs", {{"direction", "download"}, {"status", status}});
        }
    }
    start();
    const auto reply = json::parse(command("status"));
    EXPECT_EQ(reply["status"]["enabledRoots"], 2);
    // Both the starting and the running watcher count as running.
    EXPECT_EQ(reply["status"]["runningWatchers"], 2);
    EXPECT_EQ(reply["status"]["pendingOperations"], 3);
    EXPECT_EQ(reply["status"]["uploads"], 5);
    EXPECT_EQ(reply["status"]["downloads"], 1);
    EXPECT_EQ(reply["status"]["state"], "paused");
    // Paused at start-up is no change of the policy: nothing about it is logged.
    EXPECT_EQ(log().find("sync paused"), std::string::npos);
}

TEST_F(SyncHostTest, RequestErrorsAndFormsGetTheirExactReplies) {
    start();
    const std::string invalid =
        R"({"error":{"code":"invalid_request","message":"A valid JSON command is required."},"ok":false})";
    const std::string unauthorized =
        R"({"error":{"code":"unauthorized","message":"The IPC token is invalid."},"ok":false})";
    const std::string unknown =
        R"({"error":{"code":"unknown_action","message":"The IPC action is not supported."},"ok":false})";
    // The token comparison is exact, so the upper-case token is refused.
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    struct Case {
        std::string request;
        std::string reply;  // a reply line starting with this
    };
    // A duplicate key, a wrong type or a wrongly sized array is an invalid request. A two-element
    // array of token and action is accepted, and an object may carry extra keys in any order.
    const std::vector<Case> cases = {
        {R"({"token":")" + upper + R"(","action":"status"})", unauthorized},
        {R"({"token":"nope","action":"shutdown"})", unauthorized},
        {R"({"token":")" + token + R"(","action":"Status"})", unknown},
        {R"({"token":")" + token + R"(","action":""})", unknown},
        {R"({"token":1})", invalid},
        {R"({"token":")" + token + R"(","action":"status","action":"status"})", invalid},
        {R"([")" + token + R"("])", invalid},
        {R"([")" + token + R"(","status","x"])", invalid},
        {"not json", invalid},
        {"", invalid},
        {R"([")" + token + R"(","status"])", R"({"ok":true,"status":{"downloads":0,)"},
        {R"({"extra":[1,2,{"k":null}],"action":"status","token":")" + token + R"("})",
         R"({"ok":true,"status":{"downloads":0,)"},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.request + "\n");
        // Only a prefix is compared because a status reply carries changing fields.
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.request;
        // Every reply, error or not, is exactly one line with a line feed at the end.
        EXPECT_EQ(lines_of(reply).size(), 1u) << c.request << " -> " << reply;
        EXPECT_EQ(reply.back(), '\n') << c.request;
    }
}

TEST_F(SyncHostTest, FramingOfOneRequestPerConnection) {
    start();
    const std::string request = R"({"token":")" + token + R"(","action":"status"})";
    const std::string ok_prefix = R"({"ok":true,"status":)";

    {  // split over segments that arrive within 3 s of each other
        Client client(port);
        // Each 700 ms gap is below the host's 3 s per-read limit, so the pieces are joined into
        // one request.
        client.send(request.substr(0, 10));
        std::this_thread::sleep_for(700ms);
        client.send(request.substr(10, 20));
        std::this_thread::sleep_for(700ms);
        client.send(request.substr(30) + "\n");
        EXPECT_EQ(client.receive_all().substr(0, ok_prefix.size()), ok_prefix);
    }
    {  // no line feed, then the client's half-close
        Client client(port);
        client.send(request);
        client.finish_sending();
        EXPECT_EQ(client.receive_all().substr(0, ok_prefix.size()), ok_prefix);
    }
    {  // two requests on one connection: only the first is answered
        const auto reply =
            exchange(request + "\n" + R"({"token":")" + token + R"(","action":"shutdown"})" + "\n");
        EXPECT_EQ(lines_of(reply).size(), 1u) << reply;
        EXPECT_EQ(reply.substr(0, ok_prefix.size()), ok_prefix);
    }
    {  // bytes that are not UTF-8: closed without a reply
        // \xff\xfe is not valid UTF-8.
        EXPECT_EQ(exchange("{\"token\":\"\xff\xfe\",\"action\":\"status\"}\n"), "");
    }
    {  // 64 KiB without a line feed: parsed as it is
        const std::string invalid = R"({"error":{"code":"invalid_request")";
        // 70000 spaces exceed 64 KiB (65536 bytes). The host answers what it has instead of
        // waiting for a line feed, and blank text is an invalid request.
        EXPECT_EQ(exchange(std::string(70000, ' ')).substr(0, invalid.size()), invalid);
    }
    {  // a client that sends nothing is dropped after 3 s without a reply
        Client client(port);
        const auto begun = Clock::now();
        EXPECT_EQ(client.receive_all(), "");
        // 2500 ms allows for timer slack below the 3 s limit.
        EXPECT_GE(Clock::now() - begun, 2500ms);
    }
    EXPECT_EQ(status_state(), "running");  // none of it ended or stopped the host
}

TEST_F(SyncHostTest, AClientDrippingItsRequestCannotHoldTheLoop) {
    start();
    std::atomic<bool> dropped{false};
    std::atomic<bool> dripping{false};
    // dropped both reports the host closing the connection and tells the thread to stop early.
    std::thread drip([&] {
        Client client(port);
        dripping = true;
        // One byte every 1.5 s would keep each read within its 3 s for a minute and a half.
        for (int i = 0; i < 60 && !dropped; ++i) {
            // After the host closes, the first send may still succeed, so the failure shows up on
            // a later send.
            if (!client.send(" ")) {
                dropped = true;
                break;
            }
            std::this_thread::sleep_for(1500ms);
        }
    });
    // Connected first, so accepted first: the host serves the drip connection before the next one.
    ASSERT_TRUE(eventually([&] { return dripping.load(); }));
    const auto begun = Clock::now();
    const auto state = status_state();
    const auto waited = Clock::now() - begun;
    EXPECT_EQ(state, "running");
    // Under 2 s shows the status connection was not queued behind the slow one.
    EXPECT_LT(waited, 2s) << "the other client waited for the drip";
    // Dropped 10 s after it connected; its sender notices at its second send after that.
    EXPECT_TRUE(eventually([&] { return dropped.load(); }, 20s));
    // Stops the drip even if the wait above timed out, so join does not wait up to 90 s.
    dropped = true;
    drip.join();
}

TEST_F(SyncHostTest, PauseAndResumeThroughTheCommands) {
    start();
    EXPECT_EQ(command("pause"), "{\"ok\":true}\n");
    EXPECT_EQ(status_state(), "paused");
    {
        auto connection = database::open_index(database);
        EXPECT_EQ(testing::query_int(connection,
                                     "SELECT globally_paused FROM network_policy_settings"
                                     " WHERE scope_type = 'device' AND scope_id = 'local'"),
                  1);
        // The pause command stores its policy row with source "administrator".
        EXPECT_EQ(testing::query_text(connection, "SELECT source FROM network_policy_settings"),
                  "administrator");
    }
    // Staying paused: the policy tick must not undo the command. The tick also brings back a missing
    // state file, which shows that one has run.
    fs::remove(state_file());
    ASSERT_TRUE(eventually([&] { return fs::exists(state_file()); }));
    EXPECT_EQ(status_state(), "paused");
    // A second pause on an already paused host still replies ok.
    EXPECT_EQ(command("pause"), "{\"ok\":true}\n");  // repeating is harmless

    EXPECT_EQ(command("resume"), "{\"ok\":true}\n");
    EXPECT_EQ(status_state(), "running");
    auto connection = database::open_index(database);
    EXPECT_EQ(testing::query_int(connection, "SELECT globally_paused FROM network_policy_settings"), 0);
    // Commands write the policy but do not log policy changes.
    EXPECT_EQ(log().find("sync paused by"), std::string::npos) << "commands are not policy changes";
}

TEST_F(SyncHostTest, ResumeIsDeferredWhileThePolicyBlocksAndFollowsThePolicyLater) {
    {
        network_policy::NetworkPolicy wifi_only;
        wifi_only.wifi_only = true;
        network_policy::save_policy(database, wifi_only, "local");
        auto connection = database::open_index(database);
        // The wifi-only policy with an ethernet connection makes the host start paused.
        testing::insert_row(connection, "network_runtime_state",
                            {{"device_id", "this-pc"}, {"network_type", "ethernet"}, {"updated_at_ms", 1}});
    }
    // Changes the network type in the index. The host picks it up on its next policy tick.
    const auto set_network = [&](std::string type) {
        auto connection = database::open_index(database);
        connection.prepare("UPDATE network_runtime_state SET network_type = ?1").bind(1, type).run();
    };
    start();
    EXPECT_EQ(status_state(), "paused");
    EXPECT_EQ(
        command("resume"),
        R"({"error":{"code":"resume_deferred","message":"The active schedule or device policy still pauses sync."},"ok":false})"
        "\n");
    EXPECT_EQ(status_state(), "paused");

    set_network("wifi");
    EXPECT_TRUE(eventually([&] { return status_state() == "running"; })) << log();
    EXPECT_NE(log().find(" sync resumed by network or schedule policy\n"), std::string::npos) << log();

    set_network("cellular");
    EXPECT_TRUE(eventually([&] { return status_state() == "paused"; })) << log();
    EXPECT_NE(log().find(" sync paused by network or schedule policy\n"), std::string::npos) << log();
}

TEST_F(SyncHostTest, ADeletedStateFileComesBackWithTheSameTokenAndPort) {
    start();
    const auto before = read_file(state_file());
    fs::remove(state_file());
    EXPECT_TRUE(eventually([&] { return fs::exists(state_file()); })) << "state file not restored";
    // The restored file is byte-identical, so token, port, process id and start time are all kept.
    EXPECT_TRUE(eventually([&] { return testing::try_read_file(state_file()) == before; }));
    EXPECT_EQ(status_state(), "running");
}

TEST_F(SyncHostTest, ASecondHostLeavesTheFirstOneAlone) {
    start();
    // A log past the rotation size: the second host must not move the file the first one writes to.
    { std::ofstream(log_file(), std::ios::app) << std::string(5 * 1024 * 1024, 'x') << '\n'; }
    const auto state_before = read_file(state_file());
    const auto log_size = fs::file_size(log_file());

    testing::SyncHostProcess second(database, runtime());
    // The second host exits with 0 without changing the state file or the log, and without
    // rotating the log.
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(read_file(state_file()), state_before);
    EXPECT_EQ(fs::file_size(log_file()), log_size);
    EXPECT_FALSE(fs::exists(runtime() / "sync-host.log.1"));

    EXPECT_EQ(status_state(), "running");
    EXPECT_EQ(command("shutdown"), "{\"ok\":true}\n");
    ASSERT_EQ(host->wait_exit(), 0);
    const auto lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ background sync host stopped")));
}

TEST_F(SyncHostTest, StartRotatesALogOfFiveMebibytesButNotOneByteLess) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 5242880 is exactly 5 * 1024 * 1024; one byte less must not rotate.
    for (const Case c : {Case{5242880, true}, Case{5242879, false}}) {
        fs::create_directories(runtime());
        { std::ofstream(log_file(), std::ios::trunc) << std::string(c.size, 'x'); }
        for (int n = 1; n <= 5; ++n) {
            // Old rotated logs .1 to .5 show how rotation shifts them.
            std::ofstream(runtime() / ("sync-host.log." + std::to_string(n))) << "old " << n;
        }
        start();
        if (c.rotated) {
            // On rotation the current log becomes .1 and each older file moves up one number, so
            // .5 then holds "old 4".
            EXPECT_EQ(fs::file_size(runtime() / "sync-host.log.1"), c.size);
            EXPECT_EQ(read_file(runtime() / "sync-host.log.5"), "old 4");
            EXPECT_TRUE(std::regex_match(log(), std::regex("[0-9]+ background sync host started\n[^]*")));
        } else {
            EXPECT_EQ(read_file(runtime() / "sync-host.log.1"), "old 1");
            EXPECT_EQ(log().substr(0, c.size), std::string(c.size, 'x'));
        }
        EXPECT_EQ(command("shutdown"), "{\"ok\":true}\n");
        EXPECT_EQ(host->wait_exit(), 0);
        // Reset and removal give the next case a fresh host and an empty runtime folder.
        host.reset();
        fs::remove_all(runtime());
    }
}

TEST_F(SyncHostTest, ShutdownRepliesFirstThenRemovesTheStateFileAndLogsLast) {
    start();
    Client client(port);
    client.send(R"({"token":")" + token + R"(","action":"shutdown"})" + "\n");
    // The reply arrives before the host exits, and only then does the state file go away.
    EXPECT_EQ(client.receive_all(), "{\"ok\":true}\n");
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_FALSE(fs::exists(state_file()));
    const auto lines = lines_of(log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex("[0-9]+ background sync host started")));
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ background sync host stopped")));
}

// Ended by the system (a logout, a service manager, Ctrl+C), the host stops as the shutdown command
// stops it, and the runtime folder is free for the next host at once.
TEST_F(SyncHostTest, TerminationSignalsEndTheHostCleanly) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        start();
        ASSERT_EQ(::kill(host->pid(), signal), 0);
        // A signal ends the host with exit code 0, as the shutdown command does.
        EXPECT_EQ(host->wait_exit(), 0);
        EXPECT_FALSE(fs::exists(state_file()));
        const auto lines = lines_of(log());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ background sync host stopped")));
        {
            const int lock = ::open((runtime() / "sync-host.lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(lock, 0);
            // A non-blocking exclusive flock succeeds only if no process still holds the lock
            // file.
            EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
            ::close(lock);
        }
        // A new host on the same runtime folder must start normally.
        testing::SyncHostProcess next(database, runtime());
        ASSERT_TRUE(next.wait_until_listening(start_deadline)) << "the next host did not start";
        EXPECT_EQ(next.command("shutdown"), "{\"ok\":true}\n");
        EXPECT_EQ(next.wait_exit(), 0);
        // The host has already been reaped, so its destructor returns at once.
        host.reset();
    }
}

TEST_F(SyncHostTest, MissingArgumentsAndStartUpFailuresAreReported) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;  // on stderr
    };
    const auto file = folder / "a-file";
    std::ofstream(file) << "x";
    const std::vector<Case> cases = {
        {{}, 2, "usage: "},
        {{"--runtime-dir", runtime().string()}, 2, "usage: "},
        {{"--runtime-dir", runtime().string(), "--database", "x", "--database"}, 2, "usage: "},
        {{"--runtime-dir", (file / "runtime").string(), "--database", database.string()},
         1,
         "pelmar_sync_host: cannot create runtime folder"},
    };
    for (const auto& c : cases) {
        // The error file is truncated at each start, so each case reads only its own output.
        testing::SyncHostProcess process(c.args, folder / "stderr.txt");
        EXPECT_EQ(process.wait_exit(), c.exit_code);
        EXPECT_EQ(read_file(folder / "stderr.txt").rfind(c.message, 0), 0u)
            << read_file(folder / "stderr.txt");
        // No failed start creates the runtime folder or the database.
        EXPECT_FALSE(fs::exists(runtime()));
        EXPECT_FALSE(fs::exists(database));
    }
}

TEST_F(SyncHostTest, AnIdleHostSleeps) {
    start();
    ASSERT_EQ(status_state(), "running");  // start-up work done: the host is in its loop
    const auto cpu_before = cpu_time(host->pid());
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(4s);
    const auto cpu = cpu_time(host->pid()) - cpu_before;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall_before);
    // Two policy ticks open the index; a loop that spins would use about the whole wall time.
    EXPECT_LT(cpu * 4, wall) << cpu.count() << " ms of CPU in " << wall.count() << " ms";
}

}  // namespace
}  // namespace pelmar
