#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/index/database.h"
#include "engine/index/selective_sync.h"
#include "support/index_fixture.h"

namespace pelmar::selective_sync {
namespace {

using testing::insert_row;

struct Case {
    std::optional<std::string> item_id;
    std::string path;
    std::string expected;
};

class SelectiveSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        insert_row(connection, "sync_roots", {{"id", "r1"}, {"path", "/data/r1"}});
        insert_row(connection, "sync_roots", {{"id", "r2"}, {"path", "/data/r2"}});
    }

    void rule(std::string item_id, std::string snapshot, std::string mode, std::string device = "dev-A",
              std::string root = "r1") {
        insert_row(connection, "selective_sync_rules",
                   {{"root_id", root},
                    {"device_id", device},
                    {"directory_item_id", item_id},
                    {"relative_path_snapshot", snapshot},
                    {"mode", mode}});
    }

    std::string mode(std::optional<std::string> item_id, std::string path) {
        return effective_mode(connection, "r1", "dev-A", item_id, path);
    }

    void expect_modes(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(mode(c.item_id, c.path), c.expected)
                << "item " << c.item_id.value_or("(none)") << ", path '" << c.path << "'";
        }
    }

    testing::TempFolder folder;
    database::Connection connection = database::open_index(folder / "index.sqlite3");
};

TEST_F(SelectiveSyncTest, NestedFolderRulesDecideByLongestExactPrefix) {
    rule("a-id", "a", "excluded");
    rule("ab-id", "a/b", "included");
    rule("ete-id", "Été", "online_only");
    // Rules of another device and another root never apply.
    rule("x-id", "a/b", "excluded", "dev-B");
    rule("y-id", "a/b", "excluded", "dev-A", "r2");

    const std::vector<Case> cases = {
        {std::nullopt, "a/b/c", "included"},  // the deeper rule wins
        {std::nullopt, "a/b", "included"},    // a rule covers its own folder
        {std::nullopt, "a/bc", "excluded"},   // "a/b" is no folder above "a/bc"
        {std::nullopt, "a", "excluded"},      //
        {std::nullopt, "a/", "excluded"},     //
        {std::nullopt, "ab", "included"},     // "a" is no folder above "ab"
        {std::nullopt, "A/b", "included"},    // paths compare case-sensitively
        {std::nullopt, "Été/x.jpg", "online_only"},
        {std::nullopt, "été/x.jpg", "included"},  // lower-case mapping of É is not ASCII folding, and no
        {std::nullopt, "ÉTÉ/x.jpg", "included"},  // folding applies at all
        {std::nullopt, "", "included"},           // the root itself, without a root rule
        {std::string("a-id"), "elsewhere/now", "excluded"},  // an item's own rule ignores the path
        {std::string("a-id"), "a/b/c", "excluded"},          // and beats a longer matching path rule
        {std::string("unknown"), "a/b/c", "included"},       // an id without a rule falls back to paths
    };
    expect_modes(cases);
}

TEST_F(SelectiveSyncTest, RootRuleCoversWhatNoFolderRuleMatches) {
    rule(std::string(root_item_id), "", "online_only");
    rule("a-id", "a", "excluded");
    rule("ab-id", "a/b", "included");

    const std::vector<Case> cases = {
        {std::nullopt, "x/y", "online_only"}, {std::nullopt, "A/b", "online_only"},
        {std::nullopt, "", "online_only"},    {std::nullopt, "a/b/c", "included"},
        {std::nullopt, "a/x", "excluded"},    {std::string("a-id"), "x", "excluded"},
    };
    expect_modes(cases);
}

TEST_F(SelectiveSyncTest, EquallyLongRulesGoToTheLaterOneAndNoRulesMeanIncluded) {
    EXPECT_EQ(mode(std::nullopt, "t/file"), "included");
    EXPECT_EQ(mode(std::string("t1"), "t"), "included");

    // Two folder rules with the same snapshot (a folder deleted and made again): the later rule in load
    // order wins, whichever was written first.
    rule("t2", "t", "excluded");
    rule("t1", "t", "included");
    const auto rules = load_rules(connection, "r1", "dev-A");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules.back().directory_item_id, "t2");
    EXPECT_EQ(mode(std::nullopt, "t/file"), "excluded");
    EXPECT_EQ(mode_for(rules, std::nullopt, "t/file"), "excluded");
}

TEST_F(SelectiveSyncTest, LoadFailureIsTheDatabaseErrorText) {
    connection.exec(
        "INSERT INTO selective_sync_rules (root_id, device_id, directory_item_id, relative_path_snapshot, "
        "mode,"
        " created_at_ms, updated_at_ms) VALUES ('r1', 'dev-A', 'bad', X'6100', 'excluded', 0, 0)");
    try {
        mode(std::nullopt, "a");
        FAIL() << "a snapshot stored as a blob was accepted";
    } catch (const database::Error& error) {
        EXPECT_NE(std::string(error.what()).find("relative_path_snapshot"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace pelmar::selective_sync
