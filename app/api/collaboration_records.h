// Family and team spaces: the space, its teams, connected folders, members and activity.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/timestamp.h"

namespace pelmar {

enum class CollaborationSpaceType { family, organization };

// "family" or "organization".
QString collaborationSpaceTypeName(CollaborationSpaceType type);
// The roles a manager may hand out in a space of this type, in menu order.
QStringList collaborationRolesFor(CollaborationSpaceType type);

struct CollaborationSpace {
    QString spaceId;
    CollaborationSpaceType type = CollaborationSpaceType::organization;
    QString name;
    QString ownerUserId;
    QString currentUserRole;
    Timestamp createdAt;

    // Only the exact text "family" makes a family space; anything else, a missing key included, is a
    // team space.
    static CollaborationSpace fromJson(const QJsonObject& object);
    bool canManage() const;
};

struct CollaborationTeam {
    QString teamId;
    QString name;
    bool active = false;
    Timestamp createdAt;

    static CollaborationTeam fromJson(const QJsonObject& object);
};

struct CollaborationFolder {
    QString spaceFolderId;
    QString folderPublicId;
    QString folderName;
    std::optional<QString> teamId;
    QString kind;
    QString ownershipScope;
    QString custodianUserId;
    QString defaultRole;
    std::optional<Timestamp> expiresAt;
    bool active = false;

    static CollaborationFolder fromJson(const QJsonObject& object);
};

struct CollaborationMember {
    QString memberId;
    QString userId;
    std::optional<QString> email;
    std::optional<QString> displayName;
    QString role;
    QString status;
    Timestamp joinedAt;

    static CollaborationMember fromJson(const QJsonObject& object);
    // The display name, else the e-mail address, else the user id.
    QString label() const;
};

struct CollaborationActivity {
    QString id;
    QString action;
    std::optional<QString> actorUserId;
    std::optional<QString> targetUserId;
    Timestamp createdAt;

    static CollaborationActivity fromJson(const QJsonObject& object);
};

struct CollaborationSpaceDetail {
    CollaborationSpace space;
    QList<CollaborationMember> members;
    QList<CollaborationTeam> teams;
    QList<CollaborationFolder> folders;

    // "space" is required; "members", "teams" and "folders" may be missing or null (empty).
    static CollaborationSpaceDetail fromJson(const QJsonObject& object);
};

}  // namespace pelmar
