// Device A plays device B's videos and music through its loopback proxies, as processes: the
// stand-in server and two test nodes on loopback over real WebRTC data channels. Real ffprobe,
// ffmpeg and curl read A's proxy URLs; what reached B is read back from B's frame log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <vector>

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

// The account that SetUp starts the server with and that every node launched by this fixture signs
// in with.
const QString kEmail = QStringLiteral("proxies@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// Fixed device ids: B serves the folder and A streams from it.
const QString kDeviceA = QStringLiteral("windows-4d4d4d4d-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-4d4d4d4d-aaaa-4bbb-8ccc-00000000000b");

// Compact one-line JSON, so a failed assertion prints the node's whole answer in the test output.
std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A tool's exit code and standard output, run while this process waits (the proxies live in node A).
std::pair<int, QByteArray> runTool(const QString& program, const QStringList& arguments) {
    // Blocks the calling thread for up to 120 s, and only standard output is kept; stderr is
    // dropped.
    QProcess process;
    process.start(program, arguments);
    // On time-out the tool is killed and reaped before returning -1 with no output, so no tool
    // outlives the call.
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished();
        return {-1, {}};
    }
    // A crashed tool also yields -1, because its exit code means nothing then; callers that expect
    // 0 see it as a failure, and the close-stream checks that expect non-zero count it as a
    // refusal.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

class MediaProxiesAcrossDevices : public e2e::AcrossDevices {
  protected:
    // ASSERT_NO_FATAL_FAILURE stops the test here if the server fails to start, before any node is
    // launched.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Ranges"), kEmail, kPassword));
    }

    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId) {
        return launchNode(name, deviceId, kEmail, kPassword);
    }

    void TearDown() override {
        // Logs are printed only on failure, so passing runs stay quiet.
        if (HasFailure()) {  // what the nodes said, for the failure's reader
            printNodeLogs({"a", "b", "c"});
        }
    }
};

TEST_F(MediaProxiesAcrossDevices, RealToolsPlayAnotherDevicesVideosThroughTheProxies) {
    // A missing tool fails the test rather than skipping it.
    for (const char* tool : {"ffmpeg", "ffprobe", "curl"}) {
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            << tool << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
    }
    const QString folder = dir.filePath("folders/V");
    ASSERT_TRUE(QDir().mkpath(folder));
    // A 10-second 1920x1080 H.264 and AAC MP4, whose codec, size and duration the direct-play
    // checks below compare against.
    makeMediaSample(folder + "/sample.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest"});
    // A 10-second 1280x720 HEVC and AC-3 MKV; the HLS checks below expect H.264 at 720 rows, so
    // what A reads must be B's transcode.
    makeMediaSample(folder + "/sample.mkv",
                    {"-f", "lavfi", "-i", "testsrc2=duration=10:size=1280x720:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=10", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                     "log-level=error", "-c:a", "ac3", "-t", "10"});
    // B's media tools: FFmpeg on.
    const QString bSupport = dataOf("b") + "/support";
    // The tools file sits in B's data directory and is written before B is launched.
    ASSERT_TRUE(QDir().mkpath(bSupport));
    {
        // The inner block ends the QFile's scope, so the file is flushed and closed before B
        // starts.
        QFile tools(bSupport + "/media-tools.json");
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tools.write(
            QJsonDocument(QJsonObject{{"ffmpegEnabled", true}, {"ffmpegPath", "/usr/bin/ffmpeg"}}).toJson());
    }
    // B must be ready before addRoot below, which returns the root id that A's stream commands
    // name.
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
    // The media proxy listens only on loopback and serves direct play under /media/.
    EXPECT_EQ(parsed.host(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(parsed.path().startsWith("/media/"));
    const auto [probeExit, probeOut] =
        runTool("ffprobe", {"-v", "error", "-show_format", "-show_streams", "-of", "json", url});
    ASSERT_EQ(probeExit, 0);
    const QJsonObject probe = QJsonDocument::fromJson(probeOut).object();
    // The first stream that ffprobe reports is taken as the video stream.
    const QJsonObject video = probe["streams"].toArray().at(0).toObject();
    EXPECT_EQ(video["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(video["width"].toInt(), 1920);
    EXPECT_EQ(video["height"].toInt(), 1080);
    // ffprobe reports the duration as a string; the 0.2 s tolerance allows for container rounding.
    EXPECT_NEAR(probe["format"].toObject()["duration"].toString().toDouble(), 10.0, 0.2);
    // Decoding to the null muxer makes ffmpeg read the whole file through the proxy.
    EXPECT_EQ(runTool("ffmpeg", {"-v", "error", "-i", url, "-f", "null", "-"}).first, 0);
    // With --fail, curl exits non-zero on an HTTP error status, so a zero exit and a matching hash
    // mean the proxy returned the file byte for byte.
    const auto [curlExit, body] = runTool("curl", {"--silent", "--fail", url});
    EXPECT_EQ(curlExit, 0);
    QFile original(folder + "/sample.mp4");
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(body), sha256(original.readAll()));
    // B's frame log must show incoming range requests, so the bytes came from B over the data
    // channel and not from A's disk.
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
    // Loopback address, any port, a 32-character URL-safe token, then index.m3u8.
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
    // A stream copy into copy.ts reads every segment of the playlist without decoding it.
    const auto [copyExit, copyOut] =
        runTool("ffmpeg", {"-v", "error", "-i", playlist, "-c", "copy", dir.filePath("copy.ts")});
    EXPECT_EQ(copyExit, 0);
    EXPECT_GT(QFileInfo(dir.filePath("copy.ts")).size(), 0);
    QStringList asked;
    // Collects the segment names that reached B as rpc_request frames whose operation is
    // VIDEO_SEGMENT_REQUEST.
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
        if (frame.frame.value("operation") == "VIDEO_SEGMENT_REQUEST") {
            asked << frame.frame.value("arguments").toObject().value("name").toString();
        }
    }
    // Ten segments, each zero-padded to six digits (n = 3 gives "segment-000003.ts"), must each
    // reach B exactly once, even though both ffprobe and ffmpeg read the playlist.
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(asked.count(QStringLiteral("segment-%1.ts").arg(n, 6, 10, QLatin1Char('0'))), 1) << n;
    }

    // Closing a stream takes its URL away.
    for (const QString& stream : {url, playlist}) {
        // Once a stream is closed, curl (with --fail and a 5 s cap) must exit non-zero, whether
        // the URL is refused, gets an error status or hangs.
        const QJsonObject closed = a->command({{"cmd", "close-stream"}, {"url", stream}}, 30000);
        EXPECT_TRUE(closed.value("ok").toBool()) << text(closed);
        EXPECT_NE(runTool("curl", {"--silent", "--fail", "--max-time", "5", stream}).first, 0);
    }
    // Closing also reached B as a VIDEO_SESSION_STOP frame.
    EXPECT_FALSE(e2e::framesOf(framesOf("b"), "in", "VIDEO_SESSION_STOP").isEmpty());
}

// A local client of a proxy: a socket that connects without blocking, may drip a request head one
// byte a second, and notes when the proxy closed it.
struct FloodClient {
    // Stays -1 until a socket is made, and the scope guard closes only descriptors that are 0 or
    // greater.
    int fd = -1;
    // Set for odd-indexed clients only, so the 2,000 split into 1,000 silent and 1,000 dripping
    // clients.
    bool dripping = false;
    // Set once the non-blocking connect completes, which is seen as POLLOUT with SO_ERROR at 0.
    bool connected = false;
    // Set when the connect fails, the proxy closes the socket, or recv or send fails. The
    // descriptor itself stays open until the scope guard runs; closed clients are only no longer
    // polled.
    bool closed = false;
    // Everything the proxy sent, such as a 408 response to a head that timed out.
    QByteArray received;
    std::chrono::steady_clock::time_point lastDrip{};
};

// Reads, connects and drips for every open client, once.
void pumpClients(std::vector<FloodClient>& clients) {
    // The two vectors run in parallel: entries[i] is the poll entry of open[i].
    std::vector<pollfd> entries;
    std::vector<FloodClient*> open;
    for (FloodClient& client : clients) {
        if (!client.closed) {
            // POLLOUT is asked for only while connecting; a connected socket is almost always
            // writable, so poll would return at once on every pass.
            entries.push_back(pollfd{client.fd, short(POLLIN | (client.connected ? 0 : POLLOUT)), 0});
            open.push_back(&client);
        }
    }
    ::poll(entries.data(), entries.size(), 50);
    // One timestamp for the whole pass, used for every drip decision.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FloodClient& client = *open[i];
        // A non-blocking connect is finished once the socket turns writable, and SO_ERROR then
        // says whether it succeeded.
        if (!client.connected && (entries[i].revents & POLLOUT) != 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                client.closed = true;
                continue;
            }
            client.connected = true;
            if (client.dripping) {
                ::send(client.fd, "GET /media/", 11, MSG_NOSIGNAL);
                client.lastDrip = now;
            }
        }
        // POLLHUP and POLLERR are read too, so the recv returns 0 or an error and the client is
        // marked closed.
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[512];
            // At most 512 bytes per pass; anything left is read on a later pass.
            const ssize_t got = ::recv(client.fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                client.received.append(buffer, got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                client.closed = true;
            }
        }
        // At most one byte per second per client. A full send buffer (EAGAIN) still counts as a
        // drip but does not close the client.
        if (client.connected && !client.closed && client.dripping && now - client.lastDrip >= 1s) {
            if (::send(client.fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                client.closed = true;
            }
            client.lastDrip = now;
        }
    }
}

// Any local process can connect to the proxies. 2,000 connections, silent ones and ones that drip a
// request head without end, against a node held to 1,024 descriptors: the node lives, a player still
// reads the video, and every one of those connections is closed within the proxy's time-outs.
TEST_F(MediaProxiesAcrossDevices, AFloodOfLocalConnectionsNeitherEndsTheNodeNorHoldsItsDescriptors) {
    // This process holds 2,000 client sockets plus its own, so its soft limit is raised toward
    // 4,096, capped at the hard limit.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 4096) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    // The test is skipped if the limit stays below 2,200.
    if (own.rlim_cur < 2200) {
        GTEST_SKIP() << "this test needs 2,200 descriptors of its own";
    }
    const QString folder = dir.filePath("folders/F");
    ASSERT_TRUE(QDir().mkpath(folder));
    makeMediaSample(folder + "/clip.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=duration=3:size=320x240:rate=25", "-f", "lavfi", "-i",
                     "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest"});
    auto b = launch("b", kDeviceB);
    // A is launched by hand so it can be capped at 1,024 descriptors and keep its own frame log.
    auto a = std::make_unique<TestNode>();
    e2e::NodeSettings settings{serverUrl, kEmail, kPassword, kDeviceA, dataOf("a"), {}, frameLogOf("a")};
    settings.maxOpenFiles = 1024;
    a->launch(settings);
    ASSERT_TRUE(a->isReady() && b->isReady()) << text(a->ready);
    const QString root = addRoot(*b, folder);
    const QJsonObject direct = a->command({{"cmd", "stream"},
                                           {"deviceId", kDeviceB},
                                           {"rootId", root},
                                           {"path", "clip.mp4"},
                                           {"mode", "direct"}},
                                          120000);
    ASSERT_TRUE(direct.value("ok").toBool()) << text(direct);
    const QString url = direct.value("url").toString();

    std::vector<FloodClient> clients(2000);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The flood targets the proxy's own port, taken from the stream URL, on loopback.
    address.sin_port = htons(quint16(QUrl(url).port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Closes every client descriptor on any exit, including failed ASSERTs that return early.
    const auto closeAll = qScopeGuard([&] {
        for (const FloodClient& client : clients) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
    });
    // Counts clients whose socket exists but whose connect has neither completed nor failed.
    const auto unresolved = [&] {
        return std::count_if(clients.begin(), clients.end(),
                             [](const FloodClient& c) { return c.fd >= 0 && !c.connected && !c.closed; });
    };
    // In waves of 25, each made or refused before the next: a burst beyond the listener's queue would
    // leave connections that the kernel completed but the node never saw, which no server can close.
    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        FloodClient& client = clients[i];
        client.dripping = i % 2 == 1;
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(client.fd, 0) << i;
        // EINPROGRESS is the normal answer for a non-blocking connect; any other error marks the
        // client closed at once.
        if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS) {
            client.closed = true;
        }
        // After every 25th socket (i = 24, 49, ...) the wave is pumped until each connect is made
        // or refused, giving 80 waves, with a shared 300 s cap.
        if (i % 25 == 24) {
            while (unresolved() > 0 && clock.elapsed() < 300'000) {
                pumpClients(clients);
            }
        }
    }
    ASSERT_EQ(unresolved(), 0);
    // The time the flood finished; the 90 s closing deadline below is counted from here.
    const qint64 floodedAtMs = clock.elapsed();

    // The node lives and answers; a player reads the whole video while the flood is held open.
    ASSERT_EQ(a->process.state(), QProcess::Running);
    // Counts node A's open descriptors from the entries under /proc/<pid>/fd.
    int descriptors = int(QDir(QStringLiteral("/proc/%1/fd").arg(a->process.processId()))
                              .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                              .size());
    // Fewer than 824 open means at least 200 of the 1,024 are still free.
    EXPECT_LT(descriptors, 1024 - 200) << "the proxy ate into the reserve";
    const QJsonObject status = a->command({{"cmd", "status"}});
    EXPECT_TRUE(status.value("ok").toBool()) << text(status);
    std::pair<int, QByteArray> probe;
    // ffprobe runs on its own thread because runTool blocks; meanwhile this thread keeps pumping,
    // so the dripping heads stay incomplete while the player reads.
    QThread* prober = QThread::create([&] {
        probe = runTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "json", url});
    });
    prober->start();
    // Not a tight spin: each pump blocks up to 50 ms in poll.
    while (!prober->isFinished()) {
        pumpClients(clients);  // the drips go on meanwhile
    }
    // Deleting the thread is valid only once it has finished, which the loop above ensures.
    delete prober;
    EXPECT_EQ(probe.first, 0);
    EXPECT_TRUE(probe.second.contains("\"h264\"")) << probe.second.toStdString();

    // Silent and dripping connections alike are closed by the proxy: the head time-out is 10 s and the
    // idle one 15 s; the limit here leaves room for a loaded machine.
    while (std::any_of(clients.begin(), clients.end(), [](const FloodClient& c) { return !c.closed; }) &&
           clock.elapsed() < floodedAtMs + 90'000) {
        pumpClients(clients);
    }
    const auto stillOpen =
        std::count_if(clients.begin(), clients.end(), [](const FloodClient& c) { return !c.closed; });
    EXPECT_EQ(stillOpen, 0);
    // Counts clients that got a 408 status line before the close. At least one is required, so
    // some head time-out answered rather than only closing silently.
    const auto timedOut = std::count_if(clients.begin(), clients.end(), [](const FloodClient& c) {
        return c.received.startsWith("HTTP/1.1 408 ");
    });
    EXPECT_GT(timedOut, 0) << "no dripping head ran into its time-out";
    std::cerr << "closed in " << (clock.elapsed() - floodedAtMs) << " ms after the flood; " << timedOut
              << " heads timed out; node A held " << descriptors << " descriptors\n";

    // And still plays afterwards.
    ASSERT_EQ(a->process.state(), QProcess::Running);
    // After the flood, curl must still read the whole clip, byte for byte.
    const auto [curlExit, body] = runTool("curl", {"--silent", "--fail", url});
    EXPECT_EQ(curlExit, 0);
    EXPECT_EQ(sha256(body), e2e::sha256OfFile(folder + "/clip.mp4"));
}

}  // namespace
}  // namespace pelmar
