// The endpoint operations of the API client against the stand-in server: the exact method, target
// and body bytes each one sends (key order, keys sent only when given, encodings, UTC times), the
// share-code normalisation, the relay probe with its latency report, and the replies read back.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>

#include "account_server.h"
#include "common/json_reader.h"
#include "api/device_repository.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::HttpResponse;
using devserver::RecordedRequest;
using testing::apiErrorOf;
using testing::await;

// Each test gets its own server and a client whose requests time out after 5 seconds; registering
// Ada gives the client a session, so later calls carry a bearer token, and the recorded requests
// are cleared afterwards so each test sees only its own traffic.
class ApiEndpointsTest : public ::testing::Test {
  protected:
    // Run once per suite so a Qt application object exists before the client and server create any
    // network object.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    void SetUp() override {
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen());
        client = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
        await(client->registerAccount(QStringLiteral("Ada"), QStringLiteral("ada@example.test"),
                                      QStringLiteral("correct horse battery")));
        server->clearRequests();
    }

    // Answers every request with `reply` (200) without routing it.
    void answerAllWith(const QJsonObject& reply) {
        // Returning true marks the request as handled, so the server's routing is skipped; an
        // interceptor that returns false, as in the relay test below, lets the request through to
        // the normal routes.
        server->setInterceptor([reply](const RecordedRequest&, std::shared_ptr<HttpResponder> responder) {
            responder->send(AccountServer::jsonResponse(200, reply));
            return true;
        });
    }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> client;
};

// Each operation's request exactly as it goes on the wire. The replies are not under test here, so an
// empty object answers all of them and a reader that needs more fails with a type error, ignored.
TEST_F(ApiEndpointsTest, OperationsSendTheirExactMethodTargetAndBody) {
    // The expiry carries +09:00; every body that sends it shows the UTC form 09:30:27.123456Z.
    const Timestamp expiry = *Timestamp::parseIso8601(QStringLiteral("2026-12-13T18:30:27.123456+09:00"));
    // noLimits sets only the folder id: its body sends every limit as null and allowedExtensions
    // as an empty array, but leaves out the permissions key altogether.
    ShareCreateOptions noLimits;
    noLimits.folder.folderPublicId = QStringLiteral("root 1");
    // limited copies noLimits and fills every optional field; its role is edit while its
    // permissions are the view-only preset, and the body sends both as given, so the permission
    // map is not rebuilt from the role.
    ShareCreateOptions limited = noLimits;
    limited.role = ShareRole::edit;
    limited.expiresAt = expiry;
    limited.maxUses = 3;
    limited.providerDeviceId = QStringLiteral("windows-1");
    limited.allowedExtensions = {QStringLiteral("pdf")};
    limited.allowReshare = true;
    limited.password = QStringLiteral("pw");
    limited.permissions = sharePermissionsFor(ShareRole::viewOnly);

    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> call;
        const char* method;
        QString target;
        QByteArray body;
    };
    PelmarApiClient& api = *client;
    // Adapts each operation's task, whatever its result type, to a Task<> so every case fits the
    // same std::function.
    const auto run = [](auto task) -> QCoro::Task<> { co_await std::move(task); };
    // Trimming differs by field: login and reset trim the email and the code but send passwords
    // untouched (" pw " stays). Query values encode a space as + and & as %26, while path slots,
    // as in the delete case, use %20, encode / as %2F so it cannot split the path, and encode é as
    // its UTF-8 bytes %C3%A9.
    const QList<Case> cases = {
        {"login", [&] { return run(api.login(QStringLiteral(" a@b.c "), QStringLiteral(" pw "))); }, "POST",
         "/auth/login", R"({"email":"a@b.c","password":" pw "})"},
        {"register",
         [&] {
             // The display name is trimmed and the body keys follow a fixed order, email,
             // password, displayName, not the argument order.
             return run(
                 api.registerAccount(QStringLiteral(" Ada "), QStringLiteral("a@b.c"), QStringLiteral("pw")));
         },
         "POST", "/auth/register", R"({"email":"a@b.c","password":"pw","displayName":"Ada"})"},
        {"reset complete",
         [&] {
             return run(
                 api.resetPassword(QStringLiteral("a@b.c "), QStringLiteral(" 123 "), QStringLiteral(" n ")));
         },
         "POST", "/auth/password-reset/complete", R"({"email":"a@b.c","code":"123","newPassword":" n "})"},
        {"oauth start",
         [&] { return run(api.startBrowserOAuth(QStringLiteral("chal"), SocialProvider::google)); }, "POST",
         "/auth/oauth/browser/start", R"({"provider":"google","codeChallenge":"chal"})"},
        {"oauth complete",
         [&] {
             // The flow id and code verifier go in as one value and come out as flowId and
             // codeVerifier.
             return run(api.completeBrowserSocial({QStringLiteral("f"), QStringLiteral("v")}));
         },
         "POST", "/auth/oauth/browser/complete", R"({"flowId":"f","codeVerifier":"v"})"},
        {"devices without exclusion", [&] { return run(api.listDevices()); }, "GET", "/devices", ""},
        {"devices excluding an id with a space",
         [&] { return run(api.listDevices(QStringLiteral("a b&c"))); }, "GET",
         "/devices?excludeDeviceId=a+b%26c", ""},
        {"register device",
         [&] {
             // The body adds platform windows and deviceType computer, neither of which is an
             // argument.
             return run(api.registerDevice(QStringLiteral("1.0"), QStringLiteral("windows-x"),
                                           QStringLiteral("PC"), QStringLiteral("Win 11")));
         },
         "POST", "/devices",
         R"({"devicePublicId":"windows-x","displayName":"PC","platform":"windows","deviceType":"computer","appVersion":"1.0","osVersion":"Win 11"})"},
        {"slash in a path slot", [&] { return run(api.deleteDevice(QStringLiteral("a/b c~*'()!é"))); },
         "DELETE", "/devices/a%2Fb%20c~*'()!%C3%A9", ""},
        {"device link redeem",
         [&] { return run(api.redeemDeviceLink(QStringLiteral(" CODE "), QStringLiteral("t"))); }, "POST",
         "/devices/link-redeem", R"({"targetDeviceId":"t","code":"CODE"})"},
        {"backup target",
         [&] { return run(api.setBackupTarget(QStringLiteral("phone/1"), QStringLiteral("pc"))); }, "PUT",
         "/devices/phone%2F1/relationships/backup-target", R"({"targetDeviceId":"pc"})"},
        {"ice servers",
         [&] { return run(api.getNetworkIceConfiguration(QStringLiteral("d 1"), QStringLiteral("c"))); },
         "GET", "/network/ice-servers?deviceId=d+1&connectionId=c", ""},
        {"provider capabilities",
         [&] {
             // Each root gets the fixed defaults shown (directory type, not read-only, upload,
             // edit and delete allowed), and the provider state, range and atomic-replace flags
             // are constants; mobileBackup appears only when given, as the next case shows.
             return run(api.updateMobileProviderCapabilities(
                 QStringLiteral("pc"),
                 MobileBackupCapability{true, {QStringLiteral("p1")}, QStringLiteral("Backup")},
                 {ProviderRootCapability{QStringLiteral("r1"), QStringLiteral("Docs"), 2, 10}}));
         },
         "PATCH", "/mobile-provider/devices/pc/capabilities",
         R"({"providerState":"available","roots":[{"rootId":"r1","name":"Docs","fileCount":2,"totalSize":10,"providerType":"directory","readOnly":false,"canUpload":true,"canEdit":true,"canDelete":true}],"supportsRangeRequests":true,"supportsAtomicReplace":true,"backgroundWindowLimited":false,"mobileBackup":{"enabled":true,"sourceDeviceIds":["p1"],"destinationLabel":"Backup"}})"},
        {"provider capabilities without backup",
         [&] { return run(api.updateMobileProviderCapabilities(QStringLiteral("pc"), std::nullopt, {})); },
         "PATCH", "/mobile-provider/devices/pc/capabilities",
         R"({"providerState":"available","roots":[],"supportsRangeRequests":true,"supportsAtomicReplace":true,"backgroundWindowLimited":false})"},
        {"provider request",
         [&] {
             // A missing folder is sent as an explicit null, the protocol operation is wrapped in
             // payload, and the request asks to expire after 3600 seconds.
             return run(api.queueMobileProviderRequest(std::nullopt, QStringLiteral("download"),
                                                       QStringLiteral("entries.list"), QStringLiteral("me"),
                                                       QStringLiteral("phone")));
         },
         "POST", "/mobile-provider/requests",
         R"({"requesterDeviceId":"me","targetDeviceId":"phone","folderPublicId":null,"operation":"download","payload":{"protocolOperation":"entries.list"},"expiresInSeconds":3600})"},
        {"register shared folder",
         [&] { return run(api.registerSharedFolder(QStringLiteral("r1"), QStringLiteral("Docs"))); }, "POST",
         "/shares/folders", R"({"folderPublicId":"r1","name":"Docs"})"},
        {"register shared folder with provider",
         [&] {
             // providerDeviceId is sent only when given; without it the key is left out rather
             // than sent as null, unlike the invitation body.
             return run(api.registerSharedFolder(QStringLiteral("r1"), QStringLiteral("Docs"),
                                                 QStringLiteral("pc")));
         },
         "POST", "/shares/folders", R"({"folderPublicId":"r1","name":"Docs","providerDeviceId":"pc"})"},
        {"invitations of a folder", [&] { return run(api.listShareInvitations(QStringLiteral("r 1"))); },
         "GET", "/shares/invitations?folderPublicId=r+1", ""},
        {"invitation without limits", [&] { return run(api.createShareInvitation(noLimits)); }, "POST",
         "/shares/invitations",
         R"({"folderPublicId":"root 1","role":"view_only","expiresAt":null,"maxUses":null,"maxUsers":null,"maxDevicesPerUser":null,"uploadQuotaBytes":null,"providerDeviceId":null,"maxFileSizeBytes":null,"allowedExtensions":[],"allowReshare":false,"password":null})"},
        {"invitation with limits", [&] { return run(api.createShareInvitation(limited)); }, "POST",
         "/shares/invitations",
         R"({"folderPublicId":"root 1","role":"edit","permissions":{"canView":true,"canDownload":true,"canPrint":true,"canUpload":false,"canEdit":false,"canRename":false,"canMove":false,"canDelete":false,"canViewOwnUploads":false,"canEditOwnUploads":false},"expiresAt":"2026-12-13T09:30:27.123456Z","maxUses":3,"maxUsers":null,"maxDevicesPerUser":null,"uploadQuotaBytes":null,"providerDeviceId":"windows-1","maxFileSizeBytes":null,"allowedExtensions":["pdf"],"allowReshare":true,"password":"pw"})"},
        {"redeem without password or device",
         [&] { return run(api.redeemShare(QStringLiteral(" vora-ab12-cd34 "))); }, "POST", "/shares/redeem",
         R"({"code":"VORA-AB12-CD34"})"},
        {"redeem with both",
         [&] {
             // A full share link is reduced to its code, upper-cased and dashed; password and
             // devicePublicId are added only when given, in that order.
             return run(api.redeemShare(QStringLiteral("https://x.test/share/voraab12cd34"),
                                        QStringLiteral("pc"), QStringLiteral("pw")));
         },
         "POST", "/shares/redeem", R"({"code":"VORA-AB12-CD34","password":"pw","devicePublicId":"pc"})"},
        {"share member role",
         [&] {
             // The member id sits in a path slot, so u/1 becomes u%2F1; the role goes out under
             // its wire name.
             return run(api.updateShareMember(QStringLiteral("f"), ShareRole::submissionOnly,
                                              QStringLiteral("u/1")));
         },
         "PATCH", "/shares/f/members/u%2F1", R"({"role":"submission_only"})"},
        {"upload usage",
         [&] {
             // The byte count is the first argument but the last key of the body.
             return run(api.recordShareUpload(42, QStringLiteral("f"), QStringLiteral("pc"),
                                              QStringLiteral("t"), QStringLiteral("ph")));
         },
         "POST", "/shares/f/upload-usage",
         R"({"providerDevicePublicId":"pc","uploaderDevicePublicId":"ph","transferId":"t","bytesUploaded":42})"},
        {"space",
         [&] {
             // The body puts type before name and uses the type's wire name.
             return run(api.createCollaborationSpace(QStringLiteral("Home"), CollaborationSpaceType::family));
         },
         "POST", "/collaboration/spaces", R"({"type":"family","name":"Home"})"},
        {"accept space code",
         [&] { return run(api.acceptCollaborationInvitation(QStringLiteral("vora 1234 abcd"))); }, "POST",
         "/collaboration/invitations/accept", R"({"code":"VORA-1234-ABCD"})"},
        {"space invitation",
         [&] {
             // A missing invited email is sent as null, and the expiry in UTC.
             return run(api.createCollaborationInvitation(expiry, std::nullopt, QStringLiteral("member"),
                                                          QStringLiteral("s")));
         },
         "POST", "/collaboration/spaces/s/invitations",
         R"({"role":"member","invitedEmail":null,"expiresAt":"2026-12-13T09:30:27.123456Z"})"},
        {"link folder",
         [&] {
             // A missing team id and expiry are sent as nulls, not left out.
             return run(api.linkCollaborationFolder(QStringLiteral("edit"), QStringLiteral("f"),
                                                    QStringLiteral("team"), QStringLiteral("space"),
                                                    QStringLiteral("s"), std::nullopt));
         },
         "POST", "/collaboration/spaces/s/folders",
         R"({"folderPublicId":"f","kind":"team","ownershipScope":"space","teamId":null,"defaultRole":"edit","expiresAt":null})"},
        {"folder grant",
         [&] {
             // A missing grant expiry is sent as an explicit null.
             return run(api.setCollaborationFolderGrant(std::nullopt, QStringLiteral("view_only"),
                                                        QStringLiteral("s"), QStringLiteral("f"),
                                                        QStringLiteral("m")));
         },
         "PUT", "/collaboration/spaces/s/folders/f/grants/m", R"({"role":"view_only","expiresAt":null})"},
        {"member status only",
         [&] {
             // With no role given only the status key is sent, with no null placeholder for the
             // role.
             return run(api.updateCollaborationMember(QStringLiteral("s"), QStringLiteral("m"), std::nullopt,
                                                      QStringLiteral("blocked")));
         },
         "PATCH", "/collaboration/spaces/s/members/m", R"({"status":"blocked"})"},
        {"key lookup without folder",
         [&] { return run(api.lookupE2eeDeviceKey(std::nullopt, QStringLiteral("a"), QStringLiteral("b"))); },
         "POST", "/e2ee/device-keys/lookup", R"({"requesterDeviceId":"a","targetDeviceId":"b"})"},
        {"key registration",
         [&] {
             // The argument order differs from the body order: the signing key is the last
             // argument but the second key, and the binding signature comes before the version.
             return run(api.registerE2eeDeviceKey(QStringLiteral("ag"), QStringLiteral("sig"),
                                                  QStringLiteral("d"), 2, QStringLiteral("sg")));
         },
         "PUT", "/e2ee/devices/d/keys",
         R"({"agreementPublicKey":"ag","signingPublicKey":"sg","bindingSignature":"sig","keyVersion":2})"},
        {"key revocation",
         [&] {
             // The reason text is fixed by the client rather than passed in.
             return run(
                 api.revokeE2eeDevice(QStringLiteral("me"), QStringLiteral("d"), QStringLiteral("rs")));
         },
         "DELETE", "/e2ee/devices/d/keys",
         R"({"approvingDeviceId":"me","reason":"Revoked by the account owner","revocationSignature":"rs"})"},
        {"recovery package",
         [&] {
             // The bundle keeps its own key order (n before a), and keyVersion 1 is added by the
             // client.
             return run(api.putE2eeRecoveryPackage(OrderedJson::object({{"n", 1}, {"a", 2}}),
                                                   QStringLiteral("salt"), QStringLiteral("ver")));
         },
         "PUT", "/e2ee/recovery-envelope",
         R"({"keyVersion":1,"encryptedBundle":{"n":1,"a":2},"verifier":"ver","salt":"salt"})"},
    };
    // One empty reply serves every case; readers that need fields throw JsonTypeError only after
    // the request has gone out, so the request can still be checked.
    answerAllWith(QJsonObject{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        // Only a type error from the reader is tolerated; any other exception, such as a transport
        // failure, escapes and fails the test.
        try {
            await(c.call());
        } catch (const JsonTypeError&) {
            // the empty reply lacks what the reader needs
        }
        // The first recorded request is the operation's own.
        ASSERT_GE(server->requests().size(), 1);
        const RecordedRequest& sent = server->requests().first();
        EXPECT_EQ(sent.method, QString::fromLatin1(c.method));
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.body, c.body);
        // A Content-Type header is expected exactly when there is a body.
        EXPECT_EQ(sent.contentType.isEmpty(), c.body.isEmpty());
        // Every request carries a bearer token except POSTs under /auth/, which are allowed to go
        // without one.
        EXPECT_TRUE(
            sent.authorization.startsWith("Bearer ") ||
            (QString::fromLatin1(c.method) == QLatin1String("POST") && sent.target.startsWith("/auth/")));
    }
}

// Codes normalise by trimming, upper-casing and dashing the twelve characters into groups of four
// (VORAAB12CD34 gives VORA-AB12-CD34); a link is accepted when it has a share path segment, the
// code coming from the last path segment before any query. Rejected: too few groups, a prefix
// other than VORA, a link without the share segment, and empty input.
TEST_F(ApiEndpointsTest, ShareCodesNormaliseOrFailWithoutAnyRequest) {
    struct Case {
        QString input;
        std::optional<QString> code;
    };
    const QList<Case> cases = {
        {QStringLiteral("  vora-ab12-cd34  "), QStringLiteral("VORA-AB12-CD34")},
        {QStringLiteral("VORAAB12CD34"), QStringLiteral("VORA-AB12-CD34")},
        {QStringLiteral("https://pelmar.example.test/share/vora-ab12-cd34"),
         QStringLiteral("VORA-AB12-CD34")},
        {QStringLiteral("https://pelmar.example.test/app/share/x/VORA-9999-0000?ref=1"),
         QStringLiteral("VORA-9999-0000")},
        {QStringLiteral("vora-ab12"), std::nullopt},
        {QStringLiteral("ABCD-AB12-CD34"), std::nullopt},
        {QStringLiteral("https://pelmar.example.test/s/vora-ab12-cd34"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        if (c.code) {
            EXPECT_EQ(PelmarApiClient::shareCodeFromInput(c.input), *c.code);
            continue;
        }
        server->clearRequests();
        // Both the share redeem and the collaboration accept reject such input with the same
        // error: status 400, code invalid_share_code and a fixed message.
        for (const auto& call : std::initializer_list<std::function<void()>>{
                 [&] { await(client->redeemShare(c.input)); },
                 [&] { await(client->acceptCollaborationInvitation(c.input)); }}) {
            const auto error = apiErrorOf(call);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), QStringLiteral("invalid_share_code"));
            EXPECT_EQ(error->message(), QStringLiteral("Share code or link is invalid."));
            EXPECT_EQ(error->statusCode(), 400);
        }
        // The rejection happens in the client, before any request is made.
        EXPECT_TRUE(server->requests().isEmpty());
    }
}

// Devices registered through the repository and the client come back from the server's real
// routes; registerCurrentDevice returns platform windows, type computer, the given app version and
// a lastSeenAt.
TEST_F(ApiEndpointsTest, DevicesRoundTripThroughTheServerAndTheRepository) {
    DeviceRepository repository(*client);
    const CloudDevice zeta =
        await(repository.registerCurrentDevice(QStringLiteral("1.2.3"), QStringLiteral("windows-z"),
                                               QStringLiteral("zeta"), QStringLiteral("Windows 11")));
    EXPECT_EQ(zeta.platform, QStringLiteral("windows"));
    EXPECT_EQ(zeta.deviceType, QStringLiteral("computer"));
    EXPECT_EQ(zeta.appVersion, QStringLiteral("1.2.3"));
    EXPECT_TRUE(zeta.lastSeenAt);
    await(client->registerDevice(QStringLiteral("1"), QStringLiteral("windows-a"), QStringLiteral("Alpha"),
                                 QStringLiteral("10")));
    await(client->registerDevice(QStringLiteral("1"), QStringLiteral("windows b"), QStringLiteral("beta"),
                                 QStringLiteral("10")));

    QStringList names;
    // Excluding "windows b" sends excludeDeviceId=windows+b and leaves Alpha and zeta, Alpha first
    // because names compare lower-cased.
    for (const CloudDevice& device : await(repository.getDevices(QStringLiteral("windows b")))) {
        names.append(device.displayName);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("Alpha"), QStringLiteral("zeta")}));
    EXPECT_EQ(server->requests().last().target, QStringLiteral("/devices?excludeDeviceId=windows+b"));

    // Another account cannot take over an id, and removing an unknown device fails.
    PelmarApiClient other(server->baseUrl());
    await(other.registerAccount(QStringLiteral("Bob"), QStringLiteral("bob@example.test"),
                                QStringLiteral("another password")));
    // Another account registering an id already held by Ada's account fails with 409 and code
    // conflict.
    const auto conflict = apiErrorOf([&] {
        await(other.registerDevice(QStringLiteral("1"), QStringLiteral("windows-z"), QStringLiteral("x"),
                                   QStringLiteral("y")));
    });
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->statusCode(), 409);
    EXPECT_EQ(conflict->code(), QStringLiteral("conflict"));

    // After the removal two devices remain, zeta and Alpha; removing the same id again finds
    // nothing and gives 404.
    await(repository.removeDevice(QStringLiteral("windows b")));
    EXPECT_EQ(await(repository.getDevices()).size(), 2);
    const auto missing = apiErrorOf([&] { await(repository.removeDevice(QStringLiteral("windows b"))); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->statusCode(), 404);
}

TEST_F(ApiEndpointsTest, BackupTargetsCapabilitiesAndSharedFoldersAgainstTheServer) {
    await(client->registerDevice(QStringLiteral("1"), QStringLiteral("pc"), QStringLiteral("PC"),
                                 QStringLiteral("11")));
    await(client->registerDevice(QStringLiteral("1"), QStringLiteral("phone"), QStringLiteral("Phone"),
                                 QStringLiteral("14")));

    // The backup target starts unset, is set and cleared through its own endpoints, and each
    // change is visible on the next read.
    EXPECT_EQ(await(client->getBackupTarget(QStringLiteral("phone"))), std::nullopt);
    await(client->setBackupTarget(QStringLiteral("phone"), QStringLiteral("pc")));
    EXPECT_EQ(await(client->getBackupTarget(QStringLiteral("phone"))), QStringLiteral("pc"));
    await(client->clearBackupTarget(QStringLiteral("phone")));
    EXPECT_EQ(await(client->getBackupTarget(QStringLiteral("phone"))), std::nullopt);

    EXPECT_TRUE(await(client->listMobileProviderCapabilities()).isEmpty());
    await(client->updateMobileProviderCapabilities(
        QStringLiteral("pc"), std::nullopt,
        {ProviderRootCapability{QStringLiteral("r1"), QStringLiteral("Docs"), 1, 2}}));
    // After one capability update the list holds that device, with its roots nested under
    // capabilities.
    const QList<QJsonObject> capabilities = await(client->listMobileProviderCapabilities());
    ASSERT_EQ(capabilities.size(), 1);
    EXPECT_EQ(capabilities[0].value("devicePublicId").toString(), QStringLiteral("pc"));
    EXPECT_EQ(capabilities[0]["capabilities"]["roots"][0]["rootId"].toString(), QStringLiteral("r1"));

    // Registering with provider pc makes the reply carry that device's display name, PC,
    // registered above, and marks the folder as owned by the current user.
    const SharedFolder folder = await(
        client->registerSharedFolder(QStringLiteral("r1"), QStringLiteral("Docs"), QStringLiteral("pc")));
    EXPECT_TRUE(folder.ownedByCurrentUser);
    EXPECT_EQ(folder.providerDeviceId, QStringLiteral("pc"));
    EXPECT_EQ(folder.providerDeviceName, QStringLiteral("PC"));
    ASSERT_EQ(await(client->listShares()).size(), 1);
    await(client->deleteSharedFolder(QStringLiteral("r1")));
    // Deleting an already deleted folder fails with code share_folder_not_found.
    const auto gone = apiErrorOf([&] { await(client->deleteSharedFolder(QStringLiteral("r1"))); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), QStringLiteral("share_folder_not_found"));

    // A fresh account reports no relay bytes used out of 10 × 1024 × 1024 × 1024 = 10737418240, a
    // default network policy and no NAS reports.
    EXPECT_EQ(await(client->getSubscription()), (RelayUsage{0, 10LL * 1024 * 1024 * 1024}));
    EXPECT_EQ(await(client->getSyncNetworkPolicy()), NetworkSyncPolicy());
    EXPECT_TRUE(await(client->listNasStatuses()).isEmpty());
}

TEST_F(ApiEndpointsTest, ReplyListsThatMayBeAbsentAndThoseThatMayNot) {
    // With an empty reply these five readers treat the missing list or target as empty, while
    // shares, devices and E2EE approvals require their list and fail with a type error.
    answerAllWith(QJsonObject{});
    EXPECT_TRUE(await(client->listMobileProviderCapabilities()).isEmpty());
    EXPECT_TRUE(await(client->listWebShareTransfers(QStringLiteral("w"))).isEmpty());
    EXPECT_TRUE(await(client->listCollaborationSpaces()).isEmpty());
    EXPECT_TRUE(await(client->listFolderProviderDevices(QStringLiteral("f"))).isEmpty());
    EXPECT_EQ(await(client->getBackupTarget(QStringLiteral("p"))), std::nullopt);
    EXPECT_THROW(await(client->listShares()), JsonTypeError);
    EXPECT_THROW(await(client->listDevices()), JsonTypeError);
    EXPECT_THROW(await(client->listE2eeDeviceApprovals()), JsonTypeError);

    // A single bad item fails the whole list.
    answerAllWith(QJsonObject{
        {"devices",
         QJsonArray{QJsonObject{{"deviceId", "a"}, {"deviceName", "A"}, {"platform", "ios"}}, 5}}});
    // The list holds one good device and the number 5; the bad item fails the whole read rather
    // than being skipped.
    EXPECT_THROW(await(client->listDevices()), JsonTypeError);
    answerAllWith(QJsonObject{
        {"devices", QJsonArray{QJsonObject{{"deviceId", "a"}, {"deviceName", "A"}, {"platform", "ios"}}}}});
    const QList<CloudDevice> devices = await(client->listDevices());
    ASSERT_EQ(devices.size(), 1);
    // The type mobile is derived from platform ios, as no deviceType was sent.
    EXPECT_EQ(devices[0].deviceType, QStringLiteral("mobile"));
}

// Three relays: one whose TURN port refuses connections, one with STUN only and one whose TURN
// port accepts. The client probes each, places the reachable relay's servers first and posts one
// latency sample per relay, while the relay policy is passed through unchanged.
TEST_F(ApiEndpointsTest, IceConfigurationProbesRanksAndReportsEveryRelay) {
    QTcpServer reachable;
    ASSERT_TRUE(reachable.listen(QHostAddress::LocalHost));
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // Listening and then closing frees a port on which nothing listens, so a TCP probe there is
    // expected to be refused.
    const quint16 refusedPort = closed.serverPort();
    closed.close();

    // Each relay gets one STUN URL named after its id; a TURN entry with credentials is added only
    // when URLs are given.
    const auto relay = [](const char* id, qint64 priority, bool recommended, QJsonArray turnUrls) {
        QJsonObject object{
            {"id", id},
            {"region", QJsonObject{{"code", "kr"}}},
            {"priority", priority},
            {"status", "active"},
            {"recommended", recommended},
            {"stun", QJsonObject{{"urls", QJsonArray{QStringLiteral("stun:%1.test:3478").arg(id)}}}}};
        if (!turnUrls.isEmpty()) {
            object.insert("turn", QJsonObject{{"urls", turnUrls}, {"username", "u"}, {"credential", "c"}});
        }
        return object;
    };
    // Server priorities: refused 0 and recommended, stunonly 1, fast 9.
    server->options().relays = QJsonArray{
        relay("refused", 0, true, {QStringLiteral("turn:127.0.0.1:%1?transport=tcp").arg(refusedPort)}),
        relay("stunonly", 1, false, {}),
        relay("fast", 9, false, {QStringLiteral("turn:127.0.0.1:%1").arg(reachable.serverPort())}),
    };
    server->options().relayPolicy =
        QJsonObject{{"relayAllowed", true}, {"relayAction", "throttle"}, {"throttleBytesPerSecond", 1000}};

    const IceConfiguration configuration =
        await(client->getNetworkIceConfiguration(QStringLiteral("windows-1")));
    EXPECT_TRUE(configuration.policy.relayAllowed);
    EXPECT_EQ(configuration.policy.relayAction, QStringLiteral("throttle"));
    EXPECT_EQ(configuration.policy.throttleBytesPerSecond, 1000);

    QStringList order;
    for (const QJsonObject& iceServer : configuration.servers) {
        order.append(iceServer.value("urls").toArray().first().toString());
    }
    // fast comes first although its priority is 9 and it is not recommended; each relay's STUN
    // entry precedes its TURN entry, and refused stays ahead of stunonly.
    EXPECT_EQ(order, (QStringList{QStringLiteral("stun:fast.test:3478"),
                                  QStringLiteral("turn:127.0.0.1:%1").arg(reachable.serverPort()),
                                  QStringLiteral("stun:refused.test:3478"),
                                  QStringLiteral("turn:127.0.0.1:%1?transport=tcp").arg(refusedPort),
                                  QStringLiteral("stun:stunonly.test:3478")}));

    const QList<RecordedRequest> reports =
        server->requestsTo(QStringLiteral("POST"), QStringLiteral("/network/relay-latency"));
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject report = QJsonDocument::fromJson(reports[0].body).object();
    // Compared as bytes so the report's leading keys, deviceId then networkType "other", are fixed
    // in that order.
    EXPECT_TRUE(reports[0].body.startsWith(R"({"deviceId":"windows-1","networkType":"other","samples":[)"));
    const QJsonArray samples = report.value("samples").toArray();
    // Samples follow the server's order: refused, stunonly, fast.
    ASSERT_EQ(samples.size(), 3);  // in the server's order
    // The STUN-only relay has no TURN address to probe and is reported like the refused one: no
    // latency, unreachable, tcp_probe_failed.
    for (int i : {0, 1}) {
        EXPECT_TRUE(samples[i]["latencyMs"].isNull());
        EXPECT_FALSE(samples[i]["reachable"].toBool());
        EXPECT_EQ(samples[i]["failureCode"].toString(), QStringLiteral("tcp_probe_failed"));
    }
    EXPECT_EQ(samples[2]["relayServerId"].toString(), QStringLiteral("fast"));
    // The reachable relay reports a numeric latency and a null failure code.
    EXPECT_TRUE(samples[2]["latencyMs"].isDouble());
    EXPECT_TRUE(samples[2]["reachable"].toBool());
    EXPECT_TRUE(samples[2]["failureCode"].isNull());
    // Unreachable samples write latencyMs as an explicit null, with keys in the order
    // relayServerId, latencyMs, reachable, failureCode.
    EXPECT_TRUE(reports[0].body.contains(
        R"("relayServerId":"refused","latencyMs":null,"reachable":false,"failureCode":"tcp_probe_failed")"));

    // No relays: no report and no servers. A failing report changes nothing.
    server->options().relays = QJsonArray();
    server->clearRequests();
    // With no relays the configuration has no servers and no report is posted.
    EXPECT_TRUE(await(client->getNetworkIceConfiguration(QStringLiteral("windows-1"))).servers.isEmpty());
    EXPECT_TRUE(
        server->requestsTo(QStringLiteral("POST"), QStringLiteral("/network/relay-latency")).isEmpty());

    server->options().relays = QJsonArray{relay("stunonly", 1, false, {})};
    // Every other request goes through normal routing; only the report gets a 500 HTML page.
    server->setInterceptor([](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
        if (request.target != QLatin1String("/network/relay-latency")) {
            return false;
        }
        responder->send(HttpResponse{500, "text/html", "<html>down</html>"});
        return true;
    });
    // The failed report does not fail the call: the configuration still holds the single STUN
    // server.
    EXPECT_EQ(await(client->getNetworkIceConfiguration(QStringLiteral("windows-1"))).servers.size(), 1);
}

}  // namespace
}  // namespace pelmar
