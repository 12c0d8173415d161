// A sync root on disk with its index, for the trash, capture and version-history tests: a temporary
// folder holding the root folder and a real index file with the root registered as "r1".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/index/database.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace pelmar::testing {

class CaptureRoot {
  public:
    CaptureRoot();

    const std::string root_id = "r1";
    const std::string device_id = "dev-A";
    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& database_path() const { return m_database; }
    std::filesystem::path temp(std::string_view name) const { return m_folder / name; }

    database::Connection open() const;

    // Configures the root's collection ("c1", this device), which capture waits for.
    void add_collection(database::Connection& connection) const;

    // Writes (or overwrites) a file of the root, making its folders.
    std::filesystem::path write(std::string_view relative_path, std::string_view content) const;
    // Appends to a file in place, as editors and logs do (same inode).
    void append(std::string_view relative_path, std::string_view content) const;

    // Records a file of the root in `local_files` as the watcher's promotion does (hash and size).
    void index_file(database::Connection& connection, std::string_view relative_path) const;

    // Adds a ready, pending operation; returns its id.
    std::string add_operation(database::Connection& connection, std::string_view kind,
                              std::string_view relative_path, std::string_view entity_kind = "file",
                              std::string_view source = "user",
                              const std::optional<std::string>& old_relative_path = std::nullopt,
                              std::int64_t created_at_ms = 0) const;

  private:
    TempFolder m_folder;
    std::filesystem::path m_root;
    std::filesystem::path m_database;
};

}  // namespace pelmar::testing
