// Two peer services in one process, A asking and B answering over the real file provider and sync
// core, their data channels joined by a queue on the event loop that records every frame.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_media_pipeline.h"
#include "peer/p2p_data_channel_service.h"
#include "test_support/test_peer_files.h"
#include "api/pelmar_api_client.h"
#include "test_support/qt_application.h"
#include "test_support/sync_core_scan.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::finishTask;

// Answers image requests as the media pipeline would and records every call's arguments.
class ImagePipeline : public P2pMediaPipeline {
  public:
    // Every argument object passed to createImageVariant and probeVideo, in call order; the
    // forged-rights test reads the first entry to see exactly what the provider forwarded.
    QList<QJsonObject> calls;
    // Set it to any non-empty text to make image replies carry a version other than the requested
    // one, which the requester must refuse with image_response_mismatch.
    QString answeredVersion;  // empty: the version asked for

    // Hands the resolved file back unchanged, with no transcoding.
    QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file, QString) override {
        co_return file;
    }
    // Builds a reply that echoes request_id and file_id from the arguments, so it matches the
    // request, and takes file_version from the arguments or from answeredVersion. The bytes field
    // is always the Base64 of the same short marker at 64 by 48, which the image test expects back
    // decoded as the payload.
    QCoro::Task<QJsonObject> createImageVariant(QString, QJsonObject a) override {
        calls.append(a);
        co_return QJsonObject{
            {"request_id", a.value("request_id")},
            {"file_id", a.value("file_id")},
            {"file_version", answeredVersion.isEmpty() ? a.value("file_version") : answeredVersion},
            {"bytes", QString::fromLatin1(QByteArray("JPEGBYTES").toBase64())},
            {"width", 64},
            {"height", 48}};
    }
    // Records the arguments and answers with a fixed marker object; the reply A receives still
    // gains the provider's own fields, such as rangeTransport.
    QCoro::Task<QJsonObject> probeVideo(QJsonObject a) override {
        calls.append(a);
        co_return QJsonObject{{"probed", true}};
    }
    // These media calls only echo their arguments back.
    QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject a) override { co_return a; }
    QCoro::Task<QJsonObject> readVideoSegment(QJsonObject a) override { co_return a; }
    QCoro::Task<QJsonObject> probeDocument(QJsonObject a) override { co_return a; }
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject a) override { co_return a; }
    QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject a) override { co_return a; }
    QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject a) override { co_return a; }
    // Nothing to release here.
    void closeMediaSession(const QString&) override {}
};

// The text the error carries as p2pErrorText renders it, compared against exact refusal texts.
std::string messageOf(const std::exception_ptr& error) {
    return p2pErrorText(error).toStdString();
}

// Rethrows to read a P2pException's code; any other standard exception comes back as "other: "
// plus its what() text, so an unexpected failure shows its message in the assertion output.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// One sync core with a registered, scanned root of three small files. B serves it through
// DesktopP2pFileProvider, while A has no provider and only asks. Every frame between them passes
// through deliver.
class P2pFileProtocolTest : public ::testing::Test {
  protected:
    // The root is registered and scanned to the end before the provider and both peers exist, so
    // the first listing already sees the three files.
    void SetUp() override {
        ASSERT_TRUE(support.isValid() && elsewhere.isValid());
        // The sync core keeps its own data in the support folder; the folder of its helper
        // programs comes from an environment variable.
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        // The shared folder lives in a separate temporary directory, and its folder name R is the
        // root name the listing test expects.
        rootFolder = elsewhere.filePath("R");
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        // Each file holds "content of " followed by its own name, e.g. one.txt holds "content of
        // one.txt".
        for (const char* name : {"one.txt", "two.jpg", "three.md"}) {
            write(QString::fromLatin1(name), "content of " + QByteArray(name));
        }
        root = bridge->registerRoot(rootFolder).id;
        scan();
        media = std::make_shared<ImagePipeline>();
        // B's provider: device windows-b, a backup folder lookup that returns none, a backup
        // refresh that does nothing, and the recording image pipeline.
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-b", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
        api = std::make_unique<PelmarApiClient>(QUrl("http://127.0.0.1:9/pelmar"), 5000ms);
        // A passes a null provider and so serves nothing; B answers through the provider.
        a = std::make_unique<testing::TestPeerFiles>(*api, "windows-a", nullptr);
        b = std::make_unique<testing::TestPeerFiles>(*api, "windows-b", provider.get());
        // Starts as a same-account connection with no folder scope and with view, download and
        // edit rights.
        link(/*sameAccount=*/true, std::nullopt);
        // Every operation waits 5 s for its reply; the silent-peer tests shorten or lengthen this.
        a->requests()->useRpcResponseTimeout([](const QString&, bool) { return 5s; });
        // Each connection A asks for records "device/wake" and gets the current toB; the reconnect
        // callback only records the device id, so tests can count reconnections.
        a->requests()->useSessionSource(LinkSessionSource{
            [this](QString deviceId, std::optional<QString>, QString wake, QString,
                   bool) -> QCoro::Task<LinkSessionPointer> {
                connects.append(deviceId + "/" + wake);
                LinkSessionPointer session = toB;  // a copy: the fixture keeps its end
                co_return session;
            },
            [this](QString deviceId, std::optional<QString>) -> QCoro::Task<> {
                reconnects.append(deviceId);
                co_return;
            }});
    }

    // One connection between A and B; B's end carries the rights that B granted A.
    void link(bool sameAccount, std::optional<QString> scope) {
        // Both ends are replaced, so a test that calls link again gets fresh sessions with new
        // rights; the session source reads toB at each connect and so hands out the new end.
        toB = std::make_shared<LinkSession>();
        atB = std::make_shared<LinkSession>();
        // Both ends share one connection id and always report active, open and nothing buffered,
        // so senders never wait for the channel.
        for (const auto& end : {toB, atB}) {
            end->connectionId = "connection-1";
            end->isActive = [] { return true; };
            end->isChannelOpen = [] { return true; };
            end->bufferedAmount = [] { return qint64(0); };
        }
        toB->peerDeviceId = "windows-b";
        atB->peerDeviceId = "windows-a";
        // Only B's end carries rights: B checks the session a request arrived on, and requests
        // from A arrive on atB.
        atB->sameAccount = sameAccount;
        atB->scope = scope;
        atB->canView = atB->canDownload = atB->canEdit = true;
        // A's frames are logged in framesToB and handled by B on atB; B's replies are logged in
        // framesToA and handled by A on toB.
        toB->sendText = [this](const QByteArray& text) { deliver(text, framesToB, b.get(), atB); };
        atB->sendText = [this](const QByteArray& text) { deliver(text, framesToA, a.get(), toB); };
    }

    // Every frame is logged even when muted, so the silent-peer test can count attempts that are
    // never answered.
    void deliver(const QByteArray& text, QList<QJsonObject>& log, testing::TestPeerFiles* to,
                 std::shared_ptr<LinkSession> session) {
        const QJsonObject frame = QJsonDocument::fromJson(text).object();
        log.append(frame);
        if (muted) {
            return;
        }
        // The zero-delay timer, bound to the receiver's requests object, runs the handler on a
        // later event-loop pass rather than inside the sender's sendText.
        QTimer::singleShot(0, to->requests(), [to, session, frame] { to->handle(session, frame); });
    }

    // Writes under the root folder; QFile closes on scope exit, and the ASSERT only ends this
    // helper, not the calling test.
    void write(const QString& relative, const QByteArray& bytes) {
        QFile file(rootFolder + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Runs the sync core's scan of the root until it reports completed.
    void scan() { ASSERT_EQ(testing::scanToTheEnd(*bridge, root), "completed"); }
    QStringList typesToA() const {
        QStringList types;
        for (const QJsonObject& frame : framesToA) {
            types.append(frame.value("type").toString());
        }
        return types;
    }
    // Sends one raw operation from A to B and returns its error; the EXPECT marks the test failed
    // when the request unexpectedly succeeded.
    std::exception_ptr failureOf(const QString& operation, const QJsonObject& arguments) {
        const auto outcome = finishTask(a->requests()->request("windows-b", operation, arguments));
        EXPECT_TRUE(outcome.error) << operation.toStdString();
        return outcome.error;
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    std::shared_ptr<ImagePipeline> media;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<testing::TestPeerFiles> a;
    std::unique_ptr<testing::TestPeerFiles> b;
    std::shared_ptr<LinkSession> toB;
    std::shared_ptr<LinkSession> atB;
    QList<QJsonObject> framesToB;
    QList<QJsonObject> framesToA;
    QStringList connects;
    QStringList reconnects;
    bool muted = false;
};

// Checks the decoded roots and the raw frames: an rpc_request for roots.list with empty arguments,
// answered by a reply carrying the same id.
TEST_F(P2pFileProtocolTest, RootsAndEntriesTravelAsRequestsAndReplies) {
    const QList<RemoteRoot> roots = finishTask(a->requests()->listRoots("windows-b")).get();
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots[0].id, root);
    EXPECT_EQ(roots[0].name, "R");
    EXPECT_EQ(roots[0].fileCount, 3);
    EXPECT_GT(roots[0].totalSize, 0);
    EXPECT_EQ(framesToB[0].value("type").toString(), "rpc_request");
    EXPECT_EQ(framesToB[0].value("operation").toString(), "roots.list");
    EXPECT_EQ(framesToB[0].value("arguments").toObject(), QJsonObject());
    EXPECT_EQ(framesToA[0].value("id"), framesToB[0].value("id"));
    EXPECT_EQ(framesToA[0].value("result").toObject().value("roots").toArray().size(), 1);

    // The wire arguments show every field of an entries listing, with search as null and
    // includeLocation as false when they are not set.
    const QList<RemoteEntry> entries = finishTask(a->requests()->listEntries("", "windows-b", false, root)).get();
    EXPECT_EQ(entries.size(), 3);
    EXPECT_EQ(framesToB[1].value("arguments").toObject(), (QJsonObject{{"rootId", root},
                                                                       {"path", ""},
                                                                       {"recursive", false},
                                                                       {"search", QJsonValue::Null},
                                                                       {"includeLocation", false}}));
    // Each request asked the session source once, both with the browse wake.
    EXPECT_EQ(connects, (QStringList{"windows-b/browse", "windows-b/browse"}));
    // Both replies cleared their pending entries.
    EXPECT_EQ(a->requests()->pendingRpcCount(), 0);
}

// Four hundred long file names make the recursive listing too large for one reply frame.
TEST_F(P2pFileProtocolTest, ALongListingArrivesInChunksAndJoinsToTheSameListing) {
    ASSERT_TRUE(QDir().mkpath(rootFolder + "/deep"));
    for (int i = 0; i < 400; ++i) {
        write(QStringLiteral("deep/a-file-with-a-rather-long-name-number-%1.txt").arg(i), "x");
    }
    const QList<RemoteEntry> listed = finishTask(a->requests()->listEntries("", "windows-b", true, root)).get();
    const QList<RemoteEntry> direct = bridge->listRemoteEntries(root, "", true, std::nullopt);
    // The joined chunks must decode to exactly what the sync core lists directly.
    EXPECT_EQ(listed, direct);
    ASSERT_GT(framesToA.size(), 3);
    // Every reply frame is a chunk, none a plain rpc_response, and each names the same total: the
    // number of chunks.
    for (const QJsonObject& chunk : framesToA) {
        EXPECT_EQ(chunk.value("type").toString(), "rpc_response_chunk");
        EXPECT_EQ(chunk.value("total").toInt(), framesToA.size());
    }
    // The first chunk carries 24,576 decoded bytes of the reply.
    EXPECT_EQ(QByteArray::fromBase64(framesToA[0].value("data").toString().toLatin1()).size(), 24'576);
}

TEST_F(P2pFileProtocolTest, RefusalsReachTheRequesterAsRemoteErrorsWithTheirExactTexts) {
    // Granting the rename right does not help: files.copy is refused by the provider's operation
    // allowlist, and A gets code remote_error with B's text.
    atB->canRename = true;
    auto error = failureOf("files.copy", {{"rootId", root}});
    EXPECT_EQ(codeOf(error), "remote_error");
    EXPECT_EQ(messageOf(error), "This P2P operation is not in the provider allowlist.");
    // entries.rename is refused with its own exact text despite canRename.
    EXPECT_EQ(messageOf(failureOf("entries.rename", {{"rootId", root}})), "지원하지 않는 P2P 요청입니다.");

    // A disabled root answers as not found; it is enabled again before the next cases.
    bridge->setRootEnabled(root, false);
    EXPECT_EQ(messageOf(failureOf("entries.list", {{"rootId", root}, {"path", ""}})),
              "The folder was not found.");
    bridge->setRootEnabled(root, true);

    // Another account limited to scope "R": both a root id outside it and a request that names no
    // root get the outside-the-connection text.
    link(false, QStringLiteral("R"));
    EXPECT_EQ(messageOf(failureOf("entries.list", {{"rootId", "S"}, {"path", ""}})),
              "The requested folder is outside this authorized connection.");
    EXPECT_EQ(messageOf(failureOf("DOCUMENT_CONVERSION_STATUS", {{"job_id", "j1"}})),
              "The requested folder is outside this authorized connection.");

    // Without the view right even roots.list is refused.
    atB->canView = false;
    EXPECT_EQ(messageOf(failureOf("roots.list", {})),
              "This connection does not have permission for the requested operation.");
    // Refused requests are answered once each and never repeated.
    EXPECT_EQ(framesToB.size(), framesToA.size());
    EXPECT_TRUE(reconnects.isEmpty());
}

TEST_F(P2pFileProtocolTest, RightsThePeerSendsItselfNeverReachTheProvider) {
    // Another account scoped to this root, so the authorized root B sets is this root id.
    link(false, root);
    // Private underscore fields and a right that A claims for itself.
    const QJsonObject forged{{"root_id", root},
                             {"file_id", "two.jpg"},
                             {"session_id", "v1"},
                             {"_peer_device_id", "windows-b"},
                             {"_allow_managed_replica", true},
                             {"_authorized_root_id", QJsonValue::Null},
                             {"_anything", 1},
                             {"can_delete", true}};
    // The provider adds rangeTransport chunked_v1 to the video probe reply.
    const QJsonObject reply = finishTask(a->requests()->request("windows-b", "VIDEO_PROBE_REQUEST", forged)).get();
    EXPECT_EQ(reply.value("rangeTransport").toString(), "chunked_v1");
    ASSERT_EQ(media->calls.size(), 1);
    const QJsonObject seen = media->calls[0];
    // B replaced the peer id with the session's peer, set the replica flag to false, set the
    // authorized root from the scope and dropped the other unknown fields.
    EXPECT_EQ(seen.value("_peer_device_id").toString(), "windows-a");
    EXPECT_FALSE(seen.value("_allow_managed_replica").toBool());
    EXPECT_EQ(seen.value("_authorized_root_id").toString(), root);
    EXPECT_FALSE(seen.contains("_anything"));
    EXPECT_FALSE(seen.contains("can_delete"));
    // The probe's session_id is now recorded among the media sessions open on B's end.
    EXPECT_TRUE(atB->openMediaSessions->contains("v1"));

    // A forged sender cannot make another account's push create a replica.
    const auto pushed = finishTask(
        a->requests()->request("windows-b", "SYNC_ROOT_RESOLVE",
                    {{"rootId", root}, {"collectionId", "fresh"}, {"_allow_managed_replica", true}}));
    // Even with the forged flag the collection is unknown on B, so resolving fails and no managed
    // replica folder is created.
    EXPECT_EQ(messageOf(pushed.error), "No local folder is registered for this sync collection.");
    EXPECT_FALSE(QDir(support.filePath("managed_replicas")).exists());
}

// Same account: B makes a replica root for A's collection and returns its id, which A then
// remembers.
TEST_F(P2pFileProtocolTest, PushedSyncRootsAreRememberedAndNotResolvedAgain) {
    SyncBatchInfo batch;
    batch.protocolVersion = 1;
    batch.collectionId = "collection-of-a";
    batch.fromDeviceId = "windows-a";
    batch.throughSequence = 12;
    // The push answers with the batch's throughSequence, 12.
    EXPECT_EQ(finishTask(a->requests()->pushSyncBatch(batch, "windows-b", "root-at-a")).get(), 12);
    const QString replica = framesToA.last().value("result").toObject().value("remoteRootId").toString();
    EXPECT_FALSE(replica.isEmpty());
    const int sent = static_cast<int>(framesToB.size());
    // Asking again for the same collection and root is answered from A's memory without a frame.
    EXPECT_EQ(finishTask(a->requests()->remoteSyncRoot("collection-of-a", "root-at-a", "windows-b")).get(), replica);
    EXPECT_EQ(framesToB.size(), sent);
    // A different root id of A does ask B again with SYNC_ROOT_RESOLVE, and B answers with the
    // same replica.
    EXPECT_EQ(finishTask(a->requests()->remoteSyncRoot("collection-of-a", "other-root", "windows-b")).get(), replica);
    EXPECT_EQ(framesToB.last().value("operation").toString(), "SYNC_ROOT_RESOLVE");
}

TEST_F(P2pFileProtocolTest, RequestsStayWithinOneChannelMessage) {
    // A backlog of changes with long names: the first ones that fit one request frame go.
    SyncBatchInfo batch;
    batch.protocolVersion = 1;
    batch.collectionId = "collection-of-a";
    batch.fromDeviceId = "windows-a";
    for (int i = 0; i < 256; ++i) {
        SyncChangeInfo change;
        change.eventId = QStringLiteral("event-%1").arg(i);
        change.originDeviceId = "windows-a";
        change.originSequence = i + 1;
        // Item ids share one UUID-shaped prefix and end in the index padded to twelve digits, e.g.
        // index 7 ends in 000000000007.
        change.itemId = QStringLiteral("11111111-1111-4111-8111-%1").arg(i, 12, 10, QLatin1Char('0'));
        change.operationKind = "create";
        change.entityKind = "directory";
        change.version = 1;
        // Non-ASCII letters take more bytes on the wire than characters in the text.
        change.relativePath = QStringLiteral("folder %1 ").arg(i) + QString(150 + i % 7, QChar(0x00e9));
        change.sourceDeviceIds = {"windows-a"};
        change.createdAtMs = 1'700'000'000'000 + i;
        batch.changes.append(change);
    }
    batch.throughSequence = 256;
    // The count of leading changes whose SYNC_BATCH_PUSH frame stays within the limit; the asserts
    // require a real cut, neither nothing nor everything.
    const qsizetype fitting = a->requests()->syncBatchChangesThatFit(batch, "root-at-a");
    ASSERT_GT(fitting, 0);
    ASSERT_LT(fitting, batch.changes.size());
    // Rebuilds the frame A would send for the first n changes with throughSequence n. The size
    // checks show it fits with fitting and overflows with one more, so fitting is the largest
    // count.
    const auto frameOf = [&](qsizetype changes) {
        SyncBatchInfo part = batch;
        part.changes.resize(changes);
        part.throughSequence = changes;
        return RemoteFileProtocol::rpcRequestFrame(
            newRequestId(), "SYNC_BATCH_PUSH",
            {{"rootId", "root-at-a"}, {"syncBatch", part.toJson().toJsonValue()}});
    };
    EXPECT_LE(frameOf(fitting).size(), p2p_frames::kRequestFrameLimit);
    EXPECT_GT(frameOf(fitting + 1).size(), p2p_frames::kRequestFrameLimit);
    // A batch that fits is whole; an empty one is nothing to cut.
    SyncBatchInfo small = batch;
    small.changes.resize(3);
    EXPECT_EQ(a->requests()->syncBatchChangesThatFit(small, "root-at-a"), 3);
    small.changes.clear();
    EXPECT_EQ(a->requests()->syncBatchChangesThatFit(small, "root-at-a"), 0);

    // The part that fits goes as one frame of that size and the peer applies it.
    SyncBatchInfo part = batch;
    part.changes.resize(fitting);
    part.throughSequence = fitting;
    const qsizetype before = framesToB.size();
    // throughSequence is fitting, so the push answers fitting, and exactly one request frame went
    // out.
    EXPECT_EQ(finishTask(a->requests()->pushSyncBatch(part, "windows-b", "root-at-a")).get(), fitting);
    ASSERT_EQ(framesToB.size(), before + 1);
    EXPECT_EQ(framesToB.last()
                  .value("arguments")
                  .toObject()
                  .value("syncBatch")
                  .toObject()
                  .value("changes")
                  .toArray()
                  .size(),
              fitting);
    // Each change was taken by the peer's sync core, one way or another.
    const QJsonObject applied = framesToA.last().value("result").toObject();
    // B's sync core counts each change once, as applied, duplicate or conflict.
    EXPECT_EQ(applied.value("applied").toInteger() + applied.value("duplicates").toInteger() +
                  applied.value("conflicts").toInteger(),
              fitting);

    // A request larger than the channel takes in one message is refused before it goes out, without
    // a retry or a reconnection, and the session serves the next request.
    const QJsonObject huge{{"rootId", root}, {"path", QString(70'000, u'x')}, {"recursive", false}};
    const auto refused = finishTask(a->requests()->request("windows-b", "entries.list", huge));
    ASSERT_TRUE(refused.error);
    // Refused by A before sending: no new frame, no reconnect, nothing pending.
    EXPECT_EQ(codeOf(refused.error), "request_too_large");
    EXPECT_EQ(messageOf(refused.error),
              "The request is larger than the other device can take in one message.");
    EXPECT_EQ(framesToB.size(), before + 1);
    EXPECT_TRUE(reconnects.isEmpty());
    EXPECT_EQ(a->requests()->pendingRpcCount(), 0);
    // The same session still answers; after the push B lists two roots.
    EXPECT_EQ(finishTask(a->requests()->listRoots("windows-b")).get().size(), 2);
}

TEST_F(P2pFileProtocolTest, ImageRepliesMustMatchTheRequestAndTheVersion) {
    // The entry's version is the sync core's hash of the file.
    RemoteEntry photo;
    photo.relativePath = "two.jpg";
    photo.name = "two.jpg";
    photo.hash = bridge->resolveRemoteFile(root, "two.jpg").hash;
    photo.mimeType = "image/jpeg";
    const RemoteImagePayload image =
        finishTask(a->requests()->requestImage(photo, "windows-b", 80, 48, 64, root, RemoteImageRequestType::thumbnail))
            .get();
    // The payload is the marker bytes decoded, 64 wide and 48 high, with a last field of 0; the
    // image request used the preview wake.
    EXPECT_EQ(image, (RemoteImagePayload{"JPEGBYTES", 64, 48, 0}));
    EXPECT_EQ(connects.last(), "windows-b/preview");

    // Now the reply's file_version differs from the entry's hash, so A refuses it.
    media->answeredVersion = "another-version";
    auto mismatch =
        finishTask(a->requests()->requestImage(photo, "windows-b", 80, 48, 64, root, RemoteImageRequestType::preview));
    EXPECT_EQ(codeOf(mismatch.error), "image_response_mismatch");

    // Without a hash both calls fail in A before anything is sent, so the frame count stays
    // unchanged.
    RemoteEntry unversioned = photo;
    unversioned.hash.reset();
    const int sent = static_cast<int>(framesToB.size());
    EXPECT_EQ(codeOf(finishTask(a->requests()->requestImage(unversioned, "windows-b", 80, 48, 64, root,
                                                RemoteImageRequestType::thumbnail))
                         .error),
              "invalid_image_entry");
    EXPECT_EQ(codeOf(finishTask(a->requests()->validateImageOriginal(unversioned, "windows-b", root)).error),
              "missing_file_version");
    EXPECT_EQ(framesToB.size(), sent);
    // With the hash, validateImageOriginal succeeds.
    EXPECT_FALSE(finishTask(a->requests()->validateImageOriginal(photo, "windows-b", root)).error);
}

TEST_F(P2pFileProtocolTest, ASilentPeerTimesOutAfterTwoAttemptsWithAReconnectBetween) {
    // Frames are logged but never delivered, so no reply arrives.
    muted = true;
    a->requests()->useRpcResponseTimeout([](const QString&, bool) { return 200ms; });
    // The request goes out twice with new ids and one reconnect between, then fails with
    // peer_timeout and its exact text.
    const auto outcome = finishTask(a->requests()->listRoots("windows-b"));
    EXPECT_EQ(codeOf(outcome.error), "peer_timeout");
    EXPECT_EQ(messageOf(outcome.error), "원격 기기가 응답하지 않습니다.");
    EXPECT_EQ(framesToB.size(), 2);
    EXPECT_NE(framesToB[0].value("id"), framesToB[1].value("id"));
    EXPECT_EQ(reconnects, QStringList{"windows-b"});
    EXPECT_EQ(a->requests()->pendingRpcCount(), 0);

    // A reply that arrives after its request gave up changes nothing.
    a->requests()->completeRpcResponse(
        {{"type", "rpc_response"}, {"id", framesToB[0].value("id")}, {"result", QJsonObject()}});
    // A late reply with the first attempt's id finds no pending request, and nothing changes.
    EXPECT_EQ(a->requests()->pendingRpcCount(), 0);
}

TEST_F(P2pFileProtocolTest, ARequestWithoutATextIdIsNotAnsweredAndAnEndedSessionGetsNoReply) {
    // A numeric id gets no reply frame.
    finishTask(b->handle(
        atB,
        {{"type", "rpc_request"}, {"id", 5}, {"operation", "roots.list"}, {"arguments", QJsonObject()}}));
    EXPECT_TRUE(framesToA.isEmpty());

    // An inactive session gets no reply even for a valid text id.
    atB->isActive = [] { return false; };
    finishTask(b->handle(
        atB,
        {{"type", "rpc_request"}, {"id", "x"}, {"operation", "roots.list"}, {"arguments", QJsonObject()}}));
    EXPECT_TRUE(framesToA.isEmpty());
}

TEST_F(P2pFileProtocolTest, AnInvalidatedConnectionFailsItsPendingRequests) {
    muted = true;
    // A long timeout, so that only endConnection ends the request.
    a->requests()->useRpcResponseTimeout([](const QString&, bool) { return 30s; });
    auto task = a->requests()->request("windows-b", "TEXT_PROBE_REQUEST", {{"root_id", root}}, false);
    // After 20 ms the connection is ended with share_access_revoked, which fails the pending
    // request with that code.
    QTimer::singleShot(20ms, a->requests(), [this] {
        a->endConnection("connection-1",
                                     P2pException("share_access_revoked", "Access was revoked."));
    });
    const auto outcome = finishTask(std::move(task));
    EXPECT_EQ(codeOf(outcome.error), "share_access_revoked");
    EXPECT_EQ(framesToB.size(), 1) << "a revoked share is not retried";
}

}  // namespace
}  // namespace pelmar
