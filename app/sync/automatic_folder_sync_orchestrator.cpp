#include "sync/automatic_folder_sync_orchestrator.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/app_log.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

// One line per caught failure, so that a root that never syncs leaves a trace. The text is the
// error's message: it names paths and codes, never a token or a file's content.
void logFailure(const QString& what, const QString& rootId, const QString& peerDeviceId,
                const std::exception_ptr& failure) {
    QString line = QStringLiteral("[FOLDER_SYNC] %1 failed").arg(what);
    if (!rootId.isEmpty()) {
        line += QStringLiteral(" rootId=") + rootId;
    }
    if (!peerDeviceId.isEmpty()) {
        line += QStringLiteral(" peerDeviceId=") + peerDeviceId;
    }
    appLog(line + QStringLiteral(" error=") + p2pErrorText(failure));
}

}  // namespace

std::shared_ptr<AutomaticFolderSyncOrchestrator> AutomaticFolderSyncOrchestrator::create(
    std::shared_ptr<AutomaticFolderSyncCore> core, DevicesSource devices, QString deviceId,
    std::shared_ptr<AutomaticFolderSyncTransport> transport) {
    return std::shared_ptr<AutomaticFolderSyncOrchestrator>(new AutomaticFolderSyncOrchestrator(
        std::move(core), std::move(devices), std::move(deviceId), std::move(transport)));
}

AutomaticFolderSyncOrchestrator::AutomaticFolderSyncOrchestrator(
    std::shared_ptr<AutomaticFolderSyncCore> core, DevicesSource devices, QString deviceId,
    std::shared_ptr<AutomaticFolderSyncTransport> transport)
    : m_core(std::move(core)),
      m_devices(std::move(devices)),
      m_deviceId(std::move(deviceId)),
      m_transport(std::move(transport)) {
    if (!m_core || !m_devices || !m_transport) {
        throw std::invalid_argument("The folder sync needs a sync core, a devices source and a transport.");
    }
}

AutomaticFolderSyncOrchestrator::~AutomaticFolderSyncOrchestrator() = default;

QCoro::Task<> AutomaticFolderSyncOrchestrator::start() {
    if (m_closed) {
        co_return;
    }
    if (!m_timer) {
        m_timer.reset(new QTimer());
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(kPeriod);
        // The timer does not wait for a pass: a tick inside one is dropped by `runOnce`.
        std::weak_ptr<AutomaticFolderSyncOrchestrator> weak = weak_from_this();
        QObject::connect(m_timer.get(), &QTimer::timeout, [weak] {
            if (const auto self = weak.lock()) {
                self->trigger();
            }
        });
        m_timer->start();
        m_growthTimer.reset(new QTimer());
        m_growthTimer->setInterval(kGrowthCheck);
        QObject::connect(m_growthTimer.get(), &QTimer::timeout, [weak] {
            if (const auto self = weak.lock()) {
                self->checkForGrowth();
            }
        });
        m_growthTimer->start();
    }
    QCoro::Task<> running = runOnce();
    co_await std::move(running);
}

void AutomaticFolderSyncOrchestrator::trigger() {
    if (m_closed) {
        return;
    }
    runOnce();  // not awaited; it never fails
}

void AutomaticFolderSyncOrchestrator::close() {
    m_closed = true;
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    if (m_growthTimer) {
        m_growthTimer->stop();
        m_growthTimer.reset();
    }
}

void AutomaticFolderSyncOrchestrator::checkForGrowth() {
    if (m_closed || m_running) {
        return;
    }
    bool grown = std::exchange(m_workLeft, false);
    for (auto it = m_seenHeads.cbegin(); it != m_seenHeads.cend() && !grown; ++it) {
        try {
            const std::optional<qint64> head = m_core->changeLogHead(it.key());
            grown = head && *head > it.value();
        } catch (...) {
            // The next tick or pass tries again; a pass logs what is wrong with the root.
        }
    }
    if (grown) {
        trigger();
    }
}

QCoro::Task<> AutomaticFolderSyncOrchestrator::runOnce() {
    if (m_closed || m_running) {
        co_return;
    }
    // Whoever holds the orchestrator may drop it while the pass waits on a peer.
    const std::shared_ptr<AutomaticFolderSyncOrchestrator> keep = weak_from_this().lock();
    m_running = true;
    try {
        QCoro::Task<> passing = pass();
        co_await std::move(passing);
    } catch (...) {
        // `pass` logs what ends it; nothing else may escape into a timer.
    }
    m_running = false;
    // Work the pass left is taken up at once (once the passes are started), not at the next look.
    if (m_workLeft && m_growthTimer && !m_closed) {
        std::weak_ptr<AutomaticFolderSyncOrchestrator> weak = weak_from_this();
        QTimer::singleShot(0, m_growthTimer.get(), [weak] {
            if (const auto self = weak.lock()) {
                self->checkForGrowth();
            }
        });
    }
}

void AutomaticFolderSyncOrchestrator::RootStep::failed(const QString& deviceId,
                                                     const std::exception_ptr& error) {
    // The first failure of the step is the one told: later ones are often its consequence.
    if (!failure) {
        failedDeviceId = deviceId;
        failure = p2pErrorText(error);
    }
}

void AutomaticFolderSyncOrchestrator::markTransferring(const QString& rootId, RootStep& step) {
    step.transferring = true;
    m_outcome[rootId].transferring = true;
}

QCoro::Task<> AutomaticFolderSyncOrchestrator::pass() {
    QString rootId;  // the root the pass is at, for the log line of a failure that ends it
    try {
        const QList<SyncRootInfo> roots = m_core->listRoots();
        QStringList peers;
        for (const CloudDevice& device : m_devices()) {
            if (device.devicePublicId != m_deviceId && device.isOnline()) {
                peers.append(device.devicePublicId);
            }
        }
        QSet<QString> enabled;
        for (const SyncRootInfo& root : roots) {
            if (root.enabled) {
                enabled.insert(root.id);
            }
        }
        m_outcome.removeIf([&](const auto& entry) { return !enabled.contains(entry.key()); });
        for (const SyncRootInfo& root : roots) {
            if (!root.enabled) {
                continue;
            }
            rootId = root.id;
            const auto step = std::make_shared<RootStep>();
            if (!m_metRoots.contains(root.id)) {
                meet(root.id);
            }
            // Read before the batches are built: what is recorded from here on is left to the next pass.
            try {
                if (const std::optional<qint64> head = m_core->changeLogHead(root.id)) {
                    m_seenHeads.insert(root.id, *head);
                }
            } catch (...) {
                m_seenHeads.remove(root.id);  // the periodic passes still come
            }
            const SyncRootConfiguration configuration = m_core->getRootConfiguration(root.id);
            for (const QString& peer : std::as_const(peers)) {
                if (!configuration.syncAllDevices && !configuration.selectedDeviceIds.contains(peer)) {
                    continue;
                }
                try {
                    PushOutcome outcome = PushOutcome::more;
                    for (int batches = 0; outcome == PushOutcome::more && batches < kBatchesPerPass;
                         ++batches) {
                        QCoro::Task<PushOutcome> pushing = pushRoot(root.id, peer, step);
                        outcome = co_await std::move(pushing);
                    }
                    m_workLeft = m_workLeft || outcome != PushOutcome::caughtUp;
                } catch (...) {
                    logFailure(QStringLiteral("push"), root.id, peer, std::current_exception());
                    step->failed(peer, std::current_exception());
                }
            }
            QCoro::Task<> fetching = fetchRequestedContent(root.id, peers, step);
            co_await std::move(fetching);
            FolderSyncRootOutcome& outcome = m_outcome[root.id];
            outcome.transferring = step->transferring;
            outcome.failure = step->failure;
            outcome.failedDeviceId = step->failure ? std::optional<QString>(step->failedDeviceId) : std::nullopt;
            if (!step->failure) {
                outcome.lastSynced = QDateTime::currentDateTimeUtc();
            }
        }
    } catch (...) {
        logFailure(QStringLiteral("pass"), rootId, QString(), std::current_exception());
        if (!rootId.isEmpty()) {
            FolderSyncRootOutcome& outcome = m_outcome[rootId];
            outcome.transferring = false;
            outcome.failedDeviceId.reset();
            outcome.failure = p2pErrorText(std::current_exception());
        }
    }
}

void AutomaticFolderSyncOrchestrator::meet(const QString& rootId) {
    DeviceSyncStatusInfo status;
    try {
        status = m_core->getDeviceSyncStatus(rootId);
    } catch (...) {
        // Whatever the reason, the root gets a collection of its own id.
        status = m_core->configureSync(rootId, rootId, m_deviceId);
    }
    m_collectionIds.insert(rootId, status.collectionId);
    m_core->startWatcher(rootId);
    // Only a meeting that went through counts: a root whose configuration or watcher failed is met
    // again on the next pass instead of staying unwatched while this orchestrator lives.
    m_metRoots.insert(rootId);
}

QCoro::Task<AutomaticFolderSyncOrchestrator::PushOutcome> AutomaticFolderSyncOrchestrator::pushRoot(
    QString rootId, QString peerDeviceId, std::shared_ptr<RootStep> step) {
    SyncBatchInfo batch = m_core->createSyncBatch(rootId, peerDeviceId, kMaxSyncBatchChanges);
    if (batch.changes.isEmpty()) {
        co_return PushOutcome::caughtUp;
    }
    markTransferring(rootId, *step);
    const bool full = batch.changes.size() >= kMaxSyncBatchChanges;
    const std::shared_ptr<AutomaticFolderSyncTransport> transport = m_transport;
    // A push travels as one message of limited size. A batch too large for it is built again with
    // only the changes that fit: the core's own batch, so its end and its acknowledgement stay the
    // core's, and the rest goes in the pass that follows this one at once.
    const qsizetype fitting = transport->syncBatchChangesThatFit(batch, rootId);
    const bool cutToFit = fitting < batch.changes.size();
    if (cutToFit) {
        if (fitting < 1) {
            throw std::runtime_error(
                QStringLiteral("The change of \"%1\" is too large to send to the other device.")
                    .arg(batch.changes.first().relativePath)
                    .toStdString());
        }
        batch = m_core->createSyncBatch(rootId, peerDeviceId, fitting);
        if (batch.changes.isEmpty()) {
            co_return PushOutcome::caughtUp;
        }
    }
    QCoro::Task<qint64> pushing = transport->pushSyncBatch(batch, peerDeviceId, rootId);
    const qint64 accepted = co_await std::move(pushing);
    if (accepted != batch.throughSequence) {
        throw std::runtime_error(QStringLiteral("Peer acknowledged %1 instead of %2.")
                                     .arg(accepted)
                                     .arg(batch.throughSequence)
                                     .toStdString());
    }
    m_core->acknowledgeSyncBatch(rootId, peerDeviceId, accepted);
    if (cutToFit) {
        co_return PushOutcome::cut;
    }
    co_return full ? PushOutcome::more : PushOutcome::caughtUp;
}

QCoro::Task<> AutomaticFolderSyncOrchestrator::fetchRequestedContent(QString rootId,
                                                                      QStringList onlineDeviceIds,
                                                                      std::shared_ptr<RootStep> step) {
    std::shared_ptr<FetchRound> round;
    QSet<QString> sources;
    try {
        QList<SyncContentRequestInfo> requests = m_core->listSyncContentRequests(rootId, onlineDeviceIds);
        // The core lists the oldest requests first, and a failure ends the root's fetching for the pass.
        // A request that keeps failing (its source cannot serve that content now) would then hold back
        // every younger one for good, however many its source could serve: it waits behind the others
        // instead, and is still tried once they are done.
        QSet<QString> listed;
        for (const SyncContentRequestInfo& request : std::as_const(requests)) {
            listed.insert(request.id);
        }
        QSet<QString> failed = m_failedRequests.value(rootId);
        failed.intersect(listed);  // a request the core no longer lists is forgotten
        std::stable_partition(requests.begin(), requests.end(), [&](const SyncContentRequestInfo& request) {
            return !failed.contains(request.id);
        });
        m_failedRequests.insert(rootId, failed);

        round = std::make_shared<FetchRound>();
        round->rootId = rootId;
        round->step = step;
        const auto stored = m_collectionIds.constFind(rootId);
        round->collectionId = stored != m_collectionIds.cend() ? *stored : rootId;
        for (const SyncContentRequestInfo& request : std::as_const(requests)) {
            if (request.selectedSourceDeviceId) {  // none: no device can serve it now; a later pass lists it
                round->waiting.append(request);
                sources.insert(*request.selectedSourceDeviceId);
            }
        }
    } catch (...) {
        logFailure(QStringLiteral("fetch"), rootId, QString(), std::current_exception());
        step->failed(QString(), std::current_exception());
        co_return;
    }
    if (!round->waiting.isEmpty()) {
        markTransferring(rootId, *step);
    }
    // Several requests are fetched at a time from each source, so that a device's round trips
    // overlap; a lane takes the oldest request whose source has a lane free.
    const qsizetype laneCount =
        std::min<qsizetype>(round->waiting.size(), qsizetype(sources.size()) * kFetchesPerPeer);
    std::vector<QCoro::Task<>> lanes;
    lanes.reserve(std::size_t(laneCount));
    for (qsizetype lane = 0; lane < laneCount && !round->stopped; ++lane) {
        lanes.push_back(fetchLane(round));
    }
    for (auto& lane : lanes) {
        co_await std::move(lane);
    }
    // The core lists a page of requests at a time: while fetching goes well, the next page is asked
    // for at once. A pass that fetched nothing, or failed, leaves the rest to the period.
    if (!round->stopped && round->fetched > 0) {
        m_workLeft = true;
    }
}

QCoro::Task<> AutomaticFolderSyncOrchestrator::fetchLane(std::shared_ptr<FetchRound> round) {
    const std::shared_ptr<AutomaticFolderSyncTransport> transport = m_transport;
    for (;;) {
        if (round->stopped) {
            co_return;
        }
        const auto next =
            std::find_if(round->waiting.begin(), round->waiting.end(), [&](const auto& request) {
                return round->inFlight.value(*request.selectedSourceDeviceId) < kFetchesPerPeer;
            });
        if (next == round->waiting.end()) {
            co_return;  // the rest waits for sources whose lanes are all busy
        }
        const SyncContentRequestInfo request = *next;
        round->waiting.erase(next);
        const QString source = *request.selectedSourceDeviceId;
        ++round->inFlight[source];
        try {
            QCoro::Task<QString> downloading =
                transport->downloadSyncContent(round->collectionId, source, request, round->rootId);
            const QString staged = co_await std::move(downloading);
            --round->inFlight[source];
            m_core->completeSyncContentRequest(round->rootId, request.id, staged);
            m_failedRequests[round->rootId].remove(request.id);
            ++round->fetched;
        } catch (...) {
            --round->inFlight[source];
            m_failedRequests[round->rootId].insert(request.id);
            // The rest of this root's requests wait for the next pass; fetches under way end first.
            round->stopped = true;
            logFailure(QStringLiteral("fetch"), round->rootId, source, std::current_exception());
            round->step->failed(source, std::current_exception());
            co_return;
        }
    }
}

}  // namespace pelmar
