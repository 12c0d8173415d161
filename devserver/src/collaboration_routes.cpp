// The family and team spaces of the stand-in server: spaces with their members, teams, invitation
// codes, connected shared folders, per-member folder grants, blocked devices and activity log.
//
// The server is the authority on who reaches a connected folder: an active member of the space
// reaches it with the folder's default role, or with the member's own grant until that expires. A
// member that is blocked, removed or leaves, and a device that a manager blocks, loses that reach at
// once: its live connections to the space's folders end and new connection requests are refused.
#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QUuid>

#include "account_server.h"
#include "password_hasher.h"
#include "route_context.h"
#include "signaling_router.h"
#include "sqlite_db.h"

namespace pelmar::devserver {
namespace {

// Serves the HTTP routes for family and organization spaces and answers, for the sharing code,
// which connected folders an account reaches and with what rights. Each handler checks the
// caller's active membership or manager role, validates the JSON body, writes one or more rows and
// then appends a collab_activity entry. collaborationRights, deviceBlockedFromFolder and
// addCollaborationFolders read the same tables to decide reach at connection and listing time.
// Status changes, leaving, grant changes and device blocks also end the affected live signaling
// connections, so decisions take effect before the next connection request.
constexpr int kCodeGroupLength = 4;

// Every *_ms column holds this value: milliseconds since the Unix epoch, compared directly against
// expiry columns.
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Renders a stored millisecond instant as an ISO-8601 UTC string with milliseconds for the JSON
// responses.
QString isoUtc(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Maps an absent optional to JSON null rather than omitting the key, so clients always see every
// field.
QJsonValue optionalString(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalTime(const std::optional<qint64>& ms) {
    return ms ? QJsonValue(isoUtc(*ms)) : QJsonValue(QJsonValue::Null);
}

// Random UUID text without braces, used as the primary key of spaces, members, teams, folder
// links, device blocks and activity rows.
QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Only these three member roles pass requireSpaceManager; every other role is a plain member.
const QStringList kManagerRoles = {"family_manager", "organization_owner", "organization_admin"};
// The statuses a manager may set; anything other than "active" ends the member's connections and
// removes their reach.
const QStringList kMemberStatuses = {"active", "blocked", "removed"};
// Team roles are validated but read by no access decision here.
const QStringList kTeamRoles = {"team_admin", "member", "external"};
// The order is a strength ranking: collaborationRights compares positions, so view_only (0) is
// weakest and admin (4) strongest. Inserting a role changes every comparison.
const QStringList kShareRoles = {"view_only", "submission_only", "upload", "edit", "admin"};
// Accepted ownership scopes of a connected folder; stored and listed only.
const QStringList kOwnershipScopes = {"space", "member"};

// The roles a manager may hand out, by space type; the owner's own role is never among them.
QStringList grantableRoles(const QString& type) {
    return type == QLatin1String("family") ? QStringList{"family_manager", "family_member"}
                                           : QStringList{"organization_admin", "member", "external"};
}

// Family spaces take personal, common and family_photos folders; every other space type takes team
// and submission folders.
QStringList folderKinds(const QString& type) {
    return type == QLatin1String("family") ? QStringList{"personal", "common", "family_photos"}
                                           : QStringList{"team", "submission"};
}

// Returns the value unchanged so callers can validate inline. Example: oneOf("x", {"family",
// "organization"}, "type") fails with 400 and the message "type" must be one of family,
// organization.
QString oneOf(const QString& value, const QStringList& allowed, const char* key) {
    if (!allowed.contains(value)) {
        fail(400, "invalid_request",
             QStringLiteral("\"%1\" must be one of %2.").arg(QLatin1String(key), allowed.join(u", ")));
    }
    return value;
}

// An optional ISO-8601 instant of the body: absent or null for none.
std::optional<qint64> optionalInstant(const QJsonObject& body, const char* key) {
    // Absent and explicit null both mean no instant; the callers treat that as no expiry.
    const QJsonValue value = body.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    // A non-string value such as a number is turned into an invalid QDateTime, so it fails the
    // same way as a malformed string.
    const QDateTime parsed = value.isString() ? QDateTime::fromString(value.toString(), Qt::ISODateWithMs)
                                              : QDateTime();
    if (!parsed.isValid()) {
        fail(400, "invalid_request",
             QStringLiteral("\"%1\" must be null or an ISO-8601 date-time.").arg(QLatin1String(key)));
    }
    return parsed.toMSecsSinceEpoch();
}

}  // namespace

void AccountServer::addCollaborationRoutes() {
    // Creates all collaboration tables if they are missing, so restarts keep data. Deleting an
    // account or space cascades to its members, teams, invitations, folder links, blocks and
    // activity. Deleting a folder link cascades to its grants. UNIQUE (space_id, account_id) keeps
    // one member row per account per space, whatever its status. A NULL expires_at_ms means no
    // expiry.
    m_db->exec(R"sql(
        CREATE TABLE IF NOT EXISTS collab_spaces (
            id TEXT PRIMARY KEY,
            type TEXT NOT NULL,
            name TEXT NOT NULL,
            owner_account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS collab_members (
            id TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            status TEXT NOT NULL,
            joined_at_ms INTEGER NOT NULL,
            UNIQUE (space_id, account_id));
        CREATE TABLE IF NOT EXISTS collab_teams (
            id TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            name TEXT NOT NULL,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS collab_team_members (
            team_id TEXT NOT NULL REFERENCES collab_teams(id) ON DELETE CASCADE,
            account_id TEXT NOT NULL,
            role TEXT NOT NULL,
            PRIMARY KEY (team_id, account_id));
        CREATE TABLE IF NOT EXISTS collab_invitations (
            code TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            invited_email TEXT,
            expires_at_ms INTEGER,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS collab_folders (
            id TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            folder_public_id TEXT NOT NULL REFERENCES shared_folders(folder_public_id) ON DELETE CASCADE,
            team_id TEXT,
            kind TEXT NOT NULL,
            ownership_scope TEXT NOT NULL,
            custodian_account_id TEXT NOT NULL,
            default_role TEXT NOT NULL,
            expires_at_ms INTEGER,
            created_at_ms INTEGER NOT NULL,
            UNIQUE (space_id, folder_public_id));
        CREATE TABLE IF NOT EXISTS collab_grants (
            space_folder_id TEXT NOT NULL REFERENCES collab_folders(id) ON DELETE CASCADE,
            account_id TEXT NOT NULL,
            role TEXT NOT NULL,
            expires_at_ms INTEGER,
            PRIMARY KEY (space_folder_id, account_id));
        CREATE TABLE IF NOT EXISTS collab_device_blocks (
            id TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            device_public_id TEXT NOT NULL,
            reason TEXT,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS collab_activity (
            id TEXT PRIMARY KEY,
            space_id TEXT NOT NULL REFERENCES collab_spaces(id) ON DELETE CASCADE,
            action TEXT NOT NULL,
            actor_account_id TEXT,
            target_account_id TEXT,
            created_at_ms INTEGER NOT NULL);
    )sql");
    // Every collaboration route is registered through this with the same flag value. Each "*"
    // segment becomes the next entry of context.params, in order.
    const auto add = [this](const char* method, const char* pattern,
                            HttpResponse (AccountServer::*handler)(Context&)) {
        addRoute(method, pattern, true, handler);
    };
    add("GET", "/collaboration/spaces", &AccountServer::listCollaborationSpaces);
    add("POST", "/collaboration/spaces", &AccountServer::createCollaborationSpace);
    add("GET", "/collaboration/spaces/*", &AccountServer::collaborationSpaceDetail);
    add("GET", "/collaboration/spaces/*/activity", &AccountServer::collaborationActivity);
    add("POST", "/collaboration/invitations/accept", &AccountServer::acceptCollaborationInvitation);
    add("POST", "/collaboration/spaces/*/invitations", &AccountServer::createCollaborationInvitation);
    add("POST", "/collaboration/spaces/*/teams", &AccountServer::createCollaborationTeam);
    add("PUT", "/collaboration/spaces/*/teams/*/members/*", &AccountServer::assignCollaborationTeamMember);
    add("PATCH", "/collaboration/spaces/*/members/*", &AccountServer::updateCollaborationMember);
    add("POST", "/collaboration/spaces/*/folders", &AccountServer::linkCollaborationFolder);
    add("PUT", "/collaboration/spaces/*/folders/*/grants/*", &AccountServer::setCollaborationFolderGrant);
    add("POST", "/collaboration/spaces/*/device-blocks", &AccountServer::blockCollaborationDevice);
    add("DELETE", "/collaboration/spaces/*/membership", &AccountServer::leaveCollaborationSpace);
}

// ---------------------------------------------------------------- access

AccountServer::SpaceMembership AccountServer::requireSpaceMember(const QString& spaceId,
                                                                 const QString& accountId) {
    // Only an active member row matches, so a missing space, a non-member and a blocked or removed
    // member all get the same 404.
    auto row = m_db->prepare(
        "SELECT s.type, s.owner_account_id, m.role FROM collab_spaces s JOIN collab_members m "
        "ON m.space_id = s.id WHERE s.id = ?1 AND m.account_id = ?2 AND m.status = 'active'");
    row.bind(1, spaceId).bind(2, accountId);
    // From here on the caller is known to be an active member; the row yields the space type,
    // owner and caller role.
    if (!row.step()) {
        fail(404, "collaboration_space_not_found", QStringLiteral("No such space."));
    }
    return SpaceMembership{row.text(0), row.text(1), row.text(2)};
}

// Checks a target account, not the caller, so grants and team seats go only to active members.
void AccountServer::requireActiveMember(const QString& spaceId, const QString& accountId) {
    auto member = m_db->prepare(
        "SELECT 1 FROM collab_members WHERE space_id = ?1 AND account_id = ?2 AND status = 'active'");
    member.bind(1, spaceId).bind(2, accountId);
    if (!member.step()) {
        fail(404, "collaboration_member_not_found", QStringLiteral("No such active member of this space."));
    }
}

// Matches on both id and space, so a team id from another space is rejected as not found.
void AccountServer::requireTeam(const QString& spaceId, const QString& teamId) {
    auto team = m_db->prepare("SELECT 1 FROM collab_teams WHERE id = ?1 AND space_id = ?2");
    team.bind(1, teamId).bind(2, spaceId);
    if (!team.step()) {
        fail(404, "collaboration_team_not_found", QStringLiteral("No such team in this space."));
    }
}

AccountServer::SpaceMembership AccountServer::requireSpaceManager(const QString& spaceId,
                                                                  const QString& accountId) {
    // A non-member gets 404 from requireSpaceMember before the role check; a member without a
    // manager role gets 403.
    SpaceMembership membership = requireSpaceMember(spaceId, accountId);
    if (!kManagerRoles.contains(membership.role)) {
        fail(403, "forbidden", QStringLiteral("Only a manager of the space may do this."));
    }
    return membership;
}

std::optional<QJsonObject> AccountServer::collaborationRights(const QString& accountId,
                                                              const QString& folderPublicId) {
    // The strongest role among the spaces that connect the folder and hold the account as an active
    // member: its unexpired grant there, else the folder's default role.
    auto rows = m_db->prepare(
        "SELECT f.default_role, g.role, g.expires_at_ms FROM collab_folders f "
        "JOIN collab_members m ON m.space_id = f.space_id AND m.account_id = ?2 AND m.status = 'active' "
        "LEFT JOIN collab_grants g ON g.space_folder_id = f.id AND g.account_id = ?2 "
        "WHERE f.folder_public_id = ?1 AND (f.expires_at_ms IS NULL OR f.expires_at_ms > ?3)");
    // One row per space that connects the folder, holds the account as active member and has not
    // let the folder link expire; the LEFT JOIN leaves grant columns null when no grant exists.
    rows.bind(1, folderPublicId).bind(2, accountId).bind(3, nowMs());
    std::optional<QString> strongest;
    while (rows.step()) {
        const std::optional<QString> grant = rows.optionalText(1);
        const std::optional<qint64> grantExpiry = rows.optionalInteger(2);
        // An unexpired grant replaces the default role; an expired or missing grant falls back to
        // the default. Example: space A has default view_only with no grant, space B has an edit
        // grant expiring in the future; the loop keeps edit.
        const QString role = grant && (!grantExpiry || *grantExpiry > nowMs()) ? *grant : rows.text(0);
        // A role missing from kShareRoles has index -1 and so loses to any listed role.
        if (!strongest || kShareRoles.indexOf(role) > kShareRoles.indexOf(*strongest)) {
            strongest = role;
        }
    }
    // No qualifying row means the account reaches the folder through no space; the caller gets no
    // rights at all.
    if (!strongest) {
        return std::nullopt;
    }
    return shareRoleRights(*strongest);
}

bool AccountServer::deviceBlockedFromFolder(const QString& devicePublicId, const QString& folderPublicId) {
    // A block in any space that connects the folder counts, even if the device could reach the
    // folder through another space. Blocks carry no expiry and are never lifted by these routes.
    auto blocked = m_db->prepare(
        "SELECT 1 FROM collab_device_blocks b JOIN collab_folders f ON f.space_id = b.space_id "
        "WHERE b.device_public_id = ?1 AND f.folder_public_id = ?2");
    blocked.bind(1, devicePublicId).bind(2, folderPublicId);
    // True as soon as one matching row exists.
    return blocked.step();
}

void AccountServer::addCollaborationFolders(const QString& accountId, QJsonArray& folders) {
    // Folders already in the list are kept as given and never duplicated by space reach.
    QSet<QString> listed;
    for (const QJsonValue& folder : std::as_const(folders)) {
        listed.insert(folder.toObject().value(QStringLiteral("folderPublicId")).toString());
    }
    // DISTINCT collapses a folder connected through several spaces into one row; rows follow the
    // order of folder connection.
    auto rows = m_db->prepare(
        "SELECT DISTINCT f.folder_public_id, s.name, s.provider_device_id, d.display_name FROM collab_folders f "
        "JOIN collab_members m ON m.space_id = f.space_id AND m.account_id = ?1 AND m.status = 'active' "
        "JOIN shared_folders s ON s.folder_public_id = f.folder_public_id "
        "LEFT JOIN devices d ON d.device_public_id = s.provider_device_id ORDER BY f.created_at_ms, f.rowid");
    rows.bind(1, accountId);
    while (rows.step()) {
        const QString id = rows.text(0);
        // Rights are computed across all of the account's spaces, so an expired link in one space
        // does not hide a folder reached through another.
        const std::optional<QJsonObject> rights = collaborationRights(accountId, id);
        // Skips folders already listed and folders whose every link has expired.
        if (listed.contains(id) || !rights) {
            continue;
        }
        listed.insert(id);
        // A folder with a provider device is reported as published; without one, both provider
        // fields are null.
        const std::optional<QString> provider = rows.optionalText(2);
        folders.append(QJsonObject{{"folderPublicId", id},
                                   {"name", rows.text(1)},
                                   {"ownedByCurrentUser", false},
                                   {"providerDeviceId", optionalString(provider)},
                                   {"providerDeviceName", optionalString(rows.optionalText(3))},
                                   {"providerStatus", provider ? "published" : "unpublished"},
                                   {"permissions", *rights}});
    }
}

void AccountServer::endSpaceConnections(const QString& spaceId, const QString& accountId,
                                        const std::optional<QString>& devicePublicId, const QString& type) {
    // Gathers the folder ids of all folders connected to the space; connections to other folders
    // are left alone.
    auto rows = m_db->prepare("SELECT folder_public_id FROM collab_folders WHERE space_id = ?1");
    rows.bind(1, spaceId);
    QSet<QString> spaceFolders;
    while (rows.step()) {
        spaceFolders.insert(rows.text(0));
    }
    // Connections are gathered first and ended in a second pass, so endConnection is never called
    // during the walk over connections().
    QList<std::pair<QString, QString>> ended;
    for (const SignalingConnection& connection : m_signaling->connections()) {
        if (!connection.folderPublicId || !spaceFolders.contains(*connection.folderPublicId)) {
            continue;
        }
        // With a device id only that device's connections end; without one every connection from
        // any device of the account ends. Connections with no folder are skipped above.
        const bool matches = devicePublicId ? connection.fromDeviceId == *devicePublicId
                                            : accountOfDevice(connection.fromDeviceId) == accountId;
        if (matches) {
            ended.append({connection.connectionId, *connection.folderPublicId});
        }
    }
    // The type string tells the client why its connection ended.
    for (const auto& [connectionId, folder] : std::as_const(ended)) {
        m_signaling->endConnection(connectionId, QJsonObject{{"type", type}, {"folderPublicId", folder}});
    }
}

void AccountServer::addCollaborationActivity(const QString& spaceId, const QString& action,
                                             const QString& actorAccountId,
                                             const std::optional<QString>& targetAccountId) {
    // The actor is always set; the target is null for space, team, folder and invitation events.
    m_db->prepare(
            "INSERT INTO collab_activity (id, space_id, action, actor_account_id, target_account_id, "
            "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, newId())
        .bind(2, spaceId)
        .bind(3, action)
        .bind(4, actorAccountId)
        .bind(5, targetAccountId)
        .bind(6, nowMs())
        .run();
}

QJsonObject AccountServer::collaborationSpaceJson(const QString& spaceId, const QString& accountId) {
    // Joins the given account's member row without filtering its status; an account with no member
    // row gets 404.
    auto row = m_db->prepare(
        "SELECT s.id, s.type, s.name, s.owner_account_id, m.role, s.created_at_ms FROM collab_spaces s "
        "JOIN collab_members m ON m.space_id = s.id AND m.account_id = ?2 WHERE s.id = ?1");
    row.bind(1, spaceId).bind(2, accountId);
    if (!row.step()) {
        fail(404, "collaboration_space_not_found", QStringLiteral("No such space."));
    }
    // currentUserRole is the role stored on that account's member row.
    return QJsonObject{{"spaceId", row.text(0)},          {"type", row.text(1)},
                       {"name", row.text(2)},             {"ownerUserId", row.text(3)},
                       {"currentUserRole", row.text(4)},  {"createdAt", isoUtc(row.integer(5))}};
}

QJsonArray AccountServer::collaborationFoldersJson(const QString& spaceId) {
    QJsonArray folders;
    // Expired links are still listed; "active" reports whether the expiry has passed. Ties in
    // creation time fall back to insertion order.
    auto folderRows = m_db->prepare(
        "SELECT f.id, f.folder_public_id, s.name, f.team_id, f.kind, f.ownership_scope, "
        "f.custodian_account_id, f.default_role, f.expires_at_ms FROM collab_folders f "
        "JOIN shared_folders s ON s.folder_public_id = f.folder_public_id WHERE f.space_id = ?1 "
        "ORDER BY f.created_at_ms, f.rowid");
    folderRows.bind(1, spaceId);
    while (folderRows.step()) {
        const std::optional<qint64> expires = folderRows.optionalInteger(8);
        folders.append(QJsonObject{{"spaceFolderId", folderRows.text(0)},
                                   {"folderPublicId", folderRows.text(1)},
                                   {"folderName", folderRows.text(2)},
                                   {"teamId", optionalString(folderRows.optionalText(3))},
                                   {"kind", folderRows.text(4)},
                                   {"ownershipScope", folderRows.text(5)},
                                   {"custodianUserId", folderRows.text(6)},
                                   {"defaultRole", folderRows.text(7)},
                                   {"expiresAt", optionalTime(expires)},
                                   {"active", !expires || *expires > nowMs()}});
    }
    return folders;
}

// ---------------------------------------------------------------- spaces

HttpResponse AccountServer::listCollaborationSpaces(Context& context) {
    // Only active memberships are listed, oldest join first; a rejoin resets joined_at_ms and
    // moves the space later.
    auto rows = m_db->prepare(
        "SELECT space_id FROM collab_members WHERE account_id = ?1 AND status = 'active' "
        "ORDER BY joined_at_ms, rowid");
    rows.bind(1, context.accountId);
    QJsonArray spaces;
    while (rows.step()) {
        spaces.append(collaborationSpaceJson(rows.text(0), context.accountId));
    }
    return jsonResponse(200, QJsonObject{{"spaces", spaces}});
}

HttpResponse AccountServer::createCollaborationSpace(Context& context) {
    // The type decides the creator's role, the grantable roles and the folder kinds for the life
    // of the space.
    const QString type = oneOf(context.text("type"), {"family", "organization"}, "type");
    const QString name = context.text("name").trimmed();
    if (name.isEmpty()) {
        fail(400, "invalid_request", QStringLiteral("A space needs a name."));
    }
    // The space row and the owner's member row share the same creation time.
    const QString id = newId();
    const qint64 now = nowMs();
    m_db->prepare(
            "INSERT INTO collab_spaces (id, type, name, owner_account_id, created_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, type)
        .bind(3, name)
        .bind(4, context.accountId)
        .bind(5, now)
        .run();
    // The creator becomes the first active member. organization_owner is not grantable through any
    // route here, so in an organization space only the owner holds it; family_manager is
    // grantable, so family owners are recognised by owner_account_id instead.
    m_db->prepare(
            "INSERT INTO collab_members (id, space_id, account_id, role, status, joined_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, 'active', ?5)")
        .bind(1, newId())
        .bind(2, id)
        .bind(3, context.accountId)
        .bind(4, type == QLatin1String("family") ? QStringLiteral("family_manager")
                                                 : QStringLiteral("organization_owner"))
        .bind(5, now)
        .run();
    // Space creation has no target account.
    addCollaborationActivity(id, QStringLiteral("space.created"), context.accountId, std::nullopt);
    return jsonResponse(200, QJsonObject{{"space", collaborationSpaceJson(id, context.accountId)}});
}

HttpResponse AccountServer::collaborationSpaceDetail(Context& context) {
    const QString spaceId = context.params[0];
    // Any active member may read the detail; the member list below includes blocked and removed
    // members with their status.
    requireSpaceMember(spaceId, context.accountId);
    QJsonArray members;
    // Members are joined to accounts for email and display name, listed by join time.
    auto memberRows = m_db->prepare(
        "SELECT m.id, m.account_id, a.email, a.display_name, m.role, m.status, m.joined_at_ms "
        "FROM collab_members m JOIN accounts a ON a.id = m.account_id WHERE m.space_id = ?1 "
        "ORDER BY m.joined_at_ms, m.rowid");
    memberRows.bind(1, spaceId);
    while (memberRows.step()) {
        members.append(QJsonObject{{"memberId", memberRows.text(0)},
                                   {"userId", memberRows.text(1)},
                                   {"email", memberRows.text(2)},
                                   {"displayName", optionalString(memberRows.optionalText(3))},
                                   {"role", memberRows.text(4)},
                                   {"status", memberRows.text(5)},
                                   {"joinedAt", isoUtc(memberRows.integer(6))}});
    }
    QJsonArray teams;
    // Every team is reported as active; teams have no deactivation here.
    auto teamRows = m_db->prepare(
        "SELECT id, name, created_at_ms FROM collab_teams WHERE space_id = ?1 ORDER BY created_at_ms, rowid");
    teamRows.bind(1, spaceId);
    while (teamRows.step()) {
        teams.append(QJsonObject{{"teamId", teamRows.text(0)},
                                 {"name", teamRows.text(1)},
                                 {"active", true},
                                 {"createdAt", isoUtc(teamRows.integer(2))}});
    }
    return jsonResponse(200, QJsonObject{{"space", collaborationSpaceJson(spaceId, context.accountId)},
                                         {"members", members},
                                         {"teams", teams},
                                         {"folders", collaborationFoldersJson(spaceId)}});
}

HttpResponse AccountServer::collaborationActivity(Context& context) {
    const QString spaceId = context.params[0];
    requireSpaceMember(spaceId, context.accountId);
    // Newest first, with insertion order breaking ties in the same millisecond.
    auto rows = m_db->prepare(
        "SELECT id, action, actor_account_id, target_account_id, created_at_ms FROM collab_activity "
        "WHERE space_id = ?1 ORDER BY created_at_ms DESC, rowid DESC");
    rows.bind(1, spaceId);
    QJsonArray activity;
    while (rows.step()) {
        activity.append(QJsonObject{{"id", rows.text(0)},
                                    {"action", rows.text(1)},
                                    {"actorUserId", optionalString(rows.optionalText(2))},
                                    {"targetUserId", optionalString(rows.optionalText(3))},
                                    {"createdAt", isoUtc(rows.integer(4))}});
    }
    return jsonResponse(200, QJsonObject{{"activity", activity}});
}

// ---------------------------------------------------------------- invitations and members

HttpResponse AccountServer::createCollaborationInvitation(Context& context) {
    const QString spaceId = context.params[0];
    // Only managers may invite; the caller's space type picks the allowed roles below.
    const SpaceMembership caller = requireSpaceManager(spaceId, context.accountId);
    // The owner's role is not grantable, so no invitation can admit a second owner.
    const QString role = oneOf(context.text("role"), grantableRoles(caller.spaceType), "role");
    std::optional<QString> email = context.optionalText("invitedEmail");
    // The email is trimmed and lower-cased; a blank one becomes no email, which lets any account
    // accept the code.
    if (email) {
        email = email->trimmed().toLower();
        if (email->isEmpty()) {
            email.reset();
        }
    }
    const std::optional<qint64> expiresAt = optionalInstant(context.body, "expiresAt");
    // A given expiry must be in the future; null or absent makes the code valid until the space is
    // deleted.
    if (expiresAt && *expiresAt <= nowMs()) {
        fail(400, "invalid_request", QStringLiteral("\"expiresAt\" must lie in the future."));
    }
    QString code;
    // Draws codes until one is free. Example: a drawn "ABCDEFGH" becomes "VORA-ABCD-EFGH", split
    // at kCodeGroupLength.
    for (;;) {
        const QString drawn = randomCode(2 * kCodeGroupLength);
        code = QStringLiteral("VORA-") + drawn.left(kCodeGroupLength) + u'-' + drawn.mid(kCodeGroupLength);
        // Checked against share_invitations as well, so a collaboration code and a share
        // invitation code are never equal.
        auto taken = m_db->prepare(
            "SELECT 1 FROM collab_invitations WHERE code = ?1 UNION SELECT 1 FROM share_invitations "
            "WHERE code = ?1");
        taken.bind(1, code);
        if (!taken.step()) {
            break;
        }
    }
    // Nothing deletes the row on acceptance, so a code can admit more than one account until it
    // expires.
    m_db->prepare(
            "INSERT INTO collab_invitations (code, space_id, role, invited_email, expires_at_ms, "
            "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, code)
        .bind(2, spaceId)
        .bind(3, role)
        .bind(4, email)
        .bind(5, expiresAt)
        .bind(6, nowMs())
        .run();
    addCollaborationActivity(spaceId, QStringLiteral("member.invited"), context.accountId, std::nullopt);
    return jsonResponse(200, QJsonObject{{"code", code}});
}

HttpResponse AccountServer::acceptCollaborationInvitation(Context& context) {
    // The typed code is trimmed and upper-cased before the exact lookup.
    const QString code = context.text("code").trimmed().toUpper();
    auto row = m_db->prepare(
        "SELECT space_id, role, invited_email, expires_at_ms FROM collab_invitations WHERE code = ?1");
    row.bind(1, code);
    if (!row.step()) {
        fail(404, "collaboration_code_invalid", QStringLiteral("The invitation code is invalid."));
    }
    const QString spaceId = row.text(0);
    const QString role = row.text(1);
    const std::optional<QString> invitedEmail = row.optionalText(2);
    const std::optional<qint64> expiresAt = row.optionalInteger(3);
    // Expiry is checked at acceptance time; an expired code answers 410 rather than 404.
    if (expiresAt && *expiresAt <= nowMs()) {
        fail(410, "collaboration_code_expired", QStringLiteral("The invitation code has expired."));
    }
    const QString email = accountJson(context.accountId).value(QStringLiteral("email")).toString();
    // An email-bound code is compared case-insensitively with the caller's account email; an
    // unbound code skips this check.
    if (invitedEmail && invitedEmail->compare(email, Qt::CaseInsensitive) != 0) {
        fail(403, "collaboration_invitation_email_mismatch",
             QStringLiteral("This invitation code is for another account."));
    }
    auto existing = m_db->prepare("SELECT status FROM collab_members WHERE space_id = ?1 AND account_id = ?2");
    existing.bind(1, spaceId).bind(2, context.accountId);
    // An existing row means the account was blocked, active or removed; one that left has no row,
    // since leaving deletes it.
    if (existing.step()) {
        const QString status = existing.text(0);
        // Blocked members cannot rejoin with any code; only a manager's status change lifts the
        // block.
        if (status == QLatin1String("blocked")) {
            fail(403, "collaboration_member_blocked", QStringLiteral("You are blocked in this space."));
        }
        if (status == QLatin1String("active")) {
            fail(409, "collaboration_already_member", QStringLiteral("You are already a member of this space."));
        }
        // A removed member comes back with the invitation's role and a fresh join time. Their old
        // folder grants were never deleted, so they apply again.
        m_db->prepare("UPDATE collab_members SET role = ?3, status = 'active', joined_at_ms = ?4 "
                      "WHERE space_id = ?1 AND account_id = ?2")
            .bind(1, spaceId)
            .bind(2, context.accountId)
            .bind(3, role)
            .bind(4, nowMs())
            .run();
    } else {
        // First-time joiners and members who left get a new row.
        m_db->prepare(
                "INSERT INTO collab_members (id, space_id, account_id, role, status, joined_at_ms) "
                "VALUES (?1, ?2, ?3, ?4, 'active', ?5)")
            .bind(1, newId())
            .bind(2, spaceId)
            .bind(3, context.accountId)
            .bind(4, role)
            .bind(5, nowMs())
            .run();
    }
    // The joiner is both actor and target.
    addCollaborationActivity(spaceId, QStringLiteral("member.joined"), context.accountId, context.accountId);
    return jsonResponse(200, QJsonObject{{"space", collaborationSpaceJson(spaceId, context.accountId)}});
}

HttpResponse AccountServer::updateCollaborationMember(Context& context) {
    const QString spaceId = context.params[0];
    const QString userId = context.params[1];
    // Validation of role and status happens before any write, so a bad value fails without a
    // partial update.
    const SpaceMembership caller = requireSpaceManager(spaceId, context.accountId);
    const std::optional<QString> role = context.optionalText("role");
    const std::optional<QString> status = context.optionalText("status");
    // Only roles grantable for the space type are accepted, so no one can be made owner here.
    if (role) {
        oneOf(*role, grantableRoles(caller.spaceType), "role");
    }
    if (status) {
        oneOf(*status, kMemberStatuses, "status");
    }
    // The owner's row is protected from role and status changes; other managers are not.
    if (userId == caller.ownerAccountId) {
        fail(403, "collaboration_owner_protected", QStringLiteral("The space's owner cannot be changed."));
    }
    // The target may have any status, so a blocked or removed member can be reactivated here.
    auto member = m_db->prepare("SELECT status FROM collab_members WHERE space_id = ?1 AND account_id = ?2");
    member.bind(1, spaceId).bind(2, userId);
    if (!member.step()) {
        fail(404, "collaboration_member_not_found", QStringLiteral("No such member of this space."));
    }
    // A role change does not end connections; new connections pick up the role through
    // collaborationRights.
    if (role) {
        m_db->prepare("UPDATE collab_members SET role = ?3 WHERE space_id = ?1 AND account_id = ?2")
            .bind(1, spaceId)
            .bind(2, userId)
            .bind(3, *role)
            .run();
        addCollaborationActivity(spaceId, QStringLiteral("member.role_changed"), context.accountId, userId);
    }
    // Role and status are separate updates, each with its own activity entry when both are given.
    if (status) {
        m_db->prepare("UPDATE collab_members SET status = ?3 WHERE space_id = ?1 AND account_id = ?2")
            .bind(1, spaceId)
            .bind(2, userId)
            .bind(3, *status)
            .run();
        // Blocking or removing cuts live connections at once; setting "active" ends none.
        if (*status != QLatin1String("active")) {
            endSpaceConnections(spaceId, userId, std::nullopt, QStringLiteral("share-access-revoked"));
        }
        // The action name follows the status. Example: "blocked" logs "member.blocked".
        addCollaborationActivity(spaceId, QStringLiteral("member.") + *status, context.accountId, userId);
    }
    return jsonResponse(200, QJsonObject{});
}

HttpResponse AccountServer::leaveCollaborationSpace(Context& context) {
    const QString spaceId = context.params[0];
    const SpaceMembership caller = requireSpaceMember(spaceId, context.accountId);
    // The owner cannot leave, so every space keeps its owner as an active member.
    if (caller.ownerAccountId == context.accountId) {
        fail(403, "collaboration_owner_protected", QStringLiteral("The space's owner cannot leave it."));
    }
    // Unlike removal, leaving deletes the member row, the team seats and the grants below, so a
    // later rejoin starts with none.
    m_db->prepare("DELETE FROM collab_members WHERE space_id = ?1 AND account_id = ?2")
        .bind(1, spaceId)
        .bind(2, context.accountId)
        .run();
    // Team seats are deleted only in the teams of this space.
    m_db->prepare(
            "DELETE FROM collab_team_members WHERE account_id = ?2 AND team_id IN "
            "(SELECT id FROM collab_teams WHERE space_id = ?1)")
        .bind(1, spaceId)
        .bind(2, context.accountId)
        .run();
    // Grants are deleted only on folders linked in this space; grants from other spaces stay.
    m_db->prepare(
            "DELETE FROM collab_grants WHERE account_id = ?2 AND space_folder_id IN "
            "(SELECT id FROM collab_folders WHERE space_id = ?1)")
        .bind(1, spaceId)
        .bind(2, context.accountId)
        .run();
    // Connections end after the rows are gone, so a reconnect attempt finds no membership.
    endSpaceConnections(spaceId, context.accountId, std::nullopt, QStringLiteral("share-access-revoked"));
    addCollaborationActivity(spaceId, QStringLiteral("member.left"), context.accountId, context.accountId);
    // Leaving answers 204 with an empty body.
    return HttpResponse{204, {}, {}};
}

// ---------------------------------------------------------------- teams

HttpResponse AccountServer::createCollaborationTeam(Context& context) {
    const QString spaceId = context.params[0];
    const SpaceMembership caller = requireSpaceManager(spaceId, context.accountId);
    // Family spaces have no teams; this is checked before the name.
    if (caller.spaceType != QLatin1String("organization")) {
        fail(400, "invalid_request", QStringLiteral("Only a team space has teams."));
    }
    const QString name = context.text("name").trimmed();
    if (name.isEmpty()) {
        fail(400, "invalid_request", QStringLiteral("A team needs a name."));
    }
    const QString id = newId();
    const qint64 now = nowMs();
    // The response is built from the inserted values rather than read back.
    m_db->prepare("INSERT INTO collab_teams (id, space_id, name, created_at_ms) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, id)
        .bind(2, spaceId)
        .bind(3, name)
        .bind(4, now)
        .run();
    addCollaborationActivity(spaceId, QStringLiteral("team.created"), context.accountId, std::nullopt);
    return jsonResponse(200, QJsonObject{{"team", QJsonObject{{"teamId", id},
                                                              {"name", name},
                                                              {"active", true},
                                                              {"createdAt", isoUtc(now)}}}});
}

HttpResponse AccountServer::assignCollaborationTeamMember(Context& context) {
    const QString spaceId = context.params[0];
    const QString teamId = context.params[1];
    const QString userId = context.params[2];
    // The manager check comes first, so non-managers get 403 or 404 before their body is
    // validated.
    requireSpaceManager(spaceId, context.accountId);
    // Team roles are a separate list from space and share roles.
    const QString role = oneOf(context.text("role"), kTeamRoles, "role");
    requireTeam(spaceId, teamId);
    // The target must be an active member of the space, so blocked or removed accounts cannot be
    // seated.
    requireActiveMember(spaceId, userId);
    // Assigning again replaces the role instead of failing on the primary key.
    m_db->prepare(
            "INSERT INTO collab_team_members (team_id, account_id, role) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (team_id, account_id) DO UPDATE SET role = ?3")
        .bind(1, teamId)
        .bind(2, userId)
        .bind(3, role)
        .run();
    addCollaborationActivity(spaceId, QStringLiteral("team.member_assigned"), context.accountId, userId);
    return jsonResponse(200, QJsonObject{});
}

// ---------------------------------------------------------------- folders and devices

HttpResponse AccountServer::linkCollaborationFolder(Context& context) {
    const QString spaceId = context.params[0];
    // Only managers connect folders, and only folders they own, as checked below.
    const SpaceMembership caller = requireSpaceManager(spaceId, context.accountId);
    const QString folder = context.text("folderPublicId");
    // Allowed kinds depend on the space type; a team folder kind in a family space fails with 400.
    const QString kind = oneOf(context.text("kind"), folderKinds(caller.spaceType), "kind");
    const QString scope = oneOf(context.text("ownershipScope"), kOwnershipScopes, "ownershipScope");
    const QString defaultRole = oneOf(context.text("defaultRole"), kShareRoles, "defaultRole");
    const std::optional<QString> teamId = context.optionalText("teamId");
    const std::optional<qint64> expiresAt = optionalInstant(context.body, "expiresAt");
    // An unknown folder id is 404; a folder owned by another account is 403.
    auto owned = m_db->prepare("SELECT account_id FROM shared_folders WHERE folder_public_id = ?1");
    owned.bind(1, folder);
    if (!owned.step()) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    // The caller, as owner, is stored as custodian and so can never receive a grant on this link.
    if (owned.text(0) != context.accountId) {
        fail(403, "forbidden", QStringLiteral("Only a shared folder of your own can be connected."));
    }
    if (teamId) {
        requireTeam(spaceId, *teamId);
    }
    // One link per folder per space; the same folder may be linked into other spaces.
    auto connected =
        m_db->prepare("SELECT 1 FROM collab_folders WHERE space_id = ?1 AND folder_public_id = ?2");
    connected.bind(1, spaceId).bind(2, folder);
    if (connected.step()) {
        fail(409, "collaboration_folder_connected", QStringLiteral("The folder is already connected."));
    }
    // The link expiry is optional and, unlike an invitation expiry, is not required to lie in the
    // future.
    const QString id = newId();
    m_db->prepare(
            "INSERT INTO collab_folders (id, space_id, folder_public_id, team_id, kind, ownership_scope, "
            "custodian_account_id, default_role, expires_at_ms, created_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
        .bind(1, id)
        .bind(2, spaceId)
        .bind(3, folder)
        .bind(4, teamId)
        .bind(5, kind)
        .bind(6, scope)
        .bind(7, context.accountId)
        .bind(8, defaultRole)
        .bind(9, expiresAt)
        .bind(10, nowMs())
        .run();
    addCollaborationActivity(spaceId, QStringLiteral("folder.connected"), context.accountId, std::nullopt);
    // The new link is read back through the listing query so the response has the same shape as
    // the space detail.
    for (const QJsonValue& listed : collaborationFoldersJson(spaceId)) {
        if (listed.toObject().value(QStringLiteral("spaceFolderId")).toString() == id) {
            return jsonResponse(200, QJsonObject{{"folder", listed}});
        }
    }
    // Reached only when the listing does not contain the new link, for example when its shared
    // folder row cannot be joined.
    fail(500, "internal_error", QStringLiteral("The connection was not stored."));
}

HttpResponse AccountServer::setCollaborationFolderGrant(Context& context) {
    const QString spaceId = context.params[0];
    const QString spaceFolderId = context.params[1];
    const QString userId = context.params[2];
    // Only managers set grants; a manager may grant a role stronger than the folder's default.
    requireSpaceManager(spaceId, context.accountId);
    const QString role = oneOf(context.text("role"), kShareRoles, "role");
    const std::optional<qint64> expiresAt = optionalInstant(context.body, "expiresAt");
    // The link must belong to this space; a link id from another space is 404.
    auto folder = m_db->prepare(
        "SELECT custodian_account_id, folder_public_id FROM collab_folders WHERE id = ?1 AND space_id = ?2");
    folder.bind(1, spaceFolderId).bind(2, spaceId);
    if (!folder.step()) {
        fail(404, "collaboration_folder_not_found", QStringLiteral("No such folder in this space."));
    }
    // Grants to the custodian are refused with 409 rather than stored.
    if (folder.text(0) == userId) {
        fail(409, "collaboration_custodian_grant",
             QStringLiteral("The folder's custodian holds it already and takes no grant."));
    }
    const QString folderPublicId = folder.text(1);
    // The target must be an active member, or the grant could never apply.
    requireActiveMember(spaceId, userId);
    // A second grant to the same member replaces role and expiry; a null expiry makes it
    // permanent.
    m_db->prepare(
            "INSERT INTO collab_grants (space_folder_id, account_id, role, expires_at_ms) VALUES (?1, ?2, ?3, "
            "?4) ON CONFLICT (space_folder_id, account_id) DO UPDATE SET role = ?3, expires_at_ms = ?4")
        .bind(1, spaceFolderId)
        .bind(2, userId)
        .bind(3, role)
        .bind(4, expiresAt)
        .run();
    // The member's live connections carry the old rights.
    endShareConnections(folderPublicId, userId, QStringLiteral("share-permissions-changed"));
    addCollaborationActivity(spaceId, QStringLiteral("folder.grant_set"), context.accountId, userId);
    return jsonResponse(200, QJsonObject{});
}

HttpResponse AccountServer::blockCollaborationDevice(Context& context) {
    const QString spaceId = context.params[0];
    requireSpaceManager(spaceId, context.accountId);
    // The device id is trimmed; an empty id skips the owner lookup and fails as not found.
    const QString device = context.text("devicePublicId").trimmed();
    const std::optional<QString> reason = context.optionalText("reason");
    // The device's owning account decides whether it belongs to this space.
    const std::optional<QString> account = device.isEmpty() ? std::nullopt : accountOfDevice(device);
    bool ofMember = false;
    if (account) {
        // Any member row counts, whatever its status, so devices of blocked or removed members can
        // still be blocked.
        auto member = m_db->prepare("SELECT 1 FROM collab_members WHERE space_id = ?1 AND account_id = ?2");
        member.bind(1, spaceId).bind(2, *account);
        ofMember = member.step();
    }
    // Unknown devices and devices of non-members get the same 404.
    if (!ofMember) {
        fail(404, "collaboration_device_not_found",
             QStringLiteral("No device of a member of this space has that id."));
    }
    const QString id = newId();
    // Each call inserts a new block row with its own id, even for an already blocked device.
    m_db->prepare(
            "INSERT INTO collab_device_blocks (id, space_id, device_public_id, reason, created_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, spaceId)
        .bind(3, device)
        .bind(4, reason)
        .bind(5, nowMs())
        .run();
    // Only this device's connections end; the owner's other devices keep theirs.
    endSpaceConnections(spaceId, *account, device, QStringLiteral("share-access-revoked"));
    addCollaborationActivity(spaceId, QStringLiteral("device.blocked"), context.accountId, *account);
    return jsonResponse(200, QJsonObject{{"blockId", id}});
}

}  // namespace pelmar::devserver
