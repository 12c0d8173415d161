/*
 * Loads the sync core shared library once and drives it only through its call and free exports,
 * with JSON requests in and JSON reply envelopes out. A Device ties a root folder and an index
 * path under a temporary base. Each request is stamped with that index path, so several devices
 * can share the one loaded library in a single process. The free functions move batches and file
 * content between two devices using only library actions, poll conditions until a deadline, and
 * snapshot folder trees and content hashes for comparison in tests.
 */
#include "support/core_device.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/capture/change_events.h"
#include "engine/index/statement_cache.h"
#include "engine/capture/sync_protocol.h"
#include "engine/watch/watcher.h"
#include "engine/watch/watcher_thread.h"

namespace pelmar::testing {

namespace fs = std::filesystem;

// The function-local static is built on first use, so the library is loaded once per program, and
// a load failure throws from that first call.
CoreLibrary& CoreLibrary::instance() {
    static CoreLibrary library;
    return library;
}

// RTLD_NOW resolves every symbol at load, so a broken build fails here rather than at some later
// call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
CoreLibrary::CoreLibrary() {
    const char* bin = std::getenv("PELMAR_BIN_DIR");
    if (bin == nullptr) {
        throw std::runtime_error("PELMAR_BIN_DIR is not set");
    }
    const fs::path path = fs::path(bin) / "libpelmar_sync_core.so";
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        throw std::runtime_error(std::string("cannot load the sync core: ") + dlerror());
    }
    // Both exports are required: a reply is allocated by the library and must go back through the
    // library's own free function.
    m_call = reinterpret_cast<CallFn>(dlsym(m_handle, "pelmar_sync_core_call"));
    m_free = reinterpret_cast<FreeFn>(dlsym(m_handle, "pelmar_sync_core_free_string"));
    if (m_call == nullptr || m_free == nullptr) {
        throw std::runtime_error("the sync core lacks an export");
    }
}

// The reply is copied into a std::string before it is freed. A null reply throws without calling
// free.
std::string CoreLibrary::call_raw(const char* request) {
    char* reply = m_call(request);
    if (reply == nullptr) {
        throw std::runtime_error("the sync core returned no reply");
    }
    std::string text(reply);
    m_free(reply);
    return text;
}

// Throws nlohmann's parse error if the reply text is not JSON.
json CoreLibrary::call(const json& request) {
    return json::parse(call_raw(request.dump().c_str()));
}

// mkdtemp rewrites the XXXXXX in place inside the string's buffer, so afterwards `pattern` names
// the folder it created.
TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pelmar-core-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // Any value of PELMAR_KEEP_TEMP leaves the folder on disk for inspection and prints its path.
    // Otherwise removal errors are ignored so the destructor cannot throw.
    if (std::getenv("PELMAR_KEEP_TEMP") != nullptr) {
        std::cerr << "kept " << m_path << "\n";
        return;
    }
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

// Layout: <base>/<name>/root for files and <base>/<name>/support for the index. Registering right
// away means m_root_id is set before any other action is sent.
Device::Device(const fs::path& base, std::string name, std::string device_id)
    : m_root(base / name / "root"),
      m_database(base / name / "support" / "pelmar-index.sqlite3"),
      m_device_id(std::move(device_id)) {
    fs::create_directories(m_root);
    fs::create_directories(m_database.parent_path());
    m_root_id = ok("registerRoot", {{"path", m_root.string()}})["id"].get<std::string>();
}

void Device::replace_index() {
    // Also removes SQLite's WAL and shared-memory side files. Errors are ignored, so files that
    // were never created are fine.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(fs::path(m_database.string() + suffix), ignored);
    }
    // A new file name: the library keeps its connection to the lost file open.
    m_database = m_database.parent_path() / ("pelmar-index-" + std::to_string(++m_incarnation) + ".sqlite3");
    // The same folder gets a new root id from the fresh index.
    m_root_id = ok("registerRoot", {{"path", m_root.string()}})["id"].get<std::string>();
}

json Device::call(const std::string& action, json keys) const {
    // The caller's keys are merged in last, so they replace action or databasePath on a name
    // clash.
    json request = {{"action", action}, {"databasePath", m_database.string()}};
    request.update(keys);
    return CoreLibrary::instance().call(request);
}

json Device::ok(const std::string& action, json keys) const {
    const json reply = call(action, std::move(keys));
    // EXPECT rather than ASSERT: a failure is recorded and the test continues. A reply without
    // "data" yields a null json.
    EXPECT_EQ(reply["ok"], true) << action << ": " << reply.dump();
    return reply.value("data", json());
}

std::string Device::error(const std::string& action, json keys) const {
    const json reply = call(action, std::move(keys));
    EXPECT_EQ(reply["ok"], false) << action << ": " << reply.dump();
    // A reply that carries no "error" object gives an empty code.
    if (!reply.contains("error")) {
        return "";
    }
    return reply["error"]["code"].get<std::string>();
}

json Device::configure(const std::string& collection_id) const {
    return ok("configureSync",
              {{"rootId", m_root_id}, {"collectionId", collection_id}, {"localDeviceId", m_device_id}});
}

void Device::scan() const {
    const std::string job = ok("startScan", {{"rootId", m_root_id}})["jobId"];
    // Polls getScanJob every 50 ms for up to the default 30 s. Any status other than "running"
    // counts as finished, including a failed job.
    EXPECT_TRUE(eventually([&] { return ok("getScanJob", {{"jobId", job}})["job"]["status"] != "running"; }));
}

fs::path Device::write(const std::string& relative, const std::string& content) const {
    const fs::path path = m_root / relative;
    fs::create_directories(path.parent_path());
    // Only the disk is touched; the index learns of the file through a later scan or record call.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

std::string Device::read(const std::string& relative) const {
    std::ifstream in(m_root / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Device::exists(const std::string& relative) const {
    std::error_code ignored;
    // symlink_status does not follow the link, so a dangling symlink still counts as existing.
    return fs::exists(fs::symlink_status(m_root / relative, ignored));
}

void Device::record(Change kind, const std::string& relative,
                    const std::optional<std::string>& old_relative) const {
    auto connection = open();
    watcher::StatementCache statements(connection);
    const auto policy = watcher::load_watcher_policy(connection, m_root_id);
    // Every Change value not matched earlier falls through to a move. remove_folder becomes a
    // remove event whose entity is switched to directory below.
    const watcher::EventKind event_kind = kind == Change::create   ? watcher::EventKind::create
                                          : kind == Change::modify ? watcher::EventKind::modify
                                          : kind == Change::remove || kind == Change::remove_folder
                                              ? watcher::EventKind::remove
                                              : watcher::EventKind::move;
    std::optional<fs::path> old_path;
    if (old_relative) {
        old_path = m_root / *old_relative;
    }
    auto record = watcher::make_event_record(event_kind, m_root / relative, old_path, "test");
    if (kind == Change::remove_folder) {
        record.entity = watcher::EntityKind::directory;
    }
    watcher::persist_event_batch(statements, m_root_id, m_root, policy, {record});
    // A fixed four promotion passes run before capture, so an operation needing more passes than
    // that is not yet captured when this returns.
    for (int round = 0; round < 4; ++round) {
        watcher::promote_prepared_operations(statements, m_root_id, m_root, policy);
    }
    sync_protocol::capture_ready_operations(connection, m_root_id);
}

// Reads column 0 of the first row only, so `sql` should yield one value, e.g. SELECT COUNT(*).
std::int64_t Device::count(const std::string& sql) const {
    auto connection = open();
    auto query = connection.prepare(sql);
    query.step();
    return query.int64(0);
}

std::size_t push(const Device& from, const Device& to) {
    std::size_t moved = 0;
    // At most 50 rounds of up to 256 changes each, i.e. 12,800 changes per call. The
    // acknowledgement comes after the apply, so `from` does not send those changes again.
    for (int round = 0; round < 50; ++round) {
        const json batch = from.ok(
            "createSyncBatch", {{"rootId", from.root_id()}, {"peerDeviceId", to.device_id()}, {"maxChanges", 256}});
        if (!batch.contains("changes") || batch["changes"].empty()) {
            break;
        }
        to.ok("applySyncBatch", {{"rootId", to.root_id()}, {"peerDeviceId", from.device_id()}, {"syncBatch", batch}});
        from.ok("acknowledgeSyncBatch", {{"rootId", from.root_id()},
                                         {"peerDeviceId", to.device_id()},
                                         {"throughSequence", batch["throughSequence"]}});
        moved += batch["changes"].size();
    }
    return moved;
}

std::size_t fetch(const Device& to, const Device& from) {
    std::size_t placed = 0;
    const json requests = to.ok("listSyncContentRequests",
                                {{"rootId", to.root_id()}, {"onlineDeviceIds", {from.device_id()}}})["requests"];
    // Only requests whose chosen source is `from` are served. A file that cannot be resolved there
    // is skipped without failing the test.
    for (const auto& request : requests) {
        if (request["selectedSourceDeviceId"] != from.device_id()) {
            continue;
        }
        const json file = from.call("resolveRemoteFile",
                                    {{"rootId", from.root_id()}, {"relativePath", request["relativePath"]}});
        if (!file.value("ok", false)) {
            continue;
        }
        // The content is staged under the receiving device's support folder as <request id>.part,
        // overwriting any earlier attempt, and then handed to the library to place.
        const fs::path staged = to.support() / "remote_downloads" / (request["id"].get<std::string>() + ".part");
        fs::create_directories(staged.parent_path());
        fs::copy_file(file["data"]["path"].get<std::string>(), staged, fs::copy_options::overwrite_existing);
        const json reply = to.call(
            "completeSyncContentRequest",
            {{"rootId", to.root_id()}, {"contentRequestId", request["id"]}, {"stagedPath", staged.string()}});
        if (!reply.value("ok", false) && reply["error"]["code"] == "content_request_not_found") {
            // An earlier placement of this round ended it (the same content was recorded here meanwhile).
            fs::remove(staged);
            continue;
        }
        EXPECT_EQ(reply["ok"], true) << "completeSyncContentRequest: " << reply.dump();
        ++placed;
    }
    return placed;
}

void exchange(const Device& a, const Device& b) {
    for (int round = 0; round < 20; ++round) {
        // One round runs both directions in order. The loop stops on the first round where nothing
        // moved; after 20 busy rounds the test fails.
        if (push(a, b) + fetch(b, a) + push(b, a) + fetch(a, b) == 0) {
            return;
        }
    }
    ADD_FAILURE() << "the devices did not become quiet";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a condition that turns true right at the end still
    // counts.
    return condition();
}

std::string blake3_hex(const std::string& content) {
    blake3::Hasher hasher;
    hasher.update(content.data(), content.size());
    static const char* digits = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lower-case hex digits, high nibble first. For example, byte 167 gives
    // digits[10] and digits[7], "a7".
    for (const auto byte : hasher.finalize()) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        // The whole relative path is tested, so only entries directly under `root` whose names
        // start with ".pelmar-" are matched. disable_recursion_pending keeps the iterator from
        // descending into them.
        if (relative.starts_with(".pelmar-")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            tree[relative] = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            tree[relative] = text.str();
        }
    }
    return tree;
}

}  // namespace pelmar::testing
