/*
 * Tests the desktop file provider against a real sync core over temporary folders, with a media
 * pipeline that only records. Each test sends an operation name and JSON arguments through
 * handleRequest and runs the returned task to its end with finishTask. It then checks either the
 * reply object or the thrown error's code and user-facing text. The tests cover root and entry
 * listing, refused operations, batch pushes and root resolution into managed replicas, the
 * per-device replica budget and scope checks. They also cover routing of media rows, audio and
 * text sessions, ID3 tag reading and duplicate fingerprint manifests.
 */
#include "files/desktop_p2p_file_provider.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include "files/p2p_media_pipeline.h"
#include "peer/p2p_errors.h"
#include "test_support/qt_application.h"
#include "test_support/sync_core_scan.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using testing::finishTask;

// The media pipeline as the provider sees it: every call is recorded and answered with its name.
class RecordingMediaPipeline : public P2pMediaPipeline {
  public:
    // One recorded call: the method name and the exact JSON it was given, so tests can compare
    // forwarded arguments whole.
    struct Call {
        QString method;
        QJsonObject arguments;
    };
    // Calls in the order the provider made them; tests clear this before each check that counts
    // calls.
    QList<Call> calls;
    // Session ids passed to closeMediaSession, kept apart from `calls` because closing returns
    // nothing.
    QStringList closed;

    // Answers with the source path plus ".m4a", size 1234 and the unchanged hash, so a test can
    // tell a served copy from the original by path and size alone.
    QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file, QString sessionId) override {
        calls.append({"transcodeAudio", {{"path", file.path}, {"session_id", sessionId}}});
        co_return SyncCoreResolvedFile{file.path + ".m4a", 1234, file.hash};
    }
    // The operation is folded into the recorded name so the thumbnail and preview rows record
    // different methods.
    QCoro::Task<QJsonObject> createImageVariant(QString operation, QJsonObject arguments) override {
        co_return record("createImageVariant:" + operation, arguments);
    }
    QCoro::Task<QJsonObject> probeVideo(QJsonObject a) override { co_return record("probeVideo", a); }
    QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject a) override {
        co_return record("startVideoTranscode", a);
    }
    QCoro::Task<QJsonObject> readVideoSegment(QJsonObject a) override {
        co_return record("readVideoSegment", a);
    }
    QCoro::Task<QJsonObject> probeDocument(QJsonObject a) override { co_return record("probeDocument", a); }
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject a) override {
        co_return record("startDocumentConversion", a);
    }
    QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject a) override {
        co_return record("documentConversionStatus", a);
    }
    QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject a) override {
        co_return record("cancelDocumentConversion", a);
    }
    void closeMediaSession(const QString& sessionId) override { closed.append(sessionId); }

  private:
    // Every recorded answer is {"answeredBy": method}, so a reply proves which pipeline method the
    // provider reached.
    QJsonObject record(const QString& method, const QJsonObject& arguments) {
        calls.append({method, arguments});
        return {{"answeredBy", method}};
    }
};

// Rethrows to sort the error by type: P2P and sync-core errors give their code, any other
// std::exception gives "other: " plus its text, which is how a test spots an error that belongs to
// neither protocol.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code().toStdString();
    } catch (const SyncCoreException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The user-facing text the provider would show for the same error.
std::string messageOf(const std::exception_ptr& error) {
    return p2pErrorText(error).toStdString();
}

// The real sync core over a fresh index, with root "R" of three files and this device "windows-pc".
class DesktopP2pFileProviderTest : public ::testing::Test {
  protected:
    // Each test gets a fresh index in `support` and a root folder in `elsewhere`; the sync core's
    // binaries come from the PELMAR_BIN_DIR environment variable.
    void SetUp() override {
        // An ASSERT here stops the test before any request is made.
        ASSERT_TRUE(support.isValid() && elsewhere.isValid());
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = elsewhere.filePath("R");
        // mkpath creates both "R" and "R/sub" in one call.
        ASSERT_TRUE(QDir().mkpath(rootFolder + "/sub"));
        write("a.txt", "alpha");
        // These bytes are 16 long, the size the audio tests expect for b.mp3 served as it is.
        write("b.mp3", "not really audio");
        write("sub/c.wma", "wma bytes");
        // Registering makes "R" the only root until a test adds one; its id is what most requests
        // name.
        root = bridge->registerRoot(rootFolder).id;
        media = std::make_shared<RecordingMediaPipeline>();
        // The provider runs as device "windows-pc"; the two callbacks give no value and do
        // nothing.
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-pc", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
    }

    // Writes bytes under the root folder; QFile closes the file when it leaves scope.
    void write(const QString& relative, const QByteArray& bytes) {
        QFile file(rootFolder + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Runs the provider's request task to completion; the outcome holds either the reply or the
    // thrown error.
    testing::TaskOutcome<QJsonObject> request(const QString& operation, QJsonObject arguments) {
        return finishTask(provider->handleRequest(operation, arguments));
    }

    // The hash the sync core resolves for a file, used as its current "file_version".
    QString hashOf(const QString& relative) { return bridge->resolveRemoteFile(root, relative).hash; }

    // The keys the receiver adds for a device of the same account on a whole-device connection.
    static QJsonObject sameAccount(QJsonObject arguments, const QString& peer = "windows-peer") {
        // Null scope means the connection is not limited to one root, as the roots.list test
        // shows.
        arguments.insert("_peer_device_id", peer);
        arguments.insert("_allow_managed_replica", true);
        arguments.insert("_authorized_root_id", QJsonValue::Null);
        arguments.insert("can_edit", true);
        return arguments;
    }
    // Same keys as `sameAccount`, but managed replicas are not allowed and the scope is the given
    // root id.
    static QJsonObject otherAccount(QJsonObject arguments, const QJsonValue& scope,
                                    const QString& peer = "windows-guest") {
        arguments.insert("_peer_device_id", peer);
        arguments.insert("_allow_managed_replica", false);
        arguments.insert("_authorized_root_id", scope);
        arguments.insert("can_edit", true);
        return arguments;
    }
    // "throughSequence" is 7 so tests can check that "acceptedThroughSequence" echoes it; the
    // changes are empty unless given.
    static QJsonObject batch(const QString& collection, const QString& from, QJsonArray changes = {}) {
        return {{"protocolVersion", 1},
                {"collectionId", collection},
                {"fromDeviceId", from},
                {"throughSequence", 7},
                {"changes", changes}};
    }
    // One directory creation at "pushed"; the origin device also names the event and is the only
    // source, so it alone decides whose change this is.
    static QJsonObject change(const QString& origin) {
        return {{"eventId", "e-" + origin},
                {"originDeviceId", origin},
                {"originSequence", 1},
                {"itemId", "11111111-1111-4111-8111-111111111111"},
                {"operationKind", "create"},
                {"entityKind", "directory"},
                {"baseVersion", 0},
                {"version", 1},
                {"oldRelativePath", QJsonValue::Null},
                {"relativePath", "pushed"},
                {"contentHash", QJsonValue::Null},
                {"sizeBytes", 0},
                {"sourceDeviceIds", QJsonArray{origin}},
                {"createdAtMs", qint64(1'700'000'000'000)}};
    }
    // The names of the folders made under the support directory's "managed_replicas".
    QStringList replicaFolders() const {
        return QDir(support.filePath("managed_replicas")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    std::shared_ptr<RecordingMediaPipeline> media;
    std::unique_ptr<DesktopP2pFileProvider> provider;
};

TEST_F(DesktopP2pFileProviderTest, RootsListShowsEnabledRootsWithinTheConnectionsScope) {
    const QString otherFolder = elsewhere.filePath("Photos");
    ASSERT_TRUE(QDir().mkpath(otherFolder));
    const QString other = bridge->registerRoot(otherFolder).id;

    // Lists the root ids roots.list returns for a scope, in the order they come back.
    auto ids = [&](const QJsonValue& scope) {
        QStringList out;
        const auto outcome = request("roots.list", {{"_authorized_root_id", scope}});
        for (const QJsonValue& item : outcome.get().value("roots").toArray()) {
            out.append(item.toObject().value("id").toString());
        }
        return out;
    };
    // A null scope shows both roots in registration order; a scope naming one root shows only that
    // one.
    EXPECT_EQ(ids(QJsonValue::Null), (QStringList{root, other}));
    EXPECT_EQ(ids(other), QStringList{other});

    // With no scope key at all the first root is listed; QJsonObject keys come back sorted, hence
    // the alphabetical list.
    const QJsonObject form = request("roots.list", {}).get().value("roots").toArray().first().toObject();
    EXPECT_EQ(form.keys(), (QStringList{"fileCount", "id", "name", "totalSize"}));
    EXPECT_EQ(form.value("name").toString(), "R");

    // A disabled root disappears even when the connection's scope names it.
    bridge->setRootEnabled(other, false);
    EXPECT_EQ(ids(QJsonValue::Null), QStringList{root});
    EXPECT_TRUE(ids(other).isEmpty());
}

TEST_F(DesktopP2pFileProviderTest, TheSessionsFactoryBuildsAProviderOverItsSyncCore) {
    // `factory` returns the function the session controller calls; the dynamic_cast proves it
    // builds this provider over the given core.
    const auto made = DesktopP2pFileProvider::factory(media)(FileProviderArguments{
        bridge, "windows-pc", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }});
    auto* built = dynamic_cast<DesktopP2pFileProvider*>(made.get());
    ASSERT_NE(built, nullptr);
    const auto roots = finishTask(built->handleRequest("roots.list", {}));
    EXPECT_EQ(roots.get().value("roots").toArray().first().toObject().value("id").toString(), root);
}

TEST_F(DesktopP2pFileProviderTest, EntriesListGivesThirteenKeyEntriesAndRefusesAMissingOrDisabledRoot) {
    // Top level, not recursive: a.txt, b.mp3 and the folder sub, so 3 entries.
    const auto top = request("entries.list", {{"rootId", root},
                                              {"path", ""},
                                              {"recursive", false},
                                              {"search", QJsonValue::Null},
                                              {"includeLocation", false}});
    const QJsonArray entries = top.get().value("entries").toArray();
    ASSERT_EQ(entries.size(), 3);
    for (const QJsonValue& entry : entries) {
        EXPECT_EQ(entry.toObject().size(), 13);
    }
    // Recursive adds sub/c.wma, so 4; the path key may be left out.
    const auto recursive = request("entries.list", {{"rootId", root}, {"recursive", true}});
    EXPECT_EQ(recursive.get().value("entries").toArray().size(), 4);

    // A disabled root and an unknown id are refused with the same code and text.
    bridge->setRootEnabled(root, false);
    for (const QString& rootId : {root, QStringLiteral("no-such-root")}) {
        const auto refused = request("entries.list", {{"rootId", rootId}, {"path", ""}});
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(codeOf(refused.error), "root_not_found");
        EXPECT_EQ(messageOf(refused.error), "The folder was not found.");
    }
    // Without "rootId" the error is neither a P2P nor a sync-core error, so codeOf starts with
    // "other: "; rfind(..., 0) == 0 tests that prefix.
    EXPECT_EQ(codeOf(request("entries.list", {{"path", ""}}).error).rfind("other: ", 0), 0u)
        << "a missing root id is a type error";
}

TEST_F(DesktopP2pFileProviderTest, OperationsThisPcDoesNotServeAreRefused) {
    // Rename, delete and move of files or folders are all refused, with the same code as an
    // unknown operation.
    for (const QString operation : {"entries.rename", "entries.delete", "entries.move", "folders.rename",
                                    "folders.delete", "folders.move", "something.else"}) {
        const auto outcome = request(operation, {{"rootId", root}});
        ASSERT_TRUE(outcome.error) << operation.toStdString();
        EXPECT_EQ(codeOf(outcome.error), "unsupported_operation");
        EXPECT_EQ(messageOf(outcome.error), "지원하지 않는 P2P 요청입니다.");
    }
}

TEST_F(DesktopP2pFileProviderTest, SameAccountPushesOfANewCollectionShareOneManagedReplica) {
    const QString collection = "collection-of-the-peer";
    // Both tasks are created before either is finished, and both must end on the same replica.
    auto first = provider->handleRequest(
        "SYNC_BATCH_PUSH",
        sameAccount({{"rootId", "peer-root"}, {"syncBatch", batch(collection, "windows-peer")}}));
    auto second = provider->handleRequest(
        "SYNC_ROOT_RESOLVE", sameAccount({{"rootId", "peer-root"}, {"collectionId", collection}}));
    const auto pushed = finishTask(std::move(first));
    const auto resolved = finishTask(std::move(second));
    const QJsonObject reply = pushed.get();
    const QString replica = reply.value("remoteRootId").toString();
    EXPECT_EQ(resolved.get().value("remoteRootId").toString(), replica);
    // The push accepts up to the batch's sequence 7 and reports what it applied and which contents
    // it wants.
    EXPECT_EQ(reply.value("acceptedThroughSequence").toInteger(), 7);
    EXPECT_TRUE(reply.contains("applied") && reply.contains("contentRequests"));

    // The replica folder is named by the first 24 hex digits of the SHA-256 of the collection id.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(collection.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
    EXPECT_EQ(replicaFolders(), QStringList{digest});
    EXPECT_EQ(bridge->getDeviceSyncStatus(replica).collectionId, collection);
    // Two roots: "R" and the one replica.
    EXPECT_EQ(bridge->listRoots().size(), 2);

    // A later push finds the replica as an ordinary root.
    const auto again =
        request("SYNC_BATCH_PUSH",
                sameAccount({{"rootId", "peer-root"}, {"syncBatch", batch(collection, "windows-peer")}}));
    // The second push reuses the replica, so the root count stays at 2.
    EXPECT_EQ(again.get().value("remoteRootId").toString(), replica);
    EXPECT_EQ(bridge->listRoots().size(), 2);
}

TEST_F(DesktopP2pFileProviderTest, ADeviceMakesABoundedNumberOfNewReplicasPerInterval) {
    auto now = std::chrono::steady_clock::now();
    // The budget reads this clock, so the test moves time by hand.
    provider->useReplicaCreationClock([&now] { return now; });
    const auto resolve = [&](const QString& collection, const QString& peer) {
        return request("SYNC_ROOT_RESOLVE",
                       sameAccount({{"rootId", "peer-root"}, {"collectionId", collection}}, peer));
    };
    const int limit = ReplicaCreationBudget::kReplicasPerInterval;
    QString first;
    // Twenty distinct collections from one device, one second apart, use up its budget; the first
    // replica's id is kept.
    for (int i = 0; i < limit; ++i) {
        const auto made = resolve(QStringLiteral("collection-%1").arg(i), "windows-peer");
        ASSERT_FALSE(made.error) << i << ": " << messageOf(made.error);
        if (i == 0) {
            first = made.get().value("remoteRootId").toString();
        }
        now += std::chrono::seconds(1);
    }

    // One more new collection of that device is refused, and nothing is made for it.
    const auto refused = request(
        "SYNC_BATCH_PUSH",
        sameAccount({{"rootId", "peer-root"}, {"syncBatch", batch("collection-over", "windows-peer")}}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(codeOf(refused.error), "replica_limit_reached");
    EXPECT_EQ(messageOf(refused.error),
              "The other device asked for too many new synced folders in a short time. Try again later.");
    EXPECT_EQ(replicaFolders().size(), limit);
    // Nothing was made for the refused push: 20 replica folders, and 21 roots with "R".
    EXPECT_EQ(bridge->listRoots().size(), limit + 1);

    // Replicas it already has still answer; another device has a budget of its own.
    const auto known =
        request("SYNC_BATCH_PUSH",
                sameAccount({{"rootId", "peer-root"}, {"syncBatch", batch("collection-0", "windows-peer")}}));
    EXPECT_EQ(known.get().value("remoteRootId").toString(), first);
    // A second device's first creation succeeds while the first device is at its limit.
    EXPECT_FALSE(resolve("collection-of-another", "windows-another").error);

    // Once the first creation left the interval, one more is allowed, and only one.
    now += ReplicaCreationBudget::kInterval - std::chrono::seconds(limit + 1);
    EXPECT_EQ(codeOf(resolve("collection-late-1", "windows-peer").error), "replica_limit_reached");
    // At t0+600s the first creation is exactly kInterval old and leaves the window, freeing one
    // place.
    now += std::chrono::seconds(1);
    EXPECT_FALSE(resolve("collection-late-1", "windows-peer").error);
    // The second creation, at t0+1s, is only 599s old, so the budget is full again.
    EXPECT_EQ(codeOf(resolve("collection-late-2", "windows-peer").error), "replica_limit_reached");
    // 20 first creations, the other device's one and "collection-late-1": 22 folders.
    EXPECT_EQ(replicaFolders().size(), limit + 2);
}

TEST_F(DesktopP2pFileProviderTest, PushesAreRefusedBeforeAnythingIsWrittenWhenSenderOrScopeDoNotFit) {
    // "R" is bound to "shared-collection" with this PC as its device, so only that collection is
    // known locally.
    bridge->configureSync(root, "shared-collection", "windows-pc");
    struct Case {
        const char* what;
        QString operation;
        QJsonObject arguments;
        std::string code;
        std::string message;
    };
    // Each case breaks one rule: an unknown collection for another account, a batch whose sender
    // field differs from the connection's peer, a scope other than the named folder, and a relayed
    // third-device change.
    const QList<Case> cases = {
        {"another account, unknown collection", "SYNC_BATCH_PUSH",
         otherAccount({{"rootId", root}, {"syncBatch", batch("unknown", "windows-guest")}}, root),
         "sync_collection_not_registered", "No local folder is registered for this sync collection."},
        {"batch built by another device than the sender", "SYNC_BATCH_PUSH",
         sameAccount({{"rootId", "x"}, {"syncBatch", batch("new-collection", "windows-third")}}),
         "sync_peer_mismatch", "The sync batch was not built by the device that sent it."},
        {"another account's connection is scoped to another folder", "SYNC_BATCH_PUSH",
         otherAccount({{"rootId", "S"}, {"syncBatch", batch("shared-collection", "windows-guest")}}, "S"),
         "folder_forbidden", "The requested folder is outside this authorized connection."},
        {"another account relays a third device's change", "SYNC_BATCH_PUSH",
         otherAccount({{"rootId", root},
                       {"syncBatch", batch("shared-collection", "windows-guest", {change("windows-third")})}},
                      root),
         "sync_peer_mismatch", "The sync batch holds changes of another device."},
        {"another account resolves a folder outside its scope", "SYNC_ROOT_RESOLVE",
         otherAccount({{"rootId", "S"}, {"collectionId", "shared-collection"}}, "S"), "folder_forbidden",
         "The requested folder is outside this authorized connection."},
    };
    for (const Case& c : cases) {
        const auto outcome = request(c.operation, c.arguments);
        ASSERT_TRUE(outcome.error) << c.what;
        EXPECT_EQ(codeOf(outcome.error), c.code) << c.what;
        EXPECT_EQ(messageOf(outcome.error), c.message) << c.what;
    }
    // None of the refused requests made a folder, a root or the "pushed" directory.
    EXPECT_TRUE(replicaFolders().isEmpty());
    EXPECT_EQ(bridge->listRoots().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(rootFolder + "/pushed"));

    // Within its folder, another account's own changes are applied.
    const auto allowed = request(
        "SYNC_BATCH_PUSH",
        otherAccount({{"rootId", root},
                      {"syncBatch", batch("shared-collection", "windows-guest", {change("windows-guest")})}},
                     root));
    EXPECT_EQ(allowed.get().value("remoteRootId").toString(), root);
    EXPECT_EQ(allowed.get().value("applied").toInteger(), 1);
}

TEST_F(DesktopP2pFileProviderTest, MediaRowsReachTheMediaPipelineWithTheirArguments) {
    // Each row pairs a request operation with the pipeline method it must reach.
    const QList<std::pair<QString, QString>> rows = {
        {"IMAGE_THUMBNAIL_REQUEST", "createImageVariant:IMAGE_THUMBNAIL_REQUEST"},
        {"IMAGE_PREVIEW_REQUEST", "createImageVariant:IMAGE_PREVIEW_REQUEST"},
        {"VIDEO_PROBE_REQUEST", "probeVideo"},
        {"VIDEO_TRANSCODE_START", "startVideoTranscode"},
        {"VIDEO_SEGMENT_REQUEST", "readVideoSegment"},
        {"DOCUMENT_PROBE_REQUEST", "probeDocument"},
        {"DOCUMENT_CONVERT_START", "startDocumentConversion"},
        {"DOCUMENT_CONVERSION_STATUS", "documentConversionStatus"},
        {"DOCUMENT_CONVERSION_CANCEL", "cancelDocumentConversion"},
    };
    for (const auto& [operation, method] : rows) {
        media->calls.clear();
        // A marker unique to the row makes the exact-argument check fail if the provider changes
        // or swaps the arguments.
        const QJsonObject arguments{{"root_id", root}, {"session_id", "s1"}, {"marker", operation}};
        EXPECT_EQ(request(operation, arguments).get().value("answeredBy").toString(), method);
        ASSERT_EQ(media->calls.size(), 1) << operation.toStdString();
        EXPECT_EQ(media->calls[0].arguments, arguments) << operation.toStdString();
    }
    // Stopping a transcode closes the media session and is answered by the provider itself, not by
    // a recorded pipeline call.
    const auto stopped = request("VIDEO_TRANSCODE_STOP", {{"root_id", root}, {"session_id", "s1"}});
    EXPECT_EQ(stopped.get(), (QJsonObject{{"sessionId", "s1"}, {"stopped", true}}));
    EXPECT_EQ(media->closed, QStringList{"s1"});
}

TEST_F(DesktopP2pFileProviderTest, AudioIsServedAsItIsOrAsACopyAndOpensAMediaSession) {
    const QJsonObject mp3{{"root_id", root},
                          {"file_id", "b.mp3"},
                          {"file_version", hashOf("b.mp3")},
                          {"session_id", "m-1"},
                          {"mime_type", "audio/mpeg"}};
    // Served as it is: no pipeline call, and size 16 is the file's own length.
    const QJsonObject served = request("MEDIA_METADATA_REQUEST", mp3).get();
    EXPECT_TRUE(media->calls.isEmpty());
    EXPECT_EQ(served.value("mimeType").toString(), "audio/mpeg");
    EXPECT_EQ(served.value("size").toInteger(), 16);
    EXPECT_EQ(served.value("title").toString(), "b") << "without tags the title is the file's stem";
    EXPECT_EQ(served.value("format").toString(), "mp3");
    EXPECT_EQ(served.value("sessionId").toString(), "m-1");
    // The session serves the original file.
    EXPECT_EQ(provider->mediaSession("m-1")->path, rootFolder + "/b.mp3");

    const QJsonObject wma{{"root_id", root},
                          {"file_id", "sub/c.wma"},
                          {"file_version", hashOf("sub/c.wma")},
                          {"session_id", "m-2"},
                          {"mime_type", "audio/x-ms-wma"}};
    // The WMA file goes through transcodeAudio with the request's session id; the recording answer
    // gives audio/mp4, size 1234 and the ".m4a" path.
    const QJsonObject copied = request("MEDIA_METADATA_REQUEST", wma).get();
    ASSERT_EQ(media->calls.size(), 1);
    EXPECT_EQ(media->calls[0].method, "transcodeAudio");
    EXPECT_EQ(media->calls[0].arguments.value("session_id").toString(), "m-2");
    EXPECT_EQ(copied.value("mimeType").toString(), "audio/mp4");
    EXPECT_EQ(copied.value("size").toInteger(), 1234);
    EXPECT_EQ(provider->mediaSession("m-2")->path, rootFolder + "/sub/c.wma.m4a");

    // Opened without a type, b.mp3 gets a generic MIME type while the format comes from its
    // extension and the duration is 0.
    const QJsonObject opened = request("MEDIA_SESSION_OPEN_REQUEST", {{"root_id", root},
                                                                      {"file_id", "b.mp3"},
                                                                      {"file_version", hashOf("b.mp3")},
                                                                      {"session_id", "m-3"},
                                                                      {"title", "Song"}})
                                   .get();
    EXPECT_EQ(opened, (QJsonObject{{"title", "Song"},
                                   {"durationMs", 0},
                                   {"format", "mp3"},
                                   {"size", 16},
                                   {"mimeType", "application/octet-stream"},
                                   {"sessionId", "m-3"}}));
    // Closing removes the session from the provider.
    provider->closeMediaSession("m-3");
    EXPECT_FALSE(provider->mediaSession("m-3"));
    // A session opened without its metadata serves the same AAC copy as the metadata request.
    const QJsonObject openedCopy = request("MEDIA_SESSION_OPEN_REQUEST", {{"root_id", root},
                                                                          {"file_id", "sub/c.wma"},
                                                                          {"file_version", hashOf("sub/c.wma")},
                                                                          {"session_id", "m-4"},
                                                                          {"mime_type", "audio/x-ms-wma"},
                                                                          {"title", "Talk"}})
                                       .get();
    // Only the second transcode so far: the copy for session "m-4".
    ASSERT_EQ(media->calls.size(), 2);
    EXPECT_EQ(media->calls[1].arguments.value("session_id").toString(), "m-4");
    EXPECT_EQ(openedCopy, (QJsonObject{{"title", "Talk"},
                                       {"durationMs", 0},
                                       {"format", "m4a"},
                                       {"size", 1234},
                                       {"mimeType", "audio/mp4"},
                                       {"sessionId", "m-4"}}));
    EXPECT_EQ(provider->mediaSession("m-4")->path, rootFolder + "/sub/c.wma.m4a");
    // Without a type, an audio extension still gets the copy; any other file is served as it is.
    const QJsonObject openedUntyped = request("MEDIA_SESSION_OPEN_REQUEST", {{"root_id", root},
                                                                             {"file_id", "sub/c.wma"},
                                                                             {"file_version", hashOf("sub/c.wma")},
                                                                             {"session_id", "m-5"}})
                                          .get();
    // The untyped WMA still goes through transcodeAudio (3 calls); the typed MP3 after it adds
    // none.
    EXPECT_EQ(media->calls.size(), 3);
    EXPECT_EQ(openedUntyped.value("format").toString(), "m4a");
    const QJsonObject openedAsIs = request("MEDIA_SESSION_OPEN_REQUEST", {{"root_id", root},
                                                                          {"file_id", "b.mp3"},
                                                                          {"file_version", hashOf("b.mp3")},
                                                                          {"session_id", "m-6"},
                                                                          {"mime_type", "audio/mpeg"}})
                                       .get();
    EXPECT_EQ(media->calls.size(), 3);
    EXPECT_EQ(openedAsIs.value("format").toString(), "mp3");

    struct Refusal {
        const char* what;
        QString operation;
        QJsonObject arguments;
        std::string code;
        std::string message;
    };
    QJsonObject badSession = wma;
    // Dots, a slash and a space make this no identifier; the WMA request is refused before any
    // copy is made.
    badSession["session_id"] = "../m 4";
    QJsonObject stale = mp3;
    // A version that is not the file's current hash marks the file as changed.
    stale["file_version"] = "old";
    QJsonObject staleImage{{"root_id", root}, {"file_id", "a.txt"}, {"file_version", "old"}};
    const QList<Refusal> refusals = {
        {"session id that is no identifier", "MEDIA_METADATA_REQUEST", badSession,
         "invalid_document_identifier", "session_id must be a bounded protocol identifier."},
        {"changed audio", "MEDIA_METADATA_REQUEST", stale, "file_version_changed",
         "음악 파일 버전이 변경되었습니다."},
        {"changed audio session", "MEDIA_SESSION_OPEN_REQUEST", stale, "file_version_changed",
         "음악 파일 버전이 변경되었습니다."},
        {"changed image", "IMAGE_ORIGINAL_REQUEST", staleImage, "file_version_changed",
         "원본 파일이 변경되어 캐시가 무효화되었습니다."},
    };
    // Cleared so the check after the loop covers only the refusals: none reaches the pipeline.
    media->calls.clear();
    for (const Refusal& r : refusals) {
        const auto outcome = request(r.operation, r.arguments);
        ASSERT_TRUE(outcome.error) << r.what;
        EXPECT_EQ(codeOf(outcome.error), r.code) << r.what;
        EXPECT_EQ(messageOf(outcome.error), r.message) << r.what;
    }
    EXPECT_TRUE(media->calls.isEmpty());

    // The original image request answers size and hash of any file with the current version, here
    // the 5-byte a.txt.
    const QJsonObject original =
        request("IMAGE_ORIGINAL_REQUEST",
                {{"root_id", root}, {"file_id", "a.txt"}, {"file_version", hashOf("a.txt")}})
            .get();
    EXPECT_EQ(original, (QJsonObject{{"size", 5}, {"hash", hashOf("a.txt")}}));
}

TEST_F(DesktopP2pFileProviderTest, AudioTagsAndCoverArtAreReadFromTheFile) {
    // An ID3v2.3 tag with a title, an artist (UTF-16 with byte order mark) and a cover picture.
    auto frame = [](const char* id, const QByteArray& body) {
        // Frame layout used here: four-letter id, 32-bit big-endian body size, two zero flag
        // bytes, then the body.
        QByteArray out(id);
        const quint32 size = static_cast<quint32>(body.size());
        out.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
        out.append(QByteArray(2, '\0'));
        return out + body;
    };
    // Text encoding byte 1 with an ff fe byte order mark, so each character is written low byte
    // then high byte.
    QByteArray artist = QByteArray(1, '\x01') + QByteArray("\xff\xfe", 2);
    for (const QChar c : QStringLiteral("가수")) {
        artist.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    }
    // The title is encoding byte 0 plus plain text; the picture holds encoding 0, MIME type, NUL,
    // a picture-type byte, the description, NUL, then the picture bytes.
    const QByteArray frames = frame("TIT2", QByteArray(1, '\0') + "Title") + frame("TPE1", artist) +
                              frame("APIC", QByteArray(1, '\0') + "image/png" + QByteArray(1, '\0') + '\x03' +
                                                "cover" + QByteArray(1, '\0') + "PNGDATA");
    const quint32 size = static_cast<quint32>(frames.size());
    QByteArray tag("ID3\x03\x00\x00", 6);
    // The tag size counts only the frames, written seven bits per byte; for example 200 becomes 0,
    // 0, 1, 72.
    tag.append(char((size >> 21) & 0x7f))
        .append(char((size >> 14) & 0x7f))
        .append(char((size >> 7) & 0x7f))
        .append(char(size & 0x7f));
    // The bytes after the tag are not real audio, which is why the duration read back is 0.
    write("tagged.mp3", tag + frames + "audio frames");

    // Read straight from the sync core, not through a provider request.
    const QJsonObject metadata = bridge->readRemoteMediaMetadata(root, "tagged.mp3");
    EXPECT_EQ(metadata.value("title").toString(), "Title");
    EXPECT_EQ(metadata.value("artist").toString(), "가수");
    // No album frame was written, so "album" is null.
    EXPECT_TRUE(metadata.value("album").isNull());
    EXPECT_EQ(metadata.value("albumArtMimeType").toString(), "image/png");
    EXPECT_EQ(QByteArray::fromBase64(metadata.value("albumArtBase64").toString().toLatin1()), "PNGDATA");
    EXPECT_EQ(metadata.value("durationMs").toInteger(), 0);
}

TEST_F(DesktopP2pFileProviderTest, TextProbeChecksTheSessionIdFirstAndOpensASession) {
    const auto refused =
        request("TEXT_PROBE_REQUEST", {{"root_id", root}, {"file_id", "a.txt"}, {"session_id", "a b"}});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(messageOf(refused.error), "session_id must be a bounded protocol identifier.");
    EXPECT_FALSE(provider->mediaSession("a b"));

    const QJsonObject probe =
        request("TEXT_PROBE_REQUEST",
                {{"root_id", root}, {"file_id", "a.txt"}, {"session_id", "t-1"}, {"can_edit", true}})
            .get();
    EXPECT_EQ(probe.value("fileVersion").toString(), hashOf("a.txt"));
    EXPECT_EQ(probe.value("size").toInteger(), 5);
    EXPECT_EQ(probe.value("sessionId").toString(), "t-1");
    EXPECT_TRUE(probe.value("canEdit").toBool());
    // The text session is kept among the media sessions and holds the file's current hash.
    const auto session = provider->mediaSession("t-1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->hash, hashOf("a.txt"));
    // The preview stops at the byte limit, 3 gives "alp", and a limit past the end gives the whole
    // 5-byte file.
    EXPECT_EQ(DesktopP2pFileProvider::readTextPreview(session->path, 3), "alp");
    EXPECT_EQ(DesktopP2pFileProvider::readTextPreview(session->path, 100), "alpha");
}

TEST_F(DesktopP2pFileProviderTest, DuplicateFingerprintsListTheScannedFilesOfTheAskedRoot) {
    // The manifest lists scanned files, so the root is scanned to the end first.
    ASSERT_EQ(testing::scanToTheEnd(*bridge, root), "completed");
    const QJsonObject manifest =
        request("DUPLICATE_FINGERPRINT_REQUEST", {{"device_id", "windows-pc"}, {"root_id", root}}).get();
    EXPECT_EQ(manifest.value("manifestVersion").toInt(), 1);
    EXPECT_EQ(manifest.value("rootId").toString(), root);
    const QJsonArray files = manifest.value("files").toArray();
    ASSERT_EQ(files.size(), 3);
    // Each file key is device id, root id and relative path joined by colons; a.txt comes first.
    EXPECT_EQ(files[0].toObject().value("fileKey").toString(), "windows-pc:" + root + ":a.txt");
    EXPECT_EQ(files[0].toObject().value("contentHash").toString(), hashOf("a.txt"));

    const QJsonObject unknown =
        request("DUPLICATE_FINGERPRINT_REQUEST", {{"device_id", "windows-pc"}, {"root_id", "nothing"}}).get();
    EXPECT_TRUE(unknown.value("rootId").isNull());
    EXPECT_TRUE(unknown.value("files").toArray().isEmpty());
}

}  // namespace
}  // namespace pelmar
