// Test support for the sync core library: the library loaded by absolute path from the program folder
// and called through its two exports only, and one "device" (an index, a root folder and a device id)
// in a temporary folder, with helpers to scan it and to record local changes the way the host does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::testing {

using json = nlohmann::json;

// The library, opened once per test program with dlopen by its absolute path.
class CoreLibrary {
  public:
    static CoreLibrary& instance();

    // Sends the text as it is and returns the reply text; the reply is released exactly once.
    std::string call_raw(const char* request);
    // Sends the request and returns the parsed reply envelope.
    json call(const json& request);

    void free_reply(char* reply) { m_free(reply); }
    char* call_unfreed(const char* request) { return m_call(request); }

  private:
    CoreLibrary();
    using CallFn = char* (*)(const char*);
    using FreeFn = void (*)(char*);
    void* m_handle = nullptr;
    CallFn m_call = nullptr;
    FreeFn m_free = nullptr;
};

// A temporary folder removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// One device: its index, its registered root and its id.
class Device {
  public:
    Device(const std::filesystem::path& base, std::string name, std::string device_id);

    const std::string& device_id() const { return m_device_id; }
    const std::string& root_id() const { return m_root_id; }
    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& database_path() const { return m_database; }
    std::filesystem::path support() const { return m_database.parent_path(); }

    // The reply envelope of an action on this device's database.
    json call(const std::string& action, json keys = json::object()) const;
    // The "data" of a successful action; fails the test otherwise.
    json ok(const std::string& action, json keys = json::object()) const;
    // The error code of a failed action; fails the test when it succeeded.
    std::string error(const std::string& action, json keys = json::object()) const;

    // The index is lost: a new, empty one is made and the same folder registered in it again.
    void replace_index();

    // Registers `root()` (done by the constructor) and binds it to a collection.
    json configure(const std::string& collection_id) const;
    // Runs a scan of the root and waits until it has finished.
    void scan() const;

    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // Records local changes as the host's watcher does (event batch, promotion, capture).
    // `remove_folder` is the removal of a folder, which the watcher knows from its notification.
    enum class Change { create, modify, remove, remove_folder, move };
    void record(Change kind, const std::string& relative,
                const std::optional<std::string>& old_relative = std::nullopt) const;

    database::Connection open() const { return database::open_index(m_database); }
    std::int64_t count(const std::string& sql) const;

  private:
    std::filesystem::path m_root;
    std::filesystem::path m_database;
    std::string m_device_id;
    std::string m_root_id;
    int m_incarnation = 0;
};

// Two devices in one process exchanging through the library's actions only. `push` sends every batch
// `from` has for `to` (acknowledged), `fetch` lets `to` fetch and place what it asks `from` for; both
// return how much moved. `exchange` runs both ways until nothing moves.
std::size_t push(const Device& from, const Device& to);
std::size_t fetch(const Device& to, const Device& from);
void exchange(const Device& a, const Device& b);

// Polls until `condition` holds or the deadline passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Every file and folder below `root` (reserved folders left out): path -> "dir" or the file's content.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// The content's hash as the index and the batches spell it: lower-case hex of its BLAKE3 digest.
std::string blake3_hex(const std::string& content);

}  // namespace pelmar::testing
