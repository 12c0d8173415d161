// A folder shared with other accounts, end to end: the owner's share centre controller makes the
// invitations over HTTP, other accounts' nodes redeem the codes, and what their devices may reach on
// the owner's device is decided by the server and enforced by the answering device. The same holds
// for a folder connected to a team space, whose members reach it by the space's roles and grants. The stand-in
// server and the nodes run as processes and speak real WebRTC over loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"
#include "sharing/collaboration_controller.h"
#include "sharing/share_center_controller.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using e2e::addRoot;
using e2e::compactText;
using e2e::errorCode;
using e2e::TestNode;
using e2e::waitUntil;
using testing::await;

const QString kPassword = QStringLiteral("correct horse battery");
const QString kOwnerEmail = QStringLiteral("owner@example.test");
const QString kMemberEmail = QStringLiteral("b@example.test");
const QString kThirdEmail = QStringLiteral("c@example.test");
const QString kDeviceA = QStringLiteral("windows-6d6d6d6d-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-6d6d6d6d-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-6d6d6d6d-aaaa-4bbb-8ccc-00000000000c");
const QString kSharePassword = QStringLiteral("secret-pass");

class SharingAcrossAccounts : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kOwnerEmail, kPassword));
        for (const QString& email : {kMemberEmail, kThirdEmail}) {
            PelmarApiClient client(serverUrl, std::chrono::milliseconds(10000));
            await(client.registerAccount(email.section(u'@', 0, 0), email, kPassword));
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            printNodeLogs({"a", "b", "c"});
        }
    }

    // The options of an invitation to R, as the invitation dialog would hand them over.
    static ShareCreateOptions invitation(const SharedFolder& folder, ShareRole role) {
        ShareCreateOptions options;
        options.folder = folder;
        options.role = role;
        options.providerDeviceId = kDeviceA;
        options.permissions = sharePermissionsFor(role);
        return options;
    }

    // Waits until the node's log says a session ended with `reason`, as often as `times`.
    bool sessionEnded(const QString& name, const QString& reason, int times = 1) {
        return waitUntil(
            [&] {
                QFile log(dataOf(name) + QStringLiteral("/node.log"));
                return log.open(QIODevice::ReadOnly) &&
                       log.readAll().count(("reason=" + reason).toUtf8()) >= times;
            },
            15000);
    }

    // The requests that reached the server at `path` (without a query), as it recorded them.
    QJsonArray requestsTo(const QString& path) {
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/requests"));
        url.setQuery(QUrlQuery{{QStringLiteral("path"), path}});
        QNetworkReply* reply = network.get(QNetworkRequest(url));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("requests")).toArray();
    }

    QJsonObject upload(TestNode& node, const QString& root, const QString& name) {
        const QString local = dir.filePath(QStringLiteral("local/") + name);
        QDir().mkpath(QFileInfo(local).absolutePath());
        QFile file(local);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("uploaded by a member");
        file.close();
        return node.command({{"cmd", "upload"}, {"deviceId", kDeviceA}, {"rootId", root}, {"file", local}},
                            60000);
    }
};

TEST_F(SharingAcrossAccounts, AMemberReachesOnlyTheSharedFolderWithTheRightsItsInvitationAndRoleGive) {
    auto a = launchNode("a", kDeviceA, kOwnerEmail, kPassword);
    const QString r = addRoot(*a, folderWith("R", "hello.txt", "shared content"));
    const QString s = addRoot(*a, folderWith("S", "secret.txt", "not shared"));
    ASSERT_FALSE(r.isEmpty() || s.isEmpty());

    // The owner's share centre, signed in as A over HTTP.
    PelmarApiClient ownerApi(serverUrl, std::chrono::milliseconds(10000));
    await(ownerApi.login(kOwnerEmail, kPassword));
    ShareCenterController controller(ownerApi, kDeviceA, await(ownerApi.listShares()), {},
                                     []() -> QCoro::Task<> { co_return; });
    await(controller.initialize());
    std::optional<SharedFolder> rFolder;
    for (const SharedFolder& folder : controller.folders()) {
        if (folder.folderPublicId == r) {
            rFolder = folder;
        }
    }
    ASSERT_TRUE(rFolder);

    ShareCreateOptions readOnly = invitation(*rFolder, ShareRole::viewOnly);
    readOnly.maxUses = 1;
    readOnly.maxUsers = 1;
    readOnly.password = kSharePassword;
    const CreatedShareInvitation first = await(controller.create(readOnly));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^VORA-[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(first.code).hasMatch())
        << first.code.toStdString();
    ASSERT_EQ(controller.invitations().size(), 1);
    EXPECT_FALSE(controller.error());

    auto b = launchNode("b", kDeviceB, kMemberEmail, kPassword);
    auto c = launchNode("c", kDeviceC, kThirdEmail, kPassword);

    // Before joining, B reaches nothing of A's.
    EXPECT_FALSE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());

    // The password: a wrong one is refused and spends no use; the right one joins.
    const QJsonObject wrong =
        b->command({{"cmd", "redeem"}, {"code", first.code}, {"password", "wrong-pass"}});
    EXPECT_EQ(errorCode(wrong), QStringLiteral("share_password_invalid")) << compactText(wrong);
    const QJsonObject joined =
        b->command({{"cmd", "redeem"}, {"code", first.code}, {"password", kSharePassword}});
    ASSERT_TRUE(joined.value("ok").toBool()) << compactText(joined);
    EXPECT_EQ(joined.value("folderPublicId").toString(), r);
    const QJsonArray redemptions = requestsTo(QStringLiteral("/shares/redeem"));
    ASSERT_EQ(redemptions.size(), 2);
    EXPECT_EQ(
        redemptions[1].toObject().value("body").toObject(),
        (QJsonObject{{"code", first.code}, {"password", kSharePassword}, {"devicePublicId", kDeviceB}}));

    // B lists R, but S stays out of reach, and a read-only member's upload is refused by A's device.
    const QJsonObject listed = b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}});
    ASSERT_TRUE(listed.value("ok").toBool()) << compactText(listed);
    EXPECT_EQ(listed.value("entries").toArray().first().toObject().value("name").toString(), "hello.txt");
    EXPECT_FALSE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", s}}).value("ok").toBool());
    EXPECT_FALSE(
        b->command({{"cmd", "connect"}, {"deviceId", kDeviceA}, {"folderPublicId", s}}).value("ok").toBool());
    EXPECT_FALSE(upload(*b, r, "refused.txt").value("ok").toBool());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("folders/R/refused.txt")));

    // The code had one use: C is refused even with the right password.
    const QJsonObject third =
        c->command({{"cmd", "redeem"}, {"code", first.code}, {"password", kSharePassword}});
    EXPECT_EQ(errorCode(third), QStringLiteral("share_usage_limit_reached")) << compactText(third);

    // A makes B an uploader: B's live session ends, and the next one carries the new rights.
    await(controller.selectFolder(*rFolder));
    const QList<ShareMember> members = await(controller.members());
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0].email, kMemberEmail);
    EXPECT_EQ(members[0].role, ShareRole::viewOnly);
    await(controller.updateMember(members[0], ShareRole::upload));
    EXPECT_TRUE(sessionEnded("b", QStringLiteral("permissions_changed")));
    const QJsonObject uploaded = upload(*b, r, "allowed.txt");
    EXPECT_TRUE(uploaded.value("ok").toBool()) << compactText(uploaded);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("folders/R/allowed.txt")));

    // B joins again with edit rights and resharing: it may pass its rights on, never more.
    ShareCreateOptions editors = invitation(*rFolder, ShareRole::edit);
    editors.allowReshare = true;
    const CreatedShareInvitation second = await(controller.create(editors));
    ASSERT_TRUE(b->command({{"cmd", "redeem"}, {"code", second.code}}).value("ok").toBool());
    PelmarApiClient memberApi(serverUrl, std::chrono::milliseconds(10000));
    await(memberApi.login(kMemberEmail, kPassword));
    SharedFolder memberView;
    for (const SharedFolder& folder : await(memberApi.listShares())) {
        if (folder.folderPublicId == r) {
            memberView = folder;
        }
    }
    EXPECT_FALSE(memberView.ownedByCurrentUser);
    EXPECT_TRUE(memberView.canEdit && memberView.canShare);
    EXPECT_FALSE(memberView.canDelete || memberView.canManage);
    // B's invitations go without a browser link through A's PC, which is not B's to offer.
    const auto memberInvitation = [&](ShareRole role) {
        ShareCreateOptions options = invitation(memberView, role);
        options.providerDeviceId.reset();
        return options;
    };
    const std::optional<PelmarApiException> asAdmin = testing::apiErrorOf(
        [&] { await(memberApi.createShareInvitation(memberInvitation(ShareRole::admin))); });
    ASSERT_TRUE(asAdmin);
    EXPECT_EQ(asAdmin->statusCode(), 403);
    ShareCreateOptions withDelete = memberInvitation(ShareRole::edit);
    setSharePermission(withDelete.permissions, QStringLiteral("canDelete"), true);
    const std::optional<PelmarApiException> deleting =
        testing::apiErrorOf([&] { await(memberApi.createShareInvitation(withDelete)); });
    ASSERT_TRUE(deleting);
    EXPECT_EQ(deleting->statusCode(), 403);
    const std::optional<PelmarApiException> members403 =
        testing::apiErrorOf([&] { await(memberApi.listShareMembers(r)); });
    ASSERT_TRUE(members403);
    EXPECT_EQ(members403->statusCode(), 403);
    EXPECT_NO_THROW(await(memberApi.createShareInvitation(memberInvitation(ShareRole::edit))));

    // Deleting the second invitation revokes its code.
    await(controller.refresh());
    std::optional<ShareInvitation> secondInvitation;
    for (const ShareInvitation& listed : controller.invitations()) {
        if (listed.code == second.code) {
            secondInvitation = listed;
        }
    }
    ASSERT_TRUE(secondInvitation);
    await(controller.deleteInvitation(*secondInvitation));
    const QJsonArray revocations = requestsTo("/web-shares/" + secondInvitation->id);
    ASSERT_EQ(revocations.size(), 1);
    EXPECT_EQ(revocations[0].toObject().value("method").toString(), QStringLiteral("DELETE"));
    const QJsonObject revoked = c->command({{"cmd", "redeem"}, {"code", second.code}});
    EXPECT_EQ(errorCode(revoked), QStringLiteral("share_code_invalid")) << compactText(revoked);

    // A removes B: B's session ends and its devices reach R no more.
    ASSERT_TRUE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());
    const QList<ShareMember> remaining = await(controller.members());
    ASSERT_EQ(remaining.size(), 1);
    await(controller.removeMember(remaining[0]));
    EXPECT_TRUE(sessionEnded("b", QStringLiteral("share_access_revoked")));
    EXPECT_FALSE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());
    for (const SharedFolder& folder : await(memberApi.listShares())) {
        EXPECT_NE(folder.folderPublicId, r);
    }

    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

// The error of a controller operation that must fail, as the server answered it.
std::optional<PelmarApiException> operationError(QCoro::Task<> operation) {
    return testing::apiErrorOf([&] { await(std::move(operation)); });
}

TEST_F(SharingAcrossAccounts, ATeamSpaceDecidesWhoReachesAConnectedFolderAndBlockingEndsItAtOnce) {
    auto a = launchNode("a", kDeviceA, kOwnerEmail, kPassword);
    const QString r = addRoot(*a, folderWith("R", "hello.txt", "shared content"));
    ASSERT_FALSE(r.isEmpty());
    auto b = launchNode("b", kDeviceB, kMemberEmail, kPassword);
    auto c = launchNode("c", kDeviceC, kThirdEmail, kPassword);

    // A manages the space through its controllers, as the share centre's third tab does; B and C
    // take part through controllers of their own.
    PelmarApiClient ownerApi(serverUrl, std::chrono::milliseconds(10000));
    await(ownerApi.login(kOwnerEmail, kPassword));
    ShareCenterController shares(ownerApi, kDeviceA, await(ownerApi.listShares()), {},
                                 []() -> QCoro::Task<> { co_return; });
    CollaborationController owner(ownerApi, [&] { return shares.ownedFolders(); });
    const auto participant = [&](const QString& email) {
        auto api = std::make_unique<PelmarApiClient>(serverUrl, std::chrono::milliseconds(10000));
        await(api->login(email, kPassword));
        return api;
    };
    const auto memberApi = participant(kMemberEmail);
    const auto thirdApi = participant(kThirdEmail);
    CollaborationController member(*memberApi, [] { return QList<SharedFolder>(); });
    CollaborationController third(*thirdApi, [] { return QList<SharedFolder>(); });

    await(owner.createSpace(CollaborationSpaceType::organization, QStringLiteral("Vora project team")));
    ASSERT_TRUE(owner.openSpace());
    EXPECT_EQ(owner.openSpace()->space.name, QStringLiteral("Vora project team"));
    EXPECT_EQ(owner.openSpace()->space.currentUserRole, QStringLiteral("organization_owner"));
    const QString spacePath = QStringLiteral("/collaboration/spaces/") + owner.openSpace()->space.spaceId;

    // A code for B's address: C is refused, B joins.
    const Timestamp expiry = Timestamp::now().addSeconds(2 * 86'400);
    const QString code = await(owner.invite(QStringLiteral("member"), kMemberEmail, expiry));
    EXPECT_EQ(requestsTo(spacePath + QStringLiteral("/invitations"))[0].toObject().value("body").toObject(),
              (QJsonObject{{"role", "member"}, {"invitedEmail", kMemberEmail}, {"expiresAt", expiry.toUtcIsoString()}}));
    const std::optional<PelmarApiException> refused = operationError(third.accept(code));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode(), 403);
    EXPECT_TRUE(third.spaces().isEmpty());
    await(member.accept(code));
    ASSERT_TRUE(member.openSpace());
    EXPECT_FALSE(member.openSpace()->space.canManage());

    await(owner.refresh());
    const auto memberOf = [&](const QString& email) {
        for (const CollaborationMember& each : owner.openSpace()->members) {
            if (each.email == email) {
                return each;
            }
        }
        ADD_FAILURE() << "no member " << email.toStdString();
        return CollaborationMember();
    };
    const CollaborationMember memberB = memberOf(kMemberEmail);
    EXPECT_EQ(memberB.role, QStringLiteral("member"));

    // A team, B in it, and R connected as the team's submission folder.
    await(owner.createTeam(QStringLiteral("Design")));
    ASSERT_EQ(owner.openSpace()->teams.size(), 1);
    const CollaborationTeam design = owner.openSpace()->teams[0];
    await(owner.assignTeamMember(design, memberB, QStringLiteral("member")));
    std::optional<SharedFolder> rFolder;
    await(shares.refresh());
    for (const SharedFolder& folder : owner.ownedFolders()) {
        if (folder.folderPublicId == r) {
            rFolder = folder;
        }
    }
    ASSERT_TRUE(rFolder);
    await(owner.linkFolder(*rFolder, QStringLiteral("submission"), QStringLiteral("space"), design.teamId));
    EXPECT_EQ(requestsTo(spacePath + QStringLiteral("/folders"))[0].toObject().value("body").toObject(),
              (QJsonObject{{"folderPublicId", r},
                           {"kind", "submission"},
                           {"ownershipScope", "space"},
                           {"teamId", design.teamId},
                           {"defaultRole", "submission_only"},
                           {"expiresAt", QJsonValue::Null}}));
    ASSERT_EQ(owner.openSpace()->folders.size(), 1);
    const CollaborationFolder connected = owner.openSpace()->folders[0];

    // The folder's default role lets B hand in a file but not look inside.
    const QJsonObject handedIn = upload(*b, r, "handed-in.txt");
    EXPECT_TRUE(handedIn.value("ok").toBool()) << compactText(handedIn);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("folders/R/handed-in.txt")));
    EXPECT_FALSE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());
    // C, not a member, reaches nothing.
    EXPECT_FALSE(upload(*c, r, "outsider.txt").value("ok").toBool());

    // A grant of its own lets B list it.
    await(owner.setFolderGrant(connected, memberB, QStringLiteral("view_only"), std::nullopt));
    const QJsonObject listed = b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}});
    ASSERT_TRUE(listed.value("ok").toBool()) << compactText(listed);

    // Only managers change the space.
    const std::optional<PelmarApiException> notManager = operationError(member.createTeam(QStringLiteral("Mine")));
    ASSERT_TRUE(notManager);
    EXPECT_EQ(notManager->statusCode(), 403);
    const std::optional<PelmarApiException> ownerKept =
        operationError(owner.setMemberStatus(memberOf(kOwnerEmail), QStringLiteral("blocked")));
    ASSERT_TRUE(ownerKept);
    EXPECT_EQ(ownerKept->statusCode(), 403);

    // Blocking B ends its live session and refuses the next.
    await(owner.setMemberStatus(memberB, QStringLiteral("blocked")));
    EXPECT_TRUE(sessionEnded("b", QStringLiteral("share_access_revoked")));
    EXPECT_FALSE(b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());
    await(member.refresh());
    EXPECT_TRUE(member.spaces().isEmpty());

    // C joins with an open code and a grant; blocking C's device as lost ends its reach, while a
    // device of no member is not found.
    await(third.accept(await(owner.invite(QStringLiteral("member"), std::nullopt, std::nullopt))));
    await(owner.select(owner.openSpace()->space));
    await(owner.setFolderGrant(connected, memberOf(kThirdEmail), QStringLiteral("view_only"), std::nullopt));
    ASSERT_TRUE(c->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());
    const std::optional<PelmarApiException> unknown =
        operationError(owner.blockDevice(QStringLiteral("windows-not-a-member"), std::nullopt));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->statusCode(), 404);
    await(owner.blockDevice(kDeviceC, QStringLiteral("lost on the train")));
    EXPECT_TRUE(sessionEnded("c", QStringLiteral("share_access_revoked")));
    EXPECT_FALSE(c->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", r}}).value("ok").toBool());

    QStringList actions;
    for (const CollaborationActivity& entry : await(owner.activity())) {
        actions.prepend(entry.action);
    }
    EXPECT_EQ(actions, (QStringList{"space.created", "member.invited", "member.joined", "team.created",
                                    "team.member_assigned", "folder.connected", "folder.grant_set", "member.blocked",
                                    "member.invited", "member.joined", "folder.grant_set", "device.blocked"}));

    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

}  // namespace
}  // namespace pelmar
