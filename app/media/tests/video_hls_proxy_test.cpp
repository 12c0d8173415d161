#include "media/video_hls_proxy.h"

#include "peer/p2p_errors.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include "support/file_media_peer.h"

#include <gtest/gtest.h>

#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace pelmar;
using pelmar::testing::FileMediaPeer;
using pelmar::testing::finishTask;
using pelmar::testing::rawHttp;
using pelmar::testing::RawHttpReply;

namespace {

// Ends with EXT-X-ENDLIST, so the proxy reports playlistComplete() and every request for
// index.m3u8 is answered from what start() received, with no fetch.
const QString kVodPlaylist = QStringLiteral(
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXTINF:1.0,\nsegment-000000.ts\n#EXT-X-ENDLIST\n");
// Has no EXT-X-ENDLIST, so the playlist may grow: only the first request is answered from the
// cache and later ones are fetched from the peer.
const QString kEventPlaylist = QStringLiteral(
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
    "#EXTINF:1.0,\nsegment-000000.ts\n");

// Pads to six digits, e.g. 4 gives "segment-000004.ts". This is the only shape the proxy accepts
// ("segment-4.ts" and seven digits get 400), and it matches ffmpeg's "segment-%06d.ts" pattern in
// the last test.
QString segmentName(int number) {
    return QStringLiteral("segment-%1.ts").arg(number, 6, 10, QLatin1Char('0'));
}

// Sends only a request line with no Host header, to the URL's port and path. If there is no reply,
// a failure is recorded and an empty RawHttpReply is returned, so callers can still compare its
// fields.
RawHttpReply get(const QString& url, const QByteArray& method = "GET") {
    const QUrl parsed(url);
    auto outcome = finishTask(
        rawHttp(quint16(parsed.port()), method + " " + parsed.path().toUtf8() + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(outcome.value && *outcome.value) << "no answer from " << url.toStdString();
    return outcome.value && *outcome.value ? **outcome.value : RawHttpReply{};
}

// Handles Qt events in 10 ms slices so the proxy's server and its background read-ahead can
// progress. It returns at the timeout even when the condition never holds, leaving the caller's
// next EXPECT to report the failure.
void waitUntil(const std::function<bool()>& condition, int milliseconds = 2000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

class VideoHlsProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_peer = std::make_shared<FileMediaPeer>(QStringLiteral("R"), QDir::tempPath());
        // Segments are their own name's bytes; the script below decides failures.
        m_peer->segments = [this](QString name) -> QCoro::Task<QByteArray> {
            // The name is logged before the script runs, so m_fetches.count(name) is the 1-based
            // attempt number: 1 on the first request and 2 on a retry.
            m_fetches << name;
            if (m_script) {
                auto scripted = m_script(name, m_fetches.count(name));
                co_return co_await std::move(scripted);
            }
            // The default body is 1010 bytes for "index.m3u8" (10 name bytes plus 1000), which is
            // the content-length the HEAD check expects.
            co_return name.toUtf8() + QByteArray(1000, 'x');
        };
    }

    // Drops the last path part, so ".../video-hls/<token>/index.m3u8" becomes
    // ".../video-hls/<token>" and segments are addressed next to the playlist.
    QString base(const QString& url) const { return url.left(url.lastIndexOf('/')); }

    std::shared_ptr<FileMediaPeer> m_peer;
    QStringList m_fetches;
    // Empty unless a test sets it, in which case the default body above is used.
    std::function<QCoro::Task<QByteArray>(QString name, int attempt)> m_script;
};

TEST_F(VideoHlsProxyTest, PathShapesTokensAndNamesAreCheckedBeforeAnyFetch) {
    VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString url = proxy.start(kVodPlaylist);
    const QUrl parsed(url);
    EXPECT_EQ(parsed.host(), QStringLiteral("127.0.0.1"));
    // The token is 32 characters from the URL-safe alphabet, and only the playlist name follows
    // it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/video-hls/[A-Za-z0-9_-]{32}/index\\.m3u8$"))
                    .match(parsed.path())
                    .hasMatch());
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(parsed.port());
    const QString token = parsed.path().split('/').at(2);
    // An unknown token, a missing or extra path part, or a wrong prefix gives 404. A known token
    // with a badly shaped file name gives 400.
    const std::pair<QString, int> cases[] = {
        {origin + "/video-hls/" + newMediaProxyToken() + "/index.m3u8", 404},
        {origin + "/video-hls/" + token, 404},
        {origin + "/other/" + token + "/index.m3u8", 404},
        {origin + "/video-hls/" + token + "/index.m3u8/x", 404},
        {origin + "/video-hls/" + token + "/segment-4.ts", 400},
        {origin + "/video-hls/" + token + "/segment-0000001.ts", 400},
        {origin + "/video-hls/" + token + "/index.m3u", 400},
        {origin + "/video-hls/" + token + "/..", 400},
    };
    for (const auto& [address, status] : cases) {
        EXPECT_EQ(get(address).status, status) << address.toStdString();
    }
    EXPECT_EQ(get(url, "POST").status, 404);
    // All of these were rejected without asking the peer for anything.
    EXPECT_TRUE(m_fetches.isEmpty());
    // A proxy can be started only once.
    EXPECT_THROW(proxy.start(kVodPlaylist), std::logic_error);
    finishTask(proxy.close());
}

TEST_F(VideoHlsProxyTest, PlaylistComesFromTheCacheUntilAGrowingOneIsAskedAgain) {
    VideoHlsProxy vod(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString vodUrl = vod.start(kVodPlaylist);
    EXPECT_TRUE(vod.playlistComplete());
    for (int i = 0; i < 3; ++i) {
        const RawHttpReply reply = get(vodUrl);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kVodPlaylist.toUtf8());
        EXPECT_EQ(reply.headers.value("content-type"), "application/vnd.apple.mpegurl");
        EXPECT_EQ(reply.headers.value("cache-control"), "no-store, no-cache, must-revalidate");
    }
    EXPECT_TRUE(m_fetches.isEmpty());
    finishTask(vod.close());

    VideoHlsProxy event(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-2"));
    const QString eventUrl = event.start(kEventPlaylist);
    EXPECT_FALSE(event.playlistComplete());
    EXPECT_EQ(get(eventUrl).body, kEventPlaylist.toUtf8());
    EXPECT_TRUE(m_fetches.isEmpty());
    // A HEAD request after the first GET goes to the peer. Its body is empty, but content-length
    // is the fetched body's size.
    const RawHttpReply fresh = get(eventUrl, "HEAD");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(fresh.body.isEmpty());
    EXPECT_EQ(fresh.headers.value("content-length"),
              QByteArray::number(("index.m3u8" + QByteArray(1000, 'x')).size()));
    EXPECT_EQ(m_fetches, QStringList{"index.m3u8"});
    EXPECT_EQ(get(eventUrl).body, "index.m3u8" + QByteArray(1000, 'x'));
    EXPECT_EQ(m_fetches.size(), 2);
    // The peer is asked with the proxy's stream id, here "hls-2", followed by the file name.
    EXPECT_TRUE(m_peer->calls.contains(QStringLiteral("VIDEO_SEGMENT_REQUEST hls-2 index.m3u8")));
    finishTask(event.close());
}

TEST_F(VideoHlsProxyTest, ASegmentReadsTheNextTwoAheadAndTheCacheStaysAtTwelve) {
    VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString url = proxy.start(kVodPlaylist);
    const RawHttpReply four = get(base(url) + "/" + segmentName(4));
    EXPECT_EQ(four.status, 200);
    EXPECT_EQ(four.body, segmentName(4).toUtf8() + QByteArray(1000, 'x'));
    EXPECT_EQ(four.headers.value("content-type"), "video/mp2t");
    EXPECT_EQ(four.headers.value("cache-control"), "private, max-age=300, immutable");
    // Read-ahead happens after the reply is sent, so the test polls until segments 5 and 6 have
    // also been fetched.
    waitUntil([&] { return m_fetches.size() >= 3; });
    EXPECT_EQ(m_fetches, (QStringList{segmentName(4), segmentName(5), segmentName(6)}));
    // Segment 5 was already read ahead, so serving it fetches nothing new for 5 and moves the
    // window on to 7.
    EXPECT_EQ(get(base(url) + "/" + segmentName(5)).status, 200);
    waitUntil([&] { return m_fetches.size() >= 4; });
    EXPECT_EQ(m_fetches.count(segmentName(5)), 1);
    EXPECT_EQ(m_fetches.last(), segmentName(7));

    // Walking on to segment 16 never lets the cache grow past kVideoHlsCacheEntries.
    for (int n = 6; n <= 16; ++n) {
        EXPECT_EQ(get(base(url) + "/" + segmentName(n)).status, 200);
        EXPECT_LE(proxy.cachedNames().size(), kVideoHlsCacheEntries);
    }
    waitUntil([&] { return m_fetches.contains(segmentName(18)); });
    // When the cache is full, the playlist stays and the oldest segment, 4, is evicted. No segment
    // from 4 to 18 was fetched twice.
    EXPECT_EQ(proxy.cachedNames().size(), kVideoHlsCacheEntries);
    EXPECT_TRUE(proxy.cachedNames().contains("index.m3u8"));
    EXPECT_FALSE(proxy.cachedNames().contains(segmentName(4)));
    for (int n = 4; n <= 18; ++n) {
        EXPECT_EQ(m_fetches.count(segmentName(n)), 1) << n;
    }
    finishTask(proxy.close());
}

TEST_F(VideoHlsProxyTest, TransientFailuresAreTriedOnceMoreAndOthersAnswer503) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int fetches;
        int status;
    };
    // A peer time-out, an interrupted connection and "Segment Temporarily Unavailable" are retried
    // once and end in 200. "video_transcode_failed" is not retried and gives 503.
    const Case cases[] = {
        {"time-out",
         [] {
             throw P2pException(p2p_errors::kPeerTimeout, QStringLiteral("원격 기기가 응답하지 않습니다."));
         },
         2, 200},
        {"closed channel",
         [] { throw P2pException(p2p_errors::kConnectionInterrupted, QStringLiteral("gone")); }, 2, 200},
        {"data not ready",
         [] {
             throw P2pException(QStringLiteral("remote_error"),
                                QStringLiteral("Segment Temporarily Unavailable"));
         },
         2, 200},
        {"transcode failed",
         [] { throw P2pException(QStringLiteral("remote_error"), QStringLiteral("video_transcode_failed")); },
         1, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_fetches.clear();
        // Fails only the first attempt at segment 0. Read-ahead requests for later segments always
        // succeed.
        m_script = [&c](QString name, int attempt) -> QCoro::Task<QByteArray> {
            if (name == segmentName(0) && attempt == 1) {
                c.fail();
            }
            co_return name.toUtf8();
        };
        VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"),
                            QStringLiteral("hls-1"));
        const QString url = proxy.start(kVodPlaylist);
        QElapsedTimer timer;
        timer.start();
        const RawHttpReply reply = get(base(url) + "/" + segmentName(0));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(m_fetches.count(segmentName(0)), c.fetches);
        if (c.fetches == 2) {
            // The pause before the second attempt (timers may fire a few per cent early).
            EXPECT_GE(timer.elapsed(), 200);
            EXPECT_EQ(reply.body, segmentName(0).toUtf8());
            // A retry that succeeds leaves no error on the proxy.
            EXPECT_FALSE(proxy.lastError());
        } else {
            // A 503 has an empty body, and the remote message is kept as lastErrorText.
            EXPECT_EQ(reply.headers.value("content-length"), "0");
            EXPECT_EQ(proxy.lastErrorText(), QStringLiteral("video_transcode_failed"));
        }
        finishTask(proxy.close());
    }

    // Two failures in a row reach the player too.
    m_script = [](QString, int) -> QCoro::Task<QByteArray> {
        // Every attempt fails, so the retry fails too, and lastErrorText is the exception's
        // message. Because of the co_return below, the lambda is a coroutine, so the throw is
        // stored in the task and rises where the task is awaited.
        throw P2pException(p2p_errors::kPeerTimeout, QStringLiteral("원격 기기가 응답하지 않습니다."));
        co_return QByteArray();
    };
    VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString url = proxy.start(kVodPlaylist);
    EXPECT_EQ(get(base(url) + "/" + segmentName(0)).status, 503);
    EXPECT_EQ(proxy.lastErrorText(), QStringLiteral("원격 기기가 응답하지 않습니다."));
    finishTask(proxy.close());
}

TEST_F(VideoHlsProxyTest, CloseCutsTheServerWaitsAtMostTwoSecondsAndLaterFetchesFail) {
    m_script = [](QString name, int) -> QCoro::Task<QByteArray> {
        co_await QCoro::sleepFor(std::chrono::seconds(20));  // a serving device that stays silent
        co_return name.toUtf8();
    };
    VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString url = proxy.start(kVodPlaylist);
    const QUrl parsed(url);
    // The request is started but not awaited, so it is still open while close() runs.
    auto pending =
        rawHttp(quint16(parsed.port()),
                "GET " + (base(parsed.path()) + "/" + segmentName(0)).toUtf8() + " HTTP/1.1\r\n\r\n");
    waitUntil([&] { return !m_fetches.isEmpty(); });
    QElapsedTimer timer;
    timer.start();
    // close() waits for the silent fetch for roughly two seconds and then gives up. The bounds
    // allow for early timers and slow runs.
    finishTask(proxy.close());
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_GE(timer.elapsed(), 1500);  // it did wait for the silent fetch (timers may fire early)
    EXPECT_TRUE(proxy.isClosed());
    EXPECT_TRUE(proxy.cachedNames().isEmpty());
    // The open request is cut and never gets a 200.
    const auto cut = finishTask(std::move(pending)).get();
    EXPECT_FALSE(cut && cut->status == 200);
    // A new connection gets no answer within 2 s because the server is gone.
    EXPECT_FALSE(
        finishTask(rawHttp(quint16(parsed.port()), "GET " + parsed.path().toUtf8() + " HTTP/1.1\r\n\r\n",
                           std::chrono::seconds(2)))
            .get());
    // Fetching after close fails at once with the closed error.
    const auto late = finishTask(proxy.fetchSegment(segmentName(1)));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(p2pErrorText(late.error), QStringLiteral("The video HLS proxy is closed."));
    timer.restart();
    finishTask(proxy.close());  // a second close does nothing
    EXPECT_LT(timer.elapsed(), 100);
}

TEST_F(VideoHlsProxyTest, RealToolsPlayATranscodedStreamThroughTheProxy) {
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    // Fails the test rather than skipping it when a tool is missing.
    for (const auto& [tool, path] : {std::pair{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}}) {
        ASSERT_FALSE(path.isEmpty()) << tool << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
    }
    QTemporaryDir hls;
    QProcess make;
    // Makes ten seconds of 720p H.264. A keyframe every 25 frames at 25 fps lets each 1 s segment
    // start cleanly, and the segment names use the pattern that segmentName() builds.
    make.start(ffmpeg, {"-v",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=duration=10:size=1280x720:rate=25",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-g",
                        "25",
                        "-pix_fmt",
                        "yuv420p",
                        "-f",
                        "hls",
                        "-hls_time",
                        "1",
                        "-hls_playlist_type",
                        "vod",
                        "-hls_segment_filename",
                        hls.path() + "/segment-%06d.ts",
                        hls.path() + "/index.m3u8"});
    ASSERT_TRUE(make.waitForFinished(60'000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    QFile playlistFile(hls.path() + "/index.m3u8");
    ASSERT_TRUE(playlistFile.open(QIODevice::ReadOnly));
    const QString playlist = QString::fromUtf8(playlistFile.readAll());
    // Counts the ".ts" entries in the playlist: 10 s in 1 s segments gives 10.
    const int segmentCount = playlist.count(QStringLiteral(".ts"));
    ASSERT_EQ(segmentCount, 10);

    const QString folder = hls.path();
    // Serves the real segment files. A name with no file fails as the remote error
    // "video_segment_not_found".
    m_script = [folder](QString name, int) -> QCoro::Task<QByteArray> {
        QFile file(folder + "/" + name);
        if (!file.open(QIODevice::ReadOnly)) {
            throw P2pException(QStringLiteral("remote_error"), QStringLiteral("video_segment_not_found"));
        }
        co_return file.readAll();
    };
    VideoHlsProxy proxy(m_peer, QStringLiteral("windows-b"), QStringLiteral("R"), QStringLiteral("hls-1"));
    const QString url = proxy.start(playlist);

    // Awaits the child process without blocking, so Qt events, including the proxy's, are still
    // handled while the tool reads from the proxy. Standard error is appended so a failure message
    // shows the tool's errors.
    auto run = [](QString program, QStringList arguments) -> QCoro::Task<std::pair<int, QByteArray>> {
        QProcess process;
        process.start(program, arguments);
        co_await qCoro(process).waitForFinished(std::chrono::seconds(60));
        co_return std::pair{process.exitCode(),
                            process.readAllStandardOutput() + process.readAllStandardError()};
    };
    const auto [probeExit, probeOut] =
        finishTask(run(ffprobe, {"-v", "error", "-show_streams", "-of", "json", url})).get();
    ASSERT_EQ(probeExit, 0) << probeOut.toStdString();
    const QJsonObject stream =
        QJsonDocument::fromJson(probeOut).object().value("streams").toArray().at(0).toObject();
    EXPECT_EQ(stream.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(stream.value("height").toInt(), 720);

    QTemporaryDir out;
    // "-c copy" remuxes without re-encoding, which still reads every segment through the proxy.
    const auto [copyExit, copyOut] =
        finishTask(run(ffmpeg, {"-v", "error", "-i", url, "-c", "copy", out.path() + "/copy.ts"})).get();
    ASSERT_EQ(copyExit, 0) << copyOut.toStdString();
    EXPECT_GT(QFile(out.path() + "/copy.ts").size(), 0);
    // Every segment reached the tools, and none was fetched from the serving device twice.
    for (int n = 0; n < segmentCount; ++n) {
        // Read-ahead and the tools' own requests share the cache, so each segment reached the peer
        // exactly once.
        EXPECT_EQ(m_fetches.count(segmentName(n)), 1) << n;
    }
    finishTask(proxy.close());
}

}  // namespace
