/*
 * Exercises the background host's helpers that need no running host: option parsing, recognising
 * IPC request lines as commands, token comparison, reply and status JSON, the log file and the
 * runtime state file. Each table-driven test walks a list of cases and labels failures with the
 * input, so one bad case does not hide the others. The log and state tests write into a fresh
 * temporary folder and read the result back byte for byte. For rotation, they also check the file
 * sizes, and for the state file its permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sync_host/background_host.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace pelmar::background_host {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// An option takes the following argument whatever it looks like, even another option's name or an
// empty string. A later occurrence overrides an earlier one, and a trailing option with nothing
// after it leaves that value unset. Options match only with their exact spelling, and other
// arguments are skipped.
TEST(HostArguments, EachOptionTakesTheNextArgumentAndTheLastOccurrenceWins) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> database;
        std::optional<std::string> runtime_dir;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt},
        {{"--database", "db"}, "db", std::nullopt},
        {{"--runtime-dir", "rt", "--database", "db"}, "db", "rt"},
        {{"--database", "a", "x", "--database", "b", "--runtime-dir", "rt"}, "b", "rt"},  // others ignored
        {{"--database", "--runtime-dir", "rt"}, "--runtime-dir", std::nullopt},  // the name is the value
        {{"--runtime-dir", "rt", "--database", "db", "--database"}, std::nullopt, "rt"},  // trailing clears
        {{"--Database", "db", "--runtime-dir", "rt"}, std::nullopt, "rt"},  // exact spelling only
        {{"--database", "", "--runtime-dir", "rt"}, "", "rt"},
    };
    for (const auto& c : cases) {
        // The program name is put in front so that each case lists only what follows it.
        std::vector<const char*> argv = {"pelmar_sync_host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto parsed = parse_arguments(static_cast<int>(argv.size()), argv.data());
        // The arguments joined with spaces are streamed into each expectation, so a failure names
        // its case.
        std::string label;
        for (const auto* a : c.args) {
            label += std::string(a) + " ";
        }
        EXPECT_EQ(parsed.database ? std::optional(parsed.database->string()) : std::nullopt, c.database)
            << label;
        EXPECT_EQ(parsed.runtime_dir ? std::optional(parsed.runtime_dir->string()) : std::nullopt,
                  c.runtime_dir)
            << label;
    }
}

TEST(HostCommands, RequestLinesThatAreCommands) {
    // A 32-character token that each accepted case must hand back unchanged.
    const std::string tok = "0123456789abcdef0123456789abcdef";
    // Inside the top-level object, 127 bracket pairs reach 128 nesting levels, which is still
    // accepted; 128 pairs reach 129 and the line is refused.
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string line;
        std::optional<std::string> action;  // none: not a command
    };
    // A command is an object with exactly one "token" string and one "action" string, or a
    // two-element array of token then action. Surrounding whitespace including "\r\n" is allowed,
    // and duplicate keys count only at the top level. Wrong types, missing or extra array
    // elements, trailing content and a cut-short line are all refused.
    const std::vector<Case> cases = {
        {R"({"token":")" + tok + R"(","action":"status"})", "status"},
        {" \t{\"action\":\"pause\",\"token\":\"" + tok + "\"}\r\n", "pause"},
        {R"({"token":")" + tok + R"(","action":"status","extra":[1,{"a":null}]})", "status"},
        {R"({"token":")" + tok + R"(","action":"status","x":{"k":1,"k":2}})", "status"},  // nested: ignored
        {R"([")" + tok + R"(","resume"])", "resume"},
        {R"({"token":")" + tok + R"(","action":"status","x":)" + deep_ok + "}", "status"},       // 128 levels
        {R"({"token":")" + tok + R"(","action":"status","x":)" + deep_bad + "}", std::nullopt},  // 129
        {R"({"token":1,"action":"status"})", std::nullopt},
        {R"({"token":")" + tok + R"("})", std::nullopt},
        {R"({"token":")" + tok + R"(","action":"status","action":"status"})", std::nullopt},
        {R"({"token":")" + tok + R"(","token":")" + tok + R"(","action":"status"})", std::nullopt},
        {R"({"token":")" + tok + R"(","action":"status","x":1,"x":1})", std::nullopt},
        {R"([")" + tok + R"("])", std::nullopt},
        {R"([")" + tok + R"(","status","x"])", std::nullopt},
        {R"([")" + tok + R"(",1])", std::nullopt},
        {R"({"token":")" + tok + R"(","action":"status"} {})", std::nullopt},  // trailing content
        {R"({"token":")" + tok + R"(","action":"status"})" + "\n{}", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"\"status\"", std::nullopt},
        {R"({"token":")" + tok + R"(","action":"status")", std::nullopt},  // cut short
    };
    for (const auto& c : cases) {
        const auto command = parse_command(c.line);
        // The label is cut to 120 characters so the deeply nested lines do not flood the output.
        EXPECT_EQ(command ? std::optional(command->action) : std::nullopt, c.action) << c.line.substr(0, 120);
        if (command) {
            EXPECT_EQ(command->token, tok);
        }
    }
}

// Comparison is byte for byte: case matters, the lengths must match, and an extra zero byte still
// counts as a difference.
TEST(HostCommands, TokenComparison) {
    const std::string tok = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(tokens_equal(tok, tok));
    EXPECT_FALSE(tokens_equal(tok, "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(tokens_equal(tok, tok.substr(0, 31)));
    EXPECT_FALSE(tokens_equal(tok, tok + std::string(1, '\0')));  // a missing byte is not a zero byte
    EXPECT_FALSE(tokens_equal("", tok));
    EXPECT_TRUE(tokens_equal("", ""));
}

// The replies are compact JSON with keys in sorted order, whatever order they were set in.
TEST(HostCommands, RepliesAreCompactWithSortedKeys) {
    EXPECT_EQ(error_reply("unauthorized", "The IPC token is invalid.").dump(),
              R"({"error":{"code":"unauthorized","message":"The IPC token is invalid."},"ok":false})");
    // Read against the expected text, the fields in order are state, processId 42, startedAtMs,
    // enabledRoots 2, runningWatchers 1, pendingOperations 3, uploads 4 and downloads 5.
    HostStatus status{"paused", 42, 1700000000000, 2, 1, 3, 4, 5};
    EXPECT_EQ(status_object(status).dump(),
              R"({"downloads":5,"enabledRoots":2,"pendingOperations":3,"processId":42,"runningWatchers":1,)"
              R"("startedAtMs":1700000000000,"state":"paused","uploads":4})");
}

// Entries are appended after the existing text. Each is a 13-digit time, a space, the message with
// every "\r" and "\n" turned into a space, then a newline; so "first\r\nsecond" becomes "first
// second".
TEST(HostLog, LinesCarryTheTimeAndNoLineBreaks) {
    testing::TempFolder folder;
    const auto path = folder / "sync-host.log";
    write_file(path, "earlier\n");
    {
        // The block closes the log before the file is read back.
        LogFile log(path);
        append_log(log, "first\r\nsecond\nthird\r");
        append_log(log, "done");
    }
    const std::string content = read_file(path);
    EXPECT_TRUE(
        std::regex_match(content, std::regex("earlier\n[0-9]{13} first  second third \n[0-9]{13} done\n")))
        << content;
}

// Rotation starts at exactly log_rotate_bytes, and one byte less leaves every file in place. On
// rotation the log becomes ".1", each ".n" moves to ".n+1", and the old ".5" is dropped, so no
// ".6" appears.
TEST(HostLog, RotatesAtFiveMebibytesKeepingFiveOldLogs) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    for (const Case c : {Case{log_rotate_bytes, true}, Case{log_rotate_bytes - 1, false}}) {
        testing::TempFolder folder;
        const auto log = folder / "sync-host.log";
        write_file(log, std::string(c.size, 'x'));
        for (int n = 1; n <= 5; ++n) {
            write_file(folder / ("sync-host.log." + std::to_string(n)), "old " + std::to_string(n));
        }
        rotate_log(folder.path());
        if (c.rotated) {
            EXPECT_FALSE(fs::exists(log));
            EXPECT_EQ(fs::file_size(folder / "sync-host.log.1"), c.size);
            for (int n = 2; n <= 5; ++n) {
                // After the shift, ".3" holds what ".2" held, namely "old 2".
                EXPECT_EQ(read_file(folder / ("sync-host.log." + std::to_string(n))),
                          "old " + std::to_string(n - 1));
            }
            EXPECT_FALSE(fs::exists(folder / "sync-host.log.6"));
        } else {
            EXPECT_EQ(fs::file_size(log), c.size);
            EXPECT_EQ(read_file(folder / "sync-host.log.1"), "old 1");
        }
    }

    // A folder with no log yet stays empty after rotation.
    testing::TempFolder empty;
    EXPECT_NO_THROW(rotate_log(empty.path()));  // no log yet: nothing moves
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

// The key order here is token, port, processId, startedAtMs, not sorted. The stale content is
// replaced whole, no ".tmp" file is left, and the file gets mode 0600.
TEST(HostStateFile, IsReplacedWholeAndReadableByTheOwnerOnly) {
    testing::TempFolder folder;
    write_file(folder / "sync-host-state.json", "stale");
    const HostRuntimeState state{"0123456789abcdef0123456789abcdef", 40123, 777, 1700000000123};
    write_state_file(folder.path(), state);
    EXPECT_EQ(
        read_file(folder / "sync-host-state.json"),
        R"({"token":"0123456789abcdef0123456789abcdef","port":40123,"processId":777,"startedAtMs":1700000000123})");
    EXPECT_FALSE(fs::exists(folder / "sync-host-state.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "sync-host-state.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A runtime folder that does not exist is not created; the write throws std::system_error.
    EXPECT_THROW(write_state_file(folder / "missing", state), std::system_error);
}

}  // namespace
}  // namespace pelmar::background_host
