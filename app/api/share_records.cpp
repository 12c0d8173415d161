/*
 * Reads the share centre's records from server JSON and writes the body of an invitation request.
 * Each fromJson fills its record and also checks keys it does not keep, so a reply that lacks or
 * mistypes them fails even though those values are dropped. CreatedShareInvitation is either read
 * from the creation reply or rebuilt from a stored ShareInvitation. ShareCreateOptions::toJson
 * goes the other way, from the options the user chose to the request body.
 */
#include "api/share_records.h"

#include "common/json_reader.h"

namespace pelmar {

ShareInvitation ShareInvitation::fromJson(const QJsonObject& object) {
    ShareInvitation invitation;
    invitation.id = json::requireString(object, QStringLiteral("id"));
    invitation.folderPublicId = json::requireString(object, QStringLiteral("folderPublicId"));
    // Roles go through shareRoleFromWire, so an unknown role text becomes viewOnly rather than
    // failing.
    invitation.role = shareRoleFromWire(json::requireString(object, QStringLiteral("role")));
    invitation.active = json::requireBool(object, QStringLiteral("active"));
    invitation.useCount = json::requireTruncatedNumber(object, QStringLiteral("useCount"));
    invitation.createdAt = json::requireDateTime(object, QStringLiteral("createdAt"));
    invitation.expiresAt = json::optionalDateTime(object, QStringLiteral("expiresAt"));
    invitation.maxUses = json::optionalTruncatedNumber(object, QStringLiteral("maxUses"));
    invitation.providerDeviceId = json::optionalString(object, QStringLiteral("providerDeviceId"));
    invitation.code = json::optionalString(object, QStringLiteral("code"));
    invitation.link = json::optionalString(object, QStringLiteral("link"));
    invitation.qrPayload = json::optionalString(object, QStringLiteral("qrPayload"));
    // Part of the invitation's form although the record keeps none of them.
    json::requireBool(object, QStringLiteral("passwordRequired"));
    json::requireStringList(object, QStringLiteral("allowedExtensions"));
    json::requireBool(object, QStringLiteral("allowReshare"));
    // These four limits are validated but not kept in the record.
    for (const char* key : {"maxUsers", "maxDevicesPerUser", "uploadQuotaBytes", "maxFileSizeBytes"}) {
        json::checkOptionalNumber(object, QLatin1String(key));
    }
    return invitation;
}

CreatedShareInvitation CreatedShareInvitation::fromJson(const QJsonObject& object) {
    CreatedShareInvitation created;
    created.code = json::requireString(object, QStringLiteral("code"));
    created.link = json::optionalString(object, QStringLiteral("link"));
    created.qrPayload = json::requireString(object, QStringLiteral("qrPayload"));
    // The nested invitation is parsed only so that a malformed one fails the reply; the parsed
    // record is discarded.
    ShareInvitation::fromJson(json::requireObject(object, QStringLiteral("invitation")));
    return created;
}

std::optional<CreatedShareInvitation> CreatedShareInvitation::fromInvitation(
    const ShareInvitation& invitation) {
    if (!invitation.code) {
        return std::nullopt;
    }
    // The QR payload falls back to the link, then to the code. An invitation with code "X", no
    // link and no QR payload gives qrPayload "X".
    const QString qr = invitation.qrPayload.value_or(invitation.link.value_or(*invitation.code));
    return CreatedShareInvitation{*invitation.code, invitation.link, qr};
}

ShareMember ShareMember::fromJson(const QJsonObject& object) {
    ShareMember member;
    member.userId = json::requireString(object, QStringLiteral("userId"));
    member.email = json::optionalString(object, QStringLiteral("email"));
    member.role = shareRoleFromWire(json::requireString(object, QStringLiteral("role")));
    // joinedAt is required but not stored.
    json::requireDateTime(object, QStringLiteral("joinedAt"));
    return member;
}

ShareActivity ShareActivity::fromJson(const QJsonObject& object) {
    // The id must be present as text but is not kept; only the action and the time reach the
    // record.
    json::requireString(object, QStringLiteral("id"));
    return ShareActivity{json::requireString(object, QStringLiteral("action")),
                         json::requireDateTime(object, QStringLiteral("createdAt"))};
}

WebShareTransfer WebShareTransfer::fromJson(const QJsonObject& object) {
    // As with activity, the id is checked and dropped, and failureCode below is only type-checked.
    json::requireString(object, QStringLiteral("id"));
    WebShareTransfer transfer;
    transfer.direction = json::requireString(object, QStringLiteral("direction"));
    transfer.fileName = json::optionalString(object, QStringLiteral("fileName"));
    transfer.fileSize = json::requireTruncatedNumber(object, QStringLiteral("fileSize"));
    transfer.succeeded = json::requireBool(object, QStringLiteral("succeeded"));
    transfer.connectionMethod = json::requireString(object, QStringLiteral("connectionMethod"));
    transfer.createdAt = json::requireDateTime(object, QStringLiteral("createdAt"));
    json::checkOptionalString(object, QStringLiteral("failureCode"));
    return transfer;
}

OrderedJson ShareCreateOptions::toJson() const {
    OrderedJson body = OrderedJson::object({
        {QStringLiteral("folderPublicId"), folder.folderPublicId},
        {QStringLiteral("role"), shareRoleWireName(role)},
    });
    // An empty map leaves out "permissions". Otherwise each pair is copied in the map's own order.
    if (!permissions.isEmpty()) {
        OrderedJson map = OrderedJson::object();
        for (const auto& [key, value] : permissions) {
            map.insert(key, value);
        }
        body.insert(QStringLiteral("permissions"), map);
    }
    // expiresAt is converted to UTC ISO text, or written as an explicit null when absent.
    body.insert(QStringLiteral("expiresAt"),
                expiresAt ? OrderedJson(expiresAt->toUtcIsoString()) : OrderedJson(nullptr));
    body.insert(QStringLiteral("maxUses"), maxUses);
    body.insert(QStringLiteral("maxUsers"), maxUsers);
    body.insert(QStringLiteral("maxDevicesPerUser"), maxDevicesPerUser);
    body.insert(QStringLiteral("uploadQuotaBytes"), uploadQuotaBytes);
    body.insert(QStringLiteral("providerDeviceId"), providerDeviceId);
    body.insert(QStringLiteral("maxFileSizeBytes"), maxFileSizeBytes);
    body.insert(QStringLiteral("allowedExtensions"), OrderedJson::stringArray(allowedExtensions));
    body.insert(QStringLiteral("allowReshare"), allowReshare);
    body.insert(QStringLiteral("password"), password);
    return body;
}

}  // namespace pelmar
