/*
 * Keeps per-thread fault-injection state. arm resets the counters and records which kind to fail
 * and at which count. Each statement_due or file_operation call raises its own counter, and due
 * compares that counter with the chosen count. disarm returns the tally and clears everything.
 * Because the state is thread_local, arming one thread never affects another.
 */
#include "engine/support/fault_points.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace pelmar::fault_points {
namespace {

struct State {
    bool armed = false;
    Kind kind = Kind::none;
    std::int64_t fail_at = 0;
    Tally tally;
};

thread_local State t_state;

bool due(Kind kind, std::int64_t count) {
    // Both counters advance whatever kind is armed, but only the chosen kind can match, and
    // fail_at <= 0 only counts. Counters only grow, so at most one operation per arming fails.
    if (t_state.kind != kind || t_state.fail_at <= 0 || count != t_state.fail_at) {
        return false;
    }
    t_state.tally.injected = true;
    return true;
}

}  // namespace

void arm(Kind kind, std::int64_t fail_at) {
    t_state = State{true, kind, fail_at, Tally{}};
}

Tally disarm() {
    const Tally tally = t_state.tally;
    t_state = State{};
    return tally;
}

bool statement_due() {
    return t_state.armed && due(Kind::statement, ++t_state.tally.statements);
}

void file_operation(const std::filesystem::path& path) {
    if (!t_state.armed) {
        return;
    }
    if (due(Kind::file, ++t_state.tally.files)) {
        throw std::system_error(EIO, std::generic_category(),
                                "injected fault at file operation " + std::to_string(t_state.tally.files) +
                                    " on " + path.string());
    }
}

}  // namespace pelmar::fault_points
