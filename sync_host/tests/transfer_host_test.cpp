// Transfer jobs through the real sync host program: recovered at start, paused and resumed by its
// loopback commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/index/database.h"
#include "support/index_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"
#include "support/transfer_rows.h"

namespace pelmar::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::b3sum;
using testing::eventually;
using testing::random_bytes;
using testing::read_file;
using testing::SyncHostProcess;
using testing::write_file;

// Fixture for tests that run the real host program: each test gets its own temporary folder
// holding the index database, the runtime folder, the sync root and the source file a job copies
// from.
class TransferHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto connection = open();
        // The root is registered before any test adds a job row whose destination lies inside it.
        testing::add_root_and_peer(connection, root());
    }

    fs::path database() const { return m_temp / "support" / "pelmar-index.sqlite3"; }
    fs::path runtime() const { return m_temp / "runtime"; }
    fs::path root() const { return m_temp / "root"; }
    fs::path source() const { return m_temp / "source.bin"; }
    database::Connection open() const { return database::open_index(database()); }
    // Read whole on each call, so a test sees everything the host has logged up to that point.
    std::string log() const { return read_file(runtime() / "sync-host.log"); }

    // A queued download as the sync core library records one: the job row with the whole file's
    // checksum, and a chunk row with its own checksum per 64 KiB.
    void add_job(const std::string& content, const std::string& destination, const std::string& policy,
                 std::int64_t retry_limit, std::optional<std::int64_t> speed_limit = std::nullopt) {
        write_file(source(), content);
        const std::int64_t chunk_size = 65536;
        const auto size = static_cast<std::int64_t>(content.size());
        // Ceiling division counts a short last chunk: 10 * 65536 + 777 bytes gives 11 chunks,
        // while exactly 3 * 65536 gives 3.
        const auto chunks = (size + chunk_size - 1) / chunk_size;
        auto connection = open();
        // The job starts queued, with a staging path under .pelmar-staging that the tests later
        // check is gone once the job ends.
        testing::Row row = {{"id", "j1"},
                            {"direction", "download"},
                            {"peer_device_id", "windows-peer"},
                            {"peer_connection_id", "pc1"},
                            {"source_path", source().string()},
                            {"destination_path", (root() / destination).string()},
                            {"temp_path", (root() / ".pelmar-staging" / "j1.tmp").string()},
                            {"file_name", destination},
                            {"file_size", size},
                            {"chunk_size", chunk_size},
                            {"total_chunks", chunks},
                            {"file_checksum", b3sum(source())},
                            {"status", "queued"},
                            {"collision_policy", policy},
                            {"max_parallel_chunks", 4},
                            {"retry_limit", retry_limit},
                            {"updated_at_ms", database::now_ms()}};
        // The speed limit column is set only when a limit is given; otherwise the row leaves it to
        // the table's default.
        if (speed_limit) {
            row.emplace_back("speed_limit_bps", *speed_limit);
        }
        // The job row goes in before its chunk rows, which take their per-chunk checksums from the
        // same content.
        testing::insert_row(connection, "transfer_jobs", row);
        testing::add_chunk_rows(connection, "j1", content, chunk_size);
    }

    std::string query(const std::string& sql) const {
        auto connection = open();
        return testing::query_text(connection, sql);
    }
    // Polls through eventually, and each query opens a fresh connection, so every poll reads
    // whatever the host has written to the database so far.
    bool job_reaches(const std::string& status) const {
        return eventually(
            [&] { return query("SELECT status FROM transfer_jobs WHERE id = 'j1'") == status; });
    }

  private:
    testing::TempFolder m_temp;
};

TEST_F(TransferHostTest, AQueuedJobIsRecoveredAtStartVerifiedAndPlacedBesideAnExistingFile) {
    const auto content = random_bytes(10 * 65536 + 777, 42);
    // With policy "keep", this existing file makes the host place the download beside it as
    // "report (1).txt" and leave the original untouched.
    write_file(root() / "report.txt", "already here");
    add_job(content, "report.txt", "keep", 3);

    SyncHostProcess host(database(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    // If the job never completes, the message prints the job's last error to explain why.
    ASSERT_TRUE(job_reaches("completed")) << query("SELECT ifnull(last_error, '') FROM transfer_jobs");

    EXPECT_NE(log().find(" recovered 1 interrupted transfer(s)\n"), std::string::npos) << log();
    const auto placed = root() / "report (1).txt";
    EXPECT_EQ(read_file(placed), content);
    EXPECT_EQ(b3sum(placed), b3sum(source()));
    EXPECT_EQ(read_file(root() / "report.txt"), "already here");
    EXPECT_FALSE(fs::exists(root() / ".pelmar-staging" / "j1.tmp"));
    EXPECT_EQ(query("SELECT destination_path FROM transfer_jobs"), placed.string());
    // All 11 chunks, ten full ones and one of 777 bytes, end up completed.
    EXPECT_EQ(query("SELECT COUNT(*) FROM transfer_chunks WHERE status = 'completed'"), "11");
    EXPECT_EQ(query("SELECT status || ' ' || transport_kind FROM transfer_sessions"), "completed local_test");
}

TEST_F(TransferHostTest, ABadChunkChecksumFailsTheJobAfterItsRetries) {
    add_job(random_bytes(3 * 65536, 42), "report.txt", "keep", 3);
    {
        auto connection = open();
        // Upper-casing the stored checksum of chunk 0 makes it differ from the one computed from
        // the data, so every check of that chunk fails.
        connection.exec("UPDATE transfer_chunks SET checksum = upper(checksum) WHERE chunk_index = 0");
    }

    SyncHostProcess host(database(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    ASSERT_TRUE(job_reaches("failed"));

    EXPECT_EQ(query("SELECT last_error FROM transfer_jobs"), "checksum mismatch for chunk 0");
    // A retry limit of 3 allows three attempts. Error rows 1,1,0 mark the first two as retryable
    // and the third as the one that ended the job.
    EXPECT_EQ(query("SELECT status || ' ' || attempts FROM transfer_chunks WHERE chunk_index = 0"),
              "failed 3");
    EXPECT_EQ(query("SELECT group_concat(retryable, ',') FROM (SELECT retryable FROM transfer_errors"
                    " WHERE error_code = 'chunk_retry' AND chunk_index = 0 ORDER BY id)"),
              "1,1,0");
    EXPECT_EQ(
        query("SELECT message || ' ' || retryable FROM transfer_errors WHERE error_code = 'transfer_failed'"),
        "checksum mismatch for chunk 0 0");
    // A failed job places nothing at its destination.
    EXPECT_FALSE(fs::exists(root() / "report.txt"));
}

TEST_F(TransferHostTest, PauseStopsARunningTransferAndResumeCompletesIt) {
    // 2 MiB at 512 KiB/s: about four seconds, time enough to pause it on the way.
    const auto content = random_bytes(2 * 1024 * 1024, 42);
    // 2 MiB makes 32 chunks of 64 KiB, and the speed limit keeps the run slow enough to pause
    // midway.
    add_job(content, "video.bin", "keep", 3, 512 * 1024);

    SyncHostProcess host(database(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    // Waiting for two completed chunks makes sure the run is under way before the pause command is
    // sent.
    ASSERT_TRUE(
        eventually([&] { return std::stoi(query("SELECT completed_chunks FROM transfer_jobs")) >= 2; }));

    // Comparing parsed JSON ignores spacing and key order. Parsing with exceptions off turns a
    // malformed reply into a discarded value, which fails the comparison.
    EXPECT_EQ(json::parse(host.command("pause"), nullptr, false), json::parse(R"({"ok":true})"));
    ASSERT_TRUE(job_reaches("paused"));
    EXPECT_EQ(query("SELECT last_error FROM transfer_jobs"), "background_host_pause");
    // The run ends at its next chunk and closes its session as paused.
    ASSERT_TRUE(eventually([&] { return query("SELECT status FROM transfer_sessions") == "paused"; }));
    const auto done_when_paused = std::stoi(query("SELECT completed_chunks FROM transfer_jobs"));
    // Fewer than the 32 total chunks shows the run stopped before finishing.
    EXPECT_LT(done_when_paused, 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // No progress over half a second shows the pause holds and is not just a slow run.
    EXPECT_EQ(std::stoi(query("SELECT completed_chunks FROM transfer_jobs")), done_when_paused);
    EXPECT_FALSE(fs::exists(root() / "video.bin"));

    EXPECT_EQ(json::parse(host.command("resume"), nullptr, false), json::parse(R"({"ok":true})"));
    ASSERT_TRUE(job_reaches("completed")) << query("SELECT ifnull(last_error, '') FROM transfer_jobs");
    EXPECT_EQ(read_file(root() / "video.bin"), content);
    // Sessions are ordered by creation time, and status DESC puts "paused" first on a tie. The
    // expected order is the session closed by the pause, then the one opened by the resume.
    EXPECT_EQ(query("SELECT group_concat(status, ',') FROM (SELECT status FROM transfer_sessions"
                    " ORDER BY created_at_ms, status DESC)"),
              "paused,completed");
}

}  // namespace
}  // namespace pelmar::transfer
