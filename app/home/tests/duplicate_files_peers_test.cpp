// The duplicate finder of a signed-in session (real controller, real peer service, real sync core) on
// the stand-in server program, asking devices of the account that run as test node processes over
// real WebRTC on loopback: B answers with its copies of the root's files, C with a reply that names
// this PC's files as its own.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QToolButton>

#include "bridge/sync_core_bridge.h"
#include "files/peer_files.h"
#include "peer/p2p_data_channel_service.h"
#include "files/remote_file_protocol.h"
#include "home/desktop_screen_map.h"
#include "home/sync_root_pages.h"
#include "host_window.h"
#include "screen_capture.h"
#include "peer/p2p_data_channel_service.h"
#include "session/desktop_session_controller.h"
#include "home/tests/peer_session_options.h"
#include "support/host_fixture.h"
#include "support/test_nodes.h"
#include "sync/duplicate_files_screen.h"
#include "test_support/sync_core_scan.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using e2e::TestNode;
using testing::run;

// One account for this PC and both nodes; B and C differ only in their device ids, which the frame
// arguments and the row labels below compare against.
const QString kEmail = QStringLiteral("duplicates-page@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceB = QStringLiteral("windows-d0b1e501-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-d0b1e501-aaaa-4bbb-8ccc-00000000000c");

// Parent folders are made first so nested paths such as copy/a.jpg can be written, and any earlier
// content is truncated. The ASSERT only leaves this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

class DuplicateFilesPeersTest : public e2e::AcrossDevicesWithHooks {
  protected:
    // Host calls that arrive on the channel go to the window; the server starts with the account
    // that this PC and the nodes sign in to.
    void SetUp() override {
        hostRegistration = channel.setHostHandler(
            [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kEmail, kPassword));
    }

    // The page goes first because it was built with raw pointers to the controller and its sync
    // core. Node logs are printed only when something failed.
    void TearDown() override {
        page.reset();
        controller.reset();
        if (HasFailure()) {
            printNodeLogs({"b", "c"});
        }
    }

    // The reply is written as JSON into the test folder, and its path is passed to the node at
    // launch, which answers duplicate requests with that manifest. Readiness is only EXPECTed
    // here, so callers still assert isReady themselves.
    std::unique_ptr<TestNode> launchAnswering(const QString& name, const QString& deviceId,
                                              const QJsonObject& reply) {
        const QString file = dir.filePath(name + QStringLiteral("-manifest.json"));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(reply).toJson());
        out.close();
        auto node = std::make_unique<TestNode>();
        node->launch({serverUrl, kEmail, kPassword, deviceId, dataOf(name), {}, frameLogOf(name), {}, {}, {}, {}, 0,
                      file});
        EXPECT_TRUE(node->isReady()) << name.toStdString() << ": " << e2e::compactText(node->ready);
        return node;
    }

    // The support folder a-support is the one the test's library registered the root in, so the
    // session's sync core finds root T already scanned.
    void signIn() {
        DesktopSessionController::Options options = testing::peerSessionOptions(
            serverUrl, channel, dir.filePath(QStringLiteral("a-support")), QStringLiteral("duplicates-pc"));
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(options));
        run(controller->login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        const PeerFiles peerFiles = controller->peerFiles();
        ASSERT_NE(peerFiles.link, nullptr);
        // Peer links are held to loopback candidates.
        peerFiles.link->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
        // A device that answers nothing is given up on sooner than a user would wait.
        peerFiles.requests->useRpcResponseTimeout(
            [](const QString&, bool) { return std::chrono::milliseconds(1500); });
    }

    // Counts how often a node was asked: incoming rpc_request frames in its frame log, filtered to
    // the duplicate fingerprint operation.
    QList<e2e::LoggedFrame> requestsTo(const QString& name) {
        QList<e2e::LoggedFrame> found;
        for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf(name), "in", "rpc_request")) {
            if (frame.frame.value("operation").toString() == "DUPLICATE_FINGERPRINT_REQUEST") {
                found.append(frame);
            }
        }
        return found;
    }

    // Members are built in declaration order, and window takes home.services(), so home must stay
    // declared before window.
    host::testing::HostHome home;
    host::HostWindow window{true, home.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration hostRegistration;
    std::unique_ptr<DesktopSessionController> controller;
    std::unique_ptr<QWidget> page;
};

TEST_F(DuplicateFilesPeersTest, AnOnlineDevicesCopiesShowAsRemoteAndAReplyNamingThisPcIsNotComparedUnderXvfb) {
    // This PC's root T with a.jpg and its copy, scanned by the session's own sync core.
    const QString folder = dir.filePath(QStringLiteral("folders/T"));
    // Identical 2048-byte contents make these two files one duplicate group.
    ASSERT_NO_FATAL_FAILURE(writeFile(folder + "/a.jpg", QByteArray(2048, 'a')));
    ASSERT_NO_FATAL_FAILURE(writeFile(folder + "/copy/a.jpg", QByteArray(2048, 'a')));
    const QString thisPcIndex = dir.filePath(QStringLiteral("a-support"));
    // The manifests the devices will answer with are made by the library in their names first.
    QJsonObject honest;
    QString rootId;
    {
        QDir().mkpath(thisPcIndex);
        const SyncCoreBridge library = SyncCoreBridge::create(thisPcIndex, qEnvironmentVariable("PELMAR_BIN_DIR"));
        rootId = library.registerRoot(folder).id;
        ASSERT_EQ(testing::scanToTheEnd(library, rootId), "completed");
        // A manifest of this PC's scan under B's id, so B reports a.jpg and copy/a.jpg as its own
        // copies; these become the two b: remote rows.
        honest = library.duplicateFingerprintManifest(kDeviceB, rootId);
    }
    auto b = launchAnswering(QStringLiteral("b"), kDeviceB, honest);
    ASSERT_TRUE(b->isReady());
    ASSERT_NO_FATAL_FAILURE(signIn());
    const QString thisPc = *controller->deviceId();
    // C speaks for this PC's files: its reply names this PC, with this PC's keys.
    const QJsonObject posingReply = controller->syncCore()->duplicateFingerprintManifest(thisPc, rootId);
    auto c = launchAnswering(QStringLiteral("c"), kDeviceC, posingReply);
    ASSERT_TRUE(c->isReady());
    // Refreshing the device list before the scans lets the session know about B and C.
    run(controller->refreshDevices());

    registerSyncRootPages();
    DesktopScreenArguments arguments;
    arguments.controller = controller.get();
    arguments.syncCore = controller->syncCore().get();
    arguments.root = controller->syncCore()->listRoots()[0];
    // The page owns the built widget; the cast checks that the map made a duplicate files screen.
    page.reset(DesktopScreenMap::instance().build(DesktopScreen::duplicateFiles, arguments));
    auto* screen = qobject_cast<DuplicateFilesScreen*>(page.get());
    ASSERT_NE(screen, nullptr);
    page->resize(1000, 760);
    page->show();

    // The switch off: nothing leaves this PC.
    page->findChild<QToolButton*>(QStringLiteral("scanDuplicates"))->click();
    // With includePeers still off, the scan finishes without either node logging a request.
    ASSERT_TRUE(e2e::waitUntil([&] { return !screen->isWorking() && screen->scanResult(); }, 30000));
    EXPECT_TRUE(requestsTo("b").isEmpty());
    EXPECT_TRUE(requestsTo("c").isEmpty());

    // Turning peers on, then scanning again, sends each online device one request.
    page->findChild<QCheckBox*>(QStringLiteral("includePeers"))->click();
    page->findChild<QToolButton*>(QStringLiteral("scanDuplicates"))->click();
    ASSERT_TRUE(e2e::waitUntil([&] { return !screen->isWorking(); }, 120000));
    ASSERT_FALSE(screen->errorText()) << screen->errorText()->toStdString();

    const QList<e2e::LoggedFrame> asked = requestsTo("b");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].frame.value("arguments").toObject(),
              (QJsonObject{{"device_id", kDeviceB}, {"root_id", rootId}}));
    EXPECT_EQ(requestsTo("c").size(), 1);
    // The one not compared is C; B's and this PC's copies merge into a single group of four.
    ASSERT_EQ(screen->notCompared().size(), 1);
    ASSERT_EQ(screen->scanResult()->groups.size(), 1);
    QStringList rows;
    // Each file is labelled by owner, path and locality, then sorted so the order of the group
    // does not matter.
    for (const DuplicateFileInfo& file : screen->scanResult()->groups[0].files) {
        rows.append((file.deviceId == thisPc ? "this:" : file.deviceId == kDeviceB ? "b:" : "other:") +
                    file.relativePath + (file.isLocal ? ":local" : ":remote"));
    }
    rows.sort();
    EXPECT_EQ(rows, (QStringList{"b:a.jpg:remote", "b:copy/a.jpg:remote", "this:a.jpg:local",
                                 "this:copy/a.jpg:local"}));
    // Only B's two rows carry the remote tooltip on their original choice button.
    int remoteRows = 0;
    for (QToolButton* choice : page->findChildren<QToolButton*>(QStringLiteral("originalChoice"))) {
        if (choice->isVisibleTo(page.get()) && choice->toolTip() == "Remote copy") {
            ++remoteRows;
        }
    }
    EXPECT_EQ(remoteRows, 2);

    // A picture of the page with local and remote copies as it is on a screen, for people to look at.
    const QImage shot = testing::captureFromScreen(page.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("duplicate-files-page.png")).isEmpty());

    // B falls silent: it is asked, named as not compared, and its copies leave the scan.
    ASSERT_TRUE(b->command({{"cmd", "mute"}}).value("ok").toBool());
    page->findChild<QToolButton*>(QStringLiteral("scanDuplicates"))->click();
    // Waiting for the scan to start first keeps the next wait from seeing the previous, finished
    // scan.
    ASSERT_TRUE(e2e::waitUntil([&] { return screen->isWorking(); }, 5000));
    ASSERT_TRUE(e2e::waitUntil([&] { return !screen->isWorking(); }, 120000));
    EXPECT_GE(requestsTo("b").size(), 2);
    // Two not compared now: the silent B and C again; only local copies remain in the group.
    EXPECT_EQ(screen->notCompared().size(), 2);
    ASSERT_EQ(screen->scanResult()->groups.size(), 1);
    for (const DuplicateFileInfo& file : screen->scanResult()->groups[0].files) {
        EXPECT_TRUE(file.isLocal) << file.fileKey.toStdString();
    }
    // Scanning removes nothing: the local duplicate is still on disk.
    EXPECT_TRUE(QFile::exists(folder + "/copy/a.jpg"));
}

}  // namespace
}  // namespace pelmar
