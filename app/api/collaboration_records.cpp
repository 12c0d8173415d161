/*
 * Parses the server's family and team space records from JSON and answers small role questions
 * about them. The detail record combines one space with its member, team and folder lists, each
 * read through the single-record parsers below. Space type has only two values throughout: the
 * name function and the role list treat every non-family type as organization.
 */
#include "api/collaboration_records.h"

#include "common/json_reader.h"

namespace pelmar {

QString collaborationSpaceTypeName(CollaborationSpaceType type) {
    return type == CollaborationSpaceType::family ? QStringLiteral("family") : QStringLiteral("organization");
}

QStringList collaborationRolesFor(CollaborationSpaceType type) {
    if (type == CollaborationSpaceType::family) {
        return {QStringLiteral("family_manager"), QStringLiteral("family_member")};
    }
    // organization_owner is absent here although canManage accepts it, so that role is recognised
    // as a manager but is not offered in this menu.
    return {QStringLiteral("organization_admin"), QStringLiteral("member"), QStringLiteral("external")};
}

CollaborationSpace CollaborationSpace::fromJson(const QJsonObject& object) {
    CollaborationSpace space;
    space.spaceId = json::requireString(object, QStringLiteral("spaceId"));
    // The comparison is against a JSON string value, so a non-string type, or "Family" with a
    // different case, also yields organization.
    space.type = object.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("family"))
                     ? CollaborationSpaceType::family
                     : CollaborationSpaceType::organization;
    space.name = json::requireString(object, QStringLiteral("name"));
    space.ownerUserId = json::requireString(object, QStringLiteral("ownerUserId"));
    space.currentUserRole = json::requireString(object, QStringLiteral("currentUserRole"));
    space.createdAt = json::requireDateTime(object, QStringLiteral("createdAt"));
    return space;
}

bool CollaborationSpace::canManage() const {
    // Exactly three roles count as managing; member, external and family_member all return false.
    return currentUserRole == QLatin1String("family_manager") ||
           currentUserRole == QLatin1String("organization_owner") ||
           currentUserRole == QLatin1String("organization_admin");
}

CollaborationTeam CollaborationTeam::fromJson(const QJsonObject& object) {
    CollaborationTeam team;
    // All four team fields are required; unlike folders, teams carry no optional expiry.
    team.teamId = json::requireString(object, QStringLiteral("teamId"));
    team.name = json::requireString(object, QStringLiteral("name"));
    team.active = json::requireBool(object, QStringLiteral("active"));
    team.createdAt = json::requireDateTime(object, QStringLiteral("createdAt"));
    return team;
}

CollaborationFolder CollaborationFolder::fromJson(const QJsonObject& object) {
    CollaborationFolder folder;
    folder.spaceFolderId = json::requireString(object, QStringLiteral("spaceFolderId"));
    folder.folderPublicId = json::requireString(object, QStringLiteral("folderPublicId"));
    folder.folderName = json::requireString(object, QStringLiteral("folderName"));
    // teamId and expiresAt are read with the optional helpers; every other folder field is read as
    // required.
    folder.teamId = json::optionalString(object, QStringLiteral("teamId"));
    folder.kind = json::requireString(object, QStringLiteral("kind"));
    folder.ownershipScope = json::requireString(object, QStringLiteral("ownershipScope"));
    folder.custodianUserId = json::requireString(object, QStringLiteral("custodianUserId"));
    folder.defaultRole = json::requireString(object, QStringLiteral("defaultRole"));
    folder.expiresAt = json::optionalDateTime(object, QStringLiteral("expiresAt"));
    folder.active = json::requireBool(object, QStringLiteral("active"));
    return folder;
}

CollaborationMember CollaborationMember::fromJson(const QJsonObject& object) {
    CollaborationMember member;
    member.memberId = json::requireString(object, QStringLiteral("memberId"));
    member.userId = json::requireString(object, QStringLiteral("userId"));
    // email and displayName may be absent; label() falls back to userId, which is required.
    member.email = json::optionalString(object, QStringLiteral("email"));
    member.displayName = json::optionalString(object, QStringLiteral("displayName"));
    member.role = json::requireString(object, QStringLiteral("role"));
    member.status = json::requireString(object, QStringLiteral("status"));
    member.joinedAt = json::requireDateTime(object, QStringLiteral("joinedAt"));
    return member;
}

QString CollaborationMember::label() const {
    // The fallbacks chain: with no displayName but an email, the email is shown, and with neither,
    // the userId. A present but empty display name still wins, because only absence falls through.
    return displayName.value_or(email.value_or(userId));
}

CollaborationActivity CollaborationActivity::fromJson(const QJsonObject& object) {
    CollaborationActivity activity;
    activity.id = json::requireString(object, QStringLiteral("id"));
    activity.action = json::requireString(object, QStringLiteral("action"));
    activity.actorUserId = json::optionalString(object, QStringLiteral("actorUserId"));
    activity.targetUserId = json::optionalString(object, QStringLiteral("targetUserId"));
    activity.createdAt = json::requireDateTime(object, QStringLiteral("createdAt"));
    return activity;
}

CollaborationSpaceDetail CollaborationSpaceDetail::fromJson(const QJsonObject& object) {
    CollaborationSpaceDetail detail;
    detail.space = CollaborationSpace::fromJson(json::requireObject(object, QStringLiteral("space")));
    // readList applies each record's fromJson to every entry of the optional list.
    detail.members = json::readList(json::optionalObjectList(object, QStringLiteral("members")),
                                    CollaborationMember::fromJson);
    detail.teams = json::readList(json::optionalObjectList(object, QStringLiteral("teams")),
                                  CollaborationTeam::fromJson);
    detail.folders = json::readList(json::optionalObjectList(object, QStringLiteral("folders")),
                                    CollaborationFolder::fromJson);
    return detail;
}

}  // namespace pelmar
