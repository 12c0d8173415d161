// A stand-in for the sync core library that the bridge tests load in its place. It keeps every
// request it receives, answers from a script that the test fills, and counts how its replies are
// released, so that a test can see a reply that was never released or released twice.
//
// Besides the library's two exports it exports a few "fake_sync_core_*" functions through which
// the test drives it.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct State {
    std::vector<std::string> requests;
    // Each entry answers one call; none stands for a call that returns no reply at all.
    std::deque<std::optional<std::string>> script;
    // Standing replies by action, used once the script is empty.
    std::map<std::string, std::string> byAction;
    std::set<char*> liveReplies;
    int releases = 0;
    int strayReleases = 0;
};

State& state() {
    static State instance;
    return instance;
}

char* copyOut(const std::string& text) {
    char* reply = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(reply, text.c_str(), text.size() + 1);
    return reply;
}

}  // namespace

extern "C" {

char* pelmar_sync_core_call(const char* request) {
    State& s = state();
    s.requests.emplace_back(request);
    std::optional<std::string> answer = std::string(R"({"ok":true,"data":{}})");
    if (!s.script.empty()) {
        answer = s.script.front();
        s.script.pop_front();
    } else {
        const std::string text(request);
        for (const auto& [action, reply] : s.byAction) {
            if (text.find("\"action\":\"" + action + "\"") != std::string::npos) {
                answer = reply;
            }
        }
    }
    if (!answer) {
        return nullptr;
    }
    char* reply = copyOut(*answer);
    s.liveReplies.insert(reply);
    return reply;
}

void pelmar_sync_core_free_string(char* reply) {
    State& s = state();
    if (s.liveReplies.erase(reply) == 0) {
        ++s.strayReleases;
        return;
    }
    ++s.releases;
    std::free(reply);
}

void fake_sync_core_reset() {
    state() = State();
}

// Queues the reply of the next unanswered call; a null text makes that call return no reply.
void fake_sync_core_push_reply(const char* reply) {
    state().script.push_back(reply ? std::optional<std::string>(reply) : std::nullopt);
}

// Every later call of the action, once the script is used up, is answered with `reply`.
void fake_sync_core_set_action_reply(const char* action, const char* reply) {
    state().byAction[action] = reply;
}

int fake_sync_core_request_count() {
    return static_cast<int>(state().requests.size());
}

const char* fake_sync_core_request(int index) {
    return state().requests.at(static_cast<size_t>(index)).c_str();
}

int fake_sync_core_live_replies() {
    return static_cast<int>(state().liveReplies.size());
}

int fake_sync_core_releases() {
    return state().releases;
}

// Releases of a pointer that was not a live reply: a second release, or a foreign pointer.
int fake_sync_core_stray_releases() {
    return state().strayReleases;
}

}  // extern "C"
