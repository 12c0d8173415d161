// LAN discovery and direct LAN links between real services in one process, on the loopback
// interface only: discovery is pinned to "lo" on a free UDP port of its own, crafted datagrams go
// to the group out of "lo", and the links are real TCP connections (some through a recording proxy, some to a
// socket that plays the other device by hand).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <iostream>
#include <memory>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/ordered_json.h"
#include "peer/e2ee_crypto.h"
#include "peer/e2ee_key_manager.h"
#include "peer/lan_direct_service.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/memory_secret_store.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::memorySecretStore;

// The two ids differ only in their last character, a before b. The session context check below
// depends on this order.
const QString kDeviceA = QStringLiteral("windows-1a2b0000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-1a2b0000-aaaa-4bbb-8ccc-00000000000b");

// Binds port 0 on localhost so the system picks a port, then returns that number. The socket
// closes on return, leaving the port unused for a device to bind.
quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// All twelve rights flags are set to true, so a grant built from this allows every action.
QJsonObject allRights() {
    QJsonObject rights;
    for (const char* flag :
         {"canView", "canDownload", "canPrint", "canEdit", "canUpload", "canRename", "canMove", "canDelete",
          "canShare", "canManage", "canViewOwnUploads", "canEditOwnUploads"}) {
        rights.insert(QLatin1String(flag), true);
    }
    return rights;
}

// The keys of a JSON object text in the order they were written (flat objects only).
QStringList keysInOrder(const QByteArray& json) {
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
    for (const auto& match : key.globalMatch(QString::fromUtf8(json))) {
        keys.append(match.captured(1));
    }
    return keys;
}

QJsonObject objectOf(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// One clock for every service of a test, so that times can be stepped.
struct TestClock {
    // Microseconds are taken from real time once at construction. Tests then move the value
    // forward by hand, and ms() divides by 1000, so 14,999,000 µs reads as 14,999 ms.
    qint64 micros = Timestamp::now().microsecondsSinceEpoch();
    qint64 ms() const { return micros / 1000; }
};

// A device: its keys, its LAN service and what reached it.
struct Device {
    QString id;
    std::shared_ptr<E2eeKeyManager> keys;
    std::unique_ptr<LanDirectService> lan;
    QList<QJsonObject> received;
    QList<QSet<QString>> events;

    // The key manager keeps its identity in a memory store, so each Device has new keys. The test
    // options pin discovery to "lo" on the given UDP port and read time from the shared clock.
    Device(QString deviceId, quint16 port, std::shared_ptr<TestClock> clock)
        : id(std::move(deviceId)), keys(std::make_shared<E2eeKeyManager>(id, memorySecretStore())) {
        // The handler captures this, so a Device must stay where it was built; tests keep it in a
        // unique_ptr or on the stack.
        lan = std::make_unique<LanDirectService>(id, keys, [this](QJsonObject message) -> QCoro::Task<> {
            received.append(message);
            co_return;
        });
        lan->setTestOptions(
            {{QStringLiteral("lo")}, port, [clock] { return Timestamp::fromMicroseconds(clock->micros); }});
        QObject::connect(lan.get(), &LanDirectService::peerEvents,
                         [this](const QSet<QString>& ids) { events.append(ids); });
    }
    // The LAN service is closed before its sockets are destroyed; lan is null only if construction
    // failed before it was made.
    ~Device() {
        if (lan) {
            await(lan->close());
        }
    }
    QString agreement() { return await(keys->agreementPublicKey()); }
    QString signing() { return await(keys->signingPublicKey()); }
    // Lets this device hold a grant for `peer` with the given keys (the peer's own by default).
    void grant(Device& peer, std::optional<QString> folder = std::nullopt,
               std::optional<QString> agreementKey = {}, std::optional<QString> signingKey = {}) {
        await(keys->cacheLanPeerGrant(agreementKey.value_or(peer.agreement()),
                                      Timestamp::now().addSeconds(86'400), folder, peer.id, allRights(),
                                      signingKey.value_or(peer.signing())));
    }
};

// Fields of an announcement; `build` signs it with `signer` unless a signature is given.
struct Announcement {
    // The announcement nonce is 18 random bytes, which base64url writes as 24 characters. port is
    // a QJsonValue so that a case can send it as text.
    QString protocol = QStringLiteral("pelmar-lan-v1");
    QString type = QStringLiteral("announce");
    QString deviceId;
    QJsonValue port = 4000;
    qint64 epoch = 0;
    qint64 timestamp = 0;
    QString nonce = e2ee_crypto::base64UrlEncode(e2ee_crypto::randomBytes(18));
    QString agreement;
    QString signing;

    // The signed text holds no protocol or type field, so cases that change only those still carry
    // a valid signature. A text port gives toInteger() of 0, so that case is signed over port 0.
    QByteArray build(E2eeKeyManager& signer) const {
        const QString signature = await(signer.sign(LanDirectService::announcementText(
            deviceId, port.toInteger(), epoch, timestamp, nonce, agreement, signing)));
        // OrderedJson keeps the fields in this order, which the field-order checks expect.
        return OrderedJson::object({{"protocol", protocol},
                                    {"type", type},
                                    {"deviceId", deviceId},
                                    {"port", port},
                                    {"networkEpoch", epoch},
                                    {"timestamp", timestamp},
                                    {"nonce", nonce},
                                    {"agreementPublicKey", agreement},
                                    {"signingPublicKey", signing},
                                    {"signature", signature}})
            .toJson();
    }
};

class LanTest : public ::testing::Test {
  protected:
    // The Qt application object is made once for the whole suite, before any socket exists.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    void SetUp() override {
        sinceSetUp.start();
        // Each log line is stamped with milliseconds since SetUp, and the previous sink is saved
        // so TearDown can put it back.
        previousSink = setAppLogSink([this](const QString& line) {
            logLines.append(QStringLiteral("+%1 ms ").arg(sinceSetUp.elapsed()) + line);
        });
    }
    void TearDown() override {
        setAppLogSink(previousSink);
        // What the services logged tells which step of a failed exchange gave up, and when.
        if (HasFailure()) {
            std::cerr << logLines.join('\n').toStdString() << std::endl;
        }
        // Runs the event loop for 20 ms, so socket events still queued from this test are handled
        // before the next one.
        QTest::qWait(20);
    }

    std::unique_ptr<Device> device(const QString& id, quint16 udpPort) {
        // Every device of a test shares the one clock, so stepping it moves all of them together.
        return std::make_unique<Device>(id, udpPort, clock);
    }

    // An announcement of `signer`'s own keys under its own id, timed now.
    Announcement announcementOf(Device& signer) {
        Announcement announcement;
        announcement.deviceId = signer.id;
        announcement.timestamp = clock->ms();
        announcement.agreement = signer.agreement();
        announcement.signing = signer.signing();
        return announcement;
    }

    // To the group on loopback, so that every device of the test hears it.
    void sendDatagram(const QByteArray& datagram) {
        // The sender socket is bound on first use only. It sends out of "lo" with TTL 1, so
        // datagrams stay on this host.
        if (sender.state() != QAbstractSocket::BoundState) {
            ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
            sender.setMulticastInterface(QNetworkInterface::interfaceFromName(QStringLiteral("lo")));
            sender.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
        }
        // Datagrams go to the multicast group on this test's discovery port, so only devices built
        // with `port` hear them.
        ASSERT_GE(sender.writeDatagram(datagram, LanDirectService::kMulticastGroup, port), 0);
    }

    bool logged(const QString& text) const {
        return std::any_of(logLines.begin(), logLines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }

    // port is the discovery port of this test. Devices given another port do not hear this test's
    // group.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    quint16 port = freeUdpPort();
    QUdpSocket sender;
    QStringList logLines;
    QElapsedTimer sinceSetUp;
    AppLogSink previousSink;
};

// ---------------------------------------------------------------- discovery

TEST_F(LanTest, TwoDevicesOnLoopbackListEachOtherWithSignedAnnouncementsAndExpireAfterFifteenSeconds) {
    // A socket of the test hears the group on loopback as any device would.
    QUdpSocket listener;
    // ShareAddress lets the listener share the UDP port that the two devices also bind.
    ASSERT_TRUE(listener.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress));
    ASSERT_TRUE(listener.joinMulticastGroup(LanDirectService::kMulticastGroup,
                                            QNetworkInterface::interfaceFromName("lo")));

    // Both devices use the same discovery port, so each hears the other's announcements.
    auto a = device(kDeviceA, port);
    auto b = device(kDeviceB, port);
    EXPECT_FALSE(a->lan->canReach(kDeviceB)) << "nothing is heard before start";
    await(a->lan->start());
    await(b->lan->start());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return a->lan->canReach(kDeviceB) && b->lan->canReach(kDeviceA); }, 5000));
    EXPECT_EQ(a->lan->peerDeviceIds(), QSet<QString>{kDeviceB});
    // The first peer event lists B alone, so A reports B as soon as it hears it.
    EXPECT_EQ(a->events.first(), QSet<QString>{kDeviceB});
    // The announced port is B's TCP link port, not the discovery port.
    EXPECT_EQ(a->lan->peer(kDeviceB)->port, b->lan->tcpPort());

    QByteArray caught;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Drains every waiting datagram and keeps the last one from B; A's own announcements
            // arrive here too and are passed over.
            while (listener.hasPendingDatagrams()) {
                const QByteArray datagram = listener.receiveDatagram().data();
                if (objectOf(datagram).value("deviceId").toString() == kDeviceB) {
                    caught = datagram;
                }
            }
            return !caught.isEmpty();
        },
        5000));
    EXPECT_EQ(keysInOrder(caught),
              (QStringList{"protocol", "type", "deviceId", "port", "networkEpoch", "timestamp", "nonce",
                           "agreementPublicKey", "signingPublicKey", "signature"}));
    const QJsonObject announced = objectOf(caught);
    EXPECT_EQ(announced.value("protocol").toString(), "pelmar-lan-v1");
    EXPECT_EQ(announced.value("type").toString(), "announce");
    EXPECT_EQ(announced.value("port").toInteger(), b->lan->tcpPort());
    EXPECT_EQ(announced.value("networkEpoch").toInteger(), 0);
    // The clock has not moved since setup, so the announcement time equals the test clock in
    // milliseconds.
    EXPECT_EQ(announced.value("timestamp").toInteger(), clock->ms());
    // 24 characters are the 18 random nonce bytes in base64url.
    EXPECT_EQ(announced.value("nonce").toString().size(), 24);
    EXPECT_EQ(announced.value("signingPublicKey").toString(), b->signing());
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        b->signing(), announced.value("signature").toString(),
        LanDirectService::announcementText(
            kDeviceB, announced.value("port").toInteger(), 0, announced.value("timestamp").toInteger(),
            announced.value("nonce").toString(), b->agreement(), b->signing())));

    // B stops; A keeps it for 15 s after its last announcement and drops it at the next look.
    await(b->lan->close());
    // Waits 100 ms so B's close takes effect and none of its announcements are still arriving.
    QTest::qWait(100);
    // At 14.999 s after B's last announcement, B must still be reachable.
    clock->micros += 14'999'000;
    EXPECT_TRUE(a->lan->canReach(kDeviceB));
    // Another 2 ms brings the total to 15.001 s. checkNetworkChange makes A look at its table,
    // drop B and report an empty set.
    clock->micros += 2'000;
    a->lan->checkNetworkChange();
    EXPECT_EQ(a->events.last(), QSet<QString>{});
    EXPECT_TRUE(a->lan->peerDeviceIds().isEmpty());
}

TEST_F(LanTest, AnnouncementsAreListedOnlyWhenTheyPassEveryCheck) {
    auto a = device(kDeviceA, port);
    // The known device is never started; it exists for its keys, which A's grant names. It gets
    // its own UDP port, away from this test's group.
    Device known(QStringLiteral("known-device"), freeUdpPort(), clock);
    E2eeKeyManager impostor(QStringLiteral("impostor"), memorySecretStore());
    a->grant(known);
    await(a->lan->start());

    struct Case {
        const char* name;
        std::function<QByteArray(Announcement&, Device& signer)> build;
        bool listed;
    };
    // The builder signs with other keys while the announcement still names the signer's keys, so
    // the signature cannot match the key it names.
    const auto signedBy = [&](E2eeKeyManager& keys) {
        return [&keys](Announcement& announcement, Device&) { return announcement.build(keys); };
    };
    // Moves the announcement time by the given milliseconds against the test clock and signs it
    // properly, so age is the only fault.
    const auto shifted = [&](qint64 ms) {
        return [ms](Announcement& announcement, Device& signer) {
            announcement.timestamp += ms;
            return announcement.build(*signer.keys);
        };
    };
    // The first case shows that a self-consistent announcement is listed even when no grant names
    // the device.
    const QList<Case> cases = {
        {"self-consistent keys without a grant",
         [](Announcement& an, Device& s) { return an.build(*s.keys); }, true},
        {"signed with another key than the one it names", signedBy(impostor), false},
        {"another protocol",
         [](Announcement& an, Device& s) {
             an.protocol = "pelmar-lan-v2";
             return an.build(*s.keys);
         },
         false},
        {"another type",
         [](Announcement& an, Device& s) {
             an.type = "hello";
             return an.build(*s.keys);
         },
         false},
        {"port as text",
         [](Announcement& an, Device& s) {
             an.port = "4000";
             return an.build(*s.keys);
         },
         false},
        {"29.999 s old", shifted(-29'999), true},
        {"29.999 s ahead", shifted(29'999), true},
        {"30.002 s old", shifted(-30'002), false},
        {"30.002 s ahead", shifted(30'002), false},
        {"not JSON", [](Announcement&, Device&) { return QByteArray("{\"protocol\":"); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a new device id, so an earlier case's listing cannot decide a later one.
        Device signer(QStringLiteral("device-%1").arg(++n), freeUdpPort(), clock);
        Announcement announcement = announcementOf(signer);
        sendDatagram(c.build(announcement, signer));
        // A valid announcement sent after it is handled after it.
        Device marker(QStringLiteral("marker-%1").arg(n), freeUdpPort(), clock);
        sendDatagram(announcementOf(marker).build(*marker.keys));
        // Once the marker is listed, the case's datagram, sent just before it, has been handled,
        // so its listing can be checked with no fixed wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(marker.id); }, 2000)) << c.name;
        EXPECT_EQ(a->lan->canReach(signer.id), c.listed) << c.name;
    }

    // A device's own announcements come back and are not listed.
    EXPECT_FALSE(a->lan->canReach(kDeviceA));

    // Someone else naming the id of a device with a grant, with keys of its own, is ignored; the
    // device itself, with the grant's keys, is listed at its address.
    Announcement spoof;
    spoof.deviceId = known.id;
    spoof.timestamp = clock->ms();
    spoof.agreement = await(impostor.agreementPublicKey());
    spoof.signing = await(impostor.signingPublicKey());
    sendDatagram(spoof.build(impostor));
    Device marker(QStringLiteral("marker-spoof"), freeUdpPort(), clock);
    sendDatagram(announcementOf(marker).build(*marker.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(marker.id); }, 2000));
    EXPECT_FALSE(a->lan->canReach(known.id));
    // The genuine announcement uses the keys the grant names and a different port, so the table
    // must record the announced port and signing key.
    Announcement genuine = announcementOf(known);
    genuine.port = 4321;
    sendDatagram(genuine.build(*known.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(known.id); }, 2000));
    EXPECT_EQ(a->lan->peer(known.id)->port, 4321);
    EXPECT_EQ(a->lan->peer(known.id)->signingPublicKey, known.signing());
}

TEST_F(LanTest, ReplayedAnnouncementStaysDroppedAfterThousandsOfOthers) {
    auto a = device(kDeviceA, port);
    await(a->lan->start());
    Device d(QStringLiteral("device-d"), freeUdpPort(), clock);
    // The recorded datagram keeps one nonce; it is sent once now and replayed below.
    const QByteArray recorded = announcementOf(d).build(*d.keys);
    sendDatagram(recorded);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(d.id); }, 2000));

    // 2,049 further nonces, signed, each under an id of its own, and as many unsigned ones.
    E2eeKeyManager flood(QStringLiteral("flood"), memorySecretStore());
    Announcement many;
    many.timestamp = clock->ms();
    many.agreement = await(flood.agreementPublicKey());
    many.signing = await(flood.signingPublicKey());
    // Each round sends a valid announcement under a new id and nonce, plus a copy whose signature
    // gets a leading "A" so it fails verification.
    for (int i = 0; i < 2049; ++i) {
        many.deviceId = QStringLiteral("flood-%1").arg(i);
        many.nonce = e2ee_crypto::base64UrlEncode(e2ee_crypto::randomBytes(18));
        sendDatagram(many.build(flood));
        QByteArray junk = many.build(flood);
        junk.replace("\"signature\":\"", "\"signature\":\"A");
        sendDatagram(junk);
        // Every 50th round waits until the latest id is listed, pacing the burst. The wait's
        // result is ignored; only the final count is checked.
        if (i % 50 == 49) {
            (void)QTest::qWaitFor([&] { return a->lan->canReach(many.deviceId); }, 2000);
        }
    }
    // 2,050 peers is the 2,049 flood ids plus D, so every signed announcement was listed and none
    // of the broken copies was.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->peerDeviceIds().size() == 2050; }, 5000))
        << a->lan->peerDeviceIds().size();

    // Ten seconds on, the recorded datagram is still fresh, but its nonce was seen: D is not
    // refreshed and leaves 15 s after its one genuine announcement.
    clock->micros += 10'000'000;
    // The replay is 10 s old, well inside the 30 s window, so only the nonce already seen can
    // refuse it.
    sendDatagram(recorded);
    Device marker(QStringLiteral("marker"), freeUdpPort(), clock);
    sendDatagram(announcementOf(marker).build(*marker.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(marker.id); }, 2000));
    // At 15.001 s after D's one accepted announcement, D has expired. The marker, heard at 10 s,
    // is 5.001 s old and still listed.
    clock->micros += 5'001'000;
    EXPECT_FALSE(a->lan->canReach(d.id));
    EXPECT_TRUE(a->lan->canReach(marker.id));
}

// ---------------------------------------------------------------- links

TEST_F(LanTest, SendOpensOneAuthenticatedLinkThatCarriesMessagesBothWaysInOrder) {
    auto a = device(kDeviceA, port);
    auto b = device(kDeviceB, port);
    // Grants run both ways, since each end checks the other before a link is used.
    a->grant(*b);
    b->grant(*a);
    await(a->lan->start());
    await(b->lan->start());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return a->lan->canReach(kDeviceB) && b->lan->canReach(kDeviceA); }, 5000));

    EXPECT_TRUE(
        await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}, {"n", 1}}), kDeviceB)));
    EXPECT_TRUE(
        await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}, {"n", 2}}), kDeviceB)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->received.size() == 2; }, 2000));
    EXPECT_EQ(b->received[0].value("n").toInt(), 1);
    EXPECT_EQ(b->received[1].value("n").toInt(), 2);
    // The receiving service adds the _lanDirect, _lanPeerDeviceId and _lanFolderPublicId fields;
    // the folder field is null for a whole-device link.
    EXPECT_TRUE(b->received[0].value("_lanDirect").toBool());
    EXPECT_EQ(b->received[0].value("_lanPeerDeviceId").toString(), kDeviceA);
    EXPECT_TRUE(b->received[0].value("_lanFolderPublicId").isNull());

    // B answers over the link that A opened.
    EXPECT_TRUE(await(b->lan->send(std::nullopt, OrderedJson::object({{"type", "answer"}}), kDeviceA)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->received.size() == 1; }, 2000));
    EXPECT_EQ(a->received[0].value("_lanPeerDeviceId").toString(), kDeviceB);
    // There is one link on each side, so B's answer did not open a second connection.
    EXPECT_EQ(a->lan->linkCount(), 1);
    EXPECT_EQ(b->lan->linkCount(), 1);

    // Without a grant for a device, nothing is sent to it.
    Device c(QStringLiteral("device-c"), freeUdpPort(), clock);
    sendDatagram(announcementOf(c).build(*c.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(c.id); }, 2000));
    // C is listed on the LAN, but A holds no grant for it, so send returns false.
    EXPECT_FALSE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}}), c.id)));
    // Nor to a device that is not on the LAN.
    EXPECT_FALSE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}}), "device-x")));
}

// Forwards one device's link to another and keeps each direction's lines; it can alter the data of
// one line on its way from the opener.
class RecordingProxy : public QObject {
  public:
    explicit RecordingProxy(quint16 upstreamPort) : m_upstreamPort(upstreamPort) {
        // The proxy listens on a port chosen by the system; tests give that port out in place of
        // the real device's port.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* in = server.nextPendingConnection();
            // The upstream socket is a child of the opener's socket, so it is deleted with it.
            auto* out = new QTcpSocket(in);
            out->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
            ++connections;
            // Connections are numbered from 1, and each line is recorded with the number of its
            // connection.
            const int connection = connections;
            // Bytes that arrive before the upstream socket connects are kept here and sent when it
            // connects.
            auto pending = std::make_shared<QByteArray>();
            connect(in, &QTcpSocket::readyRead, this, [=, this] {
                QByteArray bytes = in->readAll();
                for (const QByteArray& line : bytes.split('\n')) {
                    if (!line.isEmpty()) {
                        fromOpener.append({connection, line});
                    }
                }
                // Once line alterLine has been recorded on the first connection, the lowest bit of
                // the first decoded data byte is flipped, the line is written back in compact
                // form, and alterLine goes back to -1, so only one line is altered.
                if (alterLine >= 0 && connection == 1 && fromOpener.size() > alterLine) {
                    const QByteArray original = fromOpener[alterLine].second;
                    QJsonObject altered = objectOf(original);
                    QByteArray data = e2ee_crypto::base64UrlDecode(altered.value("data").toString());
                    data[0] = char(data[0] ^ 1);
                    altered.insert("data", e2ee_crypto::base64UrlEncode(data));
                    bytes.replace(original, QJsonDocument(altered).toJson(QJsonDocument::Compact));
                    alterLine = -1;
                }
                if (out->state() == QAbstractSocket::ConnectedState) {
                    out->write(bytes);
                } else {
                    *pending += bytes;
                }
            });
            // On connect, the buffered bytes are written upstream and the buffer is emptied in the
            // same step.
            connect(out, &QTcpSocket::connected, this, [=] { out->write(std::exchange(*pending, {})); });
            connect(out, &QTcpSocket::readyRead, this, [=, this] {
                const QByteArray bytes = out->readAll();
                for (const QByteArray& line : bytes.split('\n')) {
                    if (!line.isEmpty()) {
                        fromAcceptor.append({connection, line});
                    }
                }
                in->write(bytes);
            });
            // A close from the accepting side is counted in closed and passed on to the opener.
            connect(out, &QTcpSocket::disconnected, in, [=, this] {
                ++closed;
                in->disconnectFromHost();
            });
            // A close from the opener is passed on upstream.
            connect(in, &QTcpSocket::disconnected, out, [=] { out->disconnectFromHost(); });
        });
    }

    QTcpServer server;
    // Each entry pairs a connection number with one line, in arrival order; lines are taken from
    // each read split at newlines.
    QList<std::pair<int, QByteArray>> fromOpener;
    QList<std::pair<int, QByteArray>> fromAcceptor;
    int connections = 0;
    int closed = 0;
    // -1 means no line is altered. Otherwise it is an index into fromOpener.
    int alterLine = -1;

  private:
    quint16 m_upstreamPort;
};

TEST_F(LanTest, HandshakeAndNumberedEncryptedLinesOnTheWireAndAnAlteredLineEndsTheLink) {
    // A hears B only through announcements that name the proxy's port.
    auto a = device(kDeviceA, port);
    // B listens for discovery on a port of its own, so A hears only the announcement built below,
    // which names the proxy's port.
    auto b = device(kDeviceB, freeUdpPort());
    a->grant(*b);
    b->grant(*a);
    await(a->lan->start());
    await(b->lan->start());
    RecordingProxy proxy(b->lan->tcpPort());
    Announcement viaProxy = announcementOf(*b);
    viaProxy.port = proxy.server.serverPort();
    sendDatagram(viaProxy.build(*b->keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(kDeviceB); }, 2000));

    const OrderedJson requested = OrderedJson::object({{"type", "connection-requested"},
                                                       {"connectionId", "lan:1-2"},
                                                       {"fromDeviceId", kDeviceA},
                                                       {"folderPublicId", QJsonValue()},
                                                       {"sameAccount", true}});
    ASSERT_TRUE(await(a->lan->send(std::nullopt, requested, kDeviceB)));
    ASSERT_TRUE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}}), kDeviceB)));
    // Three lines from A are expected: the hello and the two encrypted messages.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return b->received.size() == 2 && proxy.fromOpener.size() == 3; }, 2000));

    const QByteArray helloLine = proxy.fromOpener[0].second;
    EXPECT_EQ(keysInOrder(helloLine),
              (QStringList{"protocol", "type", "deviceId", "targetDeviceId", "folderPublicId", "timestamp",
                           "nonce", "agreementPublicKey", "signingPublicKey", "signature"}));
    const QJsonObject hello = objectOf(helloLine);
    EXPECT_EQ(hello.value("type").toString(), "hello");
    EXPECT_EQ(hello.value("targetDeviceId").toString(), kDeviceB);
    EXPECT_TRUE(hello.value("folderPublicId").isNull());
    const QString nonce = hello.value("nonce").toString();
    // 32 characters are 24 random nonce bytes in base64url.
    EXPECT_EQ(nonce.size(), 32);
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        a->signing(), hello.value("signature").toString(),
        LanDirectService::helloText(kDeviceA, kDeviceB, std::nullopt, hello.value("timestamp").toInteger(),
                                    nonce, a->agreement(), a->signing())));
    ASSERT_FALSE(proxy.fromAcceptor.isEmpty());
    const QByteArray ackLine = proxy.fromAcceptor[0].second;
    // The acknowledgement carries no keys of its own, and it repeats the hello's nonce, which A
    // checks against B's signing key.
    EXPECT_EQ(keysInOrder(ackLine), (QStringList{"protocol", "type", "deviceId", "targetDeviceId",
                                                 "folderPublicId", "timestamp", "nonce", "signature"}));
    const QJsonObject ack = objectOf(ackLine);
    EXPECT_EQ(ack.value("type").toString(), "hello-ack");
    EXPECT_EQ(ack.value("nonce").toString(), nonce);
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        b->signing(), ack.value("signature").toString(),
        LanDirectService::ackText(kDeviceB, kDeviceA, std::nullopt, ack.value("timestamp").toInteger(),
                                  nonce)));

    // The lines: numbered from 0, encrypted under the key both ends derive.
    const QString context = LanDirectService::sessionContextFor(kDeviceB, kDeviceA, std::nullopt);
    // Called with B first, the context still lists A first, followed by "*" for a link without a
    // folder.
    EXPECT_EQ(context, QStringList({kDeviceA, kDeviceB}).join(':') + ":*");
    // B derives the session key from A's agreement key and the hello's nonce. Decrypting A's line
    // with it shows that both ends derived the same key.
    const QByteArray key = await(b->keys->deriveLanSessionKey(context, nonce, a->agreement()));
    const QJsonObject first = objectOf(proxy.fromOpener[1].second);
    EXPECT_EQ(keysInOrder(proxy.fromOpener[1].second), (QStringList{"sequence", "nonce", "mac", "data"}));
    EXPECT_EQ(first.value("sequence").toInteger(), 0);
    EXPECT_EQ(objectOf(proxy.fromOpener[2].second).value("sequence").toInteger(), 1);
    const QJsonObject clear = E2eeKeyManager::decryptLanMessage(context, first, key, 0);
    EXPECT_EQ(QJsonDocument(clear).toJson(QJsonDocument::Compact),
              QJsonDocument(objectOf(requested.toJson())).toJson(QJsonDocument::Compact));
    // A line replayed under another sequence number does not decrypt as that number.
    EXPECT_THROW(E2eeKeyManager::decryptLanMessage(context, first, key, 1), FormatError);

    // An altered line ends the link at B; A's next message opens a new link with a new nonce.
    proxy.alterLine = 3;
    ASSERT_TRUE(
        await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "ice-candidate"}}), kDeviceB)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return proxy.closed == 1; }, 2000));
    // Waits a little longer, so a delayed delivery of the altered message would show in the count
    // below.
    QTest::qWait(50);
    EXPECT_EQ(b->received.size(), 2) << "the altered line was not handed on";
    ASSERT_TRUE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "answer"}}), kDeviceB)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->received.size() == 3; }, 2000));
    EXPECT_EQ(b->received[2].value("type").toString(), "answer");
    // A second connection means A opened a new link after the first one closed; it must use a
    // nonce that differs from the first hello's.
    EXPECT_EQ(proxy.connections, 2);
    const auto secondHello = std::find_if(proxy.fromOpener.begin(), proxy.fromOpener.end(),
                                          [](const auto& line) { return line.first == 2; });
    ASSERT_NE(secondHello, proxy.fromOpener.end());
    EXPECT_NE(objectOf(secondHello->second).value("nonce").toString(), nonce);
}

// A hello written by hand, signed by `signer` unless the test breaks it.
struct Hello {
    QString protocol = QStringLiteral("pelmar-lan-v1");
    QString type = QStringLiteral("hello");
    QString deviceId;
    QString target;
    QJsonValue folder;
    qint64 timestamp = 0;
    // The hello nonce is 24 random bytes, 32 characters in base64url.
    QString nonce = e2ee_crypto::base64UrlEncode(e2ee_crypto::randomBytes(24));
    QString agreement;
    QString signing;

    QByteArray build(E2eeKeyManager& signer) const {
        // A null folder is signed as no folder, and a string folder is signed as that id, matching
        // what the JSON field carries.
        const std::optional<QString> folderId =
            folder.isString() ? std::optional(folder.toString()) : std::nullopt;
        const QString signature = await(signer.sign(
            LanDirectService::helloText(deviceId, target, folderId, timestamp, nonce, agreement, signing)));
        return OrderedJson::object({{"protocol", protocol},
                                    {"type", type},
                                    {"deviceId", deviceId},
                                    {"targetDeviceId", target},
                                    {"folderPublicId", folder},
                                    {"timestamp", timestamp},
                                    {"nonce", nonce},
                                    {"agreementPublicKey", agreement},
                                    {"signingPublicKey", signing},
                                    {"signature", signature}})
                   .toJson() +
               '\n';
    }
};

// Writes `bytes` to the device's link port; the first line that comes back, or an empty text when
// the device closed the connection without one.
QByteArray exchange(quint16 tcpPort, const QByteArray& bytes, bool* closedByPeer = nullptr) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, tcpPort);
    // If the device cannot be reached within 2 s, the result is empty, the same as a refusal.
    if (!socket.waitForConnected(2000)) {
        return {};
    }
    socket.write(bytes);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            // Waits up to 4 s for either a full line or the device closing the connection,
            // whichever comes first.
            received += socket.readAll();
            return received.contains('\n') || socket.state() != QAbstractSocket::ConnectedState;
        },
        4000);
    if (closedByPeer) {
        *closedByPeer = socket.state() != QAbstractSocket::ConnectedState;
    }
    return received.left(received.indexOf('\n'));
}

TEST_F(LanTest, AcceptingDeviceRefusesEveryBadHelloWithoutAReply) {
    auto b = device(kDeviceB, port);
    // A is never started; only its keys sign the hellos. B holds a grant for A alone.
    Device a(kDeviceA, freeUdpPort(), clock);
    Device stranger(QStringLiteral("stranger"), freeUdpPort(), clock);
    b->grant(a);
    await(b->lan->start());
    // Builds a hello that B accepts: from A to B, for the whole device, timed now, with A's own
    // keys.
    const auto valid = [&] {
        Hello hello;
        hello.deviceId = kDeviceA;
        hello.target = kDeviceB;
        hello.folder = QJsonValue();
        hello.timestamp = clock->ms();
        hello.agreement = a.agreement();
        hello.signing = a.signing();
        return hello;
    };

    struct Case {
        const char* name;
        std::function<QByteArray()> bytes;
        const char* error;
    };
    const QList<Case> cases = {
        {"31 s old",
         [&] {
             Hello hello = valid();
             hello.timestamp -= 31'000;
             return hello.build(*a.keys);
         },
         "Invalid LAN handshake."},
        {"another protocol",
         [&] {
             Hello hello = valid();
             hello.protocol = "pelmar-lan-v0";
             return hello.build(*a.keys);
         },
         "Invalid LAN handshake."},
        {"for another device",
         [&] {
             Hello hello = valid();
             hello.target = "device-z";
             return hello.build(*a.keys);
         },
         "Invalid LAN handshake."},
        {"keys other than the grant's",
         [&] {
             Hello hello = valid();
             hello.agreement = stranger.agreement();
             hello.signing = stranger.signing();
             return hello.build(*stranger.keys);
         },
         "LAN peer has no current server grant."},
        {"a device without a grant",
         [&] {
             Hello hello = valid();
             hello.deviceId = stranger.id;
             hello.agreement = stranger.agreement();
             hello.signing = stranger.signing();
             return hello.build(*stranger.keys);
         },
         "LAN peer has no current server grant."},
        {"signed by another key", [&] { return valid().build(*stranger.keys); },
         "Invalid LAN peer signature."},
        {"a line of 64 KiB and one byte", [] { return QByteArray(64 * 1024 + 1, 'x') + '\n'; },
         "Invalid LAN frame."},
        {"an endless line", [] { return QByteArray(200 * 1024, ' '); }, "Invalid LAN frame."},
        {"not JSON", [] { return QByteArray("hello\n"); }, "Invalid LAN frame."},
    };
    for (const Case& c : cases) {
        // The log is cleared so that logged() sees only this case's lines.
        logLines.clear();
        bool closed = false;
        // Each bad hello gets no reply, B closes the connection, and the expected reason appears
        // in the log within a second.
        EXPECT_TRUE(exchange(b->lan->tcpPort(), c.bytes(), &closed).isEmpty()) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return logged(QString::fromLatin1(c.error)); }, 1000))
            << c.name << ": " << logLines.join('\n').toStdString();
    }
    EXPECT_EQ(b->lan->linkCount(), 0);

    // A genuine hello is answered; sent again, it is refused.
    const QByteArray hello = valid().build(*a.keys);
    const QJsonObject ack = objectOf(exchange(b->lan->tcpPort(), hello));
    EXPECT_EQ(ack.value("type").toString(), "hello-ack");
    logLines.clear();
    bool closed = false;
    // The replay carries the nonce that B has already accepted, so it is refused as an invalid
    // handshake.
    EXPECT_TRUE(exchange(b->lan->tcpPort(), hello, &closed).isEmpty());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged("Invalid LAN handshake."); }, 1000));

    // A hello for a folder that only the whole-device grant covers is accepted under that grant.
    Hello forFolder = valid();
    forFolder.folder = "R";
    // B's grant for A covers the whole device, so a hello for folder "R" is accepted under it. The
    // acknowledgement repeats the folder and signs over it.
    const QJsonObject folderAck = objectOf(exchange(b->lan->tcpPort(), forFolder.build(*a.keys)));
    EXPECT_EQ(folderAck.value("folderPublicId").toString(), "R");
    EXPECT_TRUE(E2eeKeyManager::verifySignature(
        b->signing(), folderAck.value("signature").toString(),
        LanDirectService::ackText(kDeviceB, kDeviceA, QStringLiteral("R"),
                                  folderAck.value("timestamp").toInteger(), forFolder.nonce)));
}

TEST_F(LanTest, OpeningDeviceRefusesABadAcknowledgementAndKeysThatNoGrantNames) {
    auto a = device(kDeviceA, port);
    // B is never started. Its link port is played by fakeB, while its keys sign the announcement
    // and the acknowledgements.
    Device b(kDeviceB, freeUdpPort(), clock);
    E2eeKeyManager impostor(QStringLiteral("impostor"), memorySecretStore());
    a->grant(b);
    await(a->lan->start());

    // B is played by hand: it answers each hello as the case says.
    QTcpServer fakeB;
    ASSERT_TRUE(fakeB.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    std::function<QJsonObject(const QJsonObject&)> answer;
    bool signWithImpostor = false;
    QObject::connect(&fakeB, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = fakeB.nextPendingConnection();
        ++connections;
        // Reads one hello line, builds the acknowledgement the current case asks for, and signs it
        // with B's keys or the impostor's. The signature always covers the acknowledgement as
        // altered, so each field case fails on its field alone.
        QObject::connect(socket, &QTcpSocket::readyRead, [&, socket] {
            const QJsonObject hello = objectOf(socket->readLine());
            QJsonObject ack = answer(hello);
            const std::optional<QString> folder = std::nullopt;
            const QString signature =
                await((signWithImpostor ? impostor : *b.keys)
                          .sign(LanDirectService::ackText(
                              ack.value("deviceId").toString(), ack.value("targetDeviceId").toString(),
                              folder, ack.value("timestamp").toInteger(), ack.value("nonce").toString())));
            ack.insert("signature", signature);
            socket->write(QJsonDocument(ack).toJson(QJsonDocument::Compact) + '\n');
        });
    });
    // The announcement names fakeB's port, so A's links go to the hand-played socket.
    Announcement announcement = announcementOf(b);
    announcement.port = fakeB.serverPort();
    sendDatagram(announcement.build(*b.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(kDeviceB); }, 2000));

    // This acknowledgement is correct: B to A, no folder, timed now, repeating the hello's nonce.
    const auto ackFor = [&](const QJsonObject& hello) {
        return QJsonObject{{"protocol", "pelmar-lan-v1"},    {"type", "hello-ack"},
                           {"deviceId", kDeviceB},           {"targetDeviceId", kDeviceA},
                           {"folderPublicId", QJsonValue()}, {"timestamp", clock->ms()},
                           {"nonce", hello.value("nonce")}};
    };
    struct Case {
        const char* name;
        std::function<QJsonObject(const QJsonObject&)> answer;
        bool impostorSigns;
        const char* error;
    };
    const QList<Case> cases = {
        {"another nonce",
         [&](const QJsonObject& hello) {
             QJsonObject ack = ackFor(hello);
             ack.insert("nonce", e2ee_crypto::base64UrlEncode(e2ee_crypto::randomBytes(24)));
             return ack;
         },
         false, "Invalid LAN handshake acknowledgement."},
        {"stale",
         [&](const QJsonObject& hello) {
             QJsonObject ack = ackFor(hello);
             ack.insert("timestamp", clock->ms() - 31'000);
             return ack;
         },
         false, "Invalid LAN handshake acknowledgement."},
        {"another type",
         [&](const QJsonObject& hello) {
             QJsonObject ack = ackFor(hello);
             ack.insert("type", "hello");
             return ack;
         },
         false, "Invalid LAN handshake acknowledgement."},
        {"signed by another key", ackFor, true, "Untrusted LAN handshake acknowledgement."},
    };
    for (const Case& c : cases) {
        logLines.clear();
        answer = c.answer;
        signWithImpostor = c.impostorSigns;
        // Each bad acknowledgement makes send return false, and the log names the reason.
        EXPECT_FALSE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}}), kDeviceB)))
            << c.name;
        EXPECT_TRUE(logged(QString::fromLatin1(c.error)))
            << c.name << ": " << logLines.join('\n').toStdString();
    }
    // With a proper acknowledgement the link opens.
    answer = ackFor;
    signWithImpostor = false;
    EXPECT_TRUE(await(a->lan->send(std::nullopt, OrderedJson::object({{"type", "offer"}}), kDeviceB)));
    // Every attempt dialed a new connection: four refused ones and one accepted.
    EXPECT_EQ(connections, int(cases.size()) + 1);

    // A grant that names other keys than the ones the device announced: no connection is tried.
    await(a->keys->revokeAllLanPeerGrants(kDeviceB));
    // The new grant names the impostor's keys, while B keeps announcing its own, so the keys no
    // longer agree.
    a->grant(b, std::nullopt, await(impostor.agreementPublicKey()), await(impostor.signingPublicKey()));
    EXPECT_FALSE(
        await(a->lan->send(QStringLiteral("R"), OrderedJson::object({{"type", "offer"}}), kDeviceB)));
    EXPECT_EQ(connections, int(cases.size()) + 1);
}

// ---------------------------------------------------------------- the peer service over the LAN

// A peer service whose server cannot be reached, with LAN discovery pinned to loopback.
struct OfflineService {
    PelmarApiClient client{QUrl(QStringLiteral("http://127.0.0.1:9/pelmar")), 500ms};
    std::shared_ptr<E2eeKeyManager> keys;
    std::unique_ptr<P2pDataChannelService> service;

    OfflineService(const QString& deviceId, quint16 port) {
        // The service starts with an empty session and no device keys, and then takes the key
        // manager, which is where its LAN grants live.
        keys = std::make_shared<E2eeKeyManager>(deviceId, memorySecretStore());
        service = std::make_unique<P2pDataChannelService>(client, deviceId, nullptr, AuthSession{},
                                                          P2pDataChannelService::DeviceKeys{});
        service->useKeyManager(keys);
        service->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
        service->setLanTestSetting(
            {P2pDataChannelService::LanMode::Pinned, {{QStringLiteral("lo")}, port, {}}});
    }
    ~OfflineService() { await(service->close()); }
    void grant(OfflineService& peer, std::optional<QString> folder, QJsonObject rights) {
        await(keys->cacheLanPeerGrant(await(peer.keys->agreementPublicKey()),
                                      Timestamp::now().addSeconds(86'400), folder, peer.service->deviceId(),
                                      rights, await(peer.keys->signingPublicKey())));
    }
};

TEST_F(LanTest, PeerServicesOpenADataChannelOverTheLanWithoutTheServer) {
    OfflineService a(kDeviceA, port);
    OfflineService b(kDeviceB, port);
    a.grant(b, std::nullopt, allRights());
    b.grant(a, std::nullopt, allRights());
    QList<QSet<QString>> eventsAtA;
    QObject::connect(a.service.get(), &P2pDataChannelService::lanPeerEvents,
                     [&](const QSet<QString>& ids) { eventsAtA.append(ids); });
    await(a.service->start());
    await(b.service->start());
    // The server cannot be reached, so signaling is closed, and the data channel below can only
    // come through the LAN.
    ASSERT_FALSE(a.service->isSignalingOpen());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return a.service->lanPeerDeviceIds().contains(kDeviceB) &&
                   b.service->lanPeerDeviceIds().contains(kDeviceA);
        },
        5000));
    EXPECT_EQ(eventsAtA.last(), QSet<QString>{kDeviceB});

    const auto session = await(a.service->ensureConnected(kDeviceB, std::nullopt));
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->lan);
    EXPECT_TRUE(session->channelOpen);
    EXPECT_TRUE(session->sameAccount);
    // canDelete and sameAccount come out true here, from grants that carry every right.
    EXPECT_TRUE(session->canDelete);
    EXPECT_TRUE(session->connectionId->startsWith("lan:"));
    // The session reports lan_direct as the method it used.
    EXPECT_EQ(a.service->selectedConnectionMethod(*session), "lan_direct");
    ASSERT_EQ(b.service->sessions().size(), 1);
    // B answered with a session under the same connection id, and its channel opens shortly after
    // A's.
    const auto answered = b.service->sessions().first().second;
    EXPECT_EQ(answered->connectionId, session->connectionId);
    EXPECT_EQ(answered->peerDeviceId, kDeviceA);
    EXPECT_TRUE(answered->lan);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered->channelOpen; }, 2000));
    // The same scope again reuses the session.
    EXPECT_EQ(await(a.service->ensureConnected(kDeviceB, std::nullopt)), session);
}

TEST_F(LanTest, LanDeliveredRequestsTakeTheRightsOfTheGrantThatAppliesNow) {
    // Each service gets its own discovery port, so they never link; messages are handed straight
    // to handleLanSignal as if a link had delivered them.
    OfflineService a(kDeviceA, freeUdpPort());
    OfflineService b(kDeviceB, freeUdpPort());
    // B holds a whole-device grant with all rights for A, and a grant for folder "R" that only
    // allows viewing.
    b.grant(a, std::nullopt, allRights());
    b.grant(a, QStringLiteral("R"), QJsonObject{{"canView", true}});
    // Builds a request as it would arrive over a link from A: the _lan fields name the link's peer
    // and folder, and the body claims sameAccount and canDelete.
    const auto requested = [](const QString& id, const QString& from, QJsonValue folder,
                              QJsonValue linkFolder) {
        return QJsonObject{{"type", "connection-requested"},
                           {"connectionId", id},
                           {"fromDeviceId", from},
                           {"folderPublicId", folder},
                           {"sameAccount", true},
                           {"permissions", QJsonObject{{"canDelete", true}}},
                           {"_lanDirect", true},
                           {"_lanPeerDeviceId", kDeviceA},
                           {"_lanFolderPublicId", linkFolder}};
    };
    struct Case {
        const char* name;
        QJsonObject message;
        bool accepted;
    };
    // A request is refused when its sender, or its folder, differs from the link it arrived on.
    // Only a request for "R" on an "R" link is accepted.
    const QList<Case> cases = {
        {"naming another device", requested("lan:1", "device-z", QJsonValue(), QJsonValue()), false},
        {"naming another folder than the link's", requested("lan:2", kDeviceA, "S", QJsonValue()), false},
        {"naming the whole device on a folder's link", requested("lan:3", kDeviceA, QJsonValue(), "R"),
         false},
        {"for the link's folder", requested("lan:4", kDeviceA, "R", "R"), true},
    };
    for (const Case& c : cases) {
        await(b.service->handleLanSignal(c.message));
        const QString id = c.message.value("connectionId").toString();
        EXPECT_EQ(bool(b.service->sessionAt(id)), c.accepted) << c.name;
    }
    // The folder's grant decides: view only, and not the same account, whatever the peer claimed.
    const auto session = b.service->sessionAt("lan:4");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->lan);
    EXPECT_TRUE(session->canView);
    EXPECT_FALSE(session->canDelete);
    EXPECT_FALSE(session->sameAccount);

    // Once the device's grants are revoked, its open link speaks for nobody.
    await(b.keys->revokeAllLanPeerGrants(kDeviceA));
    // After the revocation, even a whole-device request on a whole-device link gets no session.
    await(b.service->handleLanSignal(requested("lan:5", kDeviceA, QJsonValue(), QJsonValue())));
    EXPECT_FALSE(b.service->sessionAt("lan:5"));
}

// ---------------------------------------------------------------- network changes

// Runs `ip` with `arguments` inside the namespace; false when it failed.
bool ip(const QStringList& arguments) {
    // The ip tool is looked for in the usual system folders. A missing tool or a non-zero exit
    // counts as failure.
    const QString program =
        QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    return !program.isEmpty() && QProcess::execute(program, arguments) == 0;
}

// Runs in a network namespace of its own (an unprivileged user and network namespace), where it
// may add an address to an interface that no traffic can leave.
TEST_F(LanTest, NewAddressBringsANewEpochANewLinkPortAndAnEmptyTable) {
    // Outside the namespace, the test runs its own binary under `unshare -rn` (new user namespace
    // mapped to root, new network namespace), with the variable set and a filter for this test
    // alone, and judges the child's output.
    if (qEnvironmentVariable("PELMAR_LAN_TEST_NAMESPACE") != QLatin1String("1")) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PELMAR_LAN_TEST_NAMESPACE"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(
            QStringLiteral("unshare"),
            {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
             QStringLiteral("--gtest_filter=LanTest.NewAddressBringsANewEpochANewLinkPortAndAnEmptyTable")});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        // Output from unshare itself means the namespaces could not be made, so the test is
        // skipped instead of failed.
        if (output.contains(QLatin1String("unshare: "))) {
            GTEST_SKIP() << "no user and network namespaces here: " << output.toStdString();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        // The summary line is required, not just exit code 0: a child that skipped or ran no test
        // reports 0 tests.
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }
    // In a new network namespace "lo" starts down. A veth pair is added with no address yet, so
    // the address change below is the only network change.
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));

    // Real time here: the network check runs on its own 5 s timer.
    auto a = device(kDeviceA, port);
    // This replaces the options set by the Device constructor with ones that leave out the clock
    // function.
    a->lan->setTestOptions({{QStringLiteral("lo")}, port, {}});
    await(a->lan->start());
    // B is never started. Its one hand-built announcement gives A a peer to lose when the network
    // changes.
    Device b(kDeviceB, freeUdpPort(), clock);
    sendDatagram(announcementOf(b).build(*b.keys));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->canReach(kDeviceB); }, 2000));
    const quint16 firstPort = a->lan->tcpPort();
    EXPECT_EQ(a->lan->networkEpoch(), 0);

    // The listener joins before the address change, so it catches A's first announcement that
    // carries the new epoch.
    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress));
    ASSERT_TRUE(listener.joinMulticastGroup(LanDirectService::kMulticastGroup,
                                            QNetworkInterface::interfaceFromName(QStringLiteral("lo"))));
    ASSERT_TRUE(ip({"addr", "add", "198.51.100.1/24", "dev", "v0"}));
    // The check runs every 5 s, so up to 6 s is allowed for the epoch to reach 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->lan->networkEpoch() == 1; }, 6000));
    // On the new epoch the table is emptied and an empty peer event is sent; the link port is
    // reopened and gets a new non-zero number.
    EXPECT_TRUE(a->lan->peerDeviceIds().isEmpty());
    EXPECT_EQ(a->events.last(), QSet<QString>{});
    EXPECT_NE(a->lan->tcpPort(), 0);
    EXPECT_NE(a->lan->tcpPort(), firstPort);
    // The first announcement after the change carries the new epoch and port.
    QJsonObject announced;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            while (listener.hasPendingDatagrams()) {
                const QJsonObject datagram = objectOf(listener.receiveDatagram().data());
                // Only A's announcements that carry epoch 1 are kept, so ones sent before the
                // change are ignored.
                if (datagram.value("deviceId").toString() == kDeviceA &&
                    datagram.value("networkEpoch").toInt() == 1) {
                    announced = datagram;
                }
            }
            return !announced.isEmpty();
        },
        5000));
    EXPECT_EQ(announced.value("port").toInteger(), a->lan->tcpPort());
}

}  // namespace
}  // namespace pelmar
