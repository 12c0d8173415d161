// Trash throughput of the sync core library through its two exports: 10,000 files in 100 folders of a
// synced root moved into the trash in one call, then restored as one deletion batch, and the same with the
// 100 folders as whole records. Prints files per second; nothing passes or fails.
#include <dlfcn.h>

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

#include "support/sync_core_library.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Not const, because main overrides it from the first argument; files_per_folder stays fixed.
int folder_count = 100;
constexpr int files_per_folder = 100;

using Library = pelmar::bench::SyncCoreLibrary;
using pelmar::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
    // An optional argument sets the number of folders (of 100 files each).
    if (argc > 1) {
        // atoi gives 0 for a non-number, which is clamped to 1 folder. For example, "5" gives 500
        // files.
        folder_count = std::max(1, std::atoi(argv[1]));
    }
    const Library library;
    const fs::path base = fs::temp_directory_path() / ("pelmar-trash-bench-" + std::to_string(::getpid()));
    const fs::path root = base / "root";
    const std::string database = (base / "support" / "pelmar-index.sqlite3").string();
    fs::create_directories(base / "support");
    // paths collects each file's relative path and folders each folder name; the two trash passes
    // send these lists as relativePaths.
    json paths = json::array();
    json folders = json::array();
    for (int folder = 0; folder < folder_count; ++folder) {
        const std::string name = "folder-" + std::to_string(folder);
        fs::create_directories(root / name);
        folders.push_back(name);
        for (int file = 0; file < files_per_folder; ++file) {
            const std::string relative = name + "/file-" + std::to_string(file) + ".txt";
            // Each file holds its own relative path, so no two files share content. The temporary
            // stream closes at the end of the statement.
            std::ofstream(root / relative) << "content of " << relative << '\n';
            paths.push_back(relative);
        }
    }
    // 100 folders × 100 files = 10,000 with the default.
    const int total = folder_count * files_per_folder;

    // The "indexed" time covers registration, the scan, sync configuration and the wait for the
    // journal.
    const auto prepared = Clock::now();
    const std::string root_id = library.data(database, "registerRoot", {{"path", root.string()}})["id"];
    const std::string job = library.data(database, "startScan", {{"rootId", root_id}})["jobId"];
    while (library.data(database, "getScanJob", {{"jobId", job}})["job"]["status"] == "running") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    library.data(database, "configureSync",
                 {{"rootId", root_id}, {"collectionId", "bench"}, {"localDeviceId", "bench-pc"}});
    // The first import is bounded per pass; later passes record the rest.
    while (library.data(database, "getSyncStatus", {{"rootId", root_id}})["journalEntries"].get<int>() <
           total + folder_count + 1) {
        // Polls every 200 ms, with no time limit, until the journal holds at least total +
        // folder_count + 1 entries, which is 10,101 with the defaults.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Goes to stderr so that stdout carries only the result lines.
    std::fprintf(stderr, "indexed in %.2f s\n", seconds_since(prepared));
    auto start = Clock::now();
    // All files are trashed in one call, and only that call is timed.
    library.data(database, "movePathsToTrash",
                 {{"rootId", root_id}, {"relativePaths", paths}, {"localDeviceId", "bench-pc"}});
    const double trash_seconds = seconds_since(start);
    const json items = library.data(database, "listTrash", {{"rootId", root_id}})["items"];
    // The restore uses the deletionBatchId of the first listed item; at() throws if the trash list
    // is empty.
    const std::string batch = items.at(0)["deletionBatchId"];
    start = Clock::now();
    const json restored =
        library.data(database, "restoreTrashBatch", {{"rootId", root_id}, {"deletionBatchId", batch}});
    const double restore_seconds = seconds_since(start);

    start = Clock::now();
    // The second pass trashes the folder names instead of the files, after the restore above has
    // put every file back. The rates below still count files (total / seconds).
    library.data(database, "movePathsToTrash",
                 {{"rootId", root_id}, {"relativePaths", folders}, {"localDeviceId", "bench-pc"}});
    const double folder_trash_seconds = seconds_since(start);
    // The first listed item again supplies the batch id, this time for the folder pass.
    const std::string folder_batch =
        library.data(database, "listTrash", {{"rootId", root_id}})["items"].at(0)["deletionBatchId"];
    start = Clock::now();
    const json folder_restored =
        library.data(database, "restoreTrashBatch", {{"rootId", root_id}, {"deletionBatchId", folder_batch}});
    const double folder_restore_seconds = seconds_since(start);

    std::printf("sync core trash, %d files in %d folders\n", total, folder_count);
    // Each rate is total divided by the step's seconds; for example, 10,000 files in 0.5 s prints
    // 20000 files/s.
    std::printf("  move files to trash:       %8.0f files/s (%.2f s)\n", total / trash_seconds,
                trash_seconds);
    std::printf("  restore files (one batch): %8.0f files/s (%.2f s, %d completed)\n",
                total / restore_seconds, restore_seconds, restored["completed"].get<int>());
    std::printf("  move folders to trash:     %8.0f files/s (%.2f s)\n", total / folder_trash_seconds,
                folder_trash_seconds);
    std::printf("  restore folders:           %8.0f files/s (%.2f s, %d records completed)\n",
                total / folder_restore_seconds, folder_restore_seconds,
                folder_restored["completed"].get<int>());
    // Cleanup errors are ignored, and the exit code is always 0.
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
