// How many new synced folders (managed replicas) one device of the account may have this PC create.
// A replica is a folder, a registered root and a watcher; a device that pushed batches of ever new
// collections would otherwise fill the disk with folders and the sync host with watchers.
#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>

namespace pelmar {

class ReplicaCreationBudget {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // More than any user makes by hand (each replica is a folder that device syncs), few enough that
    // a runaway device costs a bounded number of folders and watchers per interval.
    static constexpr int kReplicasPerInterval = 20;
    static constexpr std::chrono::minutes kInterval{10};

    explicit ReplicaCreationBudget(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Takes one creation for the device when fewer than `kReplicasPerInterval` were taken within the
    // last `kInterval`; false when its budget is spent.
    bool take(const QString& peerDeviceId);

  private:
    Clock m_clock;
    QHash<QString, std::deque<std::chrono::steady_clock::time_point>> m_taken;
};

}  // namespace pelmar
