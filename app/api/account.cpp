/*
 * Converts the signed-in account and its session between server JSON and the ordered form written
 * back out. Each fromJson reads its fields with the json helpers; only displayName is read as
 * optional. Each toJson writes its keys in a fixed order, and AuthSession nests the account's own
 * form under "account".
 */
#include "api/account.h"

#include "common/json_reader.h"

namespace pelmar {

Account Account::fromJson(const QJsonObject& object) {
    return Account{
        json::requireString(object, QStringLiteral("id")),
        json::requireString(object, QStringLiteral("email")),
        json::optionalString(object, QStringLiteral("displayName")),
        json::requireString(object, QStringLiteral("accountStatus")),
    };
}

OrderedJson Account::toJson() const {
    return OrderedJson::object({
        {QStringLiteral("id"), id},
        {QStringLiteral("email"), email},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("accountStatus"), accountStatus},
    });
}

AuthSession AuthSession::fromJson(const QJsonObject& object) {
    Account account = Account::fromJson(json::requireObject(object, QStringLiteral("account")));
    QString accessToken = json::requireString(object, QStringLiteral("accessToken"));
    QString refreshToken = json::requireString(object, QStringLiteral("refreshToken"));
    // The expiry is read as a date-time here, but toJson writes it back with toLocalIsoString, so
    // a zone that came in is not kept in the stored text.
    Timestamp expiresAt = json::requireDateTime(object, QStringLiteral("expiresAt"));
    return AuthSession{std::move(account), std::move(accessToken), std::move(refreshToken), expiresAt};
}

OrderedJson AuthSession::toJson() const {
    return OrderedJson::object({
        {QStringLiteral("account"), account.toJson()},
        {QStringLiteral("accessToken"), accessToken},
        {QStringLiteral("refreshToken"), refreshToken},
        {QStringLiteral("expiresAt"), expiresAt.toLocalIsoString()},
    });
}

}  // namespace pelmar
