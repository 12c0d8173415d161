// The share centre's records besides the shared folder: invitations, the reply to creating one,
// members, activity, browser-link transfers, and the options an invitation is created from.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/ordered_json.h"
#include "api/shared_folder.h"
#include "common/timestamp.h"

namespace pelmar {

struct ShareInvitation {
    QString id;
    QString folderPublicId;
    ShareRole role = ShareRole::viewOnly;
    bool active = false;
    qint64 useCount = 0;
    Timestamp createdAt;
    std::optional<Timestamp> expiresAt;  // none: never expires
    std::optional<qint64> maxUses;       // none: unlimited
    std::optional<QString> providerDeviceId;
    std::optional<QString> code;
    std::optional<QString> link;
    std::optional<QString> qrPayload;

    static ShareInvitation fromJson(const QJsonObject& object);
};

struct CreatedShareInvitation {
    QString code;
    std::optional<QString> link;
    QString qrPayload;

    // The reply to creating an invitation; its "invitation" must read as a `ShareInvitation`.
    static CreatedShareInvitation fromJson(const QJsonObject& object);
    // The same details shown again for a stored invitation; none when it has no code.
    static std::optional<CreatedShareInvitation> fromInvitation(const ShareInvitation& invitation);
};

struct ShareMember {
    QString userId;
    std::optional<QString> email;
    ShareRole role = ShareRole::viewOnly;

    static ShareMember fromJson(const QJsonObject& object);
};

struct ShareActivity {
    QString action;
    Timestamp createdAt;

    static ShareActivity fromJson(const QJsonObject& object);
};

struct WebShareTransfer {
    QString direction;
    std::optional<QString> fileName;
    qint64 fileSize = 0;
    bool succeeded = false;
    QString connectionMethod;
    Timestamp createdAt;

    static WebShareTransfer fromJson(const QJsonObject& object);
    // Exactly "upload"; every other direction is a download by the browser.
    bool isUpload() const { return direction == QLatin1String("upload"); }
};

struct ShareCreateOptions {
    SharedFolder folder;
    ShareRole role = ShareRole::viewOnly;
    std::optional<Timestamp> expiresAt;
    std::optional<qint64> maxUses;
    std::optional<qint64> maxUsers;
    std::optional<qint64> maxDevicesPerUser;
    std::optional<qint64> uploadQuotaBytes;
    std::optional<QString> providerDeviceId;
    std::optional<qint64> maxFileSizeBytes;
    QStringList allowedExtensions;
    bool allowReshare = false;
    std::optional<QString> password;
    SharePermissionMap permissions;

    // The body of the invitation request: every key always written (null when absent) except
    // "permissions", which is left out when the map is empty.
    OrderedJson toJson() const;
};

}  // namespace pelmar
