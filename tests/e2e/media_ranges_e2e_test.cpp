// Players and viewers reading another device's files in byte ranges, and videos of one device
// played on another, as processes: the stand-in server and test nodes on loopback over real WebRTC
// data channels. What went over the channel is read back from the nodes' frame logs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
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
using e2e::errorCode;
using e2e::errorMessage;
using e2e::LoggedFrame;
using e2e::sha256;
using e2e::TestNode;
using testing::await;

// Every node and the server use this one account; only the device id differs between nodes.
const QString kEmail = QStringLiteral("ranges@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// A is the reading device in most steps, B owns and serves the shared folder, and C is launched
// late to act on A's session ids from a different device.
const QString kDeviceA = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000c");
// The exact message for both a range request that replays another device's session and a
// media-open that tries to take over that session id.
const QString kForbidden = QStringLiteral("The requested media or document range is not authorized.");

// Used only in assertion messages, so a failing check prints the whole answer on one line.
std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Runs the event loop until `done` or `ms` passed; whether `done` came true.
bool waitFor(const std::function<bool()>& done, int ms = 15000) {
    return e2e::waitUntil(done, ms, 20);
}

// ffprobe's answer about the first video stream of a file: "codec_name" and "height".
QJsonObject probeVideoStream(const QString& path) {
    // Only the first video stream (v:0) and only its codec name and height are asked for, with
    // JSON output, so the answer is a single small object.
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,height", "-of", "json", path});
    ffprobe.waitForFinished(30'000);
    // The result is the first element of the "streams" array in ffprobe's JSON output.
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput())
        .object()
        .value("streams")
        .toArray()
        .first()
        .toObject();
}

// FFmpeg processes that `parent` started and that still run.
int ffmpegChildren(qint64 parent) {
    // Each direct child of `parent` that is named exactly "ffmpeg" and is not a zombie counts
    // once; grandchildren are not counted.
    int count = 0;
    // Entries of /proc that have no readable stat file fail to open and are skipped.
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        // The command name sits in parentheses and may itself contain spaces or ')', so the last
        // ')' marks its end. Example: "1234 (ffmpeg) S 999 ..." gives fields[0] = "S" (state) and
        // fields[1] = "999" (parent pid).
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
        // State "Z" is excluded because a zombie process has exited but has not yet been reaped.
        if (fields.size() > 1 && fields[1].toLongLong() == parent && name == "ffmpeg" && fields[0] != "Z") {
            ++count;
        }
    }
    return count;
}

// Relies on the e2e::AcrossDevices helpers used below (startServer, launchNode, folderWith,
// framesOf, dataOf, dir, printNodeLogs).
class MediaAcrossDevices : public e2e::AcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Ranges"), kEmail, kPassword));
    }

    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId) {
        return launchNode(name, deviceId, kEmail, kPassword);
    }

    // Always addresses device B and the file "clip.bin". "priority" is added only when one is
    // given, so a request without it can be sent, as with sequence 7.
    static QJsonObject range(TestNode& node, const QString& root, const QString& session, qint64 sequence,
                             qint64 offset, qint64 length, const QString& kind = "media",
                             std::optional<int> priority = std::nullopt) {
        QJsonObject command{{"cmd", "range"},     {"deviceId", kDeviceB}, {"rootId", root},
                            {"path", "clip.bin"}, {"sessionId", session}, {"kind", kind},
                            {"offset", offset},   {"length", length},     {"sequence", sequence}};
        if (priority) {
            command.insert("priority", *priority);
        }
        return node.command(command);
    }

    static int cachedRanges(TestNode& node) {
        // Falls back to -1 when "cachedRanges" is missing, so a check for 0 cannot pass on an
        // empty answer.
        return node.command({{"cmd", "media-stats"}}).value("cachedRanges").toInt(-1);
    }

    // The frames B got or sent for one session and sequence.
    QList<LoggedFrame> rangeFrames(const QString& direction, const QString& type, const QString& session,
                                   qint64 sequence) const {
        QList<LoggedFrame> out;
        // Filters B's frame log first by direction and frame type, then by session_id and
        // sequence, so frames from other sessions or other sequences are left out.
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), direction, type)) {
            if (frame.frame.value("session_id").toString() == session &&
                frame.frame.value("sequence").toInteger() == sequence) {
                out.append(frame);
            }
        }
        return out;
    }

    void TearDown() override {
        if (HasFailure()) {  // what the nodes said, for the failure's reader
            printNodeLogs({"a", "b", "c"});
        }
    }
};

// Every range here is read from B's clip.bin through A, and B's frame log shows what was actually
// requested and sent on the channel.
TEST_F(MediaAcrossDevices, RangesArriveInChunksRepeatFromTheCacheAndReachOnlyTheConnectionThatOpenedThem) {
    QByteArray clip(5'000'000, '\0');
    // 5,000,000 is divisible by 4, so the 1,250,000 random 32-bit words fill every byte. Random
    // content means each range's SHA-256 matches only the bytes at that offset.
    QRandomGenerator::securelySeeded().fillRange(reinterpret_cast<quint32*>(clip.data()), clip.size() / 4);
    const QString rFolder = folderWith("R", "clip.bin", clip);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    // The root id r is what every later request on A uses to name the folder.
    const QString r = addRoot(*b, rFolder);
    ASSERT_FALSE(r.isEmpty());

    const QJsonObject opened = a->command({{"cmd", "media-open"},
                                           {"deviceId", kDeviceB},
                                           {"rootId", r},
                                           {"path", "clip.bin"},
                                           {"sessionId", "s-a"}});
    ASSERT_TRUE(opened.value("ok").toBool()) << text(opened);
    EXPECT_EQ(opened.value("rangeTransport").toString(), "chunked_v1");
    EXPECT_EQ(opened.value("size").toInteger(), 5'000'000);

    // A whole mebibyte asked for with more: 43 chunks repeating one checksum.
    const QJsonObject first = range(*a, r, "s-a", 1, 0, 5'000'000);
    ASSERT_TRUE(first.value("ok").toBool()) << text(first);
    EXPECT_EQ(first.value("size").toInteger(), 1'048'576);
    EXPECT_EQ(first.value("sha256").toString(), sha256(clip.left(1'048'576)));
    EXPECT_FALSE(first.value("eof").toBool());
    const QList<LoggedFrame> asked = rangeFrames("in", "MEDIA_RANGE_REQUEST", "s-a", 1);
    ASSERT_EQ(asked.size(), 1);
    // B's incoming request already carries 1,048,576, so A shortens the 5,000,000 asked for before
    // anything is sent.
    EXPECT_EQ(asked[0].frame.value("length").toInteger(), 1'048'576);
    QList<LoggedFrame> chunks;
    // The poll waits for at least 43 chunks, because B logs a chunk after sending it; the exact
    // count is checked on the next lines, so extra chunks still fail.
    const bool allSent = QTest::qWaitFor(
        [&] { return (chunks = rangeFrames("out", "MEDIA_RANGE_RESPONSE_CHUNK", "s-a", 1)).size() >= 43; },
        5000);
    ASSERT_TRUE(allSent) << chunks.size() << " chunks in the serving node's frame log";
    ASSERT_EQ(chunks.size(), 43);
    QSet<qint64> checksums;
    for (const LoggedFrame& chunk : chunks) {
        checksums.insert(chunk.frame.value("checksum").toInteger());
    }
    EXPECT_EQ(checksums.size(), 1);

    const struct {
        qint64 sequence;
        qint64 offset;
        qint64 size;
        bool eof;
    } tails[] = {{2, 4'999'990, 10, true}, {3, 5'000'000, 0, true}};
    for (const auto& t : tails) {
        const QJsonObject got = range(*a, r, "s-a", t.sequence, t.offset, 100);
        ASSERT_TRUE(got.value("ok").toBool()) << text(got);
        EXPECT_EQ(got.value("size").toInteger(), t.size);
        EXPECT_EQ(got.value("eof").toBool(), t.eof);
        EXPECT_EQ(got.value("sha256").toString(), sha256(clip.mid(t.offset, 100)));
    }
    // B writes its frame log after sending, so the reply may reach A before B's log has it.
    QList<LoggedFrame> empty;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (empty = rangeFrames("out", "MEDIA_RANGE_RESPONSE", "s-a", 3)).size() == 1; }, 5000));
    // The defaults (-1 and "x") differ from the expected values, so a missing field fails instead
    // of passing.
    EXPECT_EQ(empty[0].frame.value("checksum").toInteger(-1), 0);
    EXPECT_EQ(empty[0].frame.value("data").toString("x"), "");

    // A document asks for half as much; a video's priority is clamped, 100 when none is given.
    ASSERT_TRUE(range(*a, r, "s-a", 4, 0, 5'000'000, "document").value("ok").toBool());
    // 524,288 is half of the 1,048,576 cap that applies to media ranges.
    EXPECT_EQ(
        rangeFrames("in", "DOCUMENT_RANGE_REQUEST", "s-a", 4).value(0).frame.value("length").toInteger(),
        524'288);
    const struct {
        qint64 sequence;
        std::optional<int> priority;
        int sent;
    } videos[] = {{5, 250, 100}, {6, -3, 0}, {7, std::nullopt, 100}};
    for (const auto& v : videos) {
        ASSERT_TRUE(range(*a, r, "s-a", v.sequence, 0, 10, "video", v.priority).value("ok").toBool());
        EXPECT_EQ(rangeFrames("in", "VIDEO_RANGE_REQUEST", "s-a", v.sequence)
                      .value(0)
                      .frame.value("priority")
                      .toInt(-1),
                  v.sent);
    }

    // C names A's session and a sequence A already read: refused, nothing of A's cached reply.
    auto c = launch("c", kDeviceC);
    ASSERT_TRUE(c->isReady());
    // Sequence 1 of s-a is the exact request A made first, so B holds a cached reply for it.
    const QJsonObject replay = range(*c, r, "s-a", 1, 0, 5'000'000);
    EXPECT_EQ(errorCode(replay), "media_range_failed") << text(replay);
    EXPECT_EQ(errorMessage(replay), kForbidden);
    int toC = 0;
    // Counts the sequence-1 chunks that B logged toward device C. Each match adds 1 (bool to int),
    // and the total must be zero.
    for (const LoggedFrame& frame : rangeFrames("out", "MEDIA_RANGE_RESPONSE_CHUNK", "s-a", 1)) {
        toC += frame.peerDeviceId == kDeviceC;
    }
    EXPECT_EQ(toC, 0);
    // C's close of A's session leaves A reading; C cannot open the id for itself.
    ASSERT_TRUE(c->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s-a"}})
                    .value("ok")
                    .toBool());
    // The test waits until B has received C's close. Otherwise A's next successful read would not
    // show that the close was ignored for A.
    ASSERT_TRUE(waitFor([&] {
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_SESSION_CLOSE")) {
            if (frame.peerDeviceId == kDeviceC) {
                return true;
            }
        }
        return false;
    }));
    // Sequence 8 is new, so this reads the file again instead of reusing a cached reply.
    const QJsonObject stillReading = range(*a, r, "s-a", 8, 1'000, 1'000);
    ASSERT_TRUE(stillReading.value("ok").toBool()) << text(stillReading);
    EXPECT_EQ(stillReading.value("sha256").toString(), sha256(clip.mid(1'000, 1'000)));
    const QJsonObject takeover = c->command({{"cmd", "media-open"},
                                             {"deviceId", kDeviceB},
                                             {"rootId", r},
                                             {"path", "clip.bin"},
                                             {"sessionId", "s-a"}});
    EXPECT_EQ(errorMessage(takeover), kForbidden) << text(takeover);

    // The file changes: the same sequence gives the same bytes again, a new one fails.
    QByteArray changed = clip;
    // XOR with the nonzero mask 0x5a always changes the byte. The 1,000 appended bytes also change
    // the size, to 5,001,000.
    changed[100] = char(changed[100] ^ 0x5a);
    changed.append(QByteArray(1000, 'x'));
    {
        // The scope closes the QFile, so the changed bytes are on disk before the next request.
        QFile file(rFolder + "/clip.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(changed);
    }
    const QJsonObject again = range(*a, r, "s-a", 1, 0, 5'000'000);
    // The reply for sequence 1 still has the old mebibyte's hash, which means B answered from its
    // cache and not from the changed file.
    EXPECT_EQ(again.value("sha256").toString(), first.value("sha256").toString()) << text(again);
    const QJsonObject fresh = range(*a, r, "s-a", 9, 0, 1000);
    EXPECT_EQ(errorCode(fresh), "media_range_failed") << text(fresh);
    EXPECT_EQ(errorMessage(fresh), "음악 파일 버전이 변경되었습니다.");

    // A leaves: B keeps nothing of A's.
    EXPECT_GT(cachedRanges(*b), 0);
    // Closes A's connection for folder r on B. After that, B's cache must empty without any
    // further request.
    ASSERT_TRUE(
        a->command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", r}}).value("ok").toBool());
    EXPECT_TRUE(waitFor([&] { return cachedRanges(*b) == 0; }));
    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(MediaAcrossDevices, ClosesTravelOnTheFoldersConnectionAndAnEndedConnectionFailsItsRangesAtOnce) {
    // 300,000 / 4 = 75,000 words fill the buffer exactly.
    QByteArray clip(300'000, '\0');
    QRandomGenerator::securelySeeded().fillRange(reinterpret_cast<quint32*>(clip.data()), clip.size() / 4);
    const QString rFolder = folderWith("R", "clip.bin", clip);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString r = addRoot(*b, rFolder);
    const auto open = [&](const QString& session) {
        const QJsonObject answer = a->command({{"cmd", "media-open"},
                                               {"deviceId", kDeviceB},
                                               {"rootId", r},
                                               {"path", "clip.bin"},
                                               {"sessionId", session}});
        // EXPECT rather than ASSERT, so a failed open is recorded and the test still goes on.
        EXPECT_TRUE(answer.value("ok").toBool()) << text(answer);
    };
    // Returns every MEDIA_SESSION_CLOSE frame B received for the session, whatever device sent it.
    const auto closesOf = [&](const QString& session) {
        QList<LoggedFrame> out;
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_SESSION_CLOSE")) {
            if (frame.frame.value("session_id").toString() == session) {
                out.append(frame);
            }
        }
        return out;
    };

    open("s1");
    ASSERT_TRUE(range(*a, r, "s1", 1, 0, 1000).value("ok").toBool());
    // One range request gives exactly one cached reply on B.
    EXPECT_EQ(cachedRanges(*b), 1);
    QString folderConnection;
    // Finds the connection id that A's status reports for folder r. If more than one session
    // matches, the last one wins.
    for (const QJsonValue& session : a->command({{"cmd", "status"}}).value("sessions").toArray()) {
        if (session.toObject().value("folderPublicId").toString() == r) {
            folderConnection = session.toObject().value("connectionId").toString();
        }
    }
    ASSERT_FALSE(folderConnection.isEmpty());
    ASSERT_TRUE(a->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s1"}})
                    .value("ok")
                    .toBool());
    ASSERT_TRUE(waitFor([&] { return !closesOf("s1").isEmpty(); }));
    // The close must arrive on the same connection as the folder, not on some other link to B.
    EXPECT_EQ(closesOf("s1")[0].connectionId, folderConnection);
    EXPECT_TRUE(waitFor([&] { return cachedRanges(*b) == 0; }));  // B dropped the session's replies

    // With the folder's connection gone, closing sends nothing and opens nothing.
    open("s2");
    ASSERT_TRUE(
        a->command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", r}}).value("ok").toBool());
    ASSERT_TRUE(a->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s2"}})
                    .value("ok")
                    .toBool());
    // A missing frame cannot be waited for, so a fixed 500 ms pause gives any stray close time to
    // reach B's log.
    QThread::msleep(500);
    EXPECT_TRUE(closesOf("s2").isEmpty());
    // An empty session list shows that close-session did not reconnect to B just to send the
    // close.
    EXPECT_TRUE(a->command({{"cmd", "status"}}).value("sessions").toArray().isEmpty());

    // B ends its connection to A while a range waits: A's range fails then, not after its 20 s.
    open("s3");
    ASSERT_TRUE(b->command({{"cmd", "mute"}}).value("ok").toBool());
    QElapsedTimer clock;
    // Timing starts before the request, so the limit below covers the whole wait for A's failure.
    clock.start();
    // send, unlike command, returns at once; A's answer is collected later with answer().
    a->send({{"cmd", "range"},
             {"deviceId", kDeviceB},
             {"rootId", r},
             {"path", "clip.bin"},
             {"sessionId", "s3"},
             {"offset", 0},
             {"length", 1000},
             {"sequence", 1}});
    // The close must happen while B holds the request, so the test waits until B has logged it.
    ASSERT_TRUE(waitFor([&] {
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_RANGE_REQUEST")) {
            if (frame.frame.value("session_id").toString() == "s3") {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(
        b->command({{"cmd", "close"}, {"deviceId", kDeviceA}, {"folderPublicId", r}}).value("ok").toBool());
    // Waits up to 30 s so that a time-out answer could also arrive and be told apart by its error
    // code.
    const QJsonObject failed = a->answer(30000);
    EXPECT_FALSE(failed.value("ok").toBool()) << text(failed);
    EXPECT_NE(errorCode(failed), "operation_failed") << text(failed);  // a connection error, not the time-out
    // 15 s is well under the 20 s time-out the range would otherwise hit.
    EXPECT_LT(clock.elapsed(), 15'000);
    for (TestNode* node : {a.get(), b.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(MediaAcrossDevices, VideosAndAudioOfThisPcPlayOnAnotherDevice) {
    const QString rFolder = dir.filePath("folders/V");
    ASSERT_TRUE(QDir().mkpath(rFolder));
    // The test expects four files in the folder, and these are the four names it uses: sample.mp4,
    // sample.mkv, silent.mp4 and talk.m4b.
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSamples(
        rFolder, dir.filePath("subs.srt"),
        {.seconds = 10,
         .shortSeconds = 10,
         .mp4Size = "1920x1080",
         .subtitles =
             "1\n00:00:00,000 --> 00:00:02,000\nHello\n\n2\n00:00:05,000 --> 00:00:07,000\nAgain\n"}));
    // A sentinel where a session id of "../../outside" would point if it named folders.
    const QString outside = dir.filePath("outside");
    // The sentinel is checked after the climbing session id is started and stopped below.
    ASSERT_TRUE(QDir().mkpath(outside));
    {
        QFile sentinel(outside + "/keep.txt");
        ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly));
        sentinel.write("keep");
    }
    // B's media tools: FFmpeg on.
    const QString bSupport = dataOf("b") + "/support";
    ASSERT_TRUE(QDir().mkpath(bSupport));
    // Truncate makes the later call with false replace the whole file instead of leaving old
    // content.
    const auto writeTools = [&](bool enabled) {
        QFile tools(bSupport + "/media-tools.json");
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tools.write(QJsonDocument(QJsonObject{{"ffmpegEnabled", enabled}, {"ffmpegPath", "/usr/bin/ffmpeg"}})
                        .toJson());
    };
    // Written before B is launched, so B starts with FFmpeg enabled.
    writeTools(true);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString v = addRoot(*b, rFolder);
    ASSERT_FALSE(v.isEmpty());
    // Maps each relativePath to its listed hash. The hash is sent as file_version, which the
    // "stale" case shows is checked against the current file.
    QHash<QString, QString> versions;
    const QJsonObject listed = a->command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", v}});
    for (const QJsonValue& entry : listed.value("entries").toArray()) {
        versions.insert(entry.toObject().value("relativePath").toString(),
                        entry.toObject().value("hash").toString());
    }
    ASSERT_EQ(versions.size(), 4) << text(listed);
    // arguments is taken by value, so adding root_id does not change the caller's object. The 90 s
    // limit leaves room for slow FFmpeg work on B.
    const auto rpc = [&](TestNode& node, const QString& operation, QJsonObject arguments) {
        arguments.insert("root_id", v);
        return node.command(
            {{"cmd", "rpc"}, {"deviceId", kDeviceB}, {"operation", operation}, {"arguments", arguments}},
            90'000);
    };
    const auto probe = [&](const QString& file, const QString& session) {
        return rpc(*a, "VIDEO_PROBE_REQUEST",
                   {{"file_id", file}, {"file_version", versions.value(file)}, {"session_id", session}});
    };

    const QJsonObject mp4 = probe("sample.mp4", "p1").value("result").toObject();
    EXPECT_EQ(mp4.value("container").toString(), "mov") << text(mp4);
    EXPECT_EQ(mp4.value("videoCodec").toString(), "h264");
    EXPECT_EQ(mp4.value("audioCodec").toString(), "aac");
    EXPECT_TRUE(mp4.value("directPlay").toBool());
    EXPECT_EQ(mp4.value("width").toInt(), 1920);
    EXPECT_EQ(mp4.value("height").toInt(), 1080);
    // The duration must be within ±200 ms of the 10 seconds of generated media.
    EXPECT_NEAR(mp4.value("durationMs").toDouble(), 10'000, 200);
    EXPECT_EQ(mp4.value("rangeTransport").toString(), "chunked_v1");
    // The session id "play" is reused for the transcode and for every segment fetch that follows.
    const QJsonObject mkv = probe("sample.mkv", "play").value("result").toObject();
    EXPECT_FALSE(mkv.value("directPlay").toBool()) << text(mkv);
    EXPECT_EQ(mkv.value("audioTracks")[0].toObject().value("codec").toString(), "ac3");
    EXPECT_EQ(mkv.value("audioTracks")[0].toObject().value("language").toString(), "kor");
    EXPECT_EQ(mkv.value("subtitleTracks").toArray().size(), 1);
    const QJsonObject silent = probe("silent.mp4", "p3").value("result").toObject();
    EXPECT_EQ(silent.value("audioCodec").toString(), "none") << text(silent);
    EXPECT_TRUE(silent.value("directPlay").toBool());
    const QJsonObject stale =
        rpc(*a, "VIDEO_PROBE_REQUEST",
            {{"file_id", "sample.mp4"}, {"file_version", "stale"}, {"session_id", "p4"}});
    EXPECT_EQ(errorMessage(stale), "The video changed while it was being opened.") << text(stale);

    // A transcode of the HEVC file to 720p, read segment by segment.
    const QJsonObject started = rpc(*a, "VIDEO_TRANSCODE_START",
                                    {{"file_id", "sample.mkv"},
                                     {"file_version", versions.value("sample.mkv")},
                                     {"session_id", "play"},
                                     {"quality", "720p"},
                                     {"duration_ms", 10000}});
    ASSERT_TRUE(started.value("ok").toBool()) << text(started);
    EXPECT_EQ(started.value("result")["encoder"].toString(), "libx264");
    // Ten "#EXTINF:1.000," entries mean ten one-second segments, named segment-000000 to
    // segment-000009.
    EXPECT_EQ(started.value("result")["playlist"].toString().count("#EXTINF:1.000,"), 10);
    const auto fetch = [&](TestNode& node, const QString& name) {
        return rpc(node, "VIDEO_SEGMENT_REQUEST", {{"session_id", "play"}, {"name", name}});
    };
    // The last segment is asked for once FFmpeg has written it: each request waits at most 30 s, and on a
    // busy machine the transcode of all ten seconds may take longer (a player would ask again). The first
    // is asked for at once, so the request's own wait for the file is crossed too.
    const auto writtenOnB = [&](const QString& name) {
        const QString cache = bSupport + "/video_transcode_cache";
        for (const QString& session : QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (QFileInfo(cache + '/' + session + '/' + name).size() > 0) {
                return true;
            }
        }
        return false;
    };
    // segment-000000 is fetched without waiting; only later segments wait until B has written
    // them.
    for (const QString name : {"segment-000000.ts", "segment-000009.ts"}) {
        if (name != "segment-000000.ts") {
            ASSERT_TRUE(waitFor([&] { return writtenOnB(name); }, 180'000)) << name.toStdString();
        }
        const QJsonObject segment = fetch(*a, name);
        ASSERT_TRUE(segment.value("ok").toBool()) << name.toStdString() << text(segment);
        const QString saved = dir.filePath(name);
        QFile out(saved);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The segment comes back as base64 in "data". It is saved to disk so that ffprobe can read
        // it.
        out.write(QByteArray::fromBase64(segment.value("result")["data"].toString().toLatin1()));
        out.close();
        const QJsonObject stream = probeVideoStream(saved);
        EXPECT_EQ(stream.value("codec_name").toString(), "h264") << name.toStdString();
        EXPECT_EQ(stream.value("height").toInt(), 720) << name.toStdString();
    }
    // The thumbnail's decoded width must be 320, whatever its height.
    const QJsonObject thumbnail = fetch(*a, "thumbnail-000005.jpg");
    ASSERT_TRUE(thumbnail.value("ok").toBool()) << text(thumbnail);
    QImage image;
    image.loadFromData(QByteArray::fromBase64(thumbnail.value("result")["data"].toString().toLatin1()));
    EXPECT_EQ(image.width(), 320);
    const QJsonObject subtitle = fetch(*a, "subtitle-2.vtt");
    EXPECT_TRUE(
        QByteArray::fromBase64(subtitle.value("result")["data"].toString().toLatin1()).startsWith("WEBVTT"))
        << text(subtitle);
    // Only names that match the pattern of segments, thumbnails and subtitles are served;
    // "INDEX.M3U8" is rejected.
    EXPECT_EQ(errorMessage(fetch(*a, "INDEX.M3U8")), "The requested video segment name is invalid.");

    // Another device naming the same session stops nothing of A's.
    auto c = launch("c", kDeviceC);
    ASSERT_TRUE(c->isReady());
    const QJsonObject foreignStop = rpc(*c, "VIDEO_TRANSCODE_STOP", {{"session_id", "play"}});
    // C's stop reports stopped, yet A's fetch of segment 5 still succeeds, so that stop did not
    // reach A's transcode.
    EXPECT_TRUE(foreignStop.value("result")["stopped"].toBool()) << text(foreignStop);
    EXPECT_TRUE(fetch(*a, "segment-000005.ts").value("ok").toBool());
    // A's stop leaves no FFmpeg and no folder.
    ASSERT_TRUE(rpc(*a, "VIDEO_TRANSCODE_STOP", {{"session_id", "play"}}).value("ok").toBool());
    // Counts only direct FFmpeg children of B's process, using the /proc scan above.
    EXPECT_TRUE(waitFor([&] { return ffmpegChildren(b->process.processId()) == 0; }));
    EXPECT_TRUE(
        QDir(bSupport + "/video_transcode_cache").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

    // A session id that climbs out of the cache transcodes and stops without touching what it names.
    const QJsonObject climbing = rpc(*a, "VIDEO_TRANSCODE_START",
                                     {{"file_id", "sample.mp4"},
                                      {"file_version", versions.value("sample.mp4")},
                                      {"session_id", "../../outside"},
                                      {"quality", "480p"},
                                      {"duration_ms", 10000}});
    // The session id "../../outside" still starts and stops normally, and the sentinel file it
    // would point at must still exist.
    EXPECT_TRUE(climbing.value("ok").toBool()) << text(climbing);
    ASSERT_TRUE(rpc(*a, "VIDEO_TRANSCODE_STOP", {{"session_id", "../../outside"}}).value("ok").toBool());
    EXPECT_TRUE(QFile::exists(outside + "/keep.txt"));

    // Audio the peer cannot play comes as an AAC copy, gone with the connection that asked for it.
    const QJsonObject talk = rpc(*a, "MEDIA_METADATA_REQUEST",
                                 {{"file_id", "talk.m4b"},
                                  {"file_version", versions.value("talk.m4b")},
                                  {"session_id", "listen"},
                                  {"mime_type", "audio/x-m4b"}});
    ASSERT_TRUE(talk.value("ok").toBool()) << text(talk);
    // The m4b is served with the mime type "audio/mp4", and its size is that of the single .m4a
    // copy in B's media cache.
    EXPECT_EQ(talk.value("result")["mimeType"].toString(), "audio/mp4");
    const QStringList copies = QDir(bSupport + "/media_transcode_cache").entryList({"*.m4a"}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(talk.value("result")["size"].toInteger(),
              QFileInfo(bSupport + "/media_transcode_cache/" + copies[0]).size());
    // Closing A's folder connection must delete the .m4a copy; the wait below polls until it is
    // gone.
    ASSERT_TRUE(
        a->command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", v}}).value("ok").toBool());
    EXPECT_TRUE(waitFor([&] {
        return QDir(bSupport + "/media_transcode_cache").entryList({"*.m4a"}, QDir::Files).isEmpty();
    }));

    // Without FFmpeg: an extension rule stands in, and audio needing a copy is refused.
    writeTools(false);
    const QJsonObject plain = probe("sample.mp4", "p5").value("result").toObject();
    EXPECT_EQ(plain.value("videoCodec").toString(), "h264-or-compatible") << text(plain);
    // The default true makes a missing "ffmpegAvailable" field fail.
    EXPECT_FALSE(plain.value("ffmpegAvailable").toBool(true));
    const QJsonObject refusedAudio = rpc(
        *a, "MEDIA_METADATA_REQUEST",
        {{"file_id", "talk.m4b"}, {"file_version", versions.value("talk.m4b")}, {"session_id", "listen-2"}});
    EXPECT_EQ(errorMessage(refusedAudio), "지원하지 않는 오디오 코덱이며 FFmpeg 변환기를 찾을 수 없습니다.")
        << text(refusedAudio);
    // Each node must acknowledge quit, including C, which was launched partway through the test.
    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

}  // namespace
}  // namespace pelmar
