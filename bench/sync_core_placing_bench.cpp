// Placement of a large fetched file through the sync core library's two exports: device A holds a
// 1 GiB file (the argument sets the size in MiB), device B fetches it into its download folder and hands
// it over. The hand-over call returns at once, the background worker checks and places the file; prints
// how long the call held its caller and how fast the file was then placed. Nothing passes or fails.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sync_core_library.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using Library = pelmar::bench::SyncCoreLibrary;
using pelmar::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
    // The size in MiB is clamped to at least 65, so "10" or a non-numeric argument (atol gives 0)
    // both give 65 MiB; with no argument it is 1024 MiB.
    const long mib = argc > 1 ? std::max(65L, std::atol(argv[1])) : 1024L;
    const Library library;
    // The process id in the folder name keeps runs started at the same time apart, and it means
    // the later copy_file never finds an old staged file in the way.
    const fs::path base = fs::temp_directory_path() / ("pelmar-placing-bench-" + std::to_string(::getpid()));
    const fs::path root_a = base / "a" / "root";
    const fs::path root_b = base / "b" / "root";
    // Two devices are simulated in one process, each with its own database under its own support
    // folder and its own root.
    const std::string database_a = (base / "a" / "support" / "pelmar-index.sqlite3").string();
    const std::string database_b = (base / "b" / "support" / "pelmar-index.sqlite3").string();
    fs::create_directories(root_a);
    fs::create_directories(root_b);
    fs::create_directories(base / "a" / "support");
    // The staged copy is written here later, and std::filesystem::copy_file throws if this parent
    // folder is missing.
    fs::create_directories(base / "b" / "support" / "remote_downloads");
    {
        // The scope closes the stream, so the whole file is flushed before A's scan reads it.
        std::ofstream out(root_a / "large.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        // A linear congruential generator with a fixed seed; each byte is the top 8 bits of the
        // 32-bit state, which wraps modulo 2^32, so every run writes the same content.
        std::uint32_t state = 12345;
        for (long i = 0; i < mib; ++i) {
            for (auto& byte : block) {
                state = state * 1664525u + 1013904223u;
                byte = static_cast<char>(state >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    const std::string a = library.data(database_a, "registerRoot", {{"path", root_a.string()}})["id"];
    const std::string b = library.data(database_b, "registerRoot", {{"path", root_b.string()}})["id"];
    // Polls every 50 ms until the job's status is anything other than "running", which includes a
    // failed scan.
    const std::string job = library.data(database_a, "startScan", {{"rootId", a}})["jobId"];
    while (library.data(database_a, "getScanJob", {{"jobId", job}})["job"]["status"] == "running") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Both sides join the same collection id under different local device ids; later calls name
    // these ids as each other's peer.
    library.data(database_a, "configureSync",
                 {{"rootId", a}, {"collectionId", "bench"}, {"localDeviceId", "pc-a"}});
    library.data(database_b, "configureSync",
                 {{"rootId", b}, {"collectionId", "bench"}, {"localDeviceId", "pc-b"}});
    // At most 20 rounds of up to 256 changes each flow from A to B, and an empty batch ends the
    // loop early. Each batch is acknowledged through its throughSequence before the next one is
    // asked for.
    for (int round = 0; round < 20; ++round) {
        const json batch = library.data(database_a, "createSyncBatch",
                                        {{"rootId", a}, {"peerDeviceId", "pc-b"}, {"maxChanges", 256}});
        if (batch["changes"].empty()) {
            break;
        }
        library.data(database_b, "applySyncBatch",
                     {{"rootId", b}, {"peerDeviceId", "pc-a"}, {"syncBatch", batch}});
        library.data(
            database_a, "acknowledgeSyncBatch",
            {{"rootId", a}, {"peerDeviceId", "pc-b"}, {"throughSequence", batch["throughSequence"]}});
    }
    // B lists its content requests with pc-a online. Anything other than exactly one request, the
    // one for large.bin, aborts the run with the list printed.
    const json requests = library.data(database_b, "listSyncContentRequests",
                                       {{"rootId", b}, {"onlineDeviceIds", {"pc-a"}}})["requests"];
    if (requests.size() != 1) {
        throw std::runtime_error("expected one content request, got " + requests.dump());
    }
    const json file =
        library.data(database_a, "resolveRemoteFile", {{"rootId", a}, {"relativePath", "large.bin"}});
    const fs::path staged = base / "b" / "support" / "remote_downloads" / "large.bin.part";
    // The file is copied from A's resolved path into B's download folder under a .part name. That
    // path is what the hand-over call receives as stagedPath.
    fs::copy_file(file["path"].get<std::string>(), staged);

    // Both timings start here: call_seconds is how long the hand-over blocked, and placed_seconds
    // also includes that call.
    const auto start = Clock::now();
    library.data(database_b, "completeSyncContentRequest",
                 {{"rootId", b}, {"contentRequestId", requests[0]["id"]}, {"stagedPath", staged.string()}});
    const double call_seconds = seconds_since(start);
    double longest_status_call = 0;
    // Polls every 20 ms, with no time limit, until B has no pending content requests. It records
    // the slowest status call, which shows whether status queries stall during placement.
    while (true) {
        const auto asked = Clock::now();
        const json status = library.data(database_b, "getSyncStatus", {{"rootId", b}});
        longest_status_call = std::max(longest_status_call, seconds_since(asked));
        if (status["pendingContentRequests"].get<int>() == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double placed_seconds = seconds_since(start);
    // Placement counts only if B's root holds the file at its exact size, for example 1024 MiB =
    // 1,073,741,824 bytes, computed in uintmax_t.
    const bool placed = fs::exists(root_b / "large.bin") &&
                        fs::file_size(root_b / "large.bin") == static_cast<std::uintmax_t>(mib) * 1024 * 1024;

    std::printf("sync core background placement, one file of %ld MiB\n", mib);
    std::printf("  hand-over call returned after: %8.1f ms\n", call_seconds * 1000);
    std::printf("  longest status call meanwhile: %8.1f ms\n", longest_status_call * 1000);
    // The rate is mib / placed_seconds; for example, 1024 MiB placed in 4 s prints 256 MiB/s.
    std::printf("  placed after:                  %8.2f s (%.0f MiB/s)%s\n", placed_seconds,
                static_cast<double>(mib) / placed_seconds, placed ? "" : "  NOT PLACED");
    // The error_code form keeps a failed cleanup from throwing. The exit code is 1 only when the
    // file was not placed.
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return placed ? 0 : 1;
}
