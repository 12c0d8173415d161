// Small records that the server API client builds from single replies.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include "api/relay_records.h"
#include "common/timestamp.h"

namespace pelmar {

// The sign-in providers of the browser sign-in; the name is what the server receives.
enum class SocialProvider { apple, google };
QString socialProviderName(SocialProvider provider);

struct BrowserOAuthStart {
    QString flowId;
    QUrl authorizationUrl;
};

// One browser sign-in in progress: the server's flow and the verifier of its code challenge.
struct BrowserSocialAuthAttempt {
    QString flowId;
    QString codeVerifier;
};

// A key approval that another device waits for, with what this PC found when it checked it.
struct PendingDeviceApproval {
    QJsonObject request;  // "requestId", "requestingDeviceId", "keyVersion", "challengeHash", ...
    // Empty when the requester is another device of the account whose registered key carries a
    // binding signature that verifies; otherwise why it must not be approved, e.g. "unknown_device"
    // or "binding_signature_invalid".
    QString refusal;

    bool verified() const { return refusal.isEmpty(); }
};

struct DeviceLinkInvitation {
    QString code;
    Timestamp expiresAt;
    qint64 maxDevices = 0;
};

// The account's relay data used this month and its quota.
struct RelayUsage {
    qint64 relayUsageBytes = 0;
    qint64 relayQuotaBytes = 0;

    bool operator==(const RelayUsage&) const = default;
};

// The ranked ICE servers of a configuration request with the relay allowance that came with it.
struct IceConfiguration {
    RelayPlaybackPolicy policy;
    QList<QJsonObject> servers;
};

}  // namespace pelmar
