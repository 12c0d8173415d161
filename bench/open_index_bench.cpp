// The cost of one `open_index` on an index that is already up to date: every operation of the sync host
// opens its own connection, so this is paid by each status call, policy tick, watcher pass and chunk.
// A bare SQLite open and close of the same file is printed beside it for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/index/database.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder holding one up-to-date index, removed at exit.
class UpToDateIndex {
  public:
    UpToDateIndex() {
        std::string pattern = (fs::temp_directory_path() / "pelmar-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        m_folder = pattern;
        m_path = m_folder / "pelmar-index.sqlite3";
        pelmar::database::open_index(m_path);  // creates and migrates once
    }
    ~UpToDateIndex() {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_folder;
    fs::path m_path;
};

const UpToDateIndex& index_file() {
    static const UpToDateIndex index;
    return index;
}

void BM_OpenIndexUpToDate(benchmark::State& state) {
    const auto& path = index_file().path();
    for (auto _ : state) {
        auto connection = pelmar::database::open_index(path);
        benchmark::DoNotOptimize(connection.handle());
    }
}
BENCHMARK(BM_OpenIndexUpToDate)->Unit(benchmark::kMicrosecond);

void BM_BareSqliteOpen(benchmark::State& state) {
    const auto& path = index_file().path();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        // Reading the schema is part of any first statement; make the bare open pay it too.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
    }
}
BENCHMARK(BM_BareSqliteOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
