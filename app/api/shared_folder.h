// Shared folders, the roles a share can hand out and the permission keys of an invitation.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace pelmar {

struct SharedFolder {
    QString folderPublicId;
    QString name;
    bool ownedByCurrentUser = false;
    std::optional<QString> providerDeviceId;
    std::optional<QString> providerDeviceName;
    QString providerStatus = QStringLiteral("unknown");
    bool canView = false;
    bool canDownload = false;
    bool canPrint = false;
    bool canEdit = false;
    bool canUpload = false;
    bool canRename = false;
    bool canMove = false;
    bool canDelete = false;
    bool canShare = false;
    bool canManage = false;
    bool canViewOwnUploads = false;
    bool canEditOwnUploads = false;
    std::optional<qint64> uploadQuotaBytes;
    qint64 uploadedBytes = 0;
    QStringList allowedExtensions;

    static SharedFolder fromJson(const QJsonObject& object);

    bool operator==(const SharedFolder&) const = default;
};

enum class ShareRole { viewOnly, submissionOnly, upload, edit, admin };

// "view_only", "submission_only", "upload", "edit", "admin".
QString shareRoleWireName(ShareRole role);
// Any text that is not one of the other four roles reads as view only.
ShareRole shareRoleFromWire(const QString& text);

// A permission map: the permission keys below with their values, in the keys' order.
using SharePermissionMap = QList<std::pair<QString, bool>>;

// "canView", "canDownload", "canPrint", "canUpload", "canEdit", "canRename", "canMove", "canDelete",
// "canViewOwnUploads", "canEditOwnUploads".
const QStringList& sharePermissionKeys();
// All ten keys, each set as the role's preset says.
SharePermissionMap sharePermissionsFor(ShareRole role);
// Sets one key and keeps the dependent keys consistent (editing needs viewing, and so on).
void setSharePermission(SharePermissionMap& map, const QString& key, bool value);
std::optional<bool> sharePermission(const SharePermissionMap& map, const QString& key);

}  // namespace pelmar
