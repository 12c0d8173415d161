// Selective sync through the library's exports: the folder tree with rules and sizes, freeing the
// clean local copies of a folder without any deletion reaching the other device (a copy changed here is
// kept), and including the folder again bringing the content back through the exchange.
#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class SelectiveSyncTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};
    Device b{temp.path(), "b", "device-b"};

    void SetUp() override {
        a.write("Photos/2024/one.jpg", std::string(3000, '1'));
        a.write("Photos/two.jpg", std::string(500, '2'));
        a.write("docs/readme.txt", "read me");
        a.write("top.txt", "top");
        a.scan();
        a.configure("c1");
        b.configure("c1");
        exchange_until_quiet(a, b);
        ASSERT_EQ(tree_of(b.root()), tree_of(a.root()));
    }

    json nodes(const Device& device) const {
        return device.ok("listSelectiveSync", {{"rootId", device.root_id()}})["nodes"];
    }

    json node_at(const Device& device, const std::string& path) const {
        const json all = nodes(device);
        for (const auto& node : all) {
            if (node["relativePath"] == path) {
                return node;
            }
        }
        ADD_FAILURE() << "no folder node " << path;
        return json::object();
    }

    json update(const Device& device, const std::vector<std::string>& ids, const std::string& mode,
                bool remove_local) const {
        return device.ok(
            "updateSelectiveSync",
            {{"rootId", device.root_id()},
             {"payload",
              {{"directoryItemIds", ids}, {"mode", mode}, {"removeLocal", remove_local}}}})["result"];
    }
};

TEST_F(SelectiveSyncTest, TreeListsFoldersDepthFirstWithTheirSizes) {
    std::vector<std::string> order;
    const json all = nodes(b);
    for (const auto& node : all) {
        order.push_back(node["relativePath"].get<std::string>() + "@" +
                        std::to_string(node["depth"].get<int>()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"docs@0", "Photos@0", "Photos/2024@1"}));
    const json photos = node_at(b, "Photos");
    EXPECT_EQ(photos["childCount"], 2);
    EXPECT_EQ(photos["totalSize"], 3500);
    EXPECT_EQ(photos["localSize"], 3500);
    EXPECT_TRUE(photos["explicitMode"].is_null());
    EXPECT_EQ(photos["effectiveMode"], "included");

    EXPECT_EQ(b.error("updateSelectiveSync", {{"rootId", b.root_id()},
                                              {"payload",
                                               {{"directoryItemIds", {photos["directoryItemId"]}},
                                                {"mode", "some"},
                                                {"removeLocal", false}}}}),
              "invalid_argument");
    EXPECT_EQ(
        b.error("updateSelectiveSync",
                {{"rootId", b.root_id()},
                 {"payload",
                  {{"directoryItemIds", {"no-such-folder"}}, {"mode", "excluded"}, {"removeLocal", false}}}}),
        "folder_not_found");
    update(b, {photos["directoryItemId"]}, "online_only", false);
    EXPECT_EQ(node_at(b, "Photos")["explicitMode"], "online_only");
    EXPECT_EQ(node_at(b, "Photos/2024")["effectiveMode"], "online_only");
    EXPECT_TRUE(node_at(b, "Photos/2024")["explicitMode"].is_null());
    // Without removeLocal the copies stay.
    EXPECT_EQ(b.read("Photos/two.jpg"), std::string(500, '2'));
}

TEST_F(SelectiveSyncTest, FreedCopiesStayOnTheOtherDeviceAndComeBackWhenIncluded) {
    const std::string photos = node_at(b, "Photos")["directoryItemId"];
    // Changed on B and not yet recorded: that copy is the only one of the change, so it stays.
    b.write("Photos/two.jpg", "edited on b");

    const json freed = update(b, {photos}, "online_only", true);
    EXPECT_EQ(freed["updatedCount"], 1);
    EXPECT_EQ(freed["removedFiles"], 1);
    EXPECT_EQ(freed["reclaimedBytes"], 3000);
    EXPECT_FALSE(b.exists("Photos/2024/one.jpg"));
    EXPECT_EQ(b.read("Photos/two.jpg"), "edited on b");
    EXPECT_EQ(node_at(b, "Photos")["localSize"], 500);
    EXPECT_EQ(node_at(b, "Photos")["totalSize"], 3500);

    exchange_until_quiet(a, b);
    EXPECT_EQ(a.read("Photos/2024/one.jpg"), std::string(3000, '1'));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'delete'"), 0);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_trash_records"), 0);
    // Nor does a later pass on B take the missing copy for a deletion.
    b.ok("getSyncStatus", {{"rootId", b.root_id()}});
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_change_log WHERE operation_kind = 'delete'"), 0);

    const json included = update(b, {photos}, "included", false);
    EXPECT_EQ(included["queuedFiles"], 1);
    EXPECT_EQ(included["removedFiles"], 0);
    exchange_until_quiet(a, b);
    EXPECT_EQ(b.read("Photos/2024/one.jpg"), std::string(3000, '1'));
    EXPECT_EQ(node_at(b, "Photos/2024")["localSize"], 3000);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_content_requests"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM selective_sync_jobs WHERE status = 'completed'"), 2);
}

// Freeing space never loses a file: a copy goes only when another device is known to hold its
// version. B received the files from A, so it may free them; A has heard of no other holder, so its
// copies stay and the result counts them.
TEST_F(SelectiveSyncTest, OnlyCopiesAnotherDeviceHoldsAreFreed) {
    const struct {
        Device& device;
        std::int64_t removed;
        std::int64_t kept;
    } cases[] = {{a, 0, 2}, {b, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.root().string());
        const json freed = update(c.device, {node_at(c.device, "Photos")["directoryItemId"]}, "online_only", true);
        EXPECT_EQ(freed["removedFiles"], c.removed);
        EXPECT_EQ(freed["keptFiles"], c.kept);
        EXPECT_EQ(freed["reclaimedBytes"], c.removed == 0 ? 0 : 3500);
        EXPECT_EQ(c.device.exists("Photos/2024/one.jpg"), c.removed == 0);
        EXPECT_EQ(c.device.exists("Photos/two.jpg"), c.removed == 0);
    }
}

}  // namespace
}  // namespace pelmar::testing
