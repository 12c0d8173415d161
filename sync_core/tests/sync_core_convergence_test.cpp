// Randomised runs of two devices that change one folder at the same time: local changes recorded through
// the engine's capture, batches delivered late, twice, out of order or without their acknowledgement,
// content fetched late, devices going offline, mass deletions withheld until the user resumes the root.
// After a full exchange the devices must be quiet, hold equal trees with the same items, and have lost
// nothing. Every run prints its seed; README.md in this folder explains replays and the long run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include <sys/types.h>

#include "support/core_device.h"

// Item and event ids are random UUIDs, and which of two items keeps a contested name depends on them.
// For a seed to replay the same run, the random bytes of this process (the library's included, which
// is loaded into it) come from a generator the run seeds; this program exports the function for that.
namespace {
std::mt19937_64 g_id_bytes(1);
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>(g_id_bytes() >> 56);
    }
    return static_cast<ssize_t>(length);
}

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

struct RunOptions {
    int steps = 60;
    bool rejoin = false;  // a device may lose its database and join again
};

struct RunResult {
    std::set<std::string> failures;
    std::string trace;
};

// One randomised run. Random choices come only from the seed, and the library runs its maintenance
// pass at every action, so a seed replays the same run.
class World {
  public:
    World(std::uint64_t seed, RunOptions options)
        : m_rng((g_id_bytes.seed(seed * 7919 + 17), seed)),
          m_options(options),
          m_a(m_temp.path(), "a", "dev-a"),
          m_b(m_temp.path(), "b", "dev-b") {
        fs::create_directories(m_temp.path() / "sentinel");
        std::ofstream(m_temp.path() / "sentinel" / "keep.txt") << "keep";
        for (Device* device : {&m_a, &m_b}) {
            prepare(*device);
            device->configure("c1");
        }
    }

    RunResult run() {
        try {
            for (int step = 0; step < m_options.steps; ++step) {
                const auto logged = m_trace.tellp();
                this->step();
                if (m_show_state && m_trace.tellp() != logged) {
                    show_state();
                }
            }
            const bool quiet = quiesce();
            check(quiet);
        } catch (const std::exception& error) {
            fail("exception", error.what());
        }
        return RunResult{m_failures, m_trace.str()};
    }

  private:
    struct InFlight {
        int from = 0;
        json batch;
        bool delivered = false;
    };
    struct Staged {
        int device = 0;
        std::string request_id;
        fs::path path;
        std::string relative;
    };

    Device& dev(int i) { return i == 0 ? m_a : m_b; }
    const Device& dev(int i) const { return i == 0 ? m_a : m_b; }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(m_rng() % n); }
    bool chance(double p) { return static_cast<double>(m_rng() % 1'000'000) < p * 1'000'000; }
    template <typename T>
    const T& choice(const std::vector<T>& items) {
        return items[pick(items.size())];
    }

    void log(const std::string& line) { m_trace << line << "\n"; }

    void fail(const std::string& reason, const std::string& detail) {
        m_failures.insert(reason);
        log("  !! " + reason + ": " + detail);
    }

    static void prepare(const Device& device) {
        auto db = device.open();
        db.exec(
            "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES "
            "('core.maintenanceIntervalMs', '0', 0) ON CONFLICT(setting_key) DO UPDATE SET setting_value = "
            "'0'");
        // The host's own pause would stop capture; the library's guard is what these runs exercise.
        db.exec("UPDATE watcher_policies SET auto_pause_mass_delete = 0");
    }

    // A library call; an unexpected failure is recorded and gives null.
    json call(int i, const std::string& action, json keys) {
        const json reply = dev(i).call(action, std::move(keys));
        if (reply.value("ok", false)) {
            return reply.value("data", json::object());
        }
        const std::string code = reply.contains("error") ? reply["error"].value("code", "?") : "?";
        fail("call_failed", dev(i).device_id() + " " + action + ": " + reply.dump());
        return json();
    }

    // ------------------------------------------------------------------------------------------ disk
    std::vector<std::string> listing(int i, bool folders) const {
        std::vector<std::string> out;
        for (const auto& [path, content] : tree_of(dev(i).root())) {
            if ((content == "dir") == folders) {
                out.push_back(path);
            }
        }
        return out;
    }

    bool taken(int i, const std::string& path) const {
        const std::string key = lower(path);
        for (const auto& [existing, content] : tree_of(dev(i).root())) {
            if (lower(existing) == key) {
                return true;
            }
        }
        return false;
    }

    std::optional<std::string> free_name(int i, const std::string& folder,
                                         const std::vector<std::string>& pool) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            const std::string path = join(folder, choice(pool));
            if (!taken(i, path)) {
                return path;
            }
        }
        return std::nullopt;
    }

    std::string new_content(int i) {
        const std::string content =
            "content " + std::to_string(++m_contents_made) + " of " + dev(i).device_id();
        m_written[content] = i;
        return content;
    }

    // The user's edit or deletion of what stood at a path: that content is gone by the user's will.
    void user_drops(int i, const std::string& path) {
        const fs::path full = dev(i).root() / path;
        if (fs::is_regular_file(fs::symlink_status(full))) {
            m_user_dropped.insert(dev(i).read(path));
        } else if (fs::is_directory(fs::symlink_status(full))) {
            for (const auto& [below, content] : tree_of(full)) {
                if (content != "dir") {
                    m_user_dropped.insert(content);
                }
            }
        }
    }

    void record(int i, Device::Change kind, const std::string& path,
                const std::optional<std::string>& old = std::nullopt) {
        // Mostly the user acts after the markers of the library's own writes have expired: these runs
        // have no watcher reporting the library's writes, and no clock that lets a marker age.
        dev(i).open().exec("DELETE FROM engine_change_markers");
        dev(i).record(kind, path, old);
    }

    // The user's edit within the two minutes of the markers of what the library just wrote: a marker
    // must take only the library's own write, never the user's.
    void record_within_markers(int i, Device::Change kind, const std::string& path) {
        dev(i).record(kind, path);
    }

    void flush_captures(int i) {
        auto pending = std::move(m_delayed[i]);
        m_delayed[i].clear();
        if (pending.empty()) {
            return;
        }
        if (chance(0.5)) {
            // No watcher saw the edits: the root's scan and the library's own import record them.
            log("  " + dev(i).device_id() + " scan and import record " + std::to_string(pending.size()) +
                " delayed changes");
            dev(i).scan();
            call(i, "getSyncStatus", {{"rootId", dev(i).root_id()}});
            return;
        }
        for (const auto& path : pending) {
            if (fs::is_regular_file(fs::symlink_status(dev(i).root() / path))) {
                record(i, Device::Change::modify, path);
                log("  " + dev(i).device_id() + " host captures delayed modify " + path);
            }
        }
    }

    // The files of device i whose content request waits (the other device's newer content is on its way).
    std::vector<std::string> waiting_files(int i) const {
        auto db = dev(i).open();
        auto query = db.prepare(
            "SELECT relative_path FROM sync_content_requests WHERE status = 'pending' ORDER BY relative_path");
        std::vector<std::string> paths;
        while (query.step()) {
            if (fs::is_regular_file(fs::symlink_status(dev(i).root() / query.text(0)))) {
                paths.push_back(query.text(0));
            }
        }
        return paths;
    }

    // ------------------------------------------------------------------------------------------ steps
    void local_op(int i) {
        flush_captures(i);
        static const std::vector<std::string> ops = {"create", "modify", "move",   "caserename", "delete",
                                                     "mkdir",  "rendir", "deldir", "editrendir"};
        static const std::vector<int> weights = {22, 26, 12, 3, 10, 9, 8, 5, 4};
        int roll = static_cast<int>(pick(99));
        std::string op;
        for (std::size_t k = 0; k < ops.size(); ++k) {
            if (roll < weights[k]) {
                op = ops[k];
                break;
            }
            roll -= weights[k];
        }
        static const std::vector<std::string> file_names = {"a.txt", "b.txt", "A.txt", "c.md", "notes"};
        static const std::vector<std::string> dir_names = {"x", "y", "X", "z"};
        const auto files = listing(i, false);
        auto dirs = listing(i, true);
        const std::string who = dev(i).device_id();
        std::vector<std::string> folders = dirs;
        folders.push_back("");
        folders.push_back("");
        if (op == "create" ||
            (files.empty() && (op == "modify" || op == "move" || op == "caserename" || op == "delete"))) {
            const auto path = free_name(i, choice(folders), file_names);
            if (!path) {
                return;
            }
            const std::string content = new_content(i);
            dev(i).write(*path, content);
            record(i, Device::Change::create, *path);
            log(who + ": create " + *path + " = [" + content + "]");
        } else if (op == "modify") {
            // Now and then the user edits a file whose newer content from the other device is on its way.
            const auto waiting = waiting_files(i);
            const bool over_waiting = !waiting.empty() && chance(0.5);
            const std::string path = over_waiting ? choice(waiting) : choice(files);
            user_drops(i, path);
            const std::string content = new_content(i);
            dev(i).write(path, content);
            const std::string waits = over_waiting ? ", its other content on its way" : "";
            if (chance(over_waiting ? 0.5 : 0.25)) {
                m_delayed[i].push_back(path);
                log(who + ": modify " + path + " = [" + content + "] (capture delayed" + waits + ")");
                return;
            }
            if (chance(0.3)) {
                record_within_markers(i, Device::Change::modify, path);
                log(who + ": modify " + path + " = [" + content + "] (within the markers' time" + waits + ")");
                return;
            }
            record(i, Device::Change::modify, path);
            log(who + ": modify " + path + " = [" + content + "]" + (over_waiting ? " (" + waits.substr(2) + ")" : ""));
        } else if (op == "editrendir") {
            // A file edited and its folder renamed, both before the host records anything.
            std::vector<std::string> nested;
            for (const auto& file : files) {
                if (!parent_of(file).empty()) {
                    nested.push_back(file);
                }
            }
            if (nested.empty()) {
                return;
            }
            const std::string path = choice(nested);
            const std::string folder = parent_of(path);
            const auto target = free_name(i, parent_of(folder), dir_names);
            if (!target) {
                return;
            }
            user_drops(i, path);
            const std::string content = new_content(i);
            dev(i).write(path, content);
            fs::rename(dev(i).root() / folder, dev(i).root() / *target);
            const std::string moved = *target + path.substr(folder.size());
            // The host records the folder's rename before the library's next call (a folder left
            // unrecorded that long is taken by the import for a deletion and new files, 3.7); the edit
            // it carries is recorded late.
            record(i, Device::Change::move, *target, folder);
            m_delayed[i].push_back(moved);
            log(who + ": modify " + path + " = [" + content + "] and rename folder " + folder + " -> " +
                *target + " (the edit's capture delayed)");
        } else if (op == "move" || op == "caserename") {
            const std::string path = choice(files);
            std::string target;
            if (op == "caserename") {
                const std::string name = name_of(path);
                const std::string renamed = name != upper(name) ? upper(name) : lower(name);
                if (renamed == name) {
                    return;
                }
                target = join(parent_of(path), renamed);
                for (const auto& other : files) {
                    if (other != path && lower(other) == lower(target)) {
                        return;
                    }
                }
                fs::rename(dev(i).root() / path, dev(i).root() / target);
            } else {
                std::vector<std::string> places = dirs;
                places.push_back("");
                const auto free = free_name(i, choice(places), file_names);
                if (!free) {
                    return;
                }
                target = *free;
                fs::rename(dev(i).root() / path, dev(i).root() / target);
            }
            record(i, Device::Change::move, target, path);
            log(who + ": " + op + " " + path + " -> " + target);
        } else if (op == "delete") {
            const std::string path = choice(files);
            user_drops(i, path);
            fs::remove(dev(i).root() / path);
            record(i, Device::Change::remove, path);
            log(who + ": delete " + path);
        } else if (op == "mkdir") {
            if (dirs.size() > 5) {
                return;
            }
            const std::string folder = choice(folders);
            if (std::count(folder.begin(), folder.end(), '/') >= 2) {
                return;
            }
            const auto path = free_name(i, folder, dir_names);
            if (!path) {
                return;
            }
            fs::create_directories(dev(i).root() / *path);
            record(i, Device::Change::create, *path);
            log(who + ": mkdir " + *path);
        } else if (op == "rendir") {
            if (dirs.empty()) {
                return;
            }
            const std::string path = choice(dirs);
            std::string target;
            if (chance(0.15)) {
                const std::string name = name_of(path);
                const std::string renamed = name != upper(name) ? upper(name) : lower(name);
                target = join(parent_of(path), renamed);
                if (renamed == name) {
                    return;
                }
                for (const auto& other : dirs) {
                    if (other != path && lower(other) == lower(target)) {
                        return;
                    }
                }
                for (const auto& other : files) {
                    if (lower(other) == lower(target)) {
                        return;
                    }
                }
            } else {
                std::vector<std::string> places = {parent_of(path), parent_of(path), parent_of(path), ""};
                for (const auto& other : dirs) {
                    if (other != path && !other.starts_with(path + "/")) {
                        places.push_back(other);
                    }
                }
                const auto free = free_name(i, choice(places), dir_names);
                if (!free || std::count(free->begin(), free->end(), '/') > 2) {
                    return;
                }
                target = *free;
            }
            fs::rename(dev(i).root() / path, dev(i).root() / target);
            record(i, Device::Change::move, target, path);
            log(who + ": rename folder " + path + " -> " + target);
        } else if (op == "deldir") {
            if (dirs.empty()) {
                return;
            }
            const std::string path = choice(dirs);
            std::vector<std::pair<std::string, bool>> below;  // path, is folder
            for (const auto& [p, content] : tree_of(dev(i).root())) {
                if (p.starts_with(path + "/")) {
                    below.emplace_back(p, content == "dir");
                }
            }
            std::sort(below.begin(), below.end(), [](const auto& l, const auto& r) {
                return std::count(l.first.begin(), l.first.end(), '/') >
                       std::count(r.first.begin(), r.first.end(), '/');
            });
            const bool only_folder = chance(0.5);
            user_drops(i, path);
            fs::remove_all(dev(i).root() / path);
            if (!only_folder) {
                for (const auto& [p, is_folder] : below) {
                    record(i, is_folder ? Device::Change::remove_folder : Device::Change::remove, p);
                }
            }
            record(i, Device::Change::remove_folder, path);
            log(who + ": delete folder " + path + " (" + std::to_string(below.size()) +
                " below; host captured " + (only_folder ? "only the folder)" : "children first)"));
        }
    }

    std::vector<std::string> online_ids(int except) const {
        std::vector<std::string> ids;
        for (int k = 0; k < 2; ++k) {
            if (m_online[k] && k != except) {
                ids.push_back(dev(k).device_id());
            }
        }
        return ids;
    }

    bool push(int from, bool deliver_now) {
        const int to = 1 - from;
        const int size = !deliver_now || chance(0.3) ? std::vector<int>{1, 2, 256}[pick(3)] : 256;
        const json batch = call(
            from, "createSyncBatch",
            {{"rootId", dev(from).root_id()}, {"peerDeviceId", dev(to).device_id()}, {"maxChanges", size}});
        if (batch.is_null() || batch["changes"].empty()) {
            return false;
        }
        log("  push " + dev(from).device_id() + "->" + dev(to).device_id() + ": " +
            std::to_string(batch["changes"].size()) + " changes through " + batch["throughSequence"].dump() +
            (deliver_now ? "" : " (in flight)"));
        if (m_show_state) {
            for (const auto& change : batch["changes"]) {
                log("        " + change.dump());
            }
        }
        if (deliver_now) {
            deliver(from, batch, true);
        } else {
            m_in_flight.push_back(InFlight{from, batch});
        }
        return true;
    }

    void deliver(int from, const json& batch, bool acknowledge) {
        const int to = 1 - from;
        const json result = call(
            to, "applySyncBatch",
            {{"rootId", dev(to).root_id()}, {"peerDeviceId", dev(from).device_id()}, {"syncBatch", batch}});
        if (!result.is_null() && acknowledge && m_online[from]) {
            call(from, "acknowledgeSyncBatch",
                 {{"rootId", dev(from).root_id()},
                  {"peerDeviceId", dev(to).device_id()},
                  {"throughSequence", batch["throughSequence"]}});
        }
    }

    // Device i asks for what it lacks and fetches it from the other device; returns how many it placed.
    int fetch(int i, bool complete_now) {
        const json listed = call(i, "listSyncContentRequests",
                                 {{"rootId", dev(i).root_id()}, {"onlineDeviceIds", online_ids(i)}});
        if (listed.is_null()) {
            return 0;
        }
        int placed = 0;
        for (const auto& request : listed["requests"]) {
            if (!request["selectedSourceDeviceId"].is_string()) {
                continue;
            }
            const int source = request["selectedSourceDeviceId"] == m_a.device_id() ? 0 : 1;
            const json reply = dev(source).call(
                "resolveRemoteFile",
                {{"rootId", dev(source).root_id()}, {"relativePath", request["relativePath"]}});
            if (!reply.value("ok", false) || reply["data"]["hash"] != request["contentHash"]) {
                log("  " + dev(i).device_id() + " fetch " + request["relativePath"].get<std::string>() +
                    " from " + dev(source).device_id() + ": not there");
                continue;
            }
            const std::string id = request["id"];
            const fs::path staged =
                dev(i).support() / "remote_downloads" / (id + "-" + std::to_string(++m_downloads) + ".part");
            fs::create_directories(staged.parent_path());
            fs::copy_file(reply["data"]["path"].get<std::string>(), staged,
                          fs::copy_options::overwrite_existing);
            if (complete_now) {
                complete(Staged{i, id, staged, request["relativePath"]});
                ++placed;
            } else {
                m_staged.push_back(Staged{i, id, staged, request["relativePath"]});
                log("  " + dev(i).device_id() + " fetched " + request["relativePath"].get<std::string>() +
                    " (completion later)");
            }
        }
        return placed;
    }

    void complete(const Staged& staged) {
        const json reply = dev(staged.device)
                               .call("completeSyncContentRequest", {{"rootId", dev(staged.device).root_id()},
                                                                    {"contentRequestId", staged.request_id},
                                                                    {"stagedPath", staged.path.string()}});
        std::string outcome = "placed";
        if (!reply.value("ok", false)) {
            const std::string code = reply["error"].value("code", "?");
            outcome = code;
            // The request may have been superseded by a newer head, or the content changed at the source.
            if (code != "content_request_not_found" && code != "content_hash_mismatch") {
                fail("call_failed",
                     dev(staged.device).device_id() + " completeSyncContentRequest: " + reply.dump());
            }
        }
        log("  " + dev(staged.device).device_id() + " completes " + staged.relative + ": " + outcome);
    }

    void resume(int i) { call(i, "startWatcher", {{"rootId", dev(i).root_id()}}); }

    void step() {
        const double r = static_cast<double>(pick(1000)) / 1000.0;
        const int i = static_cast<int>(pick(2));
        if (r < 0.45) {
            local_op(i);
        } else if (r < 0.66) {
            if (m_online[0] && m_online[1]) {
                push(i, chance(0.7));
            }
        } else if (r < 0.74) {
            if (!m_in_flight.empty()) {
                const std::size_t k = pick(m_in_flight.size());
                InFlight flight = m_in_flight[k];
                if (m_online[1 - flight.from]) {
                    // Now and then a batch arrives twice: the second delivery applies nothing.
                    if (!chance(0.2)) {
                        m_in_flight.erase(m_in_flight.begin() + static_cast<long>(k));
                    }
                    log("  late delivery " + dev(flight.from).device_id() + " through " +
                        flight.batch["throughSequence"].dump());
                    deliver(flight.from, flight.batch, chance(0.85));
                }
            }
        } else if (r < 0.87) {
            if (m_online[i]) {
                fetch(i, chance(0.7));
            }
        } else if (r < 0.93) {
            if (!m_staged.empty()) {
                const std::size_t k = pick(m_staged.size());
                const Staged staged = m_staged[k];
                m_staged.erase(m_staged.begin() + static_cast<long>(k));
                complete(staged);
            }
        } else if (r < 0.96) {
            flush_captures(i);
        } else if (r < 0.985) {
            if (chance(0.3)) {
                log(dev(i).device_id() + ": the user resumes the root");
                resume(i);
                return;
            }
            m_online[i] = !m_online[i];
            log(dev(i).device_id() + (m_online[i] ? " goes online" : " goes offline"));
        } else if (m_options.rejoin) {
            rejoin(i);
        }
    }

    // The device loses its index: a new one is made for the same folder, which joins again.
    void rejoin(int i) {
        flush_captures(i);
        m_in_flight.clear();  // batches to or from the lost index mean nothing now
        std::erase_if(m_staged, [&](const Staged& s) { return s.device == i; });
        Device& device = dev(i);
        device.replace_index();
        prepare(device);
        device.scan();  // the host indexes the registered folder again, so the first import finds its files
        device.configure("c1");
        log(device.device_id() + " lost its index and joined again");
    }

    // Everything that can travel travels until nothing changes any more.
    bool quiesce() {
        log("--- quiescent full exchange");
        for (int i = 0; i < 2; ++i) {
            m_online[i] = true;
            flush_captures(i);
            resume(i);
        }
        for (auto& flight : m_in_flight) {
            deliver(flight.from, flight.batch, true);
        }
        m_in_flight.clear();
        for (const auto& staged : m_staged) {
            complete(staged);
        }
        m_staged.clear();
        int unchanged = 0;
        for (int round = 0; round < 40; ++round) {
            const std::string before = snapshot();
            const auto logged = m_trace.tellp();
            for (int from = 0; from < 2; ++from) {
                for (int k = 0; k < 200 && push(from, true); ++k) {
                }
            }
            for (int i = 0; i < 2; ++i) {
                for (int k = 0; k < 20 && fetch(i, true) > 0; ++k) {
                }
            }
            if (m_show_state && m_trace.tellp() != logged) {
                show_state();
            }
            if (snapshot() == before) {
                if (++unchanged >= 3) {
                    return true;
                }
            } else {
                unchanged = 0;
            }
        }
        return false;
    }

    std::string snapshot() const {
        std::ostringstream text;
        for (int i = 0; i < 2; ++i) {
            text << dev(i).count("SELECT COUNT(*) FROM sync_change_log") << "/"
                 << dev(i).count("SELECT COUNT(*) FROM sync_content_requests WHERE status = 'pending'")
                 << "/";
            for (const auto& [path, content] : tree_of(dev(i).root())) {
                text << path << "=" << content << ";";
            }
        }
        return text.str();
    }

    // ------------------------------------------------------------------------------------------ checks
    void check(bool quiet) {
        if (!quiet) {
            fail("no_termination", "the exchange did not become quiet");
        }
        // 1. Quiet: nothing waits and nothing more travels.
        for (int i = 0; i < 2; ++i) {
            const json status = call(i, "getSyncStatus", {{"rootId", dev(i).root_id()}});
            if (status.is_null()) {
                continue;
            }
            if (status["pendingContentRequests"] != 0) {
                fail("stuck_request", dev(i).device_id() + " " + pending_requests(i));
            }
            if (status["pendingLocalOperations"] != 0) {
                fail("pending_local", dev(i).device_id() + " " + status.dump());
            }
        }
        const std::int64_t rows_a = m_a.count("SELECT COUNT(*) FROM sync_change_log");
        const std::int64_t rows_b = m_b.count("SELECT COUNT(*) FROM sync_change_log");
        for (int from = 0; from < 2; ++from) {
            const json batch = call(from, "createSyncBatch",
                                    {{"rootId", dev(from).root_id()},
                                     {"peerDeviceId", dev(1 - from).device_id()},
                                     {"maxChanges", 256}});
            if (!batch.is_null() && !batch["changes"].empty()) {
                fail("not_quiet", dev(from).device_id() + " still sends " + batch["changes"].dump());
            }
        }
        if (m_a.count("SELECT COUNT(*) FROM sync_change_log") != rows_a ||
            m_b.count("SELECT COUNT(*) FROM sync_change_log") != rows_b) {
            fail("not_quiet", "new log rows after the exchange");
        }
        // 2. Equal trees.
        const auto tree_a = tree_of(m_a.root());
        const auto tree_b = tree_of(m_b.root());
        if (tree_a != tree_b) {
            fail("trees_differ", "a: " + describe(tree_a) + "\n      b: " + describe(tree_b));
        }
        // 3. Index truth: live entries are the disk, and both sides hold the same items and versions.
        std::vector<std::string> items[2];
        for (int i = 0; i < 2; ++i) {
            auto db = dev(i).open();
            auto query = db.prepare(
                "SELECT relative_path, entity_kind, COALESCE(content_hash, ''), item_id, version FROM "
                "sync_entries WHERE is_deleted = 0 ORDER BY relative_path");
            std::map<std::string, std::string> index;
            while (query.step()) {
                index[query.text(0)] = query.text(1) == "directory" ? "dir" : query.text(2);
                items[i].push_back(query.text(0) + " " + query.text(3) + " v" +
                                   std::to_string(query.int64(4)));
            }
            std::map<std::string, std::string> disk;
            for (const auto& [path, content] : i == 0 ? tree_a : tree_b) {
                disk[path] = content == "dir" ? "dir" : blake3_hex(content);
            }
            if (index != disk) {
                std::string only_index, only_disk;
                for (const auto& [p, h] : index) {
                    if (!disk.contains(p) || disk[p] != h) {
                        only_index += p + " ";
                    }
                }
                for (const auto& [p, h] : disk) {
                    if (!index.contains(p) || index[p] != h) {
                        only_disk += p + " ";
                    }
                }
                fail("index_not_disk",
                     dev(i).device_id() + " only index: " + only_index + " only disk: " + only_disk);
            }
        }
        if (items[0] != items[1]) {
            fail("items_differ", "");
        }
        // 4. Nothing lost: every content written is a file, or an active trash record whose file is there,
        // unless the user edited or deleted it where it stood.
        std::set<std::string> present;
        std::set<std::string> in_history;
        for (int i = 0; i < 2; ++i) {
            for (const auto& [path, content] : i == 0 ? tree_a : tree_b) {
                present.insert(content);
            }
            auto db = dev(i).open();
            auto trash = db.prepare(
                "SELECT trash_path, deletion_source, original_relative_path FROM sync_trash_records WHERE "
                "status = 'active' AND entity_kind = 'file'");
            while (trash.step()) {
                if (trash.is_null(0)) {
                    if (trash.text(1) == "sync") {
                        fail("sync_delete_without_trash", dev(i).device_id() + " " + trash.text(2));
                    }
                    continue;
                }
                std::ifstream in(trash.text(0), std::ios::binary);
                if (!in) {
                    fail("trash_file_missing", dev(i).device_id() + " " + trash.text(0));
                    continue;
                }
                std::ostringstream text;
                text << in.rdbuf();
                present.insert(text.str());
            }
            auto versions = db.prepare("SELECT snapshot_path FROM file_versions");
            while (versions.step()) {
                std::ifstream in(versions.text(0), std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                in_history.insert(text.str());
            }
            if (m_options.rejoin) {
                // A lost index takes its trash and version rows along; their files stay in the reserved
                // folders, where the user still finds them.
                for (const char* reserved : {".pelmar-trash", ".pelmar-history"}) {
                    const fs::path folder = dev(i).root() / reserved;
                    std::error_code error;
                    for (auto it = fs::recursive_directory_iterator(folder, error);
                         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                        if (it->is_regular_file()) {
                            std::ifstream in(it->path(), std::ios::binary);
                            std::ostringstream text;
                            text << in.rdbuf();
                            (std::string(reserved) == ".pelmar-trash" ? present : in_history)
                                .insert(text.str());
                        }
                    }
                }
            }
        }
        for (const auto& [content, writer] : m_written) {
            if (present.contains(content) || m_user_dropped.contains(content)) {
                continue;
            }
            fail(in_history.contains(content) ? "lost_to_version_history" : "content_lost",
                 "[" + content + "]");
        }
        // 8. Logs: own events in sequence order since the newest hello; cursors inside the log.
        for (int i = 0; i < 2; ++i) {
            auto db = dev(i).open();
            const std::string self = dev(i).device_id();
            auto floor_query = db.prepare(
                "SELECT COALESCE(MAX(origin_sequence), 0) FROM sync_change_log WHERE origin_device_id = ?1 "
                "AND operation_kind = 'hello'");
            floor_query.bind(1, self);
            floor_query.step();
            const std::int64_t floor = floor_query.int64(0);
            auto own = db.prepare(
                "SELECT origin_sequence FROM sync_change_log WHERE origin_device_id = ?1 AND origin_sequence "
                ">= ?2 ORDER BY journal_sequence");
            own.bind(1, self).bind(2, floor);
            std::int64_t last = 0;
            while (own.step()) {
                if (own.int64(0) <= last) {
                    fail("log_order", self);
                }
                last = own.int64(0);
            }
            if (dev(i).count("SELECT local_origin_sequence FROM sync_collections") != last) {
                fail("log_order", self + " origin sequence is not its newest event");
            }
            if (dev(i).count("SELECT COUNT(*) FROM sync_peer_cursors WHERE outgoing_acked_sequence > (SELECT "
                             "COALESCE(MAX(journal_sequence), 0) FROM sync_change_log)") != 0) {
                fail("cursor_above_log", self);
            }
        }
        // 9. Containment.
        if (tree_of(m_temp.path() / "sentinel") != std::map<std::string, std::string>{{"keep.txt", "keep"}}) {
            fail("containment", "the folder beside the roots changed");
        }
        // 10. No echo: a device never records as its own creation or edit content another device wrote,
        // except as a conflict copy (which carries it on purpose).
        for (int i = 0; i < 2; ++i) {
            auto db = dev(i).open();
            auto own = db.prepare(
                "SELECT relative_path, content_hash FROM sync_change_log WHERE origin_device_id = ?1 AND "
                "operation_kind IN ('create', 'modify') AND entity_kind = 'file'");
            own.bind(1, dev(i).device_id());
            std::map<std::string, int> writer_of_hash;
            for (const auto& [content, writer] : m_written) {
                writer_of_hash[blake3_hex(content)] = writer;
            }
            while (own.step()) {
                const auto found = writer_of_hash.find(own.text(1));
                if (found != writer_of_hash.end() && found->second != i &&
                    own.text(0).find("(conflict copy - ") == std::string::npos && !m_options.rejoin) {
                    fail("echo", dev(i).device_id() + " recorded " + own.text(0));
                }
            }
        }
    }

    // PELMAR_CONVERGENCE_STATE=1: after every step the trace shows both trees and their live entries.
    void show_state() {
        for (int i = 0; i < 2; ++i) {
            std::string entries;
            auto db = dev(i).open();
            auto query = db.prepare(
                "SELECT relative_path, substr(item_id, 1, 6), version, modified_by_device_id, is_deleted "
                "FROM "
                "sync_entries ORDER BY relative_path");
            while (query.step()) {
                entries += query.text(0) + "#" + query.text(1) + " v" + std::to_string(query.int64(2)) + " " +
                           query.text(3) + (query.int64(4) != 0 ? " deleted" : "") + "; ";
            }
            log("      " + dev(i).device_id() + " disk: " + describe(tree_of(dev(i).root())));
            log("      " + dev(i).device_id() + " entries: " + entries);
            log("      " + dev(i).device_id() + " requests: " + pending_requests(i));
        }
    }

    std::string pending_requests(int i) const {
        auto db = dev(i).open();
        auto query = db.prepare(
            "SELECT relative_path, version, substr(item_id, 1, 6), preferred_source_device_id FROM "
            "sync_content_requests WHERE status = 'pending'");
        std::string text;
        while (query.step()) {
            text += query.text(0) + "#" + query.text(2) + " v" + std::to_string(query.int64(1)) + " from " +
                    query.text(3) + "; ";
        }
        return text;
    }

    static std::string describe(const std::map<std::string, std::string>& tree) {
        std::string text;
        for (const auto& [path, content] : tree) {
            text += path + (content == "dir" ? "/" : "=[" + content + "]") + " ";
        }
        return text;
    }

    std::mt19937_64 m_rng;
    RunOptions m_options;
    TempFolder m_temp;
    Device m_a;
    Device m_b;
    bool m_online[2] = {true, true};
    bool m_show_state = std::getenv("PELMAR_CONVERGENCE_STATE") != nullptr;
    std::vector<std::string> m_delayed[2];
    std::vector<InFlight> m_in_flight;
    std::vector<Staged> m_staged;
    std::map<std::string, int> m_written;
    std::set<std::string> m_user_dropped;
    int m_contents_made = 0;
    int m_downloads = 0;
    std::set<std::string> m_failures;
    std::ostringstream m_trace;
};

// ---------------------------------------------------------------------------------------------------
// Seeds: PELMAR_CONVERGENCE_SEED=N replays one run with its trace; PELMAR_CONVERGENCE_SEEDS=FIRST-LAST
// runs a range in the first shard (the long run); otherwise each shard runs its part of the CI seeds.

constexpr int ci_shards = 8;
constexpr int ci_seeds = 200;
constexpr int ci_rejoin_seeds = 40;

std::optional<std::pair<std::uint64_t, std::uint64_t>> seed_range_from_environment() {
    if (const char* one = std::getenv("PELMAR_CONVERGENCE_SEED")) {
        const std::uint64_t seed = std::strtoull(one, nullptr, 10);
        return std::make_pair(seed, seed);
    }
    if (const char* range = std::getenv("PELMAR_CONVERGENCE_SEEDS")) {
        const std::string text = range;
        const auto dash = text.find('-');
        const std::uint64_t first = std::strtoull(text.substr(0, dash).c_str(), nullptr, 10);
        const std::uint64_t last =
            dash == std::string::npos ? first : std::strtoull(text.substr(dash + 1).c_str(), nullptr, 10);
        return std::make_pair(first, last);
    }
    return std::nullopt;
}

RunOptions options_from_environment(bool rejoin) {
    RunOptions options;
    options.rejoin = rejoin;
    if (const char* steps = std::getenv("PELMAR_CONVERGENCE_STEPS")) {
        options.steps = std::atoi(steps);
    }
    return options;
}

struct Tally {
    int passed = 0;
    int runs = 0;
    int safe = 0;  // runs that lost nothing and broke no rule of the index, whether or not they converged
    std::map<std::string, std::vector<std::uint64_t>> by_failure;
};

// Failures of convergence (the devices did not end equal and quiet), as opposed to failures of safety
// (something lost, a failed call, a broken log, a change outside the root).
bool convergence_failure(const std::string& reason) {
    static const std::set<std::string> kinds = {"trees_differ",  "items_differ", "index_not_disk",
                                                "stuck_request", "not_quiet",    "no_termination",
                                                "pending_local"};
    return kinds.contains(reason);
}

Tally run_seeds(std::uint64_t first, std::uint64_t last, const RunOptions& options, bool verbose) {
    Tally tally;
    for (std::uint64_t seed = first; seed <= last; ++seed) {
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = World(seed, options).run();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        ++tally.runs;
        std::string reasons;
        for (const auto& reason : result.failures) {
            reasons += " " + reason;
            tally.by_failure[reason].push_back(seed);
        }
        if (result.failures.empty()) {
            ++tally.passed;
        }
        if (std::all_of(result.failures.begin(), result.failures.end(), convergence_failure)) {
            ++tally.safe;
        }
        std::cout << "seed " << seed << (options.rejoin ? " (re-join)" : "") << ": "
                  << (result.failures.empty() ? "pass" : "FAIL" + reasons) << " (" << ms << " ms)";
        if (!result.failures.empty()) {
            std::cout << "  replay: " << (options.rejoin ? "PELMAR_CONVERGENCE_REJOIN=1 " : "")
                      << "PELMAR_CONVERGENCE_SEED=" << seed
                      << " build/default/tests/sync_core_convergence_test --gtest_filter='*/0'";
        }
        std::cout << std::endl;
        if (verbose) {
            std::cout << result.trace << std::endl;
        }
    }
    std::cout << "pass " << tally.passed << "/" << tally.runs << (options.rejoin ? " (re-join)" : "")
              << ", nothing lost and no rule broken " << tally.safe << "/" << tally.runs << "\n";
    // The replication model's own figure for the same configuration (60 steps, 2 devices, seeds 1-2000 or
    // 1-3000, its settled rule set; design/replication-model/README.md): the library should do no worse.
    const auto [model_passed, model_runs] = options.rejoin ? std::pair{1989, 2000} : std::pair{3000, 3000};
    if (tally.runs > 0) {
        std::printf("  this run %.2f %%, the model %d/%d (%.2f %%)\n", 100.0 * tally.passed / tally.runs,
                    model_passed, model_runs, 100.0 * model_passed / model_runs);
    }
    for (const auto& [reason, seeds] : tally.by_failure) {
        std::cout << "  " << reason << " " << seeds.size() << "  first seeds";
        for (std::size_t k = 0; k < seeds.size() && k < 8; ++k) {
            std::cout << " " << seeds[k];
        }
        std::cout << "\n";
    }
    return tally;
}

// Strict (PELMAR_CONVERGENCE_STRICT=1, as the long run sets it): every invariant must hold. Otherwise a
// run must lose nothing and break no rule, and how many runs also converged is printed.
bool strict() {
    const char* value = std::getenv("PELMAR_CONVERGENCE_STRICT");
    return value != nullptr && std::string(value) == "1";
}

void run_shard(int shard, int shards, int seeds, bool rejoin) {
    const auto range = seed_range_from_environment();
    if (range && shard != 0) {
        GTEST_SKIP() << "a chosen seed range runs in the first shard";
    }
    const int per_shard = seeds / shards;
    const std::uint64_t first = range ? range->first : static_cast<std::uint64_t>(shard * per_shard + 1);
    const std::uint64_t last = range ? range->second : first + per_shard - 1;
    const bool verbose = std::getenv("PELMAR_CONVERGENCE_SEED") != nullptr;
    const Tally tally = run_seeds(first, last, options_from_environment(rejoin), verbose);
    EXPECT_EQ(tally.safe, tally.runs);
    if (strict()) {
        EXPECT_EQ(tally.passed, tally.runs);
    }
}

class ConvergenceTest : public ::testing::TestWithParam<int> {};

TEST_P(ConvergenceTest, RandomConcurrentChangesConvergeWithNothingLost) {
    if (std::getenv("PELMAR_CONVERGENCE_REJOIN") != nullptr) {
        GTEST_SKIP() << "re-join runs are chosen";
    }
    run_shard(GetParam(), ci_shards, ci_seeds, false);
}

INSTANTIATE_TEST_SUITE_P(Shard, ConvergenceTest, ::testing::Range(0, ci_shards));

// Seeds that once lost content or never settled, each with the fault it found. They run in every CI run
// beside the shards and must pass every check.
struct FoundSeed {
    std::uint64_t seed;
    const char* fault;
    bool rejoin = false;
};
const std::vector<FoundSeed> found_seeds = {
    // A move from the other device, applied to a file holding an edit not captured yet, carried the edit
    // under the old content's hash; the next content placed at the new name replaced it unseen.
    {552, "uncaptured edit carried by a remote move, then replaced"},
    {3953, "uncaptured edit carried by a remote move, then replaced"},
    {6768, "uncaptured edit of a conflict copy carried by a remote move, then replaced"},
    // Each of two folders moved into the other: the second move to arrive aimed inside the folder itself.
    {6686, "folders moved into each other"},
    // A deletion recorded while a rival edit waited for its content: the request stayed, never served.
    {86, "request outranked by a local deletion stayed pending"},
    // Content placed before the folder move above its item's old file was carried: the old file stayed
    // behind untracked, and the import recorded another device's content as a new file of this one.
    {1733, "placement before a captured folder move was carried"},
    // A folder retired in favour of one spelled in other letter case, then moved: carrying what lay below
    // it by path key took the kept folder's file too, which was retired while it stayed on disk.
    {134, "carrying a retired folder took its case twin's files"},
    // Folder names differing in letter case only: an emptied old spelling stayed on disk after a move
    // carried its content (77); items added below a deleted spelling stayed apart from the live one (586).
    {77, "old spelling of a folder moved after its deletion stayed on disk"},
    {586, "items below a deleted folder's spelling stayed apart from its live case twin"},
    // A folder moved onto the other letter case of the folder holding it here took that folder's place
    // and its own content ended inside itself.
    {47, "folder moved onto the case twin of its own parent"},
    // A folder move replayed by the upkeep carried a file the host had recorded at the old name after
    // the move; the file's index row then described other content and its request was never served.
    {1552, "folder move replayed over a file recorded after it"},
    // A move the index refused (a stale entry held the name) stayed pending for good (2563); the name
    // came free, but the file standing there was known to no scan and stayed unrecorded (881).
    {2563, "refused local move stayed pending"},
    {881, "refused local move's file never recorded once its name was free"},
    // Content placed where a stale entry of another spelling held the name met the user's unrecorded
    // file there and failed the placement.
    {5831, "placement met an unrecorded file behind a stale entry"},
    // A folder move carried a file holding an edit not captured yet under the old content's hash; the
    // edit never reached the other device, which waited for content the file no longer held.
    {990, "edit not captured yet carried by a folder move"},
    // A remote folder move carried by path key a file added below a deleted folder of another letter
    // case, which then stood on disk without an entry.
    {104, "folder move carried a case twin's file"},
    // A deletion met a file holding an edit not captured yet while a rival edit called for a copy: the
    // copy was announced under the old content's hash, and the other device waited for it for good.
    {3011, "conflict copy of an edit not captured yet announced with the old hash"},
    // A file moved onto a name a stale entry still held was recorded, once the name came free, as a
    // deletion and a new file: the other device's content came back to it as this device's creation.
    {6375, "refused local move recorded as a new file"},
    // Two devices kept the same losing content as one conflict copy item; the second maker's create was
    // based on the first maker's later edit of its copy, which went to version history unseen.
    {7791, "conflict copy made over another maker's edited copy"},
    // A folder deleted while an edit below it won stood again without an entry when an old deletion of
    // another spelling came first (2426); a folder the library made only to place a file below it, after
    // a remap through a rename that lost, had no entry (4435).
    {2426, "folder standing again was passed over for another spelling's deletion"},
    {4435, "folder made for a placement never recorded"},
    // A folder the library made or emptied, named by no entry (the other letter case of a live folder, a
    // retired or deleted folder's spelling), stayed on one disk once its last child had moved on (175,
    // 336), also when the user took out the last file (1860).
    {175, "emptied spelling of a retired folder stayed on one disk"},
    {336, "folder made for a file moved back out stayed on one disk"},
    {1860, "folder made by the library stayed after the user moved its last file out"},
    // Content placed onto the other letter case of a file of equal content retired that file's item, but
    // its file stayed beside the placed one, named by no entry.
    {898, "equal file of another letter case retired while its file stayed on disk"},
    // Before the upkeep replayed a folder move, the host recorded a new file at a child's name in other
    // letter case as that child's item; the replay left the child's file unknown to every row, and its
    // content never reached the other device.
    {3837, "child of a moved folder left unknown after its name was taken over"},
    // A remap followed a cycle of folder moves (y -> z, then z -> y/z) round after round, and a path it had
    // already remapped into a folder deleted afterwards was remapped again at every later event: folders
    // nested one name many levels deep, a different depth on each device.
    {429, "remap chain nested a folder into itself"},
    {1947, "remap chain nested a folder into itself"},
    // A folder deleted on one device came back by a move on the other; what had arrived for it meanwhile
    // stayed where it was deleted, in the other letter case, a second folder no entry could name (4004).
    // A folder made again onto its other spelling was retired at the very version that made it, and each
    // device kept its own side: live on one, deleted on the other (5672).
    {4004, "what arrived for a deleted folder stayed at its old spelling when a move brought it back"},
    {5672, "folder retirement tied with the version that made the folder again"},
    // A remap followed the arriving event's own origin's earlier folder move, although the origin had
    // written the path after it (the old name meant another folder there by then): one folder stood at
    // two places with the same version.
    {6564, "remap followed a folder move its event's origin had made before it"},
    {7260, "remap followed a folder move its event's origin had made before it"},
    // The same kind: a device kept a file where a folder move of the file's maker sent it, while the maker
    // kept it in a folder of that name it had made again (6774); content placed that way reached the
    // maker as a move into a folder it had seen deleted and sent elsewhere (5815).
    {6774, "remap followed a folder move its event's origin had made before it"},
    {5815, "remap followed a folder move its event's origin had made before it"},
    // The remap followed the move of a folder this device had retired at that name into the folder kept
    // there (3318), or passed over a deletion that named the folder's place on its origin instead of
    // where it stood here (8281): a file nested one name deeper at every remap, on each device apart.
    {3318, "remap followed a folder retired at that name"},
    {8281, "remap missed a deletion naming the folder's old place"},
    // A deletion counted at the place its folder's last own row named, although the folder's parent had
    // moved since and carried it away: what arrived below that old place stayed there, under the old
    // spelling of a folder whose key a new folder had taken, named by no entry on either device.
    {4148, "remap stopped at a deletion where the folder no longer stood"},
    // A folder deleted while the host recorded only the folder kept its file's entry live, because a move
    // the index refused waited at that name in other letter case; the move waited for the entry to go,
    // and a folder move from the other device then carried the stale entry onto the moved file (108).
    {108, "refused move onto a stale entry's other spelling kept the entry live"},
    // A folder retired inside the folder it was moved onto: its child, whose new name differed from the
    // retired folder's own only in letter case, found that name taken by it and was retired too, while
    // its folder stayed on disk under no entry (5109).
    {5109, "child of a retired folder retired against the folder itself"},
    // A folder moved onto a folder retired in its favour joined it one level deep only: a child folder
    // whose name the kept folder held stayed behind, and a later move back joined into that leftover,
    // leaving the folder's real child under no entry (7449).
    {7449, "child folder of one name left behind when two folders joined"},
    // An edit recorded at a folder's new name before the folder's move was carried became a new item;
    // the folder moved back, that item was retired in favour of the file's own, whose row still named
    // the old content: the edit stood on one disk only, until a scan (7541).
    {7541, "edit recorded as a new item below a folder moved away and back"},
    // Two folders met at one name: the retired one's child folder was carried on disk beside the kept
    // one's child of the other letter case, while its rows were retired in that child's favour (4209).
    {4209, "child folder joined beside a case twin its rows were retired for"},
    // Re-join: devices waited for versions that only the lost index's device ever held.
    {16, "requests for versions only a lost index knew stayed pending", true},
    {60, "requests for versions only a lost index knew stayed pending", true},
    // Re-join: the rescan found such a version's file again and the user moved it; its content lived on
    // as the new item, yet both devices waited for the old item's version.
    {402, "request for a version a lost index knew whose content lives on as another item", true},
    // Re-join: a folder renamed in letter case only onto another folder of that spelling failed every batch.
    {506, "case-only folder rename onto a distinct folder never applied", true},
    // Re-join: a batch built before the device started over was delivered late and its acknowledgement
    // moved the cursor past events its new index never received; it waited for a file deleted since.
    {71, "late batch of an earlier life acknowledged", true},
    // Re-join: the upkeep replayed the folder moves of the lost index's earlier life, which came back from
    // the peer, as moves of its own disk: a file waiting for content was sent where the folder stood long
    // ago, and the two devices kept it in different folders.
    {341, "folder moves of an earlier life replayed by the upkeep", true},
    // Re-join: a batch built before the device started over had left out the device's own events, which
    // its new index then needed; its late acknowledgement moved the cursor past them, so the device never
    // heard of a file of its earlier life, deleted since, that the other device still waited for.
    {772, "late batch that left out the device's own earlier events acknowledged", true},
    {934, "late batch that left out the device's own earlier events acknowledged", true},
    {1923, "late batch that left out the device's own earlier events acknowledged", true},
};

TEST(ConvergenceSeedsTest, SeedsThatOnceFailedPass) {
    if (seed_range_from_environment()) {
        GTEST_SKIP() << "a chosen seed range runs in the first shard";
    }
    for (const auto& found : found_seeds) {
        SCOPED_TRACE(found.fault);
        const Tally tally = run_seeds(found.seed, found.seed, options_from_environment(found.rejoin), false);
        EXPECT_EQ(tally.passed, tally.runs) << "seed " << found.seed;
    }
}

// A device loses its index in the middle of a run and joins again.
class RejoinConvergenceTest : public ::testing::TestWithParam<int> {};

TEST_P(RejoinConvergenceTest, ADeviceThatLostItsIndexJoinsAgainWithNothingLost) {
    if (seed_range_from_environment() && std::getenv("PELMAR_CONVERGENCE_REJOIN") == nullptr) {
        GTEST_SKIP() << "plain runs are chosen";
    }
    run_shard(GetParam(), 2, ci_rejoin_seeds, true);
}

INSTANTIATE_TEST_SUITE_P(Shard, RejoinConvergenceTest, ::testing::Range(0, 2));

}  // namespace
}  // namespace pelmar::testing
