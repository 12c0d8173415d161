// The relays of the server's ICE configuration, how they are probed and ranked, and the account's
// relay-data allowance that comes with the same answer.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace pelmar {

// Host and port of the TCP connect that measures a relay.
struct RelayProbeTarget {
    QString host;
    int port = 0;

    bool operator==(const RelayProbeTarget&) const = default;
};

struct RelayTurnEntry {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
};

struct RelayEndpoint {
    QString id;
    qint64 priority = 0;  // lower is preferred
    bool recommended = false;
    QStringList stunUrls;
    std::optional<RelayTurnEntry> turn;

    // Fails with a type error when a required key is missing or mistyped.
    static RelayEndpoint fromJson(const QJsonObject& object);

    QStringList turnUrls() const;
    // The first TURN url over TCP ("transport=tcp" or "turns:"), else any TURN url, that names a host
    // and a port from 1 to 65535.
    std::optional<RelayProbeTarget> probeTarget() const;
    // {"urls": STUN urls}, then {"urls", "username", "credential"} for the TURN entry when there is one.
    QList<QJsonObject> iceServers() const;
};

// Relays with a measured connect time first (fastest first), then recommended ones, then by
// ascending priority. `latencies` holds only the relays that were measured.
QList<RelayEndpoint> rankRelayEndpoints(const QList<RelayEndpoint>& relays,
                                        const QHash<QString, qint64>& latencies);

struct RelayPlaybackPolicy {
    bool relayAllowed = false;
    QString relayAction = QStringLiteral("direct_only");
    qint64 relayUsageBytes = 0;
    qint64 relayQuotaBytes = 0;
    std::optional<qint64> throttleBytesPerSecond;
    std::optional<QString> relayUnavailableReason;

    static RelayPlaybackPolicy fromJson(const QJsonObject& object);

    bool monthlyQuotaExceeded() const;
    qint64 remainingBytes() const;

    bool operator==(const RelayPlaybackPolicy&) const = default;
};

}  // namespace pelmar
