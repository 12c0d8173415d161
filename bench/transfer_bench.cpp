// Transfer engine figures: a large local transfer with parallel chunks next to a plain copy of the same
// file, and a rate-limited transfer against its limit.
//
//   transfer_bench [size in MiB, default 1024] [chunk size in KiB, default 4096]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/blake3/blake3.h"
#include "engine/index/database.h"
#include "engine/transfer/transfer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pelmar;

namespace {

// mkdtemp replaces the XXXXXX in the string's own buffer with a unique name and creates that
// folder; on failure the bench exits with 1. The destructor removes the whole tree through an
// error_code, so it never throws.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pelmar-transfer-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Writes `size` pseudo-random bytes and returns the chunk checksums for `chunk_size`.
std::vector<std::string> write_source(const fs::path& path, std::uint64_t size, std::uint64_t chunk_size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // The fixed seed makes every run write the same bytes.
    std::mt19937_64 generator(7);
    std::vector<std::string> checksums;
    std::string chunk;
    // The loop advances by the current chunk's length, so the last chunk holds the remainder. For
    // example, 10 MiB in 4 MiB chunks gives 4, 4 and 2 MiB, and three checksums.
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
        chunk.resize(std::min(chunk_size, size - done));
        // Only whole 8-byte words are filled, so when a chunk's length is not a multiple of 8, its
        // last few bytes keep their previous contents.
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            const auto value = generator();
            std::memcpy(chunk.data() + i, &value, 8);
        }
        std::fwrite(chunk.data(), 1, chunk.size(), out);
        checksums.push_back(blake3::hash_hex(chunk));
    }
    std::fclose(out);
    return checksums;
}

// Adds one queued download job from source into root/<id>.bin, staged at .pelmar-staging/<id>.tmp,
// with one transfer_chunks row per checksum.
void add_job(const fs::path& database, const fs::path& root, const std::string& id, const fs::path& source,
             std::uint64_t size, std::uint64_t chunk_size, const std::vector<std::string>& checksums,
             std::int64_t parallel, std::optional<std::int64_t> speed_limit) {
    auto connection = database::open_index(database);
    // OR IGNORE lets every job reuse the single 'pc1' connection row, since each round calls this
    // again.
    connection.exec(
        "INSERT OR IGNORE INTO peer_connections(id, remote_device_id, transport_kind, status,"
        " created_at_ms, updated_at_ms) VALUES ('pc1', 'windows-peer', 'local_test', 'connected', 1, 1)");
    // total_chunks is the number of checksums and file_checksum is the whole-file BLAKE3 of the
    // source; retry_limit is fixed at 3.
    connection
        .prepare(
            "INSERT INTO transfer_jobs(id, direction, peer_device_id, peer_connection_id, source_path,"
            " destination_path, temp_path, file_name, file_size, chunk_size, total_chunks, file_checksum, "
            "status,"
            " collision_policy, max_parallel_chunks, speed_limit_bps, retry_limit, updated_at_ms)"
            " VALUES (?1, 'download', 'windows-peer', 'pc1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued', "
            "'keep', ?10,"
            " ?11, 3, ?12)")
        .bind(1, id)
        .bind(2, source.string())
        .bind(3, (root / (id + ".bin")).string())
        .bind(4, (root / ".pelmar-staging" / (id + ".tmp")).string())
        .bind(5, id + ".bin")
        .bind(6, static_cast<std::int64_t>(size))
        .bind(7, static_cast<std::int64_t>(chunk_size))
        .bind(8, static_cast<std::int64_t>(checksums.size()))
        .bind(9, blake3::hash_file_hex(source))
        .bind(10, parallel)
        .bind(11, speed_limit)
        .bind(12, database::now_ms())
        .run();
    // All chunk rows go in one transaction, committed after the loop; for 1 GiB in 4 MiB chunks
    // that is 256 rows. reset() clears the statement before each new row is bound.
    database::Transaction transaction(connection);
    auto insert = connection.prepare(
        "INSERT INTO transfer_chunks(job_id, chunk_index, offset_bytes, size_bytes, checksum)"
        " VALUES (?1, ?2, ?3, ?4, ?5)");
    for (std::size_t i = 0; i < checksums.size(); ++i) {
        // A chunk's size is the smaller of chunk_size and what is left. For example, chunk 2 of 10
        // MiB at 4 MiB starts at 8 MiB and holds 2 MiB.
        const auto offset = i * chunk_size;
        insert.reset();
        insert.bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, static_cast<std::int64_t>(offset))
            .bind(4, static_cast<std::int64_t>(std::min(chunk_size, size - offset)))
            .bind(5, checksums[i])
            .run();
    }
    transaction.commit();
}

// Only run_job is timed; the status is read afterwards. Any status other than "completed" prints
// the status and last_error (an empty string when NULL) and exits with 1.
double run_seconds(const fs::path& database, const std::string& id) {
    const auto start = Clock::now();
    transfer::run_job(database, id);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto connection = database::open_index(database);
    auto query = connection.prepare("SELECT status, ifnull(last_error, '') FROM transfer_jobs WHERE id = ?1");
    query.bind(1, id);
    query.step();
    if (query.text(0) != "completed") {
        std::fprintf(stderr, "job %s ended %s: %s\n", id.c_str(), query.text(0).c_str(),
                     query.text(1).c_str());
        std::exit(1);
    }
    return seconds;
}

// getloadavg returns how many samples it filled; anything other than one gives -1.
double load_average() {
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = 1024 * 1024;
    // strtoull gives 0 for a non-number, which makes a zero-byte source.
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * mib;
    // The chunk size argument is in KiB; the default 4096 is 4 MiB.
    const std::uint64_t chunk_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096) * 1024;

    TempDir temp;
    const auto database = temp.path / "pelmar-index.sqlite3";
    const auto root = temp.path / "root";
    // The staging folder is created up front because every job's temp_path points into it.
    fs::create_directories(root / ".pelmar-staging");
    {
        // The scope closes this connection once the 'r1' root row is written; each job call opens
        // its own.
        auto connection = database::open_index(database);
        connection
            .prepare("INSERT INTO sync_roots(id, path, created_at_ms, updated_at_ms) VALUES ('r1', ?1, 1, 1)")
            .bind(1, root.string())
            .run();
    }

    const auto source = temp.path / "source.bin";
    std::printf("preparing %llu MiB source with %llu KiB chunks...\n",
                static_cast<unsigned long long>(size / mib),
                static_cast<unsigned long long>(chunk_size / 1024));
    const auto checksums = write_source(source, size, chunk_size);

    // The transfer and `cp` run alternately, best of three each, so that a busy machine slows both alike.
    const auto plain_copy = temp.path / "plain-copy.bin";
    const std::string cp_command = "cp '" + source.string() + "' '" + plain_copy.string() + "'";
    double copy_seconds = 0;
    double transfer_seconds = 0;
    // Each round gets a fresh job id (large0 to large2), since ids identify transfer_jobs rows.
    // The destination is deleted after each round so the next one starts without it.
    for (int round = 0; round < 3; ++round) {
        fs::remove(plain_copy);
        const auto copy_start = Clock::now();
        if (std::system(cp_command.c_str()) != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        const double copy = std::chrono::duration<double>(Clock::now() - copy_start).count();
        copy_seconds = round == 0 ? copy : std::min(copy_seconds, copy);
        const std::string id = "large" + std::to_string(round);
        // Four parallel chunks and no speed limit.
        add_job(database, root, id, source, size, chunk_size, checksums, 4, std::nullopt);
        const double seconds = run_seconds(database, id);
        transfer_seconds = round == 0 ? seconds : std::min(transfer_seconds, seconds);
        fs::remove(root / (id + ".bin"));
    }
    fs::remove(plain_copy);
    // Rates use decimal MB (1e6 bytes), so 1024 MiB counts as 1073.7 MB.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%-44s %8.2f s %9.1f MB/s\n", "transfer, 4 parallel chunks, checked + verified",
                transfer_seconds, mb / transfer_seconds);
    std::printf("%-44s %8.2f s %9.1f MB/s\n", "cp of the same file", copy_seconds, mb / copy_seconds);
    // A value above 1 means the transfer took longer than cp.
    std::printf("%-44s %8.2f x\n", "transfer / cp (best of 3 each)", transfer_seconds / copy_seconds);
    std::printf("%-44s %8.2f\n", "load average (1 min)", load_average());
    auto start = Clock::now();
    // Times a whole-file checksum on its own.
    transfer::file_checksum(source);
    const double check_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-44s %8.2f s %9.1f MB/s\n", "whole-file BLAKE3 check of the same file", check_seconds,
                mb / check_seconds);

    // 2,000,000 bytes at 1,000,000 B/s: due after about 2 s.
    const std::uint64_t limited_size = 2000000;
    const auto limited_source = temp.path / "limited.bin";
    // 65,536-byte chunks split 2,000,000 bytes into 30 full chunks plus 33,920 bytes, 31 chunks in
    // all. The printed rate is compared against the 1.000 MB/s limit.
    const auto limited_checksums = write_source(limited_source, limited_size, 65536);
    add_job(database, root, "limited", limited_source, limited_size, 65536, limited_checksums, 4, 1000000);
    const double limited_seconds = run_seconds(database, "limited");
    std::printf("%-44s %8.2f s %9.3f MB/s (limit 1.000 MB/s)\n", "2 MB at a limit of 1,000,000 B/s",
                limited_seconds, static_cast<double>(limited_size) / 1e6 / limited_seconds);
    return 0;
}
