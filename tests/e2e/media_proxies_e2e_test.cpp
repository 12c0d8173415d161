// Device A plays device B's videos and music through its loopback proxies, as processes: the
// stand-in server and two test nodes on loopback over real WebRTC data channels. Real ffprobe,
// ffmpeg and curl read A's proxy URLs; what reached B is read back from B's frame log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <iostream>
#include <memory>

#include "media/tests/support/media_samples.h"
#include "api/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using e2e::addRoot;
using e2e::LoggedFrame;
using e2e::sha256;
using e2e::TestNode;
using testing::await;
using testing::makeMediaSample;

const QString kEmail = QStringLiteral("proxies@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-4d4d4d4d-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-4d4d4d4d-aaaa-4bbb-8ccc-00000000000b");

std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A tool's exit code and standard output, run while this process waits (the proxies live in node A).
std::pair<int, QByteArray> runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished();
        return {-1, {}};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

class MediaProxiesAcrossDevices : public e2e::AcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Ranges"), kEmail, kPassword));
    }

    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId) {
        return launchNode(name, deviceId, kEmail, kPassword);
    }

    void TearDown() override {
        if (HasFailure()) {  // what the nodes said, for the failure's reader
            printNodeLogs({"a", "b", "c"});
        }
    }
};

TEST_F(MediaProxiesAcrossDevices, RealToolsPlayAnotherDevicesVideosThroughTheProxies) {
    const QString folder = dir.filePath("folders/V");
    ASSERT_TRUE(QDir().mkpath(folder));
    makeMediaSample(folder + "/sample.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest"});
    makeMediaSample(folder + "/sample.mkv",
                    {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1280x720:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=10", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                     "log-level=error", "-c:a", "ac3", "-t", "10"});
    // B's media tools: FFmpeg on.
    const QString bSupport = dataOf("b") + "/support";
    ASSERT_TRUE(QDir().mkpath(bSupport));
    {
        QFile tools(bSupport + "/media-tools.json");
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tools.write(
            QJsonDocument(QJsonObject{{"ffmpegEnabled", true}, {"ffmpegPath", "/usr/bin/ffmpeg"}}).toJson());
    }
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString root = addRoot(*b, folder);

    // Direct play: the file itself through the media proxy.
    const QJsonObject direct = a->command({{"cmd", "stream"},
                                           {"deviceId", kDeviceB},
                                           {"rootId", root},
                                           {"path", "sample.mp4"},
                                           {"mode", "direct"}},
                                          120000);
    ASSERT_TRUE(direct.value("ok").toBool()) << text(direct);
    const QString url = direct.value("url").toString();
    const QUrl parsed(url);
    EXPECT_EQ(parsed.host(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(parsed.path().startsWith("/media/"));
    const auto [probeExit, probeOut] =
        runTool("ffprobe", {"-v", "error", "-show_format", "-show_streams", "-of", "json", url});
    ASSERT_EQ(probeExit, 0);
    const QJsonObject probe = QJsonDocument::fromJson(probeOut).object();
    const QJsonObject video = probe["streams"].toArray().at(0).toObject();
    EXPECT_EQ(video["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(video["width"].toInt(), 1920);
    EXPECT_EQ(video["height"].toInt(), 1080);
    EXPECT_NEAR(probe["format"].toObject()["duration"].toString().toDouble(), 10.0, 0.2);
    EXPECT_EQ(runTool("ffmpeg", {"-v", "error", "-i", url, "-f", "null", "-"}).first, 0);
    const auto [curlExit, body] = runTool("curl", {"--silent", "--fail", url});
    EXPECT_EQ(curlExit, 0);
    QFile original(folder + "/sample.mp4");
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(body), sha256(original.readAll()));
    EXPECT_FALSE(e2e::framesOf(framesOf("b"), "in", "VIDEO_RANGE_REQUEST").isEmpty());

    // A transcode through the HLS proxy.
    const QJsonObject hls = a->command({{"cmd", "stream"},
                                        {"deviceId", kDeviceB},
                                        {"rootId", root},
                                        {"path", "sample.mkv"},
                                        {"mode", "hls"},
                                        {"quality", "720p"}},
                                       120000);
    ASSERT_TRUE(hls.value("ok").toBool()) << text(hls);
    const QString playlist = hls.value("url").toString();
    EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+/video-hls/[A-Za-z0-9_-]{32}/index\\.m3u8$")
                    .match(playlist)
                    .hasMatch())
        << playlist.toStdString();
    const auto [hlsProbeExit, hlsProbeOut] = runTool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json", playlist});
    ASSERT_EQ(hlsProbeExit, 0);
    const QJsonObject hlsVideo =
        QJsonDocument::fromJson(hlsProbeOut).object()["streams"].toArray().at(0).toObject();
    EXPECT_EQ(hlsVideo["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(hlsVideo["height"].toInt(), 720);
    const auto [copyExit, copyOut] =
        runTool("ffmpeg", {"-v", "error", "-i", playlist, "-c", "copy", dir.filePath("copy.ts")});
    EXPECT_EQ(copyExit, 0);
    EXPECT_GT(QFileInfo(dir.filePath("copy.ts")).size(), 0);
    QStringList asked;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
        if (frame.frame.value("operation") == "VIDEO_SEGMENT_REQUEST") {
            asked << frame.frame.value("arguments").toObject().value("name").toString();
        }
    }
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(asked.count(QStringLiteral("segment-%1.ts").arg(n, 6, 10, QLatin1Char('0'))), 1) << n;
    }

    // Closing a stream takes its URL away.
    for (const QString& stream : {url, playlist}) {
        const QJsonObject closed = a->command({{"cmd", "close-stream"}, {"url", stream}}, 30000);
        EXPECT_TRUE(closed.value("ok").toBool()) << text(closed);
        EXPECT_NE(runTool("curl", {"--silent", "--fail", "--max-time", "5", stream}).first, 0);
    }
    EXPECT_FALSE(e2e::framesOf(framesOf("b"), "in", "VIDEO_SESSION_STOP").isEmpty());
}

}  // namespace
}  // namespace pelmar
