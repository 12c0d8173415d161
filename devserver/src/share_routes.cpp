// The share routes of the stand-in server: invitations with their codes, limits and passwords,
// redeeming a code, the members and activity of a shared folder, and the browser links with their
// transfers. The server is the authority on who reaches a folder: a member's connections carry the
// rights stored here, and every change of them ends the member's live connections to the folder.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include "account_server.h"
#include "password_hasher.h"
#include "route_context.h"
#include "signaling_router.h"
#include "sqlite_db.h"

namespace pelmar::devserver {
namespace {

// Serves the folder-sharing routes over a SQLite store. An invitation is a row of
// share_invitations holding a role's map of the ten permission keys, optional limits, a code and
// an optional password hash. Redeeming one logs a redemption, counts a use and upserts the account
// into share_members with the rights the invitation grants. folderAccess is the common gate: the
// owner gets full rights, anyone else what memberPermissions finds, and each route checks canShare
// or canManage against that before acting. An invitation with a provider device is also a browser
// link kept in the signaling router, whose sessions and transfers are counted and logged here.
// Rejoining, a role change and a removal each end the member's live connections to the folder.
constexpr qsizetype kMinimumSharePasswordLength = 8;
// Codes are drawn as 2 × 4 = 8 characters and split into two groups of four after a fixed prefix,
// giving the shape PREFIX-XXXX-XXXX.
constexpr int kCodeGroupLength = 4;

// Times are stored as milliseconds since the epoch and turned into UTC ISO-8601 text with
// milliseconds only when a response is built.
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString isoUtc(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// An absent value becomes JSON null rather than a missing key, so responses carry every limit key
// whether or not it is set.
QJsonValue optionalNumber(const std::optional<qint64>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalString(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Serializes for a TEXT column. An array stays an array; any other value goes through toObject, so
// a value that is not an object is stored as {}.
QString compactJson(const QJsonValue& value) {
    return QString::fromUtf8(value.isArray()
                                 ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The ten keys in a fixed order. rolePreset, the permission parsing and the rights check in
// createShareInvitation all walk this list, so a key left out here is never stored or compared.
const QStringList& permissionKeys() {
    static const QStringList keys = {"canView",           "canDownload",      "canPrint", "canUpload",
                                     "canEdit",           "canRename",        "canMove",  "canDelete",
                                     "canViewOwnUploads", "canEditOwnUploads"};
    return keys;
}

// The five role names requireRole accepts; one of them is stored as the role of every invitation
// and member row.
const QStringList& roleNames() {
    static const QStringList roles = {"view_only", "submission_only", "upload", "edit", "admin"};
    return roles;
}

// The permission keys each role grants; a role sets these true and every other key false.
QJsonObject rolePreset(const QString& role) {
    static const QHash<QString, QStringList> granted = {
        {"view_only", {"canView", "canDownload", "canPrint"}},
        {"submission_only", {"canUpload", "canViewOwnUploads"}},
        {"upload", {"canView", "canDownload", "canPrint", "canUpload", "canViewOwnUploads"}},
        {"edit",
         {"canView", "canDownload", "canPrint", "canUpload", "canEdit", "canRename", "canMove",
          "canViewOwnUploads", "canEditOwnUploads"}},
        {"admin", permissionKeys()}};
    // Every key is written, so the map always holds all ten. A role absent from the table grants
    // nothing, while "admin" grants all ten. For example, "submission_only" gives true for
    // canUpload and canViewOwnUploads and false for the other eight.
    QJsonObject preset;
    for (const QString& key : permissionKeys()) {
        preset.insert(key, granted.value(role).contains(key));
    }
    return preset;
}

QString requireRole(const QString& role) {
    if (!roleNames().contains(role)) {
        // A name outside roleNames is refused with 400 before it can reach rolePreset or the
        // database, so stored roles stay within the five.
        fail(400, "invalid_role", QStringLiteral("\"role\" must be one of %1.").arg(roleNames().join(u", ")));
    }
    return role;
}

// A limit: null or absent for none, else a whole number of at least 1.
std::optional<qint64> optionalLimit(const QJsonObject& body, const char* key) {
    const QJsonValue value = body.value(QLatin1String(key));
    // Absent and null both mean no limit; the caller binds the empty optional, which is stored as
    // NULL.
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    // Only a JSON number equal to its whole-number form passes. 3 gives 3; 2.5 differs from its
    // integer conversion, 0 is below 1, and the text "3" is not a number, so those three are
    // refused with 400.
    if (!value.isDouble() || value.toDouble() != double(value.toInteger()) || value.toInteger() < 1) {
        fail(400, "invalid_request",
             QStringLiteral("\"%1\" must be null or a whole number of at least 1.").arg(QLatin1String(key)));
    }
    return value.toInteger();
}

// What a member may do in the folder: the map of the ten keys, resharing, management and the
// upload limits of the invitation it joined with.
QJsonObject memberRights(QJsonObject map, bool canShare, bool canManage, const QJsonValue& uploadQuotaBytes,
                         const QJsonValue& allowedExtensions) {
    // canShare and canManage sit in the same object as the ten keys and are stored with them in
    // permissions_json.
    map.insert(QStringLiteral("canShare"), canShare);
    map.insert(QStringLiteral("canManage"), canManage);
    // A quota that is not a number becomes null, meaning no quota, and extensions that are not a
    // list become an empty list. Stored rights therefore always carry both keys with a known type.
    map.insert(QStringLiteral("uploadQuotaBytes"),
               uploadQuotaBytes.isDouble() ? uploadQuotaBytes : QJsonValue());
    map.insert(QStringLiteral("allowedExtensions"),
               allowedExtensions.isArray() ? allowedExtensions : QJsonArray());
    return map;
}

QJsonObject ownerRights() {
    // The owner holds every key, may share and manage, and gets a null quota and an empty
    // extension list. folderAccess builds this on each call; it is never stored.
    QJsonObject rights = memberRights(rolePreset(QStringLiteral("admin")), true, true, {}, {});
    rights.insert(QStringLiteral("uploadQuotaBytes"), QJsonValue::Null);
    return rights;
}

constexpr char kInvitationColumns[] =
    "id, folder_public_id, role, active, use_count, created_at_ms, expires_at_ms, max_uses, max_users, "
    "max_devices_per_user, upload_quota_bytes, provider_device_id, max_file_size_bytes, code, password_hash, "
    "allowed_extensions_json, allow_reshare, permissions_json, creator_account_id";

// The invitation columns above, by name.
enum InvitationColumn {
    // Each enumerator's value is its column's position in kInvitationColumns. Reordering either
    // one alone makes invitationJson and redeemShare read the wrong column.
    kId,
    kFolder,
    kRole,
    kActive,
    kUseCount,
    kCreatedAt,
    kExpiresAt,
    kMaxUses,
    kMaxUsers,
    kMaxDevicesPerUser,
    kUploadQuota,
    kProvider,
    kMaxFileSize,
    kCode,
    kPasswordHash,
    kExtensions,
    kAllowReshare,
    kPermissions,
    kCreator
};

QJsonValue storedJson(const QString& text) {
    // Reads back text written by compactJson. An array stays an array; anything else, including
    // text that does not parse, is taken as an object, which is empty when no object was read.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

}  // namespace

void AccountServer::addShareRoutes() {
    // Tables are created only when missing, so rows from earlier runs remain. share_members allows
    // one row per folder and account through its primary key, and the upsert in redeemShare relies
    // on that. Rows of members, activity, redemptions and transfers are declared to cascade from
    // their folder or invitation.
    m_db->exec(R"sql(
        CREATE TABLE IF NOT EXISTS share_invitations (
            id TEXT PRIMARY KEY,
            folder_public_id TEXT NOT NULL REFERENCES shared_folders(folder_public_id) ON DELETE CASCADE,
            creator_account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            permissions_json TEXT NOT NULL,
            code TEXT NOT NULL UNIQUE,
            password_hash TEXT,
            expires_at_ms INTEGER,
            max_uses INTEGER,
            max_users INTEGER,
            max_devices_per_user INTEGER,
            upload_quota_bytes INTEGER,
            provider_device_id TEXT,
            max_file_size_bytes INTEGER,
            allowed_extensions_json TEXT NOT NULL,
            allow_reshare INTEGER NOT NULL,
            use_count INTEGER NOT NULL DEFAULT 0,
            active INTEGER NOT NULL DEFAULT 1,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS share_redemptions (
            invitation_id TEXT NOT NULL REFERENCES share_invitations(id) ON DELETE CASCADE,
            account_id TEXT NOT NULL,
            device_public_id TEXT);
        CREATE TABLE IF NOT EXISTS share_members (
            folder_public_id TEXT NOT NULL REFERENCES shared_folders(folder_public_id) ON DELETE CASCADE,
            account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            permissions_json TEXT NOT NULL,
            joined_at_ms INTEGER NOT NULL,
            PRIMARY KEY (folder_public_id, account_id));
        CREATE TABLE IF NOT EXISTS share_activity (
            id TEXT PRIMARY KEY,
            folder_public_id TEXT NOT NULL REFERENCES shared_folders(folder_public_id) ON DELETE CASCADE,
            action TEXT NOT NULL,
            created_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS web_share_transfers (
            id TEXT PRIMARY KEY,
            invitation_id TEXT NOT NULL REFERENCES share_invitations(id) ON DELETE CASCADE,
            direction TEXT NOT NULL,
            file_name TEXT,
            file_size INTEGER NOT NULL,
            succeeded INTEGER NOT NULL,
            connection_method TEXT NOT NULL,
            failure_code TEXT,
            created_at_ms INTEGER NOT NULL);
    )sql");
    // Each '*' in a pattern is a path segment the handler reads from context.params in order. For
    // example, /shares/F/members/U gives params[0] = F and params[1] = U.
    const auto add = [this](const char* method, const char* pattern,
                            HttpResponse (AccountServer::*handler)(Context&)) {
        addRoute(method, pattern, true, handler);
    };
    add("GET", "/shares/invitations", &AccountServer::listShareInvitations);
    add("POST", "/shares/invitations", &AccountServer::createShareInvitation);
    add("POST", "/shares/redeem", &AccountServer::redeemShare);
    add("GET", "/shares/*/members", &AccountServer::listShareMembers);
    add("PATCH", "/shares/*/members/*", &AccountServer::updateShareMember);
    add("DELETE", "/shares/*/members/*", &AccountServer::removeShareMember);
    add("GET", "/shares/*/activity", &AccountServer::listShareActivity);
    add("DELETE", "/web-shares/*", &AccountServer::revokeWebShare);
    add("GET", "/web-shares/*/activity", &AccountServer::listWebShareTransfers);
}

void AccountServer::restoreWebShares() {
    // Re-creates a browser link in the signaling router for every active invitation with a
    // provider device, keyed by the invitation id. It passes the stored ten-key map and the same
    // three limits that createShareInvitation gives a new link.
    auto links = m_db->prepare(
        "SELECT id, folder_public_id, permissions_json, upload_quota_bytes, max_file_size_bytes, "
        "allowed_extensions_json FROM share_invitations WHERE active = 1 AND provider_device_id IS NOT NULL");
    while (links.step()) {
        const QJsonObject limits{{"uploadQuotaBytes", optionalNumber(links.optionalInteger(3))},
                                 {"maxFileSizeBytes", optionalNumber(links.optionalInteger(4))},
                                 {"allowedExtensions", storedJson(links.text(5))}};
        m_signaling->createWebShare(links.text(1), storedJson(links.text(2)).toObject(), limits,
                                    links.text(0));
    }
}

// Returns nothing for an unknown folder and for an account with no rights in it. The owner is
// recognised before any membership lookup, so the owner always gets ownerRights even if it also
// has a member row.
std::optional<AccountServer::FolderAccess> AccountServer::folderAccess(const QString& accountId,
                                                                       const QString& folderPublicId) {
    auto folder = m_db->prepare("SELECT account_id FROM shared_folders WHERE folder_public_id = ?1");
    folder.bind(1, folderPublicId);
    if (!folder.step()) {
        return std::nullopt;
    }
    const QString owner = folder.text(0);
    if (owner == accountId) {
        return FolderAccess{true, owner, ownerRights()};
    }
    const std::optional<QJsonObject> member = memberPermissions(accountId, folderPublicId);
    if (!member) {
        return std::nullopt;
    }
    return FolderAccess{false, owner, *member};
}

// The rights a role gives outside any invitation: canShare is false for every role, canManage is
// true only for admin, and there is no quota or extension list.
QJsonObject AccountServer::shareRoleRights(const QString& role) {
    return memberRights(rolePreset(role), false, role == QLatin1String("admin"), {}, {});
}

std::optional<QJsonObject> AccountServer::memberPermissions(const QString& accountId,
                                                            const QString& folderPublicId) {
    // A stored member row takes precedence; collaborationRights is consulted only when no row
    // exists for this folder and account.
    auto member = m_db->prepare(
        "SELECT permissions_json FROM share_members WHERE folder_public_id = ?1 AND account_id = ?2");
    member.bind(1, folderPublicId).bind(2, accountId);
    // A member of a share code keeps that code's rights; otherwise a space may give the folder.
    std::optional<QJsonObject> held = member.step() ? std::optional(storedJson(member.text(0)).toObject())
                                                    : collaborationRights(accountId, folderPublicId);
    if (!held) {
        return std::nullopt;
    }
    QJsonObject permissions = *held;
    // Adds the bytes this account has uploaded into this folder, read from m_uploadUsage under the
    // key "folder|account" and defaulting to 0. The value is not written back to the database.
    permissions.insert(QStringLiteral("uploadedBytes"),
                       m_uploadUsage.value(folderPublicId + u'|' + accountId, 0));
    return permissions;
}

void AccountServer::addJoinedFolders(const QString& accountId, QJsonArray& folders) {
    // Lists the folders the account joined through share codes, oldest membership first, with
    // rowid breaking ties between equal join times. A folder with no provider device reports
    // "unpublished" and null device fields.
    auto joined = m_db->prepare(
        "SELECT f.folder_public_id, f.name, f.provider_device_id, d.display_name FROM share_members m "
        "JOIN shared_folders f ON f.folder_public_id = m.folder_public_id "
        "LEFT JOIN devices d ON d.device_public_id = f.provider_device_id WHERE m.account_id = ?1 "
        "ORDER BY m.joined_at_ms, m.rowid");
    joined.bind(1, accountId);
    while (joined.step()) {
        const std::optional<QString> provider = joined.optionalText(2);
        // Every row comes from share_members for this account, so memberPermissions finds the
        // stored row and the dereference always has a value.
        folders.append(QJsonObject{{"folderPublicId", joined.text(0)},
                                   {"name", joined.text(1)},
                                   {"ownedByCurrentUser", false},
                                   {"providerDeviceId", optionalString(provider)},
                                   {"providerDeviceName", optionalString(joined.optionalText(3))},
                                   {"providerStatus", provider ? "published" : "unpublished"},
                                   {"permissions", *memberPermissions(accountId, joined.text(0))}});
    }
}

// Reads a row selected with kInvitationColumns. The password hash itself is never returned, only
// whether one is set.
QJsonObject AccountServer::invitationJson(SqliteStatement& row) {
    const std::optional<qint64> expires = row.optionalInteger(kExpiresAt);
    const std::optional<QString> provider = row.optionalText(kProvider);
    const QString code = row.text(kCode);
    // Only an invitation with a provider device is a browser link. For code AB and a base URL U,
    // link is U/share/AB and qrPayload is that link; without a provider, link is null and
    // qrPayload is the bare code.
    const std::optional<QString> link =
        provider ? std::optional(baseUrl().toString() + QStringLiteral("/share/") + code) : std::nullopt;
    return QJsonObject{{"id", row.text(kId)},
                       {"folderPublicId", row.text(kFolder)},
                       {"role", row.text(kRole)},
                       {"active", row.integer(kActive) != 0},
                       {"useCount", row.integer(kUseCount)},
                       {"createdAt", isoUtc(row.integer(kCreatedAt))},
                       {"expiresAt", expires ? QJsonValue(isoUtc(*expires)) : QJsonValue(QJsonValue::Null)},
                       {"maxUses", optionalNumber(row.optionalInteger(kMaxUses))},
                       {"maxUsers", optionalNumber(row.optionalInteger(kMaxUsers))},
                       {"maxDevicesPerUser", optionalNumber(row.optionalInteger(kMaxDevicesPerUser))},
                       {"uploadQuotaBytes", optionalNumber(row.optionalInteger(kUploadQuota))},
                       {"maxFileSizeBytes", optionalNumber(row.optionalInteger(kMaxFileSize))},
                       {"providerDeviceId", optionalString(provider)},
                       {"code", code},
                       {"link", optionalString(link)},
                       {"qrPayload", link.value_or(code)},
                       {"passwordRequired", row.optionalText(kPasswordHash).has_value()},
                       {"allowedExtensions", storedJson(row.text(kExtensions))},
                       {"allowReshare", row.integer(kAllowReshare) != 0}};
}

void AccountServer::addShareActivity(const QString& folderPublicId, const QString& action) {
    // Appends one entry to the folder's log with a fresh id and the current time;
    // listShareActivity returns these newest first.
    m_db->prepare(
            "INSERT INTO share_activity (id, folder_public_id, action, created_at_ms) VALUES (?1, ?2, ?3, "
            "?4)")
        .bind(1, QUuid::createUuid().toString(QUuid::WithoutBraces))
        .bind(2, folderPublicId)
        .bind(3, action)
        .bind(4, nowMs())
        .run();
}

// Ends matching connections to the folder, sending each one a message of the given type with the
// folder id. Connections are matched by the account that owns the requesting device.
void AccountServer::endShareConnections(const QString& folderPublicId, const QString& accountId,
                                        const QString& type) {
    auto folder = m_db->prepare("SELECT account_id FROM shared_folders WHERE folder_public_id = ?1");
    folder.bind(1, folderPublicId);
    const std::optional<QString> ownerAccount = folder.step() ? std::optional(folder.text(0)) : std::nullopt;
    QStringList ended;
    for (const SignalingConnection& connection : m_signaling->connections()) {
        if (connection.folderPublicId != folderPublicId) {
            continue;
        }
        const std::optional<QString> requester = accountOfDevice(connection.fromDeviceId);
        // With an empty accountId, every connection not opened by the owner's devices matches.
        // Otherwise only that account's connections match, and a device with no known account
        // matches neither the owner nor a given account.
        const bool matches = accountId.isEmpty() ? requester != ownerAccount : requester == accountId;
        if (matches) {
            ended.append(connection.connectionId);
        }
    }
    // All ids are collected before any connection is ended, so the walk over the router's
    // connections finishes first.
    for (const QString& connectionId : std::as_const(ended)) {
        m_signaling->endConnection(connectionId,
                                   QJsonObject{{"type", type}, {"folderPublicId", folderPublicId}});
    }
}

// ---------------------------------------------------------------- invitations

HttpResponse AccountServer::listShareInvitations(Context& context) {
    // With folderPublicId, a caller who is the owner or holds canManage sees every invitation of
    // the folder, and a caller with canShare sees only their own. Without it, the caller sees the
    // invitations they created anywhere plus all invitations of the folders they own.
    const QString folder = context.query.queryItemValue(QStringLiteral("folderPublicId"), QUrl::FullyDecoded);
    QString sql =
        QStringLiteral("SELECT %1 FROM share_invitations i WHERE ").arg(QLatin1String(kInvitationColumns));
    bool allOfFolder = false;
    if (!folder.isEmpty()) {
        const std::optional<FolderAccess> access = folderAccess(context.accountId, folder);
        if (!access) {
            fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
        }
        // The owner and managers see the whole folder; anyone else must at least hold canShare, or
        // the request is refused with 403.
        allOfFolder = access->owner || access->permissions.value(QStringLiteral("canManage")).toBool();
        if (!allOfFolder && !access->permissions.value(QStringLiteral("canShare")).toBool()) {
            fail(403, "forbidden", QStringLiteral("You may not share this folder."));
        }
        sql += allOfFolder ? QStringLiteral("i.folder_public_id = ?2")
                           : QStringLiteral("i.folder_public_id = ?2 AND i.creator_account_id = ?1");
    } else {
        // ?1 appears twice, so a single binding covers both the creator test and the ownership
        // subquery.
        sql += QStringLiteral(
            "i.creator_account_id = ?1 OR i.folder_public_id IN "
            "(SELECT folder_public_id FROM shared_folders WHERE account_id = ?1)");
    }
    sql += QStringLiteral(" ORDER BY i.created_at_ms, i.rowid");
    const QByteArray query = sql.toUtf8();
    auto rows = m_db->prepare(query.constData());
    // ?2 exists only in the folder form of the query, so it is bound only when a folder was given.
    rows.bind(1, context.accountId);
    if (!folder.isEmpty()) {
        rows.bind(2, folder);
    }
    QJsonArray invitations;
    while (rows.step()) {
        invitations.append(invitationJson(rows));
    }
    return jsonResponse(200, QJsonObject{{"invitations", invitations}});
}

// Checks come in this order: role, folder access, canShare, the permission map, the rights
// ceiling, the limits, the provider device, extensions and password. Only then is a code drawn and
// the row written, so a refused request stores nothing.
HttpResponse AccountServer::createShareInvitation(Context& context) {
    const QString folder = context.text("folderPublicId");
    const QString role = requireRole(context.text("role"));
    const std::optional<FolderAccess> access = folderAccess(context.accountId, folder);
    if (!access) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    const QJsonObject& held = access->permissions;
    if (!access->owner && !held.value(QStringLiteral("canShare")).toBool()) {
        fail(403, "forbidden", QStringLiteral("You may not share this folder."));
    }
    QJsonObject map = rolePreset(role);
    const QJsonValue requested = context.body.value(QStringLiteral("permissions"));
    // A permissions object replaces the preset key by key, and keys it leaves out become false.
    // For example, role "upload" with {"canView": true} stores canView alone as true, although the
    // row's role stays "upload".
    if (requested.isObject()) {
        for (const QString& key : permissionKeys()) {
            const QJsonValue value = requested.toObject().value(key);
            if (!value.isUndefined() && !value.isBool()) {
                fail(400, "invalid_request", QStringLiteral("Each permission must be a boolean."));
            }
            map.insert(key, value.toBool(false));
        }
    } else if (!requested.isUndefined() && !requested.isNull()) {
        fail(400, "invalid_request", QStringLiteral("\"permissions\" must be an object."));
    }
    // Nobody hands out more than they hold: an administrator's role needs management, each right
    // the creator's own.
    if (!access->owner) {
        // A member holding canView and canDownload but not canPrint is refused a view_only
        // invitation, because that preset sets canPrint. The owner skips this check entirely.
        bool exceeds = role == QLatin1String("admin") && !held.value(QStringLiteral("canManage")).toBool();
        for (const QString& key : permissionKeys()) {
            exceeds = exceeds || (map.value(key).toBool() && !held.value(key).toBool());
        }
        if (exceeds) {
            fail(403, "share_rights_exceeded",
                 QStringLiteral("An invitation cannot grant more than you hold in this folder."));
        }
    }
    // Only an ISO-8601 text or null/absent is accepted. Expiry is compared with the clock only
    // when the code is redeemed or a browser session starts.
    const QJsonValue expiresValue = context.body.value(QStringLiteral("expiresAt"));
    std::optional<qint64> expiresAt;
    if (expiresValue.isString()) {
        const QDateTime parsed = QDateTime::fromString(expiresValue.toString(), Qt::ISODateWithMs);
        if (!parsed.isValid()) {
            fail(400, "invalid_request", QStringLiteral("\"expiresAt\" must be an ISO-8601 date-time."));
        }
        expiresAt = parsed.toMSecsSinceEpoch();
    } else if (!expiresValue.isUndefined() && !expiresValue.isNull()) {
        fail(400, "invalid_request", QStringLiteral("\"expiresAt\" must be null or a text."));
    }
    // Each limit is independently null or a whole number of at least 1; see optionalLimit.
    const std::optional<qint64> maxUses = optionalLimit(context.body, "maxUses");
    const std::optional<qint64> maxUsers = optionalLimit(context.body, "maxUsers");
    const std::optional<qint64> maxDevices = optionalLimit(context.body, "maxDevicesPerUser");
    const std::optional<qint64> uploadQuota = optionalLimit(context.body, "uploadQuotaBytes");
    const std::optional<qint64> maxFileSize = optionalLimit(context.body, "maxFileSizeBytes");
    // A browser link must name one of the caller's own devices; requireOwnDevice decides that
    // before anything is stored.
    const std::optional<QString> provider = context.optionalText("providerDeviceId");
    if (provider) {
        requireOwnDevice(context, *provider);
    }
    const QJsonValue extensions = context.body.value(QStringLiteral("allowedExtensions"));
    QJsonArray allowedExtensions;
    if (extensions.isArray()) {
        for (const QJsonValue& extension : extensions.toArray()) {
            if (!extension.isString()) {
                fail(400, "invalid_request",
                     QStringLiteral("\"allowedExtensions\" must be a list of texts."));
            }
            allowedExtensions.append(extension);
        }
    } else if (!extensions.isUndefined() && !extensions.isNull()) {
        fail(400, "invalid_request", QStringLiteral("\"allowedExtensions\" must be a list of texts."));
    }
    // Any value other than JSON true, including a missing key or the text "true", becomes false.
    const bool allowReshare = context.body.value(QStringLiteral("allowReshare")).toBool(false);
    const std::optional<QString> password = context.optionalText("password");
    // The length is counted in QString characters. For example, a 7-character password is refused,
    // while an 8-character one is hashed and stored.
    if (password && password->size() < kMinimumSharePasswordLength) {
        fail(400, "invalid_password", QStringLiteral("A share password needs at least 8 characters."));
    }

    QString code;
    // Redraws until the code matches no stored row; the UNIQUE constraint on code backs this
    // check.
    for (;;) {
        const QString drawn = randomCode(2 * kCodeGroupLength);
        code = QStringLiteral("VORA-") + drawn.left(kCodeGroupLength) + u'-' + drawn.mid(kCodeGroupLength);
        auto taken = m_db->prepare("SELECT 1 FROM share_invitations WHERE code = ?1");
        taken.bind(1, code);
        if (!taken.step()) {
            break;
        }
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_db->prepare(
            "INSERT INTO share_invitations (id, folder_public_id, creator_account_id, role, "
            "permissions_json, "
            "code, password_hash, expires_at_ms, max_uses, max_users, max_devices_per_user, "
            "upload_quota_bytes, provider_device_id, max_file_size_bytes, allowed_extensions_json, "
            "allow_reshare, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14, ?15, ?16, ?17)")
        .bind(1, id)
        .bind(2, folder)
        .bind(3, context.accountId)
        .bind(4, role)
        .bind(5, compactJson(map))
        .bind(6, code)
        .bind(7, password ? std::optional(hashPassword(*password, m_options.passwordCost)) : std::nullopt)
        .bind(8, expiresAt)
        .bind(9, maxUses)
        .bind(10, maxUsers)
        .bind(11, maxDevices)
        .bind(12, uploadQuota)
        .bind(13, provider)
        .bind(14, maxFileSize)
        .bind(15, compactJson(allowedExtensions))
        .bind(16, qint64(allowReshare ? 1 : 0))
        .bind(17, nowMs())
        .run();
    // The router receives the ten-key map, not the member rights form, together with the same
    // limits restoreWebShares would pass for this row.
    if (provider) {
        const QJsonObject limits{{"uploadQuotaBytes", optionalNumber(uploadQuota)},
                                 {"maxFileSizeBytes", optionalNumber(maxFileSize)},
                                 {"allowedExtensions", allowedExtensions}};
        m_signaling->createWebShare(folder, map, limits, id);
    }
    addShareActivity(folder, QStringLiteral("Invitation created (%1)").arg(role));
    // The row is read back so the response has exactly the stored form, including the link and
    // qrPayload derived in invitationJson.
    auto row = m_db->prepare(QStringLiteral("SELECT %1 FROM share_invitations WHERE id = ?1")
                                 .arg(QLatin1String(kInvitationColumns))
                                 .toUtf8()
                                 .constData());
    row.bind(1, id);
    row.step();
    const QJsonObject invitation = invitationJson(row);
    return jsonResponse(200, QJsonObject{{"code", code},
                                         {"link", invitation.value(QStringLiteral("link"))},
                                         {"qrPayload", invitation.value(QStringLiteral("qrPayload"))},
                                         {"invitation", invitation}});
}

HttpResponse AccountServer::redeemShare(Context& context) {
    // Surrounding spaces are trimmed and the code is uppercased before lookup, so " ab-cd " is
    // looked up as "AB-CD".
    const QString code = context.text("code").trimmed().toUpper();
    const std::optional<QString> password = context.optionalText("password");
    const std::optional<QString> device = context.optionalText("devicePublicId");
    if (device) {
        requireOwnDevice(context, *device);
    }
    auto row = m_db->prepare(QStringLiteral("SELECT %1 FROM share_invitations WHERE code = ?1")
                                 .arg(QLatin1String(kInvitationColumns))
                                 .toUtf8()
                                 .constData());
    row.bind(1, code);
    // A revoked invitation gets the same 404 as an unknown code.
    if (!row.step() || row.integer(kActive) == 0) {
        fail(404, "share_code_invalid", QStringLiteral("The share code is invalid or was revoked."));
    }
    const QString invitationId = row.text(kId);
    const QString folder = row.text(kFolder);
    const std::optional<qint64> expiresAt = row.optionalInteger(kExpiresAt);
    // The boundary counts as expired: with expires_at_ms 1000, a redemption at 1000 gets 410,
    // while one at 999 passes.
    if (expiresAt && *expiresAt <= nowMs()) {
        fail(410, "share_code_expired", QStringLiteral("The share code has expired."));
    }
    const std::optional<FolderAccess> access = folderAccess(context.accountId, folder);
    // Only the owner is refused here. A member who already joined passes and rejoins with this
    // invitation's rights.
    if (access && access->owner) {
        fail(409, "share_own_folder", QStringLiteral("This folder is already yours."));
    }
    if (const std::optional<QString> hash = row.optionalText(kPasswordHash)) {
        if (!password) {
            fail(403, "share_password_required", QStringLiteral("This share code needs its password."));
        }
        if (!verifyPassword(*password, *hash)) {
            fail(403, "share_password_invalid", QStringLiteral("The share password is wrong."));
        }
    }
    const std::optional<qint64> maxUses = row.optionalInteger(kMaxUses);
    // use_count counts every redemption, rejoins included. With maxUses 2 and use_count 2, the
    // next redemption is refused.
    if (maxUses && row.integer(kUseCount) >= *maxUses) {
        fail(403, "share_usage_limit_reached", QStringLiteral("The share code has reached its usage limit."));
    }
    if (const std::optional<qint64> maxUsers = row.optionalInteger(kMaxUsers)) {
        auto users = m_db->prepare(
            "SELECT COUNT(DISTINCT account_id), SUM(account_id = ?2) FROM share_redemptions "
            "WHERE invitation_id = ?1");
        users.bind(1, invitationId).bind(2, context.accountId);
        users.step();
        // An account that redeemed before has a non-zero sum and passes; a new account is refused
        // once the distinct count reaches the limit. With maxUsers 2 after accounts A and B, C is
        // refused and A passes.
        if (users.integer(1) == 0 && users.integer(0) >= *maxUsers) {
            fail(403, "share_user_limit_reached",
                 QStringLiteral("The share code has reached its user limit."));
        }
    }
    // Checked only when a device is given, and per account. With a limit of 1 after device D1, the
    // same account on D2 is refused, while D1 passes again.
    if (const std::optional<qint64> maxDevices = row.optionalInteger(kMaxDevicesPerUser);
        maxDevices && device) {
        auto devices = m_db->prepare(
            "SELECT COUNT(DISTINCT device_public_id), SUM(device_public_id = ?3) FROM share_redemptions "
            "WHERE invitation_id = ?1 AND account_id = ?2");
        devices.bind(1, invitationId).bind(2, context.accountId).bind(3, *device);
        devices.step();
        if (devices.integer(1) == 0 && devices.integer(0) >= *maxDevices) {
            fail(403, "share_device_limit_reached",
                 QStringLiteral("The share code has reached its limit of devices for your account."));
        }
    }
    const QString role = row.text(kRole);
    // canShare comes from allow_reshare and canManage from an admin role. The quota and extensions
    // travel with the member, so later role changes keep them.
    const QJsonObject rights =
        memberRights(storedJson(row.text(kPermissions)).toObject(), row.integer(kAllowReshare) != 0,
                     role == QLatin1String("admin"), optionalNumber(row.optionalInteger(kUploadQuota)),
                     storedJson(row.text(kExtensions)));
    // The redemption is logged before use_count rises, so the user and device counts of the next
    // redemption include this one.
    m_db->prepare(
            "INSERT INTO share_redemptions (invitation_id, account_id, device_public_id) VALUES (?1, ?2, ?3)")
        .bind(1, invitationId)
        .bind(2, context.accountId)
        .bind(3, device)
        .run();
    m_db->prepare("UPDATE share_invitations SET use_count = use_count + 1 WHERE id = ?1")
        .bind(1, invitationId)
        .run();
    // On conflict only role and permissions change; joined_at_ms keeps the first join, so member
    // and folder lists keep their order.
    m_db->prepare(
            "INSERT INTO share_members (folder_public_id, account_id, role, permissions_json, joined_at_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (folder_public_id, account_id) DO UPDATE SET role = ?3, "
            "permissions_json = ?4")
        .bind(1, folder)
        .bind(2, context.accountId)
        .bind(3, role)
        .bind(4, compactJson(rights))
        .bind(5, nowMs())
        .run();
    if (access) {
        // A member that joins again takes the new invitation's rights; its live connections had the old.
        endShareConnections(folder, context.accountId, QStringLiteral("share-permissions-changed"));
    }
    addShareActivity(
        folder, QStringLiteral("%1 joined (%2)")
                    .arg(accountJson(context.accountId).value(QStringLiteral("email")).toString(), role));
    // The answer is the folder as addJoinedFolders presents it, so it matches what the account's
    // folder list will show.
    QJsonArray joined;
    addJoinedFolders(context.accountId, joined);
    for (const QJsonValue& entry : std::as_const(joined)) {
        if (entry.toObject().value(QStringLiteral("folderPublicId")).toString() == folder) {
            return jsonResponse(200, QJsonObject{{"folder", entry}});
        }
    }
    fail(500, "internal_error", QStringLiteral("The membership was not stored."));
}

// ---------------------------------------------------------------- members and activity

namespace {

// The folder's access for a route that manages it, or the route's refusal.
template <typename Access>
Access requireManager(std::optional<Access> access) {
    // Returns a copy of the access. It refuses with 404 when there is no access and with 403 when
    // the caller is neither the owner nor holds canManage.
    if (!access) {
        fail(404, "share_folder_not_found", QStringLiteral("No such shared folder."));
    }
    if (!access->owner && !access->permissions.value(QStringLiteral("canManage")).toBool()) {
        fail(403, "forbidden", QStringLiteral("You may not manage this folder."));
    }
    return *access;
}

}  // namespace

// Only the owner and managers may list members. The owner has no share_members row and so is not
// listed.
HttpResponse AccountServer::listShareMembers(Context& context) {
    requireManager(folderAccess(context.accountId, context.params[0]));
    auto rows = m_db->prepare(
        "SELECT m.account_id, a.email, m.role, m.joined_at_ms FROM share_members m JOIN accounts a "
        "ON a.id = m.account_id WHERE m.folder_public_id = ?1 ORDER BY m.joined_at_ms, m.rowid");
    rows.bind(1, context.params[0]);
    QJsonArray members;
    while (rows.step()) {
        members.append(QJsonObject{{"userId", rows.text(0)},
                                   {"email", rows.text(1)},
                                   {"role", rows.text(2)},
                                   {"joinedAt", isoUtc(rows.integer(3))}});
    }
    return jsonResponse(200, QJsonObject{{"members", members}});
}

HttpResponse AccountServer::updateShareMember(Context& context) {
    const QString folder = context.params[0];
    const QString userId = context.params[1];
    const FolderAccess access = requireManager(folderAccess(context.accountId, folder));
    const QString role = requireRole(context.text("role"));
    // The owner is refused before any lookup, whatever role was asked for.
    if (userId == access.ownerAccountId) {
        fail(403, "share_owner_protected", QStringLiteral("The folder's owner cannot be changed."));
    }
    const std::optional<QJsonObject> current = memberPermissions(userId, folder);
    if (!current) {
        fail(404, "share_member_not_found", QStringLiteral("No such member of this folder."));
    }
    // The member's canShare is kept, and an admin role forces it true. The quota and extensions
    // carry over from the current rights, while the ten keys come only from the new role's preset.
    const QJsonObject rights =
        memberRights(rolePreset(role),
                     current->value(QStringLiteral("canShare")).toBool() || role == QLatin1String("admin"),
                     role == QLatin1String("admin"), current->value(QStringLiteral("uploadQuotaBytes")),
                     current->value(QStringLiteral("allowedExtensions")));
    m_db->prepare(
            "UPDATE share_members SET role = ?3, permissions_json = ?4 WHERE folder_public_id = ?1 AND "
            "account_id = ?2")
        .bind(1, folder)
        .bind(2, userId)
        .bind(3, role)
        .bind(4, compactJson(rights))
        .run();
    // Connections opened under the old rights end, and the member must reconnect to get the new
    // ones.
    endShareConnections(folder, userId, QStringLiteral("share-permissions-changed"));
    addShareActivity(folder, QStringLiteral("%1 became %2")
                                 .arg(accountJson(userId).value(QStringLiteral("email")).toString(), role));
    return jsonResponse(200, QJsonObject{});
}

HttpResponse AccountServer::removeShareMember(Context& context) {
    const QString folder = context.params[0];
    const QString userId = context.params[1];
    const std::optional<FolderAccess> access = folderAccess(context.accountId, folder);
    // A member may leave by itself; removing another takes management.
    if (userId != context.accountId || !access || access->owner) {
        requireManager(access);
    }
    // By here access is set: a caller leaving by itself reaches this only with access, and every
    // other path went through requireManager, which refuses a missing one.
    if (userId == access->ownerAccountId) {
        fail(403, "share_owner_protected", QStringLiteral("The folder's owner cannot be removed."));
    }
    // The email is read before the delete, so the log line can name the member.
    const QString email = accountJson(userId).value(QStringLiteral("email")).toString();
    m_db->prepare("DELETE FROM share_members WHERE folder_public_id = ?1 AND account_id = ?2")
        .bind(1, folder)
        .bind(2, userId)
        .run();
    // No deleted row means the account was not a stored member of the folder, so the request gets
    // 404.
    if (m_db->changes() == 0) {
        fail(404, "share_member_not_found", QStringLiteral("No such member of this folder."));
    }
    endShareConnections(folder, userId, QStringLiteral("share-access-revoked"));
    addShareActivity(folder, QStringLiteral("%1 was removed").arg(email));
    return HttpResponse{204, {}, {}};
}

// Only the owner and managers may read the log, which is returned newest first with rowid breaking
// equal times.
HttpResponse AccountServer::listShareActivity(Context& context) {
    requireManager(folderAccess(context.accountId, context.params[0]));
    auto rows = m_db->prepare(
        "SELECT id, action, created_at_ms FROM share_activity WHERE folder_public_id = ?1 "
        "ORDER BY created_at_ms DESC, rowid DESC");
    rows.bind(1, context.params[0]);
    QJsonArray activity;
    while (rows.step()) {
        activity.append(QJsonObject{
            {"id", rows.text(0)}, {"action", rows.text(1)}, {"createdAt", isoUtc(rows.integer(2))}});
    }
    return jsonResponse(200, QJsonObject{{"activity", activity}});
}

// ---------------------------------------------------------------- browser links

HttpResponse AccountServer::revokeWebShare(Context& context) {
    // Any invitation can be revoked through this route, not only browser links. The join with
    // shared_folders finds the folder's owner.
    auto row = m_db->prepare(
        "SELECT i.folder_public_id, i.creator_account_id, f.account_id FROM share_invitations i "
        "JOIN shared_folders f ON f.folder_public_id = i.folder_public_id WHERE i.id = ?1");
    row.bind(1, context.params[0]);
    if (!row.step()) {
        fail(404, "share_invitation_not_found", QStringLiteral("No such invitation."));
    }
    // Only the creator and the folder's owner may revoke; canManage alone is not enough here.
    if (row.text(1) != context.accountId && row.text(2) != context.accountId) {
        fail(403, "forbidden",
             QStringLiteral("Only the invitation's creator or the folder's owner may revoke it."));
    }
    const QString folder = row.text(0);
    // The row stays, marked inactive: redeemShare then answers share_code_invalid, startWebSession
    // refuses sessions, and restoreWebShares skips it. Members who already joined keep their
    // membership.
    m_db->prepare("UPDATE share_invitations SET active = 0 WHERE id = ?1").bind(1, context.params[0]).run();
    m_signaling->removeWebShare(context.params[0]);
    addShareActivity(folder, QStringLiteral("Invitation revoked"));
    return HttpResponse{204, {}, {}};
}

HttpResponse AccountServer::listWebShareTransfers(Context& context) {
    auto row =
        m_db->prepare("SELECT folder_public_id, creator_account_id FROM share_invitations WHERE id = ?1");
    row.bind(1, context.params[0]);
    if (!row.step()) {
        fail(404, "share_invitation_not_found", QStringLiteral("No such invitation."));
    }
    // The creator may always read the transfers; anyone else needs owner or manager access to the
    // folder.
    if (row.text(1) != context.accountId) {
        requireManager(folderAccess(context.accountId, row.text(0)));
    }
    auto rows = m_db->prepare(
        "SELECT id, direction, file_name, file_size, succeeded, connection_method, failure_code, "
        "created_at_ms "
        "FROM web_share_transfers WHERE invitation_id = ?1 ORDER BY created_at_ms DESC, rowid DESC");
    rows.bind(1, context.params[0]);
    QJsonArray transfers;
    while (rows.step()) {
        transfers.append(QJsonObject{{"id", rows.text(0)},
                                     {"direction", rows.text(1)},
                                     {"fileName", optionalString(rows.optionalText(2))},
                                     {"fileSize", rows.integer(3)},
                                     {"succeeded", rows.integer(4) != 0},
                                     {"connectionMethod", rows.text(5)},
                                     {"failureCode", optionalString(rows.optionalText(6))},
                                     {"createdAt", isoUtc(rows.integer(7))}});
    }
    return jsonResponse(200, QJsonObject{{"transfers", transfers}});
}

// Counts a new browser session against the invitation and returns whether it may start.
bool AccountServer::startWebSession(const QString& invitationId) {
    auto row = m_db->prepare(
        "SELECT active, expires_at_ms, max_uses, use_count FROM share_invitations WHERE id = ?1");
    row.bind(1, invitationId);
    if (!row.step()) {
        return true;  // a browser link a test hook made, without an invitation
    }
    const std::optional<qint64> expires = row.optionalInteger(1);
    const std::optional<qint64> maxUses = row.optionalInteger(2);
    // A session is refused when the invitation is inactive, expired at or before now, or out of
    // uses. For example, maxUses 3 with use_count 3 returns false.
    if (row.integer(0) == 0 || (expires && *expires <= nowMs()) || (maxUses && row.integer(3) >= *maxUses)) {
        return false;
    }
    // Each started session takes one use, sharing maxUses with code redemptions.
    m_db->prepare("UPDATE share_invitations SET use_count = use_count + 1 WHERE id = ?1")
        .bind(1, invitationId)
        .run();
    return true;
}

void AccountServer::recordWebTransfer(const QString& invitationId, const QJsonObject& report) {
    auto known = m_db->prepare("SELECT 1 FROM share_invitations WHERE id = ?1");
    known.bind(1, invitationId);
    // Reports for unknown invitations are dropped, so no transfer row exists without its
    // invitation.
    if (!known.step()) {
        return;
    }
    const QJsonValue fileName = report.value(QStringLiteral("fileName"));
    const QJsonValue failureCode = report.value(QStringLiteral("failureCode"));
    m_db->prepare(
            "INSERT INTO web_share_transfers (id, invitation_id, direction, file_name, file_size, succeeded, "
            "connection_method, failure_code, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind(1, QUuid::createUuid().toString(QUuid::WithoutBraces))
        .bind(2, invitationId)
        .bind(3, report.value(QStringLiteral("direction")).toString(QStringLiteral("download")))
        .bind(4, fileName.isString() ? std::optional(fileName.toString()) : std::nullopt)
        .bind(5, qint64(report.value(QStringLiteral("fileSize")).toInteger()))
        .bind(6, qint64(report.value(QStringLiteral("succeeded")).toBool() ? 1 : 0))
        .bind(7, report.value(QStringLiteral("connectionMethod")).toString(QStringLiteral("unknown")))
        .bind(8, failureCode.isString() ? std::optional(failureCode.toString()) : std::nullopt)
        .bind(9, nowMs())
        .run();
}

}  // namespace pelmar::devserver
