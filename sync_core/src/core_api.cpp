// The library's two exports: one JSON request in, one JSON reply out. Calls are serialised by one
// process-wide lock; each database file has one cached connection, reopened after a failure that
// leaves it unusable, and closed when it is the least recently used of too many. No exception leaves
// this file.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fstream>

#include "core.h"
#include "engine/support/fault_points.h"
#include "engine/capture/sync_protocol.h"
#include "engine/history/trash.h"

#define PELMAR_EXPORT extern "C" __attribute__((visibility("default")))

namespace pelmar::sync_core {
namespace {

constexpr std::size_t max_request_bytes = 64u * 1024 * 1024;

// The objects below are never destroyed: the library's own detached threads may still make calls
// while the process that loaded it ends and runs static destructors.
std::mutex g_call_mutex;
// Work of the library's own threads waits while a test holds it between its disk step and its commit
// (PELMAR_SYNC_CORE_FAULT=hold:placement, read at every call).
std::condition_variable& g_background_released = *new std::condition_variable;
bool g_hold_background = false;
struct CachedConnection {
    std::unique_ptr<database::Connection> connection;
    std::uint64_t last_use = 0;
};
auto& g_connections = *new std::map<std::string, CachedConnection, std::less<>>;
std::uint64_t g_use_clock = 0;
// A caller normally names one index for its whole life; a caller that goes through many (a test
// program, a host whose user switches accounts) must not keep every one open, with the file's space
// held on disk after it was removed.
constexpr std::size_t max_cached_connections = 8;

const std::map<std::string, Handler, std::less<>>& action_table() {
    static const auto& table = *new std::map<std::string, Handler, std::less<>>([] {
        std::vector<std::pair<std::string, Handler>> list;
        register_root_actions(list);
        register_journal_actions(list);
        register_apply_actions(list);
        register_content_actions(list);
        register_trash_actions(list);
        register_version_actions(list);
        register_selective_actions(list);
        register_root_change_actions(list);
        register_serving_actions(list);
        register_upload_actions(list);
        register_duplicate_actions(list);
        register_text_draft_actions(list);
        register_document_actions(list);
        register_external_edit_actions(list);
        return std::map<std::string, Handler, std::less<>>(list.begin(), list.end());
    }());
    return table;
}

// Fault injection for tests, read at every call: PELMAR_SYNC_CORE_FAULT "statement:<n>" or "file:<n>"
// fails the n-th index statement or file operation of the call, "count" only counts them; with
// PELMAR_SYNC_CORE_FAULT_REPORT naming a file, the call writes there what it counted
// ("<statements> <file operations> <1 when a fault was injected, else 0>"). The plans "hold:placement"
// (below) and "write-before-record:<path>" (core_files.cpp) are read where they act.
class ArmedCall {
  public:
    ArmedCall() {
        const char* plan = std::getenv("PELMAR_SYNC_CORE_FAULT");
        if (plan == nullptr) {
            return;
        }
        const std::string_view text(plan);
        const auto number = [&](std::string_view prefix) {
            return text.starts_with(prefix) ? std::strtoll(plan + prefix.size(), nullptr, 10) : 0;
        };
        if (text == "count") {
            fault_points::arm(fault_points::Kind::none, 0);
        } else if (const auto n = number("statement:"); n > 0) {
            fault_points::arm(fault_points::Kind::statement, n);
        } else if (const auto m = number("file:"); m > 0) {
            fault_points::arm(fault_points::Kind::file, m);
        } else {
            return;
        }
        m_armed = true;
    }
    ~ArmedCall() {
        if (!m_armed) {
            return;
        }
        const auto tally = fault_points::disarm();
        if (const char* report = std::getenv("PELMAR_SYNC_CORE_FAULT_REPORT")) {
            std::ofstream(report) << tally.statements << ' ' << tally.files << ' ' << (tally.injected ? 1 : 0)
                                  << '\n';
        }
    }
    ArmedCall(const ArmedCall&) = delete;
    ArmedCall& operator=(const ArmedCall&) = delete;

  private:
    bool m_armed = false;
};

bool leaves_connection_unusable(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
           primary == SQLITE_CANTOPEN;
}

database::Connection& connection_for(const std::string& database_path) {
    auto found = g_connections.find(database_path);
    if (found != g_connections.end()) {
        found->second.last_use = ++g_use_clock;
        return *found->second.connection;
    }
    try {
        auto connection = std::make_unique<database::Connection>(database::open_index(database_path));
        // Every use of a connection happens under the call lock, so the one closed here is idle.
        if (g_connections.size() >= max_cached_connections) {
            g_connections.erase(std::min_element(
                g_connections.begin(), g_connections.end(),
                [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; }));
        }
        auto& cached = g_connections[database_path];
        cached.connection = std::move(connection);
        cached.last_use = ++g_use_clock;
        return *cached.connection;
    } catch (const database::Error& error) {
        fail("database_unavailable", std::string("The sync index cannot be opened: ") + error.what());
    }
}

std::string error_reply(std::string_view code, std::string_view message) {
    ojson reply;
    reply["ok"] = false;
    reply["error"] = {{"code", code}, {"message", message}};
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.') {
        text += '.';
    }
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') {
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    }
    return text;
}

std::string handle(const char* request_utf8) {
    if (request_utf8 == nullptr) {
        return error_reply("invalid_request", "The request is empty.");
    }
    const std::size_t length = strnlen(request_utf8, max_request_bytes + 1);
    if (length > max_request_bytes) {
        return error_reply("invalid_request", "The request is larger than 64 MiB.");
    }
    json request;
    try {
        request = json::parse(std::string_view(request_utf8, length));
    } catch (const json::exception&) {
        return error_reply("invalid_request", "The request is not valid UTF-8 JSON.");
    }
    if (!request.is_object()) {
        return error_reply("invalid_request", "The request is not a JSON object.");
    }

    std::string database_path;
    try {
        const Args args(request);
        const std::string action = args.text("action");
        const auto handler = action_table().find(action);
        if (handler == action_table().end()) {
            return error_reply("unknown_action", "Unknown action: " + action + ".");
        }
        database_path = args.text("databasePath");
        if (database_path.empty() || !fs::path(database_path).is_absolute()) {
            Args::invalid("databasePath");
        }
        Context context{connection_for(database_path), fs::path(database_path)};
        ojson reply;
        reply["ok"] = true;
        {
            const ArmedCall armed;
            reply["data"] = handler->second(context, args);
        }
        remove_unnamed_emptied_folders(context);
        return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const CoreError& error) {
        return error_reply(error.code(), error.what());
    } catch (const database::Error& error) {
        if (leaves_connection_unusable(error.code())) {
            g_connections.erase(database_path);
        }
        return error_reply("database_error", sentence(std::string("Sync index error: ") + error.what()));
    } catch (const sync_protocol::SyncEngineError& error) {
        if (error.database_code() != 0 && leaves_connection_unusable(error.database_code())) {
            g_connections.erase(database_path);
        }
        const std::string_view code = error.from_io()              ? "io_error"
                                      : error.database_code() != 0 ? "database_error"
                                                                   : "internal_error";
        return error_reply(code, sentence(error.what()));
    } catch (const trash::TrashError& error) {
        return error_reply(error.kind() == trash::TrashError::Kind::io ? "io_error" : "internal_error",
                           sentence(error.what()));
    } catch (const fs::filesystem_error& error) {
        return error_reply("io_error", sentence(error.code().message() + ": " + error.path1().string()));
    } catch (const std::system_error& error) {
        return error_reply("io_error", sentence(error.what()));
    } catch (const std::exception& error) {
        return error_reply("internal_error", sentence(error.what()));
    } catch (...) {
        return error_reply("internal_error", "The sync core failed unexpectedly.");
    }
}

void read_fault_plan() {
    const char* plan = std::getenv("PELMAR_SYNC_CORE_FAULT");
    const bool hold = plan != nullptr && std::string_view(plan) == "hold:placement";
    if (hold != g_hold_background) {
        g_hold_background = hold;
        g_background_released.notify_all();
    }
}

char* to_c_string(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size() + 1);
    }
    return copy;
}

}  // namespace

void run_as_call(const fs::path& database_path, const std::function<void(Context&)>& work) {
    std::unique_lock lock(g_call_mutex);
    g_background_released.wait(lock, [] { return !g_hold_background; });
    const std::string key = database_path.string();
    try {
        Context context{connection_for(key), database_path};
        work(context);
        remove_unnamed_emptied_folders(context);
    } catch (const database::Error& error) {
        if (leaves_connection_unusable(error.code())) {
            g_connections.erase(key);
        }
        throw;
    }
}

}  // namespace pelmar::sync_core

PELMAR_EXPORT char* pelmar_sync_core_call(const char* request_utf8) {
    try {
        std::lock_guard lock(pelmar::sync_core::g_call_mutex);
        pelmar::sync_core::read_fault_plan();
        return pelmar::sync_core::to_c_string(pelmar::sync_core::handle(request_utf8));
    } catch (...) {
        // Only allocation can fail here; the documented answer to that is NULL.
        return nullptr;
    }
}

PELMAR_EXPORT void pelmar_sync_core_free_string(char* reply) {
    std::free(reply);
}
