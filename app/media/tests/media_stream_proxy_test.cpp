/*
 * Tests MediaStreamProxy, a local HTTP server that gives each registered media source a token URL
 * and answers byte-range requests with bytes it fetches from a remote peer. Here the peer is a
 * FileMediaPeer reading files from a temporary directory. Each fixture test registers sources,
 * sends raw HTTP to the proxy's loopback port through rawHttp, and waits on coroutines with
 * finishTask while the proxy keeps serving on the same event loop. Replies are checked against the
 * file bytes. The peer's recorded calls and ranges show which requests reached it, and how chunks
 * were sized, prioritized, shared, retried and cached. Standalone tests cover range parsing and
 * MIME choice, and the last test runs ffprobe, ffmpeg and curl against the proxy.
 */
#include "media/media_stream_proxy.h"

#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include "support/file_media_peer.h"
#include "support/media_samples.h"

#include <gtest/gtest.h>

#include <QCoroProcess>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace pelmar;
using pelmar::testing::FileMediaPeer;
using pelmar::testing::finishTask;
using pelmar::testing::rawHttp;
using pelmar::testing::RawHttpReply;

namespace {

// Builds deterministic pseudo-random bytes from a linear congruential step, keeping bits 16 to 23
// of each state as the byte. The same seed always yields the same content, and different seeds
// give files the tests can tell apart, such as a.mp3 and b.mp3 or an original and its converted
// copy.
QByteArray patternBytes(qint64 size, int seed = 7) {
    // Leaving the buffer uninitialized is fine here because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < size; ++i) {
        // The multiply and add wrap modulo 2^32, which is defined behaviour for the unsigned
        // state.
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 16);
    }
    return bytes;
}

// On failure ASSERT_TRUE returns only from this helper, so the calling test goes on and reports
// its own mismatches. Truncate makes a rewrite shrink the file, which the converted-copy test
// needs when it replaces 200,000 bytes with 150,000.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// relativePath and name are both the bare file name, matching files put in the fixture directory
// by addFile. The hash is built from the name, so every entry of one name carries the same value.
RemoteEntry entryFor(const QString& name, qint64 size, std::optional<QString> mime = std::nullopt) {
    RemoteEntry entry;
    entry.relativePath = name;
    entry.name = name;
    entry.size = size;
    entry.mimeType = std::move(mime);
    entry.hash = QStringLiteral("version-of-") + name;
    return entry;
}

quint16 portOf(const QString& url) {
    return quint16(QUrl(url).port());
}

QByteArray pathOf(const QString& url) {
    return QUrl(url).path().toUtf8();
}

// Sends one HTTP/1.1 request to the proxy's port. Each header line in extraHeaders must end in
// CRLF, because the blank line that closes the head follows it directly. The outcome nests two
// optionals: the task finished, and a reply was read. If either is missing, a failure is recorded
// and a default reply is returned, so the caller's own checks fail instead of dereferencing
// nothing.
RawHttpReply get(const QString& url, const QByteArray& extraHeaders = {}, const QByteArray& method = "GET") {
    auto outcome =
        finishTask(rawHttp(portOf(url), method + " " + pathOf(url) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                                            extraHeaders + "\r\n"));
    EXPECT_TRUE(outcome.value && *outcome.value) << "no answer from " << url.toStdString();
    return outcome.value && *outcome.value ? **outcome.value : RawHttpReply{};
}

// exitCode stays -1 unless the process exited normally, so a crash fails the exit-code checks.
struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a tool without blocking the event loop that serves it.
ProcessResult runTool(const QString& program, const QStringList& arguments) {
    // Program and arguments are taken by value so the coroutine frame owns its own copies while it
    // is suspended.
    auto run = [](QString program, QStringList arguments) -> QCoro::Task<ProcessResult> {
        QProcess process;
        process.start(program, arguments);
        co_await qCoro(process).waitForFinished(std::chrono::seconds(60));
        co_return ProcessResult{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                                process.readAllStandardOutput(), process.readAllStandardError()};
    };
    return finishTask(run(program, arguments)).get();
}

// Each test gets a fresh temporary directory and a FileMediaPeer over it. Files written with
// addFile are what the peer serves, and the peer records its calls and range requests so tests can
// count what reached it.
class MediaStreamProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The peer id matches the last argument of every registration in this fixture.
        m_peer = std::make_shared<FileMediaPeer>(QStringLiteral("R"), m_dir.path());
    }

    // Returns the full path so a test can rewrite the file later.
    QString addFile(const QString& name, const QByteArray& bytes) {
        writeFile(m_dir.path() + "/" + name, bytes);
        return m_dir.path() + "/" + name;
    }

    // Registration alone sends nothing to the peer; the session opens on the first read, as the
    // lazy-track test checks.
    std::shared_ptr<RemoteMediaSource> registerLazy(MediaStreamProxy& proxy, const RemoteEntry& entry) {
        return finishTask(proxy.registerLazy(entry, QStringLiteral("windows-b"), QStringLiteral("R"))).get();
    }
    // The chunked flag picks whole-chunk reads, or 24 KiB reads when false. Every range of this
    // source carries the session id "video-session-1", and the entry size is passed again as the
    // total length.
    std::shared_ptr<RemoteMediaSource> registerVideo(MediaStreamProxy& proxy, const RemoteEntry& entry,
                                                     bool chunked = true) {
        return finishTask(proxy.registerVideo(chunked, std::chrono::seconds(3), entry,
                                              QStringLiteral("video/mp4"), QStringLiteral("windows-b"),
                                              QStringLiteral("R"), QStringLiteral("video-session-1"),
                                              entry.size))
            .get();
    }

    QTemporaryDir m_dir;
    std::shared_ptr<FileMediaPeer> m_peer;
};

// parseSingleHttpByteRange returns an inclusive start and end clamped to the file, or nothing. For
// example, "bytes=-100" on 1000 bytes takes the last 100, 900 to 999; a suffix or end beyond the
// file clamps to 999; only the first range of a list counts. Reversed bounds, a start at or past
// the end, signs, non-digits, a zero suffix, a number too large for qint64, a missing dash,
// another unit and any range of an empty file all give nothing.
TEST(HttpByteRangeTest, FirstRangeOfTheHeaderAgainstTheFileSize) {
    struct Case {
        const char* header;
        qint64 size;
        std::optional<HttpByteRange> expected;
    };
    const Case cases[] = {
        {"bytes=0-", 1000, HttpByteRange{0, 999}},
        {"bytes=-100", 1000, HttpByteRange{900, 999}},
        {"bytes=-2000", 1000, HttpByteRange{0, 999}},
        {"bytes=100-5000", 1000, HttpByteRange{100, 999}},
        {"bytes= 5 - 9 ", 1000, HttpByteRange{5, 9}},
        {"bytes=0-99,200-299", 1000, HttpByteRange{0, 99}},
        {"bytes=500-100", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=abc-", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=+5-9", 1000, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
        {"bytes=5", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"items=0-5", 1000, std::nullopt},
        {"bytes=0-", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSingleHttpByteRange(QString::fromLatin1(c.header), c.size), c.expected) << c.header;
    }
}

// A specific type is kept even when the extension disagrees, as with video/webm on a.mp3. An empty
// or generic type falls back to the extension, matched case-insensitively. An unknown extension
// gives application/octet-stream even for text/plain.
TEST(MediaStreamProxyMimeTest, PlayerTypeFromTheMimeTypeOrTheExtension) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"audio/x-custom", "a.bin", "audio/x-custom"},
        {"video/webm", "a.mp3", "video/webm"},
        {"application/octet-stream", "A.MP3", "audio/mpeg"},
        {"", "a.m4a", "audio/mp4"},
        {"", "a.aac", "audio/mp4"},
        {"", "a.wav", "audio/wav"},
        {"", "a.flac", "audio/flac"},
        {"", "a.ogg", "audio/ogg"},
        {"", "a.mp4", "video/mp4"},
        {"", "a.m4v", "video/mp4"},
        {"", "a.mov", "video/quicktime"},
        {"", "a.mkv", "video/x-matroska"},
        {"text/plain", "notes", "application/octet-stream"},
    };
    for (const auto& [mime, name, expected] : cases) {
        EXPECT_EQ(MediaStreamProxy::playableMime(mime, name), QString::fromLatin1(expected)) << name;
    }
}

TEST_F(MediaStreamProxyTest, AnswersByteRangesOfAThousandByteFileOverARealSocket) {
    const QByteArray file = patternBytes(1000);
    addFile("t.mp3", file);
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000, "audio/mpeg"));
    const QString url = proxy.uri(*source);
    // The server listens on the loopback address only.
    EXPECT_EQ(proxy.server()->address().toString(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:")));
    // Tokens are exactly 32 characters of letters, digits, underscore and dash, so they fit in a
    // URL path unescaped.
    EXPECT_EQ(source->token.size(), 32);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(source->token).hasMatch());

    struct Case {
        QByteArray range;  // empty: no header
        int status;
        QByteArray contentRange;  // empty: none expected
        qint64 start;
        qint64 end;
    };
    // No range header yields 200 with the whole file and no content-range. A non-bytes unit such
    // as "items" is ignored the same way, while a malformed or unsatisfiable bytes range yields
    // 416.
    const Case cases[] = {
        {"", 200, "", 0, 999},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 999},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 999},
        {"bytes=-2000", 206, "bytes 0-999/1000", 0, 999},
        {"bytes=100-5000", 206, "bytes 100-999/1000", 100, 999},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 99},
        {"items=5-9", 200, "", 0, 999},
        {"bytes=500-100", 416, "bytes */1000", 0, -1},
        {"bytes=1000-", 416, "bytes */1000", 0, -1},
        {"bytes=abc-", 416, "bytes */1000", 0, -1},
        {"bytes=-0", 416, "bytes */1000", 0, -1},
        {"bytes=99999999999999999999-", 416, "bytes */1000", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        const RawHttpReply reply = get(url, c.range.isEmpty() ? QByteArray() : "range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.value("content-range"), c.contentRange);
        if (c.status == 416) {
            EXPECT_EQ(reply.headers.value("content-length"), "0");
            EXPECT_TRUE(reply.body.isEmpty());
            continue;
        }
        EXPECT_EQ(reply.headers.value("accept-ranges"), "bytes");
        EXPECT_EQ(reply.headers.value("content-type"), "audio/mpeg");
        // For "bytes=-100" the expected length is 999 - 900 + 1 = 100.
        EXPECT_EQ(reply.headers.value("content-length"), QByteArray::number(c.end - c.start + 1));
        EXPECT_EQ(reply.body, file.mid(c.start, c.end - c.start + 1));
    }
    // Each proxy test ends with close so no server or session outlives the test.
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, HeadAnswersTheHeadersOfTheGetWithoutAnyPeerRequest) {
    addFile("t.mp3", patternBytes(1000));
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000));
    const RawHttpReply head = get(proxy.uri(*source), "range: bytes=-100\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.value("content-range"), "bytes 900-999/1000");
    EXPECT_EQ(head.headers.value("content-length"), "100");
    EXPECT_EQ(head.headers.value("content-type"), "audio/mpeg");
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_TRUE(m_peer->calls.isEmpty()) << m_peer->calls.join(", ").toStdString();
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, UnknownTokensOtherPathsOtherMethodsAndEmptyFilesAreRefused) {
    addFile("t.mp3", patternBytes(1000));
    addFile("empty.mp3", {});
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000));
    auto empty = registerLazy(proxy, entryFor("empty.mp3", 0));
    const QString url = proxy.uri(*source);
    // Token URLs have the form base/media/<token>, so this cut leaves the server root.
    const QString base = url.left(url.indexOf("/media/"));
    // A well-formed token that was never registered is as unknown as a wrong prefix or an extra
    // path segment.
    EXPECT_EQ(get(base + "/media/" + newMediaProxyToken()).status, 404);
    EXPECT_EQ(get(base + "/other/" + source->token).status, 404);
    EXPECT_EQ(get(url + "/extra").status, 404);
    // Methods other than GET and HEAD get 404 too, not 405.
    EXPECT_EQ(get(url, {}, "POST").status, 404);
    EXPECT_EQ(get(url, {}, "DELETE").status, 404);
    // An empty file cannot satisfy any range. Without a range header the answer is 416 with no
    // content-range; with one, it reports size 0.
    const RawHttpReply emptyReply = get(proxy.uri(*empty));
    EXPECT_EQ(emptyReply.status, 416);
    EXPECT_FALSE(emptyReply.headers.contains("content-range"));
    EXPECT_EQ(get(proxy.uri(*empty), "range: bytes=0-\r\n").headers.value("content-range"), "bytes */0");
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, TwoSimultaneousReadsOfOneRangeShareOnePeerRequest) {
    const QByteArray file = patternBytes(1000);
    addFile("t.mp3", file);
    // The delay keeps the first peer read pending while the second request arrives, so the proxy
    // has to join the two rather than issue a second range.
    m_peer->rangeDelay = std::chrono::milliseconds(100);
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000));
    const quint16 port = portOf(proxy.uri(*source));
    const QByteArray request =
        "GET " + pathOf(proxy.uri(*source)) + " HTTP/1.1\r\nrange: bytes=0-499\r\n\r\n";
    // Both requests are created before either is awaited, so they are in flight together.
    auto both = [](quint16 port, QByteArray request) -> QCoro::Task<std::pair<QByteArray, QByteArray>> {
        auto first = rawHttp(port, request);
        auto second = rawHttp(port, request);
        auto a = co_await std::move(first);
        auto b = co_await std::move(second);
        co_return std::pair{a ? a->body : QByteArray(), b ? b->body : QByteArray()};
    };
    const auto [a, b] = finishTask(both(port, request)).get();
    EXPECT_EQ(a, file.left(500));
    EXPECT_EQ(b, file.left(500));
    EXPECT_EQ(m_peer->ranges.size(), 1);
    EXPECT_EQ(m_peer->count("MEDIA_SESSION_OPEN_REQUEST"), 1);
    finishTask(proxy.close());
}

// Checks pipelining and keep-alive on a single socket, then a request that closes it.
TEST_F(MediaStreamProxyTest, AnswersSeveralRequestsOnOneKeptAliveConnection) {
    const QByteArray file = patternBytes(1000);
    addFile("t.mp3", file);
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000));
    const QString url = proxy.uri(*source);
    auto session = [](QString url) -> QCoro::Task<QList<RawHttpReply>> {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, portOf(url));
        co_await qCoro(socket).waitForConnected(std::chrono::seconds(5));
        QList<RawHttpReply> replies;
        // Pipelined: both requests go out before the first answer.
        socket.write("GET " + pathOf(url) + " HTTP/1.1\r\nrange: bytes=0-9\r\n\r\nHEAD " + pathOf(url) +
                     " HTTP/1.1\r\n\r\n");
        for (bool head : {false, true}) {
            // The head flag tells the reader that a HEAD answer carries a content-length but no
            // body.
            auto reading = pelmar::testing::readRawHttpReply(&socket, head, std::chrono::seconds(5));
            auto reply = co_await std::move(reading);
            if (reply) {
                replies << *reply;
            }
        }
        // This request asks for connection: close, which the proxy echoes before shutting the
        // socket.
        socket.write("GET " + pathOf(url) + " HTTP/1.1\r\nrange: bytes=990-\r\nconnection: close\r\n\r\n");
        auto reading = pelmar::testing::readRawHttpReply(&socket, false, std::chrono::seconds(5));
        auto last = co_await std::move(reading);
        if (last) {
            replies << *last;
        }
        co_return replies;
    };
    const QList<RawHttpReply> replies = finishTask(session(url)).get();
    ASSERT_EQ(replies.size(), 3);
    EXPECT_EQ(replies[0].body, file.left(10));
    EXPECT_FALSE(replies[0].closed);
    // A HEAD without a range answers like a full GET: 200 and the whole length.
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[1].headers.value("content-length"), "1000");
    EXPECT_EQ(replies[2].body, file.mid(990));
    EXPECT_EQ(replies[2].headers.value("connection"), "close");
    EXPECT_TRUE(replies[2].closed);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, OversizedAndMalformedRequestsGetBadRequestAndAClosedConnection) {
    addFile("t.mp3", patternBytes(1000));
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("t.mp3", 1000));
    const quint16 port = portOf(proxy.uri(*source));
    const QByteArray path = pathOf(proxy.uri(*source));
    // The first two requests exceed the head limit, the second without ever ending its head, so
    // the proxy must reject by size instead of waiting. The rest break the request line or a
    // header line, or announce a body through chunked transfer encoding or a negative length. Each
    // gets 400 and a closed connection.
    const QByteArray cases[] = {
        "GET " + path + " HTTP/1.1\r\nx-padding: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\nx-padding: " + QByteArray(17 * 1024, 'a'),  // never ends its head
        "GET " + path + "\r\n\r\n",
        "GET " + path + " HTTP/2\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\nno colon here\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\ncontent-length: -4\r\n\r\n",
    };
    for (const QByteArray& request : cases) {
        SCOPED_TRACE(request.left(60).toStdString());
        const auto reply = finishTask(rawHttp(port, request)).get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_TRUE(reply->closed);
    }
    // Just under the bound is still served.
    const auto fits =
        finishTask(rawHttp(port, "GET " + path + " HTTP/1.1\r\nx-padding: " +
                                     QByteArray(16 * 1024 - 200, 'a') + "\r\nrange: bytes=0-3\r\n\r\n"))
            .get();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 206);
    // Across all these requests, only one session opening is expected.
    EXPECT_TRUE(m_peer->count("MEDIA_SESSION_OPEN") == 1);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, LazyTrackOpensItsSessionOnTheFirstReadAndRetriesAFailedOpening) {
    const QByteArray file = patternBytes(5000);
    addFile("song.flac", file);
    MediaStreamProxy proxy(524'288, m_peer);
    auto source = registerLazy(proxy, entryFor("song.flac", 5000, "audio/flac"));
    // A lazy source starts with placeholder metadata drawn from the entry and opens no session at
    // registration.
    EXPECT_EQ(source->metadata.title, QStringLiteral("song.flac"));
    EXPECT_EQ(source->metadata.artist, QStringLiteral("Unknown artist"));
    EXPECT_EQ(source->metadata.album, QStringLiteral("Unknown album"));
    EXPECT_EQ(source->metadata.format, QStringLiteral("flac"));
    EXPECT_FALSE(source->sessionReady);
    EXPECT_TRUE(m_peer->calls.isEmpty());

    // Fails before and after the reconnect: this request gets no bytes, and no length that the
    // session might not serve.
    m_peer->failOpens = 2;
    const RawHttpReply failed = get(proxy.uri(*source), "range: bytes=0-99\r\n");
    // 502 with no body: the proxy sends neither bytes nor a length it might not be able to serve.
    EXPECT_EQ(failed.status, 502);
    EXPECT_TRUE(failed.body.isEmpty());
    EXPECT_FALSE(source->sessionReady);

    const RawHttpReply read = get(proxy.uri(*source), "range: bytes=0-99\r\n");
    EXPECT_EQ(read.body, file.left(100));
    EXPECT_TRUE(source->sessionReady);
    EXPECT_TRUE(source->chunkedRangeTransport);  // from the opening's answer
    // Three openings: the two that failed and the one that succeeded.
    EXPECT_EQ(m_peer->count("MEDIA_SESSION_OPEN_REQUEST"), 3);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, ChunksFollowTheTransportAndReadAheadAsksNearChunksFirst) {
    const qint64 mib = 1'048'576;
    addFile("movie.mp4", patternBytes(6 * mib));
    addFile("old.mp4", patternBytes(100'000));
    // With 1 MiB chunks and three chunks of read-ahead, a read of chunk 0 asks for it at priority
    // 100, the next chunk at 80 and the two after at 30.
    MediaStreamProxy proxy(mib, m_peer, {.maxMemoryBytes = 64 * mib, .prefetchChunks = 3});
    auto video = registerVideo(proxy, entryFor("movie.mp4", 6 * mib));
    const RawHttpReply first = get(proxy.uri(*video), "range: bytes=0-1048575\r\n");
    EXPECT_EQ(first.body.size(), mib);
    // Let the read-ahead arrive.
    QElapsedTimer waited;
    waited.start();
    // Polls events for up to two seconds until those four ranges arrive.
    while (m_peer->ranges.size() < 4 && waited.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(m_peer->ranges.size(), 4);
    struct Expected {
        qint64 offset;
        int priority;
    };
    const Expected expected[] = {{0, 100}, {mib, 80}, {2 * mib, 30}, {3 * mib, 30}};
    QSet<qint64> sequences;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_peer->ranges[i].operation, QStringLiteral("VIDEO_RANGE_REQUEST"));
        EXPECT_EQ(m_peer->ranges[i].offset, expected[i].offset);
        EXPECT_EQ(m_peer->ranges[i].length, mib);
        EXPECT_EQ(m_peer->ranges[i].priority, expected[i].priority);
        EXPECT_EQ(m_peer->ranges[i].sessionId, QStringLiteral("video-session-1"));
        sequences.insert(m_peer->ranges[i].sequence);
    }
    EXPECT_EQ(sequences.size(), 4);  // every range of a session carries its own number
    // The read-ahead answers the player's next reads from the cache.
    const RawHttpReply next = get(proxy.uri(*video), "range: bytes=1048576-3145727\r\n");
    EXPECT_EQ(next.body.size(), 2 * mib);
    // Only the chunks beyond those read ahead are new: 4 MiB after the chunk at 1 MiB went out,
    // 5 MiB after the one at 2 MiB.
    ASSERT_EQ(m_peer->ranges.size(), 6);
    EXPECT_EQ(m_peer->ranges[4].offset, 4 * mib);
    EXPECT_EQ(m_peer->ranges[4].priority, 30);  // beyond one chunk past the requested end
    EXPECT_EQ(m_peer->ranges[5].offset, 5 * mib);

    // Without the chunked transport a source reads 24 KiB at a time.
    auto small = registerVideo(proxy, entryFor("old.mp4", 100'000), false);
    // 100,000 bytes in 24,576-byte reads take five ranges, four full and one of 1,696 bytes; only
    // the first length is checked.
    const int before = m_peer->ranges.size();
    const RawHttpReply whole = get(proxy.uri(*small));
    EXPECT_EQ(whole.body.size(), 100'000);
    EXPECT_EQ(m_peer->ranges[before].length, 24'576);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, AJumpOfThePlaybackPositionStopsTheEarlierReadAhead) {
    const qint64 mib = 1'048'576;
    const QString path = m_dir.path() + "/long.mp4";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(60 * mib));  // sparse: reads give zeros
    }
    // A 60 MiB sparse file, 1 MiB chunks and three chunks of read-ahead.
    MediaStreamProxy proxy(mib, m_peer, {.maxMemoryBytes = 64 * mib, .prefetchChunks = 3});
    auto video = registerVideo(proxy, entryFor("long.mp4", 60 * mib));
    EXPECT_EQ(get(proxy.uri(*video), "range: bytes=0-1048575\r\n").body.size(), mib);
    EXPECT_EQ(video->seekGeneration, 0);
    // 52,428,800 is 50 MiB, far from the first read, so the seek generation rises from 0 to 1.
    EXPECT_EQ(get(proxy.uri(*video), "range: bytes=52428800-53477375\r\n").body.size(), mib);
    EXPECT_EQ(video->seekGeneration, 1);
    // A read-ahead begun for the old position ends without asking for anything once the position
    // jumped.
    const int asked = m_peer->ranges.size();
    // Gives the stale read-ahead time to run to its end.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    // Reads close to the last one keep the generation.
    EXPECT_EQ(get(proxy.uri(*video), "range: bytes=53477376-54525951\r\n").body.size(), mib);
    EXPECT_EQ(video->seekGeneration, 1);
    // Every range asked since the jump lies at or beyond 50 MiB, so nothing more was fetched for
    // the old position.
    for (int i = asked; i < m_peer->ranges.size(); ++i) {
        EXPECT_GE(m_peer->ranges[i].offset, 50 * mib);
    }
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, MemoryLimitDropsTheEarlierSourcesOldestChunksFirst) {
    const qint64 chunk = kUnchunkedMediaRangeBytes;
    addFile("a.mp3", patternBytes(10 * chunk, 1));
    addFile("b.mp3", patternBytes(10 * chunk, 2));
    // The limit holds four chunks. The sources are read through readRange directly, without HTTP.
    MediaStreamProxy proxy(524'288, m_peer, {.maxMemoryBytes = 4 * chunk});
    auto a = registerLazy(proxy, entryFor("a.mp3", 10 * chunk));
    auto b = registerLazy(proxy, entryFor("b.mp3", 10 * chunk));
    // Three chunks of a, then one of b, fill the cache exactly.
    for (qint64 i = 0; i < 3; ++i) {
        finishTask(proxy.readRange(a, i * chunk, chunk)).get();
    }
    finishTask(proxy.readRange(b, 0, chunk)).get();
    EXPECT_EQ(proxy.cachedBytes(), 4 * chunk);
    // The fifth chunk evicts a's chunk at offset 0, leaving a with its chunks at one and two chunk
    // lengths and b with its two.
    finishTask(proxy.readRange(b, chunk, chunk)).get();  // one over the limit
    EXPECT_EQ(proxy.cachedBytes(), 4 * chunk);
    EXPECT_EQ(a->chunks.size(), 2u);
    EXPECT_EQ(a->chunks.front().offset, chunk);  // a's oldest went
    EXPECT_EQ(b->chunks.size(), 2u);
    // A cached chunk that covers a smaller range answers it without a request.
    const int asked = m_peer->ranges.size();
    // Bytes 100 to 149 lie inside b's cached chunk at offset 0.
    EXPECT_EQ(finishTask(proxy.readRange(b, 100, 50)).get(), patternBytes(10 * chunk, 2).mid(100, 50));
    EXPECT_EQ(m_peer->ranges.size(), asked);
    finishTask(proxy.close());
    // close releases every cached chunk.
    EXPECT_EQ(proxy.cachedBytes(), 0);
}

TEST_F(MediaStreamProxyTest, AFailedChunkIsReadOnceMoreAfterAReconnectThenTheBodyEnds) {
    const QByteArray file = patternBytes(100'000);
    addFile("t.mp3", file);
    m_peer->chunked = false;  // 24 KiB reads
    MediaStreamProxy proxy(1'048'576, m_peer);
    auto track = registerLazy(proxy, entryFor("t.mp3", 100'000));
    // With one failure, the read at 24,576 fails once. The proxy reconnects, reads that chunk
    // again and serves the whole file.
    int failures = 1;
    // Captures failures by reference, so setting it to 2 below re-arms the failure; the
    // post-decrement makes exactly that many matching calls fail.
    m_peer->failRange = [&failures](const FileMediaPeer::RangeCall& call) {
        return call.offset == 24'576 && failures-- > 0;
    };
    const RawHttpReply recovered = get(proxy.uri(*track));
    EXPECT_EQ(recovered.body, file);
    EXPECT_EQ(m_peer->reconnects, 1);

    // A second source of the same file, so that no cached chunk hides the reads.
    auto second = registerLazy(proxy, entryFor("t.mp3", 100'000));
    // Two failures: the read fails, the retry after the reconnect fails too, and the body stops
    // after the first 24,576 bytes.
    failures = 2;
    const RawHttpReply cut = get(proxy.uri(*second));
    // The full length was already promised in the head, so the short body can only end by closing
    // the connection.
    EXPECT_EQ(cut.headers.value("content-length"), "100000");
    EXPECT_EQ(cut.body, file.left(24'576));
    EXPECT_TRUE(cut.closed);  // the player cannot find the next answer's start in this connection
    EXPECT_EQ(m_peer->reconnects, 2);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, AfterAReconnectAConvertedTrackIsReopenedAndNeverServesTheOriginal) {
    const QByteArray original = patternBytes(300'000, 3);
    const QByteArray converted = patternBytes(200'000, 4);
    addFile("talk.m4b", original);
    const QString copy = addFile("talk-converted.m4a", converted);
    // The peer serves talk-converted.m4a for talk.m4b, so the source takes size and type from the
    // converted copy: 200,000 bytes of audio/mp4.
    m_peer->convertedCopies.insert(QStringLiteral("talk.m4b"), copy);
    // Nothing stays cached, so every read below reaches the serving device.
    MediaStreamProxy proxy(524'288, m_peer, {.maxMemoryBytes = 50'000});
    auto source = finishTask(proxy.registerSource(entryFor("talk.m4b", 300'000), QStringLiteral("windows-b"),
                                             QStringLiteral("R")))
                      .get();
    EXPECT_EQ(source->metadata.size, 200'000);
    EXPECT_EQ(source->metadata.mimeType, QStringLiteral("audio/mp4"));
    // The first read after 100,000 bytes finds the session closed with the old connection.
    bool failedOnce = false;
    m_peer->failRange = [&failedOnce](const FileMediaPeer::RangeCall& call) {
        if (call.offset >= 100'000 && !failedOnce) {
            failedOnce = true;
            return true;
        }
        return false;
    };
    const RawHttpReply reopened = get(proxy.uri(*source), "range: bytes=0-99999\r\n");
    EXPECT_EQ(reopened.body, converted.left(100'000));
    const RawHttpReply rest = get(proxy.uri(*source), "range: bytes=100000-\r\n");
    EXPECT_EQ(rest.body, converted.mid(100'000));
    // Two metadata requests: one at registration, one when the session is reopened after the
    // failed read.
    EXPECT_EQ(m_peer->count("MEDIA_METADATA_REQUEST"), 2);

    // A new conversion of another length cannot continue the body: it ends early instead.
    failedOnce = false;
    writeFile(copy, patternBytes(150'000, 5));
    const RawHttpReply changed = get(proxy.uri(*source), "range: bytes=190000-\r\n");
    // 206 with an empty body: the head goes out, but the bytes from 190,000 on are not continued
    // from a copy of another length.
    EXPECT_EQ(changed.status, 206);
    EXPECT_TRUE(changed.body.isEmpty());
    EXPECT_FALSE(changed.body.contains(original.mid(190'000, 100)));
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, APausedPlayerStopsThePeerReads) {
    const qint64 mib = 1'048'576;
    const QString path = m_dir.path() + "/big.mp4";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(200 * mib));
    }
    // A 200 MiB sparse file read by a player that takes about 1 MiB and then stops reading.
    MediaStreamProxy proxy(mib, m_peer, {.maxMemoryBytes = 64 * mib, .prefetchChunks = 3});
    auto video = registerVideo(proxy, entryFor("big.mp4", 200 * mib));
    auto pausedReader = [](QString url) -> QCoro::Task<qint64> {
        QTcpSocket socket;
        socket.setReadBufferSize(mib);  // Qt stops taking bytes from the system beyond this
        socket.connectToHost(QHostAddress::LocalHost, portOf(url));
        co_await qCoro(socket).waitForConnected(std::chrono::seconds(5));
        socket.write("GET " + pathOf(url) + " HTTP/1.1\r\nrange: bytes=0-\r\n\r\n");
        qint64 received = 0;
        // Reads until at least 1 MiB has arrived, in pieces of at most 1 MiB.
        while (received < mib) {
            co_await qCoro(socket).waitForReadyRead(std::chrono::seconds(5));
            received += socket.read(mib).size();
        }
        // The player pauses: nothing more is read for a while.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1500));
        co_return received;
    };
    EXPECT_GE(finishTask(pausedReader(proxy.uri(*video))).get(), mib);
    // The socket buffers hold a few MiB at most; without back-pressure all 200 chunks are read.
    EXPECT_LT(m_peer->ranges.size(), 40) << m_peer->ranges.size();
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, CloseEndsOnlyOpenedSessionsTogetherAndTheNextRegistrationGetsANewServer) {
    const QByteArray file = patternBytes(1000);
    QList<std::shared_ptr<RemoteMediaSource>> tracks;
    MediaStreamProxy proxy(524'288, m_peer);
    // Fifty lazy tracks, of which only the first five get a session through preload, plus one
    // video source.
    for (int i = 0; i < 50; ++i) {
        const QString name = QStringLiteral("track-%1.mp3").arg(i);
        addFile(name, file);
        tracks << registerLazy(proxy, entryFor(name, 1000));
    }
    for (int i = 0; i < 5; ++i) {
        finishTask(proxy.preload(tracks[i])).get();
    }
    // The video source is a separate registration of the same file as the first track.
    auto video = registerVideo(proxy, entryFor("track-0.mp3", 1000));
    const QString oldUrl = proxy.uri(*tracks[0]);
    const quint16 oldPort = portOf(oldUrl);
    // The peer no longer answers closing requests, so close must not wait on each answer; the
    // whole close has to finish within three seconds.
    m_peer->muteCloses = true;

    QElapsedTimer timer;
    timer.start();
    finishTask(proxy.close());
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(m_peer->count("MEDIA_SESSION_CLOSE"), 5);  // the 45 never opened send nothing
    EXPECT_EQ(m_peer->count("VIDEO_SESSION_STOP"), 1);
    EXPECT_EQ(proxy.cachedBytes(), 0);
    EXPECT_TRUE(proxy.sources().isEmpty());
    EXPECT_EQ(proxy.server(), nullptr);
    // Nothing listens on the old port any more, so rawHttp gives no reply within two seconds.
    EXPECT_FALSE(
        finishTask(rawHttp(oldPort, "GET " + pathOf(oldUrl) + " HTTP/1.1\r\n\r\n", std::chrono::seconds(2)))
            .get());

    m_peer->muteCloses = false;
    auto again = registerLazy(proxy, entryFor("track-1.mp3", 1000));
    // Registering after close starts a new server on another port.
    EXPECT_NE(portOf(proxy.uri(*again)), oldPort);
    EXPECT_EQ(get(proxy.uri(*again)).body, file);
    // Swaps the old port for the new one in the old URL. The token is unknown to the new server
    // because close dropped every source.
    QString oldTokenOnNewServer = oldUrl;
    oldTokenOnNewServer.replace(QString::number(oldPort), QString::number(portOf(proxy.uri(*again))));
    EXPECT_EQ(get(oldTokenOnNewServer).status, 404);
    finishTask(proxy.close());
}

TEST_F(MediaStreamProxyTest, RealToolsReadAVideoThroughTheProxy) {
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    // Missing tools fail the test rather than skip it.
    for (const auto& [tool, path] : {std::pair{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}, {"curl", curl}}) {
        ASSERT_FALSE(path.isEmpty()) << tool << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
    }
    const QString sample = pelmar::testing::MediaSamples::get().path("sample.mp4");
    QFile::copy(sample, m_dir.path() + "/sample.mp4");
    QFile original(sample);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray bytes = original.readAll();

    // Small chunks, so that the tools' reads cross many chunk borders and seek inside the file.
    MediaStreamProxy proxy(65'536, m_peer, {.maxMemoryBytes = 262'144, .prefetchChunks = 2});
    auto video = registerVideo(proxy, entryFor("sample.mp4", bytes.size()));
    // preload opens the session before any tool connects.
    finishTask(proxy.preload(video)).get();
    const QString url = proxy.uri(*video);

    // ffprobe reads the container and stream info through ranged reads, and must find an h264
    // stream of 640 by 360 lasting about three seconds.
    const ProcessResult probe =
        runTool(ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", url});
    ASSERT_EQ(probe.exitCode, 0) << probe.err.toStdString();
    const QJsonObject json = QJsonDocument::fromJson(probe.out).object();
    const QJsonObject stream = json.value("streams").toArray().at(0).toObject();
    EXPECT_EQ(stream.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(stream.value("width").toInt(), 640);
    EXPECT_EQ(stream.value("height").toInt(), 360);
    EXPECT_NEAR(json.value("format").toObject().value("duration").toString().toDouble(), 3.0, 0.2);

    // Decoding to the null muxer reads every packet, and a nonzero exit means ffmpeg reported an
    // error.
    const ProcessResult decode = runTool(ffmpeg, {"-v", "error", "-i", url, "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err.toStdString();

    // --fail makes curl exit nonzero on an HTTP error status. The SHA-256 of the body must equal
    // that of the sample.
    const ProcessResult whole = runTool(curl, {"--silent", "--fail", url});
    EXPECT_EQ(whole.exitCode, 0);
    EXPECT_EQ(QCryptographicHash::hash(whole.out, QCryptographicHash::Sha256),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    finishTask(proxy.close());
}

}  // namespace
