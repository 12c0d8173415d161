#include "files/replica_creation_budget.h"

namespace pelmar {

ReplicaCreationBudget::ReplicaCreationBudget(Clock clock) : m_clock(std::move(clock)) {}

bool ReplicaCreationBudget::take(const QString& peerDeviceId) {
    const auto now = m_clock();
    // Times that left the window are forgotten, and with them devices that made none lately.
    for (auto it = m_taken.begin(); it != m_taken.end();) {
        std::deque<std::chrono::steady_clock::time_point>& times = it.value();
        while (!times.empty() && now - times.front() >= kInterval) {
            times.pop_front();
        }
        it = times.empty() ? m_taken.erase(it) : std::next(it);
    }
    std::deque<std::chrono::steady_clock::time_point>& times = m_taken[peerDeviceId];
    if (times.size() >= std::size_t(kReplicasPerInterval)) {
        return false;
    }
    times.push_back(now);
    return true;
}

}  // namespace pelmar
