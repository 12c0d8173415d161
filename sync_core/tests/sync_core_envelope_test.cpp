// The library's boundary: requests that cannot be served are answered with the error envelope, every
// reply is JSON that the caller releases once, and arguments are checked by type.
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <set>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator stands in for malloc; its own count (declared here: the compiler ships no
// header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process's allocator has handed out and not yet taken back.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

class EnvelopeTest : public ::testing::Test {
  protected:
    TempFolder temp;
    std::string database = (temp.path() / "support" / "pelmar-index.sqlite3").string();

    json request(const std::string& action, json keys = json::object()) const {
        json object = {{"action", action}, {"databasePath", database}};
        object.update(keys);
        return object;
    }
};

TEST_F(EnvelopeTest, RequestsThatCannotBeReadGetTheErrorEnvelope) {
    struct Case {
        std::string name;
        std::string text;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"malformed JSON", "{\"action\":", "invalid_request"},
        {"not an object", "[\"probe\"]", "invalid_request"},
        {"invalid UTF-8", std::string("{\"action\":\"probe\",\"databasePath\":\"/tmp/\xff\"}"),
         "invalid_request"},
        {"no action", "{\"databasePath\":\"" + database + "\"}", "invalid_argument"},
        {"unknown action", request("launchRocket").dump(), "unknown_action"},
        {"no database path", "{\"action\":\"probe\"}", "invalid_argument"},
        {"relative database path", "{\"action\":\"probe\",\"databasePath\":\"index.sqlite3\"}",
         "invalid_argument"},
        {"missing key", request("registerRoot").dump(), "invalid_argument"},
        {"mistyped flag", request("setRootEnabled", {{"rootId", "r"}, {"enabled", "yes"}}).dump(),
         "invalid_argument"},
        {"fractional integer",
         request("createSyncBatch", {{"rootId", "r"}, {"peerDeviceId", "p"}, {"maxChanges", 2.5}}).dump(),
         "invalid_argument"},
    };
    for (const auto& c : cases) {
        const json reply = json::parse(CoreLibrary::instance().call_raw(c.text.c_str()));
        EXPECT_EQ(reply["ok"], false) << c.name;
        EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << reply.dump();
        EXPECT_TRUE(reply["error"]["message"].is_string()) << c.name;
        EXPECT_FALSE(reply.contains("data")) << c.name;
    }
}

TEST_F(EnvelopeTest, MissingKeyIsNamedInTheMessage) {
    const json reply = CoreLibrary::instance().call(request("registerRoot"));
    EXPECT_EQ(reply["error"]["message"], "Missing or invalid argument: path.");
}

TEST_F(EnvelopeTest, NullRequestAndNullReleaseAreHandled) {
    const json reply = json::parse(CoreLibrary::instance().call_raw(nullptr));
    EXPECT_EQ(reply["error"]["code"], "invalid_request");
    CoreLibrary::instance().free_reply(nullptr);
}

TEST_F(EnvelopeTest, SuccessCarriesDataEvenWhenEmpty) {
    const json probe = CoreLibrary::instance().call(request("probe"));
    ASSERT_EQ(probe["ok"], true) << probe.dump();
    EXPECT_EQ(probe["data"]["apiVersion"], 1);
    EXPECT_EQ(probe["data"]["engineReady"], true);
    EXPECT_EQ(probe["data"]["mode"], "embedded");

    const json roots = CoreLibrary::instance().call(request("listRoots"));
    ASSERT_EQ(roots["ok"], true);
    EXPECT_EQ(roots["data"], json::array());

    const json runtime =
        CoreLibrary::instance().call(request("updateNetworkRuntime", {{"payload",
                                                                       {{"deviceId", "windows-a"},
                                                                        {"networkType", "wifi"},
                                                                        {"networkName", "home"},
                                                                        {"metered", false},
                                                                        {"batteryPercent", nullptr},
                                                                        {"charging", nullptr},
                                                                        {"timezoneOffsetMinutes", 540}}}}));
    ASSERT_EQ(runtime["ok"], true) << runtime.dump();
    EXPECT_EQ(runtime["data"], json::object());
}

TEST_F(EnvelopeTest, DatabaseThatCannotBeOpenedIsReportedAndRetriedOnTheNextCall) {
    const auto blocker = temp.path() / "blocker";
    std::ofstream(blocker) << "a file where a folder is needed";
    const std::string path = (blocker / "pelmar-index.sqlite3").string();
    json reply = CoreLibrary::instance().call({{"action", "listRoots"}, {"databasePath", path}});
    EXPECT_EQ(reply["error"]["code"], "database_unavailable");

    std::filesystem::remove(blocker);
    reply = CoreLibrary::instance().call({{"action", "listRoots"}, {"databasePath", path}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
}

// Files this process holds open under `folder` (their space stays taken on disk until they are closed,
// even after they were removed).
std::size_t open_files_under(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!error && target.starts_with(folder.string())) {
            ++count;
        }
    }
    return count;
}

TEST_F(EnvelopeTest, IndexesUsedOnceAreNotAllKeptOpen) {
    // A caller that goes through many indexes (each test of a program, each seed of a long run) must
    // not keep a connection to every one of them; one it comes back to is opened again.
    const auto folder = temp.path() / "many";
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back((folder / std::to_string(i) / "pelmar-index.sqlite3").string());
        const json reply =
            CoreLibrary::instance().call({{"action", "listRoots"}, {"databasePath", paths.back()}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    EXPECT_LE(open_files_under(folder), 8u * 3u);

    const json again =
        CoreLibrary::instance().call({{"action", "listRoots"}, {"databasePath", paths.front()}});
    EXPECT_EQ(again["ok"], true) << again.dump();
    std::filesystem::remove_all(folder);
    EXPECT_LE(open_files_under(folder), 8u * 3u);
}

TEST_F(EnvelopeTest, ManyRepliesAreEachReleasedOnce) {
    // Each reply is an allocation of its own that the release function gives back: all of them live at
    // once at distinct addresses, and releasing them returns at least their bytes to the allocator (a
    // release that keeps the reply, or a reply kept by the library, would not). A double release would
    // stop the process in the allocator's checks.
    std::vector<char*> replies;
    std::size_t reply_bytes = 0;
    for (int i = 0; i < 50; ++i) {
        // The unknown action's name comes back in the message: replies too large for the allocator to
        // keep in a per-thread cache, so that their release shows in its counts.
        const std::string action = "nope-" + std::to_string(i) + std::string(4000, 'x');
        replies.push_back(CoreLibrary::instance().call_unfreed(request(action).dump().c_str()));
        ASSERT_NE(replies.back(), nullptr);
        EXPECT_EQ(json::parse(replies.back())["error"]["code"], "unknown_action");
        reply_bytes += std::strlen(replies.back()) + 1;
    }
    EXPECT_EQ(std::set<char*>(replies.begin(), replies.end()).size(), replies.size());
    const std::size_t in_use_before = allocated_bytes();
    for (char* reply : replies) {
        CoreLibrary::instance().free_reply(reply);
    }
    const std::size_t in_use_after = allocated_bytes();
    ASSERT_LE(in_use_after, in_use_before);
    EXPECT_GE(in_use_before - in_use_after, reply_bytes);
}

}  // namespace
}  // namespace pelmar::testing
