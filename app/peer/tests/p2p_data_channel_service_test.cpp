// The peer service's signaling socket against the stand-in server over loopback: registration with
// the current token, heartbeats, the reconnect back-off, the registration time-out, device catalog
// events, server errors, signing out and the one repair of a lost device registration.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include "account_server.h"
#include "common/app_log.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_client.h"
#include "support/e2ee_fixture.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::HttpResponse;
using devserver::RecordedRequest;
using testing::await;
using namespace std::chrono_literals;

constexpr char kEmail[] = "ada@example.test";
constexpr char kPassword[] = "correct horse battery";
const QString kDeviceA = QStringLiteral("windows-0f3a9c2e-aaaa-4bbb-8ccc-000000000001");
const QString kDeviceB = QStringLiteral("windows-0f3a9c2e-aaaa-4bbb-8ccc-000000000002");

struct LogLine {
    qint64 atMs;
    QString text;
};

// A device that speaks the signaling socket by hand.
struct RawDevice {
    QWebSocket socket;
    // Every text frame this socket receives, parsed as JSON, in arrival order. A frame that is not
    // a JSON object is stored as an empty object, because fromJson then yields a null document.
    QList<QJsonObject> received;

    // Connects the receive handler before opening, so no early frame is missed. The token goes out
    // as a bearer authorization header on the upgrade request. The method spins the event loop for
    // up to five seconds until the socket is connected, and returns false if it times out.
    bool open(const QUrl& url, const QString& token) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            received.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QNetworkRequest request(url);
        request.setRawHeader("authorization", "Bearer " + token.toUtf8());
        socket.open(request);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    // Sends compact single-line JSON, the same form the first test expects from the service's own
    // register-device frame.
    void send(const QJsonObject& message) {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
};

class PeerServiceTest : public ::testing::Test {
  protected:
    // Runs once per suite, because QSignalSpy, qWait and the sockets need a Qt application object
    // before any test body runs.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    // The order of steps matters. The log sink is installed before anything can log, so every line
    // is timed. The server listens before the client is built from its base URL. The interceptor
    // is set before any request, so a test may arm keyRepliesMissing at any later point.
    void SetUp() override {
        clock.start();
        // The previous sink is kept so TearDown can put it back. Each line is stamped with
        // milliseconds since the clock started.
        previousSink = setAppLogSink([this](const QString& line) {
            logLines.append({clock.elapsed(), line});
        });
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
        // The key registration is the server's own, except for as many 404s as asked: the answer for
        // a device the server no longer knows as the account's.
        server->setInterceptor(
            [this](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
                // Only PUTs under /e2ee/devices/ are candidates, and only while the counter is
                // positive; returning false lets the server answer normally. For example, with
                // keyRepliesMissing = 1 the first key PUT gets 404 device_not_found and the
                // counter falls to 0, so the next key PUT reaches the server.
                if (keyRepliesMissing == 0 || request.method != QLatin1String("PUT") ||
                    !request.target.startsWith(QLatin1String("/e2ee/devices/"))) {
                    return false;
                }
                --keyRepliesMissing;
                responder->send(AccountServer::errorResponse(404, QStringLiteral("device_not_found"),
                                                             QStringLiteral("No such device.")));
                return true;
            });
        // The client gets a 5000 ms time-out, and both devices are registered through it. B is
        // therefore a known device of the account even though no service runs as B.
        client = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        session = await(client->registerAccount(QStringLiteral("Ada"), QString::fromLatin1(kEmail),
                                                QString::fromLatin1(kPassword)));
        await(client->registerDevice(QStringLiteral("1.0"), kDeviceA, QStringLiteral("Desk"),
                                     QStringLiteral("Linux")));
        await(client->registerDevice(QStringLiteral("1.0"), kDeviceB, QStringLiteral("Laptop"),
                                     QStringLiteral("Linux")));
        // Forgets SetUp's own traffic, so request lists and sequences in the tests hold only what
        // the service caused.
        server->clearRequests();
    }

    // A live service is closed before the short wait, so late socket events are still captured by
    // this fixture's sink. The previous sink is restored last.
    void TearDown() override {
        if (service) {
            await(service->close());
            service.reset();
        }
        QTest::qWait(50);
        setAppLogSink(previousSink);
    }

    // Builds a service for device A without starting it. The callback re-registers A through the
    // same client; the repair test shows it is what produces the second POST /devices after a 404
    // on the key PUT. The key manager keeps A's identity in the fixture's secure store.
    std::unique_ptr<P2pDataChannelService> makeService() {
        PelmarApiClient* api = client.get();
        // Captures the raw client pointer. The service is declared after client, so it is
        // destroyed first and the pointer stays valid for its whole life.
        auto registerDevice = [api]() -> QCoro::Task<> {
            QCoro::Task<CloudDevice> registering = api->registerDevice(
                QStringLiteral("1.0"), kDeviceA, QStringLiteral("Desk"), QStringLiteral("Linux"));
            co_await std::move(registering);
        };
        auto service = std::make_unique<P2pDataChannelService>(*client, kDeviceA, registerDevice,
                                                               session, P2pDataChannelService::DeviceKeys{});
        service->useKeyManager(std::make_shared<E2eeKeyManager>(kDeviceA, secureStore.keyStore()));
        return service;
    }

    // Awaits start. Per the back-off and repair tests, start also returns when its first attempt
    // fails, so callers must check registration themselves.
    void startService() {
        service = makeService();
        await(service->start());
    }

    // Spins the event loop until the service reports registration; returns false after ms
    // milliseconds.
    bool waitForRegistered(int ms = 5000) {
        return QTest::qWaitFor([&] { return service->isSignalingRegistered(); }, ms);
    }

    // Keeps only the frames whose "type" field equals the given type, in the order the server
    // received them.
    QList<QJsonObject> framesOfType(const QString& device, const QString& type) const {
        QList<QJsonObject> frames;
        for (const QJsonObject& frame : server->signaling().framesFrom(device)) {
            if (frame.value(QStringLiteral("type")).toString() == type) {
                frames.append(frame);
            }
        }
        return frames;
    }

    // Matches on the beginning of each captured line. Tests count matches and subtract their atMs
    // values to measure gaps.
    QList<LogLine> linesStartingWith(const QString& prefix) const {
        QList<LogLine> found;
        for (const LogLine& line : logLines) {
            if (line.text.startsWith(prefix)) {
                found.append(line);
            }
        }
        return found;
    }

    // Pushes one compact frame from the server to A's socket. If the server holds no socket for A,
    // the ASSERT fails the test and returns from this helper only.
    void inject(const QJsonObject& message) {
        ASSERT_TRUE(server->signaling().injectToDevice(
            kDeviceA, QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))));
    }

    QElapsedTimer clock;
    AppLogSink previousSink;
    QList<LogLine> logLines;
    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> client;
    AuthSession session;
    std::unique_ptr<P2pDataChannelService> service;
    // Number of key-registration PUTs still to be answered with 404; tests set it and the
    // interceptor counts it down.
    int keyRepliesMissing = 0;
    testing::HostSecureStore secureStore;
};

// Follows one full life of the service. It registers with a single upgrade whose first frame is
// register-device, and stores the key once. After the tokens expire, a forced reconnect refreshes
// the token. Logs never contain either token, and close stops every later upgrade.
TEST_F(PeerServiceTest, RegistersWithItsFirstFrameAndTheCurrentToken) {
    service = makeService();
    // The spies are attached before start, so the first registration is counted.
    QSignalSpy registeredEvents(service.get(), &P2pDataChannelService::signalingRegisteredEvents);
    QSignalSpy registeredChanges(service.get(), &P2pDataChannelService::signalingRegisteredChanged);
    await(service->start());
    ASSERT_TRUE(service->isSignalingRegistered());
    // The key manager made this device's identity and the server holds its key.
    EXPECT_TRUE(secureStore.read(QStringLiteral("pelmar.e2ee.identity.v1.") + kDeviceA).has_value());
    EXPECT_EQ(server->requestsTo(QStringLiteral("PUT"), QStringLiteral("/e2ee/devices/") + kDeviceA).size(),
              1);
    EXPECT_EQ(registeredEvents.count(), 1);
    ASSERT_EQ(registeredChanges.count(), 1);
    EXPECT_TRUE(registeredChanges.first().first().toBool());
    EXPECT_EQ(service->signalingUrl(),
              QUrl(QStringLiteral("ws://127.0.0.1:%1/pelmar/ws/signaling").arg(server->port())));

    const QStringList frames = server->signaling().rawFramesFrom(kDeviceA);
    ASSERT_FALSE(frames.isEmpty());
    // Compares exact text, so field order and compact form matter, not only the JSON content.
    EXPECT_EQ(frames.first(),
              QStringLiteral("{\"type\":\"register-device\",\"deviceId\":\"%1\"}").arg(kDeviceA));
    const QList<RecordedRequest> upgrades =
        server->requestsTo(QStringLiteral("GET"), QStringLiteral("/ws/signaling"));
    ASSERT_EQ(upgrades.size(), 1);
    const QString firstToken = client->session()->accessToken;
    EXPECT_EQ(upgrades.first().authorization, "Bearer " + firstToken.toUtf8());

    // The stand-in expires the token: the next connection's preparation refreshes it, and the new
    // socket carries the new one.
    server->expireAccessTokens(QString::fromLatin1(kEmail));
    // Cleared so the register-device count below covers only the new socket.
    server->signaling().clearFrames();
    // true forces a new socket even though the current one is registered.
    await(service->ensureSignalingConnected(true));
    ASSERT_TRUE(waitForRegistered());
    const QString refreshedToken = client->session()->accessToken;
    EXPECT_NE(refreshedToken, firstToken);
    const QList<RecordedRequest> later =
        server->requestsTo(QStringLiteral("GET"), QStringLiteral("/ws/signaling"));
    ASSERT_EQ(later.size(), 2);
    EXPECT_EQ(later.last().authorization, "Bearer " + refreshedToken.toUtf8());
    EXPECT_EQ(framesOfType(kDeviceA, QStringLiteral("register-device")).size(), 1);

    // Two of each kind: one set for start and one for the forced reconnect.
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] connecting deviceId=") + kDeviceA).size(), 2);
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] connected deviceId=") + kDeviceA).size(), 2);
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] authenticated deviceId=") + kDeviceA).size(), 2);
    // A forced reconnect replaces the socket; the old one's close is no disconnect.
    EXPECT_TRUE(linesStartingWith(QStringLiteral("[DEVICE_WS] disconnected")).isEmpty());
    // Neither access token may appear in any captured line.
    for (const LogLine& line : logLines) {
        EXPECT_FALSE(line.text.contains(firstToken) || line.text.contains(refreshedToken))
            << line.text.toStdString();
    }

    // Closing ends the registration and every reconnect.
    await(service->close());
    EXPECT_FALSE(service->isSignalingRegistered());
    EXPECT_FALSE(registeredChanges.last().first().toBool());
    // 1.5 s is longer than the one-second first back-off step, so a reconnect left scheduled after
    // close would show up as a third upgrade.
    QTest::qWait(1500);
    EXPECT_EQ(server->requestsTo(QStringLiteral("GET"), QStringLiteral("/ws/signaling")).size(), 2);
    // Two registrations in total: one from start and one from the forced reconnect.
    EXPECT_EQ(registeredEvents.count(), 2);
}

// The store throws on both read and write, so the key manager can neither load nor create an
// identity. Start must rethrow that exact error before any network traffic.
TEST_F(PeerServiceTest, StartFailsOnlyWhenTheKeysCannotBeLoaded) {
    const auto locked = []() { return std::runtime_error("The secure store is locked."); };
    // Each lambda's co_return makes it a coroutine, so the throw is carried by the returned task
    // and surfaces where the task is awaited.
    E2eeSecretStore lockedStore{
        [locked](QString) -> QCoro::Task<std::optional<QString>> {
            throw locked();
            co_return std::nullopt;
        },
        [locked](QString, QString) -> QCoro::Task<> {
            throw locked();
            co_return;
        },
    };
    // No registration callback is given, since this service never gets as far as registering.
    service = std::make_unique<P2pDataChannelService>(*client, kDeviceA, nullptr, session,
                                                      P2pDataChannelService::DeviceKeys{});
    service->useKeyManager(std::make_shared<E2eeKeyManager>(kDeviceA, lockedStore));
    try {
        await(service->start());
        ADD_FAILURE() << "start succeeded without keys";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The secure store is locked.");
    }
    EXPECT_EQ(server->signaling().upgradeCount(), 0);
    // SetUp cleared the recorded requests, so an empty list means the service sent no HTTP request
    // at all.
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_FALSE(service->isSignalingRegistered());
}

// With a one-second interval, 3.3 s allows 2 to 4 heartbeats. A doubled timer would give about 6,
// which is above the upper bound both times.
TEST_F(PeerServiceTest, HeartbeatRunsAtTheServersIntervalAndIsNeverDoubled) {
    server->signaling().setHeartbeatIntervalSeconds(1);
    startService();
    ASSERT_EQ(service->heartbeatInterval(), std::optional(std::chrono::milliseconds(1000)));
    QTest::qWait(3300);
    const QList<QJsonObject> heartbeats = framesOfType(kDeviceA, QStringLiteral("heartbeat"));
    EXPECT_GE(heartbeats.size(), 2);
    EXPECT_LE(heartbeats.size(), 4);
    // sentAt must be UTC with exactly three fractional digits and a trailing Z, and lie within 5 s
    // of now.
    const QRegularExpression utcWithMilliseconds(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const QJsonObject& heartbeat : heartbeats) {
        // keys() comes back sorted, so this checks the frame has exactly these two fields.
        EXPECT_EQ(heartbeat.keys(), (QStringList{"sentAt", "type"}));
        const QString sentAt = heartbeat.value(QStringLiteral("sentAt")).toString();
        EXPECT_TRUE(utcWithMilliseconds.match(sentAt).hasMatch()) << sentAt.toStdString();
        const QDateTime parsed = QDateTime::fromString(sentAt, Qt::ISODateWithMs);
        EXPECT_LT(std::abs(parsed.msecsTo(QDateTime::currentDateTimeUtc())), 5000);
    }

    // A second confirmation replaces the heartbeat instead of adding one.
    inject(QJsonObject{{"type", "registered"}, {"heartbeatIntervalSeconds", 1}});
    // The 200 ms lets the new confirmation be handled before clearing, so the second count covers
    // only the timer that replaced the first.
    QTest::qWait(200);
    server->signaling().clearFrames();
    QTest::qWait(3300);
    const qsizetype afterSecond = framesOfType(kDeviceA, QStringLiteral("heartbeat")).size();
    EXPECT_GE(afterSecond, 2);
    EXPECT_LE(afterSecond, 4);
}

// Each row injects a registered message and reads back the interval. Zero, negative, missing and
// string values give 20 s, 1e12 seconds is capped at 3600 s, and 7 stays 7 s.
TEST_F(PeerServiceTest, UnusableHeartbeatIntervalsFallBackOrAreCapped) {
    struct Case {
        QJsonValue given;
        std::chrono::milliseconds expected;
    };
    const std::vector<Case> cases = {
        {QJsonValue(0), 20s},    {QJsonValue(-5), 20s},     {QJsonValue(QJsonValue::Undefined), 20s},
        {QJsonValue("10"), 20s}, {QJsonValue(1e12), 3600s}, {QJsonValue(7), 7s},
    };
    startService();
    for (const Case& row : cases) {
        // Wrapped in an array because QJsonDocument serializes only objects and arrays; the label
        // names the row in any failure.
        SCOPED_TRACE(QJsonDocument(QJsonArray{row.given}).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject registered{{"type", "registered"}};
        // The undefined row leaves the field out entirely instead of sending it.
        if (!row.given.isUndefined()) {
            registered.insert(QStringLiteral("heartbeatIntervalSeconds"), row.given);
        }
        server->signaling().clearFrames();
        inject(registered);
        QTest::qWait(300);
        EXPECT_EQ(service->heartbeatInterval(), std::optional(row.expected));
        // No heartbeat within 300 ms, although the shortest interval here is 7 s, shows none is
        // sent straight on confirmation.
        EXPECT_TRUE(framesOfType(kDeviceA, QStringLiteral("heartbeat")).isEmpty());
    }
}

// Three refused upgrades give four attempts, with gaps of at least 1, 2 and 4 s. That is 7 s
// before the fourth attempt, hence the 15 s wait.
TEST_F(PeerServiceTest, RefusedUpgradesBackOffOneTwoFourSeconds) {
    server->signaling().refuseNextUpgrades(3);
    startService();  // the first attempt is refused; start still completes
    EXPECT_FALSE(service->isSignalingRegistered());
    ASSERT_TRUE(waitForRegistered(15000));
    const QList<LogLine> attempts = linesStartingWith(QStringLiteral("[DEVICE_WS] connecting deviceId="));
    ASSERT_EQ(attempts.size(), 4);
    const qint64 expectedGaps[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(attempts[i + 1].atMs - attempts[i].atMs, expectedGaps[i]) << "gap " << i;
    }
    QStringList delays;
    for (const LogLine& line : linesStartingWith(QStringLiteral("[DEVICE_WS] reconnect scheduled"))) {
        // section with index -1 takes the last space-separated word, the delay field.
        delays.append(line.text.section(QLatin1Char(' '), -1));
    }
    EXPECT_EQ(delays, (QStringList{"delay=1s", "delay=2s", "delay=4s"}));
    // Only the first failure is logged as the initial one; the three retries appear as scheduled
    // reconnects.
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] initial connection failed deviceId=") + kDeviceA)
                  .size(),
              1);
    // Four upgrades: three refused and the one that registered.
    EXPECT_EQ(server->signaling().upgradeCount(), 4);

    // An open socket reset the count: a drop is followed by a reconnect after one second.
    logLines.clear();
    ASSERT_TRUE(server->signaling().dropDevice(kDeviceA));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service->isSignalingRegistered(); }, 2000));
    ASSERT_TRUE(waitForRegistered(5000));
    const QList<LogLine> dropped = linesStartingWith(QStringLiteral("[DEVICE_WS] disconnected deviceId="));
    const QList<LogLine> reconnecting = linesStartingWith(QStringLiteral("[DEVICE_WS] connecting deviceId="));
    ASSERT_EQ(dropped.size(), 1);
    ASSERT_EQ(reconnecting.size(), 1);
    // The wait is the one-second step (the preparation's requests come on top of it).
    EXPECT_EQ(linesStartingWith(
                  QStringLiteral("[DEVICE_WS] reconnect scheduled deviceId=%1 delay=1s").arg(kDeviceA))
                  .size(),
              1);
    // Measured from the disconnected line to the next connecting line. At least 1 s is the
    // back-off step; under 3 s leaves room for the preparation requests.
    const qint64 waited = reconnecting.first().atMs - dropped.first().atMs;
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 3000);
}

// The server never sends registered, so the service must give up on the socket 10 s after it
// connected and then reconnect. The window is 9.9 to 11 s.
TEST_F(PeerServiceTest, SocketWithoutRegistrationIsClosedAfterTenSecondsAndReconnected) {
    server->signaling().setWithholdRegistered(true);
    startService();  // waits out its own 10 s readiness limit
    // Start already spent its own wait, so the time-out line is expected within 3 s more.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !linesStartingWith(QStringLiteral("[DEVICE_WS] registration timeout")).isEmpty(); },
        3000));
    const LogLine connected = linesStartingWith(QStringLiteral("[DEVICE_WS] connected deviceId=")).first();
    const LogLine timedOut = linesStartingWith(QStringLiteral("[DEVICE_WS] registration timeout")).first();
    EXPECT_EQ(timedOut.text,
              QStringLiteral("[DEVICE_WS] registration timeout deviceId=%1; reconnecting").arg(kDeviceA));
    EXPECT_GE(timedOut.atMs - connected.atMs, 9900);
    EXPECT_LT(timedOut.atMs - connected.atMs, 11000);

    // The socket opened while registration was withheld waits out its own 10 s before the next one.
    server->signaling().setWithholdRegistered(false);
    // 13 s covers that socket's remaining 10 s limit plus a reconnect step before a fresh socket
    // registers.
    ASSERT_TRUE(waitForRegistered(13000));
    EXPECT_GE(server->signaling().upgradeCount(), 2);
}

// Another device of the account registering and then dropping must arrive as online and then
// offline catalog events for B, never as a removal of this device.
TEST_F(PeerServiceTest, OtherDevicesComingAndGoingReachListenersAsCatalogEvents) {
    startService();
    QList<DeviceCatalogEvent> events;
    QObject::connect(service.get(), &P2pDataChannelService::deviceCatalogEvents,
                     [&](const DeviceCatalogEvent& event) { events.append(event); });
    QSignalSpy removed(service.get(), &P2pDataChannelService::currentDeviceRemovedEvents);

    RawDevice laptop;
    // Uses the service's own signaling URL and the client's current token, so the raw device joins
    // the same account.
    ASSERT_TRUE(laptop.open(service->signalingUrl(), client->session()->accessToken));
    laptop.send(QJsonObject{{"type", "register-device"}, {"deviceId", kDeviceB}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 1; }, 3000));
    EXPECT_EQ(events[0].type, DeviceCatalogEventType::online);
    EXPECT_EQ(events[0].deviceId, kDeviceB);
    ASSERT_TRUE(events[0].device.has_value());
    EXPECT_TRUE(events[0].device->isOnline());

    // abort drops the connection without a close handshake, which is still reported as B going
    // offline.
    laptop.socket.abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, 3000));
    EXPECT_EQ(events[1].type, DeviceCatalogEventType::offline);
    EXPECT_EQ(events[1].deviceId, kDeviceB);
    EXPECT_EQ(removed.count(), 0);
    // The raw device received the server's registered reply, with a heartbeat interval of 20 here.
    EXPECT_TRUE(
        laptop.received.contains(QJsonObject{{"type", "registered"}, {"heartbeatIntervalSeconds", 20}}));
}

// Any catalog event naming device A itself, whether a removal or an online event, ends the
// service. It raises one removal signal and no catalog event, and a later drop brings no new
// upgrade.
TEST_F(PeerServiceTest, CatalogEventNamingThisDeviceEndsReconnectsForGood) {
    for (const QString& type : {QStringLiteral("DEVICE_REMOVED"), QStringLiteral("DEVICE_ONLINE")}) {
        SCOPED_TRACE(type.toStdString());
        // A fresh service for each type; the previous one is closed and reset at the end of the
        // loop body.
        startService();
        QSignalSpy removed(service.get(), &P2pDataChannelService::currentDeviceRemovedEvents);
        QSignalSpy catalog(service.get(), &P2pDataChannelService::deviceCatalogEvents);
        inject(QJsonObject{{"type", type}, {"deviceId", kDeviceA}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1; }, 3000));
        EXPECT_TRUE(service->isClosed());
        EXPECT_EQ(catalog.count(), 0);

        const int upgrades = server->signaling().upgradeCount();
        ASSERT_TRUE(server->signaling().dropDevice(kDeviceA));
        // 2.5 s is longer than the one-second first back-off step, so a reconnect would have shown
        // up as a new upgrade.
        QTest::qWait(2500);
        EXPECT_EQ(server->signaling().upgradeCount(), upgrades);
        EXPECT_EQ(removed.count(), 1);
        await(service->close());
        service.reset();
    }
}

// An error frame with no request id closes the socket while registration is still pending. Once
// the socket is registered, the same frame is only logged.
TEST_F(PeerServiceTest, UnaddressedServerErrorClosesOnlyAnUnregisteredSocket) {
    server->signaling().setWithholdRegistered(true);
    service = makeService();
    // The start task is kept and awaited later, once registration is allowed again.
    auto starting = service->start();  // runs on while the test steers the server
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !framesOfType(kDeviceA, QStringLiteral("register-device")).isEmpty(); }, 5000));
    inject(
        QJsonObject{{"type", "error"}, {"error", QJsonObject{{"code", "busy"}, {"message", "Try later."}}}});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !linesStartingWith(QStringLiteral("[DEVICE_WS] disconnected deviceId=")).isEmpty(); },
        2000));
    // The log line carries the error's code and message as sent.
    EXPECT_FALSE(
        linesStartingWith(
            QStringLiteral("[DEVICE_WS] server error deviceId=%1 code=busy message=Try later.").arg(kDeviceA))
            .isEmpty());

    server->signaling().setWithholdRegistered(false);
    await(std::move(starting));
    ASSERT_TRUE(waitForRegistered(5000));
    logLines.clear();
    inject(
        QJsonObject{{"type", "error"}, {"error", QJsonObject{{"code", "busy"}, {"message", "Try later."}}}});
    // Waits one second for any close, which would appear as a disconnected line.
    QTest::qWait(1000);
    EXPECT_TRUE(service->isSignalingRegistered());
    EXPECT_FALSE(linesStartingWith(QStringLiteral("[DEVICE_WS] server error")).isEmpty());
    EXPECT_TRUE(linesStartingWith(QStringLiteral("[DEVICE_WS] disconnected")).isEmpty());
}

// Three cases. With no socket, logout returns at once. When registered, it sends one bare
// logout-device frame and returns on the acknowledgement. When the frame is ignored, it returns
// after about 2 s without throwing.
TEST_F(PeerServiceTest, LogoutEndsOnTheAcknowledgementOrAfterTwoSeconds) {
    // No socket: back at once, nothing sent.
    service = makeService();
    QElapsedTimer timer;
    timer.start();
    await(service->logoutDevice());
    EXPECT_LT(timer.elapsed(), 200);
    EXPECT_TRUE(server->signaling().framesFrom(kDeviceA).isEmpty());

    // The same service is started after the socketless logout.
    await(service->start());
    ASSERT_TRUE(service->isSignalingRegistered());
    timer.restart();
    await(service->logoutDevice());
    EXPECT_LT(timer.elapsed(), 1000);
    ASSERT_EQ(framesOfType(kDeviceA, QStringLiteral("logout-device")).size(), 1);
    EXPECT_EQ(framesOfType(kDeviceA, QStringLiteral("logout-device")).first(),
              (QJsonObject{{"type", "logout-device"}}));

    // From here the server ignores logout-device frames, so no acknowledgement arrives.
    server->signaling().setIgnoredTypes({QStringLiteral("logout-device")});
    timer.restart();
    await(service->logoutDevice());  // no acknowledgement: no error either
    // 1.9 to 3 s brackets the two-second limit.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(framesOfType(kDeviceA, QStringLiteral("logout-device")).size(), 2);
}

// One 404 on the key PUT leads to exactly one device re-registration and one retried PUT. Only
// then come the ICE server request and the socket upgrade.
TEST_F(PeerServiceTest, KeysUnknownToTheServerAreRepairedOnceByRegisteringTheDeviceAgain) {
    keyRepliesMissing = 1;
    startService();
    ASSERT_TRUE(service->isSignalingRegistered());
    QStringList sequence;
    for (const RecordedRequest& request : server->requests()) {
        // Query strings are cut off, so only methods and paths are compared.
        sequence.append(request.method + QLatin1Char(' ') + request.target.section(QLatin1Char('?'), 0, 0));
    }
    const QString keys = QStringLiteral("PUT /e2ee/devices/%1/keys").arg(kDeviceA);
    // The key path ends in /keys; the interceptor still matches it by the /e2ee/devices/ prefix.
    EXPECT_EQ(sequence, (QStringList{"POST /devices", keys, "POST /devices", keys, "GET /network/ice-servers",
                                     "GET /ws/signaling"}));
    EXPECT_EQ(linesStartingWith(
                  QStringLiteral("[DEVICE_REGISTER] E2EE ownership missing; repairing deviceId=") + kDeviceA)
                  .size(),
              1);

    // A forced reconnect whose preparation fails leaves the device unregistered, not "online" on a
    // socket that was closed.
    keyRepliesMissing = 2;
    await(service->ensureSignalingConnected(true));
    EXPECT_FALSE(service->isSignalingRegistered());
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] reconnect failed deviceId=") + kDeviceA).size(),
              1);
    // Both 404s are spent, so the next scheduled attempt's preparation succeeds.
    ASSERT_TRUE(waitForRegistered(5000));

    // A second refusal is the attempt's failure, left to the back-off.
    await(service->close());
    service.reset();
    logLines.clear();
    // The same double refusal on start: start still returns unregistered, and the one-second step
    // recovers.
    keyRepliesMissing = 2;
    startService();
    EXPECT_FALSE(service->isSignalingRegistered());
    EXPECT_EQ(linesStartingWith(QStringLiteral("[DEVICE_WS] initial connection failed deviceId=") + kDeviceA)
                  .size(),
              1);
    EXPECT_EQ(linesStartingWith(
                  QStringLiteral("[DEVICE_WS] reconnect scheduled deviceId=%1 delay=1s").arg(kDeviceA))
                  .size(),
              1);
    ASSERT_TRUE(waitForRegistered(5000));
}

// Messages carrying the _lan marks are ignored when handed in directly as a LAN delivery. On the
// signaling socket the marks are removed and the message is acted on.
TEST_F(PeerServiceTest, LanMarksFromTheServerAreNotBelieved) {
    startService();
    QSignalSpy removed(service.get(), &P2pDataChannelService::currentDeviceRemovedEvents);
    // Handed in as if a LAN link delivered it: a server event over the LAN is ignored.
    await(service->handleSignal(
        QJsonObject{{"type", "DEVICE_REMOVED"}, {"deviceId", kDeviceA}, {"_lanDirect", true}}));
    EXPECT_EQ(removed.count(), 0);
    EXPECT_FALSE(service->isClosed());
    // The same marks on a socket frame are taken off: the message counts as the server's own.
    inject(QJsonObject{{"type", "DEVICE_REMOVED"},
                       {"deviceId", kDeviceA},
                       {"_lanDirect", true},
                       {"_lanPeerDeviceId", kDeviceB},
                       {"_lanFolderPublicId", "folder-1"}});
    // The removal signal fires because the socket frame counts as the server's own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1; }, 3000));
}

// An id is decimal microseconds since the epoch, a hyphen, then a decimal value below 2^32. The
// time part must lie between clock readings taken just before and just after the id was made.
TEST_F(PeerServiceTest, RequestIdsAreEpochMicrosecondsAndA32BitRandom) {
    const qint64 before = Timestamp::now().microsecondsSinceEpoch();
    const QString id = newRequestId();
    const qint64 after = Timestamp::now().microsecondsSinceEpoch();
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^(\\d+)-(\\d+)$")).match(id);
    ASSERT_TRUE(match.hasMatch()) << id.toStdString();
    EXPECT_GE(match.captured(1).toLongLong(), before);
    EXPECT_LE(match.captured(1).toLongLong(), after);
    bool ok = false;
    EXPECT_LT(match.captured(2).toULongLong(&ok), 4294967296ULL);
    EXPECT_TRUE(ok);
    // Two ids made in a row must differ.
    EXPECT_NE(newRequestId(), newRequestId());
}

}  // namespace
}  // namespace pelmar
