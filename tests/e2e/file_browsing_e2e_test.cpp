// Devices browsing each other's folders as processes: the stand-in server and test nodes on loopback,
// speaking the file protocol over real WebRTC data channels. What went over the channel is read back
// from the nodes' frame logs.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

#include "api/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using e2e::addRoot;
using e2e::errorCode;
using e2e::errorMessage;
using e2e::LoggedFrame;
using e2e::TestNode;
using testing::await;

const QString kEmail = QStringLiteral("browsing@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// Device ids differ only in their last characters, and frame logs and peerDeviceId checks tell the
// nodes apart by these exact strings.
const QString kDeviceA = QStringLiteral("windows-3b3b3b3b-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-3b3b3b3b-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-3b3b3b3b-aaaa-4bbb-8ccc-00000000000c");
// A second account: its device reaches B only through folders that the test shares with it through
// the server.
const QString kGuestEmail = QStringLiteral("guest@example.test");
const QString kGuestDevice = QStringLiteral("windows-3b3b3b3b-aaaa-4bbb-8ccc-0000000000ee");

// Refusal texts are compared verbatim with the error message of each answer, so any change to B's
// wording must be made here too.
const QString kOperationNotAllowed = QStringLiteral("This P2P operation is not in the provider allowlist.");
const QString kPermissionForbidden =
    QStringLiteral("This connection does not have permission for the requested operation.");
const QString kFolderForbidden =
    QStringLiteral("The requested folder is outside this authorized connection.");

// Compact JSON of an answer, streamed into failing assertions so a failure shows exactly what came
// back.
QString text(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Each test gets a server from SetUp and launches its own nodes. The helpers build folders on
// disk, send raw RPCs, check refusals and grant shares through the server's test endpoint.
class FileBrowsingAcrossDevices : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override {
        // ASSERT_NO_FATAL_FAILURE ends the test if the server could not start, so no test body
        // runs without a server.
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Browsing"), kEmail, kPassword));
    }

    // A node of the account (or of `email`) with its data folder and frame log under the test folder.
    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId,
                                     const QString& email = kEmail) {
        // Every node signs in with kPassword, including the guest, whose account is registered
        // with that same password.
        return launchNode(name, deviceId, email, kPassword);
    }

    // A folder of the given files (relative path → content) under the test folder.
    QString folder(const QString& name, const QList<std::pair<QString, QByteArray>>& files) {
        // Folders are kept under the fixture's `dir`, so a test can later check for a file by the
        // same relative path, as the shared-folder test does with folders/E/pushed.txt.
        const QString path = dir.filePath(QStringLiteral("folders/") + name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (const auto& [relative, content] : files) {
            // Creates the parent folders of nested paths such as deep/… before the file is opened,
            // because opening a file in a missing subfolder fails.
            QDir().mkpath(QFileInfo(path + u'/' + relative).absolutePath());
            QFile file(path + u'/' + relative);
            // A failed open marks the test failed but the loop goes on. Each QFile closes at the
            // end of its iteration, so the content is on disk before any root is added.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        return path;
    }

    // Sends an operation by name with raw arguments, bypassing the node's higher-level commands
    // such as list. The answer holds ok plus either result or an error.
    static QJsonObject rpc(TestNode& node, const QString& deviceId, const QString& operation,
                           const QJsonObject& arguments) {
        return node.command(
            {{"cmd", "rpc"}, {"deviceId", deviceId}, {"operation", operation}, {"arguments", arguments}});
    }

    // A request that B refuses: what it is, its operation and arguments, the session it goes out on
    // when not its root's, and the exact text that comes back.
    struct Refused {
        // A label streamed into every expectation of the case, so a failure names the request that
        // broke.
        const char* what;
        QString operation;
        QJsonObject arguments;
        // When set, the request carries folderPublicId with this root, so it goes out on the
        // connection opened for that folder instead of the default one.
        std::optional<QString> sessionScope;
        // Compared exactly with the error message B sends back.
        QString message;
    };

    // Sends each request from `node` to B; each comes back as B's refusal with its own text.
    static void expectRefused(TestNode& node, const QList<Refused>& cases) {
        // Each case waits for its answer before the next one is sent, so B's frame log holds the
        // requests in case order. The tests index requests and replies by that order.
        for (const Refused& refused : cases) {
            QJsonObject command{{"cmd", "rpc"},
                                {"deviceId", kDeviceB},
                                {"operation", refused.operation},
                                {"arguments", refused.arguments}};
            if (refused.sessionScope) {
                command.insert("folderPublicId", *refused.sessionScope);
            }
            const QJsonObject answer = node.command(command);
            // Each refusal must come back as remote_error, meaning B answered with an error, not
            // that the request failed locally or timed out.
            EXPECT_FALSE(answer.value("ok").toBool()) << refused.what;
            EXPECT_EQ(errorCode(answer), QStringLiteral("remote_error")) << refused.what;
            EXPECT_EQ(errorMessage(answer), refused.message) << refused.what;
        }
    }

    QNetworkReply* waitForReply(QNetworkReply* reply) {
        // Waits up to ten seconds for the reply. deleteLater only frees it once the event loop
        // runs again, so callers read the reply right after this returns.
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        reply->deleteLater();
        return reply;
    }

    // The server shares B's folder with the account of `email` with these rights.
    void share(const QString& folderPublicId, const QString& email, const QJsonObject& permissions) {
        // Appends to the server URL's existing path, so a server under a path prefix keeps that
        // prefix.
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/shares"));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply =
            waitForReply(network.post(request, QJsonDocument(QJsonObject{{"folderPublicId", folderPublicId},
                                                                         {"email", email},
                                                                         {"permissions", permissions}})
                                                   .toJson(QJsonDocument::Compact)));
        // Only a 200 counts as a granted share. This is an EXPECT, so the test goes on and later
        // steps show what a missing share caused.
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    }
};

TEST_F(FileBrowsingAcrossDevices, ADeviceListsAnotherDevicesRootsAndEntriesAndALongListingArrivesInChunks) {
    // Three files of different sizes, so R's totalSize can be checked against the sum of their
    // contents: 14 + 31 + 7 = 52 bytes.
    const QList<std::pair<QString, QByteArray>> threeFiles = {{"one.txt", "content of one"},
                                                              {"two.jpg", "content of two, a little longer"},
                                                              {"three.md", "# three"}};
    const QString rFolder = folder("R", threeFiles);
    QList<std::pair<QString, QByteArray>> many;
    // 400 long-named files in a subfolder make a recursive listing large enough to need at least
    // three chunks. The test expects 401 entries: the 400 files plus the deep folder.
    for (int i = 0; i < 400; ++i) {
        many.append({QStringLiteral("deep/a-file-with-a-rather-long-name-number-%1.txt").arg(i), "x"});
    }
    const QString lFolder = folder("L", many);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    // Both nodes must be ready before any root is added or request sent.
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString r = addRoot(*b, rFolder);
    const QString l = addRoot(*b, lFolder);
    // addRoot yields an empty id when adding fails, so both ids are checked before they are used.
    ASSERT_FALSE(r.isEmpty() || l.isEmpty());

    // The roots, each with its four keys.
    const QJsonObject roots = rpc(*a, kDeviceB, "roots.list", {});
    ASSERT_TRUE(roots.value("ok").toBool()) << text(roots).toStdString();
    const QJsonArray rootList = roots.value("result").toObject().value("roots").toArray();
    ASSERT_EQ(rootList.size(), 2);
    QJsonObject rRoot;
    for (const QJsonValue& root : rootList) {
        // QJsonObject::keys() returns keys sorted, so this checks the exact key set of each root
        // whatever order the reply used.
        EXPECT_EQ(root.toObject().keys(), (QStringList{"fileCount", "id", "name", "totalSize"}));
        if (root.toObject().value("id").toString() == r) {
            rRoot = root.toObject();
        }
    }
    EXPECT_EQ(rRoot.value("name").toString(), QStringLiteral("R"));
    EXPECT_EQ(rRoot.value("fileCount").toInteger(), 3);
    // The sum comes from the contents as written, which is 52 here, so a change to threeFiles
    // keeps the expectation right.
    qint64 rBytes = 0;
    for (const auto& [name, content] : threeFiles) {
        rBytes += content.size();
    }
    EXPECT_EQ(rRoot.value("totalSize").toInteger(), rBytes);

    // The request went out and arrived as one text, and its reply as one frame.
    const QList<LoggedFrame> aRequests = e2e::framesOf(framesOf("a"), "out", "rpc_request");
    ASSERT_EQ(aRequests.size(), 1);
    const QString rootsId = aRequests[0].id();
    // Only the id is generated by A, so it is taken from the log and put into the text. Everything
    // else must match byte for byte, including key order and compact form.
    EXPECT_EQ(aRequests[0].text,
              QStringLiteral(R"({"type":"rpc_request","id":"%1","operation":"roots.list","arguments":{}})")
                  .arg(rootsId));
    const QList<LoggedFrame> bIn = e2e::framesOf(framesOf("b"), "in", "rpc_request");
    ASSERT_EQ(bIn.size(), 1);
    // B received exactly the text A sent: nothing was rewrapped or added on the way.
    EXPECT_EQ(bIn[0].text, aRequests[0].text);
    EXPECT_EQ(bIn[0].peerDeviceId, kDeviceA);
    const QList<LoggedFrame> bReplies = e2e::framesOf(framesOf("b"), "out", "rpc_response");
    ASSERT_EQ(bReplies.size(), 1);
    // The reply frame's result equals the result A's command returned, so A passed the result on
    // unchanged.
    EXPECT_EQ(bReplies[0].frame,
              (QJsonObject{{"type", "rpc_response"}, {"id", rootsId}, {"result", roots.value("result")}}));

    // One level of R: three entries of thirteen keys, asked for with the five listing arguments.
    const QJsonObject top = a->command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", r}});
    ASSERT_TRUE(top.value("ok").toBool()) << text(top).toStdString();
    const QJsonArray entries = top.value("entries").toArray();
    ASSERT_EQ(entries.size(), 3);
    QSet<QString> names;
    for (const QJsonValue& entry : entries) {
        // Only the number of keys per entry is checked, not their names.
        EXPECT_EQ(entry.toObject().size(), 13) << text(entry.toObject()).toStdString();
        names.insert(entry.toObject().value("name").toString());
    }
    EXPECT_EQ(names, (QSet<QString>{"one.txt", "two.jpg", "three.md"}));
    // The listing is the latest request A sent, so last() picks it from A's log.
    const LoggedFrame listing = e2e::framesOf(framesOf("a"), "out", "rpc_request").last();
    EXPECT_EQ(listing.frame.value("operation").toString(), QStringLiteral("entries.list"));
    EXPECT_EQ(listing.frame.value("arguments").toObject(), (QJsonObject{{"rootId", r},
                                                                        {"path", ""},
                                                                        {"recursive", false},
                                                                        {"search", QJsonValue::Null},
                                                                        {"includeLocation", false}}));

    // All of L at once is longer than one frame: it comes as 24,576-byte pieces that join to the reply.
    const QJsonObject deep = rpc(*a, kDeviceB, "entries.list",
                                 {{"rootId", l},
                                  {"path", ""},
                                  {"recursive", true},
                                  {"search", QJsonValue::Null},
                                  {"includeLocation", false}});
    ASSERT_TRUE(deep.value("ok").toBool()) << errorMessage(deep).toStdString();
    EXPECT_EQ(deep.value("result").toObject().value("entries").toArray().size(), 401);
    // The id of the recursive request is used to pick the frames of this one reply out of
    // everything B sent.
    const QString deepId = e2e::framesOf(framesOf("a"), "out", "rpc_request").last().id();
    QList<LoggedFrame> chunks;
    for (const LoggedFrame& frame : framesOf("b")) {
        // Every frame B sent with this id must be a chunk; a plain rpc_response for it fails the
        // test.
        if (frame.direction == "out" && frame.id() == deepId) {
            ASSERT_EQ(frame.type(), QStringLiteral("rpc_response_chunk"));
            chunks.append(frame);
        }
    }
    // At least three chunks are required, matching the later check that the joined reply is longer
    // than 49,152 bytes, the size of two full pieces.
    ASSERT_GE(chunks.size(), 3);
    QByteArray joined;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        const QJsonObject& chunk = chunks[i].frame;
        EXPECT_EQ(chunk.keys(), (QStringList{"data", "id", "sequence", "total", "type"}));
        // sequence counts up from 0 in log order, and each chunk carries the same total. A gap, a
        // reorder or a missing piece shows up here.
        EXPECT_EQ(chunk.value("sequence").toInt(), i);
        EXPECT_EQ(chunk.value("total").toInt(), chunks.size());
        const QByteArray piece = QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
        // Every piece but the last is exactly 24,576 bytes, and the last may be shorter. For
        // example, a 60,000-byte reply comes as 24,576 + 24,576 + 10,848.
        if (i + 1 < chunks.size()) {
            EXPECT_EQ(piece.size(), 24'576);
        } else {
            EXPECT_LE(piece.size(), 24'576);
        }
        joined += piece;
    }
    EXPECT_GT(joined.size(), 49'152);
    // The joined bytes parse to the frame an unchunked reply would have been, holding the result
    // A's command returned.
    EXPECT_EQ(QJsonDocument::fromJson(joined).object(),
              (QJsonObject{{"type", "rpc_response"}, {"id", deepId}, {"result", deep.value("result")}}));
    // Each piece arrived on A as it was sent.
    EXPECT_EQ(e2e::framesOf(framesOf("a"), "in", "rpc_response_chunk").size(), chunks.size());

    for (TestNode* node : {a.get(), b.get()}) {
        // Each node is told to quit, and a quit that is not acknowledged marks the test failed.
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(FileBrowsingAcrossDevices, RefusedRequestsComeBackWithTheirExactTexts) {
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    // Three roots with one file each: R and S stay enabled, and D is disabled right after it is
    // added.
    const QString r = addRoot(*b, folder("R", {{"one.txt", "1"}}));
    const QString s = addRoot(*b, folder("S", {{"two.txt", "2"}}));
    const QString d = addRoot(*b, folder("D", {{"three.txt", "3"}}));
    ASSERT_TRUE(b->command({{"cmd", "disable-root"}, {"rootId", d}}).value("ok").toBool());
    // The five listing arguments, in the form the node's list command sends them for a root.
    const auto listingOf = [](const QString& root) {
        return QJsonObject{{"rootId", root},
                           {"path", ""},
                           {"recursive", false},
                           {"search", QJsonValue::Null},
                           {"includeLocation", false}};
    };

    // Order matters: the checks below read replies[0] as the allowlist refusal, and compare
    // requests[2], scoped to R, with requests[3], sent unscoped.
    const QList<Refused> cases = {
        {"an operation outside the table",
         "files.explode",
         {{"rootId", r}},
         std::nullopt,
         kOperationNotAllowed},
        {"a rename, which this PC does not serve",
         "entries.rename",
         {{"rootId", r}, {"path", "one.txt"}, {"newName", "uno.txt"}},
         std::nullopt,
         QStringLiteral("지원하지 않는 P2P 요청입니다.")},
        {"a listing of S on the session of R", "entries.list", listingOf(s), r, kFolderForbidden},
        {"a listing of a disabled root", "entries.list", listingOf(d), std::nullopt,
         QStringLiteral("The folder was not found.")},
    };
    expectRefused(*a, cases);
    // The refusals went back as error replies on the wire, one per request.
    const QList<LoggedFrame> replies = e2e::framesOf(framesOf("b"), "out", "rpc_response");
    // Exactly one reply per case: no request went unanswered or was answered twice.
    ASSERT_EQ(replies.size(), cases.size());
    // An error reply carries error in place of result, with no other keys.
    EXPECT_EQ(replies[0].frame.keys(), (QStringList{"error", "id", "type"}));
    EXPECT_EQ(replies[0].frame.value("error").toString(), kOperationNotAllowed);
    // The misdirected listing went out on the session of R.
    const QList<LoggedFrame> requests = e2e::framesOf(framesOf("b"), "in", "rpc_request");
    ASSERT_EQ(requests.size(), cases.size());
    // The third request carried R's folder scope and the fourth none, so they arrived on different
    // connections.
    EXPECT_NE(requests[2].connectionId, requests[3].connectionId);

    // The disabled root is not listed either; the others are.
    const QJsonObject roots = a->command({{"cmd", "roots"}, {"deviceId", kDeviceB}});
    QSet<QString> listed;
    for (const QJsonValue& root : roots.value("roots").toArray()) {
        listed.insert(root.toObject().value("id").toString());
    }
    // D exists on B but is not listed, while the enabled roots R and S are.
    EXPECT_EQ(listed, (QSet<QString>{r, s}));

    for (TestNode* node : {a.get(), b.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(FileBrowsingAcrossDevices, DevicesOfTheAccountPushingANewCollectionShareOneManagedReplica) {
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    auto c = launch("c", kDeviceC);
    ASSERT_TRUE(a->isReady() && b->isReady() && c->isReady());
    // B keeps managed replicas as subfolders of this folder in its data folder.
    const QString replicas = dataOf("b") + QStringLiteral("/support/managed_replicas");
    // The lambda reads the folder again on each call, so it shows what B has created by then.
    const auto replicaFolders = [&] { return QDir(replicas).entryList(QDir::Dirs | QDir::NoDotAndDotDot); };
    // An empty first batch: sequence 0 and no changes.
    const auto batchOf = [](const QString& collection, const QString& from) {
        return QJsonObject{{"protocolVersion", 1},
                           {"collectionId", collection},
                           {"fromDeviceId", from},
                           {"throughSequence", 0},
                           {"changes", QJsonArray()}};
    };

    // A batch that names another device as its builder is refused before anything is made, even
    // with the sender's own "_peer_device_id" claiming to be that device.
    const QJsonObject forged = rpc(*a, kDeviceB, "SYNC_BATCH_PUSH",
                                   {{"syncBatch", batchOf("collection-forged", kDeviceC)},
                                    {"_peer_device_id", kDeviceC},
                                    {"_allow_managed_replica", true}});
    EXPECT_EQ(errorMessage(forged),
              QStringLiteral("The sync batch was not built by the device that sent it."));
    // The refusal comes before any replica folder is created.
    EXPECT_TRUE(replicaFolders().isEmpty());
    const LoggedFrame forgedIn = e2e::framesOf(framesOf("b"), "in", "rpc_request").last();
    // The claim reached B unchanged, so the refusal is not caused by the field being stripped on
    // the way.
    EXPECT_EQ(forgedIn.frame.value("arguments").toObject().value("_peer_device_id").toString(), kDeviceC);

    // Two devices push their first batches of the same new collection at once: one replica, one
    // root for both.
    const QString collection = QStringLiteral("collection-7f3a");
    const auto push = [&](const QString& from) {
        return QJsonObject{{"cmd", "rpc"},
                           {"deviceId", kDeviceB},
                           {"operation", "SYNC_BATCH_PUSH"},
                           {"arguments", QJsonObject{{"syncBatch", batchOf(collection, from)}}}};
    };
    // Both requests are sent before either answer is read, so B has both in hand at the same time.
    a->send(push(kDeviceA));
    c->send(push(kDeviceC));
    const QJsonObject fromA = a->answer();
    const QJsonObject fromC = c->answer();
    ASSERT_TRUE(fromA.value("ok").toBool()) << text(fromA).toStdString();
    ASSERT_TRUE(fromC.value("ok").toBool()) << text(fromC).toStdString();
    const QString replicaRoot = fromA.value("result").toObject().value("remoteRootId").toString();
    EXPECT_FALSE(replicaRoot.isEmpty());
    // Both pushes resolve to the same root, so B made no second replica.
    EXPECT_EQ(fromC.value("result").toObject().value("remoteRootId").toString(), replicaRoot);
    // acceptedThroughSequence echoes the batch's throughSequence of 0.
    EXPECT_EQ(fromA.value("result").toObject().value("acceptedThroughSequence").toInteger(), 0);
    // The replica folder is named after the first 24 hex characters of the SHA-256 of the
    // collection id's UTF-8 bytes, and only that one folder exists.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(collection.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
    EXPECT_EQ(replicaFolders(), QStringList{digest});

    // Asked for again, the collection resolves to that root.
    const QJsonObject resolved = rpc(*a, kDeviceB, "SYNC_ROOT_RESOLVE", {{"collectionId", collection}});
    ASSERT_TRUE(resolved.value("ok").toBool()) << text(resolved).toStdString();
    EXPECT_EQ(resolved.value("result").toObject().value("remoteRootId").toString(), replicaRoot);
    // Resolving the collection again creates no further folder.
    EXPECT_EQ(replicaFolders(), QStringList{digest});

    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(FileBrowsingAcrossDevices, AnotherAccountsDeviceReachesOnlyTheSharedFolderAndOnlyWithItsRights) {
    // The guest account is registered on the server directly with a ten-second timeout, and await
    // blocks until that finishes.
    PelmarApiClient guestClient(serverUrl, 10000ms);
    await(guestClient.registerAccount(QStringLiteral("Guest"), kGuestEmail, kPassword));
    auto b = launch("b", kDeviceB);
    auto g = launch("g", kGuestDevice, kGuestEmail);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(b->isReady() && g->isReady() && a->isReady());
    const QString r = addRoot(*b, folder("R", {{"one.txt", "1"}, {"two.jpg", "22"}, {"three.md", "333"}}));
    const QString s = addRoot(*b, folder("S", {{"secret.txt", "s"}}));
    const QString t = addRoot(*b, folder("T", {{"hidden.txt", "t"}}));
    const QString e = addRoot(*b, folder("E", {{"edit.txt", "e"}}));
    // Only view and edit vary between shares. Upload is granted to all of them, with a 4,096-byte
    // quota, 1,024 bytes already used and only txt allowed.
    const auto rights = [](bool view, bool edit) {
        return QJsonObject{{"canView", view},
                           {"canDownload", false},
                           {"canPrint", false},
                           {"canEdit", edit},
                           {"canUpload", true},
                           {"canRename", false},
                           {"canMove", false},
                           {"canDelete", false},
                           {"canShare", false},
                           {"canManage", false},
                           {"canViewOwnUploads", true},
                           {"canEditOwnUploads", false},
                           {"uploadQuotaBytes", 4096},
                           {"uploadedBytes", 1024},
                           {"allowedExtensions", QJsonArray{"txt"}}};
    };
    // R is shared for viewing, T without view, and E with view and edit. S is not shared.
    share(r, kGuestEmail, rights(true, false));
    share(t, kGuestEmail, rights(false, false));
    share(e, kGuestEmail, rights(true, true));

    // The folder shared with the guest opens as a connection of another account and lists.
    const QJsonObject connected =
        g->command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}});
    ASSERT_TRUE(connected.value("ok").toBool()) << text(connected).toStdString();
    // sameAccount is false, confirming the connection crosses accounts.
    EXPECT_FALSE(connected.value("sameAccount").toBool());
    const QJsonObject listed = g->command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", r}});
    ASSERT_TRUE(listed.value("ok").toBool()) << text(listed).toStdString();
    EXPECT_EQ(listed.value("entries").toArray().size(), 3);
    // On R's connection, roots.list shows only R, though B has four roots.
    const QJsonObject roots = g->command({{"cmd", "rpc"},
                                          {"deviceId", kDeviceB},
                                          {"operation", "roots.list"},
                                          {"arguments", QJsonObject()},
                                          {"folderPublicId", r}});
    ASSERT_TRUE(roots.value("ok").toBool()) << text(roots).toStdString();
    const QJsonArray rootList = roots.value("result").toObject().value("roots").toArray();
    ASSERT_EQ(rootList.size(), 1);
    EXPECT_EQ(rootList[0].toObject().value("id").toString(), r);

    // A device of B's own account keeps a collection on B (in a replica of its own).
    const QString replicas = dataOf("b") + QStringLiteral("/support/managed_replicas");
    // A, a device of B's own account, pushes an empty batch of collection-kept, which creates a
    // replica on B. A later guest case asks for this same collection.
    const QJsonObject kept = rpc(*a, kDeviceB, "SYNC_BATCH_PUSH",
                                 {{"syncBatch", QJsonObject{{"protocolVersion", 1},
                                                            {"collectionId", "collection-kept"},
                                                            {"fromDeviceId", kDeviceA},
                                                            {"throughSequence", 0},
                                                            {"changes", QJsonArray()}}}});
    ASSERT_TRUE(kept.value("ok").toBool()) << text(kept).toStdString();
    const QStringList replicaFolders = QDir(replicas).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // The folder list is kept so the refusals below can be shown to create no replica.
    ASSERT_EQ(replicaFolders.size(), 1);

    // Past the rights of each connection, B refuses with its texts and writes nothing.
    const QJsonObject change{{"eventId", "event-1"},
                             {"originDeviceId", kDeviceB},
                             {"originSequence", 1},
                             {"itemId", "item-1"},
                             {"operationKind", "create"},
                             {"entityKind", "file"},
                             {"baseVersion", 0},
                             {"version", 1},
                             {"oldRelativePath", QJsonValue::Null},
                             {"relativePath", "pushed.txt"},
                             {"contentHash", QJsonValue::Null},
                             {"sizeBytes", 1},
                             {"sourceDeviceIds", QJsonArray{kDeviceB}},
                             {"createdAtMs", 1}};
    // throughSequence equals the number of changes, which is 1 in the one batch built here.
    const auto batchOf = [&](const QString& collection, const QJsonArray& changes) {
        return QJsonObject{{"protocolVersion", 1},
                           {"collectionId", collection},
                           {"fromDeviceId", kGuestDevice},
                           {"throughSequence", changes.size()},
                           {"changes", changes}};
    };
    // In order: view is missing on T, edit is missing on R, S is reached through R's session, the
    // collection lives in A's replica rather than in E, no folder exists for the new collection,
    // and the batch carries B's change.
    const QList<Refused> cases = {
        {"roots of a folder shared without view", "roots.list", {}, t, kPermissionForbidden},
        {"a sync root asked without edit",
         "SYNC_ROOT_RESOLVE",
         {{"rootId", r}, {"collectionId", "collection-r"}},
         std::nullopt,
         kPermissionForbidden},
        {"a listing of S on the session of R",
         "entries.list",
         {{"rootId", s},
          {"path", ""},
          {"recursive", false},
          {"search", QJsonValue::Null},
          {"includeLocation", false}},
         r,
         kFolderForbidden},
        {"a collection kept in another folder",
         "SYNC_ROOT_RESOLVE",
         {{"rootId", e}, {"collectionId", "collection-kept"}},
         std::nullopt,
         kFolderForbidden},
        {"a new collection pushed by another account",
         "SYNC_ROOT_RESOLVE",
         {{"rootId", e}, {"collectionId", "collection-new"}},
         std::nullopt,
         QStringLiteral("No local folder is registered for this sync collection.")},
        {"another device's change relayed by another account",
         "SYNC_BATCH_PUSH",
         {{"rootId", e}, {"syncBatch", batchOf("collection-new", QJsonArray{change})}},
         std::nullopt,
         QStringLiteral("The sync batch holds changes of another device.")},
    };
    expectRefused(*g, cases);
    // The replica folder list is the same as before the refusals: no replica was added.
    EXPECT_EQ(QDir(replicas).entryList(QDir::Dirs | QDir::NoDotAndDotDot), replicaFolders);
    // Nothing was written into E, though the guest holds edit and upload there.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("folders/E/pushed.txt")));

    // The server lets the guest reach neither the unshared folder nor the whole device.
    for (const QJsonValue& scope : {QJsonValue(s), QJsonValue(QJsonValue::Null)}) {
        const QJsonObject refused = g->command(
            {{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", scope}, {"timeoutMs", 10000}});
        EXPECT_FALSE(refused.value("ok").toBool()) << text(refused).toStdString();
    }
    // Requests from the guest at B: the six cases plus the earlier list and roots.list. The failed
    // connects add none.
    qsizetype fromGuest = 0;
    for (const LoggedFrame& request : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
        fromGuest += request.peerDeviceId == kGuestDevice ? 1 : 0;
    }
    EXPECT_EQ(fromGuest, cases.size() + 2);

    for (TestNode* node : {g.get(), a.get(), b.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(FileBrowsingAcrossDevices, AMutedDeviceTimesOutAfterTwoAttemptsWithAReconnectBetween) {
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    addRoot(*b, folder("R", {{"one.txt", "1"}}));
    // A first request succeeds, so a connection exists before B is muted.
    ASSERT_TRUE(rpc(*a, kDeviceB, "roots.list", {}).value("ok").toBool());
    // After mute, B still takes requests in but answers none, as the counts below show.
    ASSERT_TRUE(b->command({{"cmd", "mute"}}).value("muted").toBool());

    const QJsonObject silent = rpc(*a, kDeviceB, "roots.list", {});
    EXPECT_FALSE(silent.value("ok").toBool());
    // peer_timeout is reported only after both attempts have gone unanswered.
    EXPECT_EQ(errorCode(silent), QStringLiteral("peer_timeout"));

    // The answered request and two unanswered ones: the first on the same connection, the second on
    // a new one opened after the reconnect and the pause.
    const QList<LoggedFrame> requests = e2e::framesOf(framesOf("a"), "out", "rpc_request");
    ASSERT_EQ(requests.size(), 3);
    // The first unanswered request reuses the connection of the answered one; the retry goes out
    // on a new connection.
    EXPECT_EQ(requests[1].connectionId, requests[0].connectionId);
    EXPECT_NE(requests[2].connectionId, requests[1].connectionId);
    // At least 10,250 ms pass between the two unanswered requests: the time spent on the first
    // attempt plus the pause before the retry.
    EXPECT_GE(requests[2].atMs - requests[1].atMs, 10'000 + 250);
    // A sent two connection requests through the server: the first connection and the reconnect.
    EXPECT_EQ(sentBy(kDeviceA).filter("connection-request").size(), 2);
    // B took both in and answered only the first request.
    EXPECT_EQ(e2e::framesOf(framesOf("b"), "in", "rpc_request").size(), 3);
    EXPECT_EQ(e2e::framesOf(framesOf("b"), "out", "rpc_response").size(), 1);

    for (TestNode* node : {a.get(), b.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

}  // namespace
}  // namespace pelmar
