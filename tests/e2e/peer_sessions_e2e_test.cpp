// Two devices as processes: the stand-in server and two test nodes on loopback. Device A opens
// data channels to device B's served folders through the server; the server's record of what each
// device sent is checked word for word.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

#include <signal.h>

#include "api/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;

const QString kEmail = QStringLiteral("nodes@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// Device identifiers for the two nodes. The tests compare them word for word with what the server
// recorded, so they must stay fixed strings.
const QString kDeviceA = QStringLiteral("windows-7a7a7a7a-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-7a7a7a7a-aaaa-4bbb-8ccc-00000000000b");

using e2e::binary;
using e2e::LineProcess;

// Narrows the base launcher to this test's account: only the server, device id, data folder and
// served folders vary between nodes, and the last launch field is left empty.
class TestNode : public e2e::TestNode {
  public:
    // serve lists the folders the node offers. A passes none; B passes R and/or S, whose public
    // ids are then read back with rootId.
    void launch(const QUrl& server, const QString& deviceId, const QString& dataDir,
                const QStringList& serve) {
        e2e::TestNode::launch({server, kEmail, kPassword, deviceId, dataDir, serve, {}});
    }
};

// Fixture that starts a fresh server for each test; serverUrl, dir, network, sentBy and postTest
// come from the base class.
class PeerSessionsAcrossDevices : public e2e::AcrossDevicesWithHooks {
  protected:
    // ASSERT_NO_FATAL_FAILURE stops the test here if the server fails to start, instead of
    // launching nodes against nothing.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Nodes"), kEmail, kPassword));
    }

    // The requests that reached the server at `path`, in order.
    QJsonArray requestsAt(const QString& path) {
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/requests"));
        // The path goes in the query, so the server returns only the requests recorded for that
        // path.
        url.setQuery(QUrlQuery{{QStringLiteral("path"), path}});
        QNetworkReply* reply = network.get(QNetworkRequest(url));
        // qWaitFor keeps the event loop running so the reply can finish. After 10 seconds the test
        // records a failure but still reads the body, and an empty or partial body parses to an
        // empty array.
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        const QJsonArray requests =
            QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("requests")).toArray();
        // deleteLater rather than delete, since the reply is handed back through the network
        // manager's event processing.
        reply->deleteLater();
        return requests;
    }

    // Reduces raw frames to their type field, because heartbeats and ICE candidates arrive in
    // numbers that vary with timing. For example, [register-device, heartbeat, offer,
    // ice-candidate] gives [register-device, offer], or [register-device, offer, ice-candidate]
    // with withCandidates.
    static QStringList typesOf(const QStringList& frames, bool withCandidates = false) {
        QStringList types;
        for (const QString& frame : frames) {
            const QString type =
                QJsonDocument::fromJson(frame.toUtf8()).object().value(QStringLiteral("type")).toString();
            // Heartbeats are dropped even when withCandidates is true.
            if (type == QLatin1String("heartbeat")) {
                continue;
            }
            if (withCandidates || type != QLatin1String("ice-candidate")) {
                types.append(type);
            }
        }
        return types;
    }
};

// Checks a direct folder session's full signaling exchange. It also checks that a second connect
// for the same folder returns the same session, that another folder gets a new one, and that
// closing removes just one.
TEST_F(PeerSessionsAcrossDevices, FolderSessionsOpenDirectlyAndAreReusedPerFolder) {
    // Both served folders must exist before B starts, since B is given them at launch.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("served/R")) &&
                QDir(dir.path()).mkpath(QStringLiteral("served/S")));
    TestNode b;
    b.launch(serverUrl, kDeviceB, dir.path() + QStringLiteral("/b"),
             {dir.path() + QStringLiteral("/served/R"), dir.path() + QStringLiteral("/served/S")});
    // On failure, the whole ready event is printed to show why B did not start.
    ASSERT_EQ(b.ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
        << QJsonDocument(b.ready).toJson().toStdString();
    TestNode a;
    a.launch(serverUrl, kDeviceA, dir.path() + QStringLiteral("/a"), {});
    ASSERT_EQ(a.ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"));
    // The folders' public ids come from B, the serving side; an empty id means B did not publish
    // that root.
    const QString r = b.rootId(QStringLiteral("R"));
    const QString s = b.rootId(QStringLiteral("S"));
    ASSERT_FALSE(r.isEmpty() || s.isEmpty());

    // A sees exactly one other device, B. The size is asserted so the first() below is valid.
    const QJsonObject devices = a.command({{"cmd", "devices"}});
    ASSERT_TRUE(devices.value(QStringLiteral("ok")).toBool());
    ASSERT_EQ(devices.value(QStringLiteral("devices")).toArray().size(), 1);
    EXPECT_EQ(devices.value(QStringLiteral("devices"))
                  .toArray()
                  .first()
                  .toObject()
                  .value(QStringLiteral("deviceId"))
                  .toString(),
              kDeviceB);

    // The answer carries the chosen method, which on loopback is expected to be internet_direct,
    // and the connectionId that both ends share.
    const QJsonObject first = a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}});
    ASSERT_TRUE(first.value(QStringLiteral("ok")).toBool()) << QJsonDocument(first).toJson().toStdString();
    EXPECT_EQ(first.value(QStringLiteral("method")).toString(), QStringLiteral("internet_direct"));
    EXPECT_TRUE(first.value(QStringLiteral("sameAccount")).toBool());
    const QString connectionId = first.value(QStringLiteral("connectionId")).toString();
    ASSERT_FALSE(connectionId.isEmpty());

    // What the server saw, in order. A's report follows the open channel by a moment.
    QStringList fromA;
    // The predicate assigns the latest frames each time it runs, so once the wait ends fromA is
    // the snapshot holding exactly one connection-state.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (fromA = sentBy(kDeviceA)).filter("connection-state").size() == 1; }, 5000));
    QStringList fromB;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (fromB = sentBy(kDeviceB)).filter("connection-state").size() == 1; }, 5000));
    // The order of frame types, without heartbeats and candidates: A requests and offers, B
    // accepts and answers, and then each reports its state.
    EXPECT_EQ(typesOf(fromA),
              (QStringList{"register-device", "connection-request", "offer", "connection-state"}));
    EXPECT_EQ(typesOf(fromB),
              (QStringList{"register-device", "connection-accept", "answer", "connection-state"}));
    // Candidates are checked only for presence, since their count depends on the host's network
    // interfaces.
    EXPECT_FALSE(typesOf(fromA, true).filter("ice-candidate").isEmpty());
    EXPECT_FALSE(typesOf(fromB, true).filter("ice-candidate").isEmpty());
    // A generates the request id, so it is read back from the frame and placed in the expected
    // text. Everything else is compared character for character, including key order.
    const QString request = fromA.filter("connection-request").first();
    const QString requestId =
        QJsonDocument::fromJson(request.toUtf8()).object().value(QStringLiteral("requestId")).toString();
    EXPECT_EQ(request,
              QStringLiteral("{\"type\":\"connection-request\",\"toDeviceId\":\"%1\",\"preferredMethods\":"
                             "[\"lan_direct\",\"internet_direct\",\"stun\",\"turn\"],\"requestId\":\"%2\","
                             "\"folderPublicId\":\"%3\"}")
                  .arg(kDeviceB, requestId, r));
    // B's accept names the same connectionId that A's connect command returned.
    EXPECT_EQ(fromB.filter("connection-accept").first(),
              QStringLiteral("{\"type\":\"connection-accept\",\"connectionId\":\"%1\"}").arg(connectionId));
    // A's report names the method it used, matching the method in the connect answer.
    EXPECT_EQ(fromA.filter("connection-state").first(),
              QStringLiteral("{\"type\":\"connection-state\",\"connectionId\":\"%1\",\"state\":\"connected\","
                             "\"method\":\"internet_direct\"}")
                  .arg(connectionId));
    // B answered the request it was sent ("connection-requested") for the same folder.
    const QJsonObject statusB = b.command({{"cmd", "status"}});
    // B holds exactly one session: the requested folder, with A as peer and an open channel. The
    // size is asserted before first() is read.
    const QJsonArray sessionsB = statusB.value(QStringLiteral("sessions")).toArray();
    ASSERT_EQ(sessionsB.size(), 1);
    EXPECT_EQ(sessionsB.first().toObject().value(QStringLiteral("connectionId")).toString(), connectionId);
    EXPECT_EQ(sessionsB.first().toObject().value(QStringLiteral("folderPublicId")).toString(), r);
    EXPECT_EQ(sessionsB.first().toObject().value(QStringLiteral("peerDeviceId")).toString(), kDeviceA);
    EXPECT_TRUE(sessionsB.first().toObject().value(QStringLiteral("channelOpen")).toBool());

    // "R" again reuses the session; "S" opens another one.
    const QJsonObject again = a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}});
    // Reuse is shown twice: the id is the same, and the server still counts only one connection
    // request from A.
    EXPECT_EQ(again.value(QStringLiteral("connectionId")).toString(), connectionId);
    EXPECT_EQ(sentBy(kDeviceA).filter("connection-request").size(), 1);
    // Folder S needs its own request, so the server's count rises to 2 and a different id comes
    // back.
    const QJsonObject other = a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", s}});
    ASSERT_TRUE(other.value(QStringLiteral("ok")).toBool());
    EXPECT_NE(other.value(QStringLiteral("connectionId")).toString(), connectionId);
    EXPECT_EQ(sentBy(kDeviceA).filter("connection-request").size(), 2);
    // A is registered with the server and holds both sessions, R and S.
    const QJsonObject statusA = a.command({{"cmd", "status"}});
    EXPECT_EQ(statusA.value(QStringLiteral("signaling")).toString(), QStringLiteral("registered"));
    EXPECT_EQ(statusA.value(QStringLiteral("sessions")).toArray().size(), 2);

    // Closing "R" ends that session only.
    const QJsonObject closed = a.command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", r}});
    // closed counts the sessions ended; only R's session matched, so it is 1 and S's session
    // remains.
    EXPECT_EQ(closed.value(QStringLiteral("closed")).toInt(), 1);
    EXPECT_EQ(a.command({{"cmd", "status"}}).value(QStringLiteral("sessions")).toArray().size(), 1);

    // Bad commands are answered, not fatal.
    const QJsonObject unknown = a.command({{"cmd", "fly"}});
    // An unknown command gets an error code and the node keeps running, as the quit commands below
    // then succeed.
    EXPECT_EQ(unknown.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
              QStringLiteral("unknown_command"));

    // Each node is told to quit and must exit with code 0 within 15 seconds; A is shut down before
    // B.
    for (TestNode* node : {&a, &b}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
        ASSERT_TRUE(node->process.waitForFinished(15000));
        EXPECT_EQ(node->process.exitCode(), 0);
    }
}

// Freezes B so that A's connects time out. Two tries produce one wake request, and once the relay
// allowance is used up the error names the quota instead.
TEST_F(PeerSessionsAcrossDevices, StoppedPeerTimesOutAsOfflineAndIsWokenOnceThenTheRelayAllowanceSpeaks) {
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("served/R")));
    TestNode b;
    b.launch(serverUrl, kDeviceB, dir.path() + QStringLiteral("/b"),
             {dir.path() + QStringLiteral("/served/R")});
    ASSERT_EQ(b.ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"));
    TestNode a;
    a.launch(serverUrl, kDeviceA, dir.path() + QStringLiteral("/a"), {});
    ASSERT_EQ(a.ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"));
    const QString r = b.rootId(QStringLiteral("R"));

    // B's process stops: its socket stays open, so the server still forwards the request.
    ASSERT_EQ(::kill(pid_t(b.process.processId()), SIGSTOP), 0);
    // wakeKind browse makes A ask the server to wake B for a browse when B does not respond.
    const QJsonObject browse{
        {"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}, {"wakeKind", "browse"}};
    // Both attempts fail with peer_offline, since B stays frozen throughout.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QJsonObject answer = a.command(browse);
        EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
                  QStringLiteral("peer_offline"));
    }
    // One timeout report per attempt, each for its own connection. A sends its report on the signaling
    // socket and answers the command on its standard output, so the answer can come first: the
    // server is read once it has both reports.
    QStringList reports;
    // The collected reports are printed on failure to show which ones arrived.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (reports = sentBy(kDeviceA).filter("connection-state")).size() >= 2; }, 10000))
        << reports.join(u'\n').toStdString();
    // Counting by connection id shows that each attempt used a new connection and reported once:
    // two keys, each with count 1.
    QHash<QString, int> reportsPerConnection;
    for (const QString& frame : std::as_const(reports)) {
        const QJsonObject report = QJsonDocument::fromJson(frame.toUtf8()).object();
        EXPECT_EQ(report.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
        EXPECT_EQ(report.value(QStringLiteral("failureCode")).toString(), QStringLiteral("peer_timeout"));
        ++reportsPerConnection[report.value(QStringLiteral("connectionId")).toString()];
    }
    EXPECT_EQ(reportsPerConnection.size(), 2);
    for (int count : std::as_const(reportsPerConnection)) {
        EXPECT_EQ(count, 1);
    }
    // Two tries within the interval asked the server once to wake the device.
    const QJsonArray wakes = requestsAt(QStringLiteral("/mobile-provider/requests"));
    // Two attempts produced a single wake request. The size is asserted before first() is read.
    ASSERT_EQ(wakes.size(), 1);
    // body is what A posted. The browse wakeKind appears as operation browse, with roots.list as
    // the protocol operation in the payload.
    const QJsonObject wake = wakes.first().toObject().value(QStringLiteral("body")).toObject();
    EXPECT_EQ(wake.value(QStringLiteral("requesterDeviceId")).toString(), kDeviceA);
    EXPECT_EQ(wake.value(QStringLiteral("targetDeviceId")).toString(), kDeviceB);
    EXPECT_EQ(wake.value(QStringLiteral("folderPublicId")).toString(), r);
    EXPECT_EQ(wake.value(QStringLiteral("operation")).toString(), QStringLiteral("browse"));
    EXPECT_EQ(wake.value(QStringLiteral("payload"))
                  .toObject()
                  .value(QStringLiteral("protocolOperation"))
                  .toString(),
              QStringLiteral("roots.list"));

    // With the month's relay allowance used up, the offline device is reported as that. A reads the
    // allowance when its signaling is prepared again.
    postTest(QStringLiteral("/test/network"),
             QJsonObject{{"relayPolicy", QJsonObject{{"relayAllowed", false},
                                                     {"relayAction", "direct_only"},
                                                     {"relayUnavailableReason", "monthly_quota_exceeded"}}}});
    // Dropping A's signaling socket makes A register again, which is when it reads the relay
    // policy just set. The wait needs a second register-device frame and A reporting registered.
    postTest(QStringLiteral("/test/signaling/drop"), QJsonObject{{"deviceId", kDeviceA}});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return sentBy(kDeviceA).filter("register-device").size() == 2 &&
                   a.command({{"cmd", "status"}}).value(QStringLiteral("signaling")).toString() ==
                       "registered";
        },
        15000));
    // The same browse command now fails with relay_quota_exceeded instead of peer_offline, and the
    // server still holds only the one earlier wake request.
    const QJsonObject quota = a.command(browse);
    EXPECT_EQ(quota.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
              QStringLiteral("relay_quota_exceeded"));
    EXPECT_EQ(requestsAt(QStringLiteral("/mobile-provider/requests")).size(), 1);

    ::kill(pid_t(b.process.processId()), SIGCONT);
    // B was resumed just above so it can read its quit command; exit codes are not checked in this
    // test.
    EXPECT_TRUE(a.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(b.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
}

// Three sessions are opened; a server revocation ends only R's session, and a dropped signaling
// socket ends the folder sessions while the whole-device session stays.
TEST_F(PeerSessionsAcrossDevices, RevokedShareEndsItsSessionAndADroppedSocketKeepsOnlyTheWholeDevice) {
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("served/R")) &&
                QDir(dir.path()).mkpath(QStringLiteral("served/S")));
    TestNode b;
    b.launch(serverUrl, kDeviceB, dir.path() + QStringLiteral("/b"),
             {dir.path() + QStringLiteral("/served/R"), dir.path() + QStringLiteral("/served/S")});
    TestNode a;
    a.launch(serverUrl, kDeviceA, dir.path() + QStringLiteral("/a"), {});
    ASSERT_EQ(a.ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"));
    const QString r = b.rootId(QStringLiteral("R"));
    const QString s = b.rootId(QStringLiteral("S"));
    // R's connection id is kept to address the revocation and to filter its reports later.
    const QString rConnection = a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}})
                                    .value(QStringLiteral("connectionId"))
                                    .toString();
    ASSERT_FALSE(rConnection.isEmpty());
    ASSERT_TRUE(
        a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", s}}).value("ok").toBool());
    // A null folderPublicId asks for a session with the whole device rather than one folder.
    ASSERT_TRUE(a.command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", QJsonValue()}})
                    .value("ok")
                    .toBool());

    // The server revokes the share of "R": that session ends, the others stay.
    postTest(QStringLiteral("/test/signaling/inject"),
             QJsonObject{
                 {"deviceId", kDeviceA},
                 {"message", QJsonObject{{"type", "share-access-revoked"}, {"connectionId", rConnection}}}});
    // Lists each session by folder id, using "device" for the null one, and sorts the list so
    // comparisons do not depend on the order status returns.
    const auto sessionsOf = [](const QJsonObject& status) {
        QStringList scopes;
        for (const QJsonValue& session : status.value(QStringLiteral("sessions")).toArray()) {
            const QJsonValue folder = session.toObject().value(QStringLiteral("folderPublicId"));
            scopes.append(folder.isNull() ? QStringLiteral("device") : folder.toString());
        }
        scopes.sort();
        return scopes;
    };
    // Revocation is handled asynchronously, so the test polls until three sessions become two.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return sessionsOf(a.command({{"cmd", "status"}})).size() == 2;
        },
        5000));
    // The session that ended is R's, so S and the device session are left.
    EXPECT_FALSE(sessionsOf(a.command({{"cmd", "status"}})).contains(r));
    // The session had reported itself connected; it reports nothing more.
    const QStringList rReports = sentBy(kDeviceA).filter(rConnection).filter("connection-state");
    EXPECT_EQ(rReports.size(), 1);

    // The signaling socket drops: the folder session ends, the whole-device session stays open.
    postTest(QStringLiteral("/test/signaling/drop"), QJsonObject{{"deviceId", kDeviceA}});
    // After the drop only the whole-device session remains; folder sessions S and R are gone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return sessionsOf(a.command({{"cmd", "status"}})) == QStringList{QStringLiteral("device")};
        },
        10000));
    const QJsonObject status = a.command({{"cmd", "status"}});
    // The surviving device session's data channel is still open, so it did not depend on the
    // signaling socket.
    EXPECT_TRUE(
        status.value(QStringLiteral("sessions")).toArray().first().toObject().value("channelOpen").toBool());

    // Both nodes are asked to quit; here the test checks only the answers, not the exit codes.
    EXPECT_TRUE(a.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(b.command({{"cmd", "quit"}}).value(QStringLiteral("ok")).toBool());
}

}  // namespace
}  // namespace pelmar
