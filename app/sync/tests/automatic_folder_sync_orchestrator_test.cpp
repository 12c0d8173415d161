// The folder-sync pass over recording fakes of the sync core and of the peer link: which calls a
// pass makes in which order, what is acknowledged, what is fetched, what it logs, and how passes
// keep from overlapping.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "common/app_log.h"
#include "sync/automatic_folder_sync_orchestrator.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

const QString kSelf = QStringLiteral("windows-self");

// Every call as one line, in order, shared by both fakes.
using Journal = std::shared_ptr<QStringList>;

class FakeCore : public AutomaticFolderSyncCore {
  public:
    explicit FakeCore(Journal journal) : m_journal(std::move(journal)) {}

    QList<SyncRootInfo> roots;
    QHash<QString, QString> statusCollections;  // roots whose "getSyncStatus" succeeds
    QSet<QString> failingConfigure;             // roots whose "configureSync" fails
    QHash<QString, SyncRootConfiguration> configurations;
    mutable QHash<QString, SyncBatchInfo> batches;  // by "root peer"
    // The batches that follow, each built once the one before is acknowledged, by "root peer".
    mutable QHash<QString, QList<SyncBatchInfo>> followingBatches;
    std::optional<qint64> head;  // the change log's head; none: the core cannot tell
    mutable int headReads = 0;
    QHash<QString, QList<SyncContentRequestInfo>> requests;
    // When set, the core lists at most this many requests at a time and no longer lists completed ones.
    qsizetype page = 0;
    mutable QSet<QString> completed;
    QSet<QString> failingCompletion;  // request ids

    QList<SyncRootInfo> listRoots() const override {
        record(QStringLiteral("listRoots"));
        return roots;
    }
    DeviceSyncStatusInfo getDeviceSyncStatus(const QString& rootId) const override {
        record(QStringLiteral("getSyncStatus ") + rootId);
        if (!statusCollections.contains(rootId)) {
            throw std::runtime_error("This folder has no replication collection.");
        }
        return DeviceSyncStatusInfo{statusCollections.value(rootId)};
    }
    DeviceSyncStatusInfo configureSync(const QString& rootId, const QString& collectionId,
                                       const QString& localDeviceId) const override {
        record(QStringLiteral("configureSync %1 %2 %3").arg(rootId, collectionId, localDeviceId));
        if (failingConfigure.contains(rootId)) {
            throw std::runtime_error("The index is locked.");
        }
        return DeviceSyncStatusInfo{collectionId};
    }
    WatcherStatusInfo startWatcher(const QString& rootId) const override {
        record(QStringLiteral("startWatcher ") + rootId);
        return {};
    }
    SyncRootConfiguration getRootConfiguration(const QString& rootId) const override {
        record(QStringLiteral("getRootConfiguration ") + rootId);
        SyncRootConfiguration configuration;
        configuration.rootId = rootId;
        configuration.syncAllDevices = true;
        return configurations.value(rootId, configuration);
    }
    // A smaller limit gives the first changes of the stored batch, which then ends at the last of
    // them (its changes stand for consecutive sequences).
    SyncBatchInfo createSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                  qint64 maxChanges) const override {
        record(QStringLiteral("createSyncBatch %1 %2").arg(rootId, peerDeviceId) +
               (maxChanges == kMaxSyncBatchChanges ? QString() : QStringLiteral(" max=%1").arg(maxChanges)));
        SyncBatchInfo batch = batches.value(rootId + u' ' + peerDeviceId);
        if (batch.changes.size() > maxChanges) {
            batch.throughSequence -= batch.changes.size() - maxChanges;
            batch.changes.resize(maxChanges);
        }
        return batch;
    }
    void acknowledgeSyncBatch(const QString& rootId, const QString& peerDeviceId,
                              qint64 throughSequence) const override {
        record(
            QStringLiteral("acknowledgeSyncBatch %1 %2 %3").arg(rootId, peerDeviceId).arg(throughSequence));
        const QString key = rootId + u' ' + peerDeviceId;
        if (followingBatches.contains(key) && batches.value(key).throughSequence == throughSequence) {
            QList<SyncBatchInfo>& following = followingBatches[key];
            batches.insert(key, following.isEmpty() ? SyncBatchInfo() : following.takeFirst());
        }
    }
    QList<SyncContentRequestInfo> listSyncContentRequests(const QString& rootId,
                                                          const QStringList& onlineDeviceIds) const override {
        record(QStringLiteral("listSyncContentRequests %1 [%2]").arg(rootId, onlineDeviceIds.join(u',')));
        if (page > 0) {
            QList<SyncContentRequestInfo> listed;
            for (const SyncContentRequestInfo& request : requests.value(rootId)) {
                if (!completed.contains(request.id) && listed.size() < page) {
                    listed.append(request);
                }
            }
            return listed;
        }
        return requests.value(rootId);
    }
    void completeSyncContentRequest(const QString& rootId, const QString& contentRequestId,
                                    const QString& stagedPath) const override {
        record(
            QStringLiteral("completeSyncContentRequest %1 %2 %3").arg(rootId, contentRequestId, stagedPath));
        if (failingCompletion.contains(contentRequestId)) {
            throw std::runtime_error(
                "The staged file must be a regular file in the download or staging folder.");
        }
        if (page > 0) {
            completed.insert(contentRequestId);
        }
    }

    std::optional<qint64> changeLogHead(const QString&) const override {
        ++headReads;
        return head;
    }

  private:
    void record(const QString& call) const { m_journal->append(call); }
    Journal m_journal;
};

class FakeTransport : public AutomaticFolderSyncTransport {
  public:
    explicit FakeTransport(Journal journal) : m_journal(std::move(journal)) {}

    QHash<QString, qint64> accepted;         // by peer; the batch's own sequence otherwise
    QSet<QString> unreachable;               // peers whose requests fail
    QSet<QString> missing;                   // content requests the source cannot serve
    bool held = false;                       // pushes wait while set
    qsizetype fitting = -1;                  // changes one push carries; -1: all
    QList<qsizetype> pushedSizes;            // changes of each push
    std::chrono::milliseconds fetchTime{0};  // each download takes this long (on the event loop)
    QHash<QString, int> fetching;            // downloads under way, by source
    QHash<QString, int> mostFetching;        // the most under way at once, by source

    QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) override {
        m_journal->append(QStringLiteral("push %1 %2 %3").arg(rootId, deviceId).arg(batch.throughSequence));
        pushedSizes.append(batch.changes.size());
        while (held) {
            co_await QCoro::sleepFor(2ms);
        }
        if (unreachable.contains(deviceId)) {
            throw std::runtime_error("The device is not connected.");
        }
        co_return accepted.value(deviceId, batch.throughSequence);
    }

    qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString&) const override {
        return fitting < 0 ? batch.changes.size() : std::min(fitting, batch.changes.size());
    }

    QCoro::Task<QString> downloadSyncContent(QString collectionId, QString deviceId,
                                             SyncContentRequestInfo request, QString rootId) override {
        m_journal->append(
            QStringLiteral("download %1 %2 %3 %4").arg(collectionId, deviceId, request.id, rootId));
        if (fetchTime > 0ms) {
            mostFetching[deviceId] = std::max(mostFetching.value(deviceId), ++fetching[deviceId]);
            co_await QCoro::sleepFor(fetchTime);
            --fetching[deviceId];
        }
        if (unreachable.contains(deviceId)) {
            throw std::runtime_error("The device is not connected.");
        }
        if (missing.contains(request.id)) {
            throw std::runtime_error(("The file was not found: " + request.relativePath + ".").toStdString());
        }
        co_return QStringLiteral("/staged/") + request.id;
    }

  private:
    Journal m_journal;
};

SyncRootInfo root(const QString& id, bool enabled = true) {
    SyncRootInfo info;
    info.id = id;
    info.path = QStringLiteral("/folders/") + id;
    info.enabled = enabled;
    return info;
}

CloudDevice device(const QString& id, const QString& status) {
    CloudDevice info;
    info.devicePublicId = id;
    info.displayName = id;
    info.onlineStatus = status;
    return info;
}

SyncBatchInfo batchThrough(qint64 sequence, int changes = 1) {
    SyncBatchInfo batch;
    batch.protocolVersion = 1;
    batch.collectionId = QStringLiteral("c1");
    batch.fromDeviceId = kSelf;
    batch.throughSequence = sequence;
    for (int i = 0; i < changes; ++i) {
        SyncChangeInfo change;
        change.eventId = QStringLiteral("e%1").arg(i);
        change.relativePath = QStringLiteral("f%1.txt").arg(i);
        batch.changes.append(change);
    }
    return batch;
}

SyncContentRequestInfo contentRequest(const QString& id, std::optional<QString> source) {
    SyncContentRequestInfo request;
    request.id = id;
    request.relativePath = id + QStringLiteral(".txt");
    request.selectedSourceDeviceId = std::move(source);
    return request;
}

class FolderSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_previousSink = setAppLogSink([this](const QString& line) { logLines.append(line); });
    }
    void TearDown() override { setAppLogSink(m_previousSink); }

    std::shared_ptr<AutomaticFolderSyncOrchestrator> orchestrator() {
        return AutomaticFolderSyncOrchestrator::create(
            core,
            [this] {
                ++deviceReads;
                return devices;
            },
            kSelf, transport);
    }

    // Runs the event loop until `done` holds, at most two seconds.
    static bool waitUntil(const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 2'000) {
            QEventLoop loop;
            QTimer::singleShot(2, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    }

    QStringList folderSyncLines() const { return logLines.filter(QStringLiteral("[FOLDER_SYNC]")); }

    Journal journal = std::make_shared<QStringList>();
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(journal);
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(journal);
    QList<CloudDevice> devices;
    int deviceReads = 0;
    QStringList logLines;

  private:
    AppLogSink m_previousSink;
};

struct PassCase {
    const char* name;
    std::function<void(FakeCore&, QList<CloudDevice>&)> arrange;
    QStringList calls;  // the pass's calls, in order
};

TEST_F(FolderSyncTest, OnePassMakesTheCallsItsRootsAndPeersCallFor) {
    const SyncRootConfiguration nobody = [] {
        SyncRootConfiguration configuration;
        configuration.rootId = QStringLiteral("r1");
        return configuration;
    }();
    const QList<PassCase> cases{
        {"no roots", [](FakeCore&, QList<CloudDevice>& d) { d = {device("d2", "online")}; }, {"listRoots"}},
        {"a disabled root is skipped",
         [](FakeCore& c, QList<CloudDevice>&) { c.roots = {root("r1", false)}; },
         {"listRoots"}},
        {"no online peer: the root is still met, read and asked for requests with []",
         [](FakeCore& c, QList<CloudDevice>& d) {
             c.roots = {root("r1")};
             d = {device(kSelf, "online"), device("d2", "offline")};
         },
         {"listRoots", "getSyncStatus r1", "configureSync r1 r1 windows-self", "startWatcher r1",
          "getRootConfiguration r1", "listSyncContentRequests r1 []"}},
        {"a root with a collection keeps it and is not configured",
         [](FakeCore& c, QList<CloudDevice>&) {
             c.roots = {root("r1")};
             c.statusCollections.insert("r1", "c-77");
         },
         {"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
          "listSyncContentRequests r1 []"}},
        {"an empty selection pushes to nobody",
         [nobody](FakeCore& c, QList<CloudDevice>& d) {
             c.roots = {root("r1")};
             c.statusCollections.insert("r1", "c1");
             c.configurations.insert("r1", nobody);
             d = {device("d2", "online")};
         },
         {"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
          "listSyncContentRequests r1 [d2]"}},
        {"only selected peers, in the list's order; this device never, \"lan\" counts",
         [nobody](FakeCore& c, QList<CloudDevice>& d) {
             c.roots = {root("r1")};
             c.statusCollections.insert("r1", "c1");
             SyncRootConfiguration selected = nobody;
             selected.selectedDeviceIds = {"d4", kSelf, "d3"};
             c.configurations.insert("r1", selected);
             d = {device(kSelf, "online"), device("d2", "online"), device("d3", "lan"),
                  device("d4", "online"), device("d5", "offline")};
         },
         {"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
          "createSyncBatch r1 d3", "createSyncBatch r1 d4", "listSyncContentRequests r1 [d2,d3,d4]"}},
        {"an empty batch is neither sent nor acknowledged",
         [](FakeCore& c, QList<CloudDevice>& d) {
             c.roots = {root("r1")};
             c.statusCollections.insert("r1", "c1");
             c.batches.insert("r1 d2", batchThrough(42, 0));
             d = {device("d2", "online")};
         },
         {"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
          "createSyncBatch r1 d2", "listSyncContentRequests r1 [d2]"}},
        {"a batch the peer accepts in full is acknowledged through its sequence",
         [](FakeCore& c, QList<CloudDevice>& d) {
             c.roots = {root("r1"), root("r2")};
             c.statusCollections.insert("r1", "c1");
             c.statusCollections.insert("r2", "c2");
             c.batches.insert("r1 d2", batchThrough(42, 3));
             d = {device("d2", "online")};
         },
         {"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
          "createSyncBatch r1 d2", "push r1 d2 42", "acknowledgeSyncBatch r1 d2 42",
          "listSyncContentRequests r1 [d2]", "getSyncStatus r2", "startWatcher r2", "getRootConfiguration r2",
          "createSyncBatch r2 d2", "listSyncContentRequests r2 [d2]"}},
    };
    for (const PassCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        journal->clear();
        *core = FakeCore(journal);
        devices.clear();
        deviceReads = 0;
        testCase.arrange(*core, devices);
        testing::await(orchestrator()->runOnce());
        EXPECT_EQ(*journal, testCase.calls);
        EXPECT_EQ(deviceReads, 1);
    }
    EXPECT_TRUE(folderSyncLines().isEmpty()) << folderSyncLines().join(u'\n').toStdString();
}

TEST_F(FolderSyncTest, APartlyAcceptedBatchStaysUnacknowledgedAndIsAskedForAgain) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    core->batches.insert("r1 d2", batchThrough(42));
    core->batches.insert("r1 d3", batchThrough(42));
    devices = {device("d2", "online"), device("d3", "online")};
    transport->accepted.insert("d2", 41);
    auto sync = orchestrator();

    testing::await(sync->runOnce());
    EXPECT_FALSE(journal->contains("acknowledgeSyncBatch r1 d2 41"));
    EXPECT_FALSE(journal->contains("acknowledgeSyncBatch r1 d2 42"));
    // The next peer still gets its push, and the root its requests.
    EXPECT_TRUE(journal->contains("acknowledgeSyncBatch r1 d3 42"));
    EXPECT_EQ(journal->last(), "listSyncContentRequests r1 [d2,d3]");
    EXPECT_EQ(folderSyncLines(),
              QStringList{"[FOLDER_SYNC] push failed rootId=r1 peerDeviceId=d2 error=Peer acknowledged 41 "
                          "instead of 42."});

    journal->clear();
    transport->accepted.remove("d2");
    testing::await(sync->runOnce());
    EXPECT_EQ(journal->mid(0, 5),
              (QStringList{"listRoots", "getRootConfiguration r1", "createSyncBatch r1 d2", "push r1 d2 42",
                           "acknowledgeSyncBatch r1 d2 42"}));
}

TEST_F(FolderSyncTest, ABatchTooLargeForOnePushIsBuiltAgainWithTheChangesThatFitAndTheRestFollows) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    core->batches.insert("r1 d2", batchThrough(300, 256));
    devices = {device("d2", "online")};
    transport->fitting = 90;
    auto sync = orchestrator();

    // The core builds the smaller batch, which ends at its own last change and is acknowledged there.
    testing::await(sync->runOnce());
    EXPECT_EQ(*journal,
              (QStringList{"listRoots", "getSyncStatus r1", "startWatcher r1", "getRootConfiguration r1",
                           "createSyncBatch r1 d2", "createSyncBatch r1 d2 max=90", "push r1 d2 134",
                           "acknowledgeSyncBatch r1 d2 134", "listSyncContentRequests r1 [d2]"}));
    EXPECT_EQ(transport->pushedSizes, QList<qsizetype>{90});
    EXPECT_TRUE(folderSyncLines().isEmpty()) << folderSyncLines().join(u'\n').toStdString();

    // A batch that fits whole goes as the core built it.
    journal->clear();
    core->batches.insert("r1 d2", batchThrough(350, 50));
    testing::await(sync->runOnce());
    EXPECT_EQ(journal->mid(2, 3),
              (QStringList{"createSyncBatch r1 d2", "push r1 d2 350", "acknowledgeSyncBatch r1 d2 350"}));

    // A first change that fits no push on its own is neither sent nor acknowledged, and says so.
    journal->clear();
    transport->fitting = 0;
    testing::await(sync->runOnce());
    EXPECT_EQ(journal->mid(2), (QStringList{"createSyncBatch r1 d2", "listSyncContentRequests r1 [d2]"}));
    EXPECT_EQ(
        folderSyncLines(),
        QStringList{"[FOLDER_SYNC] push failed rootId=r1 peerDeviceId=d2 error=The change of \"f0.txt\" "
                    "is too large to send to the other device."});
}

TEST_F(FolderSyncTest, RequestedContentIsFetchedFromItsSourceAndHandedToTheCore) {
    core->roots = {root("r1"), root("r2")};
    core->statusCollections.insert("r2", "c-2");  // r1 gets a collection of its own id
    core->requests.insert("r1", {contentRequest("q1", std::nullopt), contentRequest("q2", "d3"),
                                 contentRequest("q3", "d2"), contentRequest("q4", "d3")});
    core->requests.insert("r2", {contentRequest("q5", "d2")});
    core->failingCompletion.insert("q3");
    devices = {device("d2", "online"), device("d3", "lan")};
    core->configurations.insert("r1", SyncRootConfiguration{});
    core->configurations.insert("r2", SyncRootConfiguration{});

    testing::await(orchestrator()->runOnce());
    // No source for q1: skipped. A completion that fails stops the root's remaining requests (q4);
    // the next root is fetched all the same, with the collection the core reported.
    EXPECT_EQ(journal->filter(QRegularExpression("^(download|complete)")),
              (QStringList{"download r1 d3 q2 r1", "completeSyncContentRequest r1 q2 /staged/q2",
                           "download r1 d2 q3 r1", "completeSyncContentRequest r1 q3 /staged/q3",
                           "download c-2 d2 q5 r2", "completeSyncContentRequest r2 q5 /staged/q5"}));
    EXPECT_EQ(
        folderSyncLines(),
        QStringList{"[FOLDER_SYNC] fetch failed rootId=r1 peerDeviceId=d2 error=The staged file must be a "
                    "regular file in the download or staging folder."});

    // A source that cannot be reached leaves the request for the next pass.
    journal->clear();
    logLines.clear();
    core->requests.insert("r1", {contentRequest("q4", "d3")});
    core->requests.remove("r2");
    transport->unreachable.insert("d3");
    testing::await(orchestrator()->runOnce());
    EXPECT_FALSE(journal->contains("completeSyncContentRequest r1 q4 /staged/q4"));
    EXPECT_EQ(folderSyncLines(),
              QStringList{
                  "[FOLDER_SYNC] fetch failed rootId=r1 peerDeviceId=d3 error=The device is not connected."});
}

TEST_F(FolderSyncTest, ARequestThatKeepsFailingNoLongerHoldsBackTheYoungerOnes) {
    core->roots = {root("r1")};
    core->configurations.insert("r1", SyncRootConfiguration{});
    devices = {device("d2", "online")};
    // The oldest request names content its source does not have; the two behind it could be fetched.
    core->requests.insert(
        "r1", {contentRequest("old", "d2"), contentRequest("q1", "d2"), contentRequest("q2", "d2")});
    transport->missing.insert("old");
    const auto passes = orchestrator();
    const auto fetches = [&] { return journal->filter(QRegularExpression("^(download|complete)")); };

    testing::await(passes->runOnce());
    EXPECT_EQ(fetches(), QStringList{"download r1 d2 old r1"}) << "a failure ends the root's fetching";

    journal->clear();
    testing::await(passes->runOnce());
    EXPECT_EQ(fetches(), (QStringList{"download r1 d2 q1 r1", "completeSyncContentRequest r1 q1 /staged/q1",
                                      "download r1 d2 q2 r1", "completeSyncContentRequest r1 q2 /staged/q2",
                                      "download r1 d2 old r1"}));

    // Once its source has the content it is fetched again, after the younger request that failed
    // meanwhile: both failed last, so they keep the core's order.
    journal->clear();
    transport->missing = {"q1"};
    core->requests.insert("r1", {contentRequest("old", "d2"), contentRequest("q1", "d2")});
    testing::await(passes->runOnce());
    EXPECT_EQ(fetches(), QStringList{"download r1 d2 q1 r1"});
    journal->clear();
    testing::await(passes->runOnce());
    EXPECT_EQ(fetches(),
              (QStringList{"download r1 d2 old r1", "completeSyncContentRequest r1 old /staged/old",
                           "download r1 d2 q1 r1"}));
    EXPECT_EQ(folderSyncLines().size(), 4);
    EXPECT_EQ(folderSyncLines().first(),
              "[FOLDER_SYNC] fetch failed rootId=r1 peerDeviceId=d2 error=The file was not found: old.txt.");
}

// What the window shows of the sync comes from the passes' real outcome: a folder with changes on
// their way is being synced, a failed push names its device and cause until a pass goes through, a
// pass with nothing to move ends "syncing", and a folder no longer enabled is forgotten.
TEST_F(FolderSyncTest, TheOutcomeOfEachRootFollowsWhatItsLatestStepDid) {
    core->roots = {root("r1"), root("r2")};
    core->statusCollections.insert("r1", "c1");
    core->statusCollections.insert("r2", "c2");
    core->batches.insert("r1 d2", batchThrough(7));
    core->batches.insert("r1 d3", batchThrough(7));
    core->requests.insert("r2", {contentRequest("q1", "d3")});
    devices = {device("d2", "online"), device("d3", "online")};
    transport->unreachable.insert("d3");
    const auto sync = orchestrator();
    EXPECT_TRUE(sync->outcome().isEmpty());

    testing::await(sync->runOnce());
    const FolderSyncRootOutcome first = sync->outcome().value("r1");
    EXPECT_TRUE(first.transferring);
    EXPECT_EQ(first.failedDeviceId, QStringLiteral("d3"));
    EXPECT_EQ(first.failure, QStringLiteral("The device is not connected."));
    EXPECT_FALSE(first.lastSynced);
    // A failed fetch names its source as well.
    EXPECT_EQ(sync->outcome().value("r2").failedDeviceId, QStringLiteral("d3"));
    EXPECT_TRUE(sync->outcome().value("r2").transferring);

    // The other device is reachable again and nothing is left to move: up to date.
    transport->unreachable.clear();
    core->batches.clear();
    core->requests.clear();
    testing::await(sync->runOnce());
    for (const char* id : {"r1", "r2"}) {
        const FolderSyncRootOutcome now = sync->outcome().value(QLatin1String(id));
        EXPECT_FALSE(now.transferring) << id;
        EXPECT_FALSE(now.failure) << id;
        EXPECT_FALSE(now.failedDeviceId) << id;
        EXPECT_TRUE(now.lastSynced) << id;
    }

    core->roots = {root("r1"), root("r2", false)};
    testing::await(sync->runOnce());
    EXPECT_EQ(sync->outcome().keys(), QStringList{"r1"});
}

// Fetches overlap, a bounded number per source; a failure lets the fetches under way finish and
// starts no other.
TEST_F(FolderSyncTest, ContentIsFetchedSeveralAtATimeFromEachSource) {
    core->roots = {root("r1")};
    core->configurations.insert("r1", SyncRootConfiguration{});
    devices = {device("d2", "online"), device("d3", "online")};
    QList<SyncContentRequestInfo> requests;
    for (int i = 0; i < 12; ++i) {
        requests.append(contentRequest(QStringLiteral("a%1").arg(i), "d2"));
    }
    requests.append(contentRequest("b0", "d3"));
    core->requests.insert("r1", requests);
    transport->fetchTime = 30ms;
    const auto completed = [&] { return journal->filter(QRegularExpression("^completeSyncContentRequest")); };

    testing::await(orchestrator()->runOnce());
    EXPECT_EQ(completed().size(), 13);
    EXPECT_EQ(transport->mostFetching.value("d2"), AutomaticFolderSyncOrchestrator::kFetchesPerPeer);
    EXPECT_EQ(transport->mostFetching.value("d3"), 1);
    EXPECT_TRUE(folderSyncLines().isEmpty());

    journal->clear();
    transport->missing.insert("a0");
    testing::await(orchestrator()->runOnce());
    // a0..a3 were under way when a0 failed: the others end and are handed to the core, no more start.
    EXPECT_EQ(journal->filter(QRegularExpression("^download r1 d2")).size(),
              AutomaticFolderSyncOrchestrator::kFetchesPerPeer);
    EXPECT_FALSE(completed().contains("completeSyncContentRequest r1 a0 /staged/a0"));
    EXPECT_TRUE(completed().contains("completeSyncContentRequest r1 a3 /staged/a3"));
    EXPECT_EQ(
        folderSyncLines(),
        QStringList{
            "[FOLDER_SYNC] fetch failed rootId=r1 peerDeviceId=d2 error=The file was not found: a0.txt."});
}

TEST_F(FolderSyncTest, AFailedFirstMeetingIsTriedAgainOnTheNextPass) {
    core->roots = {root("r1"), root("r2")};
    core->failingConfigure.insert("r1");
    devices = {device("d2", "online")};
    auto sync = orchestrator();

    testing::await(sync->runOnce());
    // The failure ends the pass before the root's watcher and before the next root.
    EXPECT_EQ(*journal, (QStringList{"listRoots", "getSyncStatus r1", "configureSync r1 r1 windows-self"}));
    EXPECT_EQ(folderSyncLines(),
              QStringList{"[FOLDER_SYNC] pass failed rootId=r1 error=The index is locked."});

    journal->clear();
    core->failingConfigure.clear();
    testing::await(sync->runOnce());
    EXPECT_EQ(journal->mid(0, 6),
              (QStringList{"listRoots", "getSyncStatus r1", "configureSync r1 r1 windows-self",
                           "startWatcher r1", "getRootConfiguration r1", "createSyncBatch r1 d2"}));
    EXPECT_TRUE(journal->contains("startWatcher r2"));

    // Met now: the third pass goes straight to the configuration.
    journal->clear();
    testing::await(sync->runOnce());
    EXPECT_TRUE(journal->filter(QRegularExpression("^(getSyncStatus|configureSync|startWatcher)")).isEmpty());
}

TEST_F(FolderSyncTest, ATriggerDuringAPassIsDroppedAndClosingLetsThePassFinish) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    core->batches.insert("r1 d2", batchThrough(7));
    devices = {device("d2", "online")};
    transport->held = true;
    auto sync = orchestrator();

    bool firstDone = false;
    auto first = [&]() -> QCoro::Task<> {
        QCoro::Task<> running = sync->runOnce();
        co_await std::move(running);
        firstDone = true;
    };
    first();
    ASSERT_TRUE(waitUntil([&] { return journal->contains("push r1 d2 7"); }));
    EXPECT_TRUE(sync->isRunning());
    sync->trigger();
    sync->runOnce();
    EXPECT_EQ(journal->count("listRoots"), 1);

    // Closed (and dropped by its owner) while the push waits: the pass still ends with its
    // acknowledgement and requests, and nothing starts another.
    sync->close();
    const std::weak_ptr<AutomaticFolderSyncOrchestrator> weak = sync;
    auto closed = std::move(sync);
    closed.reset();
    EXPECT_FALSE(weak.expired());
    transport->held = false;
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_EQ(journal->mid(journal->size() - 2),
              (QStringList{"acknowledgeSyncBatch r1 d2 7", "listSyncContentRequests r1 [d2]"}));
    EXPECT_TRUE(weak.expired());

    // Nothing runs on a closed orchestrator.
    auto other = orchestrator();
    other->close();
    journal->clear();
    other->trigger();
    testing::await(other->runOnce());
    testing::await(other->start());
    EXPECT_TRUE(journal->isEmpty());
}

// Changes recorded in bulk reach the peer in one go: every full batch is offered right after the one
// before, and a pass that stops at its bound is followed by another at once, not after the period.
TEST_F(FolderSyncTest, FullBatchesFollowOneAnotherAndWhatAPassLeavesGoesRightAfter) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    devices = {device("d2", "online")};
    core->batches.insert("r1 d2", batchThrough(256, 256));
    core->followingBatches.insert("r1 d2", {batchThrough(512, 256), batchThrough(522, 10)});
    auto sync = orchestrator();
    testing::await(sync->runOnce());
    EXPECT_EQ(transport->pushedSizes, (QList<qsizetype>{256, 256, 10}));
    EXPECT_EQ(journal->filter(QStringLiteral("acknowledgeSyncBatch")),
              (QStringList{"acknowledgeSyncBatch r1 d2 256", "acknowledgeSyncBatch r1 d2 512",
                           "acknowledgeSyncBatch r1 d2 522"}));
    EXPECT_EQ(journal->count("listRoots"), 1);

    // More full batches than one pass offers: the rest goes in the pass that follows, within moments.
    transport->pushedSizes.clear();
    QList<SyncBatchInfo> following;
    for (int i = 2; i <= AutomaticFolderSyncOrchestrator::kBatchesPerPass + 1; ++i) {
        following.append(batchThrough(522 + 256 * i, 256));
    }
    following.append(batchThrough(522 + 256 * 18 + 3, 3));
    core->batches.insert("r1 d2", batchThrough(522 + 256, 256));
    core->followingBatches.insert("r1 d2", following);
    QElapsedTimer clock;
    clock.start();
    testing::await(sync->start());
    EXPECT_EQ(transport->pushedSizes.size(), AutomaticFolderSyncOrchestrator::kBatchesPerPass);
    ASSERT_TRUE(waitUntil([&] { return transport->pushedSizes.size() == 18; }));
    EXPECT_LT(clock.elapsed(), 2'000);
    EXPECT_EQ(transport->pushedSizes.last(), 3);
    EXPECT_EQ(journal->count("listRoots"), 3);
    sync->close();
}

// A pass starts as soon as a met root's change log grows (here or by what a peer sent), and only then:
// an unchanged log waits for the period.
// Runs the event loop for `ms` milliseconds of the clock, timers and deferred calls included.
void runFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

TEST_F(FolderSyncTest, AGrowingChangeLogWakesThePassWithoutWaitingForThePeriod) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    devices = {device("d2", "online")};
    core->head = 40;
    auto sync = orchestrator();
    testing::await(sync->start());
    EXPECT_EQ(journal->count("listRoots"), 1);

    // Unchanged: the log is looked at, but no pass runs.
    const int readsBefore = core->headReads;
    runFor(700);
    EXPECT_EQ(journal->count("listRoots"), 1);
    EXPECT_GE(core->headReads, readsBefore + 2);

    // A new entry: a pass within moments (not the period's three seconds) offers the new change.
    core->batches.insert("r1 d2", batchThrough(41));
    core->head = 41;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return journal->contains("push r1 d2 41"); }));
    EXPECT_LT(clock.elapsed(), 1'500);
    EXPECT_EQ(journal->count("listRoots"), 2);

    // Growth during a pass is seen after it: the held pass ends, and another follows for the entry.
    transport->held = true;
    core->batches.insert("r1 d2", batchThrough(42));
    core->head = 42;
    ASSERT_TRUE(waitUntil([&] { return journal->contains("push r1 d2 42"); }));
    core->batches.insert("r1 d2", batchThrough(43));
    core->head = 43;
    transport->held = false;
    ASSERT_TRUE(waitUntil([&] { return journal->contains("push r1 d2 43"); }));
    EXPECT_LT(journal->indexOf("acknowledgeSyncBatch r1 d2 42"), journal->indexOf("push r1 d2 43"));

    // Closed: growth starts nothing.
    sync->close();
    const qsizetype passes = journal->count("listRoots");
    core->head = 44;
    runFor(700);
    EXPECT_EQ(journal->count("listRoots"), passes);
}

// The core lists a page of requests at a time: the next page is fetched right after, not a period
// later, until a pass finds nothing to fetch; a pass whose fetch failed leaves the rest to the period.
TEST_F(FolderSyncTest, ContentBeyondTheListedPageIsFetchedRightAfterUntilAFailure) {
    core->roots = {root("r1")};
    core->statusCollections.insert("r1", "c1");
    devices = {device("d2", "online")};
    QList<SyncContentRequestInfo> requests;
    for (int i = 0; i < 10; ++i) {
        requests.append(contentRequest(QStringLiteral("q%1").arg(i), QStringLiteral("d2")));
    }
    core->requests.insert("r1", requests);
    core->page = 4;
    QElapsedTimer clock;
    clock.start();
    auto sync = orchestrator();
    testing::await(sync->start());
    ASSERT_TRUE(waitUntil([&] { return core->completed.size() == 10; }));
    EXPECT_LT(clock.elapsed(), 1'500);
    // Pages of 4, 4 and 2, then one pass that lists nothing and ends the chain.
    runFor(500);
    EXPECT_EQ(journal->count("listRoots"), 4);

    // The device cannot be reached: the pass fails its fetch and nothing follows it at once.
    transport->unreachable.insert("d2");
    core->requests.insert("r1", requests + QList{contentRequest("q10", QStringLiteral("d2"))});
    sync->trigger();
    ASSERT_TRUE(waitUntil([&] { return journal->contains("download c1 d2 q10 r1"); }));
    runFor(500);
    EXPECT_EQ(journal->count("listRoots"), 5);
    EXPECT_EQ(folderSyncLines().size(), 1);
    sync->close();
}

TEST_F(FolderSyncTest, StartRunsAPassAndOneTimerEveryThreeSeconds) {
    auto sync = orchestrator();
    testing::await(sync->start());
    EXPECT_EQ(journal->count("listRoots"), 1);
    testing::await(sync->start());  // a second start runs a pass but adds no timer
    EXPECT_EQ(journal->count("listRoots"), 2);
    const auto runFor = [](int ms, const std::function<bool()>& until) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && !until()) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
    };
    // The first tick comes after three seconds; a second timer would tick with it.
    QElapsedTimer sinceStart;
    sinceStart.start();
    runFor(5'000, [&] { return journal->count("listRoots") >= 3; });
    EXPECT_GE(sinceStart.elapsed(), 2'900);
    runFor(300, [] { return false; });
    EXPECT_EQ(journal->count("listRoots"), 3);

    sync->close();
    runFor(3'500, [] { return false; });
    EXPECT_EQ(journal->count("listRoots"), 3);
}

}  // namespace
}  // namespace pelmar
