// The file provider hands its video and audio rows to the real media pipeline: peers probe,
// transcode, fetch and stop through "handleRequest" over the real sync core.
#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_errors.h"
#include "bridge/sync_core_bridge.h"

#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include "support/media_samples.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace pelmar;
using pelmar::testing::finishTask;
using pelmar::testing::MediaSamples;

namespace {

// Turns a task's exception into a string a test can compare: empty when there was no error, the
// peer error code for a P2pException, and "other: " plus what() for any other std::exception; an
// exception of any other type is rethrown out of this function.
std::string codeOf(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Each test gets a fresh sync core over its own support folder, a shared root "R" holding the two
// samples, saved settings with FFmpeg turned on, and a pipeline and provider that point at each
// other.
class MediaPipelineRoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An unset PELMAR_BIN_DIR reads as an empty string.
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        const QString rootFolder = shared.filePath("R");
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        // The samples are copied into R before the root is registered.
        for (const QString name : {"sample.mkv", "talk.m4b"}) {
            ASSERT_TRUE(QFile::copy(MediaSamples::get().path(name), rootFolder + "/" + name));
        }
        root = bridge->registerRoot(rootFolder).id;
        // The settings are saved to the same support folder the pipeline is given; the audio test
        // later overwrites them with defaults to show that the conversion follows them.
        ASSERT_FALSE(finishTask(MediaToolSettings{}
                                    .copyWith({.ffmpegEnabled = true, .ffmpegPath = "/usr/bin/ffmpeg"})
                                    .save(support.path()))
                         .error);
        // The resolver calls `provider`, which is only assigned by the next statement; this works
        // because the lambda runs later, when the pipeline asks for a file, not while it is being
        // built.
        media = std::make_shared<DesktopMediaPipeline>(
            support.path(), [this](const QString& rootId, const QString& path) {
                return provider->resolveDownload(QJsonObject{{"rootId", rootId}, {"path", path}});
            });
        // Device id "windows-pc"; the two lambdas are stubs, one returning no value and one
        // finishing at once. The pipeline is passed in so requests are routed to `media`.
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-pc", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
    }

    // Builds the arguments a peer request carries. file_version is read from the bridge on each
    // call, and the underscore keys are the ones that name the requesting device and its
    // permissions.
    QJsonObject args(const QString& file, const QString& session, const QString& peer) {
        return {{"root_id", root},
                {"file_id", file},
                {"file_version", bridge->resolveRemoteFile(root, file).hash},
                {"session_id", session},
                {"_peer_device_id", peer},
                {"_allow_managed_replica", true},
                {"_authorized_root_id", QJsonValue::Null}};
    }
    // Runs handleRequest to completion; get() on the outcome yields the reply and `error` holds
    // what it threw.
    pelmar::testing::TaskOutcome<QJsonObject> request(const QString& operation, QJsonObject arguments) {
        return finishTask(provider->handleRequest(operation, arguments));
    }

    QTemporaryDir support;
    QTemporaryDir shared;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString root;
    std::shared_ptr<DesktopMediaPipeline> media;
    std::unique_ptr<DesktopP2pFileProvider> provider;
};

}  // namespace

TEST_F(MediaPipelineRoutingTest, VideoRowsReachThePipelineAndAnotherPeersStopStopsNothing) {
    const QJsonObject probe = request("VIDEO_PROBE_REQUEST", args("sample.mkv", "play", "windows-a")).get();
    EXPECT_EQ(probe["videoCodec"], "hevc");
    EXPECT_EQ(probe["directPlay"], false);
    EXPECT_EQ(probe["subtitleTracks"].toArray().size(), 1);

    QJsonObject start = args("sample.mkv", "play", "windows-a");
    start["quality"] = "720p";
    start["duration_ms"] = 3000;
    const QJsonObject started = request("VIDEO_TRANSCODE_START", start).get();
    EXPECT_EQ(started["encoder"], "libx264");
    EXPECT_EQ(started["quality"], "720p");
    // The 3000 ms duration at one second per entry gives three "#EXTINF:1.000," lines.
    EXPECT_EQ(started["playlist"].toString().count("#EXTINF:1.000,"), 3);

    QJsonObject segment = args("sample.mkv", "play", "windows-a");
    segment["name"] = "segment-000000.ts";
    EXPECT_EQ(request("VIDEO_SEGMENT_REQUEST", segment).get()["mimeType"], "video/mp2t");
    // An upper-case playlist name is not taken as a segment name and is refused.
    segment["name"] = "INDEX.M3U8";
    EXPECT_EQ(codeOf(request("VIDEO_SEGMENT_REQUEST", segment).error), "invalid_video_segment");

    // A stop for the same session id from another device still answers stopped, yet the transcode
    // keeps running: sessions belong to a device and an id together, as sessionFolder also shows.
    const QJsonObject otherStop =
        request("VIDEO_TRANSCODE_STOP", args("sample.mkv", "play", "windows-c")).get();
    EXPECT_EQ(otherStop, (QJsonObject{{"sessionId", "play"}, {"stopped", true}}));
    EXPECT_EQ(media->runningTranscodes(), 1);

    request("VIDEO_TRANSCODE_STOP", args("sample.mkv", "play", "windows-a")).get();
    EXPECT_EQ(media->runningTranscodes(), 0);
    EXPECT_FALSE(QDir(media->sessionFolder("windows-a", "play")).exists());
}

TEST_F(MediaPipelineRoutingTest, AudioThePeerCannotPlayIsServedFromACopyThatGoesWithTheSession) {
    QJsonObject metadata = args("talk.m4b", "listen", "windows-a");
    metadata["mime_type"] = "audio/x-m4b";
    const QJsonObject reply = request("MEDIA_METADATA_REQUEST", metadata).get();
    // The m4b is answered as audio/mp4 and sized as the converted copy, not as the original.
    EXPECT_EQ(reply["mimeType"], "audio/mp4");
    const std::optional<SyncCoreResolvedFile> copy = provider->mediaSession("listen");
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->path.startsWith(support.path() + "/media_transcode_cache/"));
    EXPECT_EQ(reply["size"].toInteger(), QFileInfo(copy->path).size());

    // Closing the session deletes the copy but leaves the file in the shared root.
    provider->closeMediaSession("listen");
    EXPECT_FALSE(QFile::exists(copy->path));
    EXPECT_TRUE(QFile::exists(shared.filePath("R/talk.m4b")));

    // With the saved settings back at their defaults, the same request is refused with
    // audio_codec_unsupported.
    ASSERT_FALSE(finishTask(MediaToolSettings{}.save(support.path())).error);
    EXPECT_EQ(codeOf(request("MEDIA_METADATA_REQUEST", metadata).error), "audio_codec_unsupported");
}

TEST_F(MediaPipelineRoutingTest, TheSessionsProviderServesRangesOfWhatItsPipelineOpenedToThatConnectionOnly) {
    // This provider is built by the factory with no pipeline passed in, so it must still answer
    // video probes.
    const std::shared_ptr<DesktopP2pFileProvider> made = createDesktopFileProvider(
        bridge, "windows-pc", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; });
    QJsonObject probe = args("sample.mkv", "play", "windows-a");
    probe["_peer_connection_id"] = "connection-a";
    EXPECT_EQ(finishTask(made->handleRequest("VIDEO_PROBE_REQUEST", probe)).get()["videoCodec"], "hevc");
    // The connection that opened a session owns it: only that connection can resolve ranges from
    // it, and a probe for the same session from another device and connection is refused.
    EXPECT_EQ(made->mediaSessionOwner("play"), "connection-a");

    const QJsonObject range{{"session_id", "play"}, {"root_id", root}, {"file_id", "sample.mkv"}};
    EXPECT_EQ(made->resolveMediaRange(range, "connection-a").path, shared.filePath("R/sample.mkv"));
    EXPECT_THROW(made->resolveMediaRange(range, "connection-c"), P2pException);
    QJsonObject other = probe;
    other["_peer_device_id"] = "windows-c";
    other["_peer_connection_id"] = "connection-c";
    EXPECT_EQ(codeOf(finishTask(made->handleRequest("VIDEO_PROBE_REQUEST", other)).error),
              "document_range_forbidden");

    // An audio copy goes when the connection that asked for it closes its session.
    QJsonObject metadata = args("talk.m4b", "listen", "windows-a");
    metadata["_peer_connection_id"] = "connection-a";
    finishTask(made->handleRequest("MEDIA_METADATA_REQUEST", metadata)).get();
    const QString copy = made->mediaSession("listen")->path;
    ASSERT_TRUE(QFile::exists(copy));
    // A close from a connection that does not own the session is ignored; only the owner's close
    // removes the copy and the session.
    made->closePeerMediaSession("listen", "connection-c", "windows-c");
    EXPECT_TRUE(QFile::exists(copy));
    made->closePeerMediaSession("listen", "connection-a", "windows-a");
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_FALSE(made->mediaSession("listen"));
}
