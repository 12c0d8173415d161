// Scan throughput on a generated tree: many small files (1-4 KiB) in nested folders plus a few large ones,
// beside two reference programs run in the same process on the same tree, alternating, best of several runs:
// - first scan (empty index, every file hashed) beside `find | xargs b3sum --num-threads 1`;
// - unchanged rescan (every row found with the same size and time) beside a `find -printf '%s %T@'` walk.
// It prints files/s, the ratio to the reference, the write-ahead log left after the rescan (a rescan
// must not leave it at its largest size) and the 1-minute load average before and after.
// The tree is written just before, so the content comes from the page cache.
//
// PELMAR_SCAN_BENCH_FILES sets the number of small files (default 100000), PELMAR_SCAN_BENCH_RUNS the
// number of runs (default 3).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/index/database.h"
#include "engine/scan/scanner.h"
#include "engine/support/uuid.h"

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
            // 1 to 4 KiB each, every file's content its own.
            std::string content = "file " + std::to_string(i) + " ";
            content.resize(1024 + (i * 37) % 3073, static_cast<char>('a' + i % 26));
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
    fs::path root() const { return m_folder / "root"; }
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

// The 1-minute load average and the number of CPUs, or a note that it could not be read.
std::string load_text() {
    double load[1] = {0};
    if (::getloadavg(load, 1) != 1) {
        return "load average unknown";
    }
    char text[80];
    std::snprintf(text, sizeof text, "load average %.1f on %ld CPUs", load[0],
                  ::sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

int main() {
    try {
        const std::string load_before = load_text();
        const GeneratedRoot root;
        const char* runs_text = std::getenv("PELMAR_SCAN_BENCH_RUNS");
        const int runs = runs_text != nullptr ? std::max(1, std::stoi(runs_text)) : 3;
        const std::string quoted_root = "'" + root.root().string() + "'";
        const std::string find_walk = "find " + quoted_root + " -type f -printf '%s %T@\\n' >/dev/null";
        const std::string b3sum_all =
            "find " + quoted_root + " -type f -print0 | xargs -0 b3sum --num-threads 1 >/dev/null";

        double first = 1e300, rescan = 1e300, walk = 1e300, hash_all = 1e300;
        for (int run = 0; run < runs; ++run) {
            hash_all = std::min(hash_all, timed([&] { shell(b3sum_all); }));
            root.clear_index();
            std::string job = root.new_job();
            first =
                std::min(first, timed([&] { pelmar::scanner::scan_root(root.database(), "bench", job); }));
            walk = std::min(walk, timed([&] { shell(find_walk); }));
            job = root.new_job();
            rescan =
                std::min(rescan, timed([&] { pelmar::scanner::scan_root(root.database(), "bench", job); }));
        }
        std::error_code ec;
        const auto wal = fs::file_size(fs::path(root.database().string() + "-wal"), ec);

        const auto files = static_cast<double>(root.files());
        std::printf("%llu files, %.1f MB; best of %d runs\n", static_cast<unsigned long long>(root.files()),
                    static_cast<double>(root.bytes()) / 1e6, runs);
        std::printf("%-18s %12s   %-38s %12s %8s\n", "figure", "files/s", "reference", "files/s", "ratio");
        std::printf("%-18s %12.0f   %-38s %12.0f %7.2fx\n", "first scan", files / first,
                    "find | xargs b3sum --num-threads 1", files / hash_all, hash_all / first);
        std::printf("%-18s %12.0f   %-38s %12.0f %7.2fx\n", "unchanged rescan", files / rescan,
                    "find -printf '%s %T@'", files / walk, walk / rescan);
        std::printf("write-ahead log after the rescan: %.2f MiB\n",
                    ec ? 0.0 : static_cast<double>(wal) / (1 << 20));
        std::printf("%s before, %s after\n", load_before.c_str(), load_text().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scanner_bench: %s\n", error.what());
        return 1;
    }
}
