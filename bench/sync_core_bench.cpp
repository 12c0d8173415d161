// Sync core throughput through its two exports, on real index files in a temporary folder:
//  - applying batches of 256 changes from a peer (file creates in a few folders, then edits of the same
//    files, each asking for content): changes/s;
//  - the first import of a root the scanner has indexed (every file becomes a create): files/s.
// PELMAR_SYNC_BENCH_FILES sets the size of the imported root (default 100000), PELMAR_SYNC_BENCH_BATCHES
// the number of 256-change batches (default 40). The library is loaded from the build's program folder.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "engine/index/database.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Loads the sync core from the "bin" folder beside the folder of the running program, found
// through /proc/self/exe.
class Core {
  public:
    Core() {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path library = self.parent_path().parent_path() / "bin" / "libpelmar_sync_core.so";
        m_handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) {
            throw std::runtime_error(std::string("cannot load the sync core: ") + dlerror());
        }
        m_call = reinterpret_cast<char* (*)(const char*)>(dlsym(m_handle, "pelmar_sync_core_call"));
        m_free = reinterpret_cast<void (*)(char*)>(dlsym(m_handle, "pelmar_sync_core_free_string"));
        if (m_call == nullptr || m_free == nullptr) {
            throw std::runtime_error("the sync core lacks an export");
        }
    }

    // Sets "action" and "databasePath" over any keys of those names, frees the reply with the
    // library's own function once it is parsed, and throws with the whole reply when "ok" is
    // absent or false.
    json ok(const fs::path& database, const std::string& action, json keys) {
        keys["action"] = action;
        keys["databasePath"] = database.string();
        char* reply = m_call(keys.dump().c_str());
        const json parsed = json::parse(reply);
        m_free(reply);
        if (!parsed.value("ok", false)) {
            throw std::runtime_error(action + ": " + parsed.dump());
        }
        return parsed["data"];
    }

  private:
    void* m_handle = nullptr;
    char* (*m_call)(const char*) = nullptr;
    void (*m_free)(char*) = nullptr;
};

// mkdtemp fills in the XXXXXX of the pattern in place, so after the call `pattern` names the
// folder it created; the folder and everything in it are removed on destruction, with errors
// ignored.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "pelmar-core-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// Only an unset variable gives `fallback`; any set value is read as a decimal number.
std::size_t from_environment(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Device {
    fs::path database;
    fs::path root;
    std::string root_id;
};

// Lays out base/name/support/pelmar-index.sqlite3 and base/name/root, creating both folders before
// the root is registered.
Device make_device(Core& core, const fs::path& base, const std::string& name, const std::string& device_id) {
    Device device{base / name / "support" / "pelmar-index.sqlite3", base / name / "root", ""};
    fs::create_directories(device.root);
    fs::create_directories(device.database.parent_path());
    device.root_id = core.ok(device.database, "registerRoot", {{"path", device.root.string()}})["id"];
    return device;
}

void bench_apply(Core& core, std::size_t batches) {
    TempFolder temp;
    Device b = make_device(core, temp.path(), "b", "bench-b");
    core.ok(b.database, "configureSync", {{"rootId", b.root_id}, {"collectionId", "c1"}, {"localDeviceId", "bench-b"}});
    // One counter feeds every eventId and originSequence across the folder batch and both passes,
    // so no two changes share one: after the 16 folders it is 1,000,016, and each batch adds 256.
    std::int64_t sequence = 1'000'000;
    {
        // The folders the files go to.
        json folders = json::array();
        // The 16 folders go in first, in a batch of their own, so every file path that follows has
        // its parent.
        for (int f = 0; f < 16; ++f) {
            folders.push_back({{"eventId", "e" + std::to_string(sequence)},
                               {"originDeviceId", "bench-a"},
                               {"originSequence", sequence++},
                               {"itemId", "folder-" + std::to_string(f)},
                               {"operationKind", "create"},
                               {"entityKind", "directory"},
                               {"baseVersion", 0},
                               {"version", 1},
                               {"oldRelativePath", nullptr},
                               {"relativePath", "folder-" + std::to_string(f)},
                               {"contentHash", nullptr},
                               {"sizeBytes", 0},
                               {"sourceDeviceIds", {"bench-a"}},
                               {"createdAtMs", 1'700'000'000'000}});
        }
        core.ok(b.database, "applySyncBatch",
                {{"rootId", b.root_id},
                 {"peerDeviceId", "bench-a"},
                 {"syncBatch", {{"protocolVersion", 1}, {"collectionId", "c1"}, {"fromDeviceId", "bench-a"},
                                {"throughSequence", 1}, {"changes", folders}}}});
    }
    // Item n = round * 256 + i goes to folder-(n % 16). For example, round 2 and i 5 give n 517,
    // the path folder-5/file-517, and the hash 0x40a (517 * 2) written as 64 hex digits for the
    // create, or 0x40b for its edit. A create and its edit therefore differ in content, and no two
    // items share a hash.
    const auto batch_of = [&](std::size_t round, bool edits) {
        json changes = json::array();
        for (int i = 0; i < 256; ++i) {
            const std::size_t n = round * 256 + static_cast<std::size_t>(i);
            char hash[65];
            std::snprintf(hash, sizeof hash, "%064zx", n * 2 + (edits ? 1 : 0));
            changes.push_back({{"eventId", "e" + std::to_string(sequence)},
                               {"originDeviceId", "bench-a"},
                               {"originSequence", sequence++},
                               {"itemId", "item-" + std::to_string(n)},
                               {"operationKind", edits ? "modify" : "create"},
                               {"entityKind", "file"},
                               {"baseVersion", edits ? 1 : 0},
                               {"version", edits ? 2 : 1},
                               {"oldRelativePath", nullptr},
                               {"relativePath", "folder-" + std::to_string(n % 16) + "/file-" + std::to_string(n)},
                               {"contentHash", hash},
                               {"sizeBytes", 1000},
                               {"sourceDeviceIds", {"bench-a"}},
                               {"createdAtMs", 1'700'000'000'000}});
        }
        // throughSequence is the round plus one, so both passes send 1 through `batches`.
        return json{{"protocolVersion", 1}, {"collectionId", "c1"}, {"fromDeviceId", "bench-a"},
                    {"throughSequence", round + 1}, {"changes", changes}};
    };
    // The creates are timed first and the edits of those same items second; each rate is batches *
    // 256 over the pass's seconds, so 40 batches in 2 s give 5120 changes/s.
    for (const bool edits : {false, true}) {
        const auto start = Clock::now();
        for (std::size_t round = 0; round < batches; ++round) {
            core.ok(b.database, "applySyncBatch",
                    {{"rootId", b.root_id}, {"peerDeviceId", "bench-a"}, {"syncBatch", batch_of(round, edits)}});
        }
        const double elapsed = seconds_since(start);
        std::printf("apply %zu batches of 256 %s: %.2f s, %.0f changes/s\n", batches, edits ? "edits" : "creates",
                    elapsed, static_cast<double>(batches * 256) / elapsed);
    }
}

// File n goes to folder d(n % 100) as f(n).txt, so file 123 lands in d23/f123.txt.
void bench_import(Core& core, std::size_t files) {
    TempFolder temp;
    Device a = make_device(core, temp.path(), "a", "bench-a");
    for (std::size_t n = 0; n < files; ++n) {
        const fs::path path = a.root / ("d" + std::to_string(n % 100)) / ("f" + std::to_string(n) + ".txt");
        // The first 100 files are the first to reach each of d0 to d99, so their folders are
        // created then.
        if (n < 100) {
            fs::create_directories(path.parent_path());
        }
        // Each file holds its own number, so no two files have the same bytes.
        std::ofstream(path) << "file " << n;
    }
    // The scan is timed on its own, polled every 20 ms until its status is no longer "running".
    auto start = Clock::now();
    const std::string job = core.ok(a.database, "startScan", {{"rootId", a.root_id}})["jobId"];
    while (core.ok(a.database, "getScanJob", {{"jobId", job}})["job"]["status"] == "running") {
        usleep(20'000);
    }
    std::printf("scan of %zu files: %.2f s\n", files, seconds_since(start));
    // This second timing covers configureSync and the recording of the import.
    start = Clock::now();
    core.ok(a.database, "configureSync", {{"rootId", a.root_id}, {"collectionId", "c1"}, {"localDeviceId", "bench-a"}});
    // The import records a bounded number of paths per maintenance pass, and a pass runs at most every
    // 2 s by default; here the passes run back to back, so the figure is the import's own speed.
    {
        // The block limits the index connection to this one insert, made before the polling
        // starts.
        auto db = pelmar::database::open_index(a.database);
        db.exec("INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES "
                "('core.maintenanceIntervalMs', '0', 0)");
    }
    const std::size_t wanted = files + 100 + 1;  // files, folders and the hello
    std::size_t recorded = 0;
    // Polls with no pause until the journal holds `wanted` rows, for example 100,101 for 100,000
    // files, or until 1800 s pass; the rate is printed in either case, with the rows reached.
    while (true) {
        const json status = core.ok(a.database, "getSyncStatus", {{"rootId", a.root_id}});
        recorded = status["journalEntries"].get<std::size_t>();
        if (recorded >= wanted || seconds_since(start) > 1800) {
            break;
        }
    }
    const double elapsed = seconds_since(start);
    std::printf("import of %zu files: %.2f s, %.0f files/s (%zu log rows)\n", files,
                elapsed, static_cast<double>(files) / elapsed, recorded);
}

}  // namespace

// One loaded core serves both benchmarks; any exception is printed and ends the program with
// status 1.
int main() {
    try {
        Core core;
        bench_apply(core, from_environment("PELMAR_SYNC_BENCH_BATCHES", 40));
        bench_import(core, from_environment("PELMAR_SYNC_BENCH_FILES", 100'000));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_core_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
