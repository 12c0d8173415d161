/*
 * Checks the root configuration reads of the index: display names taken from a blank stored name,
 * the listing of sync roots with their counters and free space, the transfer settings of enabled
 * roots, and the newest network state. Rows are inserted straight into a fresh index file in a
 * temporary folder, so each test sees only the rows it wrote.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/index/database.h"
#include "engine/index/root_config.h"
#include "support/index_fixture.h"

namespace pelmar::root_config {
namespace {

using testing::insert_row;

// A fresh index file per test; folder is declared first, so it exists when open_index runs.
class RootConfigTest : public ::testing::Test {
  protected:
    testing::TempFolder folder;
    database::Connection connection = database::open_index(folder / "index.sqlite3");
};

TEST(RootDisplayName, BlankNamesFallBackToThePathsLastComponent) {
    struct Case {
        std::string stored;
        std::string path;
        std::string expected;
    };
    // Paths in both Windows and POSIX form; when the path has no usable last component, as a
    // drive, "/" or a path ending in "..", the path itself is the name, and a trailing "/" or "/."
    // is passed over.
    const std::vector<Case> cases = {
        {"   ", "D:\\Photos\\Trip", "Trip"},
        {"", "E:\\", "E:\\"},
        {"", "E:", "E:"},
        {"", "/home/ana/Photos/", "Photos"},
        {"", "/home/ana/Photos/.", "Photos"},
        {"", "/", "/"},
        {"", "/srv/..", "/srv/.."},
        {"\t\u3000\u00a0", "/srv/Music", "Music"},  // Unicode white space, not only ASCII, counts as blank
        {" My Trip ", "/x/y", " My Trip "},         // a real name is kept exactly, spaces included
        {"Fotos", "D:\\Photos\\Trip", "Fotos"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(database::root_display_name(c.stored, c.path), c.expected)
            << "name '" << c.stored << "', path '" << c.path << "'";
    }
}

TEST_F(RootConfigTest, ListsRootsInCreationOrderWithTheirFields) {
    const auto existing = folder.path().string();
    // The root created later has every field set, an enabled flag of 2, and the path of a real
    // folder, so its free space can be read.
    insert_row(connection, "sync_roots",
               {{"id", "late"},
                {"path", existing},
                {"created_at_ms", 300},
                {"display_name", " Work "},
                {"enabled", 2},
                {"status", "scanning"},
                {"file_count", 7},
                {"total_size", 4096},
                {"error_count", 1},
                {"last_scan_at_ms", 1234}});
    // The earlier root has few columns set: its status reads as idle, its name falls back to the
    // path's last component, and its volume does not exist.
    insert_row(connection, "sync_roots",
               {{"id", "early"}, {"path", "/no/such/volume/Trip"}, {"created_at_ms", 100}, {"enabled", 0}});

    const auto roots = database::list_sync_roots(connection);
    ASSERT_EQ(roots.size(), 2u);
    // Roots come in created_at_ms order: 100 comes before 300 though it was inserted second.
    const auto& early = roots[0];
    EXPECT_EQ(early.id, "early");
    EXPECT_EQ(early.display_name, "Trip");
    EXPECT_FALSE(early.enabled);
    EXPECT_EQ(early.status, "idle");
    EXPECT_FALSE(early.available_space_bytes.has_value());  // unreadable volume: no value, no error
    EXPECT_FALSE(early.last_scan_at_ms.has_value());

    const auto& late = roots[1];
    EXPECT_EQ(late.id, "late");
    EXPECT_EQ(late.display_name, " Work ");
    EXPECT_EQ(late.path, existing);
    EXPECT_TRUE(late.enabled);  // any non-zero flag is true
    EXPECT_EQ(late.status, "scanning");
    EXPECT_EQ(late.file_count, 7);
    EXPECT_EQ(late.total_size, 4096);
    EXPECT_EQ(late.error_count, 1);
    EXPECT_EQ(late.last_scan_at_ms, 1234);
    ASSERT_TRUE(late.available_space_bytes.has_value());
    EXPECT_GT(*late.available_space_bytes, 0u);
}

TEST_F(RootConfigTest, TransferSettingsOfEnabledRootsLongestPathFirst) {
    // Inserts a root with only id, path and enabled flag set.
    const auto root = [&](std::string id, std::string path, int enabled) {
        insert_row(connection, "sync_roots", {{"id", id}, {"path", path}, {"enabled", enabled}});
    };
    root("outer", "/data", 1);
    root("inner", "/data/phone/camera", 1);
    // The disabled root has the longest path and a settings row, yet is left out; the bare root is
    // enabled but has no settings row and is left out too.
    root("off", "/data/phone/camera/longer-but-disabled", 0);
    root("bare", "/data/phone/camera/no-settings-row", 1);
    insert_row(connection, "sync_root_settings",
               {{"root_id", "outer"}, {"wifi_only", 1}, {"allow_metered", 0}});
    insert_row(connection, "sync_root_settings", {{"root_id", "inner"}, {"speed_limit_bps", 262144}});
    insert_row(connection, "sync_root_settings", {{"root_id", "off"}});

    const auto settings = list_root_transfer_settings(connection);
    ASSERT_EQ(settings.size(), 2u);
    // inner comes first as its path is longer; its row sets only the speed limit, so wifi_only
    // reads false and allow_metered true.
    EXPECT_EQ(settings[0].root_path, "/data/phone/camera");
    EXPECT_FALSE(settings[0].wifi_only);
    EXPECT_TRUE(settings[0].allow_metered);
    EXPECT_EQ(settings[0].speed_limit_bps, 262144u);
    EXPECT_EQ(settings[1].root_path, "/data");
    EXPECT_TRUE(settings[1].wifi_only);
    EXPECT_FALSE(settings[1].allow_metered);
    // A root whose row leaves the speed limit NULL has no limit, not a limit of zero.
    EXPECT_FALSE(settings[1].speed_limit_bps.has_value());

    // A value another writer stored outside its type fails the listing with an error naming the column.
    connection.exec("UPDATE sync_root_settings SET speed_limit_bps = -1 WHERE root_id = 'inner'");
    // try and catch rather than EXPECT_THROW, so the text of the error can be checked.
    try {
        list_root_transfer_settings(connection);
        FAIL() << "a negative speed limit was listed";
    } catch (const database::Error& error) {
        EXPECT_NE(std::string(error.what()).find("speed_limit_bps"), std::string::npos) << error.what();
    }
}

TEST_F(RootConfigTest, NetworkStateIsTheNewestRowOfAnyDevice) {
    // With no rows the read throws NoRowsError instead of giving a default state.
    EXPECT_THROW(read_network_state(connection), NoRowsError);

    insert_row(connection, "network_runtime_state",
               {{"device_id", "this-pc"}, {"network_type", "wifi"}, {"metered", 0}, {"updated_at_ms", 100}});
    // The row with the larger updated_at_ms wins, whatever its device id.
    insert_row(
        connection, "network_runtime_state",
        {{"device_id", "older-id"}, {"network_type", "cellular"}, {"metered", 1}, {"updated_at_ms", 200}});
    auto state = read_network_state(connection);
    EXPECT_EQ(state.network_type, "cellular");
    EXPECT_TRUE(state.metered);

    // Moving the first row's time to 300 makes it the newest again.
    connection.exec("UPDATE network_runtime_state SET updated_at_ms = 300 WHERE device_id = 'this-pc'");
    state = read_network_state(connection);
    EXPECT_EQ(state.network_type, "wifi");
    EXPECT_FALSE(state.metered);
}

}  // namespace
}  // namespace pelmar::root_config
