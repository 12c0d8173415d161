// Device links of the stand-in server: a device of one account invites a device of another account
// into its device group with a short code, and the two accounts then list each other's linked device
// with "linked": true until either side removes the link. Also the NAS agents' status list, which only
// a test hook fills (no agent reports to the stand-in).
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include "account_server.h"
#include "route_context.h"
#include "sqlite_db.h"

namespace pelmar::devserver {
namespace {

// Letters and digits a person reads back without confusing them (no I, O, 0 or 1).
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kCodeLength = 10;
// 10 * 60 * 1000 = 600 000 ms, so a code created at t is stored with expires_at_ms = t + 600 000,
// and redeeming finds it only while that value is still greater than the current time.
constexpr qint64 kInvitationLifetimeMs = 10 * 60 * 1000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// A code from the system's secure random source: 32^10, about 2^50 possibilities, for ten minutes
// and one use.
QString newLinkCode() {
    QString code;
    QRandomGenerator* random = QRandomGenerator::system();
    for (int i = 0; i < kCodeLength; ++i) {
        // sizeof counts the terminating NUL, so sizeof(kCodeAlphabet) - 1 is 32 and bounded(32)
        // yields 0 to 31: each index picks a letter or digit and never the terminator.
        code.append(QLatin1Char(kCodeAlphabet[random->bounded(int(sizeof(kCodeAlphabet) - 1))]));
    }
    return code;
}

}  // namespace

void AccountServer::addDeviceLinkRoutes() {
    // Both tables are created with IF NOT EXISTS, so registering the routes again keeps stored
    // invitations and links. Each row names devices through REFERENCES devices(device_public_id)
    // with ON DELETE CASCADE.
    m_db->exec(R"sql(
        CREATE TABLE IF NOT EXISTS device_link_invitations (
            code TEXT PRIMARY KEY,
            source_device_id TEXT NOT NULL REFERENCES devices(device_public_id) ON DELETE CASCADE,
            expires_at_ms INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS device_links (
            source_device_id TEXT NOT NULL REFERENCES devices(device_public_id) ON DELETE CASCADE,
            target_device_id TEXT NOT NULL REFERENCES devices(device_public_id) ON DELETE CASCADE,
            created_at_ms INTEGER NOT NULL,
            PRIMARY KEY (source_device_id, target_device_id));
    )sql");
    const auto add = [this](const char* method, const char* pattern,
                            HttpResponse (AccountServer::*handler)(Context&)) {
        m_routes.append(Route{QString::fromLatin1(method),
                              QString::fromLatin1(pattern).split(QLatin1Char('/'), Qt::SkipEmptyParts), true,
                              handler});
    };
    add("POST", "/devices/link-invitations", &AccountServer::createDeviceLinkInvitation);
    add("POST", "/devices/link-redeem", &AccountServer::redeemDeviceLink);
    // The "*" segment carries the other device's id, which removeDeviceLink reads as
    // context.params[0].
    add("DELETE", "/devices/links/*", &AccountServer::removeDeviceLink);
}

// The source device is checked against the caller's account before anything is written, so an
// invitation can only name one of the caller's devices.
HttpResponse AccountServer::createDeviceLinkInvitation(Context& context) {
    const QString source = context.text("sourceDeviceId");
    requireOwnDevice(context, source);
    // The expiry is computed once, so every retry of the loop stores the same deadline.
    const qint64 expiresAt = nowMs() + kInvitationLifetimeMs;
    QString code;
    do {
        code = newLinkCode();
        // Expired invitations are purged on each attempt, which also frees their codes for reuse;
        // the <= here is the exact complement of the > test in redeemDeviceLink.
        m_db->prepare("DELETE FROM device_link_invitations WHERE expires_at_ms <= ?1").bind(1, nowMs()).run();
        auto insert = m_db->prepare(
            "INSERT OR IGNORE INTO device_link_invitations (code, source_device_id, expires_at_ms) "
            "VALUES (?1, ?2, ?3)");
        insert.bind(1, code).bind(2, source).bind(3, expiresAt).run();
    } while (m_db->changes() == 0);
    // maxDevices is fixed at 1 because redeeming deletes the code.
    return jsonResponse(200, QJsonObject{{"code", code},
                                         {"expiresAt", QDateTime::fromMSecsSinceEpoch(expiresAt, Qt::UTC)
                                                           .toString(Qt::ISODateWithMs)},
                                         {"maxDevices", 1}});
}

HttpResponse AccountServer::redeemDeviceLink(Context& context) {
    const QString target = context.text("targetDeviceId");
    // Stored codes hold only uppercase letters and digits, so trimming and upper-casing lets "
    // abcd…" typed in lowercase match.
    const QString code = context.text("code").trimmed().toUpper();
    // Only the caller's own device can become the target of a link.
    requireOwnDevice(context, target);
    auto invitation = m_db->prepare(
        "SELECT source_device_id FROM device_link_invitations WHERE code = ?1 AND expires_at_ms > ?2");
    invitation.bind(1, code).bind(2, nowMs());
    // An unknown code, a used one and an expired one all give the same 404. Expired rows can
    // remain until the next invitation purge, so the expiry is tested here as well.
    if (!invitation.step()) {
        fail(404, "device_link_not_found", QStringLiteral("The link code is unknown, used or expired."));
    }
    const QString source = invitation.text(0);
    // A same-account redeem is refused before the delete below, so the code stays usable for a
    // device of another account.
    if (accountOfDevice(source) == context.accountId) {
        fail(409, "device_link_same_account",
             QStringLiteral("This code was created by a device of the same account."));
    }
    // One use: the code is gone whatever happens next.
    m_db->prepare("DELETE FROM device_link_invitations WHERE code = ?1").bind(1, code).run();
    // The link is stored in one direction, source to target. INSERT OR IGNORE makes a repeat link
    // of the same pair a 200 that keeps the first created_at_ms.
    m_db->prepare(
            "INSERT OR IGNORE INTO device_links (source_device_id, target_device_id, created_at_ms) "
            "VALUES (?1, ?2, ?3)")
        .bind(1, source)
        .bind(2, target)
        .bind(3, nowMs())
        .run();
    log(QStringLiteral("[DEVSERVER] device link %1 -> %2").arg(source, target));
    return jsonResponse(200, QJsonObject{{"sourceDeviceId", source}, {"targetDeviceId", target}});
}

HttpResponse AccountServer::removeDeviceLink(Context& context) {
    // The caller's side of the link must be one of its own devices. A link in both directions
    // between the same two devices loses both rows in one call.
    const QString other = context.params[0];
    // A link of one of the caller's devices with that device, from either side.
    auto removing = m_db->prepare(
        "DELETE FROM device_links WHERE "
        "(target_device_id = ?1 AND source_device_id IN (SELECT device_public_id FROM devices WHERE "
        "account_id = ?2)) OR "
        "(source_device_id = ?1 AND target_device_id IN (SELECT device_public_id FROM devices WHERE "
        "account_id = ?2))");
    removing.bind(1, other).bind(2, context.accountId).run();
    // Nothing deleted means no link between that device and any device of the caller, answered
    // with 404. Success is 204 with an empty body.
    if (m_db->changes() == 0) {
        fail(404, "device_link_not_found", QStringLiteral("No such linked device."));
    }
    return HttpResponse{204, {}, {}};
}

QStringList AccountServer::devicesLinkedToAccount(const QString& accountId) {
    // The first half collects targets of links the account's devices created and the second
    // collects sources of links made toward them. UNION removes duplicates, so a device linked to
    // two of the account's devices is listed once.
    auto statement = m_db->prepare(
        "SELECT l.target_device_id FROM device_links l JOIN devices d ON d.device_public_id = "
        "l.source_device_id WHERE d.account_id = ?1 "
        "UNION SELECT l.source_device_id FROM device_links l JOIN devices d ON d.device_public_id = "
        "l.target_device_id WHERE d.account_id = ?1");
    statement.bind(1, accountId);
    QStringList ids;
    while (statement.step()) {
        ids.append(statement.text(0));
    }
    return ids;
}

HttpResponse AccountServer::nasDevices(Context&) {
    // A non-zero status set through the test hook replaces the list with an error of that status.
    if (m_nasFailureStatus != 0) {
        fail(m_nasFailureStatus, "nas_status_unavailable", QStringLiteral("NAS status is unavailable."));
    }
    return jsonResponse(200, QJsonObject{{"devices", m_nasDevices}});
}

std::optional<HttpResponse> AccountServer::nasTestRoute(const HttpRequest& request) {
    // A missing or malformed body parses to an empty object, so "devices" reads as an empty list
    // and "failStatus" as 0: the hook then clears the list and any failure.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Only a "devices" value that is present but not an array is rejected; an absent one is
    // accepted.
    if (body.contains(QStringLiteral("devices")) && !body.value(QStringLiteral("devices")).isArray()) {
        return errorResponse(400, QStringLiteral("invalid_request"), QStringLiteral("\"devices\" must be a list."));
    }
    setNasStatuses(body.value(QStringLiteral("devices")).toArray(), body.value(QStringLiteral("failStatus")).toInt());
    return jsonResponse(200, QJsonObject{});
}

}  // namespace pelmar::devserver
