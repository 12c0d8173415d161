/*
 * Reads a shared folder and its permissions from server JSON, and handles share roles and
 * permission maps. Roles travel as snake_case text through shareRoleWireName and
 * shareRoleFromWire. A SharePermissionMap is an ordered list of key and flag pairs.
 * sharePermissionsFor fills every key of sharePermissionKeys from a role. setSharePermission
 * changes one key and keeps the keys that depend on it consistent. sharePermission looks a key up.
 * All map operations are linear scans by key.
 */
#include "api/shared_folder.h"

#include "common/json_reader.h"

namespace pelmar {

SharedFolder SharedFolder::fromJson(const QJsonObject& object) {
    SharedFolder folder;
    folder.folderPublicId = json::requireString(object, QStringLiteral("folderPublicId"));
    folder.name = json::requireString(object, QStringLiteral("name"));
    folder.ownedByCurrentUser = json::requireBool(object, QStringLiteral("ownedByCurrentUser"));
    folder.providerDeviceId = json::optionalString(object, QStringLiteral("providerDeviceId"));
    folder.providerDeviceName = json::optionalString(object, QStringLiteral("providerDeviceName"));
    // A missing provider status reads as "unknown". providerPlatform is only checked, not kept.
    folder.providerStatus =
        json::optionalString(object, QStringLiteral("providerStatus")).value_or(QStringLiteral("unknown"));
    json::checkOptionalString(object, QStringLiteral("providerPlatform"));

    // permissions must be an object. canView, canDownload and canEdit are required, and every
    // other flag is false when absent. uploadedBytes defaults to 0, while uploadQuotaBytes stays
    // unset when missing.
    const QJsonObject permissions = json::requireObject(object, QStringLiteral("permissions"));
    folder.canView = json::requireBool(permissions, QStringLiteral("canView"));
    folder.canDownload = json::requireBool(permissions, QStringLiteral("canDownload"));
    folder.canPrint = json::optionalBool(permissions, QStringLiteral("canPrint"), false);
    folder.canEdit = json::requireBool(permissions, QStringLiteral("canEdit"));
    folder.canUpload = json::optionalBool(permissions, QStringLiteral("canUpload"), false);
    folder.canRename = json::optionalBool(permissions, QStringLiteral("canRename"), false);
    folder.canMove = json::optionalBool(permissions, QStringLiteral("canMove"), false);
    folder.canDelete = json::optionalBool(permissions, QStringLiteral("canDelete"), false);
    folder.canShare = json::optionalBool(permissions, QStringLiteral("canShare"), false);
    folder.canManage = json::optionalBool(permissions, QStringLiteral("canManage"), false);
    folder.canViewOwnUploads = json::optionalBool(permissions, QStringLiteral("canViewOwnUploads"), false);
    folder.canEditOwnUploads = json::optionalBool(permissions, QStringLiteral("canEditOwnUploads"), false);
    folder.uploadQuotaBytes = json::optionalTruncatedNumber(permissions, QStringLiteral("uploadQuotaBytes"));
    folder.uploadedBytes =
        json::optionalTruncatedNumber(permissions, QStringLiteral("uploadedBytes")).value_or(0);
    folder.allowedExtensions = json::optionalStringList(permissions, QStringLiteral("allowedExtensions"));
    // maxDevices is checked but not stored.
    json::checkOptionalNumber(permissions, QStringLiteral("maxDevices"));
    return folder;
}

QString shareRoleWireName(ShareRole role) {
    // Every enum value returns inside the switch; the trailing return only covers a value outside
    // the enum.
    switch (role) {
        case ShareRole::viewOnly:
            return QStringLiteral("view_only");
        case ShareRole::submissionOnly:
            return QStringLiteral("submission_only");
        case ShareRole::upload:
            return QStringLiteral("upload");
        case ShareRole::edit:
            return QStringLiteral("edit");
        case ShareRole::admin:
            return QStringLiteral("admin");
    }
    return QStringLiteral("view_only");
}

// Matching is exact and case-sensitive. Any other text, including "view_only" and unknown roles,
// maps to viewOnly.
ShareRole shareRoleFromWire(const QString& text) {
    if (text == QLatin1String("submission_only")) {
        return ShareRole::submissionOnly;
    }
    if (text == QLatin1String("upload")) {
        return ShareRole::upload;
    }
    if (text == QLatin1String("edit")) {
        return ShareRole::edit;
    }
    if (text == QLatin1String("admin")) {
        return ShareRole::admin;
    }
    return ShareRole::viewOnly;
}

// Ten keys in a fixed order, which is the order of every map sharePermissionsFor builds. canShare
// and canManage, though read into SharedFolder, are not among them.
const QStringList& sharePermissionKeys() {
    static const QStringList keys = {
        QStringLiteral("canView"),           QStringLiteral("canDownload"),
        QStringLiteral("canPrint"),          QStringLiteral("canUpload"),
        QStringLiteral("canEdit"),           QStringLiteral("canRename"),
        QStringLiteral("canMove"),           QStringLiteral("canDelete"),
        QStringLiteral("canViewOwnUploads"), QStringLiteral("canEditOwnUploads"),
    };
    return keys;
}

// Each role grants a fixed subset of the keys; admin grants all ten.
SharePermissionMap sharePermissionsFor(ShareRole role) {
    QStringList granted;
    switch (role) {
        case ShareRole::viewOnly:
            granted = {"canView", "canDownload", "canPrint"};
            break;
        case ShareRole::submissionOnly:
            granted = {"canUpload", "canViewOwnUploads"};
            break;
        case ShareRole::upload:
            granted = {"canView", "canDownload", "canPrint", "canUpload", "canViewOwnUploads"};
            break;
        case ShareRole::edit:
            granted = {"canView",   "canDownload", "canPrint",          "canUpload",        "canEdit",
                       "canRename", "canMove",     "canViewOwnUploads", "canEditOwnUploads"};
            break;
        case ShareRole::admin:
            granted = sharePermissionKeys();
            break;
    }
    SharePermissionMap map;
    // The map always has all ten keys in key order, each true only when the role grants it. For
    // example, submissionOnly yields canUpload and canViewOwnUploads true and the other eight
    // false.
    for (const QString& key : sharePermissionKeys()) {
        map.append({key, granted.contains(key)});
    }
    return map;
}

namespace {

// Updates the first entry with the key in place, keeping its position, or appends a new entry at
// the end.
void put(SharePermissionMap& map, const QString& key, bool value) {
    for (auto& entry : map) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    map.append({key, value});
}

}  // namespace

// Two dependency chains are kept. canRename, canMove and canDelete need canEdit, and these and
// canEdit need canView. canEditOwnUploads needs canViewOwnUploads. Turning a key on turns on what
// it needs, and turning one off turns off what depends on it.
void setSharePermission(SharePermissionMap& map, const QString& key, bool value) {
    put(map, key, value);
    const auto oneOf = [&](std::initializer_list<const char*> keys) {
        for (const char* candidate : keys) {
            if (key == QLatin1String(candidate)) {
                return true;
            }
        }
        return false;
    };
    // Example: setting canMove true also sets canView and canEdit true, and the later steps add
    // nothing more.
    if (value && oneOf({"canEdit", "canRename", "canMove", "canDelete"})) {
        put(map, QStringLiteral("canView"), true);
    }
    if (value && oneOf({"canRename", "canMove", "canDelete"})) {
        put(map, QStringLiteral("canEdit"), true);
    }
    // Clearing canView clears canEdit and the three edit-dependent keys. Clearing canEdit alone
    // leaves canView as it is.
    if (!value && key == QLatin1String("canView")) {
        for (const char* dependent : {"canEdit", "canRename", "canMove", "canDelete"}) {
            put(map, QLatin1String(dependent), false);
        }
    }
    if (!value && key == QLatin1String("canEdit")) {
        for (const char* dependent : {"canRename", "canMove", "canDelete"}) {
            put(map, QLatin1String(dependent), false);
        }
    }
    // The own-uploads pair is linked the same way: editing own uploads needs viewing them.
    if (value && key == QLatin1String("canEditOwnUploads")) {
        put(map, QStringLiteral("canViewOwnUploads"), true);
    }
    if (!value && key == QLatin1String("canViewOwnUploads")) {
        put(map, QStringLiteral("canEditOwnUploads"), false);
    }
}

// Returns the flag of the first entry with the key, or none when the key is absent, which callers
// can tell apart from an explicit false.
std::optional<bool> sharePermission(const SharePermissionMap& map, const QString& key) {
    for (const auto& entry : map) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}

}  // namespace pelmar
