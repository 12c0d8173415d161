// Relay entries, their probe targets and ranking, the relay allowance, and the administrator
// network policy with its defaults.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "common/json_reader.h"
#include "api/relay_records.h"
#include "api/network_sync_policy.h"

namespace pelmar {
namespace {

// Builds a relay entry that has every key the reader requires; the "turn" block is added only when
// `turnUrls` is non-empty, so `relayJson("r")` yields a relay with no turn server.
QJsonObject relayJson(const char* id, QJsonArray turnUrls = {}, qint64 priority = 1,
                      bool recommended = false) {
    QJsonObject object{{"id", id},
                       {"region", QJsonObject{{"code", "kr"}}},
                       {"priority", priority},
                       {"status", "active"},
                       {"recommended", recommended},
                       {"stun", QJsonObject{{"urls", QJsonArray{"stun:stun.test:3478"}}}}};
    if (!turnUrls.isEmpty()) {
        object["turn"] = QJsonObject{{"urls", turnUrls}, {"username", "u"}, {"credential", "c"}};
    }
    return object;
}

// Each case pairs a turn URL list with the probe target expected. A "turns" URL wins over a plain
// "turn" one, and transport=tcp wins over udp. A udp-only URL is still used, and IPv6 brackets are
// stripped. Ports 0 and 70000 are both refused, and a refused URL is skipped for the next one.
// Stun URLs and a turn URL without a port give no target.
TEST(RelayEndpointTest, ProbeTargetPrefersTcpUrlsAndNeedsAValidPort) {
    struct Case {
        QJsonArray urls;
        std::optional<RelayProbeTarget> target;
    };
    const QList<Case> cases = {
        {{"turn:relay.test:3478", "turns:relay.test:5349"}, RelayProbeTarget{"relay.test", 5349}},
        {{"turn:udp.test:3478?transport=udp", "turn:tcp.test:443?transport=tcp"},
         RelayProbeTarget{"tcp.test", 443}},
        {{"turn:relay.test:3478?transport=udp"}, RelayProbeTarget{"relay.test", 3478}},
        {{"turn:[2001:db8::1]:3478"}, RelayProbeTarget{"2001:db8::1", 3478}},
        {{"turns:relay.test:0", "turn:relay.test:70000"}, std::nullopt},
        {{"turns:relay.test:0", "turn:second.test:3479"}, RelayProbeTarget{"second.test", 3479}},
        {{"stun:relay.test:3478", "turn:relay.test"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Prints the case's URL list as compact JSON, so a failure names the case that broke.
        SCOPED_TRACE(QJsonDocument(c.urls).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(RelayEndpoint::fromJson(relayJson("r", c.urls)).probeTarget(), c.target);
    }
}

// Priority 7 is read as given. `iceServers` lists the stun server first, then the turn server with
// its username and credential.
TEST(RelayEndpointTest, ReadsRequiredKeysAndBuildsIceServers) {
    const RelayEndpoint relay = RelayEndpoint::fromJson(relayJson("r", {"turn:t.test:3478"}, 7));
    EXPECT_EQ(relay.priority, 7);
    const QList<QJsonObject> servers = relay.iceServers();
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0], (QJsonObject{{"urls", QJsonArray{"stun:stun.test:3478"}}}));
    EXPECT_EQ(
        servers[1],
        (QJsonObject{{"urls", QJsonArray{"turn:t.test:3478"}}, {"username", "u"}, {"credential", "c"}}));

    QJsonObject noCredential = relayJson("r", {"turn:t.test:3478"});
    noCredential["turn"] = QJsonObject{{"urls", QJsonArray{"turn:t.test:3478"}}, {"username", "u"}};
    // A turn block without "credential" makes this expression throw, so no turn server is built
    // without one.
    EXPECT_THROW(RelayEndpoint::fromJson(noCredential).iceServers(), JsonTypeError);
    QJsonObject turnNotObject = relayJson("r");
    turnNotObject["turn"] = "turn:t.test:3478";
    // A "turn" value that is not an object is not an error: the relay is read as having no turn
    // server.
    EXPECT_FALSE(RelayEndpoint::fromJson(turnNotObject).turn);

    // Removing any one of these five keys makes the read throw; streaming `broken` names the key
    // that did not.
    for (const char* broken : {"id", "region", "priority", "status", "stun"}) {
        QJsonObject missing = relayJson("r");
        missing.remove(QLatin1String(broken));
        EXPECT_THROW(RelayEndpoint::fromJson(missing), JsonTypeError) << broken;
    }
    QJsonObject badStun = relayJson("r");
    // One non-string URL in the stun list fails the whole read.
    badStun["stun"] = QJsonObject{{"urls", QJsonArray{"stun:a", 3}}};
    EXPECT_THROW(RelayEndpoint::fromJson(badStun), JsonTypeError);
}

// Relays with a measured latency come first, lowest latency first: fast (12) before slow (300),
// whatever their priority. The rest go recommended first, then by ascending priority:
// zero-priority (0) before recommended (5). Plain comes last although its priority 1 is lower than
// 5.
TEST(RelayRankingTest, MeasuredFirstByLatencyThenRecommendedThenPriority) {
    const QList<RelayEndpoint> relays = {
        RelayEndpoint::fromJson(relayJson("plain", {}, 1, false)),
        RelayEndpoint::fromJson(relayJson("recommended", {}, 5, true)),
        RelayEndpoint::fromJson(relayJson("slow", {}, 0, true)),
        RelayEndpoint::fromJson(relayJson("fast", {}, 9, false)),
        RelayEndpoint::fromJson(relayJson("zero-priority", {}, 0, true)),
    };
    // Only the ids in this hash count as measured; the other three are ranked by recommendation
    // and priority.
    const QHash<QString, qint64> latencies{{"slow", 300}, {"fast", 12}};
    QStringList order;
    for (const RelayEndpoint& relay : rankRelayEndpoints(relays, latencies)) {
        order.append(relay.id);
    }
    EXPECT_EQ(order, (QStringList{"fast", "slow", "zero-priority", "recommended", "plain"}));
}

TEST(RelayPlaybackPolicyTest, DefaultsAndAllowance) {
    // An empty object reads as the default policy, whose action is "direct_only".
    EXPECT_EQ(RelayPlaybackPolicy::fromJson({}), RelayPlaybackPolicy());
    EXPECT_EQ(RelayPlaybackPolicy().relayAction, QStringLiteral("direct_only"));
    const RelayPlaybackPolicy read = RelayPlaybackPolicy::fromJson(
        QJsonDocument::fromJson(
            R"({"relayAllowed":true,"relayAction":"throttle","relayUsageBytes":10.9,"relayQuotaBytes":100,"throttleBytesPerSecond":null})")
            .object());
    EXPECT_TRUE(read.relayAllowed);
    // The usage of 10.9 is cut to 10, and a null throttle is read as no throttle.
    EXPECT_EQ(read.relayUsageBytes, 10);
    EXPECT_FALSE(read.throttleBytesPerSecond);
    // A value of the wrong type throws instead of falling back to the default.
    EXPECT_THROW(RelayPlaybackPolicy::fromJson(QJsonObject{{"relayAllowed", "yes"}}), JsonTypeError);

    struct Case {
        qint64 usage;
        qint64 quota;
        std::optional<QString> reason;
        qint64 remaining;
        bool exceeded;
    };
    // At 120/100, remaining is clamped to 0. A quota of 0 alone (500/0) gives 0 remaining but not
    // exceeded, while the reason "monthly_quota_exceeded" marks it exceeded even at 0/0. Usage of
    // -5 gives 100 remaining, not 105.
    const QList<Case> cases = {
        {120, 100, std::nullopt, 0, true},   {40, 100, std::nullopt, 60, false},
        {500, 0, std::nullopt, 0, false},    {0, 0, QStringLiteral("monthly_quota_exceeded"), 0, true},
        {-5, 100, std::nullopt, 100, false},
    };
    for (const Case& c : cases) {
        RelayPlaybackPolicy policy;
        policy.relayUsageBytes = c.usage;
        policy.relayQuotaBytes = c.quota;
        policy.relayUnavailableReason = c.reason;
        EXPECT_EQ(policy.remainingBytes(), c.remaining) << c.usage << "/" << c.quota;
        EXPECT_EQ(policy.monthlyQuotaExceeded(), c.exceeded) << c.usage << "/" << c.quota;
    }
}

TEST(NetworkSyncPolicyTest, DefaultsWhenMissingOrNullAndWritesEveryKeyInOrder) {
    // A null revision and a null battery level take the same defaults as missing ones, 1 and 15.
    const NetworkSyncPolicy defaults = NetworkSyncPolicy::fromJson(
        QJsonDocument::fromJson(R"({"revision":null,"minimumBatteryPercent":null})").object());
    EXPECT_EQ(defaults.revision, 1);
    EXPECT_EQ(defaults.minimumBatteryPercent, 15);
    EXPECT_EQ(defaults.defaultScheduleAction, QStringLiteral("allow"));
    EXPECT_EQ(defaults.source, QStringLiteral("administrator"));
    // Comparing bytes checks that every key is written, absent limits as null, in this fixed
    // order, which is not alphabetical.
    EXPECT_EQ(
        defaults.toJson().toJson(),
        R"({"revision":1,"uploadLimitBps":null,"downloadLimitBps":null,"wifiOnly":false,"excludedNetworks":[],)"
        R"("minimumBatteryPercent":15,"pauseOnBattery":false,"scheduleEnabled":false,"defaultScheduleAction":"allow",)"
        R"("globallyPaused":false,"windows":[],"source":"administrator"})");

    const QByteArray full =
        R"({"revision":4,"uploadLimitBps":1000,"downloadLimitBps":null,"wifiOnly":true,"excludedNetworks":["Cafe"],)"
        R"("minimumBatteryPercent":30,"pauseOnBattery":true,"scheduleEnabled":true,"defaultScheduleAction":"deny",)"
        R"("globallyPaused":false,"windows":[{"days":[1,2],"startMinute":60,"endMinute":120,"allowSync":true,)"
        R"("uploadLimitBps":null,"downloadLimitBps":500}],"source":"administrator"})";
    // A fully filled policy read and written again gives back exactly the same bytes.
    EXPECT_EQ(NetworkSyncPolicy::fromJson(QJsonDocument::fromJson(full).object()).toJson().toJson(), full);

    // A window that is not an object throws, and so does a window object missing its other keys.
    EXPECT_THROW(NetworkSyncPolicy::fromJson(QJsonDocument::fromJson(R"({"windows":[5]})").object()),
                 JsonTypeError);
    EXPECT_THROW(
        NetworkSyncPolicy::fromJson(QJsonDocument::fromJson(R"({"windows":[{"days":[1]}]})").object()),
        JsonTypeError);
}

}  // namespace
}  // namespace pelmar
