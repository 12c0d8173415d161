/*
 * Reads relay entries from the server's JSON, picks a TCP address to time each one, orders them by
 * measured time and preference, and reads the relay allowance. fromJson validates a relay and
 * fills a RelayEndpoint. probeTarget and iceServers are then derived from its STUN and TURN parts.
 * rankRelayEndpoints combines the endpoints with a latency table keyed by relay id.
 * RelayPlaybackPolicy is read separately and answers quota questions from its byte counts.
 */
#include "api/relay_records.h"

#include <QRegularExpression>
#include <algorithm>

#include "common/json_reader.h"

namespace pelmar {

RelayEndpoint RelayEndpoint::fromJson(const QJsonObject& object) {
    RelayEndpoint relay;
    relay.id = json::requireString(object, QStringLiteral("id"));
    // The region code and the status must exist as text, but their values are not stored; a
    // missing one still fails the whole relay.
    json::requireString(json::requireObject(object, QStringLiteral("region")), QStringLiteral("code"));
    relay.priority = json::requireTruncatedNumber(object, QStringLiteral("priority"));
    json::requireString(object, QStringLiteral("status"));
    relay.recommended = json::optionalBool(object, QStringLiteral("recommended"), false);
    relay.stunUrls =
        json::requireStringList(json::requireObject(object, QStringLiteral("stun")), QStringLiteral("urls"));
    // A TURN entry exists only when "turn" is an object; any other value leaves turn empty.
    // Username and credential stay unset unless they are strings, and their absence is reported
    // only later by iceServers.
    const QJsonValue turn = object.value(QStringLiteral("turn"));
    if (turn.isObject()) {
        const QJsonObject entry = turn.toObject();
        RelayTurnEntry turnEntry;
        turnEntry.urls = json::optionalStringList(entry, QStringLiteral("urls"));
        const QJsonValue username = entry.value(QStringLiteral("username"));
        const QJsonValue credential = entry.value(QStringLiteral("credential"));
        if (username.isString()) {
            turnEntry.username = username.toString();
        }
        if (credential.isString()) {
            turnEntry.credential = credential.toString();
        }
        relay.turn = std::move(turnEntry);
    }
    return relay;
}

QStringList RelayEndpoint::turnUrls() const {
    return turn ? turn->urls : QStringList();
}

std::optional<RelayProbeTarget> RelayEndpoint::probeTarget() const {
    // Matches a turn: or turns: scheme, then either a bracketed IPv6 literal (group 1) or a host
    // up to ':', '?' or '#' (group 2), then the port digits (group 3).
    static const QRegularExpression pattern(
        QStringLiteral(R"(^turns?:(?:\[([0-9a-fA-F:]+)\]|([^:?#]+)):(\d+))"));
    const QStringList urls = turnUrls();
    QStringList candidates;
    for (const QString& url : urls) {
        if (url.contains(QLatin1String("transport=tcp")) || url.startsWith(QLatin1String("turns:"))) {
            candidates.append(url);
        }
    }
    // All urls are appended after the TCP ones, so TCP urls are tried first and then again.
    // Example: ["turn:a:3478?transport=udp", "turns:b:5349"] tries b first and yields b:5349.
    candidates.append(urls);
    for (const QString& url : candidates) {
        const QRegularExpressionMatch match = pattern.match(url);
        if (!match.hasMatch()) {
            continue;
        }
        bool ok = false;
        const qint64 port = match.captured(3).toLongLong(&ok);
        // A port that fails to parse or lies outside 1..65535 moves on to the next url instead of
        // failing.
        if (!ok || port < 1 || port > 65535) {
            continue;
        }
        // A bracketed IPv6 host is returned without its brackets.
        const QString host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        return RelayProbeTarget{host, static_cast<int>(port)};
    }
    return std::nullopt;
}

QList<QJsonObject> RelayEndpoint::iceServers() const {
    QList<QJsonObject> servers{QJsonObject{{QStringLiteral("urls"), QJsonArray::fromStringList(stunUrls)}}};
    if (turn) {
        // A TURN entry without both a string username and a string credential is an error here,
        // not at parse time.
        if (!turn->username || !turn->credential) {
            throw JsonTypeError(
                QStringLiteral("Expected a text at \"username\" and \"credential\" of relay %1.").arg(id));
        }
        servers.append(QJsonObject{
            {QStringLiteral("urls"), QJsonArray::fromStringList(turn->urls)},
            {QStringLiteral("username"), *turn->username},
            {QStringLiteral("credential"), *turn->credential},
        });
    }
    return servers;
}

QList<RelayEndpoint> rankRelayEndpoints(const QList<RelayEndpoint>& relays,
                                        const QHash<QString, qint64>& latencies) {
    QList<RelayEndpoint> ranked = relays;
    // Relays that tie on every key keep their input order. Example: a measured at 40 ms comes
    // before an unmeasured but recommended b. Two unmeasured, unrecommended relays with priorities
    // 2 and 1 put priority 1 first.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const RelayEndpoint& a, const RelayEndpoint& b) {
        const auto latencyA = latencies.constFind(a.id);
        const auto latencyB = latencies.constFind(b.id);
        const bool measuredA = latencyA != latencies.constEnd();
        const bool measuredB = latencyB != latencies.constEnd();
        if (measuredA != measuredB) {
            return measuredA;
        }
        if (measuredA && *latencyA != *latencyB) {
            return *latencyA < *latencyB;
        }
        if (a.recommended != b.recommended) {
            return a.recommended;
        }
        return a.priority < b.priority;
    });
    return ranked;
}

RelayPlaybackPolicy RelayPlaybackPolicy::fromJson(const QJsonObject& object) {
    RelayPlaybackPolicy policy;
    // Missing keys fall back to relay not allowed, action direct_only, and zero usage and quota;
    // the throttle and the reason stay unset when absent.
    policy.relayAllowed = json::optionalBool(object, QStringLiteral("relayAllowed"), false);
    policy.relayAction =
        json::optionalString(object, QStringLiteral("relayAction")).value_or(QStringLiteral("direct_only"));
    policy.relayUsageBytes =
        json::optionalTruncatedNumber(object, QStringLiteral("relayUsageBytes")).value_or(0);
    policy.relayQuotaBytes =
        json::optionalTruncatedNumber(object, QStringLiteral("relayQuotaBytes")).value_or(0);
    policy.throttleBytesPerSecond =
        json::optionalTruncatedNumber(object, QStringLiteral("throttleBytesPerSecond"));
    policy.relayUnavailableReason = json::optionalString(object, QStringLiteral("relayUnavailableReason"));
    return policy;
}

bool RelayPlaybackPolicy::monthlyQuotaExceeded() const {
    // A quota below 1 counts as no quota, so then only the server's reason can report it exceeded.
    // With quota 100, a usage of 100 is already exceeded.
    return relayUnavailableReason == QStringLiteral("monthly_quota_exceeded") ||
           (relayQuotaBytes >= 1 && relayUsageBytes >= relayQuotaBytes);
}

qint64 RelayPlaybackPolicy::remainingBytes() const {
    // Without a quota nothing remains. Otherwise the difference is clamped: quota 100 and usage
    // 130 give 0, and usage -5 gives 100 rather than 105.
    if (relayQuotaBytes < 1) {
        return 0;
    }
    return std::clamp(relayQuotaBytes - relayUsageBytes, qint64{0}, relayQuotaBytes);
}

}  // namespace pelmar
