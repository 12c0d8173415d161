// The file protocol between two peer services of one account over real WebRTC channels on loopback,
// set up through the stand-in server: B serves a root of the real sync core and A browses it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "account_server.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/sync_core_scan.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using testing::await;
using namespace std::chrono_literals;

// Two device ids of the one account that differ only in their last characters; every request of A
// names kDeviceB as its target, and the provider answers as kDeviceB.
const QString kDeviceA = QStringLiteral("windows-5e1d7c00-aaaa-4bbb-8ccc-0000000000fa");
const QString kDeviceB = QStringLiteral("windows-5e1d7c00-aaaa-4bbb-8ccc-0000000000fb");

class P2pFileWebRtcTest : public ::testing::Test {
  protected:
    // Qt objects and the event loop that await() runs need an application instance before any test
    // of the suite builds a client or service.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    void SetUp() override {
        ASSERT_TRUE(support.isValid() && elsewhere.isValid());
        // The bridge reads its binaries folder from the PELMAR_BIN_DIR environment variable, which
        // qgetenv turns into an empty string when it is unset.
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = elsewhere.filePath("R");
        ASSERT_TRUE(QDir().mkpath(rootFolder + "/deep"));
        for (const char* name : {"one.txt", "two.jpg", "three.md"}) {
            write(QString::fromLatin1(name), "content of " + QByteArray(name));
        }
        root = bridge->registerRoot(rootFolder).id;
        // The root must be scanned to completion before anything is listed; otherwise the root's
        // file count and the listings below could miss files.
        ASSERT_EQ(testing::scanToTheEnd(*bridge, root), "completed");
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, kDeviceB, [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; });

        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
        clientA = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        // The account is registered through A's client and B logs into the same account, so both
        // devices belong to one account, as the file protocol requires.
        const AuthSession sessionA =
            await(clientA->registerAccount("Grace", "grace-files@example.test", "correct horse battery"));
        clientB = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        const AuthSession sessionB =
            await(clientB->login("grace-files@example.test", "correct horse battery"));
        await(clientA->registerDevice("1.0", kDeviceA, "Desk", "Linux"));
        await(clientB->registerDevice("1.0", kDeviceB, "Laptop", "Linux"));
        a = std::make_unique<P2pDataChannelService>(*clientA, kDeviceA, nullptr, sessionA,
                                                    P2pDataChannelService::DeviceKeys{});
        b = std::make_unique<P2pDataChannelService>(*clientB, kDeviceB, nullptr, sessionB,
                                                    P2pDataChannelService::DeviceKeys{});
        // The file protocols above each link: A asks, B answers with its provider.
        filesA = PeerFiles::build(a->frameHandlers(), a->sessionSource(), *clientA, kDeviceA, nullptr);
        // Only B gets a provider, so only B answers file requests; A passes nullptr and can only
        // ask.
        filesB = PeerFiles::build(b->frameHandlers(), b->sessionSource(), *clientB, kDeviceB, provider.get());
        for (auto* service : {a.get(), b.get()}) {
            // Every service is held to the loopback address, so the WebRTC link forms on this
            // machine.
            service->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
        }
        await(a->start());
        await(b->start());
        ASSERT_TRUE(a->isSignalingRegistered() && b->isSignalingRegistered());
    }

    // Each service that exists is closed and awaited before it is reset, and this runs before the
    // members, the server among them, are destroyed; the 50 ms wait lets events still queued after
    // the close run.
    void TearDown() override {
        for (auto* service : {&a, &b}) {
            if (*service) {
                await((*service)->close());
                service->reset();
            }
        }
        QTest::qWait(50);
    }

    // Paths are relative to the root folder; the test fails if the file cannot be opened, and
    // QFile closes the file when it leaves scope.
    void write(const QString& relative, const QByteArray& bytes) {
        QFile file(rootFolder + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> clientA;
    std::unique_ptr<PelmarApiClient> clientB;
    std::unique_ptr<P2pDataChannelService> a;
    std::unique_ptr<P2pDataChannelService> b;
    PeerFiles filesA;
    PeerFiles filesB;
};

TEST_F(P2pFileWebRtcTest, ADeviceBrowsesAnotherDevicesRootAndALongListingJoinsFromChunks) {
    const QList<RemoteRoot> roots = await(filesA.requests->listRoots(kDeviceB));
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots[0].id, root);
    // The root takes the folder's name "R", and its file count of 3 leaves out the "deep" folder.
    EXPECT_EQ(roots[0].name, "R");
    EXPECT_EQ(roots[0].fileCount, 3);

    const QList<RemoteEntry> top = await(filesA.requests->listEntries("", kDeviceB, false, root));
    EXPECT_EQ(top.size(), 4);  // three files and the folder

    // 400 long names make the recursive listing large enough that its compact JSON exceeds 49,152
    // bytes, so the reply has to travel as several chunk frames rather than one.
    for (int i = 0; i < 400; ++i) {
        write(QStringLiteral("deep/a-file-with-a-rather-long-name-number-%1.txt").arg(i), "x");
    }
    // The bridge is asked directly for the recursive listing, which gives the reference result
    // that the channel's answer must match.
    const QList<RemoteEntry> direct = bridge->listRemoteEntries(root, "", true, std::nullopt);
    QJsonArray entries;
    for (const RemoteEntry& entry : direct) {
        entries.append(entry.toJson().toJsonValue());
    }
    ASSERT_GT(QJsonDocument(QJsonObject{{"entries", entries}}).toJson(QJsonDocument::Compact).size(), 49'152);
    // Equality with the direct listing shows that the chunks were joined back without loss over
    // the real channel.
    EXPECT_EQ(await(filesA.requests->listEntries("", kDeviceB, true, root)), direct);

    // Refusals come back with their texts over the real channel too.
    try {
        // "entries.rename" is refused by B; the refusal reaches A as a P2pException with code
        // "remote_error" and B's text as its message.
        await(filesA.requests->request(kDeviceB, "entries.rename", {{"rootId", root}}));
        ADD_FAILURE() << "the rename was answered";
    } catch (const P2pException& error) {
        EXPECT_EQ(error.code(), "remote_error");
        EXPECT_EQ(error.message(), QStringLiteral("지원하지 않는 P2P 요청입니다."));
    }
}

}  // namespace
}  // namespace pelmar
