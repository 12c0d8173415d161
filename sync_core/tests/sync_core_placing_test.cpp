// Fetched files above 64 MiB are checked and placed by the library's background worker: the call that
// hands one over returns at once with the request "placing", the file arrives byte-identical, an event
// that replaces the request meanwhile drops the prepared content, content that does not match is never
// placed, and a placement an earlier process left unfinished is fetched again.
//
// The worker is held between its disk step and its commit with PELMAR_SYNC_CORE_FAULT=hold:placement,
// which the library reads at every call, so each test sees the "placing" state for certain.
#include <cstdlib>
#include <fstream>

#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t large = 64u * 1024 * 1024 + 4096;

std::string large_content(char seed) {
    std::string content(large, '\0');
    std::uint32_t state = static_cast<unsigned char>(seed) * 2654435761u + 1;
    for (auto& byte : content) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return content;
}

class PlacingTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};
    Device b{temp.path(), "b", "device-b"};
    const std::string content = large_content('x');

    void SetUp() override {
        a.configure("c1");
        b.configure("c1");
        a.write("media/big.bin", content);
        a.record(Device::Change::create, "media");
        a.record(Device::Change::create, "media/big.bin");
        push_changes(a, b);
    }
    void TearDown() override { ::unsetenv("PELMAR_SYNC_CORE_FAULT"); }

    static void hold() { ::setenv("PELMAR_SYNC_CORE_FAULT", "hold:placement", 1); }
    // The next call of the library lets the worker go on.
    void release() const {
        ::unsetenv("PELMAR_SYNC_CORE_FAULT");
        b.ok("getSyncStatus", {{"rootId", b.root_id()}});
    }

    json requests() const {
        return b.ok("listSyncContentRequests",
                    {{"rootId", b.root_id()}, {"onlineDeviceIds", {a.device_id()}}})["requests"];
    }
    std::string status_of(const std::string& request_id) const {
        auto db = b.open();
        auto query = db.prepare("SELECT status FROM sync_content_requests WHERE id = ?1");
        query.bind(1, request_id);
        return query.step() ? query.text(0) : "";
    }
    // Hands B a downloaded copy of `source` for the request and returns the reply.
    json complete(const json& request, const fs::path& source) const {
        const fs::path staged =
            b.support() / "remote_downloads" / (request["id"].get<std::string>() + ".part");
        fs::create_directories(staged.parent_path());
        fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
        return b.call(
            "completeSyncContentRequest",
            {{"rootId", b.root_id()}, {"contentRequestId", request["id"]}, {"stagedPath", staged.string()}});
    }
    std::size_t staging_leftovers() const {
        std::size_t count = 0;
        const fs::path staging = b.root() / ".pelmar-staging";
        if (fs::exists(staging)) {
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(staging)) {
                ++count;
            }
        }
        return count;
    }
};

TEST_F(PlacingTest, TheCallReturnsAtOnceAndTheFileArrivesIntact) {
    const json listed = requests();
    ASSERT_EQ(listed.size(), 1u);
    hold();
    ASSERT_TRUE(complete(listed[0], a.root() / "media/big.bin")["ok"]);
    EXPECT_EQ(status_of(listed[0]["id"]), "placing");
    EXPECT_FALSE(b.exists("media/big.bin"));
    // Still waited for, and not offered for another fetch while the worker has it.
    EXPECT_EQ(b.ok("getSyncStatus", {{"rootId", b.root_id()}})["pendingContentRequests"], 1);
    EXPECT_TRUE(requests().empty());

    release();
    ASSERT_TRUE(eventually([&] { return status_of(listed[0]["id"]).empty(); }));
    EXPECT_EQ(b.read("media/big.bin"), content);
    EXPECT_EQ(
        b.count("SELECT COUNT(*) FROM sync_entries WHERE relative_path = 'media/big.bin' AND is_deleted = 0 "
                "AND content_available = 1"),
        1);
    EXPECT_EQ(staging_leftovers(), 0u);
    EXPECT_FALSE(
        fs::exists(b.support() / "remote_downloads" / (listed[0]["id"].get<std::string>() + ".part")));
}

TEST_F(PlacingTest, AnEventThatReplacesTheRequestMeanwhileDropsThePreparedContent) {
    const json listed = requests();
    ASSERT_EQ(listed.size(), 1u);
    hold();
    ASSERT_TRUE(complete(listed[0], a.root() / "media/big.bin")["ok"]);

    a.write("media/big.bin", "rewritten small");
    a.record(Device::Change::modify, "media/big.bin");
    push_changes(a, b);
    release();
    ASSERT_TRUE(eventually([&] { return staging_leftovers() == 0; }));
    EXPECT_FALSE(b.exists("media/big.bin"));

    exchange_until_quiet(a, b);
    EXPECT_EQ(b.read("media/big.bin"), "rewritten small");
}

TEST_F(PlacingTest, ContentThatDoesNotMatchIsNeverPlacedAndIsFetchedAgain) {
    const json listed = requests();
    ASSERT_EQ(listed.size(), 1u);
    const fs::path wrong = temp.path() / "wrong.bin";
    std::ofstream(wrong, std::ios::binary) << large_content('y');
    ASSERT_TRUE(complete(listed[0], wrong)["ok"]);  // checked in the background
    ASSERT_TRUE(eventually([&] { return status_of(listed[0]["id"]) == "pending"; }));
    EXPECT_FALSE(b.exists("media/big.bin"));
    EXPECT_EQ(staging_leftovers(), 0u);

    // A placement that an earlier process left unfinished is offered for a fetch again.
    b.open().prepare("UPDATE sync_content_requests SET status = 'placing'").run();
    EXPECT_EQ(requests().size(), 1u);

    exchange_until_quiet(a, b);
    ASSERT_TRUE(eventually([&] { return b.count("SELECT COUNT(*) FROM sync_content_requests") == 0; }));
    EXPECT_EQ(b.read("media/big.bin"), content);
}

}  // namespace
}  // namespace pelmar::testing
