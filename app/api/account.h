// The signed-in account and its session tokens.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "common/ordered_json.h"
#include "common/timestamp.h"

namespace pelmar {

struct Account {
    QString id;
    QString email;
    std::optional<QString> displayName;
    QString accountStatus;

    static Account fromJson(const QJsonObject& object);
    // {"id", "email", "displayName" (null when absent), "accountStatus"}.
    OrderedJson toJson() const;

    bool operator==(const Account&) const = default;
};

struct AuthSession {
    Account account;
    QString accessToken;
    QString refreshToken;
    Timestamp expiresAt;

    // Reads the stored form; "expiresAt" may carry a zone designator, which is honoured.
    static AuthSession fromJson(const QJsonObject& object);
    // The stored form: "account", "accessToken", "refreshToken", "expiresAt" (local time, no zone).
    OrderedJson toJson() const;

    bool operator==(const AuthSession&) const = default;
};

}  // namespace pelmar
