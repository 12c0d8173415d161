/*
 * Checks the index's network policy: how evaluate picks a reason and a speed limit from the stored
 * policy, its schedule windows and the reported device state; which policies save_policy refuses
 * before it stores anything; how saving and loading round-trip, replace windows and rank an
 * administrator's policy below a local one; and how out-of-range or unreadable stored values are
 * met. Each test works on a new index in a temporary folder, writes rows through its own
 * connection and then calls the library by the index's path, so each call reads what the test last
 * stored. The host's pause switch and sync_allowed are checked against the same rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync_host/background_host.h"
#include "engine/index/database.h"
#include "engine/index/network_policy.h"
#include "support/index_fixture.h"

namespace pelmar::network_policy {
namespace {

using testing::insert_row;
using testing::query_int;
using testing::query_text;

// 2024-01-01 (a Monday) 23:30 UTC.
constexpr std::int64_t monday_2330_utc = 1704151800000;
// One minute in milliseconds, used to shift the reference instant back by whole hours in the
// schedule cases.
constexpr std::int64_t minute_ms = 60'000;

// A reported network and power state; the tests fill it from the front.
struct State {
    // Defaults describe a wired network with no name, no battery report and a zero time-zone
    // offset, so a case names only the fields it needs.
    State(std::string type = "ethernet", std::optional<std::string> name = std::nullopt,
          std::optional<int> battery = std::nullopt, std::optional<int> charging = std::nullopt,
          int offset = 0)
        : type(std::move(type)),
          name(std::move(name)),
          battery(battery),
          charging(charging),
          offset(offset) {}
    std::string type;
    std::optional<std::string> name;
    // Battery and charging stay unset when not reported; set_state stores them as NULL.
    std::optional<int> battery;
    std::optional<int> charging;
    // Minutes east of UTC; the schedule cases use it to turn the UTC instant into a local weekday
    // and minute.
    int offset;
};

// Fields are initialised in declaration order: the folder first, then the path inside it, then the
// connection that creates the index at that path, so this order must not change.
class NetworkPolicyTest : public ::testing::Test {
  protected:
    // Replaces the reported state with one row for this device; an unset optional becomes SQL
    // NULL.
    void set_state(const State& state) {
        // Turns an engaged optional into its value and an empty one into nullptr, so one helper
        // covers text and integer columns.
        const auto value = [](const auto& optional) -> testing::Value {
            if (optional) {
                return *optional;
            }
            return nullptr;
        };
        // Clearing first keeps exactly one state row, so evaluate cannot read a row left by an
        // earlier case.
        connection.exec("DELETE FROM network_runtime_state");
        insert_row(connection, "network_runtime_state",
                   {{"device_id", "this-pc"},
                    {"network_type", state.type},
                    {"network_name", value(state.name)},
                    {"battery_percent",
                     value(state.battery ? std::optional<std::int64_t>(*state.battery) : std::nullopt)},
                    {"charging",
                     value(state.charging ? std::optional<std::int64_t>(*state.charging) : std::nullopt)},
                    {"timezone_offset_minutes", state.offset},
                    {"updated_at_ms", 1}});
    }

    // Reads one integer from the test's own connection, for checking what a call left in the
    // tables.
    std::int64_t count(std::string_view sql) { return query_int(connection, sql); }

    testing::TempFolder folder;
    std::filesystem::path database = folder / "index.sqlite3";
    // Opening here creates the schema, so each test can insert rows before the library is called.
    database::Connection connection = database::open_index(database);
};

// Builds a window with no download limit; the days are weekday numbers, which the cases below take
// as Monday 1 through Sunday 7.
ScheduleWindow window(std::vector<std::uint8_t> days, std::uint16_t start, std::uint16_t end, bool allow,
                      std::optional<std::uint64_t> upload = std::nullopt) {
    ScheduleWindow w;
    w.days = std::move(days);
    w.start_minute = start;
    w.end_minute = end;
    w.allow_sync = allow;
    w.upload_limit_bps = upload;
    return w;
}

// Each case stores one policy and optional state, then checks the reason, whether sync is allowed
// and the limit; the order of checks is pinned by cases where two rules apply and the earlier one
// must win.
TEST_F(NetworkPolicyTest, EvaluationTestsInOrderAgainstTheStoredRows) {
    struct Case {
        std::string label;
        std::function<void(NetworkPolicy&)> policy;
        std::optional<State> state;
        std::string direction;
        std::int64_t now;
        std::string reason;
        std::optional<std::uint64_t> limit;
    };
    const auto none = [](NetworkPolicy&) {};
    // A named wifi network; the name does not appear in any exclusion list below, so on its own it
    // is allowed.
    const State wifi{"wifi", std::string("Home")};
    const std::vector<Case> cases = {
        {"default policy, nothing reported", none, std::nullopt, "upload", 0, "allowed", std::nullopt},
        {"wifi only, nothing reported", [](auto& p) { p.wifi_only = true; }, std::nullopt, "upload", 0,
         "wifi_required", std::nullopt},
        {"wifi only on wifi", [](auto& p) { p.wifi_only = true; }, wifi, "upload", 0, "allowed",
         std::nullopt},
        {"wifi only compares the type exactly", [](auto& p) { p.wifi_only = true; }, State{"WiFi"}, "upload",
         0, "wifi_required", std::nullopt},
        {"the pause switch wins, even without a state",
         [](auto& p) {
             p.globally_paused = true;
             p.wifi_only = true;
         },
         std::nullopt, "upload", 0, "globally_paused", std::nullopt},
        {"wifi only comes before the excluded networks",
         [](auto& p) {
             p.wifi_only = true;
             p.excluded_networks = {"Office"};
         },
         State{"ethernet", std::string("Office")}, "upload", 0, "wifi_required", std::nullopt},
        {"excluded names ignore ASCII case", [](auto& p) { p.excluded_networks = {"Office-Net"}; },
         State{"wifi", std::string("OFFICE-net")}, "upload", 0, "network_excluded", std::nullopt},
        {"but not the case of other letters", [](auto& p) { p.excluded_networks = {"Café"}; },
         State{"wifi", std::string("CAFÉ")}, "upload", 0, "allowed", std::nullopt},
        {"an unnamed network is never excluded", [](auto& p) { p.excluded_networks = {""}; }, State{"wifi"},
         "upload", 0, "allowed", std::nullopt},
        {"exclusion comes before the battery",
         [](auto& p) {
             p.excluded_networks = {"Office"};
             p.pause_on_battery = true;
         },
         State{"wifi", std::string("office"), 5, 0}, "upload", 0, "network_excluded", std::nullopt},
        {"pause on battery, charging not reported", [](auto& p) { p.pause_on_battery = true; },
         State{"wifi", std::nullopt, 50, std::nullopt}, "upload", 0, "allowed", std::nullopt},
        {"pause on battery, on battery", [](auto& p) { p.pause_on_battery = true; },
         State{"wifi", std::nullopt, 5, 0}, "upload", 0, "battery_power", std::nullopt},
        {"battery below the minimum while charging", none, State{"wifi", std::nullopt, 14, 1}, "upload", 0,
         "battery_low", std::nullopt},
        {"battery at the minimum", none, State{"wifi", std::nullopt, 15, 0}, "upload", 0, "allowed",
         std::nullopt},
        {"raised minimum", [](auto& p) { p.minimum_battery_percent = 80; }, State{"wifi", std::nullopt, 79},
         "upload", 0, "battery_low", std::nullopt},
        {"upload limit for uploads",
         [](auto& p) {
             // Both limits are set so the case shows which direction picks which one.
             p.upload_limit_bps = 65536;
             p.download_limit_bps = 131072;
         },
         wifi, "upload", 0, "allowed", 65536},
        {"download limit for any other direction",
         [](auto& p) {
             p.upload_limit_bps = 65536;
             p.download_limit_bps = 131072;
         },
         wifi, "sideways", 0, "allowed", 131072},
        // Schedule: Monday 23:30 UTC is Tuesday 08:30 (weekday 2, minute 510) at UTC+9.
        {"the local weekday and minute decide",
         [](auto& p) {
             p.schedule_enabled = true;
             // At offset 540 the instant is local Tuesday 08:30, minute 510, inside the window
             // [510, 511), so the pausing window applies.
             p.windows = {window({2}, 510, 511, false)};
         },
         State{"wifi", std::nullopt, std::nullopt, std::nullopt, 540}, "upload", monday_2330_utc,
         "outside_schedule", std::nullopt},
        {"the UTC weekday does not",
         [](auto& p) {
             p.schedule_enabled = true;
             // These windows cover all of Monday and all of Tuesday except minute 510; if the UTC
             // Monday were used the first window would pause, but local Tuesday minute 510 falls
             // in none, so the default action allows.
             p.windows = {window({1}, 0, 1440, false), window({2}, 0, 510, false),
                          window({2}, 511, 1440, false)};
         },
         State{"wifi", std::nullopt, std::nullopt, std::nullopt, 540}, "upload", monday_2330_utc, "allowed",
         std::nullopt},
        {"a negative offset goes back to Sunday",
         [](auto& p) {
             p.schedule_enabled = true;
             // Shifted back 23 hours the UTC time is Monday 00:30; at offset -60 it is Sunday
             // 23:30, minute 1410, inside Sunday's [1380, 1440).
             p.windows = {window({7}, 1380, 1440, false)};
         },
         State{"wifi", std::nullopt, std::nullopt, std::nullopt, -60}, "upload",
         monday_2330_utc - 23 * 60 * minute_ms, "outside_schedule", std::nullopt},
        {"without a state the offset is zero",
         [](auto& p) {
             p.schedule_enabled = true;
             // With no state row the offset is 0, so the instant is Monday minute 1410 (23 * 60 +
             // 30), inside [1410, 1411).
             p.windows = {window({1}, 1410, 1411, false)};
         },
         std::nullopt, "upload", monday_2330_utc, "outside_schedule", std::nullopt},
        {"a window ends before its end minute",
         [](auto& p) {
             p.schedule_enabled = true;
             // Minute 1410 equals the end minute, so it is outside [1400, 1410) and the
             // unscheduled default of allow decides.
             p.windows = {window({1}, 1400, 1410, false)};
         },
         std::nullopt, "upload", monday_2330_utc, "allowed", std::nullopt},
        {"overlapping windows: the later one pauses",
         [](auto& p) {
             p.schedule_enabled = true;
             // Both windows contain minute 1410; the later one in the list is the one whose
             // allow_sync counts.
             p.windows = {window({1}, 0, 1440, true), window({1}, 1400, 1440, false)};
         },
         std::nullopt, "upload", monday_2330_utc, "outside_schedule", std::nullopt},
        {"overlapping windows: the later one allows",
         [](auto& p) {
             p.schedule_enabled = true;
             p.default_schedule_action = "pause";
             // Reversed: the later window allows, overriding both the earlier pause and the
             // default action of pause.
             p.windows = {window({1}, 1400, 1440, false), window({1}, 0, 1440, true)};
         },
         std::nullopt, "upload", monday_2330_utc, "allowed", std::nullopt},
        {"no window: the default action, with the limit",
         [](auto& p) {
             p.schedule_enabled = true;
             // No window matches, so the default action pauses, yet the decision still carries the
             // upload limit, so a limit is reported even when sync is not allowed.
             p.default_schedule_action = "pause";
             p.upload_limit_bps = 65536;
         },
         std::nullopt, "upload", monday_2330_utc, "outside_schedule", 65536},
        {"windows are ignored while the schedule is off",
         [](auto& p) {
             // Every day, all day, pausing, but schedule_enabled stays false, so the windows are
             // not consulted.
             p.windows = {window({1, 2, 3, 4, 5, 6, 7}, 0, 1440, false)};
         },
         std::nullopt, "upload", monday_2330_utc, "allowed", std::nullopt},
        {"inside a window its own limit applies",
         [](auto& p) {
             p.schedule_enabled = true;
             p.upload_limit_bps = 65536;
             // Minute 1410 lies in [1400, 1440), so the window's upload limit replaces the
             // policy's 65536.
             p.windows = {window({1}, 1400, 1440, true, 1048576)};
         },
         std::nullopt, "upload", monday_2330_utc, "allowed", 1048576},
        {"outside it the policy's limit",
         [](auto& p) {
             p.schedule_enabled = true;
             p.upload_limit_bps = 65536;
             // Minute 1410 is past this window's end, so the policy-wide upload limit applies.
             p.windows = {window({1}, 1400, 1410, true, 1048576)};
         },
         std::nullopt, "upload", monday_2330_utc, "allowed", 65536},
        {"a window's upload limit does not touch downloads",
         [](auto& p) {
             p.schedule_enabled = true;
             // The download direction looks only at download limits, and neither the window nor
             // the policy sets one here.
             p.windows = {window({1}, 1400, 1440, true, 1048576)};
         },
         std::nullopt, "download", monday_2330_utc, "allowed", std::nullopt},
    };

    for (const auto& c : cases) {
        connection.exec("DELETE FROM network_runtime_state");
        if (c.state) {
            set_state(*c.state);
        }
        // A default-constructed policy is the base of every case, so a case changes only what its
        // lambda sets.
        NetworkPolicy policy;
        c.policy(policy);
        // Evaluation reads from the index, so the policy must be stored before evaluate is called.
        save_policy(database, policy, "local");

        const auto decision = evaluate(database, c.direction, c.now);
        EXPECT_EQ(decision.reason, c.reason) << c.label;
        // Allowed must agree exactly with a reason of "allowed"; every other reason means sync is
        // held back.
        EXPECT_EQ(decision.allowed, c.reason == "allowed") << c.label;
        EXPECT_EQ(decision.limit_bps, c.limit) << c.label;
    }
}

TEST_F(NetworkPolicyTest, NoStoredRowMeansTheDefaultPolicy) {
    // With no settings row, loading yields the default policy, whose source, battery minimum and
    // revision are pinned below.
    EXPECT_EQ(load_policy(database), default_policy());
    EXPECT_EQ(default_policy().source, "administrator");
    EXPECT_EQ(default_policy().minimum_battery_percent, 15);
    EXPECT_EQ(default_policy().revision, 1u);

    // Windows of the scope apply even without a settings row.
    insert_row(connection, "network_schedule_windows",
               {{"scope_type", "device"},
                {"scope_id", "local"},
                {"days_json", "[3]"},
                {"start_minute", 60},
                {"end_minute", 120},
                {"allow_sync", 0}});
    const auto policy = load_policy(database);
    ASSERT_EQ(policy.windows.size(), 1u);
    // The window is read from its stored row: days_json "[3]" becomes the day list {3}, and
    // allow_sync 0 becomes false.
    EXPECT_EQ(policy.windows[0], window({3}, 60, 120, false));
}

// A refused policy throws PolicyError with the message of the first rule broken and leaves both
// policy tables empty.
TEST_F(NetworkPolicyTest, InvalidPoliciesAreRefusedBeforeAnythingIsStored) {
    const std::string invalid_policy = "Invalid network policy.";
    // Cases 65535 and 65536, and 10737418240 against one more, show both bounds are inclusive.
    const std::string bad_limit = "Speed limits must be 64 KiB/s..10 GiB/s.";
    const std::string bad_window = "Invalid schedule window.";
    struct Case {
        std::string label;
        std::function<void(NetworkPolicy&)> change;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"upload 65,535", [](auto& p) { p.upload_limit_bps = 65535; }, bad_limit},
        {"upload 65,536", [](auto& p) { p.upload_limit_bps = 65536; }, ""},
        {"download 10,737,418,240", [](auto& p) { p.download_limit_bps = 10737418240ull; }, ""},
        {"download 10,737,418,241", [](auto& p) { p.download_limit_bps = 10737418241ull; }, bad_limit},
        {"window limits are not checked", [](auto& p) { p.windows = {window({1}, 0, 60, true, 1)}; }, ""},
        {"window across midnight", [](auto& p) { p.windows = {window({1}, 1320, 120, true)}; }, bad_window},
        {"the same night as two windows",
         [](auto& p) {
             p.windows = {window({1}, 1320, 1440, true), window({2}, 0, 120, true)};
         },
         ""},
        {"empty window", [](auto& p) { p.windows = {window({1}, 60, 60, true)}; }, bad_window},
        {"end after midnight", [](auto& p) { p.windows = {window({1}, 60, 1441, true)}; }, bad_window},
        {"no days", [](auto& p) { p.windows = {window({}, 0, 60, true)}; }, bad_window},
        {"day 0",
         [](auto& p) {
             p.windows = {window({0, 1}, 0, 60, true)};
         },
         bad_window},
        {"day 8",
         [](auto& p) {
             p.windows = {window({7, 8}, 0, 60, true)};
         },
         bad_window},
        {"battery 100", [](auto& p) { p.minimum_battery_percent = 100; }, ""},
        {"battery 101", [](auto& p) { p.minimum_battery_percent = 101; }, invalid_policy},
        {"default action in another case", [](auto& p) { p.default_schedule_action = "Allow"; },
         invalid_policy},
        {"65 windows", [](auto& p) { p.windows.assign(65, window({1}, 0, 60, true)); }, invalid_policy},
        {"64 windows", [](auto& p) { p.windows.assign(64, window({1}, 0, 60, true)); }, ""},
        {"101 excluded networks", [](auto& p) { p.excluded_networks.assign(101, "n"); }, invalid_policy},
        {"policy rule before limit rule",
         [](auto& p) {
             // Breaks the battery rule and the limit rule at once; the battery rule's message
             // wins, showing which rule is checked first.
             p.minimum_battery_percent = 200;
             p.upload_limit_bps = 1;
         },
         invalid_policy},
        {"limit rule before window rule",
         [](auto& p) {
             p.upload_limit_bps = 1;
             p.windows = {window({}, 0, 60, true)};
         },
         bad_limit},
    };
    for (const auto& c : cases) {
        // Both tables are emptied each round, so the counts below reflect only this case's save.
        connection.exec("DELETE FROM network_policy_settings; DELETE FROM network_schedule_windows;");
        NetworkPolicy policy;
        c.change(policy);
        try {
            save_policy(database, policy, "local");
            EXPECT_EQ(c.error, "") << c.label << ": accepted";
            // An accepted save writes one settings row.
            EXPECT_EQ(count("SELECT COUNT(*) FROM network_policy_settings"), 1) << c.label;
        } catch (const PolicyError& error) {
            EXPECT_EQ(error.what(), c.error) << c.label;
            EXPECT_EQ(count("SELECT COUNT(*) FROM network_policy_settings"), 0) << c.label;
            EXPECT_EQ(count("SELECT COUNT(*) FROM network_schedule_windows"), 0) << c.label;
        }
    }

    // Validation comes before the database is opened: an index that cannot even be created still
    // answers with the validation message.
    NetworkPolicy bad;
    bad.upload_limit_bps = 1;
    // The path lies under a regular file, so the index can never be created; an invalid policy
    // still gets PolicyError, while a valid one reaches the database and gets database::Error, so
    // validation runs before the open.
    EXPECT_THROW(save_policy("/proc/version/index.sqlite3", bad, "local"), PolicyError);
    EXPECT_THROW(save_policy("/proc/version/index.sqlite3", NetworkPolicy{}, "local"), database::Error);
}

TEST_F(NetworkPolicyTest, SaveStoresEverythingAndReplacesWindows) {
    NetworkPolicy policy;
    policy.upload_limit_bps = 65536;
    policy.download_limit_bps = 10737418240ull;
    policy.wifi_only = true;
    policy.excluded_networks = {"Office", "Café \"Nord\""};
    policy.minimum_battery_percent = 30;
    policy.pause_on_battery = true;
    policy.schedule_enabled = true;
    policy.default_schedule_action = "pause";
    policy.revision = 41;
    // Three windows in a deliberate order, with one upload limit and, below, one download limit,
    // so the round trip covers every window field.
    policy.windows = {window({1, 2, 3, 4, 5}, 1320, 1440, true, 1048576), window({6, 7}, 0, 1440, false),
                      window({1}, 0, 120, true)};
    policy.windows[1].download_limit_bps = 70000;

    // The returned policy carries the source it was saved as; the test sets the same source before
    // comparing.
    const auto saved = save_policy(database, policy, "local");
    policy.source = "local";
    EXPECT_EQ(saved, policy);
    EXPECT_EQ(load_policy(database), policy);
    // Excluded names are stored as a JSON array with the inner quotes escaped and the accented
    // letter kept as text.
    EXPECT_EQ(query_text(connection, "SELECT excluded_networks_json FROM network_policy_settings"),
              R"(["Office","Café \"Nord\""])");
    EXPECT_EQ(query_text(connection, "SELECT days_json FROM network_schedule_windows WHERE priority = 0"),
              "[1,2,3,4,5]");

    const auto ids = [&] {
        std::vector<std::string> out;
        auto q = connection.prepare("SELECT id FROM network_schedule_windows ORDER BY priority");
        while (q.step()) {
            out.push_back(q.text(0));
        }
        return out;
    };
    const auto first_ids = ids();
    ASSERT_EQ(first_ids.size(), 3u);
    // Each stored window gets a 36-character id.
    EXPECT_EQ(first_ids[0].size(), 36u);
    // Saving again must replace the window rows rather than update them, so none of the old ids
    // may survive.
    save_policy(database, policy, "local");
    const auto second_ids = ids();
    ASSERT_EQ(second_ids.size(), 3u);
    for (const auto& id : second_ids) {
        EXPECT_EQ(std::count(first_ids.begin(), first_ids.end(), id), 0) << "window id kept: " << id;
    }
    EXPECT_EQ(load_policy(database).windows, policy.windows);  // the order survives the save
}

TEST_F(NetworkPolicyTest, AdministratorNeverReplacesALocalPolicy) {
    NetworkPolicy admin;
    admin.upload_limit_bps = 65536;
    // An administrator policy is stored when nothing is there yet.
    EXPECT_EQ(save_policy(database, admin, "administrator").source, "administrator");

    NetworkPolicy admin2;
    admin2.wifi_only = true;
    EXPECT_TRUE(
        save_policy(database, admin2, "administrator").wifi_only);  // administrator over administrator

    NetworkPolicy local;
    local.pause_on_battery = true;
    // A local policy replaces the administrator's.
    const auto stored = save_policy(database, local, "local");  // local over administrator
    EXPECT_EQ(stored.source, "local");

    NetworkPolicy admin3;
    admin3.globally_paused = true;
    // Once a local policy is stored, an administrator save is ignored and returns the stored local
    // policy instead.
    const auto kept = save_policy(database, admin3, "administrator");
    EXPECT_EQ(kept, stored);
    EXPECT_EQ(load_policy(database), stored);
}

// Values a column cannot hold make loading throw database::Error naming the column, evaluate throw
// too, and sync_allowed answer false.
TEST_F(NetworkPolicyTest, StoredValuesOutsideTheirTypesGiveAClearError) {
    struct Case {
        std::string column;
        std::string sql;
    };
    const std::vector<Case> cases = {
        {"upload_limit_bps", "UPDATE network_policy_settings SET upload_limit_bps = -1"},
        {"minimum_battery_percent", "UPDATE network_policy_settings SET minimum_battery_percent = 256"},
        {"wifi_only", "UPDATE network_policy_settings SET wifi_only = 'yes'"},
        {"revision", "UPDATE network_policy_settings SET revision = 1.5"},
        {"start_minute", "UPDATE network_schedule_windows SET start_minute = 70000"},
        {"download_limit_bps", "UPDATE network_schedule_windows SET download_limit_bps = -5"},
    };
    NetworkPolicy policy;
    policy.windows = {window({1}, 0, 60, true)};
    for (const auto& c : cases) {
        // Each round saves a valid policy first, so the only bad value is the one the case writes
        // next.
        save_policy(database, policy, "local");
        connection.exec(c.sql);
        try {
            load_policy(database);
            ADD_FAILURE() << c.column << ": loaded";
        } catch (const database::Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.column), std::string::npos) << error.what();
        }
        EXPECT_THROW(evaluate(database, "upload", 0), database::Error) << c.column;
        // sync_allowed reports the failed read as false rather than letting the error escape.
        EXPECT_FALSE(background_host::sync_allowed(database)) << c.column;
    }

    // The reported state is read with the same care.
    save_policy(database, NetworkPolicy{}, "local");
    // A battery of 300 in the state row is refused on reading, just as policy columns are.
    set_state(State{"wifi", std::nullopt, 300});
    EXPECT_THROW(evaluate(database, "upload", 0), database::Error);
}

TEST_F(NetworkPolicyTest, UnreadableListsReadAsEmpty) {
    NetworkPolicy policy;
    policy.excluded_networks = {"Office"};
    policy.schedule_enabled = true;
    policy.default_schedule_action = "allow";
    policy.windows = {window({1, 2, 3, 4, 5, 6, 7}, 0, 1440, false)};
    save_policy(database, policy, "local");
    // Excluded networks become a JSON object and the days list holds a non-integer; neither is
    // refused, both load as empty lists.
    connection.exec(
        "UPDATE network_policy_settings SET excluded_networks_json = '{\"a\":1}';"
        "UPDATE network_schedule_windows SET days_json = '[1, 2.5]';");
    const auto loaded = load_policy(database);
    EXPECT_TRUE(loaded.excluded_networks.empty());
    ASSERT_EQ(loaded.windows.size(), 1u);
    EXPECT_TRUE(loaded.windows[0].days.empty());
    set_state(State{"wifi", std::string("Office")});
    // With no exclusions the Office network passes, and a window with no days matches no day, so
    // the default action of allow decides.
    EXPECT_EQ(evaluate(database, "upload", monday_2330_utc).reason, "allowed");
}

TEST_F(NetworkPolicyTest, HostPauseSwitchAndSyncAllowed) {
    EXPECT_TRUE(background_host::sync_allowed(database));
    // A path that cannot be opened yields false instead of an exception.
    EXPECT_FALSE(background_host::sync_allowed("/proc/version/index.sqlite3"));  // cannot be opened

    // The first pause creates the row with the default policy's own source.
    background_host::set_globally_paused(database, true);
    EXPECT_EQ(count("SELECT globally_paused FROM network_policy_settings"
                    " WHERE scope_type = 'device' AND scope_id = 'local'"),
              1);
    EXPECT_EQ(query_text(connection, "SELECT source FROM network_policy_settings"), "administrator");
    EXPECT_FALSE(background_host::sync_allowed(database));
    background_host::set_globally_paused(database, false);
    EXPECT_TRUE(background_host::sync_allowed(database));

    // A local policy keeps its source and its settings.
    NetworkPolicy local;
    local.wifi_only = true;
    local.upload_limit_bps = 65536;
    save_policy(database, local, "local");
    // Pausing over a local policy changes only the pause flag and keeps the source and every other
    // setting.
    background_host::set_globally_paused(database, true);
    auto stored = load_policy(database);
    EXPECT_TRUE(stored.globally_paused);
    EXPECT_EQ(stored.source, "local");
    EXPECT_TRUE(stored.wifi_only);
    EXPECT_EQ(stored.upload_limit_bps, 65536u);

    // A stored row that breaks a validation rule cannot be re-saved, so the switch reports that rule.
    connection.exec("UPDATE network_policy_settings SET upload_limit_bps = 1000");
    try {
        background_host::set_globally_paused(database, false);
        FAIL() << "resumed over an invalid stored policy";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Speed limits must be 64 KiB/s..10 GiB/s.");
    }
}

}  // namespace
}  // namespace pelmar::network_policy
