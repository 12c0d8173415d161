// Scan throughput on a generated tree: many small files in nested folders plus a few large ones.
// "FirstScan" starts from an empty index, so every file is hashed; "UnchangedRescan" finds every row
// with the same size and time and reuses its hash. Both print files/s and MB/s (of file content);
// the rescan also prints the size of the index's write-ahead log once it has ended ("wal MiB"), which a
// rescan that rewrites every row must not leave at its largest size.
// The tree is written just before, so the content comes from the page cache.
//
// PELMAR_SCAN_BENCH_FILES sets the number of small files (default 100000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "database.h"
#include "scanner.h"
#include "uuid.h"

namespace {

namespace fs = std::filesystem;

constexpr int large_files = 4;
constexpr std::size_t large_file_bytes = 32u << 20;

class GeneratedRoot {
  public:
    GeneratedRoot() {
        std::string pattern = (fs::temp_directory_path() / "pelmar-scan-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        m_folder = pattern;
        const char* count = std::getenv("PELMAR_SCAN_BENCH_FILES");
        m_small_files = count != nullptr ? std::stoull(count) : 100000;

        const fs::path root = m_folder / "root";
        for (std::uint64_t i = 0; i < m_small_files; ++i) {
            const fs::path folder =
                root / ("d" + std::to_string(i / 1000)) / ("s" + std::to_string(i / 100 % 10));
            if (i % 100 == 0) {
                fs::create_directories(folder);
            }
            const std::string content = "file " + std::to_string(i) + std::string(i % 200, '.');
            std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << content;
            m_bytes += content.size();
        }
        const std::string block(1 << 20, 'L');
        for (int i = 0; i < large_files; ++i) {
            std::ofstream out(root / ("large" + std::to_string(i) + ".bin"), std::ios::binary);
            for (std::size_t written = 0; written < large_file_bytes; written += block.size()) {
                out << block;
            }
            m_bytes += large_file_bytes;
        }

        m_database = m_folder / "pelmar-index.sqlite3";
        auto connection = pelmar::database::open_index(m_database);
        auto insert = connection.prepare(
            "INSERT INTO sync_roots (id, path, created_at_ms, updated_at_ms) VALUES ('bench', ?1, 0, 0)");
        insert.bind(1, root.string());
        insert.run();
    }
    ~GeneratedRoot() {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    const fs::path& database() const { return m_database; }
    std::uint64_t files() const { return m_small_files + large_files; }
    std::uint64_t bytes() const { return m_bytes; }

    // A new running job, as the watcher creates one.
    std::string new_job() const {
        const std::string id = "queued_" + pelmar::uuid::new_v4();
        auto connection = pelmar::database::open_index(m_database);
        auto insert = connection.prepare(
            "INSERT INTO scan_jobs (id, root_id, status, phase, started_at_ms) VALUES (?1, 'bench', "
            "'running', "
            "'periodic', 0)");
        insert.bind(1, id);
        insert.run();
        return id;
    }
    void clear_index() const {
        auto connection = pelmar::database::open_index(m_database);
        connection.exec("DELETE FROM local_files; DELETE FROM local_directories; DELETE FROM scan_jobs;");
    }

  private:
    fs::path m_folder;
    fs::path m_database;
    std::uint64_t m_small_files = 0;
    std::uint64_t m_bytes = 0;
};

const GeneratedRoot& generated_root() {
    static const GeneratedRoot root;
    return root;
}

void report(benchmark::State& state, const GeneratedRoot& root) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(root.files()) * iterations, benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(root.bytes()) / 1e6 * iterations, benchmark::Counter::kIsRate);
}

void BM_FirstScan(benchmark::State& state) {
    const auto& root = generated_root();
    for (auto _ : state) {
        state.PauseTiming();
        root.clear_index();
        const std::string job = root.new_job();
        state.ResumeTiming();
        pelmar::scanner::scan_root(root.database(), "bench", job);
    }
    report(state, root);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_UnchangedRescan(benchmark::State& state) {
    const auto& root = generated_root();
    root.clear_index();
    pelmar::scanner::scan_root(root.database(), "bench", root.new_job());
    for (auto _ : state) {
        state.PauseTiming();
        const std::string job = root.new_job();
        state.ResumeTiming();
        pelmar::scanner::scan_root(root.database(), "bench", job);
    }
    report(state, root);
    std::error_code ec;
    const auto wal = fs::file_size(fs::path(root.database().string() + "-wal"), ec);
    state.counters["wal MiB"] = ec ? 0.0 : static_cast<double>(wal) / (1 << 20);
}
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
