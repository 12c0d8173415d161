// The signed-in session with the real peer service of the default options: the signaling socket of
// the stand-in server on loopback, this device's keys in the host window's secure storage, and the
// home window's connection line.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "home/desktop_home_screen.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "session/automatic_folder_sync_session_service.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "session_fixture.h"
#include "bridge/sync_core_bridge.h"
#include "test_support/memory_secret_store.h"

namespace pelmar {
namespace {

using testing::memorySecretStore;
using testing::run;
using testing::waitUntil;

// Another device of the account: signed in with its own client, its keys registered.
struct OtherDevice {
    QString id;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<E2eeKeyManager> keys;
};

class SessionPeerServiceTest : public testing::SessionFixture {
  protected:
    DesktopSessionController& makeRealController(bool realFolderSync = false) {
        DesktopSessionController::Options realOptions = options();
        const DesktopSessionController::Options defaults =
            DesktopSessionController::Options::defaults(server->baseUrl());
        realOptions.services.peerService = defaults.services.peerService;
        if (realFolderSync) {
            realOptions.services.folderSync = defaults.services.folderSync;
        }
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(realOptions));
        return *controller;
    }

    P2pDataChannelService& service() { return *files().link; }

    const PeerFiles& files() {
        const PeerFiles& files = controller->peerFiles();
        if (!files.link) {
            throw std::logic_error("the session runs no real peer service");
        }
        return files;
    }

    std::unique_ptr<OtherDevice> addKeyedDevice(const QString& id) {
        addDevice(id, id);
        auto device = std::make_unique<OtherDevice>();
        device->id = id;
        device->api = std::make_unique<PelmarApiClient>(server->baseUrl());
        run(device->api->login(kEmail, kPassword));
        device->keys = std::make_unique<E2eeKeyManager>(id, memorySecretStore());
        run(device->keys->initializeAndRegister(*device->api));
        return device;
    }

    // The "deviceId" of each frame of that type that the device sent, empty when it has none.
    QStringList framesFrom(const QString& deviceId, const char* type) const {
        QStringList found;
        for (const QJsonObject& frame : server->signaling().framesFrom(deviceId)) {
            if (frame.value(QStringLiteral("type")).toString() == QLatin1String(type)) {
                found.append(frame.value(QStringLiteral("deviceId")).toString());
            }
        }
        return found;
    }

    // The devices and folders this PC holds LAN grants for, as "device|folder" ("*" for all).
    QStringList grantKeys() {
        const std::optional<QString> text = run(storage.read(QStringLiteral("pelmar.e2ee.lan-grants.v1")));
        return text ? QJsonDocument::fromJson(text->toUtf8()).object().keys() : QStringList();
    }
};

TEST_F(SessionPeerServiceTest, SignedInPcRegistersOnTheSocketAndTheHomeLineFollowsItUntilSignOut) {
    createAccount();
    DesktopSessionController& session = makeRealController();
    run(session.login(kEmail, kPassword, true));
    ASSERT_TRUE(session.deviceId());
    const QString id = *session.deviceId();
    ASSERT_NE(session.p2p(), nullptr);

    // Start-up waits for the registration, so the PC is online when the sign-in completes.
    EXPECT_TRUE(session.p2p()->signalingRegistered());
    EXPECT_EQ(framesFrom(id, "register-device"), QStringList{id});
    EXPECT_TRUE(server->signaling().isOnline(id));
    // The device's keys were registered with the server on the way.
    EXPECT_FALSE(requestsTo("PUT", "/e2ee/devices/").isEmpty());
    EXPECT_TRUE(session.p2p()->lanPeerDeviceIds().isEmpty());

    DesktopHomeScreen home(session);
    home.show();
    auto* status = home.findChild<QLabel*>(QStringLiteral("connectionStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Online"));

    // The server loses the socket: the line says so as soon as the service notices, and the
    // service's reconnect brings it back.
    QSignalSpy changes(&session, &DesktopSessionController::changed);
    ASSERT_TRUE(server->signaling().dropDevice(id));
    ASSERT_TRUE(waitUntil([&] { return !session.p2p()->signalingRegistered(); }));
    EXPECT_GT(changes.count(), 0);
    EXPECT_EQ(status->text(), QStringLiteral("Offline"));
    ASSERT_TRUE(waitUntil([&] { return session.p2p()->signalingRegistered(); }));
    EXPECT_EQ(status->text(), QStringLiteral("Online"));
    EXPECT_EQ(framesFrom(id, "register-device").size(), 2);

    run(session.logout());
    EXPECT_EQ(framesFrom(id, "logout-device").size(), 1);
    EXPECT_EQ(session.p2p(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return !server->signaling().isOnline(id); }));
    EXPECT_EQ(status->text(), QStringLiteral("Offline"));
}

TEST_F(SessionPeerServiceTest, RevocationByAnotherDeviceForgetsOnlyThatDevicesLanGrants) {
    createAccount();
    // The first key of the account is the approved one, so this device may revoke others.
    const auto keeper = addKeyedDevice(QStringLiteral("windows-keeper"));
    const auto lost = addKeyedDevice(QStringLiteral("windows-lost"));
    DesktopSessionController& session = makeRealController();
    run(session.login(kEmail, kPassword, true));
    ASSERT_NE(session.p2p(), nullptr);
    ASSERT_TRUE(session.p2p()->signalingRegistered());

    E2eeKeyManager& keys = *service().keyManager();
    const Timestamp later = Timestamp::now().addSeconds(3600);
    const QJsonObject rights{{"canView", true}};
    for (const auto& [peer, folder] : QList<std::pair<QString, std::optional<QString>>>{
             {lost->id, std::nullopt}, {lost->id, QStringLiteral("folder-1")}, {keeper->id, std::nullopt}}) {
        run(keys.cacheLanPeerGrant(QStringLiteral("agreement"), later, folder, peer, rights,
                                   QStringLiteral("signing")));
    }
    ASSERT_EQ(grantKeys().size(), 3);

    run(keeper->keys->revokeDevice(*keeper->api, lost->id));
    EXPECT_TRUE(waitUntil([&] { return grantKeys() == QStringList{"windows-keeper|*"}; }))
        << grantKeys().join(',').toStdString();
    EXPECT_TRUE(session.p2p()->signalingRegistered());
}

TEST_F(SessionPeerServiceTest, TheFolderSyncRunsOverThePeerServiceAndStagesBesideTheSyncIndex) {
    createAccount();
    // A folder registered before sign-in: the first pass of the session's folder sync gives it a
    // collection of its own id.
    QTemporaryDir documents;
    ASSERT_TRUE(documents.isValid());
    const QString folder = documents.path();
    const SyncRootInfo root = SyncCoreBridge::create(support.path(), syncCoreFolder()).registerRoot(folder);
    DesktopSessionController& session = makeRealController(true);
    run(session.login(kEmail, kPassword, true));
    ASSERT_NE(session.p2p(), nullptr);
    ASSERT_NE(dynamic_cast<AutomaticFolderSyncSessionService*>(session.folderSync()), nullptr);
    EXPECT_EQ(session.syncCore()->getDeviceSyncStatus(root.id).collectionId, root.id);

    // Fetched contents are staged where the sync core takes them from: beside its index.
    EXPECT_EQ(files().transfers->downloadCacheFolder(), QFileInfo(session.syncCore()->databasePath()).absolutePath() +
                                                   QStringLiteral("/remote_downloads"));

    run(session.logout());
    EXPECT_EQ(session.folderSync(), nullptr);
}

}  // namespace
}  // namespace pelmar
