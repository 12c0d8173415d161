/*
 * Tests the transfer engine against a real index file in a temporary folder. Jobs are written as
 * the sync core library writes them, run through recover_transfers, run_worker, run_job or
 * spawn_worker, and then the job, chunk, session and error rows and the files on disk are read
 * back. TransferTest lays out root r1 with its staging folder and peer connection pc1; JobSpec and
 * add_job create a source file, one job row and its chunk rows. Lower-level tests drive
 * run_chunk_loop with a hand-built RunState and Transport, RunIndexWriter with competing threads,
 * and the root gate, rate limiter, collision naming and move helpers directly.
 */
#include "engine/transfer/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/index/network_policy.h"
#include "engine/index/statement_cache.h"
#include "support/index_fixture.h"
#include "support/test_support.h"
#include "support/transfer_rows.h"

namespace pelmar::transfer {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::insert_row;
using testing::query_int;
using testing::query_text;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock in fractional seconds, used for lower bounds on backoff, retry
// and pacing waits.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A job as the sync core library writes it: one row, and one chunk row per `chunk_size` bytes of the
// source, each with the BLAKE3 of its bytes.
struct JobSpec {
    // Job id; several tests override it so that many jobs can share one index.
    std::string id = "j1";
    std::string content;                     // what the source file holds; the chunks cover it
    std::string destination = "report.txt";  // inside the root unless absolute
    std::string temp;                        // default: .pelmar-staging/<id>.tmp inside the root
    // Stored as collision_policy; the tests use keep, rename, replace and fail.
    std::string policy = "keep";
    // Starting job status; "transferring" stands for a host that stopped mid-run.
    std::string status = "queued";
    std::string direction = "download";
    // Chunk length in bytes; the last chunk holds the remainder, so 5 * 65536 + 1234 bytes make
    // six chunks.
    std::int64_t chunk_size = 65536;
    // Stored as max_parallel_chunks as given; the clamping test asks for 1000.
    std::int64_t parallel = 4;
    // Attempts a chunk gets within one run; the bad-chunk test shows three attempts before the job
    // fails.
    std::int64_t retry_limit = 3;
    // Left out of the row when empty, so the table's default applies.
    std::optional<std::int64_t> speed_limit;
    std::optional<std::string> file_checksum;  // default: the content's
    // A fixed time, so rows differ only in what each test sets.
    std::int64_t updated_at_ms = 1000;
};

// A chunk recorded complete whose bytes are not yet in the temp file, one message each. The records
// are read first, then the file: chunk threads may keep writing both meanwhile, and a chunk written
// after the records were read cannot make a recorded one look missing.
std::vector<std::string> chunks_recorded_before_written(database::Connection& connection,
                                                        const fs::path& temp, const std::string& content) {
    auto completed =
        connection.prepare("SELECT offset_bytes, size_bytes FROM transfer_chunks WHERE status = 'completed'");
    std::vector<std::pair<std::size_t, std::size_t>> recorded;
    while (completed.step()) {
        recorded.emplace_back(static_cast<std::size_t>(completed.int64(0)),
                              static_cast<std::size_t>(completed.int64(1)));
    }
    // The records are fully read and the statement reset before the temp file is read, which is
    // the order the comment above relies on.
    completed.reset();
    const auto written = read_file(temp);
    std::vector<std::string> found;
    for (const auto& [offset, size] : recorded) {
        // The temp files here start zero-filled while the content is random, so a stretch whose
        // write has not landed differs from the content.
        if (written.substr(offset, size) != content.substr(offset, size)) {
            found.push_back("recorded before written at " + std::to_string(offset));
        }
    }
    return found;
}

// Each test gets a fresh temporary folder holding the index, the root and a source folder; SetUp
// registers root r1 and peer connection pc1.
class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Source files live beside the root, not inside it, so they are read in place.
        fs::create_directories(m_temp / "source");
        auto connection = open();
        // Also creates root/.pelmar-staging, where the default temp paths point.
        testing::add_root_and_peer(connection, root());
    }

    // Workers are detached: none may outlive the folder it works in.
    void TearDown() override {
        // Allows up to 60 s for every detached worker to leave active_jobs() before the temporary
        // folder is removed.
        EXPECT_TRUE(eventually([] { return active_jobs().empty(); }, std::chrono::seconds(60)));
    }

    fs::path database() const { return m_temp / "index" / "pelmar-index.sqlite3"; }
    fs::path root() const { return m_temp / "root"; }
    // The temporary folder contains the root but is not inside it, so paths here are outside every
    // root.
    fs::path outside() const { return m_temp.path(); }
    database::Connection open() const { return database::open_index(database()); }

    // One source file per job id, so jobs within one test never share a source.
    fs::path source_of(const std::string& id) const { return m_temp / "source" / (id + ".bin"); }
    // An empty temp means the default staging path; otherwise the given path is used as is, which
    // lets tests point outside the root.
    fs::path temp_of(const JobSpec& spec) const {
        return spec.temp.empty() ? root() / ".pelmar-staging" / (spec.id + ".tmp") : fs::path(spec.temp);
    }
    // Relative destinations are joined to the root; absolute ones are kept, so tests can name
    // paths outside it.
    fs::path destination_of(const JobSpec& spec) const {
        return fs::path(spec.destination).is_absolute() ? fs::path(spec.destination)
                                                        : root() / spec.destination;
    }

    // Writes the source file, one job row with the columns the engine reads, and one chunk row per
    // chunk_size bytes left at the table's default status.
    void add_job(const JobSpec& spec) {
        write_file(source_of(spec.id), spec.content);
        auto connection = open();
        const auto size = static_cast<std::int64_t>(spec.content.size());
        // Ceiling division, and no chunks for an empty file: 70000 bytes at 65536 give (70000 +
        // 65535) / 65536 = 2.
        const std::int64_t chunks = size == 0 ? 0 : (size + spec.chunk_size - 1) / spec.chunk_size;
        // file_name follows the destination's last component; file_checksum defaults to the BLAKE3
        // of the content, so an untouched job passes the whole-file check.
        testing::Row row = {{"id", spec.id},
                            {"direction", spec.direction},
                            {"peer_device_id", "windows-peer"},
                            {"peer_connection_id", "pc1"},
                            {"source_path", source_of(spec.id).string()},
                            {"destination_path", destination_of(spec).string()},
                            {"temp_path", temp_of(spec).string()},
                            {"file_name", destination_of(spec).filename().string()},
                            {"file_size", size},
                            {"chunk_size", spec.chunk_size},
                            {"total_chunks", chunks},
                            {"file_checksum", spec.file_checksum.value_or(blake3::hash_hex(spec.content))},
                            {"status", spec.status},
                            {"collision_policy", spec.policy},
                            {"max_parallel_chunks", spec.parallel},
                            {"retry_limit", spec.retry_limit},
                            {"updated_at_ms", spec.updated_at_ms}};
        if (spec.speed_limit) {
            row.emplace_back("speed_limit_bps", *spec.speed_limit);
        }
        insert_row(connection, "transfer_jobs", row);
        // Chunk checksums come from the spec's content, not from the source on disk, so damaging
        // the source afterwards makes reads disagree with them.
        testing::add_chunk_rows(connection, spec.id, spec.content, spec.chunk_size);
    }

    // Each helper opens its own connection, so it sees what the engine's threads have committed
    // and keeps no statement open between calls.
    void exec(const std::string& sql) const { open().exec(sql); }
    std::int64_t count(const std::string& sql) const {
        auto connection = open();
        return query_int(connection, sql);
    }
    std::string text(const std::string& sql) const {
        auto connection = open();
        return query_text(connection, sql);
    }
    // One column of a job as text, with "<no row>" and "<null>" standing for a missing row and
    // NULL so they compare like any value.
    std::string job(const std::string& column, const std::string& id = "j1") const {
        auto connection = open();
        auto query = connection.prepare("SELECT " + column + " FROM transfer_jobs WHERE id = ?1");
        query.bind(1, id);
        if (!query.step()) {
            return "<no row>";
        }
        return query.is_null(0) ? "<null>" : query.text(0);
    }
    // Queues every chunk row of the index, in chunk order, for a chunk loop to take.
    void queue_every_chunk(RunState& state) const {
        auto connection = open();
        auto query = connection.prepare(
            "SELECT chunk_index, offset_bytes, size_bytes, checksum FROM transfer_chunks ORDER BY "
            "chunk_index");
        while (query.step()) {
            // Fields in PendingChunk order: index, offset, size, checksum.
            state.queue.push_back({static_cast<std::uint64_t>(query.int64(0)),
                                   static_cast<std::uint64_t>(query.int64(1)),
                                   static_cast<std::uint64_t>(query.int64(2)), query.text(3)});
        }
    }
    // Polls the job's status for up to 30 s, for runs on detached workers.
    bool job_reaches(const std::string& status, const std::string& id = "j1") const {
        return eventually([&] { return job("status", id) == status; }, std::chrono::seconds(30));
    }
    // Waits up to 30 s for the job to drop out of active_jobs(), so checks that follow do not race
    // a worker.
    bool worker_ended(const std::string& id = "j1") const {
        return eventually([&] { return active_jobs().count(id) == 0; }, std::chrono::seconds(30));
    }

  private:
    testing::TempFolder m_temp;
};

// Each error kind's what() text; io(errno) gives the system message followed by "(os error N)",
// and os_error() returns the code it was built with.
TEST(TransferErrorText, EveryKindHasItsDisplayText) {
    const std::vector<std::pair<TransferError, std::string>> cases = {
        {TransferError::message("transfer job was not found"), "transfer job was not found"},
        {TransferError::io(ENOENT), "I/O error: No such file or directory (os error 2)"},
        {TransferError::io("failed to fill whole buffer"), "I/O error: failed to fill whole buffer"},
        {TransferError::database(database::Error(1, "no such table: x")), "database error: no such table: x"},
        {TransferError::transport_disconnected("peer left"), "transport disconnected: peer left"},
        {TransferError::chunk_checksum_mismatch(17), "checksum mismatch for chunk 17"},
        {TransferError::whole_file_checksum_mismatch(), "whole-file checksum mismatch"},
        {TransferError::insufficient_disk_space(10, 20),
         "insufficient disk space: 10 bytes available, 20 bytes required"},
    };
    for (const auto& [error, display] : cases) {
        EXPECT_EQ(error.what(), display);
    }
    EXPECT_EQ(TransferError::io(EBUSY).os_error(), EBUSY);
}

// A queued job from recovery to completion: six chunk rows each completed on its first attempt,
// one session that ends completed, and no error rows.
TEST_F(TransferTest, AQueuedJobIsCopiedChunkByChunkCheckedAndMovedIntoPlace) {
    JobSpec spec;
    // 5 * 65536 + 1234 bytes make six chunks, the last one 1234 bytes long, which is why six
    // completed rows are expected.
    spec.content = random_bytes(5 * 65536 + 1234, 1);  // five whole chunks and a short last one
    spec.parallel = 3;
    add_job(spec);

    // recover_transfers returns how many jobs it requeued; their workers run detached, hence the
    // polling below.
    EXPECT_EQ(recover_transfers(database()), 1u);
    ASSERT_TRUE(job_reaches("completed")) << job("last_error");
    // Waits for the worker too, so the checks below do not race its last writes.
    ASSERT_TRUE(worker_ended());

    EXPECT_EQ(read_file(root() / "report.txt"), spec.content);
    // Nothing is left at the staging path once the file is in place.
    EXPECT_FALSE(fs::exists(temp_of(spec)));
    EXPECT_EQ(job("destination_path"), (root() / "report.txt").string());
    EXPECT_EQ(job("completed_chunks"), "6");
    EXPECT_EQ(job("transferred_bytes"), std::to_string(spec.content.size()));
    EXPECT_EQ(job("last_error"), "<null>");
    EXPECT_NE(job("started_at_ms"), "<null>");
    EXPECT_NE(job("completed_at_ms"), "<null>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_chunks WHERE status = 'completed' AND attempts = 1"
                    " AND completed_at_ms IS NOT NULL"),
              6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_sessions"), 1);
    EXPECT_EQ(
        text("SELECT status || ' ' || transport_kind || ' ' || peer_connection_id FROM transfer_sessions"),
        "completed local_test pc1");
    // Session id and resume token are two different 36-character values; a completed session still
    // records the last acknowledged chunk and a disconnect time.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM transfer_sessions WHERE length(id) = 36 AND length(resume_token) = 36"
              " AND id != resume_token AND last_acknowledged_chunk IS NOT NULL"
              " AND disconnected_at_ms IS NOT NULL"),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_errors"), 0);
}

TEST_F(TransferTest, AnInterruptedJobContinuesWithTheChunksNotYetCompleted) {
    JobSpec spec;
    spec.content = random_bytes(4 * 65536, 2);
    spec.status = "transferring";  // the host ended mid-run
    add_job(spec);
    // Chunk 0 landed before the interruption; chunk 1 was in flight.
    std::string partial(spec.content.size(), '\0');
    // The temp file at full length with chunk 0's bytes and zeros elsewhere, as a run that wrote
    // only chunk 0 leaves it.
    partial.replace(0, 65536, spec.content.substr(0, 65536));
    write_file(temp_of(spec), partial);
    exec("UPDATE transfer_chunks SET status = 'completed' WHERE chunk_index = 0");
    // Chunk 1 already counts one attempt; the next run adds one, giving the 2 in the expected
    // attempts "0,2,1,1".
    exec("UPDATE transfer_chunks SET status = 'transferring', attempts = 1 WHERE chunk_index = 1");
    exec("UPDATE transfer_jobs SET completed_chunks = 1, transferred_bytes = 65536");
    auto connection = open();
    // A session the interrupted run left connected; recovery is expected to mark it disconnected
    // and open a new one.
    insert_row(connection, "transfer_sessions",
               {{"id", "old-session"},
                {"job_id", "j1"},
                {"transport_kind", "local_test"},
                {"status", "connected"},
                {"resume_token", "t"},
                {"created_at_ms", 1},
                {"updated_at_ms", 1}});

    EXPECT_EQ(recover_transfers(database()), 1u);
    ASSERT_TRUE(job_reaches("completed")) << job("last_error");
    ASSERT_TRUE(worker_ended());

    EXPECT_EQ(read_file(root() / "report.txt"), spec.content);
    // Chunk 0 is recorded complete and is not fetched again, so its attempts stay 0; chunks 2 and
    // 3 need one each.
    EXPECT_EQ(text("SELECT group_concat(attempts, ',') FROM (SELECT attempts FROM transfer_chunks ORDER BY "
                   "chunk_index)"),
              "0,2,1,1");
    EXPECT_EQ(job("completed_chunks"), "4");
    EXPECT_EQ(job("transferred_bytes"), std::to_string(spec.content.size()));
    EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE id = 'old-session'"), "disconnected");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_sessions WHERE status = 'completed'"), 1);
}

// The whole-file check reads the temp file while the last chunks still move; a stretch that an earlier
// run recorded complete is read from the file like the rest, so bytes that went bad there still fail.
TEST_F(TransferTest, ABadStretchLeftByAnEarlierRunFailsTheWholeFileCheck) {
    JobSpec spec;
    spec.content = random_bytes(8 * 65536, 5);
    spec.status = "transferring";
    add_job(spec);
    std::string partial(spec.content.size(), '\0');
    // Only chunk 3's stretch holds real bytes, with one bit flipped at its byte 17; marked
    // completed, the chunk is not fetched again, so only the whole-file check can catch it.
    partial.replace(3 * 65536, 65536, spec.content.substr(3 * 65536, 65536));
    partial[3 * 65536 + 17] ^= 0x01;
    write_file(temp_of(spec), partial);
    exec("UPDATE transfer_chunks SET status = 'completed' WHERE chunk_index = 3");

    // Runs on this thread; the rows are read right after it returns.
    run_worker(database(), spec.id);
    EXPECT_EQ(job("status"), "failed");
    EXPECT_EQ(job("last_error"), "whole-file checksum mismatch");
    EXPECT_FALSE(fs::exists(root() / "report.txt"));
}

TEST_F(TransferTest, FinishedOrCanceledJobsAreLeftUntouched) {
    for (const std::string status : {"canceled", "completed"}) {
        JobSpec spec;
        spec.id = "job-" + status;
        spec.status = status;
        spec.content = "abc";
        add_job(spec);
        // A canceled or completed job must not be started: no start time, no temp file, no
        // session.
        run_job(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), status);
        EXPECT_EQ(job("started_at_ms", spec.id), "<null>");
        EXPECT_FALSE(fs::exists(temp_of(spec)));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_sessions"), 0);
}

TEST_F(TransferTest, TheTempFileIsSizedToTheJobBeforeChunksAreWritten) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> existing_temp;
    };
    const std::vector<Case> cases = {
        {"empty-file", "", std::nullopt},  // no chunk at all: created, verified
        {"longer-temp", random_bytes(70000, 3), std::string(200000, 'x')},  // cut to size
        {"shorter-temp", random_bytes(70000, 4), std::string(10, 'x')},     // grown to size
    };
    for (const auto& c : cases) {
        JobSpec spec;
        spec.id = c.name;
        spec.destination = c.name + ".bin";
        spec.content = c.content;
        add_job(spec);
        if (c.existing_temp) {
            // A temp file of the wrong length left from before; the run has to resize it, or a
            // stale tail or a short file would break the whole-file check.
            write_file(temp_of(spec), *c.existing_temp);
        }
        run_job(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), "completed") << c.name << ": " << job("last_error", spec.id);
        EXPECT_EQ(read_file(root() / spec.destination), c.content) << c.name;
    }

    // All chunks done but the temp file missing: it is created at full length and fails the whole check.
    JobSpec spec;
    spec.id = "no-chunks-left";
    spec.destination = "gone.bin";
    spec.content = "payload";
    add_job(spec);
    // Every chunk recorded complete and no temp file: nothing is fetched, the created file holds
    // only zeros, and its checksum cannot match that of "payload".
    exec("UPDATE transfer_chunks SET status = 'completed' WHERE job_id = 'no-chunks-left'");
    run_worker(database(), spec.id);
    EXPECT_EQ(job("status", spec.id), "failed");
    EXPECT_EQ(job("last_error", spec.id), "whole-file checksum mismatch");
    // A failed job takes its temp file with it; its chunks are to be fetched again.
    EXPECT_FALSE(fs::exists(temp_of(spec)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_chunks WHERE job_id = 'no-chunks-left' AND status = "
                    "'completed'"),
              0);
    EXPECT_FALSE(fs::exists(root() / "gone.bin"));
}

TEST_F(TransferTest, ABadChunkIsRetriedWithBackoffThenFailsTheJob) {
    JobSpec spec;
    spec.content = random_bytes(3 * 65536, 5);
    // Two chunk threads, so the other chunks land while chunk 0 keeps failing.
    spec.parallel = 2;
    add_job(spec);
    // A checksum in upper-case digits never matches.
    exec("UPDATE transfer_chunks SET checksum = upper(checksum) WHERE chunk_index = 0");

    const auto start = Clock::now();
    run_worker(database(), "j1");
    EXPECT_GE(seconds_since(start), 0.7);  // 100 + 200 + 400 ms of backoff

    EXPECT_EQ(job("status"), "failed");
    EXPECT_EQ(job("last_error"), "checksum mismatch for chunk 0");
    // With retry_limit 3 the chunk ends failed after three attempts and keeps the last error.
    EXPECT_EQ(text("SELECT status || ' ' || attempts || ' ' || last_error FROM transfer_chunks WHERE "
                   "chunk_index = 0"),
              "failed 3 checksum mismatch for chunk 0");
    // The chunks that had landed went with the deleted temp file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_chunks WHERE chunk_index > 0 AND status = 'pending'"), 2);
    // One error row per attempt: retryable 1 for the first two, 0 for the third, which had no
    // attempt left.
    EXPECT_EQ(text("SELECT group_concat(retryable, ',') FROM (SELECT retryable FROM transfer_errors"
                   " WHERE error_code = 'chunk_retry' AND chunk_index = 0 AND message = 'checksum mismatch "
                   "for chunk 0'"
                   " ORDER BY id)"),
              "1,1,0");
    // The job-level row has no chunk index and is not retryable.
    EXPECT_EQ(
        text("SELECT error_code || '|' || ifnull(chunk_index, 'null') || '|' || message || '|' || retryable"
             " FROM transfer_errors WHERE error_code = 'transfer_failed'"),
        "transfer_failed|null|checksum mismatch for chunk 0|0");
    EXPECT_FALSE(fs::exists(root() / "report.txt"));
    EXPECT_FALSE(fs::exists(temp_of(spec)));
    // A session of a failed run stays as it was.
    EXPECT_EQ(text("SELECT status FROM transfer_sessions"), "connected");

    // A later run gives every undone chunk, the failed one included, a fresh allowance.
    exec("UPDATE transfer_chunks SET checksum = lower(checksum)");
    // Chunk 0 already has three attempts; the fresh allowance lets it run again, bringing it to 4,
    // where an inherited count would fail it at once.
    run_job(database(), "j1");
    EXPECT_EQ(job("status"), "completed");
    EXPECT_EQ(text("SELECT attempts FROM transfer_chunks WHERE chunk_index = 0"), "4");
    EXPECT_EQ(read_file(root() / "report.txt"), spec.content);
}

TEST_F(TransferTest, ReadFailuresAndRowsThatCannotBeLoadedFailTheJob) {
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;
    };
    // A short or missing source fails the chunk read; a NULL peer connection or a negative thread
    // count fails the loading of the job row.
    const std::vector<Case> cases = {
        {"source-shorter", [this] { write_file(source_of("source-shorter"), "short"); },
         "I/O error: failed to fill whole buffer"},
        {"source-missing", [this] { fs::remove(source_of("source-missing")); },
         "I/O error: No such file or directory (os error 2)"},
        {"null-peer",
         [this] { exec("UPDATE transfer_jobs SET peer_connection_id = NULL WHERE id = 'null-peer'"); },
         "database error: Column peer_connection_id holds NULL where a text is required"},
        {"negative-threads",
         [this] { exec("UPDATE transfer_jobs SET max_parallel_chunks = -1 WHERE id = 'negative-threads'"); },
         "database error: Value -1 in column max_parallel_chunks is out of range"},
    };
    for (const auto& c : cases) {
        JobSpec spec;
        spec.id = c.name;
        spec.destination = c.name + ".bin";
        spec.content = random_bytes(1000, 6);
        // One attempt per chunk, so a failing read ends the job without backoff waits.
        spec.retry_limit = 1;
        add_job(spec);
        // Damage is done after add_job, so the job and chunk rows still describe the original 1000
        // bytes.
        c.damage();
        run_worker(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), "failed") << c.name;
        EXPECT_EQ(job("last_error", spec.id), c.error) << c.name;
        // Exactly one transfer_failed row per job, whatever the cause.
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM transfer_errors WHERE error_code = 'transfer_failed' AND job_id = '" +
                  c.name + "'"),
            1)
            << c.name;
    }
    // A job id without a row throws from run_job itself; there is no row to record the failure on.
    try {
        run_job(database(), "no-such-job");
        ADD_FAILURE() << "a missing job ran";
    } catch (const TransferError& error) {
        EXPECT_STREQ(error.what(), "transfer job was not found");
    }
}

// A job row is written by other programs: the host writes, moves and deletes only inside a root.
TEST_F(TransferTest, FilesOutsideEveryRootAreRefused) {
    // A link inside the root that points outside it, for the two link cases.
    fs::create_directories(outside() / "elsewhere");
    fs::create_directory_symlink(outside() / "elsewhere", root() / "link");
    struct Case {
        std::string name;
        std::string temp;
        std::string destination;
        std::string error;
    };
    const std::string r = root().string();
    const std::string o = outside().string();
    // sibling-prefix shares the root's text as a prefix yet is another folder, so containment has
    // to go by path components; the root itself is not accepted as a destination file.
    const std::vector<Case> cases = {
        {"temp-outside", o + "/x.tmp", "a.bin",
         "temporary file path is outside every sync root: " + o + "/x.tmp"},
        {"dest-outside", "", o + "/elsewhere/a.bin",
         "destination path is outside every sync root: " + o + "/elsewhere/a.bin"},
        {"dest-dotdot", "", r + "/../elsewhere/a.bin",
         "destination path is outside every sync root: " + r + "/../elsewhere/a.bin"},
        {"dest-relative", "", "relative.bin", "destination path is outside every sync root: relative.bin"},
        {"dest-root-itself", "", r, "destination path is outside every sync root: " + r},
        {"sibling-prefix", r + "-other/x.tmp", "a.bin",
         "temporary file path is outside every sync root: " + r + "-other/x.tmp"},
        {"dest-through-link", "", r + "/link/a.bin",
         "destination path goes through a symbolic link: " + r + "/link/a.bin"},
        {"temp-through-link", r + "/link/x.tmp", "a.bin",
         "temporary file path goes through a symbolic link: " + r + "/link/x.tmp"},
    };
    for (const auto& c : cases) {
        JobSpec spec;
        spec.id = c.name;
        spec.temp = c.temp;
        spec.destination = c.destination;
        spec.content = "data";
        add_job(spec);
        // add_job joins a relative destination to the root, so the stored value is set back to the
        // bare relative name.
        if (c.destination == "relative.bin") {
            exec("UPDATE transfer_jobs SET destination_path = 'relative.bin' WHERE id = 'dest-relative'");
        }
        run_worker(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), "failed") << c.name;
        EXPECT_EQ(job("last_error", spec.id), c.error) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_sessions"), 0);  // refused before anything was touched
    // Refused jobs wrote nothing outside the root, neither through the link nor at the outside
    // temp path.
    EXPECT_TRUE(fs::is_empty(outside() / "elsewhere"));
    EXPECT_FALSE(fs::exists(outside() / "x.tmp"));

    // Dots inside the root are resolved, and the stored destination is the resolved path.
    JobSpec spec;
    spec.id = "dots-inside";
    // sub does not exist, yet the path resolves to root/inside.bin and the job completes there.
    spec.destination = r + "/sub/../inside.bin";
    spec.content = "inside";
    add_job(spec);
    run_job(database(), spec.id);
    EXPECT_EQ(job("status", spec.id), "completed") << job("last_error", spec.id);
    EXPECT_EQ(job("destination_path", spec.id), r + "/inside.bin");
    EXPECT_EQ(read_file(root() / "inside.bin"), "inside");
}

TEST(CollisionFreeName, KeepsTheLastExtensionApart) {
    testing::TempFolder folder;
    const auto f = folder.path().string();
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    };
    // A counter goes before the last extension only, starts at 1 and skips taken names; a name
    // with a leading dot and no other dot gets the counter at its end.
    const std::vector<Case> cases = {
        {"report.txt", {}, "report (1).txt"},
        {"report.txt", {"report (1).txt", "report (2).txt"}, "report (3).txt"},
        {"archive.tar.gz", {}, "archive.tar (1).gz"},
        {"notes", {}, "notes (1)"},
        {".bashrc", {}, ".bashrc (1)"},
        {std::string("bad\xff.txt"), {}, "file (1).txt"},
        {std::string("name.\xfe"), {}, "name (1)"},
    };
    for (const auto& c : cases) {
        // The taken names exist only for their own case and are removed after it.
        for (const auto& name : c.taken) {
            write_file(folder.path() / name, "");
        }
        EXPECT_EQ(collision_free_name(f + "/" + c.name), f + "/" + c.expected) << c.name;
        for (const auto& name : c.taken) {
            fs::remove(folder.path() / name);
        }
    }
    // A path with no parent folder is refused with the same message for "/" and the empty string.
    for (const std::string path : {"/", ""}) {
        try {
            collision_free_name(path);
            ADD_FAILURE() << "no error for '" << path << "'";
        } catch (const TransferError& error) {
            EXPECT_STREQ(error.what(), "destination parent is required");
        }
    }
}

TEST_F(TransferTest, AnExistingDestinationIsHandledByTheCollisionPolicy) {
    struct Case {
        std::string policy;
        std::string status;
        std::string final_name;  // where the new content ends up
        std::string error;
    };
    // keep and rename both leave the old file and give the new content a numbered name; fail keeps
    // the old file, removes the temp file and fails the job.
    const std::vector<Case> cases = {
        {"keep", "completed", "report (1).txt", ""},
        {"rename", "completed", "report (1).txt", ""},
        {"replace", "completed", "report.txt", ""},
        {"fail", "failed", "", "destination file appeared during transfer"},
    };
    for (const auto& c : cases) {
        const auto folder = root() / c.policy;
        // The old file gets mode 0640, and the replace case expects the file in place afterwards
        // to carry these same bits.
        write_file(folder / "report.txt", "older");
        ::chmod((folder / "report.txt").c_str(), 0640);
        JobSpec spec;
        spec.id = c.policy;
        spec.policy = c.policy;
        spec.destination = c.policy + "/report.txt";
        spec.content = "newer content of " + c.policy;
        add_job(spec);
        run_worker(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), c.status) << c.policy;
        if (c.error.empty()) {
            EXPECT_EQ(read_file(folder / c.final_name), spec.content) << c.policy;
            EXPECT_EQ(job("destination_path", spec.id), (folder / c.final_name).string());
            if (c.final_name != "report.txt") {
                EXPECT_EQ(read_file(folder / "report.txt"), "older") << c.policy;
            } else {
                EXPECT_EQ(fs::status(folder / "report.txt").permissions(),
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            }
        } else {
            EXPECT_EQ(job("last_error", spec.id), c.error);
            EXPECT_EQ(read_file(folder / "report.txt"), "older");
            EXPECT_FALSE(fs::exists(temp_of(spec)));
        }
    }
}

// A file that takes the name after it was chosen is never overwritten by a move without "replace".
TEST(MoveIntoPlace, WithoutReplaceAFileThatAppearedIsKept) {
    testing::TempFolder folder;
    const auto temp = (folder / "x.tmp").string();
    const auto destination = (folder / "x.txt").string();
    write_file(temp, "new");
    write_file(destination, "appeared meanwhile");
    try {
        // With replace false an existing destination is refused with EEXIST, and both files stay
        // as they were.
        move_into_place(temp, destination, false);
        ADD_FAILURE() << "the move replaced a file";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.os_error(), EEXIST);
    }
    EXPECT_EQ(read_file(destination), "appeared meanwhile");
    EXPECT_EQ(read_file(temp), "new");

    // With replace true the destination is overwritten and the temp file is gone.
    move_into_place(temp, destination, true);
    EXPECT_EQ(read_file(destination), "new");
    EXPECT_FALSE(fs::exists(temp));

    // The destination's folder is not created.
    write_file(temp, "again");
    try {
        // move_with_retry passes ENOENT on; the missing folder is not created.
        move_with_retry(temp, (folder / "missing" / "x.txt").string(), false);
        ADD_FAILURE() << "moved into a missing folder";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.os_error(), ENOENT);
    }
}

// Sets or clears the immutable attribute; false when the file system or the process cannot.
bool set_immutable(const fs::path& path, bool on) {
    // Opened as a folder only, because the tests lock folders.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // Reads the current flags first so only the immutable bit changes; setting is skipped when
    // reading failed.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST(MoveIntoPlace, ADeniedMoveIsTriedAgainUpToSixTimes) {
    testing::TempFolder folder;
    const auto locked = folder / "locked";
    fs::create_directories(locked);
    const auto temp = (folder / "x.tmp").string();
    write_file(temp, "content");
    // Setting the flag usually needs a privileged process and a file system that supports it;
    // without the lock the retries cannot be shown.
    if (!set_immutable(locked, true)) {
        GTEST_SKIP() << "this file system cannot lock a folder";
    }
    // Unlocked while the retries are still going: the move goes through.
    std::thread unlock([&] {
        // With waits of 100 and 200 ms the tries fall at about 0, 100 and 300 ms, so the unlock at
        // 250 ms lets the third try succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        set_immutable(locked, false);
    });
    auto start = Clock::now();
    move_with_retry(temp, (locked / "x.txt").string(), false);
    unlock.join();
    EXPECT_GE(seconds_since(start), 0.25);
    EXPECT_EQ(read_file(locked / "x.txt"), "content");

    // Locked for good: 100 + 200 + 400 + 800 + 1600 ms of waiting, then the last error.
    write_file(temp, "content");
    ASSERT_TRUE(set_immutable(locked, true));
    start = Clock::now();
    try {
        move_with_retry(temp, (locked / "y.txt").string(), false);
        ADD_FAILURE() << "moved into a locked folder";
    } catch (const TransferError& error) {
        // The immutable folder refuses with EPERM, and the error of the last try is the one
        // thrown.
        EXPECT_EQ(error.os_error(), EPERM);
    }
    // Six tries with five waits in between: 100 + 200 + 400 + 800 + 1600 = 3100 ms.
    EXPECT_GE(seconds_since(start), 3.1);
    // Unlocked again so the temporary folder can be removed.
    set_immutable(locked, false);
}

// Adds roots with per-root network settings and sets the reported network, for root_gate and for
// the gate checks of a run.
class RootGateTest : public TransferTest {
  protected:
    void add_root_settings(const std::string& id, const std::string& path, bool wifi_only, bool allow_metered,
                           std::optional<std::int64_t> limit, bool enabled = true) {
        auto connection = open();
        // The root row carries path and enabled; wifi_only, allow_metered and an optional limit go
        // in sync_root_settings, keyed by the root's id.
        insert_row(connection, "sync_roots",
                   {{"id", id},
                    {"path", path},
                    {"enabled", std::int64_t{enabled}},
                    {"created_at_ms", 1},
                    {"updated_at_ms", 1}});
        testing::Row settings = {{"root_id", id},
                                 {"wifi_only", std::int64_t{wifi_only}},
                                 {"allow_metered", std::int64_t{allow_metered}},
                                 {"updated_at_ms", 1}};
        if (limit) {
            settings.emplace_back("speed_limit_bps", *limit);
        }
        insert_row(connection, "sync_root_settings", settings);
    }
    void set_network(const std::string& type, bool metered) {
        // The previous report is deleted first, so each case sees only its own network state.
        exec("DELETE FROM network_runtime_state");
        auto connection = open();
        insert_row(connection, "network_runtime_state",
                   {{"device_id", "this-pc"},
                    {"network_type", type},
                    {"metered", std::int64_t{metered}},
                    {"updated_at_ms", 5}});
    }
};

TEST_F(RootGateTest, EveryContainingRootGatesTheTransfer) {
    // Nested roots: inner lies inside outer, while Database only shares Data's text as a prefix.
    add_root_settings("outer", "/data/Data", false, false, 800000);
    add_root_settings("inner", "/data/Data/Photos", true, true, 500000);
    add_root_settings("wifi", "/data/Database", true, true, std::nullopt);
    add_root_settings("off", "/data/Off", true, false, 1, false);  // disabled roots do not count
    struct Case {
        std::optional<std::pair<std::string, bool>> network;  // none: nothing reported yet
        std::string source;
        std::string destination;
        bool open;
        std::string reason;
        std::optional<std::uint64_t> limit;
    };
    // Source and destination both count. An open gate takes the smallest limit of the containing
    // roots, 500000 rather than 800000 under both outer and inner; a closed gate has no limit.
    // Network types are matched exactly, so "WiFi" does not satisfy wifi_only.
    const std::vector<Case> cases = {
        {std::pair("wifi", false), "/elsewhere/a", "/data/Data/Photos/a.jpg", true, "", 500000},
        {std::pair("wifi", false), "/data/Data/a", "/x/a", true, "", 800000},
        {std::pair("wifi", false), "/x/a", "/y/a", true, "", std::nullopt},
        // An outer root refusing metered networks blocks a file of an inner root that allows them.
        {std::pair("wifi", true), "/x/a", "/data/Data/Photos/a.jpg", false, "root_metered_blocked",
         std::nullopt},
        // Both close: the inner (longer) root's reason is the one recorded.
        {std::pair("ethernet", true), "/x/a", "/data/Data/Photos/a.jpg", false, "root_wifi_required",
         std::nullopt},
        // Data does not contain Database.
        {std::pair("ethernet", true), "/x/a", "/data/Database/a", false, "root_wifi_required", std::nullopt},
        {std::pair("ethernet", false), "/x/a", "/data/Data/b", true, "", 800000},
        // Nothing reported: "unknown" and not metered.
        {std::nullopt, "/data/Database/a", "/x/a", false, "root_wifi_required", std::nullopt},
        {std::nullopt, "/data/Data/a", "/x/a", true, "", 800000},
        {std::pair("WiFi", false), "/data/Database/a", "/x/a", false, "root_wifi_required", std::nullopt},
        {std::pair("wifi", false), "/data/Off/a", "/x", true, "", std::nullopt},
    };
    // The roots stay the same for every case; only the network report changes or is cleared.
    for (const auto& c : cases) {
        if (c.network) {
            set_network(c.network->first, c.network->second);
        } else {
            exec("DELETE FROM network_runtime_state");
        }
        auto connection = open();
        const auto gate = root_gate(connection, c.source, c.destination);
        EXPECT_EQ(gate.open, c.open) << c.source << " -> " << c.destination;
        EXPECT_EQ(gate.reason, c.reason) << c.source << " -> " << c.destination;
        EXPECT_EQ(gate.limit_bps, c.limit) << c.source << " -> " << c.destination;
    }
}

TEST_F(RootGateTest, AClosedGateOrAPolicyRefusalPausesTheJob) {
    struct Case {
        std::string name;
        bool device_paused;
        bool root_wifi_only;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"gate", false, true, "root_wifi_required"},
        {"policy", true, false, "background_host_pause"},
        {"both", true, true, "background_host_pause"},  // the device policy wins
    };
    for (const auto& c : cases) {
        network_policy::NetworkPolicy policy;
        policy.globally_paused = c.device_paused;
        // The saved device policy is the one a run sees; in "both" its reason is the one recorded.
        network_policy::save_policy(database(), policy, "local");
        exec("DELETE FROM sync_root_settings");
        // Only one root has settings at a time; the previous case's row is deleted first.
        add_root_settings("gate-" + c.name, (root() / c.name).string(), c.root_wifi_only, true, std::nullopt);
        JobSpec spec;
        spec.id = c.name;
        spec.destination = c.name + "/file.bin";
        // 200000 bytes at 65536 per chunk make 4 chunks, none of which a paused run may touch.
        spec.content = random_bytes(200000, 7);
        add_job(spec);

        run_job(database(), spec.id);
        EXPECT_EQ(job("status", spec.id), "paused") << c.name;
        EXPECT_EQ(job("last_error", spec.id), c.reason) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_chunks WHERE job_id = '" + c.name +
                        "' AND status = 'pending' AND attempts = 0"),
                  4)
            << c.name;
        // The session opened for the run is left paused, not disconnected.
        EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE job_id = '" + c.name + "'"), "paused")
            << c.name;
    }
}

TEST(RateLimiterTest, PacesTheAverageRateUnderTheSmallestLimit) {
    // Job 1,000,000 B/s and an override of 500,000 B/s: 100,000 bytes are due after 0.2 s.
    RateLimiter limited(1000000);
    auto start = Clock::now();
    limited.acquire(50000, 500000);
    limited.acquire(50000, 500000);
    // Two acquires of 50000 bytes under the smaller limit of 500000 B/s are due after 0.2 s,
    // checked with a small margin.
    EXPECT_GE(seconds_since(start), 0.19);

    // Limits of 0 mean none; bytes passed without a limit are not counted against a later one.
    for (const std::optional<std::uint64_t> job_limit :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
        RateLimiter unlimited(job_limit);
        start = Clock::now();
        unlimited.acquire(100000000, std::nullopt);
        unlimited.acquire(100000000, 0);
        unlimited.acquire(1000, 1000000);  // 1 ms due
        EXPECT_LT(seconds_since(start), 1.0);
    }
    // 0 counts as no limit, so the other value wins, and two missing or zero limits give none.
    EXPECT_EQ(smaller_limit(0, 5), 5u);
    EXPECT_EQ(smaller_limit(7, 5), 5u);
    EXPECT_EQ(smaller_limit(std::nullopt, 0), std::nullopt);
}

TEST_F(TransferTest, RecordingAChunkTwiceCountsItOnce) {
    JobSpec spec;
    spec.content = random_bytes(1000, 8);
    add_job(spec);
    auto connection = open();
    // Two sessions for the job; only the one created last gets the acknowledged chunk.
    insert_row(connection, "transfer_sessions",
               {{"id", "older"},
                {"job_id", "j1"},
                {"transport_kind", "local_test"},
                {"status", "disconnected"},
                {"resume_token", "a"},
                {"created_at_ms", 1},
                {"updated_at_ms", 1}});
    insert_row(connection, "transfer_sessions",
               {{"id", "newest"},
                {"job_id", "j1"},
                {"transport_kind", "local_test"},
                {"status", "connected"},
                {"resume_token", "b"},
                {"created_at_ms", 2},
                {"updated_at_ms", 2}});
    const PendingChunk chunk{0, 0, 1000, ""};
    complete_chunk(connection, "j1", chunk);
    // The second call for the same chunk must not add to completed_chunks or transferred_bytes.
    complete_chunk(connection, "j1", chunk);
    EXPECT_EQ(job("completed_chunks"), "1");
    EXPECT_EQ(job("transferred_bytes"), "1000");
    EXPECT_EQ(
        text("SELECT ifnull(last_acknowledged_chunk, 'null') FROM transfer_sessions WHERE id = 'newest'"),
        "0");
    EXPECT_EQ(
        text("SELECT ifnull(last_acknowledged_chunk, 'null') FROM transfer_sessions WHERE id = 'older'"),
        "null");
}

// A chunk thread records a written chunk together with its next index write. A pause noticed between
// two chunks must still record the chunk written last, and no chunk may be recorded before its data is
// in the temp file.
TEST_F(TransferTest, AChunkThreadThatStopsRecordsEveryChunkItWroteAndNoMore) {
    JobSpec spec;
    spec.content = random_bytes(4 * 65536, 9);
    spec.status = "transferring";
    add_job(spec);
    // A zero-filled temp file at full size, so any chunk recorded before its bytes are written
    // shows up.
    write_file(temp_of(spec), std::string(spec.content.size(), '\0'));

    // Pauses the job while chunk 1 is read; checks on every read that each chunk recorded complete so
    // far already has its bytes in the temp file.
    struct PausingTransport : Transport {
        fs::path database;
        fs::path temp;
        const JobSpec* spec;
        std::vector<std::string> problems;
        std::string kind_name() const override { return "local_test"; }
        void reconnect() override {}
        // Runs on the chunk thread before each read, so each read checks every record made up to
        // then.
        std::string read_chunk(const PendingChunk& chunk) override {
            auto connection = database::open_index(database);
            for (auto& problem : chunks_recorded_before_written(connection, temp, spec->content)) {
                problems.push_back(std::move(problem));
            }
            if (chunk.chunk_index == 1) {
                // Paused while chunk 1 is read: chunk 1 is still written and recorded, then the
                // loop stops with chunks 2 and 3 pending and untried.
                connection.exec("UPDATE transfer_jobs SET status = 'paused' WHERE id = 'j1'");
            }
            return spec->content.substr(chunk.offset_bytes, chunk.size_bytes);
        }
    } transport;
    transport.database = database();
    transport.temp = temp_of(spec);
    transport.spec = &spec;

    // No limit, so pacing adds no waits.
    RateLimiter limiter(std::nullopt);
    RunState state;
    state.transport = &transport;
    state.limiter = &limiter;
    std::vector<std::uint64_t> told;
    // Called once per recorded chunk; here it must see 0 and 1 only.
    state.chunk_completed = [&](const PendingChunk& chunk) { told.push_back(chunk.chunk_index); };
    queue_every_chunk(state);
    ASSERT_EQ(state.queue.size(), 4u);

    // A single chunk loop on this thread, taking chunks from the queue in order.
    run_chunk_loop(database(), "j1", temp_of(spec), state, 3);

    // front() is only evaluated when the expectation fails, that is when problems is not empty.
    EXPECT_TRUE(transport.problems.empty()) << transport.problems.front();
    EXPECT_EQ(text("SELECT group_concat(status || ':' || attempts, ',') FROM (SELECT status, attempts"
                   " FROM transfer_chunks ORDER BY chunk_index)"),
              "completed:1,completed:1,pending:0,pending:0");
    EXPECT_EQ(job("completed_chunks"), "2");
    EXPECT_EQ(job("transferred_bytes"), std::to_string(2 * 65536));
    EXPECT_EQ(told, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(read_file(temp_of(spec)).substr(0, 2 * 65536), spec.content.substr(0, 2 * 65536));
}

// Chunk threads of one run share commits: a thread may record another's written chunk and attempt mark.
// Whoever commits, a chunk is recorded only once its bytes are in the temp file, and an attempt's mark
// is committed before its read starts.
TEST_F(TransferTest, ChunkThreadsSharingCommitsRecordChunksOnlyAfterTheirDataAndMarkAttemptsFirst) {
    JobSpec spec;
    // 16 KiB chunks give 24 small chunks, so four threads interleave many commits.
    spec.chunk_size = 16384;
    spec.content = random_bytes(24 * 16384, 11);
    spec.status = "transferring";
    add_job(spec);
    write_file(temp_of(spec), std::string(spec.content.size(), '\0'));

    struct CheckingTransport : Transport {
        fs::path database;
        fs::path temp;
        const JobSpec* spec;
        // Guards problems, because read_chunk runs on several chunk threads at once.
        std::mutex mutex;
        std::vector<std::string> problems;
        std::string kind_name() const override { return "local_test"; }
        void reconnect() override {}
        std::string read_chunk(const PendingChunk& chunk) override {
            auto connection = database::open_index(database);
            std::vector<std::string> found = chunks_recorded_before_written(connection, temp, spec->content);
            auto mark = connection.prepare(
                "SELECT status || ':' || attempts FROM transfer_chunks WHERE chunk_index = ?1");
            mark.bind(1, static_cast<std::int64_t>(chunk.chunk_index));
            // The chunk's own row must show its first attempt committed before the read begins.
            if (!mark.step() || mark.text(0) != "transferring:1") {
                found.push_back("chunk " + std::to_string(chunk.chunk_index) + " read before its mark");
            }
            const std::lock_guard lock(mutex);
            problems.insert(problems.end(), found.begin(), found.end());
            return spec->content.substr(chunk.offset_bytes, chunk.size_bytes);
        }
    } transport;
    transport.database = database();
    transport.temp = temp_of(spec);
    transport.spec = &spec;

    RateLimiter limiter(std::nullopt);
    RunState state;
    state.transport = &transport;
    state.limiter = &limiter;
    std::mutex told_mutex;
    std::vector<std::uint64_t> told;
    state.chunk_completed = [&](const PendingChunk& chunk) {
        const std::lock_guard lock(told_mutex);
        told.push_back(chunk.chunk_index);
    };
    queue_every_chunk(state);
    ASSERT_EQ(state.queue.size(), 24u);

    std::vector<std::thread> threads;
    // Four loops over one RunState share its queue, limiter, transport and commits.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { run_chunk_loop(database(), "j1", temp_of(spec), state, 3); });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(transport.problems.empty()) << transport.problems.front();
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_chunks WHERE status = 'completed' AND attempts = 1"), 24);
    EXPECT_EQ(job("completed_chunks"), "24");
    EXPECT_EQ(job("transferred_bytes"), std::to_string(24 * 16384));
    // Completion order depends on the threads, so the reported indexes are sorted before comparing
    // them with 0 to 23.
    std::sort(told.begin(), told.end());
    std::vector<std::uint64_t> every(24);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(told, every);
    EXPECT_EQ(read_file(temp_of(spec)), spec.content);
}

// Writes that wait for a run's turn go into one transaction; when one of them fails, the others are
// still committed and only the failing thread gets the error.
TEST_F(TransferTest, IndexWritesThatWaitShareOneCommitAndAFailingOneFailsAlone) {
    JobSpec spec;
    spec.content = "x";
    add_job(spec);
    RunIndexWriter writer;
    // Inserts one error row through the statement cache of the connection whose turn it is.
    const auto insert = [](watcher::StatementCache& statements, const std::string& message) {
        auto insert = statements(
            "INSERT INTO transfer_errors(job_id, chunk_index, error_code, message, retryable, created_at_ms)"
            " VALUES ('j1', NULL, 'test', ?1, 0, 1)");
        insert->bind(1, message).run();
    };

    std::atomic<int> waiting{0};
    std::atomic<bool> first_in_turn{false};
    // The first writer takes the turn and holds it until both later writers have announced
    // themselves.
    std::thread first([&] {
        auto connection = open();
        watcher::StatementCache statements(connection);
        writer.write(statements, [&](watcher::StatementCache& use) {
            insert(use, "first");
            first_in_turn = true;
            // Holds the turn until the other two are queued behind it.
            while (waiting < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Extra time for the two announced threads to reach write() and queue behind the held
            // turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
    });
    ASSERT_TRUE(eventually([&] { return first_in_turn.load(); }, std::chrono::seconds(10)));

    std::mutex used_mutex;
    std::set<const watcher::StatementCache*> used;
    std::string second_error = "<none>";
    std::string third_error = "<none>";
    std::int64_t second_seen_on_return = -1;
    // Each later writer counts itself as waiting before calling write(); the failing one throws
    // from inside its callback.
    const auto later = [&](const std::string& message, bool fail, std::string& error) {
        auto connection = open();
        watcher::StatementCache statements(connection);
        ++waiting;
        try {
            writer.write(statements, [&](watcher::StatementCache& use) {
                {
                    const std::lock_guard lock(used_mutex);
                    // Records which cache each callback was handed, to show both ran on one
                    // connection.
                    used.insert(&use);
                }
                insert(use, message);
                if (fail) {
                    throw database::Error(19, "refused");
                }
            });
            if (!fail) {
                // Counted on a fresh connection right after write() returns, so a count of 1 shows
                // the row was committed by then.
                second_seen_on_return =
                    count("SELECT COUNT(*) FROM transfer_errors WHERE message = '" + message + "'");
            }
        } catch (const database::Error& caught) {
            error = caught.what();
        }
    };
    std::thread second([&] { later("second", false, second_error); });
    std::thread third([&] { later("third", true, third_error); });
    first.join();
    second.join();
    third.join();

    EXPECT_EQ(used.size(), 1u);  // both ran on the connection of whichever thread's turn came
    EXPECT_EQ(second_error, "<none>");
    EXPECT_EQ(second_seen_on_return, 1);  // committed before its thread went on
    EXPECT_EQ(third_error, "refused");
    // The failing callback's row is gone while the second's, which shared its commit, remains.
    EXPECT_EQ(
        text("SELECT group_concat(message, ',') FROM (SELECT message FROM transfer_errors ORDER BY id)"),
        "first,second");
}

TEST_F(TransferTest, RecoveryRequeuesInterruptedJobsOnly) {
    // The device policy pauses every run at its first chunk, so the rows recovery wrote stay visible.
    network_policy::NetworkPolicy policy;
    policy.globally_paused = true;
    network_policy::save_policy(database(), policy, "local");
    // Each status gets chunks marked transferring, a connected session and a leftover gate reason,
    // so recovery's changes can be told apart.
    for (const std::string status :
         {"queued", "transferring", "waiting_network", "verifying", "paused", "failed"}) {
        JobSpec spec;
        spec.id = status;
        spec.status = status;
        spec.destination = status + ".bin";
        spec.content = random_bytes(1000, 9);
        add_job(spec);
        exec("UPDATE transfer_jobs SET last_error = 'root_wifi_required' WHERE id = '" + status + "'");
        exec("UPDATE transfer_chunks SET status = 'transferring' WHERE job_id = '" + status + "'");
        auto connection = open();
        insert_row(connection, "transfer_sessions",
                   {{"id", "s-" + status},
                    {"job_id", status},
                    {"transport_kind", "local_test"},
                    {"status", "connected"},
                    {"resume_token", "t"},
                    {"created_at_ms", 1},
                    {"updated_at_ms", 1}});
    }

    // Four of the six statuses are requeued; paused and failed jobs are left alone.
    EXPECT_EQ(recover_transfers(database()), 4u);
    for (const std::string id : {"queued", "transferring", "waiting_network", "verifying"}) {
        ASSERT_TRUE(worker_ended(id));
        EXPECT_EQ(job("status", id), "paused") << id;
        EXPECT_EQ(job("last_error", id), "background_host_pause") << id;
        // An interrupted chunk becomes "retry" rather than "pending".
        EXPECT_EQ(text("SELECT status FROM transfer_chunks WHERE job_id = '" + id + "'"), "retry") << id;
        EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE id = 's-" + id + "'"), "disconnected")
            << id;
    }
    for (const std::string id : {"paused", "failed"}) {
        EXPECT_EQ(job("status", id), id);
        EXPECT_EQ(job("last_error", id), "root_wifi_required");
        EXPECT_EQ(text("SELECT status FROM transfer_chunks WHERE job_id = '" + id + "'"), "transferring");
        EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE id = 's-" + id + "'"), "connected");
    }
}

// A slow job (64 KiB chunks at 256 KiB/s) to act on while it runs.
JobSpec slow_job(const std::string& id, std::size_t size = 1024 * 1024) {
    JobSpec spec;
    spec.id = id;
    spec.destination = id + ".bin";
    spec.content = random_bytes(size, 10);
    // 1 MiB at 256 KiB/s takes about 4 s, long enough to act on the run midway.
    spec.parallel = 2;
    spec.speed_limit = 256 * 1024;
    return spec;
}

TEST_F(TransferTest, HostPauseAndResumeActOnlyOnTheHostsOwnPauses) {
    add_job(slow_job("running"));
    // A verifying job is not paused for the host.
    JobSpec verifying;
    verifying.id = "verifying";
    verifying.status = "verifying";
    verifying.content = "v";
    add_job(verifying);
    // Paused by a root gate, with a reason other than the host's.
    JobSpec gated;
    gated.id = "gated";
    gated.status = "paused";
    gated.content = "g";
    add_job(gated);
    exec("UPDATE transfer_jobs SET last_error = 'root_wifi_required' WHERE id = 'gated'");

    spawn_worker(database(), "running");
    // Waits for two completed chunks so the pause lands mid-run.
    ASSERT_TRUE(eventually([&] { return std::stoll(job("completed_chunks", "running")) >= 2; }));
    EXPECT_EQ(pause_for_host(database()), 1u);  // not the verifying one
    ASSERT_TRUE(worker_ended("running"));
    EXPECT_EQ(job("status", "running"), "paused");
    EXPECT_EQ(job("last_error", "running"), "background_host_pause");
    EXPECT_EQ(job("status", "verifying"), "verifying");
    EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE job_id = 'running'"), "paused");
    // Fewer than the job's 16 chunks of 64 KiB: the pause stopped the run early.
    EXPECT_LT(std::stoll(job("completed_chunks", "running")), 16);

    exec("UPDATE transfer_jobs SET status = 'completed' WHERE id = 'verifying'");  // not ours to run here
    // Only jobs paused with background_host_pause are resumed; the gated one keeps its status and
    // reason.
    EXPECT_EQ(resume_after_host_pause(database()), 1u);
    ASSERT_TRUE(job_reaches("completed", "running")) << job("last_error", "running");
    EXPECT_EQ(read_file(root() / "running.bin"), slow_job("running").content);
    EXPECT_EQ(job("status", "gated"), "paused");
    EXPECT_EQ(job("last_error", "gated"), "root_wifi_required");
}

TEST_F(TransferTest, ARunningJobHasOneWorkerAndReactsToRequeueAndCancel) {
    add_job(slow_job("requeued"));
    spawn_worker(database(), "requeued");
    ASSERT_TRUE(eventually([&] { return std::stoll(job("completed_chunks", "requeued")) >= 1; }));
    // Recovery requeues and counts the running job but starts no second worker: the running one
    // notices the requeue at its next chunk and runs the job again with a new session.
    EXPECT_EQ(recover_transfers(database()), 1u);
    ASSERT_TRUE(job_reaches("completed", "requeued")) << job("last_error", "requeued");
    ASSERT_TRUE(worker_ended("requeued"));
    // Ordered by creation and then by status descending, so the disconnected session comes first
    // even when both share a millisecond.
    EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM transfer_sessions"
                   " WHERE job_id = 'requeued' ORDER BY created_at_ms, status DESC)"),
              "disconnected,completed");
    EXPECT_EQ(read_file(root() / "requeued.bin"), slow_job("requeued").content);
    EXPECT_EQ(job("transferred_bytes", "requeued"), std::to_string(1024 * 1024));

    add_job(slow_job("canceled"));
    spawn_worker(database(), "canceled");
    ASSERT_TRUE(eventually([&] { return std::stoll(job("completed_chunks", "canceled")) >= 1; }));
    // Cancel is only a status change here; the worker has to notice it, remove the temp file and
    // mark its session canceled.
    exec("UPDATE transfer_jobs SET status = 'canceled' WHERE id = 'canceled'");
    ASSERT_TRUE(worker_ended("canceled"));
    EXPECT_EQ(job("status", "canceled"), "canceled");
    EXPECT_EQ(text("SELECT status FROM transfer_sessions WHERE job_id = 'canceled'"), "canceled");
    EXPECT_FALSE(fs::exists(root() / ".pelmar-staging" / "canceled.tmp"));
    EXPECT_FALSE(fs::exists(root() / "canceled.bin"));
}

// The process's thread count from the Threads: line of /proc/self/status, or -1 when the line is
// not found.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // substr(8) drops "Threads:", and stoi skips the whitespace after it.
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

TEST_F(TransferTest, RowsAskingForTooManyThreadsOrHugeChunksAreClamped) {
    // 64 chunks and 1000 threads asked for: no more than the bound run at once.
    auto spec = slow_job("threads", 64 * 16384);
    spec.chunk_size = 16384;
    spec.parallel = 1000;
    spec.speed_limit = 1024 * 1024;
    add_job(spec);
    // Baseline before the worker starts; the difference counts the worker and its chunk threads.
    const int before = thread_count();
    spawn_worker(database(), "threads");
    int most = 0;
    // Sampled every 5 ms while the job is active, keeping the largest difference seen.
    while (active_jobs().count("threads") != 0) {
        most = std::max(most, thread_count() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(job("status", "threads"), "completed") << job("last_error", "threads");
    // At most the worker plus max_chunk_threads chunk threads, and more than one thread, so chunks
    // did run in parallel.
    EXPECT_LE(most, 1 + static_cast<int>(max_chunk_threads));
    EXPECT_GT(most, 1);

    // A chunk larger than one buffer is streamed and still checked as a whole.
    JobSpec big;
    big.id = "big";
    big.destination = "big.bin";
    // One chunk just over two buffers long, so it is handled in three parts and must still pass
    // one checksum.
    big.content = random_bytes(2 * max_chunk_buffer_bytes + 12345, 11);
    big.chunk_size = static_cast<std::int64_t>(big.content.size());
    add_job(big);
    run_job(database(), "big");
    EXPECT_EQ(job("status", "big"), "completed") << job("last_error", "big");
    EXPECT_EQ(read_file(root() / "big.bin"), big.content);

    JobSpec bad = big;
    bad.id = "big-bad";
    bad.destination = "big-bad.bin";
    bad.retry_limit = 1;
    add_job(bad);
    // Same length with the last byte changed, so only the checksum over the whole chunk can catch
    // it.
    write_file(source_of("big-bad"), big.content.substr(0, big.content.size() - 1) + "!");
    run_worker(database(), "big-bad");
    EXPECT_EQ(job("last_error", "big-bad"), "checksum mismatch for chunk 0");
    EXPECT_EQ(text("SELECT status FROM transfer_chunks WHERE job_id = 'big-bad'"), "failed");
}

TEST_F(TransferTest, FailingAPausedOrCanceledJobRecordsNothing) {
    for (const std::string status : {"paused", "canceled"}) {
        JobSpec spec;
        spec.id = status;
        spec.status = status;
        spec.content = "x";
        add_job(spec);
        // Failing a paused or canceled job leaves its status and last_error as they were and adds
        // no error row.
        fail_job(database(), status, TransferError::message("late error"));
        EXPECT_EQ(job("status", status), status);
        EXPECT_EQ(job("last_error", status), "<null>");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_errors"), 0);
}

TEST(LocalTransport, ReadsExactlyTheChunk) {
    testing::TempFolder folder;
    const auto source = folder / "source.bin";
    write_file(source, "0123456789");
    LocalTestTransport transport(source);
    EXPECT_EQ(transport.kind_name(), "local_test");
    // Fields are index, offset, size, checksum: 4 bytes from offset 3.
    EXPECT_EQ(transport.read_chunk({0, 3, 4, ""}), "3456");
    // A zero-length read past the end is allowed and gives nothing.
    EXPECT_EQ(transport.read_chunk({0, 100, 0, ""}), "");
    EXPECT_NO_THROW(transport.reconnect());
    try {
        // Bytes 8 to 11 run past the 10-byte file.
        transport.read_chunk({0, 8, 4, ""});
        ADD_FAILURE() << "read past the end";
    } catch (const TransferError& error) {
        EXPECT_STREQ(error.what(), "I/O error: failed to fill whole buffer");
    }
    LocalTestTransport missing(folder / "missing.bin");
    // reconnect fails when the source file is missing.
    EXPECT_THROW(missing.reconnect(), TransferError);
    EXPECT_EQ(file_checksum(source), blake3::hash_hex("0123456789"));

    // One buffer reused for chunks of changing sizes holds exactly each chunk, never a longer one's tail.
    struct Read {
        PendingChunk chunk;
        std::string expected;
    };
    // Sizes go up and down and include zero, so a buffer not resized to each chunk would show.
    const std::vector<Read> reads = {
        {{0, 0, 6, ""}, "012345"}, {{1, 7, 2, ""}, "78"},  {{2, 2, 8, ""}, "23456789"},
        {{3, 5, 0, ""}, ""},       {{4, 1, 3, ""}, "123"},
    };
    // Starts with content, so a read that only partly overwrote it would be caught.
    std::string buffer = "stale";
    for (const auto& read : reads) {
        transport.read_chunk_into(read.chunk, buffer);
        EXPECT_EQ(buffer, read.expected) << "chunk " << read.chunk.chunk_index;
    }
}

}  // namespace
}  // namespace pelmar::transfer
