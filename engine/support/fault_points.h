// Fault injection for tests of failure safety. While armed on a thread, the engine counts that
// thread's index statements (each execution, and each BEGIN and COMMIT) and file operations (renames,
// copies, removals, folder creations), and fails the n-th one of the chosen kind: a statement with
// SQLITE_IOERR, a file operation with EIO, before it does anything. Unarmed threads pay one
// thread-local test per operation and are never failed.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pelmar::fault_points {

enum class Kind { none, statement, file };

struct Tally {
    std::int64_t statements = 0;
    std::int64_t files = 0;
    bool injected = false;
};

// Starts counting on this thread; the `fail_at`-th operation of `kind` fails (1-based; 0 or
// Kind::none: count only).
void arm(Kind kind, std::int64_t fail_at);
// Stops counting on this thread and returns what was counted.
Tally disarm();

// Counts a statement execution about to start; true when it is the one to fail (the index then fails
// it with SQLITE_IOERR before it runs).
bool statement_due();
// Called before each file operation on `path`; throws std::system_error (EIO) when it is the one.
void file_operation(const std::filesystem::path& path);

}  // namespace pelmar::fault_points
