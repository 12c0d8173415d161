// Local processes that open connections to the sync host and then say nothing, or drip their bytes,
// cannot delay the commands of the application, which holds the token.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/index_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostIdleClientsTest : public ::testing::Test {
  protected:
    testing::TempFolder temp;
    std::unique_ptr<testing::SyncHostProcess> host;

    void SetUp() override {
        host = std::make_unique<testing::SyncHostProcess>(temp / "pelmar-index.sqlite3", temp / "runtime");
        ASSERT_TRUE(host->wait_until_listening());
    }
};

TEST_F(HostIdleClientsTest, ManySilentAndDrippingClientsDoNotDelayACommand) {
    // More silent clients than the host keeps waiting at once, and a few that drip a byte now and then.
    std::vector<std::unique_ptr<testing::LoopbackConnection>> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(std::make_unique<testing::LoopbackConnection>(host->port()));
    }
    std::vector<std::unique_ptr<testing::LoopbackConnection>> dripping;
    for (int i = 0; i < 5; ++i) {
        dripping.push_back(std::make_unique<testing::LoopbackConnection>(host->port()));
        dripping.back()->send("{");
    }

    const auto begun = Clock::now();
    const std::string reply = host->command("status");
    const auto waited = Clock::now() - begun;
    EXPECT_EQ(reply.rfind(R"({"ok":true,"status":{)", 0), 0u) << reply;
    EXPECT_LT(waited, 2s);

    // The silent clients are let go without a reply once their 3 s are up, all of them together.
    const auto drop_begun = Clock::now();
    EXPECT_EQ(silent.back()->receive_all(), "");
    EXPECT_EQ(silent.front()->receive_all(), "");
    EXPECT_LT(Clock::now() - drop_begun, 6s);
    for (auto& client : dripping) {
        client->send("\"");
    }
    EXPECT_EQ(dripping.front()->receive_all(), "");  // gone after 10 s whatever its pace
    EXPECT_EQ(host->command("status").rfind(R"({"ok":true,"status":{)", 0), 0u);
}

}  // namespace
}  // namespace pelmar
