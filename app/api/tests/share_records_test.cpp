// Shared folders, roles and permission presets, the share centre's records, and the family and team
// space records: what each reader accepts, defaults and rejects.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api/collaboration_records.h"
#include "common/json_reader.h"
#include "api/share_records.h"
#include "api/shared_folder.h"

namespace pelmar {
namespace {

// An input that is not valid JSON gives an empty object, because `QJsonDocument::fromJson` returns
// a null document.
QJsonObject parse(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// `base` with `key` replaced by `value`, or removed when `value` is undefined. "a.b" reaches one level in.
QJsonObject with(QJsonObject base, const QString& key, const QJsonValue& value) {
    // For "permissions.canView", the outer key is "permissions" and the rest, "canView", goes
    // through the same function again, so longer paths also recurse. An outer value that is not an
    // object is replaced by an empty one.
    if (key.contains(QLatin1Char('.'))) {
        const QString outer = key.section(QLatin1Char('.'), 0, 0);
        base[outer] = with(base[outer].toObject(), key.section(QLatin1Char('.'), 1), value);
        return base;
    }
    // `kAbsent` removes the key while `QJsonValue::Null` stores null, so a test can tell a missing
    // key from a null one.
    if (value.isUndefined()) {
        base.remove(key);
    } else {
        base[key] = value;
    }
    return base;
}

const QJsonValue kAbsent = QJsonValue(QJsonValue::Undefined);

// Runs `reader` on each variant of `base`: nullptr expects a type error, "format" a format error.
template <typename Reader>
void expectRejections(const QJsonObject& base, Reader reader,
                      const QList<std::tuple<QString, QJsonValue, const char*>>& variants) {
    // The base must read without error first, so each later throw is caused by its variant alone.
    EXPECT_NO_THROW(reader(base));
    for (const auto& [key, value, kind] : variants) {
        // The value is wrapped in an array because `QJsonDocument` holds only arrays or objects.
        SCOPED_TRACE(key.toStdString() + " = " +
                     QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString());
        const QJsonObject variant = with(base, key, value);
        // Only null-or-not matters: any non-null text, not just "format", expects `FormatError`.
        if (kind == nullptr) {
            EXPECT_THROW(reader(variant), JsonTypeError);
        } else {
            EXPECT_THROW(reader(variant), FormatError);
        }
    }
}

// A shared folder with every required key. The quota is written as a double, and "maxDevices" is
// null.
const QJsonObject kFolder = parse(R"({"folderPublicId":"f1","name":"Docs","ownedByCurrentUser":false,
    "providerDeviceId":"pc","providerPlatform":"windows",
    "permissions":{"canView":true,"canDownload":true,"canEdit":false,"uploadQuotaBytes":1048576.0,
                   "allowedExtensions":["pdf"],"maxDevices":null}})");

TEST(SharedFolderTest, ReadsPermissionsWithTheirDefaults) {
    const SharedFolder folder = SharedFolder::fromJson(kFolder);
    // Missing keys take defaults: status "unknown", no device name, no print or upload right, and
    // 0 uploaded bytes.
    EXPECT_EQ(folder.providerStatus, QStringLiteral("unknown"));
    EXPECT_FALSE(folder.providerDeviceName);
    EXPECT_FALSE(folder.canPrint);
    EXPECT_FALSE(folder.canUpload);
    EXPECT_EQ(folder.uploadQuotaBytes, 1048576);
    EXPECT_EQ(folder.uploadedBytes, 0);
    EXPECT_EQ(folder.allowedExtensions, QStringList{"pdf"});
    // A null extension list reads as empty, and a missing quota as no quota. The value -7.9 is
    // truncated toward zero, to -7.
    EXPECT_TRUE(SharedFolder::fromJson(with(kFolder, "permissions.allowedExtensions", QJsonValue::Null))
                    .allowedExtensions.isEmpty());
    EXPECT_FALSE(
        SharedFolder::fromJson(with(kFolder, "permissions.uploadQuotaBytes", kAbsent)).uploadQuotaBytes);
    EXPECT_EQ(SharedFolder::fromJson(with(kFolder, "permissions.uploadedBytes", -7.9)).uploadedBytes, -7);

    // Required keys may not be missing or of another type. A null "ownedByCurrentUser" is refused
    // like any other wrong type, and a mixed extension list fails as a whole.
    expectRejections(kFolder, SharedFolder::fromJson,
                     {{"permissions", kAbsent, nullptr},
                      {"permissions", "all", nullptr},
                      {"permissions.canView", kAbsent, nullptr},
                      {"permissions.canEdit", "true", nullptr},
                      {"permissions.allowedExtensions", QJsonArray{"pdf", 3}, nullptr},
                      {"permissions.maxDevices", "5", nullptr},
                      {"providerPlatform", 5, nullptr},
                      {"ownedByCurrentUser", QJsonValue::Null, nullptr},
                      {"name", kAbsent, nullptr}});
}

TEST(ShareRoleTest, WireNamesPresetsAndConsistentPermissionSwitches) {
    for (ShareRole role : {ShareRole::viewOnly, ShareRole::submissionOnly, ShareRole::upload, ShareRole::edit,
                           ShareRole::admin}) {
        // Each role survives the trip to its wire name and back.
        EXPECT_EQ(shareRoleFromWire(shareRoleWireName(role)), role);
    }
    // An unknown wire name, such as "owner", or an empty one falls back to the least right,
    // viewOnly.
    EXPECT_EQ(shareRoleFromWire(QStringLiteral("owner")), ShareRole::viewOnly);
    EXPECT_EQ(shareRoleFromWire(QString()), ShareRole::viewOnly);

    // Collects the granted keys in the map's own order, so a comparison also checks that order.
    const auto granted = [](const SharePermissionMap& map) {
        QStringList keys;
        for (const auto& [key, value] : map) {
            if (value) {
                keys.append(key);
            }
        }
        return keys;
    };
    // submissionOnly grants exactly two switches: upload, and viewing one's own uploads.
    EXPECT_EQ(granted(sharePermissionsFor(ShareRole::submissionOnly)),
              (QStringList{"canUpload", "canViewOwnUploads"}));
    EXPECT_FALSE(*sharePermission(sharePermissionsFor(ShareRole::edit), "canDelete"));
    // Admin grants every key, listed in the order of `sharePermissionKeys`.
    EXPECT_EQ(granted(sharePermissionsFor(ShareRole::admin)), sharePermissionKeys());

    SharePermissionMap admin = sharePermissionsFor(ShareRole::admin);
    // Clearing canView also clears four other switches, leaving only these five of the ten.
    setSharePermission(admin, "canView", false);
    EXPECT_EQ(granted(admin), (QStringList{"canDownload", "canPrint", "canUpload", "canViewOwnUploads",
                                           "canEditOwnUploads"}));

    SharePermissionMap viewOnly = sharePermissionsFor(ShareRole::viewOnly);
    // Granting canDelete also grants canEdit; clearing canEdit takes canDelete away again.
    setSharePermission(viewOnly, "canDelete", true);
    EXPECT_EQ(granted(viewOnly), (QStringList{"canView", "canDownload", "canPrint", "canEdit", "canDelete"}));
    setSharePermission(viewOnly, "canEdit", false);
    EXPECT_EQ(granted(viewOnly), (QStringList{"canView", "canDownload", "canPrint"}));

    SharePermissionMap own = sharePermissionsFor(ShareRole::viewOnly);
    // canEditOwnUploads needs canViewOwnUploads: setting the first sets the second, and clearing
    // the second clears the first.
    setSharePermission(own, "canEditOwnUploads", true);
    EXPECT_TRUE(*sharePermission(own, "canViewOwnUploads"));
    setSharePermission(own, "canViewOwnUploads", false);
    EXPECT_FALSE(*sharePermission(own, "canEditOwnUploads"));
    EXPECT_EQ(own.size(), 10);  // keys keep their places
    EXPECT_EQ(own.first().first, QStringLiteral("canView"));
}

// A stored invitation with a fractional use count and no expiry.
const QJsonObject kInvitation = parse(R"({"id":"i1","folderPublicId":"f1","role":"upload","active":true,
    "useCount":2.9,"createdAt":"2026-01-01T00:00:00Z","passwordRequired":false,"allowedExtensions":[],
    "allowReshare":false,"maxUsers":null,"code":"VORA-AB12-CD34"})");

TEST(ShareRecordsTest, InvitationsAndCreationReplies) {
    const ShareInvitation invitation = ShareInvitation::fromJson(kInvitation);
    // The count of 2.9 is cut to 2, and a missing expiry or limit reads as absent.
    EXPECT_EQ(invitation.useCount, 2);
    EXPECT_EQ(invitation.role, ShareRole::upload);
    EXPECT_FALSE(invitation.expiresAt);
    EXPECT_FALSE(invitation.maxUses);
    // An unknown role falls back to viewOnly here too.
    EXPECT_EQ(ShareInvitation::fromJson(with(kInvitation, "role", "owner")).role, ShareRole::viewOnly);
    // An expiry of the wrong type is a type error, but a string that is not a date is a format
    // error. A null extension list is refused here, unlike in a shared folder.
    expectRejections(kInvitation, ShareInvitation::fromJson,
                     {{"expiresAt", 5, nullptr},
                      {"expiresAt", "later", "format"},
                      {"passwordRequired", kAbsent, nullptr},
                      {"allowedExtensions", QJsonValue::Null, nullptr},
                      {"maxUsers", "3", nullptr},
                      {"createdAt", kAbsent, nullptr},
                      {"useCount", "2", nullptr}});

    // A creation reply with a code and a QR payload but no link, so `link` is absent.
    const QJsonObject reply{{"invitation", kInvitation}, {"code", "VORA-AB12-CD34"}, {"qrPayload", "qr"}};
    const CreatedShareInvitation created = CreatedShareInvitation::fromJson(reply);
    EXPECT_EQ(created.code, QStringLiteral("VORA-AB12-CD34"));
    EXPECT_FALSE(created.link);
    // An error inside the nested invitation fails the whole reply.
    expectRejections(reply, CreatedShareInvitation::fromJson,
                     {{"qrPayload", kAbsent, nullptr},
                      {"invitation.createdAt", kAbsent, nullptr},
                      {"invitation", kAbsent, nullptr}});

    // A stored invitation shows its QR payload, else its link, else its code.
    ShareInvitation stored = invitation;
    // With a code and no link, the QR payload is the code itself.
    EXPECT_EQ(CreatedShareInvitation::fromInvitation(stored)->qrPayload, QStringLiteral("VORA-AB12-CD34"));
    stored.link = QStringLiteral("https://x.test/share/VORA-AB12-CD34");
    EXPECT_EQ(CreatedShareInvitation::fromInvitation(stored)->qrPayload, *stored.link);
    stored.code.reset();
    // Without a code there is no result, even though a link is set.
    EXPECT_FALSE(CreatedShareInvitation::fromInvitation(stored));
}

TEST(ShareRecordsTest, MembersActivityAndBrowserTransfers) {
    const QJsonObject member = parse(R"({"userId":"u1","role":"edit","joinedAt":"2026-01-01T00:00:00Z"})");
    // A missing email reads as absent, while "joinedAt" and "role" are required.
    EXPECT_FALSE(ShareMember::fromJson(member).email);
    expectRejections(member, ShareMember::fromJson,
                     {{"joinedAt", kAbsent, nullptr}, {"role", kAbsent, nullptr}});

    const QJsonObject activity =
        parse(R"({"id":"a1","action":"member.joined","createdAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(ShareActivity::fromJson(activity).action, QStringLiteral("member.joined"));
    // An id is required, and a "createdAt" that is not a date is a format error.
    expectRejections(activity, ShareActivity::fromJson,
                     {{"id", kAbsent, nullptr}, {"createdAt", "x", "format"}});

    const QJsonObject transfer = parse(R"({"id":"t1","direction":"UPLOAD","fileSize":10.5,"succeeded":true,
        "connectionMethod":"turn","createdAt":"2026-01-01T00:00:00Z","failureCode":null})");
    const WebShareTransfer read = WebShareTransfer::fromJson(transfer);
    // The direction is compared case by case, so "UPLOAD" is not an upload while "upload" is. A
    // size of 10.5 is cut to 10.
    EXPECT_FALSE(read.isUpload());
    EXPECT_EQ(read.fileSize, 10);
    EXPECT_TRUE(WebShareTransfer::fromJson(with(transfer, "direction", "upload")).isUpload());
    expectRejections(transfer, WebShareTransfer::fromJson,
                     {{"failureCode", 3, nullptr}, {"fileSize", kAbsent, nullptr}, {"id", kAbsent, nullptr}});
}

// A family space whose user is its family manager.
const QJsonObject kSpace = parse(
    R"({"spaceId":"s1","type":"family","name":"Home","ownerUserId":"u1","currentUserRole":"family_manager",
    "createdAt":"2026-01-01T00:00:00Z"})");

TEST(CollaborationRecordsTest, SpacesTypesAndManagement) {
    const CollaborationSpace family = CollaborationSpace::fromJson(kSpace);
    EXPECT_EQ(family.type, CollaborationSpaceType::family);
    // A family manager may manage the space.
    EXPECT_TRUE(family.canManage());
    // Any type other than exactly "family", including "Family", a number or a missing key, reads
    // as organization.
    for (const QJsonValue& type : {QJsonValue("Family"), QJsonValue(3), kAbsent}) {
        EXPECT_EQ(CollaborationSpace::fromJson(with(kSpace, "type", type)).type,
                  CollaborationSpaceType::organization);
    }
    // None of these roles may manage, not even team_admin.
    for (const char* role : {"member", "external", "family_member", "team_admin"}) {
        EXPECT_FALSE(CollaborationSpace::fromJson(with(kSpace, "currentUserRole", role)).canManage()) << role;
    }
    for (const char* role : {"organization_owner", "organization_admin"}) {
        EXPECT_TRUE(CollaborationSpace::fromJson(with(kSpace, "currentUserRole", role)).canManage()) << role;
    }
    // An organization offers these three roles, in this order.
    EXPECT_EQ(collaborationRolesFor(CollaborationSpaceType::organization),
              (QStringList{"organization_admin", "member", "external"}));
    expectRejections(kSpace, CollaborationSpace::fromJson,
                     {{"createdAt", kAbsent, nullptr}, {"name", 1, nullptr}});
}

// A detail with one member, one folder, and teams set to null.
TEST(CollaborationRecordsTest, DetailReadsEveryListAndFailsAsAWhole) {
    const QJsonObject folder = parse(R"({"spaceFolderId":"sf","folderPublicId":"f","folderName":"Photos",
        "kind":"family_photos","ownershipScope":"space","custodianUserId":"u1","defaultRole":"edit","active":true})");
    const QJsonObject team =
        parse(R"({"teamId":"t","name":"Ops","active":true,"createdAt":"2026-01-01T00:00:00Z"})");
    const QJsonObject member = parse(R"({"memberId":"m","userId":"u2","email":null,"role":"family_member",
        "status":"active","joinedAt":"2026-01-01T00:00:00Z"})");
    const QJsonObject detail{{"space", kSpace},
                             {"members", QJsonArray{member}},
                             {"teams", QJsonValue::Null},
                             {"folders", QJsonArray{folder}}};

    const CollaborationSpaceDetail read = CollaborationSpaceDetail::fromJson(detail);
    // Null teams read as an empty list. The member's label falls back to its user id because the
    // email is null.
    EXPECT_TRUE(read.teams.isEmpty());
    ASSERT_EQ(read.members.size(), 1);
    EXPECT_EQ(read.members[0].label(), QStringLiteral("u2"));
    ASSERT_EQ(read.folders.size(), 1);
    EXPECT_FALSE(read.folders[0].expiresAt);
    EXPECT_FALSE(read.folders[0].teamId);

    // An empty expiry string is a format error, while a null expiry reads as none. The "active"
    // key may be neither missing nor null.
    expectRejections(
        folder, CollaborationFolder::fromJson,
        {{"expiresAt", "", "format"}, {"active", kAbsent, nullptr}, {"active", QJsonValue::Null, nullptr}});
    EXPECT_FALSE(CollaborationFolder::fromJson(with(folder, "expiresAt", QJsonValue::Null)).expiresAt);
    expectRejections(team, CollaborationTeam::fromJson,
                     {{"active", kAbsent, nullptr}, {"createdAt", kAbsent, nullptr}});
    // One bad entry in any list, such as a team without "createdAt", fails the whole detail.
    expectRejections(detail, CollaborationSpaceDetail::fromJson,
                     {{"space", kAbsent, nullptr},
                      {"teams", QJsonArray{with(team, "createdAt", kAbsent)}, nullptr},
                      {"members", QJsonArray{5}, nullptr}});

    const QJsonObject activity =
        parse(R"({"id":"a","action":"folder.linked","actorUserId":null,"createdAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(CollaborationActivity::fromJson(activity).action, QStringLiteral("folder.linked"));
    // The "targetUserId" key may be left out, but a number there is refused.
    expectRejections(activity, CollaborationActivity::fromJson, {{"targetUserId", 1, nullptr}});
}

}  // namespace
}  // namespace pelmar
