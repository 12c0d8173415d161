// Peer sessions between two real peer services of one account through the stand-in server over
// loopback: the set-up messages as the server saw them, real WebRTC channels, reuse by scope, the
// reports, time-outs, revocations and the loss of the signaling socket; with device keys, the LAN
// grants that server connections leave and the revocation of a device.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "account_server.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_media_pipeline.h"
#include "files/peer_files.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"
#include "peer/peer_link.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/loopback_relay.h"
#include "test_support/memory_secret_store.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::RecordedRequest;
using testing::await;
using testing::LoopbackRelay;
using namespace std::chrono_literals;
using SessionPointer = P2pDataChannelService::SessionPointer;

// Integration tests that run two P2pDataChannelService instances, signed into one account as two
// different devices, against an in-process AccountServer on loopback. They check both the
// signaling frames the server recorded and the live data channels between the devices. SetUp
// creates the account, registers both devices and starts both services, then clears the recorded
// frames so each test sees only its own traffic; TearDown closes whichever services remain. Tests
// drive device A's connect calls and inject frames to either device through the server's signaling
// to produce revocations, browser shares and dropped sockets. A keyed fixture adds in-memory key
// stores whose LAN grants are read directly, and standalone tests cover media cleanup, permission
// parsing, STUN-only detection and concurrent dispatch.
constexpr char kEmail[] = "grace@example.test";
constexpr char kPassword[] = "correct horse battery";
// Most tests connect from A, and B answers, with B's data handler recording what arrives.
const QString kDeviceA = QStringLiteral("windows-5e1d7c00-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-5e1d7c00-aaaa-4bbb-8ccc-00000000000b");

// A frame without a type yields an empty string, which matches no type filter.
QString typeOf(const QJsonObject& frame) {
    return frame.value(QStringLiteral("type")).toString();
}

class PeerSessionTest : public ::testing::Test {
  protected:
    // The Qt application is ensured once for the suite, before any test's SetUp creates servers,
    // clients or sockets.
    static void SetUpTestSuite() { testing::ensureQtApplication(); }

    void SetUp() override {
        // Each test gets a fresh server, so recorded frames, connections and options never carry
        // over between tests.
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
        // Wake requests are counted and accepted.
        server->setInterceptor([this](const RecordedRequest& request,
                                      std::shared_ptr<HttpResponder> responder) {
            if (request.method == QLatin1String("POST") &&
                request.target == QLatin1String("/mobile-provider/requests")) {
                wakeBodies.append(QJsonDocument::fromJson(request.body).object());
                responder->send(AccountServer::jsonResponse(201, QJsonObject{{"request", QJsonObject{}}}));
                return true;
            }
            return false;
        });
        // Each client has a 5 s request limit. A creates the account and B logs into it, so the
        // two devices belong to one account.
        clientA = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        const AuthSession sessionA = await(clientA->registerAccount(
            QStringLiteral("Grace"), QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        clientB = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        const AuthSession sessionB =
            await(clientB->login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        // Both devices are registered with the server before either service is made or started.
        await(clientA->registerDevice(QStringLiteral("1.0"), kDeviceA, QStringLiteral("Desk"),
                                      QStringLiteral("Linux")));
        await(clientB->registerDevice(QStringLiteral("1.0"), kDeviceB, QStringLiteral("Laptop"),
                                      QStringLiteral("Linux")));
        a = makeService(*clientA, kDeviceA, sessionA);
        b = makeService(*clientB, kDeviceB, sessionB);
        // withKeys is set by the derived fixture's constructor, which runs before SetUp, so keyed
        // services get their key managers before they start.
        if (withKeys) {
            a->useKeyManager(std::make_shared<E2eeKeyManager>(kDeviceA, testing::memorySecretStore(storeA)));
            b->useKeyManager(std::make_shared<E2eeKeyManager>(kDeviceB, testing::memorySecretStore(storeB)));
        }
        // B's handler only records each data frame with the session it came on.
        b->setDataMessageHandler([this](SessionPointer session, QJsonObject frame) -> QCoro::Task<> {
            framesAtB.append({session, frame});
            co_return;
        });
        await(a->start());
        await(b->start());
        // Both services must be registered with signaling before any test connects.
        ASSERT_TRUE(a->isSignalingRegistered() && b->isSignalingRegistered());
        // Frames from registration are cleared, so each test's frame lists begin with its own
        // traffic.
        server->signaling().clearFrames();
    }

    // Services are closed while the server they talk to still exists. A service a test already
    // closed and reset is null and is skipped. The short wait lets queued events run before the
    // fixture is destroyed.
    void TearDown() override {
        for (auto* service : {&a, &b}) {
            if (*service) {
                await((*service)->close());
                service->reset();
            }
        }
        QTest::qWait(50);
    }

    static std::unique_ptr<P2pDataChannelService> makeService(PelmarApiClient& client,
                                                              const QString& deviceId,
                                                              const AuthSession& session) {
        // No key manager is passed here; keyed tests add one later with useKeyManager.
        auto service = std::make_unique<P2pDataChannelService>(client, deviceId, nullptr, session,
                                                               P2pDataChannelService::DeviceKeys{});
        // Candidates are limited to the loopback address. The second field is false here; the
        // relay test sets it true on both sides, and the method it then reports is turn.
        service->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
        return service;
    }

    // Blocks until A's ensureConnected finishes. A failure leaves as the thrown exception, which
    // failureOf catches.
    SessionPointer connect(const QString& deviceId, std::optional<QString> folder,
                           std::chrono::milliseconds timeout = P2pDataChannelService::kConnectTimeout) {
        return await(a->ensureConnected(deviceId, std::move(folder), timeout));
    }

    // Returns the frames the device sent to the server, in arrival order. An empty type keeps
    // every frame.
    QList<QJsonObject> framesFrom(const QString& deviceId, const QString& type = QString()) const {
        QList<QJsonObject> result;
        for (const QJsonObject& frame : server->signaling().framesFrom(deviceId)) {
            if (type.isEmpty() || typeOf(frame) == type) {
                result.append(frame);
            }
        }
        return result;
    }

    // The failure code of a call, or an empty text when it succeeded.
    template <typename Call>
    static QString failureOf(Call call) {
        // Only P2pException is caught, so any other exception escapes and fails the test. Success
        // returns an empty string.
        try {
            call();
        } catch (const P2pException& error) {
            return error.code();
        }
        return {};
    }

    using Values = std::shared_ptr<QHash<QString, QString>>;
    bool withKeys = false;  // set by fixtures whose devices hold end-to-end keys
    // The shared maps back the in-memory secret stores, so tests can read the LAN grants the
    // services wrote.
    Values storeA = std::make_shared<QHash<QString, QString>>();
    Values storeB = std::make_shared<QHash<QString, QString>>();
    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> clientA;
    std::unique_ptr<PelmarApiClient> clientB;
    std::unique_ptr<P2pDataChannelService> a;
    std::unique_ptr<P2pDataChannelService> b;
    // Filled by B's handler in the order frames arrive.
    QList<std::pair<SessionPointer, QJsonObject>> framesAtB;
    QList<QJsonObject> wakeBodies;
};

TEST_F(PeerSessionTest, FolderSessionOpensThroughTheServerIsReusedAndAnotherFolderGetsItsOwn) {
    // By the time connect returns, the channel is open, the server has assigned a connection id,
    // and the session is same-account with full rights.
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    ASSERT_TRUE(r->channelOpen);
    ASSERT_TRUE(r->connectionId.has_value());
    EXPECT_TRUE(r->sameAccount);
    EXPECT_TRUE(r->canView && r->canDelete);
    EXPECT_EQ(r->channel->label(), QStringLiteral("pelmar-files"));
    EXPECT_EQ(r->channel->protocol(), QStringLiteral("pelmar-file-v1"));

    // The request as it went out, keys in order.
    const QStringList rawA = server->signaling().rawFramesFrom(kDeviceA);
    ASSERT_FALSE(rawA.isEmpty());
    const QJsonObject request = QJsonDocument::fromJson(rawA.first().toUtf8()).object();
    EXPECT_EQ(rawA.first(),
              QStringLiteral("{\"type\":\"connection-request\",\"toDeviceId\":\"%1\",\"preferredMethods\":"
                             "[\"lan_direct\",\"internet_direct\",\"stun\",\"turn\"],\"requestId\":\"%2\","
                             "\"folderPublicId\":\"R\"}")
                  .arg(kDeviceB, request.value(QStringLiteral("requestId")).toString()));
    // The request id is two runs of decimal digits joined by a dash.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+-\\d+$"))
                    .match(request.value(QStringLiteral("requestId")).toString())
                    .hasMatch());

    // The set-up in order on both sides; the answering side accepted before the offer came.
    const QList<QJsonObject> fromA = framesFrom(kDeviceA);
    QStringList typesA;
    for (const QJsonObject& frame : fromA) {
        if (typeOf(frame) != QLatin1String("ice-candidate")) {
            typesA.append(typeOf(frame));
        }
    }
    // The first list can be taken before A's connected report goes out. The test therefore waits
    // for that report and then collects the frame types again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !framesFrom(kDeviceA, QStringLiteral("connection-state")).isEmpty(); }, 5000));
    typesA.clear();
    for (const QJsonObject& frame : framesFrom(kDeviceA)) {
        if (typeOf(frame) != QLatin1String("ice-candidate")) {
            typesA.append(typeOf(frame));
        }
    }
    // ICE candidates are left out of the ordered lists because they interleave with the other
    // frames; they are checked separately below.
    EXPECT_EQ(typesA, (QStringList{"connection-request", "offer", "connection-state"}));
    // The answering side reports its open channel too.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !framesFrom(kDeviceB, QStringLiteral("connection-state")).isEmpty(); }, 5000));
    QStringList typesB;
    for (const QJsonObject& frame : framesFrom(kDeviceB)) {
        if (typeOf(frame) != QLatin1String("ice-candidate")) {
            typesB.append(typeOf(frame));
        }
    }
    // B sends its accept, then the answer, then its own state report.
    EXPECT_EQ(typesB, (QStringList{"connection-accept", "answer", "connection-state"}));
    EXPECT_FALSE(framesFrom(kDeviceA, QStringLiteral("ice-candidate")).isEmpty());
    EXPECT_FALSE(framesFrom(kDeviceB, QStringLiteral("ice-candidate")).isEmpty());
    const QJsonObject candidate = framesFrom(kDeviceA, QStringLiteral("ice-candidate")).first();
    // Candidates carry the server-assigned connection id and wrap the SDP candidate line in a
    // nested object.
    EXPECT_EQ(candidate.value(QStringLiteral("connectionId")).toString(), *r->connectionId);
    EXPECT_TRUE(candidate.value(QStringLiteral("candidate"))
                    .toObject()
                    .value(QStringLiteral("candidate"))
                    .toString()
                    .startsWith(QLatin1String("candidate:")));
    // A sends exactly one connection-state frame: connected, with method internet_direct, even on
    // loopback.
    EXPECT_EQ(
        server->signaling().rawFramesFrom(kDeviceA).filter(QStringLiteral("connection-state")),
        QStringList{
            QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\",\"state\":\"connected\","
                           "\"method\":\"internet_direct\"}")
                .arg(*r->connectionId)});
    // The server's own record of the connection.
    const auto connection = server->signaling().connections().value(*r->connectionId);
    EXPECT_EQ(connection.folderPublicId, std::optional<QString>(QStringLiteral("R")));

    // The answering side holds the same connection with the same scope.
    const SessionPointer answered = b->sessionAt(*r->connectionId);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->peerDeviceId, kDeviceA);
    EXPECT_EQ(answered->folderScope, std::optional<QString>(QStringLiteral("R")));
    // B's channel can open after A's, so the test waits for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered->channelOpen; }, 5000));

    // Frames reach the answering side's handler in order.
    for (int i = 0; i < 5; ++i) {
        r->channel->sendText(QStringLiteral("{\"type\":\"upload_chunk\",\"n\":%1}").arg(i));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesAtB.size() == 5; }, 5000));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(framesAtB[i].second.value(QStringLiteral("n")).toInt(), i);
        EXPECT_EQ(framesAtB[i].first, answered);
    }

    // The transport statistics of the device's first session: direct, with the bytes moved.
    const P2pDataChannelService::MediaTransportStats stats = a->mediaTransportStats(kDeviceB);
    EXPECT_FALSE(stats.relay);
    EXPECT_GT(stats.bytes, 0);
    EXPECT_EQ(a->mediaTransportStats(QStringLiteral("no-such-device")).bytes, 0);

    // "R" again: the same session, nothing new on the wire.
    const int requestsBefore = framesFrom(kDeviceA, QStringLiteral("connection-request")).size();
    EXPECT_EQ(connect(kDeviceB, QStringLiteral("R")), r);
    EXPECT_EQ(framesFrom(kDeviceA, QStringLiteral("connection-request")).size(), requestsBefore);

    // "S" and the whole device: sessions of their own.
    const SessionPointer s = connect(kDeviceB, QStringLiteral("S"));
    const SessionPointer whole = connect(kDeviceB, std::nullopt);
    EXPECT_NE(s, r);
    EXPECT_NE(whole, r);
    EXPECT_NE(whole, s);
    EXPECT_TRUE(s->channelOpen && whole->channelOpen);
    const QList<QJsonObject> requests = framesFrom(kDeviceA, QStringLiteral("connection-request"));
    ASSERT_EQ(requests.size(), requestsBefore + 2);
    EXPECT_EQ(requests[requestsBefore].value(QStringLiteral("folderPublicId")).toString(),
              QStringLiteral("S"));
    EXPECT_FALSE(requests[requestsBefore + 1].contains(QStringLiteral("folderPublicId")));
    // A now holds three live sessions: R, S and the whole device.
    EXPECT_EQ(a->sessions().size(), 3);
}

TEST_F(PeerSessionTest, TwoRequestsWhileOpeningShareOneConnectionRequest) {
    // Both tasks are started before either is awaited, so the second request finds R still opening
    // and waits on it. Only one request reaches the server.
    auto first = a->ensureConnected(kDeviceB, QStringLiteral("R"));
    auto second = a->ensureConnected(kDeviceB, QStringLiteral("R"));
    const SessionPointer one = await(std::move(first));
    const SessionPointer two = await(std::move(second));
    EXPECT_EQ(one, two);
    EXPECT_EQ(framesFrom(kDeviceA, QStringLiteral("connection-request")).size(), 1);
}

TEST_F(PeerSessionTest, ReconnectPeerReportsClosedOnceAndTheNextRequestStartsAfresh) {
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    const SessionPointer whole = connect(kDeviceB, std::nullopt);
    // stateReported turns true once the connected report has gone out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return r->stateReported && whole->stateReported; }, 5000));
    // A connected report was sent already, so the close goes unreported; an unreported session is
    // reported "closed" exactly once.
    r->stateReported = false;
    await(a->reconnectPeer(kDeviceB, QStringLiteral("R")));
    await(a->reconnectPeer(kDeviceB, QStringLiteral("R")));
    EXPECT_FALSE(r->active);
    EXPECT_TRUE(whole->active);  // another scope is left alone
    QStringList closed;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !(closed =
                         server->signaling().rawFramesFrom(kDeviceA).filter(QStringLiteral("\"closed\"")))
                        .isEmpty();
        },
        5000));
    // After the first closed frame shows up, the extra wait gives any duplicate time to arrive
    // before the list is checked for exactly one.
    QTest::qWait(200);
    closed = server->signaling().rawFramesFrom(kDeviceA).filter(QStringLiteral("\"closed\""));
    EXPECT_EQ(closed, QStringList{QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\","
                                                 "\"state\":\"closed\",\"method\":\"unknown\"}")
                                      .arg(*r->connectionId)});
    // The peer sees its channel close and ends its side.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !b->sessionAt(*r->connectionId); }, 10000));

    // A new request for R builds a fresh session rather than reviving the closed one.
    const SessionPointer again = connect(kDeviceB, QStringLiteral("R"));
    EXPECT_NE(again, r);
    EXPECT_TRUE(again->channelOpen);
}

TEST_F(PeerSessionTest, SilentPeerFailsAsOfflineWithOneTimeoutReportAndOneWakeRequest) {
    // The server drops B's connection-accept, so A's channel never opens and the connect times
    // out.
    server->signaling().setIgnoredTypes({QStringLiteral("connection-accept")});
    const QString first = failureOf([&] {
        await(a->ensureConnectedWithWake(kDeviceB, QStringLiteral("R"), QStringLiteral("browse"),
                                          QStringLiteral("roots.list"), false));
    });
    // The caller hears peer offline, not peer_timeout, and the timed-out session is removed from
    // A's table.
    EXPECT_EQ(first, p2p_errors::kPeerOffline);
    EXPECT_TRUE(a->sessions().isEmpty()) << "the timed-out session stayed in the table";
    // Only one state report is sent: failed, with peer_timeout and a detail text, even though the
    // caller saw a different code.
    const QList<QJsonObject> failed = framesFrom(kDeviceA, QStringLiteral("connection-state"));
    ASSERT_EQ(failed.size(), 1);
    const QString connectionId = failed.first().value(QStringLiteral("connectionId")).toString();
    EXPECT_EQ(server->signaling().rawFramesFrom(kDeviceA).filter(QStringLiteral("connection-state")).first(),
              QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\",\"state\":\"failed\","
                             "\"method\":\"unknown\",\"failureCode\":\"peer_timeout\",\"failureDetail\":"
                             "\"The WebRTC data channel did not open before timeout.\"}")
                  .arg(connectionId));
    // The failure led to exactly one wake request.
    ASSERT_EQ(wakeBodies.size(), 1);

    // A second failure within the interval asks no second wake; with the relay allowance used up the
    // caller hears that instead.
    server->options().relayPolicy.insert(QStringLiteral("relayUnavailableReason"),
                                         QStringLiteral("monthly_quota_exceeded"));
    await(a->ensureSignalingConnected(true));  // the policy is read when signaling is prepared
    // The service now sees the monthly relay quota as exhausted.
    ASSERT_TRUE(a->relayPlaybackPolicy().monthlyQuotaExceeded());
    const QString second = failureOf([&] {
        await(a->ensureConnectedWithWake(kDeviceB, QStringLiteral("R"), QStringLiteral("browse"),
                                          QStringLiteral("roots.list"), false));
    });
    // The second time-out is reported as the relay quota code. A second connection request goes
    // out, but no second wake.
    EXPECT_EQ(second, p2p_errors::kRelayQuotaExceeded);
    EXPECT_EQ(wakeBodies.size(), 1);
    EXPECT_EQ(framesFrom(kDeviceA, QStringLiteral("connection-request")).size(), 2);
}

TEST_F(PeerSessionTest, ServerErrorForTheRequestFailsItAndLeavesNoEntryBehind) {
    await(b->close());
    b.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->signaling().isOnline(kDeviceB); }, 5000));
    // With B closed and gone from signaling, the request fails as peer offline within the 3 s
    // limit and leaves no session behind.
    EXPECT_EQ(failureOf([&] { connect(kDeviceB, QStringLiteral("R"), 3s); }), p2p_errors::kPeerOffline);
    EXPECT_TRUE(a->sessions().isEmpty());
    // The next request does not wait on the failed one: it goes out at once and fails the same way.
    EXPECT_EQ(failureOf([&] { connect(kDeviceB, QStringLiteral("R"), 3s); }), p2p_errors::kPeerOffline);
    // Two requests went out, one per attempt, so the failed attempt left no pending entry for the
    // second to wait on.
    EXPECT_EQ(framesFrom(kDeviceA, QStringLiteral("connection-request")).size(), 2);
}

TEST_F(PeerSessionTest, RevokedShareEndsItsSessionWithOneFailedReport) {
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return r->stateReported; }, 5000));
    r->stateReported = false;  // as before the connected report went out
    const QString revoke =
        QStringLiteral("{\"type\":\"share-access-revoked\",\"connectionId\":\"%1\"}").arg(*r->connectionId);
    // The same revocation is injected twice; only one failed report may result.
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceA, revoke));
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceA, revoke));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->active; }, 5000));
    QTest::qWait(300);
    const QStringList reports =
        server->signaling().rawFramesFrom(kDeviceA).filter(QStringLiteral("share_access_revoked"));
    // The report carries share_access_revoked and no failureDetail.
    EXPECT_EQ(reports,
              QStringList{QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\",\"state\":"
                                         "\"failed\",\"method\":\"unknown\",\"failureCode\":"
                                         "\"share_access_revoked\"}")
                              .arg(*r->connectionId)});
    EXPECT_FALSE(r->channelOpen);
    // A revocation naming nothing known does nothing.
    ASSERT_TRUE(server->signaling().injectToDevice(
        kDeviceA, QStringLiteral("{\"type\":\"share-access-revoked\",\"connectionId\":\"nothing\"}")));
    QTest::qWait(100);
    // Signaling is still registered after the revocation with the unknown id.
    EXPECT_TRUE(a->isSignalingRegistered());
}

TEST_F(PeerSessionTest, DroppedSocketKeepsTheWholeDeviceSessionAndEndsTheFolderSession) {
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    const SessionPointer whole = connect(kDeviceB, std::nullopt);
    // dropDevice cuts A's signaling socket at the server. The folder session ends with it, while
    // the whole-device session and its channel survive.
    ASSERT_TRUE(server->signaling().dropDevice(kDeviceA));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->active; }, 5000));
    EXPECT_TRUE(whole->active);
    EXPECT_TRUE(whole->channelOpen);
    // The kept session still carries frames.
    whole->channel->sendText(QStringLiteral("{\"type\":\"rpc_request\",\"id\":\"after-drop\"}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !framesAtB.isEmpty(); }, 5000));
    EXPECT_EQ(framesAtB.last().second.value(QStringLiteral("id")).toString(), QStringLiteral("after-drop"));
    // And the whole-device request is served by it without a new request once signaling is back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->isSignalingRegistered(); }, 10000));
    EXPECT_EQ(connect(kDeviceB, std::nullopt), whole);
}

TEST_F(PeerSessionTest, RepeatedBrowserRequestEndsTheEarlierSessionOfThatId) {
    // A browser share request is injected at B, keyed by webSessionId instead of a connection id.
    const QString requested = QStringLiteral(
        "{\"type\":\"web-share-requested\",\"webSessionId\":\"w1\",\"folderPublicId\":\"R\","
        "\"permissions\":{\"canView\":true}}");
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceB, requested));
    // B answers each request with web-share-accept; the test waits for the first one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesFrom(kDeviceB, "web-share-accept").size() == 1; }, 5000));
    const SessionPointer first = b->sessionAt(QStringLiteral("w1"));
    ASSERT_TRUE(first && first->webShare);
    // The same webSessionId is sent again. B ends the first session, marking it inactive and
    // closed, and stores a new session under the same id.
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceB, requested));
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesFrom(kDeviceB, "web-share-accept").size() == 2; }, 5000));
    EXPECT_FALSE(first->active);
    EXPECT_TRUE(first->closed);
    const SessionPointer second = b->sessionAt(QStringLiteral("w1"));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->active);
    // Web-share sessions send no connection-state reports.
    EXPECT_TRUE(framesFrom(kDeviceB, "connection-state").isEmpty());
}

// The two devices with end-to-end keys held in memory.
class PeerSessionWithKeysTest : public PeerSessionTest {
  protected:
    // The constructor runs before the base SetUp, which is where the flag takes effect.
    PeerSessionWithKeysTest() { withKeys = true; }

    // The LAN grants a device holds, by grant id.
    static QJsonObject grantsIn(const Values& store) {
        // Grants are stored as one JSON text under kLanGrantsKey: an object keyed by grant id. A
        // missing value parses to an empty object.
        return QJsonDocument::fromJson(
                   store->value(QString::fromLatin1(PlatformSecureKeyStore::kLanGrantsKey)).toUtf8())
            .object();
    }
    // Returns one grant's rights, or an empty object when the grant is absent.
    static QJsonObject grantRights(const Values& store, const QString& id) {
        return grantsIn(store).value(id).toObject().value(QStringLiteral("permissions")).toObject();
    }
};

TEST_F(PeerSessionWithKeysTest, ServerConnectionsLeaveLanGrantsAndARevokedShareTakesItsGrant) {
    // Whole-device grants come only from connections the server calls same-account.
    const QString foreign =
        QStringLiteral(
            "{\"type\":\"connection-requested\",\"connectionId\":\"c-foreign\",\"fromDeviceId\":\"%1\","
            "\"folderPublicId\":null,\"sameAccount\":false,\"permissions\":{\"canView\":true}}")
            .arg(kDeviceA);
    // An injected request from A that is marked as another account must leave no grant.
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceB, foreign));
    // The same message with a new id and sameAccount true leaves B a whole-device grant for A,
    // keyed by the device id and *, holding the rights sent.
    const QString own = QString(foreign)
                            .replace("c-foreign", "c-own")
                            .replace("\"sameAccount\":false", "\"sameAccount\":true");
    ASSERT_TRUE(server->signaling().injectToDevice(kDeviceB, own));
    ASSERT_TRUE(QTest::qWaitFor([&] { return grantsIn(storeB).contains(kDeviceA + "|*"); }, 5000));
    EXPECT_EQ(grantRights(storeB, kDeviceA + "|*"), (QJsonObject{{"canView", true}}));
    // Only one grant exists, so the foreign request added none.
    EXPECT_EQ(grantsIn(storeB).size(), 1);

    // A folder connection and a whole-device one: each side holds the other's grant with the rights
    // the server sent for it.
    await(clientB->registerSharedFolder(QStringLiteral("R"), QStringLiteral("R"), kDeviceB));
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    const SessionPointer whole = connect(kDeviceB, std::nullopt);
    // A grant id joins the peer device id and the folder id, or * for the whole device.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return grantsIn(storeA).contains(kDeviceB + "|R") && grantsIn(storeA).contains(kDeviceB + "|*");
        },
        5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return grantsIn(storeB).contains(kDeviceA + "|R"); }, 5000));
    // canDelete comes from the rights the server sent with each connection.
    EXPECT_TRUE(grantRights(storeA, kDeviceB + "|R").value("canDelete").toBool());
    EXPECT_TRUE(grantRights(storeB, kDeviceA + "|*").value("canDelete").toBool());
    EXPECT_EQ(grantsIn(storeA).value(kDeviceB + "|R").toObject().value("folderPublicId").toString(),
              QStringLiteral("R"));

    // A revoked share ends the session and takes the folder's grant, not the device's.
    ASSERT_TRUE(server->signaling().injectToDevice(
        kDeviceA,
        QStringLiteral("{\"type\":\"share-access-revoked\",\"connectionId\":\"%1\"}").arg(*r->connectionId)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r->active; }, 5000));
    EXPECT_FALSE(grantsIn(storeA).contains(kDeviceB + "|R"));
    // The whole-device grant and its session outlive the folder's revocation.
    EXPECT_TRUE(grantsIn(storeA).contains(kDeviceB + "|*"));
    EXPECT_TRUE(whole->active);
}

TEST_F(PeerSessionWithKeysTest, RevokingADeviceEndsEverySessionWithIt) {
    const SessionPointer r = connect(kDeviceB, QStringLiteral("R"));
    const SessionPointer whole = connect(kDeviceB, std::nullopt);
    const QString rId = *r->connectionId;
    // The test waits until B holds R's session, so that its removal can be observed after the
    // revocation.
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->sessionAt(rId) != nullptr; }, 5000));

    await(a->revokeDevice(kDeviceB));
    // Closed by the time the revocation completes; the peer sees its channels go.
    EXPECT_FALSE(r->active);
    EXPECT_FALSE(whole->active);
    // Both sessions are gone from A's table, not merely inactive.
    EXPECT_FALSE(a->sessionAt(rId));
    EXPECT_FALSE(a->sessionAt(*whole->connectionId));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b->sessionAt(rId); }, 10000));
}

TEST_F(PeerSessionTest, RelayOnlyPeersConnectThroughTheRelayAndADeadRelayIsSampledAsFailed) {
    // The test fails at once when the relay program is missing.
    ASSERT_FALSE(LoopbackRelay::program().isEmpty())
        << "turnserver is not installed: tools/debian-packages.txt lists coturn and ./dev.sh installs it";
    LoopbackRelay relay;
    ASSERT_TRUE(relay.start()) << relay.process.readAll().toStdString();
    // Nothing listens on the free port, so the relay listed first cannot be reached; the working
    // relay is listed second.
    const quint16 deadPort = LoopbackRelay::freeTcpPort();
    server->options().relays = QJsonArray{LoopbackRelay::relayJson(QStringLiteral("dead"), deadPort, 1),
                                          LoopbackRelay::relayJson(QStringLiteral("live"), relay.port, 2)};
    // The flag is set on both sides, and the connection then reports turn as its method.
    a->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, true});
    b->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, true});
    // Recorded requests are cleared, so only this connection's latency reports are inspected
    // below.
    server->clearRequests();

    const SessionPointer session = connect(kDeviceB, QStringLiteral("R"));
    ASSERT_TRUE(session->channelOpen);
    EXPECT_EQ(a->selectedConnectionMethod(*session), QStringLiteral("turn"));
    QStringList reports;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !(reports = server->signaling().rawFramesFrom(kDeviceA).filter("connection-state"))
                        .isEmpty();
        },
        5000));
    EXPECT_EQ(reports.first(),
              QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\",\"state\":"
                             "\"connected\",\"method\":\"turn\"}")
                  .arg(*session->connectionId));
    // Frames cross the relay.
    session->channel->sendText(QStringLiteral("{\"type\":\"rpc_request\",\"id\":\"via-relay\"}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !framesAtB.isEmpty(); }, 10000));
    EXPECT_TRUE(a->mediaTransportStats(kDeviceB).relay);

    // The per-connection configuration measured both relays: the dead one as failed.
    bool deadSampled = false;
    // Latency samples are posted to /network/relay-latency. The dead relay must appear as
    // unreachable with tcp_probe_failed, and every other sample must be reachable.
    for (const RecordedRequest& request : server->requests()) {
        if (request.target != QLatin1String("/network/relay-latency")) {
            continue;
        }
        for (const QJsonValue& sample :
             QJsonDocument::fromJson(request.body).object().value(QStringLiteral("samples")).toArray()) {
            const QJsonObject s = sample.toObject();
            if (s.value(QStringLiteral("relayServerId")).toString() == QLatin1String("dead")) {
                // If the dead relay is sampled more than once, the last sample decides the result.
                deadSampled =
                    s.value(QStringLiteral("failureCode")).toString() == QLatin1String("tcp_probe_failed") &&
                    !s.value(QStringLiteral("reachable")).toBool();
            } else {
                EXPECT_TRUE(s.value(QStringLiteral("reachable")).toBool());
            }
        }
    }
    EXPECT_TRUE(deadSampled);
}

// A media pipeline that notes which sessions were closed; closing "broken" fails.
class RecordingMediaPipeline : public P2pMediaPipeline {
  public:
    // Only closeMediaSession records anything; the other overrides return their input or empty
    // objects.
    QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file, QString) override {
        co_return file;
    }
    QCoro::Task<QJsonObject> createImageVariant(QString, QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> probeVideo(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> readVideoSegment(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> probeDocument(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject) override { co_return QJsonObject{}; }
    QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject) override { co_return QJsonObject{}; }
    // The throw comes before the append, so a failed close adds nothing to closed.
    void closeMediaSession(const QString& sessionId) override {
        if (sessionId == QLatin1String("broken")) {
            throw std::runtime_error("pipeline refused");
        }
        closed.append(sessionId);
    }
    QStringList closed;
};

TEST(PeerSessionMediaTest, EndingASessionClosesItsMediaSessionsEvenWhenOneFails) {
    testing::ensureQtApplication();
    // No server is needed: the answered session is made from the message alone, and the
    // per-connection configuration that cannot be fetched falls back to no relays.
    PelmarApiClient client(QUrl(QStringLiteral("http://127.0.0.1:9/pelmar")), 500ms);
    auto media = std::make_shared<RecordingMediaPipeline>();
    QTemporaryDir support;
    ASSERT_TRUE(support.isValid());
    // The bridge uses a temporary support directory and the binary directory named by
    // PELMAR_BIN_DIR.
    auto core = std::make_shared<SyncCoreBridge>(
        SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
    DesktopP2pFileProvider provider(
        core, kDeviceA, [] { return std::optional<QString>(); }, []() -> QCoro::Task<> { co_return; }, media);
    P2pDataChannelService service(client, kDeviceA, nullptr, AuthSession{}, P2pDataChannelService::DeviceKeys{});
    // The provider answers over the file protocols that the link hands its frames and ended sessions to.
    const PeerFiles files =
        PeerFiles::build(service.frameHandlers(), service.sessionSource(), client, kDeviceA, &provider);
    service.setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
    // A connection-requested signal makes the service act as the answering side and create session
    // c-1.
    await(service.handleSignal(QJsonObject{{"type", "connection-requested"},
                                            {"connectionId", "c-1"},
                                            {"fromDeviceId", kDeviceB},
                                            {"folderPublicId", "R"},
                                            {"sameAccount", true}}));
    const SessionPointer session = service.sessionAt(QStringLiteral("c-1"));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->peer) << "the answering side made its peer connection";
    // The failing id sits between two good ones, so the test shows that closing goes on past a
    // failure.
    session->mediaSessionIds = {QStringLiteral("m-1"), QStringLiteral("broken"), QStringLiteral("m-2")};

    await(service.handleSignal(QJsonObject{{"type", "share-access-revoked"}, {"connectionId", "c-1"}}));
    EXPECT_FALSE(service.sessionAt(QStringLiteral("c-1")));
    EXPECT_FALSE(session->active);
    // The list is sorted because close order is not asserted. The failing id is missing from the
    // list, yet the session's id list is emptied anyway.
    media->closed.sort();
    EXPECT_EQ(media->closed, (QStringList{"m-1", "m-2"}));
    EXPECT_TRUE(session->mediaSessionIds.isEmpty());
    await(service.close());
}

TEST(PeerSessionRecordTest, PermissionsAreTakenWholeOrNotAtAll) {
    // A well-formed object sets every right it names and clears the ones it leaves out, so
    // canDownload and canDelete end false. The quota is cut to whole bytes, 1000.7 becoming 1000,
    // and extensions are lower-cased, JPG becoming jpg.
    P2pPeerSession session(QStringLiteral("R"), kDeviceB);
    session.applyPermissions(QJsonObject{{"canView", true},
                                         {"canUpload", true},
                                         {"uploadQuotaBytes", 1000.7},
                                         {"uploadedBytes", 12},
                                         {"allowedExtensions", QJsonArray{"JPG", "txt"}},
                                         {"canShare", false}});
    EXPECT_TRUE(session.canView && session.canUpload);
    EXPECT_FALSE(session.canDownload || session.canDelete);
    EXPECT_EQ(session.uploadQuotaBytes, std::optional<qint64>(1000));
    EXPECT_EQ(session.uploadedBytes, 12);
    EXPECT_EQ(session.allowedExtensions, (QSet<QString>{"jpg", "txt"}));

    session.applyPermissions(QJsonValue(QStringLiteral("not an object")));  // ignored
    EXPECT_TRUE(session.canView);
    // A field of the wrong type throws, and the rights checked keep their earlier values.
    for (const QJsonObject& bad : {QJsonObject{{"canView", "yes"}}, QJsonObject{{"canShare", 1}},
                                   QJsonObject{{"uploadQuotaBytes", "10"}}}) {
        EXPECT_ANY_THROW(session.applyPermissions(bad));
        EXPECT_TRUE(session.canView && session.canUpload) << "a failed call changed the session";
    }
}

TEST(PeerSessionRecordTest, StunOnlyServersAndConcurrentFrameTypes) {
    struct Case {
        QJsonObject server;
        bool stunOnly;
    };
    // A server is STUN-only when urls is a string, or a non-empty array whose entries are all
    // stun: URLs. A turn: entry, an empty array, a null entry or a missing urls key each make it
    // not STUN-only.
    const QList<Case> cases = {
        {QJsonObject{{"urls", "stun:relay.test:3478"}}, true},
        {QJsonObject{{"urls", QJsonArray{"stun:a.test:3478", "stun:b.test:3478"}}}, true},
        {QJsonObject{{"urls", QJsonArray{"stun:a.test:3478", "turn:a.test:3478"}}}, false},
        {QJsonObject{{"urls", QJsonArray{}}}, false},
        {QJsonObject{{"urls", QJsonArray{"stun:a.test:3478", QJsonValue::Null}}}, false},
        {QJsonObject{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P2pDataChannelService::isStunOnlyIceServer(c.server), c.stunOnly)
            << QJsonDocument(c.server).toJson(QJsonDocument::Compact).toStdString();
    }
    // rpc_request and TEXT_SESSION_CLOSE are dispatched concurrently; upload_chunk is not, and
    // neither is a frame without a type.
    EXPECT_TRUE(shouldDispatchP2pMessageConcurrently(QStringLiteral("rpc_request")));
    EXPECT_TRUE(shouldDispatchP2pMessageConcurrently(QStringLiteral("TEXT_SESSION_CLOSE")));
    EXPECT_FALSE(shouldDispatchP2pMessageConcurrently(QStringLiteral("upload_chunk")));
    EXPECT_FALSE(shouldDispatchP2pMessageConcurrently(std::nullopt));
}

}  // namespace
}  // namespace pelmar
