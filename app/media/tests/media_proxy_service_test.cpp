// The proxies over the real peer service: device A's requests travel as data-channel frames to
// device B's answering side, which serves its folder through the real sync core and media pipeline
// (ffprobe, FFmpeg). Real tools read A's proxy URLs.
#include "media/media_stream_proxy.h"
#include "media/p2p_media_peer_requests.h"
#include "media/video_hls_proxy.h"

#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_data_channel_service.h"
#include "test_support/test_peer_files.h"
#include "api/pelmar_api_client.h"
#include "bridge/sync_core_bridge.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"
#include "files/video_stream.h"

#include "support/media_samples.h"
#include "test_support/sync_core_scan.h"

#include <gtest/gtest.h>

#include <QCoroProcess>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace pelmar;
using namespace std::chrono_literals;
using pelmar::testing::finishTask;
using pelmar::testing::MediaSamples;

namespace {

// exitCode stays -1 unless the process exited normally; `out` holds stdout followed by stderr.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
};

// Runs one external tool, waiting up to 90 seconds. The coroutine is driven to its end by
// finishTask, so the caller gets a plain result.
ToolRun runTool(const QString& program, const QStringList& arguments) {
    auto run = [](QString program, QStringList arguments) -> QCoro::Task<ToolRun> {
        QProcess process;
        process.start(program, arguments);
        co_await qCoro(process).waitForFinished(std::chrono::seconds(90));
        co_return ToolRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                          process.readAllStandardOutput() + process.readAllStandardError()};
    };
    return finishTask(run(program, arguments)).get();
}

// Hex SHA-256 digest, used to compare a served file with the one on disk.
QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Two peers in one process: A ("windows-a") asks and B ("windows-b") answers through the provider.
// Two LinkSession objects stand for the two ends of one data channel, and each send on one end is
// logged and handed to the other side's handler.
class MediaProxyServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each tool must be on PATH; an empty path stops the test in SetUp.
        ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        for (const auto& [tool, path] : {std::pair{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}, {"curl", curl}}) {
            ASSERT_FALSE(path.isEmpty()) << tool << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
        }
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = shared.filePath("R");
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        for (const QString name : {"sample.mp4", "sample.mkv", "talk.m4b"}) {
            ASSERT_TRUE(QFile::copy(MediaSamples::get().path(name), rootFolder + "/" + name));
        }
        root = bridge->registerRoot(rootFolder).id;
        // The scan must finish so that entryOf can list the copied samples from the sync core.
        ASSERT_EQ(pelmar::testing::scanToTheEnd(*bridge, root), "completed");
        // The FFmpeg path found on PATH is saved, so B transcodes with the same binary the test
        // runs.
        ASSERT_FALSE(finishTask(MediaToolSettings{}
                                    .copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg})
                                    .save(support.path()))
                         .error);
        media = std::make_shared<DesktopMediaPipeline>(
            support.path(), [this](const QString& rootId, const QString& path) {
                return provider->resolveDownload(QJsonObject{{"rootId", rootId}, {"path", path}});
            });
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-b", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
        // The API client points at loopback port 9 with a 5 s timeout; the peer helpers are built
        // over it.
        api = std::make_unique<PelmarApiClient>(QUrl("http://127.0.0.1:9/pelmar"), 5000ms);
        b = std::make_unique<pelmar::testing::TestPeerFiles>(*api, "windows-b", provider.get());
        a = std::make_unique<pelmar::testing::TestPeerFiles>(*api, "windows-a", nullptr);
        // toB is A's end of the link, facing windows-b; atB is B's end, facing windows-a, limited
        // to the root and allowed to view it. Both ends share connection id "connection-a", always
        // report active and open, and have nothing buffered.
        toB = std::make_shared<LinkSession>();
        atB = std::make_shared<LinkSession>();
        for (const auto& end : {toB, atB}) {
            end->connectionId = "connection-a";
            end->isActive = [] { return true; };
            end->isChannelOpen = [] { return true; };
            end->bufferedAmount = [] { return qint64(0); };
        }
        toB->peerDeviceId = "windows-b";
        atB->peerDeviceId = "windows-a";
        atB->scope = root;
        atB->canView = true;
        // A send on A's end is logged in framesToB and handled by B with atB as the session; a
        // send on B's end is logged in framesFromB and handled by A with toB.
        toB->sendText = [this](const QByteArray& text) { deliver(text, framesToB, b.get(), atB); };
        atB->sendText = [this](const QByteArray& text) { deliver(text, framesFromB, a.get(), toB); };
        // A's requests always travel over toB: opening yields it, closing does nothing, and lookup
        // returns it.
        a->requests()->useSessionSource(LinkSessionSource{
            [this](QString, std::optional<QString>, QString, QString,
                   bool) -> QCoro::Task<LinkSessionPointer> {
                LinkSessionPointer session = toB;
                co_return session;
            },
            [](QString, std::optional<QString>) -> QCoro::Task<> { co_return; },
            [this](QString, std::optional<QString>) -> LinkSessionPointer { return toB; }});
        // The peer request layer the proxies use sits on A's media requests, so every proxy read
        // becomes a frame to B.
        peer = std::make_shared<P2pMediaPeerRequests>(*a->media());
    }

    // The frame is logged at once but handled on a later event-loop turn, so a send never runs the
    // other side's handler inside the sender's own call. Because to->requests() is the timer's
    // context object, the delivery is skipped if that object is destroyed first.
    void deliver(const QByteArray& text, QList<QJsonObject>& log, pelmar::testing::TestPeerFiles* to,
                 std::shared_ptr<LinkSession> session) {
        const QJsonObject frame = QJsonDocument::fromJson(text).object();
        log.append(frame);
        QTimer::singleShot(0, to->requests(), [to, session, frame] { to->handle(session, frame); });
    }

    // Looks only at the top level of the root. A missing name records a failure and returns an
    // empty entry, so the test keeps running.
    RemoteEntry entryOf(const QString& name) {
        for (const RemoteEntry& e : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
            if (e.name == name) {
                return e;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
        return RemoteEntry{};
    }

    // The requests B received of one operation, by the name or offset they asked for.
    QStringList requestsOf(const QString& operation, const QString& key) const {
        // A frame matches on either "operation" or "type". The key is read from "arguments" first
        // and then from the frame itself; going through QVariant turns a numeric offset into text
        // such as "1048576".
        QStringList seen;
        for (const QJsonObject& frame : framesToB) {
            const QJsonObject arguments = frame.value("arguments").toObject();
            if (frame.value("operation") == operation || frame.value("type") == operation) {
                const QJsonValue value = arguments.contains(key) ? arguments.value(key) : frame.value(key);
                seen << value.toVariant().toString();
            }
        }
        return seen;
    }

    QString ffmpeg, ffprobe, curl;
    QTemporaryDir support;
    QTemporaryDir shared;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    std::shared_ptr<DesktopMediaPipeline> media;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<pelmar::testing::TestPeerFiles> b;
    std::unique_ptr<pelmar::testing::TestPeerFiles> a;
    std::shared_ptr<LinkSession> toB;
    std::shared_ptr<LinkSession> atB;
    QList<QJsonObject> framesToB;
    QList<QJsonObject> framesFromB;
    std::shared_ptr<P2pMediaPeerRequests> peer;
};

TEST_F(MediaProxyServiceTest, ADirectlyPlayedVideoIsReadByRealToolsThroughTheProxy) {
    const RemoteEntry entry = entryOf("sample.mp4");
    const RemoteVideoMetadata probe =
        finishTask(a->media()->requestVideoProbe(entry, "windows-b", root, "play-1")).get();
    ASSERT_TRUE(probe.directPlay);
    // 1 MiB chunks, at most 64 MiB held in memory and three chunks fetched ahead.
    MediaStreamProxy proxy(1'048'576, peer, {.maxMemoryBytes = 67'108'864, .prefetchChunks = 3});
    auto source = finishTask(proxy.registerVideo(
                                 probe.chunkedRangeTransport,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(probe.duration), entry,
                                 QStringLiteral("video/mp4"), "windows-b", root, "play-1", probe.size))
                      .get();
    // The source is preloaded before any tool reads its URL.
    finishTask(proxy.preload(source)).get();
    const QString url = proxy.uri(*source);

    const ToolRun probed =
        runTool(ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", url});
    ASSERT_EQ(probed.exitCode, 0) << probed.out.toStdString();
    const QJsonObject json = QJsonDocument::fromJson(probed.out).object();
    EXPECT_EQ(json["streams"].toArray().at(0).toObject()["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_NEAR(json["format"].toObject()["duration"].toString().toDouble(), 3.0, 0.2);
    EXPECT_EQ(runTool(ffmpeg, {"-v", "error", "-i", url, "-f", "null", "-"}).exitCode, 0);
    // curl reads the whole file through the proxy; its hash must match the original, so direct
    // play serves the bytes unchanged.
    const ToolRun whole = runTool(curl, {"--silent", "--fail", url});
    QFile original(rootFolder + "/sample.mp4");
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(whole.out), sha256(original.readAll()));
    // The player's reads went out as video ranges of the probe's session.
    const QStringList rangeSessions = requestsOf("VIDEO_RANGE_REQUEST", "session_id");
    EXPECT_EQ(QSet<QString>(rangeSessions.begin(), rangeSessions.end()), QSet<QString>{"play-1"});

    // Closing the proxy sends exactly one VIDEO_SESSION_STOP, for that session.
    finishTask(proxy.close());
    EXPECT_EQ(requestsOf("VIDEO_SESSION_STOP", "session_id"), QStringList{"play-1"});
}

TEST_F(MediaProxyServiceTest, ATranscodedVideoPlaysThroughTheHlsProxyWithEverySegmentFetchedOnce) {
    const RemoteEntry entry = entryOf("sample.mkv");
    const RemoteVideoMetadata probe =
        finishTask(a->media()->requestVideoProbe(entry, "windows-b", root, "play-2")).get();
    ASSERT_FALSE(probe.directPlay);
    // Starts at 720p from the beginning (0 µs) with the probe's duration; the reply's playlist is
    // what the HLS proxy serves locally.
    const QJsonObject started =
        finishTask(a->media()->startVideoTranscode(std::nullopt, probe.duration, entry, "windows-b",
                                          VideoQuality::p720, root, "play-2", 0us))
            .get();
    VideoHlsProxy proxy(peer, "windows-b", root, "play-2");
    const QString url = proxy.start(started["playlist"].toString());

    const ToolRun probed = runTool(ffprobe, {"-v", "error", "-show_streams", "-of", "json", url});
    ASSERT_EQ(probed.exitCode, 0) << probed.out.toStdString();
    const QJsonObject stream =
        QJsonDocument::fromJson(probed.out).object()["streams"].toArray().at(0).toObject();
    EXPECT_EQ(stream["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(stream["height"].toInt(), 720);

    QTemporaryDir out;
    const ToolRun copied = runTool(ffmpeg, {"-v", "error", "-i", url, "-c", "copy", out.path() + "/copy.ts"});
    ASSERT_EQ(copied.exitCode, 0) << copied.out.toStdString();
    // Every segment that FFmpeg produced on B reached the tools after exactly one fetch.
    const QStringList segments = requestsOf("VIDEO_SEGMENT_REQUEST", "name");
    // B keeps segments in a folder named for the requesting device, so it is looked up under
    // "windows-a".
    const QString produced = media->sessionFolder("windows-a", "play-2");
    int served = 0;
    // Counts the segments B produced, named with six padded digits (n = 2 gives
    // "segment-000002.ts"), and stops at the first missing one. Each must have been asked of B
    // exactly once, so the proxy neither refetched nor skipped any.
    for (int n = 0; n < 1000; ++n) {
        const QString name = QStringLiteral("segment-%1.ts").arg(n, 6, 10, QLatin1Char('0'));
        if (!QFile::exists(produced + "/" + name)) {
            break;
        }
        ++served;
        EXPECT_EQ(segments.count(name), 1) << name.toStdString();
    }
    EXPECT_GE(served, 3);
    finishTask(proxy.close());
    finishTask(a->media()->stopVideoTranscode("windows-b", root, "play-2")).get();
}

TEST_F(MediaProxyServiceTest, AnAudioBookIsServedAsTheConvertedCopyTheServingDeviceMade) {
    // 512 KiB chunks with the proxy's default memory options.
    MediaStreamProxy proxy(524'288, peer);
    auto source = finishTask(proxy.registerSource(entryOf("talk.m4b"), "windows-b", root)).get();
    EXPECT_EQ(source->metadata.mimeType, QStringLiteral("audio/mp4"));
    finishTask(proxy.preload(source)).get();
    const ToolRun whole = runTool(curl, {"--silent", "--fail", proxy.uri(*source)});
    ASSERT_EQ(whole.exitCode, 0);
    // The served size equals the size in the metadata, and the hash differs from the original m4b:
    // the bytes come from B's converted AAC copy, not from the file in the root.
    EXPECT_EQ(whole.out.size(), source->metadata.size);
    QFile original(rootFolder + "/talk.m4b");
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_NE(sha256(whole.out), sha256(original.readAll()));
    const ToolRun probed =
        runTool(ffprobe, {"-v", "error", "-show_streams", "-of", "json", proxy.uri(*source)});
    ASSERT_EQ(probed.exitCode, 0) << probed.out.toStdString();
    EXPECT_EQ(
        QJsonDocument::fromJson(probed.out).object()["streams"].toArray().at(0).toObject()["codec_name"],
        QStringLiteral("aac"));
    // Every range read used the session id the proxy got when it registered the source, and
    // closing sends one MEDIA_SESSION_CLOSE for it.
    const QStringList rangeSessions = requestsOf("MEDIA_RANGE_REQUEST", "session_id");
    EXPECT_EQ(QSet<QString>(rangeSessions.begin(), rangeSessions.end()), QSet<QString>{source->sessionId});
    finishTask(proxy.close());
    EXPECT_EQ(requestsOf("MEDIA_SESSION_CLOSE", "session_id"), QStringList{source->sessionId});
}

}  // namespace
