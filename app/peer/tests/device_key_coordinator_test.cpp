// The peer service's side of the keys against the stand-in server over loopback: the unattended
// approval that approves only vouched-for requests, revocation, the key lookup of a transfer with
// its grant renewal and offline fall-back, the LAN grant store, and the refresh of the grants.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/device_key_coordinator.h"
#include "peer/e2ee_errors.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_exception.h"
#include "support/e2ee_fixture.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::RecordedRequest;
using testing::apiErrorOf;
using testing::await;
using testing::E2eeWorld;
using testing::TestDevice;

const Timestamp kNow = *Timestamp::parseIso8601(QStringLiteral("2026-12-14T12:00:00Z"));

class DeviceKeyCoordinatorTest : public ::testing::Test {
  protected:
    // This device, registered first, so its key is the account's approved one.
    void SetUp() override {
        self = &world.addRegisteredDevice(QStringLiteral("windows-self"));
        self->keys->setClock([this] { return now; });
        coordinator = std::make_unique<DeviceKeyCoordinator>(*self->keys, *self->api, self->id);
        previousSink = setAppLogSink([this](const QString& line) { log.append(line); });
    }

    void TearDown() override { setAppLogSink(previousSink); }

    QJsonObject grantMap() {
        const auto text = world.store.read(QStringLiteral("pelmar.e2ee.lan-grants.v1"));
        return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
    }

    void cacheGrant(const QString& peer, std::optional<QString> folder, Timestamp expiresAt,
                    QJsonObject permissions = {{"canView", true}}) {
        await(self->keys->cacheLanPeerGrant(QStringLiteral("cached-agreement"), expiresAt, folder, peer,
                                            permissions, QStringLiteral("cached-signing")));
    }

    QJsonObject approvalRequestOf(TestDevice& device) {
        return await(device.keys->initializeAndRegister(*device.api)).value("approvalRequest").toObject();
    }

    QString approvalState(const QString& deviceId) {
        return await(self->api->lookupE2eeDeviceKey(std::nullopt, self->id, deviceId))
            .value("approvalState")
            .toString();
    }

    E2eeWorld world;
    TestDevice* self = nullptr;
    Timestamp now = kNow;
    std::unique_ptr<DeviceKeyCoordinator> coordinator;
    QStringList log;
    AppLogSink previousSink;
};

TEST_F(DeviceKeyCoordinatorTest, UnattendedApprovalApprovesOnlyRequestsTheAccountVouchesFor) {
    // In the order of their requests: approved, refused by the server, approved, bad binding, gone.
    TestDevice& good = world.addRegisteredDevice(QStringLiteral("windows-good"));
    TestDevice& refused = world.addDevice(QStringLiteral("windows-refused"));
    const QString refusedRequest = approvalRequestOf(refused).value("requestId").toString();
    TestDevice& later = world.addRegisteredDevice(QStringLiteral("windows-later"));
    TestDevice& forged = world.addDevice(QStringLiteral("windows-forged"));
    TestDevice& gone = world.addDevice(QStringLiteral("windows-gone"));

    // A key whose binding was made by some other key: whoever stored it does not hold its private half.
    const QString agreement = await(forged.keys->agreementPublicKey());
    const QString foreignBinding =
        await(good.keys->sign(E2eeKeyManager::deviceKeyBindingText(forged.id, agreement, 1)));
    world.server->storeDeviceKeyUnchecked(forged.id, agreement, await(forged.keys->signingPublicKey()),
                                          foreignBinding, 1, QStringLiteral("pending"));
    const QJsonObject forgedRequest =
        await(forged.api->requestE2eeDeviceApproval(QString(64, QLatin1Char('a')), 1, forged.id));
    // A request whose device has left the account since.
    const QString goneRequest = approvalRequestOf(gone).value("requestId").toString();
    await(self->api->deleteDevice(gone.id));
    world.server->setInterceptor(
        [refusedRequest](const RecordedRequest& request, std::shared_ptr<HttpResponder> reply) {
            if (request.target == QStringLiteral("/e2ee/device-approvals/%1/approve").arg(refusedRequest)) {
                reply->send(AccountServer::errorResponse(409, "approval_not_pending", "Refused."));
                return true;
            }
            return false;
        });

    EXPECT_EQ(await(coordinator->approvePendingSameAccountDevices()), 2);
    EXPECT_EQ(approvalState(good.id), "approved");
    EXPECT_EQ(approvalState(later.id), "approved");
    EXPECT_EQ(approvalState(refused.id), "pending");
    EXPECT_EQ(approvalState(forged.id), "pending");

    QStringList stillPending;
    for (const QJsonObject& request : await(coordinator->listPendingDeviceApprovals())) {
        stillPending.append(request.value("requestingDeviceId").toString());
    }
    // Each registration above asked once; the approved ones are gone from the pending list.
    EXPECT_EQ(stillPending, (QStringList{"windows-refused", "windows-forged", "windows-gone"}));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[DEVICE_APPROVAL] left pending requestId=%1 reason=binding_signature_invalid")
            .arg(forgedRequest.value("requestId").toString())));
    EXPECT_TRUE(
        log.contains(QStringLiteral("[DEVICE_APPROVAL] left pending requestId=%1 reason=unknown_device")
                         .arg(goneRequest)));

    // The next round approves nothing new and never re-sends an approved request.
    world.server->clearRequests();
    EXPECT_EQ(await(coordinator->approvePendingSameAccountDevices()), 0);
    for (const RecordedRequest& request : world.server->requestsTo("POST", "/e2ee/device-approvals/")) {
        EXPECT_TRUE(request.target.contains(refusedRequest)) << request.target.toStdString();
    }
}

TEST_F(DeviceKeyCoordinatorTest, ManualApprovalSignsTheRequestAndTheServerApprovesThatKeyVersion) {
    TestDevice& other = world.addRegisteredDevice(QStringLiteral("windows-other"));
    const QJsonObject pending = await(coordinator->listPendingDeviceApprovals()).value(0);
    ASSERT_EQ(pending.value("requestingDeviceId").toString(), other.id);
    await(coordinator->approveDevice(pending));
    EXPECT_EQ(approvalState(other.id), "approved");

    QJsonObject incomplete = pending;
    incomplete.remove("challengeHash");
    EXPECT_THROW(await(coordinator->approveDevice(incomplete)), JsonTypeError);
    const auto again = apiErrorOf([&] { await(coordinator->approveDevice(pending)); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), "approval_not_pending");
}

TEST_F(DeviceKeyCoordinatorTest, ApprovalsAPersonConfirmsAreCheckedAsTheUnattendedOnesAre) {
    TestDevice& good = world.addRegisteredDevice(QStringLiteral("windows-good"));
    TestDevice& forged = world.addDevice(QStringLiteral("windows-forged"));
    const QString agreement = await(forged.keys->agreementPublicKey());
    const QString foreignBinding =
        await(good.keys->sign(E2eeKeyManager::deviceKeyBindingText(forged.id, agreement, 1)));
    world.server->storeDeviceKeyUnchecked(forged.id, agreement, await(forged.keys->signingPublicKey()),
                                          foreignBinding, 1, QStringLiteral("pending"));
    await(forged.api->requestE2eeDeviceApproval(QString(64, QLatin1Char('a')), 1, forged.id));

    QHash<QString, QString> refusals;
    QHash<QString, QJsonObject> requests;
    for (const PendingDeviceApproval& approval : await(coordinator->checkPendingDeviceApprovals())) {
        const QString id = approval.request.value("requestingDeviceId").toString();
        refusals.insert(id, approval.refusal);
        requests.insert(id, approval.request);
    }
    EXPECT_EQ(refusals.value(good.id), QString());
    EXPECT_EQ(refusals.value(forged.id), "binding_signature_invalid");

    // Nothing reaches the server for the forged key, whoever confirmed it.
    world.server->clearRequests();
    EXPECT_THROW(await(coordinator->approveCheckedDevice(requests.value(forged.id))), std::runtime_error);
    EXPECT_TRUE(world.server->requestsTo("POST", "/e2ee/device-approvals/").isEmpty());
    EXPECT_EQ(approvalState(forged.id), "pending");
    await(coordinator->approveCheckedDevice(requests.value(good.id)));
    EXPECT_EQ(approvalState(good.id), "approved");
}

TEST_F(DeviceKeyCoordinatorTest, RevokingADeviceForgetsItsGrantsClosesItsSessionsAndTellsTheOthers) {
    TestDevice& revoked = world.addRegisteredDevice(QStringLiteral("windows-revoked"));
    TestDevice& third = world.addRegisteredDevice(QStringLiteral("windows-third"));
    const Timestamp later = kNow.addSeconds(3600);
    cacheGrant(revoked.id, std::nullopt, later);
    cacheGrant(revoked.id, QStringLiteral("folder-1"), later);
    cacheGrant(revoked.id, QStringLiteral("folder-2"), later);
    cacheGrant(third.id, std::nullopt, later);
    testing::SignalingListener thirdSocket;
    ASSERT_TRUE(
        thirdSocket.registerDevice(world.server->baseUrl(), third.api->session()->accessToken, third.id));
    QStringList closed;
    coordinator->setSessionCloser([&](QString device, QString code) -> QCoro::Task<> {
        closed << device + "/" + code;
        co_return;
    });

    await(coordinator->revokeDevice(revoked.id));
    EXPECT_EQ(grantMap().keys(), QStringList{"windows-third|*"});
    EXPECT_EQ(closed, QStringList{"windows-revoked/device_key_revoked"});
    const auto lookup =
        apiErrorOf([&] { await(self->api->lookupE2eeDeviceKey(std::nullopt, self->id, revoked.id)); });
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->statusCode(), 404);

    bool thirdHeard = false;
    for (const AccountServer::SentSignal& signal : world.server->sentSignals()) {
        if (signal.message.value("type") == QStringLiteral("e2ee-device-key-revoked")) {
            EXPECT_EQ(signal.message.value("deviceId").toString(), revoked.id);
            EXPECT_NE(signal.deviceId, revoked.id);
            thirdHeard = thirdHeard || signal.deviceId == third.id;
        }
    }
    EXPECT_TRUE(thirdHeard);
    // And over the signaling socket it is connected to.
    ASSERT_TRUE(thirdSocket.waitFor(QStringLiteral("e2ee-device-key-revoked")));
    EXPECT_EQ(thirdSocket.first(QStringLiteral("e2ee-device-key-revoked"))->value("deviceId").toString(),
              revoked.id);
}

// The peer service answers with the key manager it was given: it registers the keys when it starts,
// and approvals, lookups and grants go through its own API client and device id.
TEST_F(DeviceKeyCoordinatorTest, PeerServiceRegistersAndAnswersWithItsKeyManager) {
    const auto serviceFor = [](TestDevice& device) {
        auto service = std::make_unique<P2pDataChannelService>(
            *device.api, device.id, []() -> QCoro::Task<> { co_return; }, *device.api->session(),
            P2pDataChannelService::DeviceKeys{});
        service->useKeyManager(std::shared_ptr<E2eeKeyManager>(std::move(device.keys)));
        return service;
    };
    auto selfService = serviceFor(*self);
    await(selfService->start());
    QSignalSpy approvalsWanted(selfService.get(), &P2pDataChannelService::signalingRegisteredEvents);

    TestDevice& laptop = world.addDevice(QStringLiteral("windows-laptop"));
    auto laptopService = serviceFor(laptop);
    await(laptopService->start());
    EXPECT_EQ(approvalState(laptop.id), "pending");
    // The server told this device over its socket that a device waits for approval.
    EXPECT_TRUE(QTest::qWaitFor([&] { return approvalsWanted.count() > 0; }, 5000));

    EXPECT_EQ(await(selfService->listPendingDeviceApprovals()).size(), 1);
    EXPECT_EQ(await(selfService->approvePendingSameAccountDevices()), 1);
    EXPECT_EQ(approvalState(laptop.id), "approved");
    EXPECT_EQ(await(laptopService->deviceKey(self->id, std::nullopt)).value("agreementPublicKey").toString(),
              await(selfService->keyManager()->agreementPublicKey()));
    await(laptopService->refreshLanAuthorizations(await(laptop.api->listDevices()), {}));
    EXPECT_TRUE(grantMap().contains(QStringLiteral("windows-self|*")));
    EXPECT_EQ(await(selfService->createRecoveryKey()).size(), 43);

    await(laptopService->close());
    await(selfService->close());
}

TEST_F(DeviceKeyCoordinatorTest, RecoveryKeyIsMadeForTheSignedInAccount) {
    const QString key = await(coordinator->createRecoveryKey());
    EXPECT_EQ(key.size(), 43);
    ASSERT_TRUE(world.server->storedRecoveryEnvelope(world.accountId()));
    const QJsonObject envelope =
        world.server->storedRecoveryEnvelope(world.accountId())->value("encryptedBundle").toObject();
    EXPECT_EQ(envelope.value("contextHash").toString(),
              QString::fromLatin1(
                  QCryptographicHash::hash(E2eeKeyManager::recoveryEnvelopeText(world.accountId()).toUtf8(),
                                           QCryptographicHash::Sha256)
                      .toHex()));
}

// ---------------------------------------------------------------- key lookups of transfers

class DeviceKeyLookupTest : public DeviceKeyCoordinatorTest {
  protected:
    void SetUp() override {
        DeviceKeyCoordinatorTest::SetUp();
        peer = &world.addRegisteredDevice(QStringLiteral("windows-peer"));
        await(
            self->api->registerSharedFolder(QStringLiteral("folder-1"), QStringLiteral("Photos"), peer->id));
        peerAgreement = await(peer->keys->agreementPublicKey());
        peerSigning = await(peer->keys->signingPublicKey());
    }

    TestDevice* peer = nullptr;
    QString peerAgreement;
    QString peerSigning;
};

TEST_F(DeviceKeyLookupTest, LookupRenewsTheGrantThatAppliesWithTheFreshKeys) {
    const QJsonObject rights{{"canView", true}, {"canUpload", false}};
    cacheGrant(peer->id, std::nullopt, kNow.addSeconds(60), rights);
    now = kNow.addSeconds(10);

    // The whole-device grant applies to the folder: a one-day folder grant with its rights appears.
    const QJsonObject key = await(coordinator->deviceKey(peer->id, QStringLiteral("folder-1")));
    EXPECT_EQ(key.value("agreementPublicKey").toString(), peerAgreement);
    const QJsonObject folderGrant = grantMap().value("windows-peer|folder-1").toObject();
    EXPECT_EQ(folderGrant.value("agreementPublicKey").toString(), peerAgreement);
    EXPECT_EQ(folderGrant.value("signingPublicKey").toString(), peerSigning);
    EXPECT_EQ(folderGrant.value("folderPublicId").toString(), "folder-1");
    EXPECT_EQ(folderGrant.value("permissions").toObject(), rights);
    EXPECT_EQ(folderGrant.value("expiresAt").toString(), now.addSeconds(86'400).toUtcIsoString());
    EXPECT_EQ(grantMap().value("windows-peer|*").toObject().value("agreementPublicKey").toString(),
              "cached-agreement");

    // Without a folder the whole-device grant itself is renewed for thirty days.
    await(coordinator->deviceKey(peer->id, std::nullopt));
    const QJsonObject whole = grantMap().value("windows-peer|*").toObject();
    EXPECT_EQ(whole.value("agreementPublicKey").toString(), peerAgreement);
    EXPECT_EQ(whole.value("expiresAt").toString(), now.addSeconds(2'592'000).toUtcIsoString());
    EXPECT_TRUE(whole.value("folderPublicId").isNull());

    // No grant, nothing stored: the rights of a grant come only from the server's authorisations.
    TestDevice& stranger = world.addRegisteredDevice(QStringLiteral("windows-stranger"));
    const QJsonObject before = grantMap();
    EXPECT_EQ(await(coordinator->deviceKey(stranger.id, std::nullopt)).value("signingPublicKey").toString(),
              await(stranger.keys->signingPublicKey()));
    EXPECT_EQ(grantMap(), before);
}

TEST_F(DeviceKeyLookupTest, RefusedLookupRemovesExactlyThatGrant) {
    // The server no longer hands out the peer's key (revoking also drops the grants: put them back).
    await(coordinator->revokeDevice(peer->id));
    cacheGrant(peer->id, std::nullopt, kNow.addSeconds(600));
    cacheGrant(peer->id, QStringLiteral("folder-1"), kNow.addSeconds(600));

    const auto error =
        apiErrorOf([&] { await(coordinator->deviceKey(peer->id, QStringLiteral("folder-1"))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 404);
    EXPECT_EQ(grantMap().keys(), QStringList{"windows-peer|*"});
}

TEST_F(DeviceKeyLookupTest, UnreachableServerFallsBackToACurrentGrantOnly) {
    cacheGrant(peer->id, std::nullopt, kNow.addSeconds(600));
    cacheGrant(peer->id, QStringLiteral("folder-1"), kNow.addSeconds(-1));
    world.server.reset();  // the server is gone; connections are refused

    const QJsonObject offline = await(coordinator->deviceKey(peer->id, std::nullopt));
    EXPECT_EQ(offline.value("agreementPublicKey").toString(), "cached-agreement");
    EXPECT_EQ(offline.value("signingPublicKey").toString(), "cached-signing");
    EXPECT_THROW(await(coordinator->deviceKey(peer->id, QStringLiteral("folder-1"))),
                 NetworkConnectionError);
    EXPECT_FALSE(grantMap().contains("windows-peer|folder-1"));
    EXPECT_THROW(await(coordinator->deviceKey(QStringLiteral("windows-nobody"), std::nullopt)),
                 NetworkConnectionError);
}

// The transfers that follow one another reuse the key the server handed out, but never past a
// revocation, a signaling socket that could not have heard one, or the reuse window.
TEST_F(DeviceKeyLookupTest, AReusedKeyNeverOutlivesItsRevocationOrTheSocketThatWouldHearIt) {
    bool heard = true;
    coordinator->setRevocationsHeard([&] { return heard; });
    const auto lookups = [&] {
        return world.server->requestsTo(QStringLiteral("POST"), QStringLiteral("/e2ee/device-keys/lookup"))
            .size();
    };
    const auto keyOf = [&](std::optional<QString> folder) {
        return await(coordinator->deviceKey(peer->id, folder)).value("agreementPublicKey").toString();
    };
    const qsizetype before = lookups();
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    now = kNow.addSeconds(DeviceKeyCoordinator::kKeyReuseSeconds - 1);
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(lookups(), before + 1);
    // Another folder is another grant: it asks for itself.
    EXPECT_EQ(keyOf(std::nullopt), peerAgreement);
    EXPECT_EQ(lookups(), before + 2);

    // Past the window the server is asked again, and the answer serves the next window.
    now = kNow.addSeconds(DeviceKeyCoordinator::kKeyReuseSeconds);
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(lookups(), before + 3);

    // While the socket is down a revocation could pass unheard: every lookup asks the server.
    heard = false;
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(lookups(), before + 5);
    heard = true;
    EXPECT_EQ(keyOf(QStringLiteral("folder-1")), peerAgreement);
    EXPECT_EQ(lookups(), before + 6);

    // Revoked elsewhere: the revocation signal forgets the key, and the server refuses it.
    EXPECT_EQ(keyOf(std::nullopt), peerAgreement);
    await(self->keys->revokeDevice(*self->api, peer->id));  // as another device of the account would
    coordinator->forgetPeerKeys(peer->id);
    EXPECT_EQ(apiErrorOf([&] { keyOf(QStringLiteral("folder-1")); })->statusCode(), 404);
    EXPECT_EQ(apiErrorOf([&] { keyOf(std::nullopt); })->statusCode(), 404);
}

TEST_F(DeviceKeyLookupTest, ARevocationFromThisDeviceIsNotAnsweredFromReusedKeys) {
    coordinator->setRevocationsHeard([] { return true; });
    EXPECT_EQ(await(coordinator->deviceKey(peer->id, QStringLiteral("folder-1")))
                  .value("agreementPublicKey")
                  .toString(),
              peerAgreement);
    await(coordinator->revokeDevice(peer->id));
    const auto error =
        apiErrorOf([&] { await(coordinator->deviceKey(peer->id, QStringLiteral("folder-1"))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 404);
}

// The provider of a shared folder seals files for the member devices it serves, so the folder's owner
// account may look up a member's key for that folder; nobody gets it without the folder.
TEST_F(DeviceKeyLookupTest, AShareMembersKeyIsGivenToTheFolderOwnerForThatFolderOnly) {
    await(self->api->registerSharedFolder(QStringLiteral("folder-2"), QStringLiteral("Music"), peer->id));
    PelmarApiClient guestApi(world.server->baseUrl(), std::chrono::milliseconds(10'000));
    await(guestApi.registerAccount(QStringLiteral("Guest"), QStringLiteral("guest@example.test"),
                                   QStringLiteral("correct horse battery")));
    const QString guestId = QStringLiteral("windows-guest");
    await(guestApi.registerDevice(QStringLiteral("1.0.0"), guestId, QStringLiteral("Guest PC"),
                                  QStringLiteral("Linux")));
    E2eeKeyManager guestKeys(guestId, world.store.keyStore());
    await(guestKeys.initializeAndRegister(guestApi));
    world.server->shareFolderWithAccount(QStringLiteral("folder-1"), QStringLiteral("guest@example.test"),
                                         {{"canView", true}, {"canUpload", true}});

    // The owner's devices get the member's key for the shared folder.
    EXPECT_EQ(await(self->api->lookupE2eeDeviceKey(QStringLiteral("folder-1"), self->id, guestId))
                  .value("agreementPublicKey")
                  .toString(),
              await(guestKeys.agreementPublicKey()));
    EXPECT_EQ(await(peer->api->lookupE2eeDeviceKey(QStringLiteral("folder-1"), peer->id, guestId))
                  .value("signingPublicKey")
                  .toString(),
              await(guestKeys.signingPublicKey()));
    // The member gets the provider's key for it, and nothing else of the owner's account.
    EXPECT_EQ(await(guestApi.lookupE2eeDeviceKey(QStringLiteral("folder-1"), guestId, peer->id))
                  .value("agreementPublicKey")
                  .toString(),
              peerAgreement);

    // A device of the account gets another one's key for any folder, one the server never saw too
    // (the folder sync scopes its connections by its own roots).
    EXPECT_EQ(await(self->api->lookupE2eeDeviceKey(QStringLiteral("replica-of-self"), self->id, peer->id))
                  .value("agreementPublicKey")
                  .toString(),
              peerAgreement);

    struct Refused {
        const char* what;
        PelmarApiClient* api;
        QString requester;
        std::optional<QString> folder;
        QString target;
    };
    const QList<Refused> refused = {
        {"the member's key without a folder", self->api.get(), self->id, std::nullopt, guestId},
        {"the member's key for a folder not shared with it", self->api.get(), self->id,
         QStringLiteral("folder-2"), guestId},
        {"an owner device that does not provide the folder", &guestApi, guestId, QStringLiteral("folder-1"),
         self->id},
        {"the provider for a folder not shared with the member", &guestApi, guestId,
         QStringLiteral("folder-2"), peer->id},
        {"the provider for a folder the server does not know", &guestApi, guestId,
         QStringLiteral("replica-of-self"), peer->id},
    };
    for (const Refused& lookup : refused) {
        const auto error = apiErrorOf(
            [&] { await(lookup.api->lookupE2eeDeviceKey(lookup.folder, lookup.requester, lookup.target)); });
        ASSERT_TRUE(error) << lookup.what;
        EXPECT_EQ(error->statusCode(), 404) << lookup.what;
    }
}

// ---------------------------------------------------------------- the grant store

TEST_F(DeviceKeyCoordinatorTest, GrantStoreReadsTheGrantThatAppliesAndDropsWhatExpired) {
    E2eeKeyManager& keys = *self->keys;
    const auto read = [&](const QString& peer, std::optional<QString> folder) {
        return await(keys.readLanPeerGrant(peer, folder));
    };
    cacheGrant("p", std::nullopt, kNow.addSeconds(600), {{"canView", true}});
    cacheGrant("p", QStringLiteral("f1"), kNow.addSeconds(600), {{"canEdit", true}});
    cacheGrant("p", QStringLiteral("old"), kNow.addSeconds(-1));

    EXPECT_EQ(read("p", QStringLiteral("f1"))->value("permissions").toObject(),
              (QJsonObject{{"canEdit", true}}));
    EXPECT_EQ(read("p", QStringLiteral("f2"))->value("permissions").toObject(),
              (QJsonObject{{"canView", true}}));
    EXPECT_EQ(read("p", std::nullopt)->value("folderPublicId"), QJsonValue(QJsonValue::Null));
    EXPECT_FALSE(read("q", std::nullopt));

    // An expired folder grant does not fall back; only it is removed, and then the fall-back applies.
    EXPECT_FALSE(read("p", QStringLiteral("old")));
    EXPECT_EQ(grantMap().keys(), (QStringList{"p|*", "p|f1"}));
    EXPECT_TRUE(read("p", QStringLiteral("old")));

    // A grant without an expiry counts as expired and goes at the next read of its own id.
    QJsonObject map = grantMap();
    QJsonObject noExpiry = map.value("p|f1").toObject();
    noExpiry.remove("expiresAt");
    map.insert("p|f1", noExpiry);
    world.store.write(QStringLiteral("pelmar.e2ee.lan-grants.v1"),
                      QString::fromUtf8(QJsonDocument(map).toJson()));
    EXPECT_FALSE(read("p", QStringLiteral("f1")));
    EXPECT_EQ(grantMap().keys(), QStringList{"p|*"});

    // An expired whole-device grant reached from a folder is removed as well.
    cacheGrant("r", std::nullopt, kNow.addSeconds(-5));
    EXPECT_FALSE(read("r", QStringLiteral("f1")));
    EXPECT_FALSE(grantMap().contains("r|*"));

    // Removal: without a folder only the whole-device grant; all of a peer in one go.
    cacheGrant("p", QStringLiteral("f1"), kNow.addSeconds(600));
    await(keys.revokeLanPeerGrant("p"));
    EXPECT_EQ(grantMap().keys(), QStringList{"p|f1"});
    cacheGrant("p", std::nullopt, kNow.addSeconds(600));
    cacheGrant("pq", std::nullopt, kNow.addSeconds(600));
    await(keys.revokeAllLanPeerGrants("p"));
    EXPECT_EQ(grantMap().keys(), QStringList{"pq|*"});

    // A store that holds no JSON object reads as empty and is replaced by the next write.
    world.store.write(QStringLiteral("pelmar.e2ee.lan-grants.v1"), QStringLiteral("[garbage"));
    EXPECT_FALSE(read("pq", std::nullopt));
    cacheGrant("p", std::nullopt, kNow.addSeconds(600));
    EXPECT_EQ(grantMap().keys(), QStringList{"p|*"});
    const QString stored = world.store.read(QStringLiteral("pelmar.e2ee.lan-grants.v1")).value();
    EXPECT_TRUE(stored.startsWith(
        QStringLiteral(R"({"p|*":{"peerDeviceId":"p","folderPublicId":null,"agreementPublicKey")")))
        << stored.toStdString();
}

TEST_F(DeviceKeyCoordinatorTest, ConcurrentGrantWritersKeepEachOthersEntries) {
    // A store that answers late lets the cycles interleave, as the dispatcher, a refresh and a
    // transfer's lookup do when they run at once.
    E2eeKeyManager keys(self->id, testing::slowStore(world.store.keyStore(), std::chrono::milliseconds(5)));
    keys.setClock([this] { return now; });
    const Timestamp later = kNow.addSeconds(600);
    QCoro::Task<> first = keys.cacheLanPeerGrant("ag1", later, std::nullopt, "peer-1", {}, "si1");
    QCoro::Task<> second = keys.cacheLanPeerGrant("ag2", later, QStringLiteral("f"), "peer-2", {}, "si2");
    QCoro::Task<> third = keys.revokeLanPeerGrant("peer-3");
    QCoro::Task<> fourth = keys.cacheLanPeerGrant("ag4", later, std::nullopt, "peer-4", {}, "si4");
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    await(std::move(fourth));
    EXPECT_EQ(grantMap().keys(), (QStringList{"peer-1|*", "peer-2|f", "peer-4|*"}));
}

// ---------------------------------------------------------------- refreshing the grants

TEST_F(DeviceKeyCoordinatorTest, RefreshGrantsOtherDevicesAllRightsAndProvidersTheirFolderRights) {
    TestDevice& laptop = world.addRegisteredDevice(QStringLiteral("windows-laptop"));
    TestDevice& nas = world.addRegisteredDevice(QStringLiteral("windows-nas"));
    world.addDevice(QStringLiteral("windows-keyless"));  // no key on the server: its lookup fails
    await(self->api->registerSharedFolder(QStringLiteral("f-laptop"), QStringLiteral("Docs"), laptop.id));
    await(self->api->registerSharedFolder(QStringLiteral("f-nas"), QStringLiteral("Media"), nas.id));
    await(self->api->registerSharedFolder(QStringLiteral("f-self"), QStringLiteral("Mine"), self->id));
    // A folder of another account that this account sees as a member: its provider gets a folder
    // grant, never a whole-device one.
    PelmarApiClient friendApi(world.server->baseUrl(), std::chrono::milliseconds(10'000));
    await(friendApi.registerAccount(QStringLiteral("Friend"), QStringLiteral("friend@example.test"),
                                    QStringLiteral("correct horse battery")));
    await(friendApi.registerDevice(QStringLiteral("1.0.0"), QStringLiteral("windows-friend"),
                                   QStringLiteral("Friend"), QStringLiteral("Linux")));
    E2eeKeyManager friendKeys(QStringLiteral("windows-friend"), world.store.keyStore());
    await(friendKeys.initializeAndRegister(friendApi));
    await(friendApi.registerSharedFolder(QStringLiteral("f-friend"), QStringLiteral("Shared"),
                                         QStringLiteral("windows-friend")));
    world.server->listFolderForAccount(QStringLiteral("f-friend"), QStringLiteral("keys@example.test"));

    const QList<CloudDevice> devices = await(self->api->listDevices());
    QList<SharedFolder> folders = await(self->api->listShares());
    ASSERT_EQ(devices.size(), 4);
    ASSERT_EQ(folders.size(), 4);
    folders[0].canEdit = false;
    folders[0].uploadQuotaBytes = 1000;
    folders[0].allowedExtensions = {QStringLiteral("pdf")};
    world.server->failNextFolderListing(QStringLiteral("f-nas"));

    await(coordinator->refreshLanAuthorizations(devices, folders));
    const QJsonObject map = grantMap();
    EXPECT_EQ(map.keys(), (QStringList{"windows-friend|f-friend", "windows-laptop|*",
                                       "windows-laptop|f-laptop", "windows-nas|*"}));
    EXPECT_EQ(map.value("windows-friend|f-friend").toObject().value("agreementPublicKey").toString(),
              await(friendKeys.agreementPublicKey()));
    EXPECT_EQ(map.value("windows-nas|*").toObject().value("permissions").toObject(),
              DeviceKeyCoordinator::allRightsPermissions());
    EXPECT_EQ(DeviceKeyCoordinator::allRightsPermissions().size(), 12);
    const QJsonObject folderRights =
        map.value("windows-laptop|f-laptop").toObject().value("permissions").toObject();
    EXPECT_EQ(folderRights.value("canEdit"), QJsonValue(false));
    EXPECT_EQ(folderRights.value("canView"), QJsonValue(true));
    EXPECT_EQ(folderRights.value("uploadQuotaBytes").toInteger(), 1000);
    EXPECT_EQ(folderRights.value("allowedExtensions").toArray(), QJsonArray{"pdf"});
    EXPECT_EQ(folderRights.size(), 15);
    EXPECT_EQ(map.value("windows-laptop|f-laptop").toObject().value("expiresAt").toString(),
              kNow.addSeconds(86'400).toUtcIsoString());

    // Within a minute nothing is asked again; forced it runs at once and restarts the minute.
    const auto lookups = [&] { return world.server->requestsTo("POST", "/e2ee/device-keys/lookup").size(); };
    world.server->clearRequests();
    now = kNow.addSeconds(59);
    await(coordinator->refreshLanAuthorizations(devices, folders));
    EXPECT_EQ(lookups(), 0);
    await(coordinator->refreshLanAuthorizations(devices, folders, true));
    EXPECT_EQ(lookups(), 6);  // three devices, the laptop's, the friend's and this time the nas folder
    EXPECT_TRUE(grantMap().contains("windows-nas|f-nas"));
    world.server->clearRequests();
    now = kNow.addSeconds(59 + 59);
    await(coordinator->refreshLanAuthorizations(devices, folders));
    EXPECT_EQ(lookups(), 0);
    now = kNow.addSeconds(59 + 60);
    await(coordinator->refreshLanAuthorizations(devices, folders));
    EXPECT_EQ(lookups(), 6);
}

}  // namespace
}  // namespace pelmar
