// Keeps every enabled sync root of this PC in step with the account's other online devices.
//
// Every 3 seconds, whenever the session asks, as soon as a root's change log grows (new local
// changes, or changes another device sent, checked several times a second), and right after a pass
// that left work (more changes than it offered, or more content than the core listed), one pass
// runs: each enabled root gets its replication collection and watcher the first time it is seen,
// each selected online peer is offered the root's changes it has not acknowledged, batch after
// batch, and the contents the sync core asked for are fetched from the devices it chose, a few at a
// time from each. What a batch holds and which content is needed are the sync core's decisions;
// this class only drives the cycle and carries batches and contents over the peer link.
//
// Passes never overlap: a tick or trigger during a pass is dropped; growth of a change log during a
// pass is noticed after it. A failure of one push or of one root's fetch is logged and the pass goes
// on; any other failure ends the pass, is logged, and the next pass starts afresh. A content request
// whose fetch failed waits behind the root's other requests from then on, so that it cannot hold
// them back pass after pass. Create it with `create`: a pass keeps the orchestrator alive until it
// ends, so dropping the last outside reference during a pass is safe.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "api/cloud_device.h"
#include "api/folder_sync_outcome.h"
#include "bridge/automatic_folder_sync_interfaces.h"

namespace pelmar {

class AutomaticFolderSyncOrchestrator : public std::enable_shared_from_this<AutomaticFolderSyncOrchestrator> {
  public:
    // The session's current list of the account's devices; called once per pass.
    using DevicesSource = std::function<QList<CloudDevice>()>;

    static constexpr std::chrono::milliseconds kPeriod{3'000};
    // How often the change logs of the met roots are looked at for growth between passes.
    static constexpr std::chrono::milliseconds kGrowthCheck{200};
    // Full batches one peer is offered in one pass; whatever remains goes in a pass right after, as
    // does the rest of a batch that was cut to fit one push.
    static constexpr int kBatchesPerPass = 16;
    // Content fetches under way at once from one device.
    static constexpr int kFetchesPerPeer = 4;

    static std::shared_ptr<AutomaticFolderSyncOrchestrator> create(
        std::shared_ptr<AutomaticFolderSyncCore> core, DevicesSource devices, QString deviceId,
        std::shared_ptr<AutomaticFolderSyncTransport> transport);
    ~AutomaticFolderSyncOrchestrator();

    AutomaticFolderSyncOrchestrator(const AutomaticFolderSyncOrchestrator&) = delete;
    AutomaticFolderSyncOrchestrator& operator=(const AutomaticFolderSyncOrchestrator&) = delete;

    // Starts the periodic passes and the checks for growth (once; a second call adds no timer) and
    // runs one pass, completing when it has ended. Does nothing once closed.
    QCoro::Task<> start();
    // Starts a pass without waiting for it. Does nothing once closed.
    void trigger();
    // No pass starts after this; one under way runs to its end. Idempotent.
    void close();
    // One pass; returns at once when closed or when a pass is under way. Never fails.
    QCoro::Task<> runOnce();

    bool isRunning() const { return m_running; }
    // What the passes last did with each enabled root; a root goes once it is no longer enabled.
    const FolderSyncOutcome& outcome() const { return m_outcome; }
    bool isClosed() const { return m_closed; }

  private:
    AutomaticFolderSyncOrchestrator(std::shared_ptr<AutomaticFolderSyncCore> core, DevicesSource devices,
                                    QString deviceId,
                                    std::shared_ptr<AutomaticFolderSyncTransport> transport);

    QCoro::Task<> pass();
    // The outcome of one root's step of a pass, while it is under way.
    struct RootStep {
        bool transferring = false;
        QString failedDeviceId;
        std::optional<QString> failure;
        void failed(const QString& deviceId, const std::exception_ptr& error);
    };
    // The root's collection and watcher, the first time the root is seen.
    void meet(const QString& rootId);
    // Starts a pass when a met root's change log grew past what the last pass saw of it, or the last
    // pass left work.
    void checkForGrowth();
    enum class PushOutcome {
        caughtUp,  // the peer has every change, as far as the core has them
        more,      // a full batch went whole: the next may follow at once
        cut,       // the batch was cut to fit a push: the rest waits for the pass that follows
    };
    // Offers one batch. Both mark `step` transferring when they have something to move, which shows
    // at once.
    QCoro::Task<PushOutcome> pushRoot(QString rootId, QString peerDeviceId, std::shared_ptr<RootStep> step);
    QCoro::Task<> fetchRequestedContent(QString rootId, QStringList onlineDeviceIds,
                                        std::shared_ptr<RootStep> step);
    void markTransferring(const QString& rootId, RootStep& step);
    // One root's requests of a pass, shared by the lanes that fetch them.
    struct FetchRound {
        QString rootId;
        QString collectionId;
        QList<SyncContentRequestInfo> waiting;  // oldest first
        QHash<QString, int> inFlight;           // by source device
        bool stopped = false;                   // a fetch failed: no lane takes another request
        std::shared_ptr<RootStep> step;         // where a failed fetch is told
        int fetched = 0;
    };
    QCoro::Task<> fetchLane(std::shared_ptr<FetchRound> round);

    std::shared_ptr<AutomaticFolderSyncCore> m_core;
    DevicesSource m_devices;
    QString m_deviceId;
    std::shared_ptr<AutomaticFolderSyncTransport> m_transport;
    // Deleted later: the last reference may go while the timer's own tick is being delivered.
    struct LaterDeleter {
        void operator()(QTimer* timer) const { timer->deleteLater(); }
    };
    std::unique_ptr<QTimer, LaterDeleter> m_timer;
    std::unique_ptr<QTimer, LaterDeleter> m_growthTimer;
    QHash<QString, qint64> m_seenHeads;  // by root id: its change log's head when a pass last began on it
    // The last pass left work it could not see the end of: changes it did not offer, or content
    // requests beyond those the core listed for it.
    bool m_workLeft = false;
    bool m_running = false;
    bool m_closed = false;
    QSet<QString> m_metRoots;
    QHash<QString, QString> m_collectionIds;         // by root id
    QHash<QString, QSet<QString>> m_failedRequests;  // by root id: requests whose last fetch failed
    FolderSyncOutcome m_outcome;
};

}  // namespace pelmar
