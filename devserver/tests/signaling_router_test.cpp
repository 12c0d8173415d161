// The stand-in server's signaling socket as a program (`pelmar_devserver --test-hooks`), spoken to
// by hand over loopback: who may upgrade and register, presence in device lists and catalog events,
// a device's newer socket, and peer connection set-up that passes only between the connection's two
// devices: of one account, or of another account that a folder was shared with; and browsers on a
// share link, which reach only the folder's provider device.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>

#include "signaling_router.h"
#include "test_runtime_folder.h"

namespace pelmar::devserver {
namespace {

// Runs the Qt event loop in slices of up to 20 ms until the condition holds or ms milliseconds
// pass. A timeout returns false instead of failing, so each caller decides through ASSERT or
// EXPECT whether it is fatal. The condition is checked before the deadline, so one that already
// holds returns true at once.
bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // The tests never call exec(), so socket frames, HTTP replies and the server's stdout are
        // only delivered while this pumps events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets queued frames arrive, for checks that nothing came.
void settle(int ms = 400) {
    // The condition never holds, so this always pumps events for the full ms and returns false,
    // which is ignored.
    waitFor([] { return false; }, ms);
}

// Serialises to one line of JSON. It is used for outgoing frames, request bodies and failure
// messages, and the exact compact text is what the sent-log check compares against.
QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One device's socket, written and read by hand.
struct Device {
    // Only a label for the test. Nothing in Device sends it, so callers put it into their own
    // register-device frames.
    QString id;
    QWebSocket socket;
    // Every text frame in arrival order, parsed as a JSON object. A frame that is not a JSON
    // object is kept as an empty object and matches no type.
    QList<QJsonObject> received;

    explicit Device(QString deviceId) : id(std::move(deviceId)) {
        // The lambda captures this, so a Device must stay at one address while its socket lives;
        // the tests keep each one on the stack or behind a unique_ptr.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            received.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
    }
    // Whether the upgrade succeeded.
    bool open(const QUrl& url, const QByteArray& authorization) {
        QNetworkRequest request(url);
        // An empty value sends no authorization header at all, which is how anonymous and
        // share-link sockets are opened.
        if (!authorization.isEmpty()) {
            request.setRawHeader("authorization", authorization);
        }
        socket.open(request);
        // Waits up to 5 s for the handshake to end one way or the other. The wait's own result is
        // ignored, and a socket still connecting after that reads as a failed upgrade.
        waitFor([&] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        });
        // A socket that the server accepts and then closes at once may already read as unconnected
        // here, so callers expecting that pattern ignore this result.
        return socket.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QJsonObject& message) { socket.sendTextMessage(compact(message)); }
    // Returns a copy filtered on the "type" key in arrival order, so frames that arrive later do
    // not change a list already taken.
    QList<QJsonObject> ofType(const QString& type) const {
        QList<QJsonObject> found;
        for (const QJsonObject& message : received) {
            if (message.value(QStringLiteral("type")).toString() == type) {
                found.append(message);
            }
        }
        return found;
    }
    // count is a total that includes frames received earlier. For example, after one
    // "connection-requested", count 2 waits for exactly one more.
    bool waitForType(const QString& type, int count = 1) {
        return waitFor([&] { return ofType(type).size() >= count; });
    }
};

class SignalingRouterTest : public ::testing::Test {
  protected:
    // Creates one QCoreApplication for the whole suite, since the sockets, network manager and
    // QProcess need one. It is never deleted, so it lasts until the process exits.
    static void SetUpTestSuite() {
        // If an application object already exists, it is reused rather than a second one being
        // created.
        if (QCoreApplication::instance() == nullptr) {
            pelmar::testing::TestRuntimeFolder::ensure();
            // These are static because QCoreApplication keeps references to argc and argv for its
            // whole lifetime.
            static int argc = 1;
            static char name[] = "signaling_router_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        // The binary is looked up in PELMAR_BIN_DIR. If that variable is unset, the empty path
        // resolves against the current directory.
        const QString program =
            QDir(qEnvironmentVariable("PELMAR_BIN_DIR")).filePath(QStringLiteral("pelmar_devserver"));
        server.setProgram(program);
        // With port 0 the server chooses its own port, and the tests learn it from the first line
        // of standard output; --test-hooks goes with the /test routes used below.
        server.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--test-hooks")});
        // Keeping stderr separate means only standard output is scanned for the listening line.
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted(5000)) << program.toStdString();
        QByteArray out;
        // Output can arrive in pieces, so chunks are gathered until at least one newline has
        // arrived.
        ASSERT_TRUE(waitFor([&] {
            out += server.readAllStandardOutput();
            return out.contains('\n');
        }));
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+/pelmar)"))
                .match(QString::fromUtf8(out));
        ASSERT_TRUE(match.hasMatch()) << out.toStdString();
        base = QUrl(match.captured(1));
        signaling = QUrl(QStringLiteral("ws://127.0.0.1:%1/pelmar/ws/signaling").arg(base.port()));

        // Each test gets a fresh server process, so every test starts from the same two accounts:
        // Ada owning A, B and C, and Bob owning X.
        adaToken = signUp(QStringLiteral("ada@example.test"));
        bobToken = signUp(QStringLiteral("bob@example.test"));
        for (const QString& id : {kA, kB, kC}) {
            ASSERT_EQ(call("POST", "/devices", adaToken, device(id)).first, 200);
        }
        ASSERT_EQ(call("POST", "/devices", bobToken, device(kX)).first, 200);
    }

    void TearDown() override {
        // Each test ends its own server here, and the next SetUp starts a new one on a new port.
        // The wait gives up after 5 s.
        server.terminate();
        server.waitForFinished(5000);
    }

    static QJsonObject device(const QString& id) {
        return QJsonObject{{"devicePublicId", id}, {"displayName", id}, {"platform", "windows"}};
    }

    // Sends one HTTP request below base with an optional bearer token and returns the status code
    // and the JSON body. The reply is deleted on return through the unique_ptr.
    std::pair<int, QJsonObject> call(const QByteArray& method, const QString& path, const QString& token,
                                     const QJsonObject& body = {}) {
        QNetworkRequest request(QUrl(base.toString() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!token.isEmpty()) {
            request.setRawHeader("authorization", "Bearer " + token.toUtf8());
        }
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(
            request, method, method == "GET" ? QByteArray() : compact(body).toUtf8()));
        waitFor([&] { return reply->isFinished(); }, 10000);
        // A reply that did not finish within 10 s gives status 0. A body that is empty or not JSON
        // gives an empty object.
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                QJsonDocument::fromJson(reply->readAll()).object()};
    }

    // EXPECT rather than ASSERT lets SetUp go on. A failed sign-up returns an empty token, so the
    // upgrades that later use it fail as well.
    QString signUp(const QString& email) {
        const auto [status, body] = call(
            "POST", "/auth/register", QString(),
            QJsonObject{{"displayName", email}, {"email", email}, {"password", "correct horse battery"}});
        EXPECT_EQ(status, 201);
        return body.value("tokens").toObject().value("accessToken").toString();
    }

    // All hooks are posted without a token. An ASSERT inside a void helper only returns from the
    // helper, so the test continues but is marked failed.
    void hook(const QString& action, const QJsonObject& body) {
        ASSERT_EQ(call("POST", QStringLiteral("/test/signaling/") + action, QString(), body).first, 200)
            << action.toStdString();
    }

    // A device whose socket is open and registered.
    std::unique_ptr<Device> online(const QString& id, const QString& token) {
        // Opens the socket with the account's token, registers the given id, and waits for
        // "registered". Failures are EXPECTs, so the device is still returned to the caller.
        auto device = std::make_unique<Device>(id);
        EXPECT_TRUE(device->open(signaling, "Bearer " + token.toUtf8()));
        device->send(QJsonObject{{"type", "register-device"}, {"deviceId", id}});
        EXPECT_TRUE(device->waitForType(QStringLiteral("registered")));
        return device;
    }

    // Reads Ada's device list, so this is only meaningful for Ada's devices. An id not in her
    // list, such as kX, gives an empty string.
    QString onlineStatus(const QString& id) {
        const auto [status, body] = call("GET", "/devices", adaToken);
        for (const QJsonValue& entry : body.value("devices").toArray()) {
            if (entry.toObject().value("devicePublicId").toString() == id) {
                return entry.toObject().value("onlineStatus").toString();
            }
        }
        return {};
    }

    const QString kA = QStringLiteral("windows-a");
    const QString kB = QStringLiteral("windows-b");
    const QString kC = QStringLiteral("windows-c");
    // The other three ids are registered to Ada in SetUp.
    const QString kX = QStringLiteral("windows-x");  // Bob's
    // One server process per test, started in SetUp and ended in TearDown.
    QProcess server;
    QNetworkAccessManager network;
    QUrl base;
    QUrl signaling;
    QString adaToken;
    QString bobToken;
};

TEST_F(SignalingRouterTest, UpgradeNeedsAValidTokenAndRegistersOnlyTheAccountsDevices) {
    Device anonymous(kA);
    EXPECT_FALSE(anonymous.open(signaling, QByteArray()));
    Device forged(kA);
    EXPECT_FALSE(forged.open(signaling, "Bearer not-a-token"));
    // The hook makes the next upgrade fail even with a valid token. The open of a just below
    // succeeds, which shows that only the one upgrade was refused.
    hook(QStringLiteral("refuse-upgrades"), QJsonObject{{"count", 1}});
    Device refused(kA);
    EXPECT_FALSE(refused.open(signaling, "Bearer " + adaToken.toUtf8()));

    // Bob's device is not Ada's to register.
    Device a(kA);
    ASSERT_TRUE(a.open(signaling, "Bearer " + adaToken.toUtf8()));
    // A valid token does not let a socket register a device of another account: Ada's socket
    // naming Bob's kX gets an error and no "registered".
    a.send(QJsonObject{{"type", "register-device"}, {"deviceId", kX}});
    ASSERT_TRUE(a.waitForType(QStringLiteral("error")));
    EXPECT_TRUE(a.ofType(QStringLiteral("registered")).isEmpty());
    a.send(QJsonObject{{"type", "register-device"}, {"deviceId", kA}});
    ASSERT_TRUE(a.waitForType(QStringLiteral("registered")));
    // The registered frame carries exactly these two keys, and 20 is the interval given when no
    // hook has changed it.
    EXPECT_EQ(a.ofType(QStringLiteral("registered")).first(),
              (QJsonObject{{"type", "registered"}, {"heartbeatIntervalSeconds", 20}}));
    EXPECT_EQ(onlineStatus(kA), QStringLiteral("online"));
    EXPECT_EQ(onlineStatus(kB), QStringLiteral("offline"));

    // B coming and going reaches A, never B itself.
    hook(QStringLiteral("heartbeat-interval"), QJsonObject{{"seconds", 1}});
    std::unique_ptr<Device> b = online(kB, adaToken);
    EXPECT_EQ(b->ofType(QStringLiteral("registered")).first().value("heartbeatIntervalSeconds").toInt(), 1);
    ASSERT_TRUE(a.waitForType(QStringLiteral("DEVICE_ONLINE")));
    EXPECT_EQ(a.ofType(QStringLiteral("DEVICE_ONLINE")).first().value("deviceId").toString(), kB);
    EXPECT_EQ(onlineStatus(kB), QStringLiteral("online"));

    // A's newer socket closes the older one without A going offline for B.
    std::unique_ptr<Device> a2 = online(kA, adaToken);
    ASSERT_TRUE(waitFor([&] { return a.socket.state() == QAbstractSocket::UnconnectedState; }));
    // A missing frame can only be checked after giving it time to arrive.
    settle();
    EXPECT_TRUE(b->ofType(QStringLiteral("DEVICE_OFFLINE")).isEmpty());
    EXPECT_EQ(onlineStatus(kA), QStringLiteral("online"));

    // The drop hook closes B from the server side. The event goes to A's current socket, a2, and B
    // never receives an event that names itself.
    hook(QStringLiteral("drop"), QJsonObject{{"deviceId", kB}});
    ASSERT_TRUE(a2->waitForType(QStringLiteral("DEVICE_OFFLINE")));
    EXPECT_EQ(a2->ofType(QStringLiteral("DEVICE_OFFLINE")).first().value("deviceId").toString(), kB);
    EXPECT_EQ(onlineStatus(kB), QStringLiteral("offline"));
    for (const QJsonObject& message : b->received) {
        EXPECT_NE(message.value("deviceId").toString(), kB) << compact(message).toStdString();
    }

    // Logging out is acknowledged on the socket itself.
    a2->send(QJsonObject{{"type", "logout-device"}});
    ASSERT_TRUE(a2->waitForType(QStringLiteral("device-logout-ack")));

    // What a device sent can be read back as it arrived.
    const auto [status, sent] = call("GET", "/test/signaling/sent?deviceId=" + kA, QString());
    ASSERT_EQ(status, 200);
    const QJsonArray frames = sent.value("messages").toArray();
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().toString(), QStringLiteral("{\"type\":\"logout-device\"}"));
}

TEST_F(SignalingRouterTest, ConnectionSetUpPassesOnlyBetweenItsTwoDevices) {
    std::unique_ptr<Device> a = online(kA, adaToken);
    std::unique_ptr<Device> b = online(kB, adaToken);
    std::unique_ptr<Device> c = online(kC, adaToken);
    std::unique_ptr<Device> x = online(kX, bobToken);

    // Outside the account: refused for the request it names, and the target hears nothing.
    a->send(QJsonObject{{"type", "connection-request"}, {"toDeviceId", kX}, {"requestId", "r1"}});
    ASSERT_TRUE(a->waitForType(QStringLiteral("error")));
    const QJsonObject refusal = a->ofType(QStringLiteral("error")).first();
    EXPECT_EQ(refusal.value("requestId").toString(), QStringLiteral("r1"));
    EXPECT_TRUE(refusal.value("error").toObject().value("code").isString());
    EXPECT_TRUE(refusal.value("error").toObject().value("message").isString());

    // Inside it: a new connection, with the sender named by its own socket whatever it claims.
    a->send(QJsonObject{{"type", "connection-request"},
                        {"toDeviceId", kB},
                        {"preferredMethods", QJsonArray{"lan_direct", "internet_direct", "stun", "turn"}},
                        {"requestId", "r2"},
                        {"folderPublicId", "folder-1"},
                        {"fromDeviceId", kC}});
    ASSERT_TRUE(a->waitForType(QStringLiteral("connection-request-ack")));
    ASSERT_TRUE(b->waitForType(QStringLiteral("connection-requested")));
    const QJsonObject ack = a->ofType(QStringLiteral("connection-request-ack")).first();
    const QString connectionId = ack.value("connectionId").toString();
    EXPECT_FALSE(connectionId.isEmpty());
    EXPECT_EQ(ack.value("requestId").toString(), QStringLiteral("r2"));
    // A connection within one account is marked sameAccount and carries permissions that include
    // canView.
    EXPECT_TRUE(ack.value("sameAccount").toBool());
    EXPECT_TRUE(ack.value("permissions").toObject().value("canView").toBool());
    const QJsonObject requested = b->ofType(QStringLiteral("connection-requested")).first();
    EXPECT_EQ(requested.value("connectionId").toString(), connectionId);
    EXPECT_EQ(requested.value("fromDeviceId").toString(), kA);
    EXPECT_EQ(requested.value("folderPublicId").toString(), QStringLiteral("folder-1"));
    // Only the target hears the request; neither the third device of the account nor Bob's device
    // does.
    EXPECT_TRUE(x->ofType(QStringLiteral("connection-requested")).isEmpty());
    EXPECT_TRUE(c->ofType(QStringLiteral("connection-requested")).isEmpty());

    // Devices outside the connection cannot speak into it, from the account or from another.
    const QJsonObject sdp{{"type", "offer"}, {"sdp", "v=0"}};
    // C, from the same account, and X, from another account, each try to send an offer on the
    // connection. Each gets an error that names the connectionId, and nothing is forwarded.
    for (Device* stranger : {c.get(), x.get()}) {
        stranger->send(QJsonObject{{"type", "offer"}, {"connectionId", connectionId}, {"sdp", sdp}});
        ASSERT_TRUE(stranger->waitForType(QStringLiteral("error")));
        EXPECT_EQ(stranger->ofType(QStringLiteral("error")).last().value("connectionId").toString(),
                  connectionId);
    }
    settle();
    EXPECT_TRUE(a->ofType(QStringLiteral("offer")).isEmpty());
    EXPECT_TRUE(b->ofType(QStringLiteral("offer")).isEmpty());

    // Between the two, each message is rebuilt from its own keys: LAN marks and extras stay behind.
    a->send(QJsonObject{{"type", "offer"},
                        {"connectionId", connectionId},
                        {"sdp", sdp},
                        {"_lanDirect", true},
                        {"_lanPeerDeviceId", kC},
                        {"_lanFolderPublicId", "folder-1"},
                        {"permissions", QJsonObject{{"canDelete", true}}}});
    ASSERT_TRUE(b->waitForType(QStringLiteral("offer")));
    EXPECT_EQ(b->ofType(QStringLiteral("offer")).first(),
              (QJsonObject{{"type", "offer"}, {"connectionId", connectionId}, {"sdp", sdp}}));
    const QJsonObject candidate{
        {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    // B sends answer, candidate and accept in that order. Waiting for the accept, the last of
    // them, lets the checks below read the earlier frames.
    b->send(QJsonObject{{"type", "answer"},
                        {"connectionId", connectionId},
                        {"sdp", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}});
    b->send(QJsonObject{{"type", "ice-candidate"},
                        {"connectionId", connectionId},
                        {"candidate", candidate},
                        {"_lanDirect", true}});
    b->send(QJsonObject{{"type", "connection-accept"}, {"connectionId", connectionId}});
    ASSERT_TRUE(a->waitForType(QStringLiteral("connection-accept")));
    EXPECT_EQ(a->ofType(QStringLiteral("answer")).size(), 1);
    // The candidate's _lanDirect mark is dropped in the same way as the offer's extras.
    EXPECT_EQ(
        a->ofType(QStringLiteral("ice-candidate")).first(),
        (QJsonObject{{"type", "ice-candidate"}, {"connectionId", connectionId}, {"candidate", candidate}}));
    EXPECT_EQ(a->ofType(QStringLiteral("connection-accept")).first(),
              (QJsonObject{{"type", "connection-accept"}, {"connectionId", connectionId}}));
    // Apart from their own refusals, no frame reaching C or X carries this connection's id.
    for (Device* stranger : {c.get(), x.get()}) {
        for (const QJsonObject& message : stranger->received) {
            if (message.value("type").toString() != QLatin1String("error")) {  // their own refusals
                EXPECT_NE(message.value("connectionId").toString(), connectionId)
                    << compact(message).toStdString();
            }
        }
    }

    // A message from the server can be put on any device's socket.
    hook(QStringLiteral("inject"),
         QJsonObject{{"deviceId", kC},
                     {"message", QJsonObject{{"type", "mobile-backup-requested"}, {"fromDeviceId", kA}}}});
    ASSERT_TRUE(c->waitForType(QStringLiteral("mobile-backup-requested")));
}

TEST_F(SignalingRouterTest, AnotherAccountReachesOnlyAFolderSharedWithItAndWithItsRights) {
    std::unique_ptr<Device> b = online(kB, adaToken);
    std::unique_ptr<Device> c = online(kC, adaToken);
    std::unique_ptr<Device> x = online(kX, bobToken);
    // Ada declares folder-b with B as its provider. Only this folder can later be shared with Bob.
    ASSERT_EQ(call("POST", "/shares/folders", adaToken,
                   QJsonObject{{"folderPublicId", "folder-b"}, {"name", "B's"}, {"providerDeviceId", kB}})
                  .first,
              200);
    // The ack and the request must both carry this exact object, including the quota fields and
    // the extension list.
    const QJsonObject rights{{"canView", true},       {"canDownload", false},
                             {"canUpload", true},     {"uploadQuotaBytes", 4096},
                             {"uploadedBytes", 1024}, {"allowedExtensions", QJsonArray{"txt"}}};
    // X sends every request in this test. A null folder asks for the whole device rather than for
    // a folder.
    const auto request = [&](const QString& requestId, const QString& target, const QJsonValue& folder) {
        x->send(QJsonObject{{"type", "connection-request"},
                            {"toDeviceId", target},
                            {"requestId", requestId},
                            {"folderPublicId", folder}});
    };

    // Nothing is shared yet; then neither the whole device nor the folder on another device of Ada's.
    request("before", kB, "folder-b");
    ASSERT_TRUE(x->waitForType(QStringLiteral("error")));
    const auto shareStatus = [&](const QJsonObject& body) {
        return call("POST", QStringLiteral("/test/shares"), QString(), body).first;
    };
    // Shares are made through a test route without a token. Missing permissions give 400, an
    // unknown folder or an unknown email gives 404, and only the complete request gives 200.
    EXPECT_EQ(shareStatus({{"folderPublicId", "folder-b"}, {"email", "bob@example.test"}}), 400);
    EXPECT_EQ(
        shareStatus(
            {{"folderPublicId", "no-such-folder"}, {"email", "bob@example.test"}, {"permissions", rights}}),
        404);
    EXPECT_EQ(
        shareStatus(
            {{"folderPublicId", "folder-b"}, {"email", "nobody@example.test"}, {"permissions", rights}}),
        404);
    ASSERT_EQ(
        shareStatus({{"folderPublicId", "folder-b"}, {"email", "bob@example.test"}, {"permissions", rights}}),
        200);
    // Even after sharing, a request for the whole device and a request for the folder on C, which
    // is not its provider, are both refused.
    request("device", kB, QJsonValue::Null);
    request("elsewhere", kC, "folder-b");
    // This waits for three errors in total, including "before". Comparing the list also checks
    // that the refusals arrived in the order the requests were sent.
    ASSERT_TRUE(x->waitForType(QStringLiteral("error"), 3));
    QStringList refused;
    for (const QJsonObject& error : x->ofType(QStringLiteral("error"))) {
        refused.append(error.value("requestId").toString());
        EXPECT_EQ(error.value("error").toObject().value("code").toString(), QStringLiteral("forbidden"));
    }
    EXPECT_EQ(refused, (QStringList{"before", "device", "elsewhere"}));

    // The shared folder on its provider: a connection of another account with the given rights, on
    // both sides.
    request("shared", kB, "folder-b");
    ASSERT_TRUE(x->waitForType(QStringLiteral("connection-request-ack")));
    ASSERT_TRUE(b->waitForType(QStringLiteral("connection-requested")));
    const QJsonObject ack = x->ofType(QStringLiteral("connection-request-ack")).first();
    // The default of true means that a missing sameAccount key fails the check rather than passing
    // as false.
    EXPECT_FALSE(ack.value("sameAccount").toBool(true));
    EXPECT_EQ(ack.value("permissions").toObject(), rights);
    const QJsonObject requested = b->ofType(QStringLiteral("connection-requested")).first();
    EXPECT_EQ(requested.value("connectionId"), ack.value("connectionId"));
    EXPECT_EQ(requested.value("fromDeviceId").toString(), kX);
    EXPECT_EQ(requested.value("folderPublicId").toString(), QStringLiteral("folder-b"));
    EXPECT_FALSE(requested.value("sameAccount").toBool(true));
    EXPECT_EQ(requested.value("permissions").toObject(), rights);
    // After settling, C has heard nothing and B has heard exactly one request.
    settle();
    EXPECT_TRUE(c->ofType(QStringLiteral("connection-requested")).isEmpty());
    EXPECT_EQ(b->ofType(QStringLiteral("connection-requested")).size(), 1);

    // Bob's folder list shows it with the same rights.
    const auto [status, shares] = call("GET", "/shares", bobToken);
    ASSERT_EQ(status, 200);
    const QJsonArray folders = shares.value("folders").toArray();
    ASSERT_EQ(folders.size(), 1);
    EXPECT_FALSE(folders[0].toObject().value("ownedByCurrentUser").toBool(true));
    EXPECT_EQ(folders[0].toObject().value("permissions").toObject(), rights);
}

TEST_F(SignalingRouterTest, BrowserOnAShareLinkSpeaksOnlyWithTheFoldersProvider) {
    ASSERT_EQ(call("POST", "/shares/folders", adaToken,
                   QJsonObject{{"folderPublicId", "folder-b"}, {"name", "B's"}, {"providerDeviceId", kB}})
                  .first,
              200);
    const QJsonObject rights{{"canView", true}, {"canDownload", true}};
    // The web share is made through a test hook with the rights and a file size limit. Both are
    // passed on unchanged to the provider below.
    const auto [shareStatus, share] = call(
        "POST", "/test/signaling/web-shares", QString(),
        QJsonObject{{"folderPublicId", "folder-b"}, {"permissions", rights}, {"maxFileSizeBytes", 5000}});
    ASSERT_EQ(shareStatus, 200);
    const QString shareId = share.value("webShareId").toString();
    ASSERT_FALSE(shareId.isEmpty());
    EXPECT_EQ(call("POST", "/test/signaling/web-shares", QString(),
                   QJsonObject{{"folderPublicId", "no-such-folder"}, {"permissions", rights}})
                  .first,
              404);
    // A share link is a ws URL with the share id as a query parameter. It is opened without any
    // authorization header.
    const auto link = [&](const QString& id) {
        return QUrl(
            QStringLiteral("ws://127.0.0.1:%1/pelmar/ws/web-share?share=%2").arg(base.port()).arg(id));
    };

    // A link nobody made opens nothing; a known one while its provider is away gets told and closed.
    Device stranger(QStringLiteral("browser"));
    // An unknown share id makes the upgrade fail.
    EXPECT_FALSE(stranger.open(link(QStringLiteral("made-up")), QByteArray()));
    Device early(QStringLiteral("browser"));
    early.open(link(shareId), QByteArray());  // it may be closed again by the time this returns
    // While the provider B is offline, the browser is told peer_offline and then closed.
    ASSERT_TRUE(early.waitForType(QStringLiteral("error")));
    EXPECT_EQ(
        early.ofType(QStringLiteral("error")).first().value("error").toObject().value("code").toString(),
        QStringLiteral("peer_offline"));
    ASSERT_TRUE(waitFor([&] { return early.socket.state() == QAbstractSocket::UnconnectedState; }));

    std::unique_ptr<Device> b = online(kB, adaToken);
    std::unique_ptr<Device> c = online(kC, adaToken);
    Device browser(QStringLiteral("browser"));
    // The browser connects while B is online. B receives a web-share-requested frame with exactly
    // these keys, and the browser receives the same webSessionId in a "session" frame.
    ASSERT_TRUE(browser.open(link(shareId), QByteArray()));
    ASSERT_TRUE(b->waitForType(QStringLiteral("web-share-requested")));
    const QJsonObject requested = b->ofType(QStringLiteral("web-share-requested")).first();
    const QString webSessionId = requested.value("webSessionId").toString();
    ASSERT_FALSE(webSessionId.isEmpty());
    EXPECT_EQ(requested, (QJsonObject{{"type", "web-share-requested"},
                                      {"webSessionId", webSessionId},
                                      {"folderPublicId", "folder-b"},
                                      {"permissions", rights},
                                      {"maxFileSizeBytes", 5000}}));
    ASSERT_TRUE(browser.waitForType(QStringLiteral("session")));
    EXPECT_EQ(browser.ofType(QStringLiteral("session")).first().value("webSessionId").toString(),
              webSessionId);

    // The browser's offer and candidates reach the provider under the session, rebuilt from their keys.
    const QJsonObject offer{{"type", "offer"}, {"sdp", "v=0"}};
    const QJsonObject candidate{
        {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    // The spoofed webSessionId and the extra key are dropped, and the server's own session id is
    // put in their place.
    browser.send(QJsonObject{{"type", "offer"}, {"sdp", offer}, {"webSessionId", "another"}, {"extra", 1}});
    browser.send(QJsonObject{{"type", "ice-candidate"}, {"candidate", candidate}});
    browser.send(QJsonObject{{"type", "connection-request"}, {"toDeviceId", kC}, {"requestId", "r"}});
    // The candidate was sent after the offer, so once it has arrived the offer can be checked.
    ASSERT_TRUE(b->waitForType(QStringLiteral("web-share-ice-candidate")));
    EXPECT_EQ(b->ofType(QStringLiteral("web-share-offer")).first(),
              (QJsonObject{{"type", "web-share-offer"}, {"webSessionId", webSessionId}, {"sdp", offer}}));
    EXPECT_EQ(
        b->ofType(QStringLiteral("web-share-ice-candidate")).first(),
        (QJsonObject{
            {"type", "web-share-ice-candidate"}, {"webSessionId", webSessionId}, {"candidate", candidate}}));
    // A browser cannot ask for connections to other devices: its request toward C is answered with
    // an error.
    ASSERT_TRUE(browser.waitForType(QStringLiteral("error")));

    // Another device of the account cannot answer for the provider.
    c->send(QJsonObject{{"type", "web-share-answer"}, {"webSessionId", webSessionId}, {"sdp", offer}});
    ASSERT_TRUE(c->waitForType(QStringLiteral("error")));
    EXPECT_EQ(c->ofType(QStringLiteral("error")).first().value("error").toObject().value("code").toString(),
              QStringLiteral("web_session_not_found"));

    const QJsonObject answer{{"type", "answer"}, {"sdp", "v=0"}};
    // After the provider accepts, the browser receives accepted, answer and ice-candidate frames
    // with the session id removed.
    b->send(QJsonObject{{"type", "web-share-accept"}, {"webSessionId", webSessionId}});
    b->send(QJsonObject{{"type", "web-share-answer"}, {"webSessionId", webSessionId}, {"sdp", answer}});
    b->send(QJsonObject{
        {"type", "web-share-ice-candidate"}, {"webSessionId", webSessionId}, {"candidate", candidate}});
    ASSERT_TRUE(browser.waitForType(QStringLiteral("ice-candidate")));
    EXPECT_EQ(browser.ofType(QStringLiteral("accepted")).size(), 1);
    EXPECT_EQ(browser.ofType(QStringLiteral("answer")).first(),
              (QJsonObject{{"type", "answer"}, {"sdp", answer}}));
    EXPECT_EQ(browser.ofType(QStringLiteral("ice-candidate")).first(),
              (QJsonObject{{"type", "ice-candidate"}, {"candidate", candidate}}));

    // The browser leaving ends the session on the provider.
    browser.socket.close();
    ASSERT_TRUE(b->waitForType(QStringLiteral("web-share-close")));
    EXPECT_EQ(b->ofType(QStringLiteral("web-share-close")).first(),
              (QJsonObject{{"type", "web-share-close"}, {"webSessionId", webSessionId}}));

    // A provider's refusal reaches the next browser with its reason and closes it, without a close back.
    Device refused(QStringLiteral("browser"));
    ASSERT_TRUE(refused.open(link(shareId), QByteArray()));
    // A second browser opens a new session with its own id, so B's count of web-share-requested
    // frames reaches 2.
    ASSERT_TRUE(b->waitForType(QStringLiteral("web-share-requested"), 2));
    const QString refusedId =
        b->ofType(QStringLiteral("web-share-requested")).last().value("webSessionId").toString();
    EXPECT_NE(refusedId, webSessionId);
    // A rejection reaches the browser as "rejected" with the given reason, and the browser is
    // closed. The provider's web-share-close count stays at 1, so no close comes back for a
    // session it rejected itself.
    b->send(QJsonObject{{"type", "web-share-reject"}, {"webSessionId", refusedId}, {"reason", "no peer"}});
    ASSERT_TRUE(refused.waitForType(QStringLiteral("rejected")));
    EXPECT_EQ(refused.ofType(QStringLiteral("rejected")).first(),
              (QJsonObject{{"type", "rejected"}, {"reason", "no peer"}}));
    ASSERT_TRUE(waitFor([&] { return refused.socket.state() == QAbstractSocket::UnconnectedState; }));
    settle();
    EXPECT_EQ(b->ofType(QStringLiteral("web-share-close")).size(), 1);

    // The provider going away closes its browsers.
    Device last(QStringLiteral("browser"));
    // The third browser gets a third session. Dropping the provider closes that browser's socket.
    ASSERT_TRUE(last.open(link(shareId), QByteArray()));
    ASSERT_TRUE(b->waitForType(QStringLiteral("web-share-requested"), 3));
    hook(QStringLiteral("drop"), QJsonObject{{"deviceId", kB}});
    ASSERT_TRUE(waitFor([&] { return last.socket.state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(SignalingRouterTest, AMessageOverTheLimitClosesItsSocketAndTheServerGoesOn) {
    std::unique_ptr<Device> a = online(kA, adaToken);
    std::unique_ptr<Device> b = online(kB, adaToken);
    // Just under the limit is still read and routed.
    const QString padding(int(SignalingRouter::kMaxMessageBytes) - 200, QLatin1Char('p'));
    a->send(QJsonObject{
        {"type", "connection-request"}, {"toDeviceId", kB}, {"requestId", "r1"}, {"pad", padding}});
    ASSERT_TRUE(b->waitForType(QStringLiteral("connection-requested")));

    // Well over it: the socket is closed as too big, before the rest of the message is held.
    std::optional<QWebSocketProtocol::CloseCode> closedWith;
    // The close code is read in the disconnect handler, while the socket still holds it.
    QObject::connect(&a->socket, &QWebSocket::disconnected, [&] { closedWith = a->socket.closeCode(); });
    // This is 8 MiB of plain text, not JSON. The 30 s wait leaves time for a frame this large to
    // be sent.
    const QByteArray huge(8 * 1024 * 1024, 'x');
    a->socket.sendTextMessage(QString::fromLatin1(huge));
    ASSERT_TRUE(waitFor([&] { return closedWith.has_value(); }, 30000));
    // The server closes the socket with CloseCodeTooMuchData, and B then sees A go offline.
    EXPECT_EQ(*closedWith, QWebSocketProtocol::CloseCodeTooMuchData);
    ASSERT_TRUE(b->waitForType(QStringLiteral("DEVICE_OFFLINE")));

    // The others are still served, over signaling and HTTP.
    std::unique_ptr<Device> c = online(kC, adaToken);
    c->send(QJsonObject{{"type", "connection-request"}, {"toDeviceId", kB}, {"requestId", "r2"}});
    ASSERT_TRUE(b->waitForType(QStringLiteral("connection-requested"), 2));
    EXPECT_EQ(call("GET", "/devices", adaToken).first, 200);
}

}  // namespace
}  // namespace pelmar::devserver
