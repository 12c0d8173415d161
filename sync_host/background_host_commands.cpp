// The loopback command protocol: one connection per request, one JSON line in, one JSON line out.
#include <poll.h>
#include <sys/socket.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "sync_host/background_host.h"
#include "engine/index/database.h"
#include "engine/transfer/transfer.h"

namespace pelmar::background_host {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t read_buffer_bytes = 8192;
constexpr auto read_timeout = std::chrono::seconds(3);
// A client that drips its request a byte at a time is dropped after this long, whatever its pace.
constexpr auto request_deadline = std::chrono::seconds(10);
constexpr std::size_t max_depth = 128;

bool valid_utf8(std::string_view text) {
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), offset, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

// The socket is non-blocking; a reply is far smaller than its send buffer, so waiting for room happens
// only with a client that does not read, and that one gets a second at most.
void write_all(int fd, std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, 100);
                continue;
            }
            return;  // the client is gone or does not read; nothing to do
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Ends the connection so that the reply is delivered: half-close, then drop whatever the client sent
// beyond its request, because closing with unread input makes the system reset the connection and can
// discard the reply before the client reads it.
void close_after_reply(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[read_buffer_bytes];
    for (int i = 0; i < 8 && ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
}

// Checks what `json` alone does not: no key twice in the command object and no nesting deeper than
// 128 levels.
class CommandShape : public nlohmann::json_sax<json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++m_depth <= max_depth; }
    bool key(string_t& key) override { return m_depth != 1 || m_top_keys.insert(key).second; }
    bool end_object() override { return --m_depth, true; }
    bool start_array(std::size_t) override { return ++m_depth <= max_depth; }
    bool end_array() override { return --m_depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    std::size_t m_depth = 0;
    std::set<std::string> m_top_keys;
};

json ok_reply() {
    return json{{"ok", true}};
}

std::string to_line(const json& reply) {
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t count(database::Connection& connection, std::string_view sql) {
    auto query = connection.prepare(sql);
    query.step();
    return query.int64(0);
}

HostStatus read_status(HostContext& host) {
    HostStatus status;
    status.state = host.paused ? "paused" : "running";
    auto connection = database::open_index(host.database);
    status.enabled_roots = count(connection, "SELECT COUNT(*) FROM sync_roots WHERE enabled = 1");
    status.running_watchers =
        count(connection, "SELECT COUNT(*) FROM watcher_state WHERE status IN ('starting', 'running')");
    status.pending_operations = count(
        connection, "SELECT COUNT(*) FROM sync_operations WHERE status IN ('pending', 'retry', 'running')");
    status.process_id = static_cast<std::uint32_t>(::getpid());
    static constexpr std::string_view active_transfers =
        " AND status IN ('pending', 'queued', 'transferring', 'waiting_network', 'verifying')";
    status.uploads = count(connection, "SELECT COUNT(*) FROM transfer_jobs WHERE direction = 'upload'" +
                                           std::string(active_transfers));
    status.downloads = count(connection, "SELECT COUNT(*) FROM transfer_jobs WHERE direction = 'download'" +
                                             std::string(active_transfers));
    status.started_at_ms = host.started_at_ms;
    return status;
}

json pause(HostContext& host) {
    try {
        set_globally_paused(host.database, true);
    } catch (const std::exception& error) {
        return error_reply("pause_failed", error.what());
    }
    host.paused = true;
    stop_watchers(host.database, *host.log);
    try {
        transfer::pause_for_host(host.database);
    } catch (const std::exception& error) {
        return error_reply("pause_failed", error.what());
    }
    return ok_reply();
}

json resume(HostContext& host) {
    try {
        set_globally_paused(host.database, false);
    } catch (const std::exception& error) {
        return error_reply("resume_failed", error.what());
    }
    if (!sync_allowed(host.database)) {
        return error_reply("resume_deferred", "The active schedule or device policy still pauses sync.");
    }
    host.paused = false;
    try {
        transfer::resume_after_host_pause(host.database);
    } catch (const std::exception& error) {
        return error_reply("resume_failed", error.what());
    }
    start_watchers(host.database, *host.log);
    return ok_reply();
}

json status(HostContext& host) {
    try {
        return json{{"ok", true}, {"status", status_object(read_status(host))}};
    } catch (const std::exception& error) {
        return error_reply("status_failed", error.what());
    }
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
    CommandShape shape;
    if (!json::sax_parse(line, &shape)) {
        return std::nullopt;
    }
    const json value = json::parse(line);
    if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
        return Command{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (value.is_object()) {
        const auto token = value.find("token");
        const auto action = value.find("action");
        if (token != value.end() && action != value.end() && token->is_string() && action->is_string()) {
            return Command{token->get<std::string>(), action->get<std::string>()};
        }
    }
    return std::nullopt;
}

bool tokens_equal(std::string_view a, std::string_view b) {
    const std::size_t length = std::max(a.size(), b.size());
    std::size_t difference = a.size() ^ b.size();
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        difference |= x ^ y;
    }
    return difference == 0;
}

json error_reply(std::string_view code, std::string_view message) {
    return json{{"error", {{"code", code}, {"message", message}}}, {"ok", false}};
}

json status_object(const HostStatus& status) {
    return json{{"downloads", status.downloads},
                {"enabledRoots", status.enabled_roots},
                {"pendingOperations", status.pending_operations},
                {"processId", status.process_id},
                {"runningWatchers", status.running_watchers},
                {"startedAtMs", status.started_at_ms},
                {"state", status.state},
                {"uploads", status.uploads}};
}

std::string reply_to(std::string_view line, HostContext& host) {
    const auto command = parse_command(line);
    if (!command) {
        return to_line(error_reply("invalid_request", "A valid JSON command is required."));
    }
    if (!tokens_equal(command->token, host.token)) {
        return to_line(error_reply("unauthorized", "The IPC token is invalid."));
    }
    const std::string& action = command->action;
    if (action == "status") {
        return to_line(status(host));
    }
    if (action == "pause") {
        return to_line(pause(host));
    }
    if (action == "resume") {
        return to_line(resume(host));
    }
    if (action == "shutdown") {
        host.stop = true;
        return to_line(ok_reply());
    }
    return to_line(error_reply("unknown_action", "The IPC action is not supported."));
}

namespace {

constexpr std::size_t max_waiting_clients = 256;

void answer(int fd, const std::string& request, HostContext& host) {
    if (!valid_utf8(request)) {
        return;  // closed without a reply
    }
    std::string reply;
    try {
        reply = reply_to(request, host) + "\n";
    } catch (const std::exception&) {
        return;  // e.g. out of memory: this client gets no reply, the loop goes on
    }
    write_all(fd, reply);
    close_after_reply(fd);
}

}  // namespace

void CommandServer::accept_clients(HostContext& host) {
    for (;;) {
        UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                append_log(*host.log, std::string("accept failed: ") + std::strerror(errno));
                // A lasting failure (e.g. out of descriptors) must not turn the loop into a busy spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return;
        }
        if (m_clients.size() >= max_waiting_clients) {
            // The client that has waited longest makes room: a flood of silent clients cannot keep a new
            // one out, nor use up the descriptors.
            m_clients.erase(m_clients.begin());
        }
        const auto now = Clock::now();
        m_clients.push_back(Client{std::move(fd), std::string(), now, now});
    }
}

// Reads what the client has sent so far. The request is everything up to and including the first line
// feed, from at most the first 64 KiB; a client that ends its side before a line feed has sent all of it.
CommandServer::ReadOutcome CommandServer::read_from(Client& client) {
    char buffer[read_buffer_bytes];
    while (client.request.size() < max_request_bytes) {
        const auto wanted = std::min(sizeof(buffer), max_request_bytes - client.request.size());
        const auto got = ::recv(client.fd.get(), buffer, wanted, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::waiting : ReadOutcome::dropped;
        }
        if (got == 0) {
            return ReadOutcome::complete;
        }
        client.last_read = Clock::now();
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        const auto feed = chunk.find('\n');
        if (feed != std::string_view::npos) {
            client.request.append(chunk.substr(0, feed + 1));
            return ReadOutcome::complete;
        }
        client.request.append(chunk);
    }
    return ReadOutcome::complete;
}

void CommandServer::serve(HostContext& host, std::chrono::milliseconds timeout) {
    // Sleep no longer than until the first client's time is up.
    auto now = Clock::now();
    for (const auto& client : m_clients) {
        const auto due = std::min(client.last_read + read_timeout, client.opened + request_deadline);
        timeout =
            std::min(timeout, std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(due - now)));
    }
    std::vector<pollfd> entries;
    entries.reserve(m_clients.size() + 1);
    entries.push_back(pollfd{m_listener.get(), POLLIN, 0});
    for (const auto& client : m_clients) {
        entries.push_back(pollfd{client.fd.get(), POLLIN, 0});
    }
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));

    std::vector<Client> waiting;
    waiting.reserve(m_clients.size());
    now = Clock::now();
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        Client& client = m_clients[i];
        ReadOutcome outcome = ReadOutcome::waiting;
        if (ready > 0 && entries[i + 1].revents != 0) {
            outcome = read_from(client);
        }
        if (outcome == ReadOutcome::complete) {
            answer(client.fd.get(), client.request, host);
        } else if (outcome == ReadOutcome::waiting && now - client.last_read < read_timeout &&
                   now - client.opened < request_deadline) {
            waiting.push_back(std::move(client));
        }
        // Anything else is closed here without a reply.
    }
    m_clients = std::move(waiting);
    if (ready > 0 && entries[0].revents != 0) {
        const auto accepted_from = Clock::now();
        accept_clients(host);
        // A client that sent its request together with the connection is answered in this round.
        for (std::size_t i = 0; i < m_clients.size();) {
            if (m_clients[i].opened >= accepted_from) {
                const ReadOutcome outcome = read_from(m_clients[i]);
                if (outcome == ReadOutcome::complete) {
                    answer(m_clients[i].fd.get(), m_clients[i].request, host);
                }
                if (outcome != ReadOutcome::waiting) {
                    m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
            }
            ++i;
        }
    }
}

}  // namespace pelmar::background_host
