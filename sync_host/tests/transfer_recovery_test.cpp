// Transfer jobs that meet a full disk or a crash, through the real sync host program: downloads that do
// not fit together leave no temporary files behind, and a job whose file was moved into place just
// before a crash is completed at recovery instead of failed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/blake3/blake3.h"
#include "engine/index/database.h"
#include "support/index_fixture.h"
#include "support/sync_host_process.h"
#include "support/test_support.h"
#include "support/transfer_rows.h"

namespace pelmar::transfer {
namespace {

namespace fs = std::filesystem;

using testing::b3sum;
using testing::eventually;
using testing::random_bytes;
using testing::read_file;
using testing::SyncHostProcess;
using testing::write_file;

constexpr std::int64_t chunk_size = 65536;

class TransferRecoveryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (m_mounted) {
            ::umount2(root().c_str(), MNT_DETACH);
        }
    }

    // The root on a small file system of its own; false where this process may not mount one.
    bool mount_small_root(const std::string& size) {
        fs::create_directories(root());
        if (::mount("tmpfs", root().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            return false;
        }
        m_mounted = true;
        return true;
    }

    void add_root() {
        auto connection = open();
        testing::add_root_and_peer(connection, root());
    }

    fs::path database() const { return m_temp / "support" / "pelmar-index.sqlite3"; }
    fs::path runtime() const { return m_temp / "runtime"; }
    fs::path root() const { return m_temp / "root"; }
    fs::path source_of(const std::string& id) const { return m_temp / (id + ".source"); }
    fs::path temp_file(const std::string& id) const { return root() / ".pelmar-staging" / (id + ".tmp"); }
    database::Connection open() const { return database::open_index(database()); }

    // A download as the sync core library records one, with a chunk row per 64 KiB.
    void add_job(const std::string& id, const std::string& content, const std::string& destination,
                 const std::string& status = "queued", const std::string& chunk_status = "pending") {
        const fs::path source = source_of(id);
        write_file(source, content);
        const auto size = static_cast<std::int64_t>(content.size());
        const auto chunks = (size + chunk_size - 1) / chunk_size;
        auto connection = open();
        testing::insert_row(connection, "transfer_jobs",
                            {{"id", id},
                             {"direction", "download"},
                             {"peer_device_id", "windows-peer"},
                             {"peer_connection_id", "pc1"},
                             {"source_path", source.string()},
                             {"destination_path", (root() / destination).string()},
                             {"temp_path", temp_file(id).string()},
                             {"file_name", destination},
                             {"file_size", size},
                             {"chunk_size", chunk_size},
                             {"total_chunks", chunks},
                             {"completed_chunks", chunk_status == "completed" ? chunks : 0},
                             {"file_checksum", b3sum(source)},
                             {"status", status},
                             {"collision_policy", "keep"},
                             {"max_parallel_chunks", 4},
                             {"retry_limit", 3},
                             {"updated_at_ms", database::now_ms()}});
        testing::add_chunk_rows(connection, id, content, chunk_size, chunk_status);
    }

    std::string query(const std::string& sql) const {
        auto connection = open();
        return testing::query_text(connection, sql);
    }

  private:
    testing::TempFolder m_temp;
    bool m_mounted = false;
};

TEST_F(TransferRecoveryTest, DownloadsThatDoNotFitTogetherLeaveNoTemporaryFiles) {
    if (::geteuid() != 0 || !mount_small_root("4m")) {
        GTEST_SKIP() << "a small file system needs the right to mount one";
    }
    add_root();
    // Each fits alone, two fit together, the three do not.
    const std::size_t size = 1536 * 1024;
    for (const char* id : {"j1", "j2", "j3"}) {
        add_job(id, random_bytes(size, static_cast<unsigned>(id[1])), std::string(id) + ".bin");
    }

    SyncHostProcess host(database(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    ASSERT_TRUE(eventually([&] {
        return query("SELECT COUNT(*) FROM transfer_jobs WHERE status IN ('completed', 'failed')") == "3";
    })) << query("SELECT group_concat(id || ' ' || status, ', ') FROM transfer_jobs");

    EXPECT_EQ(query("SELECT COUNT(*) FROM transfer_jobs WHERE status = 'completed'"), "2");
    EXPECT_EQ(query("SELECT last_error FROM transfer_jobs WHERE status = 'failed'"),
              "I/O error: No space left on device (os error 28)");
    for (const char* id : {"j1", "j2", "j3"}) {
        if (query("SELECT status FROM transfer_jobs WHERE id = '" + std::string(id) + "'") == "completed") {
            EXPECT_EQ(read_file(root() / (std::string(id) + ".bin")), read_file(source_of(id)));
        }
    }
    // Whatever failed took its temporary file with it, so the disk has room for the next capture.
    EXPECT_TRUE(fs::is_empty(root() / ".pelmar-staging"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM transfer_chunks WHERE status = 'completed' AND job_id IN "
                    "(SELECT id FROM transfer_jobs WHERE status = 'failed')"),
              "0");
}

TEST_F(TransferRecoveryTest, AFileMovedIntoPlaceBeforeACrashCompletesItsJobAtRecovery) {
    add_root();
    const std::string content = random_bytes(3 * chunk_size + 100, 7);
    // The crash came after the final rename and before the "completed" row: every chunk is in, the job
    // was verifying, the temporary file is gone and the destination holds the file.
    add_job("j1", content, "placed.bin", "verifying", "completed");
    write_file(root() / "placed.bin", content);

    SyncHostProcess host(database(), runtime());
    ASSERT_TRUE(host.wait_until_listening());
    ASSERT_TRUE(eventually([&] {
        return query("SELECT status FROM transfer_jobs") != "verifying" &&
               query("SELECT status FROM transfer_jobs") != "queued" &&
               query("SELECT status FROM transfer_jobs") != "transferring";
    }));
    EXPECT_EQ(query("SELECT status || ' ' || ifnull(last_error, '-') FROM transfer_jobs"), "completed -");
    EXPECT_EQ(query("SELECT destination_path FROM transfer_jobs"), (root() / "placed.bin").string());
    EXPECT_EQ(read_file(root() / "placed.bin"), content);
    EXPECT_FALSE(fs::exists(temp_file("j1")));
    EXPECT_FALSE(fs::exists(root() / "placed (1).bin"));
}

}  // namespace
}  // namespace pelmar::transfer
