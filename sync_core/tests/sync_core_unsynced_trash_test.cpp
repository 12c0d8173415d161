// Moving to trash in a folder that is not synchronised yet: what lies at each path goes to the root's
// trash under its exact spelling, a different-case twin stays, absent paths count for nothing, and the
// records are listed with the requesting device and one batch.
#include <set>

#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

TEST(UnsyncedTrashTest, MovesExactlyTheNamedPathsWithoutASyncCollection) {
    TempFolder temp;
    Device device{temp.path(), "a", "device-a"};
    device.write("Report.PDF", "upper");
    device.write("report.pdf", "lower");
    device.write("a.txt", "a");
    device.write("sub/inner.txt", "inner");
    device.scan();

    const json moved =
        device.ok("movePathsToTrash", {{"rootId", device.root_id()},
                                       {"relativePaths", {"sub", "a.txt", "Report.PDF", "gone.txt"}},
                                       {"localDeviceId", "pc-1"}});
    EXPECT_EQ(moved["moved"], 3);
    EXPECT_FALSE(device.exists("sub"));
    EXPECT_FALSE(device.exists("a.txt"));
    EXPECT_FALSE(device.exists("Report.PDF"));
    EXPECT_EQ(device.read("report.pdf"), "lower");

    const json items = device.ok("listTrash", {{"rootId", device.root_id()}})["items"];
    std::set<std::string> originals;
    std::set<std::string> batches;
    for (const auto& item : items) {
        originals.insert(item["originalRelativePath"].get<std::string>());
        EXPECT_EQ(item["deletedByDeviceId"], "pc-1");
        EXPECT_EQ(item["deletionSource"], "user");
        EXPECT_EQ(item["restorable"], true);
        batches.insert(item["deletionBatchId"].get<std::string>());
    }
    EXPECT_EQ(originals, (std::set<std::string>{"sub", "a.txt", "Report.PDF"}));
    EXPECT_EQ(batches.size(), 1u);

    // A path that leaves the root stops the call before anything moves.
    device.error(
        "movePathsToTrash",
        {{"rootId", device.root_id()}, {"relativePaths", {"report.pdf", "../x"}}, {"localDeviceId", "pc-1"}});
    EXPECT_EQ(device.read("report.pdf"), "lower");
}

}  // namespace
}  // namespace pelmar::testing
