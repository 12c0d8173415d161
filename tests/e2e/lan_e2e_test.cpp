// Two devices as processes on one LAN, the loopback interface: they hear each other's announcements
// and, once the server's signaling is gone, open their data channel over a direct LAN link.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QUrlQuery>
#include <QUuid>

#include "peer/e2ee_key_manager.h"
#include "peer/lan_direct_service.h"
#include "api/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;

const QString kEmail = QStringLiteral("lan@example.test");
const QString kPassword = QStringLiteral("correct horse battery");

using e2e::binary;
using e2e::LineProcess;
using e2e::TestNode;

class LanAcrossDevices : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Lan"), kEmail, kPassword)); }

    // A device of this run; the ids are new each run, so that devices of another run on the same
    // machine, announcing on the same port, are never taken for these.
    void launch(TestNode& node, const QString& deviceId, const QStringList& serve) {
        e2e::NodeSettings settings{serverUrl, kEmail, kPassword, deviceId, dir.path() + u'/' + deviceId,
                                   serve};
        settings.lan = QStringLiteral("lo");
        node.launch(settings);
    }

    // Whether `node` lists `deviceId` as on the LAN; its "devices" also renews its LAN grants.
    static bool onLan(TestNode& node, const QString& deviceId) {
        const QJsonObject answer = node.command({{"cmd", "devices"}});
        for (const QJsonValue& device : answer.value(QStringLiteral("devices")).toArray()) {
            if (device.toObject().value(QStringLiteral("deviceId")).toString() == deviceId) {
                return device.toObject().value(QStringLiteral("onLan")).toBool();
            }
        }
        return false;
    }
};

TEST_F(LanAcrossDevices, DevicesHearEachOtherOnLoopbackAndConnectDirectlyWhileTheServerIsGone) {
    const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    const QString deviceA = QStringLiteral("windows-%1-aaaa-4bbb-8ccc-00000000000a").arg(run);
    const QString deviceB = QStringLiteral("windows-%1-aaaa-4bbb-8ccc-00000000000b").arg(run);
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("served/R")));

    // The test hears the group on loopback as any device would.
    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress::AnyIPv4, LanDirectService::kDiscoveryPort,
                              QAbstractSocket::ShareAddress));
    ASSERT_TRUE(listener.joinMulticastGroup(LanDirectService::kMulticastGroup,
                                            QNetworkInterface::interfaceFromName(QStringLiteral("lo"))));

    TestNode b;
    launch(b, deviceB, {dir.path() + QStringLiteral("/served/R")});
    ASSERT_TRUE(b.isReady()) << QJsonDocument(b.ready).toJson().toStdString();
    TestNode a;
    launch(a, deviceA, {});
    ASSERT_TRUE(a.isReady()) << QJsonDocument(a.ready).toJson().toStdString();
    const QString r = b.rootId(QStringLiteral("R"));
    ASSERT_FALSE(r.isEmpty());

    // Both list the other as on the LAN within one announcement period (and a little).
    ASSERT_TRUE(QTest::qWaitFor([&] { return onLan(a, deviceB) && onLan(b, deviceA); }, 6000));

    // An announcement of B as it travels: ten keys in order, signed by the key it names, which is the
    // key B registered with the server.
    QByteArray caught;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            while (listener.hasPendingDatagrams()) {
                const QByteArray datagram = listener.receiveDatagram().data();
                if (QJsonDocument::fromJson(datagram).object().value("deviceId").toString() == deviceB) {
                    caught = datagram;
                }
            }
            return !caught.isEmpty();
        },
        6000));
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
    for (const auto& match : key.globalMatch(QString::fromUtf8(caught))) {
        keys.append(match.captured(1));
    }
    EXPECT_EQ(keys, (QStringList{"protocol", "type", "deviceId", "port", "networkEpoch", "timestamp", "nonce",
                                 "agreementPublicKey", "signingPublicKey", "signature"}));
    const QJsonObject announced = QJsonDocument::fromJson(caught).object();
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        announced.value("signingPublicKey").toString(), announced.value("signature").toString(),
        LanDirectService::announcementText(
            deviceB, announced.value("port").toInteger(), announced.value("networkEpoch").toInteger(),
            announced.value("timestamp").toInteger(), announced.value("nonce").toString(),
            announced.value("agreementPublicKey").toString(),
            announced.value("signingPublicKey").toString())));
    PelmarApiClient client(serverUrl, 10000ms);
    await(client.login(kEmail, kPassword));
    const QJsonObject registered = await(client.lookupE2eeDeviceKey(std::nullopt, deviceA, deviceB));
    EXPECT_EQ(announced.value("signingPublicKey").toString(),
              registered.value("signingPublicKey").toString());

    // The server goes away for both: their sockets drop and no new one is let in.
    postTest(QStringLiteral("/test/signaling/refuse-upgrades"), QJsonObject{{"count", 1000}});
    const qsizetype requestsBefore = sentBy(deviceA).filter("connection-request").size();
    for (const QString& device : {deviceA, deviceB}) {
        postTest(QStringLiteral("/test/signaling/drop"), QJsonObject{{"deviceId", device}});
    }
    for (TestNode* node : {&a, &b}) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QString signaling = node->command({{"cmd", "status"}}).value("signaling").toString();
                return signaling != "registered" && signaling != "open";
            },
            10000));
    }

    const QJsonObject connected =
        a.command({{"cmd", "connect"}, {"deviceId", deviceB}, {"folderPublicId", r}});
    ASSERT_TRUE(connected.value(QStringLiteral("ok")).toBool())
        << QJsonDocument(connected).toJson().toStdString();
    EXPECT_EQ(connected.value(QStringLiteral("method")).toString(), QStringLiteral("lan_direct"));
    const QString connectionId = connected.value(QStringLiteral("connectionId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^lan:\\d+-\\d+$")).match(connectionId).hasMatch())
        << connectionId.toStdString();
    EXPECT_EQ(sentBy(deviceA).filter("connection-request").size(), requestsBefore)
        << "nothing went to the server";
    // B answered the same connection for the folder.
    QJsonArray sessionsB;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sessionsB = b.command({{"cmd", "status"}}).value(QStringLiteral("sessions")).toArray();
            return sessionsB.size() == 1 && sessionsB.first().toObject().value("channelOpen").toBool();
        },
        3000));
    EXPECT_EQ(sessionsB.first().toObject().value("connectionId").toString(), connectionId);
    EXPECT_EQ(sessionsB.first().toObject().value("peerDeviceId").toString(), deviceA);
    EXPECT_EQ(sessionsB.first().toObject().value("folderPublicId").toString(), r);
    EXPECT_EQ(sessionsB.first().toObject().value("method").toString(), QStringLiteral("lan_direct"));

    // A leaves; B drops it 15 s after its last announcement.
    EXPECT_TRUE(a.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(a.process.waitForFinished(15000));
    EXPECT_TRUE(onLan(b, deviceA));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !onLan(b, deviceA); }, 25000));
    EXPECT_TRUE(b.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
}

}  // namespace
}  // namespace pelmar
