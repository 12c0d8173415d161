// Byte ranges between peer services in one process: A and C ask, B answers over the real file
// provider and sync core; each connection is a queue on the event loop that records every frame.
// The pure pieces (queue order, reply cache, chunk reassembly, reply readers) are checked alone.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "common/json_reader.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_media_pipeline.h"
#include "files/p2p_media_ranges.h"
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

// Turns a caught error into a string the tests can compare: the code of a P2pException, "timeout"
// for a P2pRangeTimeoutError, or "other: " followed by the what() text of any other
// std::exception.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code().toStdString();
    } catch (const P2pRangeTimeoutError&) {
        return "timeout";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

std::string messageOf(const std::exception_ptr& error) {
    return p2pErrorText(error).toStdString();
}

// Builds a chunk for session "s" with sequence 1, so its pending key is "s:1", the only key
// pendingOnA knows. The checksum describes the whole joined range, not the single piece.
QJsonObject chunkFrame(int index, int count, const QByteArray& piece, qint64 checksum, qint64 offset = 0,
                       bool eof = false) {
    return QJsonObject{{"type", "MEDIA_RANGE_RESPONSE_CHUNK"},
                       {"session_id", "s"},
                       {"sequence", 1},
                       {"offset", offset},
                       {"checksum", checksum},
                       {"eof", eof},
                       {"chunk_index", index},
                       {"chunk_count", count},
                       {"data", QString::fromLatin1(piece.toBase64())}};
}

// ---------------------------------------------------------------------------------------------------
// Pure pieces

TEST(MediaRangeQueueTest, PrioritiesAreClampedAndEqualOnesKeepTheirOrder) {
    const struct {
        QJsonValue priority;
        int expected;
    } cases[] = {{-5, 0}, {250, 100}, {QJsonValue(), 50}, {"90", 50}, {42.7, 42}, {100, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(clampMediaRangePriority(c.priority), c.expected)
            << c.priority.toVariant().toString().toStdString();
    }
    MediaRangeQueue queue;
    // Higher priority comes out first and equal priorities keep their arrival order: the two 100s
    // (2 and 5), then the 50s (0, 1, 4), then the 0 (3).
    const int priorities[] = {50, 50, 100, 0, 50, 100};
    for (int i = 0; i < 6; ++i) {
        queue.push(PrioritizedMediaRequest{nullptr, QJsonObject{{"n", i}}, priorities[i]});
    }
    QList<int> order;
    while (!queue.isEmpty()) {
        order.append(queue.takeFirst().frame.value("n").toInt());
    }
    EXPECT_EQ(order, (QList<int>{2, 5, 0, 1, 4, 3}));
    // A chunked_v1 reply may carry 1 MiB; without that transport a reply is limited to the 24,576
    // bytes of one frame.
    EXPECT_EQ(mediaRangeResponseLimit(QStringLiteral("chunked_v1")), 1'048'576);
    EXPECT_EQ(mediaRangeResponseLimit(std::nullopt), 24'576);
}

TEST(MediaRangeReplyCacheTest, KeepsTheNewest256AndNeverAnswersAnotherOwner) {
    MediaRangeReplyCache cache;
    // Keys have the form session:sequence. After 257 inserts the cache holds 256, and the oldest,
    // "s:0", has been evicted.
    for (int i = 0; i < 257; ++i) {
        cache.insert("conn-a", MediaRangeReplyCache::key("s", i), QJsonObject{{"n", i}});
    }
    EXPECT_EQ(cache.size(), 256);
    EXPECT_FALSE(cache.find("conn-a", "s:0"));
    EXPECT_EQ(cache.find("conn-a", "s:256")->value("n").toInt(), 256);
    // A lookup also names its owner, so conn-c cannot read a reply stored for conn-a even under
    // the same key.
    EXPECT_FALSE(cache.find("conn-c", "s:256"));

    cache.insert("conn-c", "s:1", QJsonObject{{"n", -1}});
    cache.insert("conn-a", "s2:1", QJsonObject{{"n", -2}});
    // removeSession removes only conn-a's "s" entries; conn-a's "s2" and conn-c's "s" stay.
    // removeOwner then drops everything of conn-a, which leaves conn-c's one entry.
    cache.removeSession("conn-a", "s");
    EXPECT_FALSE(cache.find("conn-a", "s:5"));
    EXPECT_TRUE(cache.find("conn-a", "s2:1"));
    EXPECT_TRUE(cache.find("conn-c", "s:1"));  // the same session id of another connection stays
    cache.removeOwner("conn-a");
    EXPECT_EQ(cache.size(), 1);
}

TEST(MediaRangeChunkAssemblerTest, RepliesOfAScriptedPeer) {
    // 1 MiB splits into 43 pieces, because 42 × 24,576 = 1,032,192 and a 16,384-byte tail is left
    // over.
    QByteArray range(1'048'576, '\0');
    for (qsizetype i = 0; i < range.size(); ++i) {
        range[i] = char(i * 7 + i / 3);
    }
    const QList<QByteArray> pieces = splitRpcResponseBytes(range);
    ASSERT_EQ(pieces.size(), 43);
    const qint64 crc = frameCrc32(range);
    // Only the key "s:1" is pending, and it belongs to conn-a.
    const auto pendingOnA = [](const QString& key) -> std::optional<QString> {
        return key == "s:1" ? std::optional<QString>("conn-a") : std::nullopt;
    };
    using Kind = MediaRangeChunkAssembler::Outcome::Kind;

    {  // 43 chunks, out of order and one repeated, give the range
        MediaRangeChunkAssembler assembler;
        MediaRangeChunkAssembler::Outcome last;
        // The pieces are fed backwards from 42 to 0, so the range completes only with piece 0. At
        // 30 a repeat carrying other bytes is only waiting, and the first bytes are kept.
        for (int i = 42; i >= 0; --i) {
            last = assembler.accept("conn-a", chunkFrame(i, 43, pieces[i], crc, 0, true), pendingOnA);
            if (i == 30) {
                EXPECT_EQ(
                    assembler.accept("conn-a", chunkFrame(i, 43, "other", crc, 0, true), pendingOnA).kind,
                    Kind::waiting);
            }
        }
        ASSERT_EQ(last.kind, Kind::complete);
        EXPECT_EQ(last.response.bytes, range);
        EXPECT_TRUE(last.response.eof);
        EXPECT_EQ(assembler.bufferCount(), 0);
    }
    // A count of 44, more than the 43 that a 1 MiB range needs, is dropped, and so is an index
    // equal to the count; mismatches, bad Base64 and a failed CRC are reported as failures with
    // their code and text.
    const struct {
        const char* what;
        QList<QJsonObject> frames;
        Kind kind;
        QString code;
        QString message;
    } cases[] = {
        {"44 chunks", {chunkFrame(0, 44, pieces[0], crc)}, Kind::dropped, {}, {}},
        {"index past the count", {chunkFrame(3, 3, pieces[0], crc)}, Kind::dropped, {}, {}},
        {"another connection's chunk",
         {[&] {
             // Setting the sequence to 2 gives the key "s:2", which is not pending, so the frame
             // is dropped.
             QJsonObject f = chunkFrame(0, 2, pieces[0], crc);
             f.insert("sequence", 2);
             return f;
         }()},
         Kind::dropped,
         {},
         {}},
        {"checksum changed",
         {chunkFrame(0, 2, pieces[0], crc), chunkFrame(1, 2, pieces[1], crc + 1)},
         Kind::failed,
         "media_range_chunk_mismatch",
         "원격 미디어 조각 정보가 요청 중 변경되었습니다."},
        {"offset changed",
         {chunkFrame(0, 2, pieces[0], crc), chunkFrame(1, 2, pieces[1], crc, 5)},
         Kind::failed,
         "media_range_chunk_mismatch",
         "원격 미디어 조각 정보가 요청 중 변경되었습니다."},
        {"bad Base64",
         {[&] {
             QJsonObject f = chunkFrame(0, 2, pieces[0], crc);
             f.insert("data", "@@not base64@@");
             return f;
         }()},
         Kind::failed,
         "media_range_chunk_invalid",
         "원격 미디어 조각을 해석할 수 없습니다."},
        {"joined bytes fail the CRC",
         {chunkFrame(0, 2, pieces[0], crc), chunkFrame(1, 2, pieces[1], crc)},
         Kind::failed,
         "media_range_checksum_failed",
         "원격 미디어 조각의 무결성 검사에 실패했습니다."},
    };
    for (const auto& c : cases) {
        MediaRangeChunkAssembler assembler;
        MediaRangeChunkAssembler::Outcome outcome;
        for (const QJsonObject& frame : c.frames) {
            outcome = assembler.accept("conn-a", frame, pendingOnA);
        }
        EXPECT_EQ(outcome.kind, c.kind) << c.what;
        EXPECT_EQ(outcome.code, c.code) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
        // Each failure releases the buffer of its run.
        if (c.kind == Kind::failed) {
            EXPECT_EQ(assembler.bufferCount(), 0) << c.what;
        }
    }
    // A chunk that arrives on another connection than the request's is not its reply.
    MediaRangeChunkAssembler assembler;
    // The key "s:1" is pending but on conn-a, so a chunk arriving on conn-c is dropped without a
    // buffer.
    EXPECT_EQ(assembler.accept("conn-c", chunkFrame(0, 43, pieces[0], crc), pendingOnA).kind, Kind::dropped);
    EXPECT_EQ(assembler.bufferCount(), 0);
}

TEST(MediaRangeReplyReaderTest, SingleRepliesAndRecords) {
    const QByteArray bytes("0123456789");
    // A single-frame reply: the checksum is the CRC of the decoded bytes, and with no "eof" key
    // the response reads as not at the end.
    QJsonObject reply{{"type", "MEDIA_RANGE_RESPONSE"},
                      {"session_id", "s"},
                      {"sequence", 1},
                      {"offset", 4},
                      {"checksum", qint64(frameCrc32(bytes))},
                      {"data", QString::fromLatin1(bytes.toBase64())}};
    const MediaRangeResponse read = readMediaRangeResponse(reply);
    EXPECT_EQ(read.bytes, bytes);
    EXPECT_FALSE(read.eof);  // absent

    QJsonObject corrupted = reply;
    // A checksum that does not match the bytes makes the reader throw, with the checksum text as
    // the message.
    corrupted.insert("checksum", 1);
    const auto failed = [](const QJsonObject& frame) {
        try {
            readMediaRangeResponse(frame);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    EXPECT_EQ(messageOf(failed(corrupted)), "음악 범위 체크섬이 일치하지 않습니다.");
    QJsonObject refused = reply;
    // An "error" key in the reply becomes a media_range_failed error that carries the peer's text
    // unchanged.
    refused.insert("error", "The requested media or document range is not authorized.");
    EXPECT_EQ(codeOf(failed(refused)), "media_range_failed");
    EXPECT_EQ(messageOf(failed(refused)), "The requested media or document range is not authorized.");

    const DocumentConversionStatus converting =
        DocumentConversionStatus::fromJson({{"jobId", "j"}, {"state", "converting"}});
    EXPECT_EQ(converting.progress, 0);
    EXPECT_FALSE(converting.size);
    EXPECT_FALSE(converting.ready());
    EXPECT_TRUE(
        DocumentConversionStatus::fromJson({{"jobId", "j"}, {"state", "ready"}, {"size", 9.7}}).ready());
    EXPECT_THROW(DocumentConversionStatus::fromJson({{"state", "ready"}}), JsonTypeError);

    // With false, the title comes from the fallback name, the artist is replaced by its fixed
    // default even though "X" was sent, the duration is 0, and the MIME type defaults; chunked_v1
    // sets chunkedRangeTransport. With true, the sent artist is kept, the album takes its default,
    // 7.9 ms truncates to 7 ms, and the album art is decoded from Base64.
    const RemoteMediaMetadata opened = RemoteMediaMetadata::fromReply(
        {{"size", 5}, {"rangeTransport", "chunked_v1"}, {"artist", "X"}, {"durationMs", 7}}, "song.mp3",
        false);
    EXPECT_EQ(opened.title, "song.mp3");
    EXPECT_EQ(opened.artist, "Unknown artist");  // fixed for an opened session
    EXPECT_EQ(opened.duration, 0ms);
    EXPECT_EQ(opened.mimeType, "application/octet-stream");
    EXPECT_TRUE(opened.chunkedRangeTransport);
    const RemoteMediaMetadata described = RemoteMediaMetadata::fromReply(
        {{"size", 5}, {"artist", "X"}, {"durationMs", 7.9}, {"albumArtBase64", "QUJD"}}, "song.mp3", true);
    EXPECT_EQ(described.artist, "X");
    EXPECT_EQ(described.album, "Unknown album");
    EXPECT_EQ(described.duration, 7ms);
    EXPECT_EQ(described.albumArt, QByteArray("ABC"));
    EXPECT_FALSE(described.chunkedRangeTransport);
    // A reply without a size throws JsonTypeError.
    EXPECT_THROW(RemoteMediaMetadata::fromReply({{"title", "t"}}, "x", false), JsonTypeError);
}

// ---------------------------------------------------------------------------------------------------
// Services

// Answers the pipeline's operations with fixed valid replies.
class CannedPipeline : public P2pMediaPipeline {
  public:
    // Returns the file unchanged, so audio requests go on to be served from the original bytes.
    QCoro::Task<SyncCoreResolvedFile> transcodeAudio(SyncCoreResolvedFile file, QString) override {
        co_return file;
    }
    QCoro::Task<QJsonObject> createImageVariant(QString, QJsonObject) override { co_return QJsonObject(); }
    // The size of 10 is what requestVideoProbe reports in the last test.
    QCoro::Task<QJsonObject> probeVideo(QJsonObject) override { co_return QJsonObject{{"size", 10}}; }
    QCoro::Task<QJsonObject> startVideoTranscode(QJsonObject) override {
        co_return QJsonObject{{"started", true}};
    }
    QCoro::Task<QJsonObject> readVideoSegment(QJsonObject) override {
        co_return QJsonObject{{"data", QString::fromLatin1(QByteArray("TS").toBase64())}};
    }
    // Echoes the request's session_id as sessionId, so a document probe returns the session it was
    // opened with.
    QCoro::Task<QJsonObject> probeDocument(QJsonObject a) override {
        co_return QJsonObject{{"sessionId", a.value("session_id")}, {"format", "pdf"}, {"fileVersion", "v"}};
    }
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject a) override {
        co_return QJsonObject{{"jobId", a.value("job_id")}, {"state", "converting"}};
    }
    QCoro::Task<QJsonObject> documentConversionStatus(QJsonObject a) override {
        // Reports every job as ready with size 3.
        co_return QJsonObject{{"jobId", a.value("job_id")}, {"state", "ready"}, {"size", 3}};
    }
    QCoro::Task<QJsonObject> cancelDocumentConversion(QJsonObject) override { co_return QJsonObject(); }
    void closeMediaSession(const QString&) override {}
};

// One requesting device and its connection to B, as both ends see it.
struct Requester {
    std::unique_ptr<testing::TestPeerFiles> service;
    // Both ends share one connection id; toB is handed to the requester's service and atB to B,
    // and each end's sendText delivers to the other side.
    std::shared_ptr<LinkSession> toB;  // the requester's end
    std::shared_ptr<LinkSession> atB;  // B's end
    QList<QJsonObject> framesToB;
    QList<QJsonObject> framesFromB;
    // Read by isActive, isChannelOpen and the session lookup of both ends, so setting it to false
    // makes the whole connection look gone.
    bool open = true;
};

class P2pMediaRangesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(support.isValid() && elsewhere.isValid());
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = elsewhere.filePath("R");
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        clip.resize(5'000'000);
        // The fixed seed of 42 gives the same 5,000,000 bytes on every run; fillRange writes
        // clip.size()/4 = 1,250,000 words, which fill the whole buffer.
        QRandomGenerator generator(42);
        generator.fillRange(reinterpret_cast<quint32*>(clip.data()), clip.size() / 4);
        write("clip.bin", clip);
        write("notes.txt", "some notes");
        root = bridge->registerRoot(rootFolder).id;
        scan();
        entry = entryOf("clip.bin");
        // The file provider answers for "windows-b" and uses the canned pipeline for transcodes,
        // probes and conversions.
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-b", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; },
            std::make_shared<CannedPipeline>());
        api = std::make_unique<PelmarApiClient>(QUrl("http://127.0.0.1:9/pelmar"), 5000ms);
        b = std::make_unique<testing::TestPeerFiles>(*api, "windows-b", provider.get());
        a = requester("windows-a", "connection-a");
        c = requester("windows-c", "connection-c");
    }

    std::unique_ptr<Requester> requester(const QString& deviceId, const QString& connectionId) {
        auto r = std::make_unique<Requester>();
        r->service = std::make_unique<testing::TestPeerFiles>(*api, deviceId, nullptr);
        r->toB = std::make_shared<LinkSession>();
        r->atB = std::make_shared<LinkSession>();
        Requester* raw = r.get();
        // Both ends get the same connection id and the same open flag, and neither end reports any
        // buffered bytes.
        for (const auto& end : {r->toB, r->atB}) {
            end->connectionId = connectionId;
            end->isActive = [raw] { return raw->open; };
            end->isChannelOpen = [raw] { return raw->open; };
            end->bufferedAmount = [] { return qint64(0); };
        }
        r->toB->peerDeviceId = "windows-b";
        r->atB->peerDeviceId = deviceId;
        // B's end is scoped to the root with view rights, and B checks range requests against this
        // scope.
        r->atB->scope = root;  // a folder connection, as ranges use
        r->atB->canView = true;
        // Text sent on A's end is logged in framesToB and handed to B with B's end as the session;
        // text sent on B's end goes the other way.
        r->toB->sendText = [this, raw](const QByteArray& text) {
            deliver(text, raw->framesToB, b.get(), raw->atB);
        };
        r->atB->sendText = [this, raw](const QByteArray& text) {
            deliver(text, raw->framesFromB, raw->service.get(), raw->toB);
        };
        // Every RPC reply may take up to 5 s before the requester gives up.
        r->service->requests()->useRpcResponseTimeout([](const QString&, bool) { return 5s; });
        // Opening always yields A's end and closing does nothing; the lookup yields A's end only
        // while `open` is true, and nullptr otherwise, which is how a lost connection is modelled.
        r->service->requests()->useSessionSource(LinkSessionSource{
            [raw](QString, std::optional<QString>, QString, QString,
                  bool) -> QCoro::Task<LinkSessionPointer> {
                LinkSessionPointer session = raw->toB;
                co_return session;
            },
            [](QString, std::optional<QString>) -> QCoro::Task<> { co_return; },
            [raw](QString, std::optional<QString>) -> LinkSessionPointer {
                return raw->open ? raw->toB : nullptr;
            }});
        return r;
    }

    void deliver(const QByteArray& text, QList<QJsonObject>& log, testing::TestPeerFiles* to,
                 std::shared_ptr<LinkSession> session) {
        // The frame is logged at once but handled on a later turn of the event loop, through a
        // zero-delay timer on the receiver's requests object, so a send never runs the receiving
        // handler inside the sender's call.
        const QJsonObject frame = QJsonDocument::fromJson(text).object();
        log.append(frame);
        QTimer::singleShot(0, to->requests(), [to, session, frame] { to->handle(session, frame); });
    }

    void write(const QString& relative, const QByteArray& bytes) {
        QFile file(rootFolder + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void scan() { ASSERT_EQ(testing::scanToTheEnd(*bridge, root), "completed"); }
    // Searches only the root's top level; a missing name fails the test and returns an empty
    // entry.
    RemoteEntry entryOf(const QString& name) {
        for (const RemoteEntry& e : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
            if (e.name == name) {
                return e;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
        return RemoteEntry{};
    }
    // Runs a media range request to its end. Note the argument order of requestMediaRange: the
    // length comes before the offset.
    testing::TaskOutcome<MediaRangeResponse> range(Requester& r, qint64 offset, qint64 length,
                                                   qint64 sequence, const QString& session = "media-1") {
        return finishTask(
            r.service->media()->requestMediaRange(entry, length, offset, "windows-b", root, sequence, session));
    }
    void open(Requester& r, const QString& session = "media-1") {
        finishTask(r.service->media()->openMediaSession(entry, "windows-b", root, session)).get();
    }
    // Runs the event loop until `done` or 5 s passed.
    static void waitUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    QByteArray clip;
    RemoteEntry entry;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<testing::TestPeerFiles> b;
    std::unique_ptr<Requester> a;
    std::unique_ptr<Requester> c;
};

TEST_F(P2pMediaRangesTest, RangesOfAnOpenSessionArriveWholeInOneFrameOrInChunks) {
    const RemoteMediaMetadata metadata =
        finishTask(a->service->media()->openMediaSession(entry, "windows-b", root, "media-1")).get();
    EXPECT_EQ(metadata.size, 5'000'000);
    EXPECT_TRUE(metadata.chunkedRangeTransport);
    // B records connection-a as the owner of the session, and later checks use this owner to
    // refuse other connections.
    EXPECT_EQ(provider->mediaSessionOwner("media-1"), "connection-a");

    a->framesToB.clear();
    a->framesFromB.clear();
    // The 5,000,000 requested bytes are cut to 1,048,576 before sending, and the reply comes back
    // as 43 chunks; the last chunk holds the 16,384-byte tail.
    const MediaRangeResponse first = range(*a, 0, 5'000'000, 1).get();
    EXPECT_EQ(first.bytes, clip.left(1'048'576));
    EXPECT_FALSE(first.eof);
    ASSERT_EQ(a->framesToB.size(), 1);
    EXPECT_EQ(a->framesToB[0].value("length").toInteger(), 1'048'576);
    EXPECT_FALSE(a->framesToB[0].contains("priority"));
    ASSERT_EQ(a->framesFromB.size(), 43);
    for (const QJsonObject& chunk : a->framesFromB) {
        EXPECT_EQ(chunk.value("type").toString(), "MEDIA_RANGE_RESPONSE_CHUNK");
        EXPECT_EQ(chunk.value("checksum").toInteger(), qint64(frameCrc32(first.bytes)));
    }
    EXPECT_EQ(QByteArray::fromBase64(a->framesFromB.last().value("data").toString().toLatin1()).size(),
              16'384);

    // Near the end 10 bytes remain, and the reply has eof set. At the end and past it the reply is
    // empty, with checksum 0 and an offset of 5,000,000, the file's size. One byte at offset 10 is
    // not the end. Each of these replies is a single frame.
    const struct {
        qint64 offset;
        qint64 length;
        QByteArray bytes;
        bool eof;
    } cases[] = {
        {4'999'990, 100, clip.right(10), true},
        {5'000'000, 100, QByteArray(), true},
        {7'000'000, 100, QByteArray(), true},
        {10, 0 + 1, clip.mid(10, 1), false},
    };
    qint64 sequence = 2;
    for (const auto& c : cases) {
        a->framesFromB.clear();
        const MediaRangeResponse got = range(*a, c.offset, c.length, sequence++).get();
        EXPECT_EQ(got.bytes, c.bytes) << c.offset;
        EXPECT_EQ(got.eof, c.eof) << c.offset;
        ASSERT_EQ(a->framesFromB.size(), 1);
        if (c.bytes.isEmpty()) {
            EXPECT_EQ(a->framesFromB[0].value("checksum").toInteger(), 0);
            EXPECT_EQ(a->framesFromB[0].value("offset").toInteger(), 5'000'000);
        }
    }
    // Without the chunked transport one frame's worth is all a reply carries; a length below 1 is 1.
    a->framesFromB.clear();
    // Raw frames without response_transport: the 5,000,000-byte request is answered by one frame
    // of 24,576 bytes, and the request with length 0 is answered with one byte.
    a->toB->sendText(QJsonDocument(QJsonObject{{"type", "MEDIA_RANGE_REQUEST"},
                                               {"root_id", root},
                                               {"file_id", "clip.bin"},
                                               {"file_version", *entry.hash},
                                               {"offset", 0},
                                               {"length", 5'000'000},
                                               {"session_id", "media-1"},
                                               {"sequence", 90}})
                         .toJson(QJsonDocument::Compact));
    a->toB->sendText(QJsonDocument(QJsonObject{{"type", "MEDIA_RANGE_REQUEST"},
                                               {"root_id", root},
                                               {"file_id", "clip.bin"},
                                               {"file_version", *entry.hash},
                                               {"offset", 0},
                                               {"length", 0},
                                               {"session_id", "media-1"},
                                               {"sequence", 91}})
                         .toJson(QJsonDocument::Compact));
    waitUntil([&] { return a->framesFromB.size() >= 2; });
    ASSERT_EQ(a->framesFromB.size(), 2);
    EXPECT_EQ(QByteArray::fromBase64(a->framesFromB[0].value("data").toString().toLatin1()),
              clip.left(24'576));
    EXPECT_EQ(QByteArray::fromBase64(a->framesFromB[1].value("data").toString().toLatin1()), clip.left(1));
}

TEST_F(P2pMediaRangesTest, RequestsCutTheirLengthAndClampTheVideoPriority) {
    open(*a);
    // Each request below waits up to 2 s for its reply.
    a->service->media()->useMediaRangeWait(2s);
    // Media lengths are cut to 1,048,576, document and text lengths to 524,288, and video lengths
    // are kept. Only video frames carry a priority: 250 clamps to 100, −3 to 0, and the default is
    // 100. Every request asks for chunked_v1.
    const struct {
        const char* what;
        std::function<QCoro::Task<MediaRangeResponse>()> request;
        QString type;
        qint64 length;
        std::optional<int> priority;
    } cases[] = {
        {"media",
         [&] { return a->service->media()->requestMediaRange(entry, 5'000'000, 0, "windows-b", root, 1, "media-1"); },
         "MEDIA_RANGE_REQUEST", 1'048'576, std::nullopt},
        {"document",
         [&] {
             return a->service->media()->requestDocumentRange(entry, 5'000'000, 0, "windows-b", root, 2, "media-1");
         },
         "DOCUMENT_RANGE_REQUEST", 524'288, std::nullopt},
        {"text",
         [&] {
             return a->service->media()->requestTextRange("clip.bin", entry.hash, 5'000'000, 0, "windows-b", root, 3,
                                                 "media-1");
         },
         "TEXT_RANGE_REQUEST", 524'288, std::nullopt},
        {"video 250",
         [&] { return a->service->media()->requestVideoRange(entry, 10, 0, "windows-b", root, 4, "media-1", 250); },
         "VIDEO_RANGE_REQUEST", 10, 100},
        {"video -3",
         [&] { return a->service->media()->requestVideoRange(entry, 10, 0, "windows-b", root, 5, "media-1", -3); },
         "VIDEO_RANGE_REQUEST", 10, 0},
        {"video default",
         [&] { return a->service->media()->requestVideoRange(entry, 10, 0, "windows-b", root, 6, "media-1"); },
         "VIDEO_RANGE_REQUEST", 10, 100},
    };
    for (const auto& c : cases) {
        a->framesToB.clear();
        const auto outcome = finishTask(c.request());
        EXPECT_FALSE(outcome.error) << c.what << ": " << messageOf(outcome.error);
        ASSERT_EQ(a->framesToB.size(), 1) << c.what;
        const QJsonObject sent = a->framesToB[0];
        EXPECT_EQ(sent.value("type").toString(), c.type) << c.what;
        EXPECT_EQ(sent.value("length").toInteger(), c.length) << c.what;
        EXPECT_EQ(sent.value("response_transport").toString(), "chunked_v1") << c.what;
        if (c.priority) {
            EXPECT_EQ(sent.value("priority").toInteger(-1), *c.priority) << c.what;
        } else {
            EXPECT_FALSE(sent.contains("priority")) << c.what;
        }
    }
    // Checks before sending: nothing goes out.
    a->framesToB.clear();
    // A missing file version, a negative offset, a video length of 0, an unversioned document, and
    // a text range with no version and length 0 are each refused with their own code and text
    // before any frame is sent.
    RemoteEntry unversioned = entry;
    unversioned.hash.reset();
    const struct {
        std::function<QCoro::Task<MediaRangeResponse>()> request;
        const char* code;
        const char* message;
    } refusals[] = {
        {[&] { return a->service->media()->requestMediaRange(unversioned, 1, 0, "windows-b", root, 1, "m"); },
         "invalid_media_range", "잘못된 음악 범위 요청입니다."},
        {[&] { return a->service->media()->requestMediaRange(entry, 1, -1, "windows-b", root, 1, "m"); },
         "invalid_media_range", "잘못된 음악 범위 요청입니다."},
        {[&] { return a->service->media()->requestVideoRange(entry, 0, 0, "windows-b", root, 1, "m"); },
         "invalid_video_range", "The requested video byte range is invalid."},
        {[&] { return a->service->media()->requestDocumentRange(unversioned, 1, 0, "windows-b", root, 1, "m"); },
         "invalid_document_range", "The requested document byte range is invalid."},
        {[&] { return a->service->media()->requestTextRange("x", std::nullopt, 0, 0, "windows-b", root, 1, "m"); },
         "invalid_text_range", "The requested text byte range is invalid."},
    };
    for (const auto& r : refusals) {
        const auto outcome = finishTask(r.request());
        EXPECT_EQ(codeOf(outcome.error), r.code);
        EXPECT_EQ(messageOf(outcome.error), r.message);
    }
    EXPECT_TRUE(a->framesToB.isEmpty());
    // No refused request is left pending.
    EXPECT_EQ(a->service->media()->pendingMediaRangeCount(), 0);
}

TEST_F(P2pMediaRangesTest, ARepeatedSequenceIsAnsweredFromTheCacheEvenAfterTheFileChanged) {
    open(*a);
    // The first reply is cached on B under the session and sequence.
    const QByteArray before = range(*a, 100, 1000, 1).get().bytes;
    EXPECT_EQ(before, clip.mid(100, 1000));
    QByteArray changed = clip;
    changed[500] = char(changed[500] ^ 0xff);
    changed.append("more");
    // The file changes on disk, one byte flipped and four bytes added, without a rescan.
    write("clip.bin", changed);

    // Sequence 1 again is answered from the cache with the old bytes, so B does not read the file
    // again.
    EXPECT_EQ(range(*a, 100, 1000, 1).get().bytes, before);
    const auto fresh = range(*a, 100, 1000, 2);
    // A new sequence reads the file and finds that its version no longer matches the hash the
    // request carries.
    EXPECT_EQ(codeOf(fresh.error), "media_range_failed");
    EXPECT_EQ(messageOf(fresh.error), "음악 파일 버전이 변경되었습니다.");
    EXPECT_EQ(b->media()->cachedMediaRangeReplies(), 1);  // failures are not kept
}

TEST_F(P2pMediaRangesTest, AnotherConnectionReachesNothingOfASessionItDidNotOpen) {
    open(*a);
    EXPECT_EQ(range(*a, 0, 1000, 7).get().bytes, clip.left(1000));

    // C replays A's session and sequence: refused, not answered from A's cached reply.
    c->framesFromB.clear();
    // C sends the same session and sequence but is not the session's owner, so B refuses it and
    // does not use A's cached reply; the one reply frame carries empty data.
    const auto replay = range(*c, 0, 1000, 7);
    EXPECT_EQ(codeOf(replay.error), "media_range_failed");
    EXPECT_EQ(messageOf(replay.error), "The requested media or document range is not authorized.");
    ASSERT_EQ(c->framesFromB.size(), 1);
    EXPECT_EQ(c->framesFromB[0].value("data").toString(), "");

    // C's close of A's id changes nothing; C cannot take the id over by opening it.
    c->toB->sendText(R"({"type":"MEDIA_SESSION_CLOSE","session_id":"media-1"})");
    c->toB->sendText(R"({"type":"VIDEO_SESSION_STOP","session_id":"media-1"})");
    // C has sent three frames, the refused range and the two closes; the extra processEvents lets
    // B handle the last close before the owner is checked.
    waitUntil([&] { return c->framesToB.size() >= 3; });
    QCoreApplication::processEvents();
    EXPECT_EQ(provider->mediaSessionOwner("media-1"), "connection-a");
    const auto takeover = finishTask(c->service->media()->openMediaSession(entry, "windows-b", root, "media-1"));
    EXPECT_EQ(messageOf(takeover.error), "The requested media or document range is not authorized.");
    const auto takeoverText =
        finishTask(c->service->media()->requestTextProbe(entryOf("notes.txt"), "windows-b", root, "media-1"));
    EXPECT_EQ(messageOf(takeoverText.error), "The requested media or document range is not authorized.");
    EXPECT_EQ(range(*a, 1000, 1000, 8).get().bytes, clip.mid(1000, 1000));

    // Once A's connection ended, B keeps nothing of A's.
    EXPECT_EQ(b->media()->cachedMediaRangeReplies(), 2);
    b->endConnection("connection-a", P2pException("connection_interrupted", "gone"));
    EXPECT_EQ(b->media()->cachedMediaRangeReplies(), 0);
}

TEST_F(P2pMediaRangesTest, ClosesGoOutOnTheFolderConnectionAndOnlyTheOwnersCount) {
    open(*a);
    range(*a, 0, 10, 1).get();
    a->framesToB.clear();
    // Closing sends one MEDIA_SESSION_CLOSE frame with no request id, and B then drops the
    // session, its entry on B's end, and its cached replies.
    finishTask(a->service->media()->closeMediaSession("windows-b", "media-1")).get();
    ASSERT_EQ(a->framesToB.size(), 1);
    EXPECT_EQ(a->framesToB[0], (QJsonObject{{"type", "MEDIA_SESSION_CLOSE"}, {"session_id", "media-1"}}));
    waitUntil([&] { return !provider->mediaSession("media-1"); });
    EXPECT_FALSE(provider->mediaSession("media-1"));
    EXPECT_FALSE(a->atB->openMediaSessions->contains("media-1"));
    EXPECT_EQ(b->media()->cachedMediaRangeReplies(), 0);
    // Closed: the same sequence is resolved again by root and path, no longer from the cache.
    EXPECT_EQ(range(*a, 5, 10, 1).get().bytes, clip.mid(5, 10));

    // With the folder's connection gone nothing is sent and nothing is opened.
    open(*a, "media-2");
    // With `open` false the lookup returns nullptr, so neither close has a connection to send on.
    a->open = false;
    a->framesToB.clear();
    finishTask(a->service->media()->closeMediaSession("windows-b", "media-2")).get();
    finishTask(a->service->media()->closeVideoSession("windows-b", root, "media-2")).get();
    EXPECT_TRUE(a->framesToB.isEmpty());
    // A session this side never opened has no folder to go to.
    a->open = true;
    // A session this side never opened is closed without a frame, even while the connection is
    // open.
    finishTask(a->service->media()->closeTextSession("windows-b", "never-opened")).get();
    EXPECT_TRUE(a->framesToB.isEmpty());
}

TEST_F(P2pMediaRangesTest, AnEndedConnectionFailsItsWaitingRangesAtOnce) {
    open(*a);
    // B holds every read until the test lets go.
    b->media()->useMediaRangeReader([](QString, qint64, qint64) -> QCoro::Task<QByteArray> {
        auto holding = QCoro::sleepFor(60s);
        co_await std::move(holding);
        co_return QByteArray();
    });
    QElapsedTimer timer;
    timer.start();
    // Both calls ask for the same session and sequence, so they share one pending range and one
    // frame.
    auto first = a->service->media()->requestMediaRange(entry, 10, 0, "windows-b", root, 1, "media-1");
    auto shared = a->service->media()->requestMediaRange(entry, 10, 0, "windows-b", root, 1, "media-1");
    // 100 ms later A's connection ends, which must fail both waiting calls at once rather than
    // after their time-out.
    QTimer::singleShot(100, a->service->requests(), [&] {
        a->service->endConnection(
            "connection-a", P2pException("connection_interrupted", "The connection ended."));
    });
    const auto outcome = finishTask(std::move(first));
    const auto sharedOutcome = finishTask(std::move(shared));
    EXPECT_EQ(codeOf(outcome.error), "connection_interrupted");
    EXPECT_EQ(codeOf(sharedOutcome.error), "connection_interrupted");
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(a->framesToB.size(), 2);  // the open request and one range frame for both callers
    EXPECT_EQ(a->service->media()->pendingMediaRangeCount(), 0);

    // Without any reply the wait ends as a time-out, not as a peer failure.
    a->service->media()->useMediaRangeWait(200ms);
    const auto silent = range(*a, 0, 10, 2);
    EXPECT_EQ(codeOf(silent.error), "timeout");
}

TEST_F(P2pMediaRangesTest, FourRangesAreServedAtOnceAndTheHighestPriorityWaitsLeast) {
    open(*a);
    struct HeldRead {
        qint64 offset;
        std::shared_ptr<P2pCompletion> release = std::make_shared<P2pCompletion>();
        bool fail = false;
    };
    QList<std::shared_ptr<HeldRead>> reads;
    // Each read records its offset and waits for its own release. With `fail` set it throws after
    // the release; otherwise it reads the bytes from the file.
    b->media()->useMediaRangeReader([&reads](QString path, qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
        auto read = std::make_shared<HeldRead>();
        read->offset = offset;
        reads.append(read);
        auto waiting = P2pCompletion::wait(read->release);
        co_await std::move(waiting);
        if (read->fail) {
            throw P2pException("file_read_failed", "The disk is gone.");
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        file.seek(offset);
        co_return file.read(length);
    });
    const auto send = [&](qint64 sequence, std::optional<int> priority) {
        // The frame is handed straight to B's queue on A's end, with the offset sequence × 100; a
        // frame with a priority is sent as a video range.
        QJsonObject frame{{"type", priority ? "VIDEO_RANGE_REQUEST" : "MEDIA_RANGE_REQUEST"},
                          {"root_id", root},
                          {"file_id", "clip.bin"},
                          {"file_version", *entry.hash},
                          {"offset", sequence * 100},
                          {"length", 10},
                          {"session_id", "media-1"},
                          {"sequence", sequence},
                          {"response_transport", "chunked_v1"}};
        if (priority) {
            frame.insert("priority", *priority);
        }
        b->media()->enqueueMediaRange(a->atB, frame);
    };
    for (qint64 sequence = 1; sequence <= 6; ++sequence) {
        send(sequence, std::nullopt);
    }
    // Four reads run at once and sequences 5 and 6 wait in the queue.
    waitUntil([&] { return reads.size() >= 4; });
    EXPECT_EQ(reads.size(), 4);
    EXPECT_EQ(b->media()->mediaRangesInFlight(), 4);
    EXPECT_EQ(b->media()->queuedMediaRanges(), 2);
    // The video range has priority 100, above the 50 of a range with no priority, so it goes ahead
    // of both waiting ranges.
    send(7, 100);  // a video range arrives while two wait

    // Releasing the first read frees a slot, and the next read starts at offset 700.
    reads[0]->release->complete();
    waitUntil([&] { return reads.size() >= 5; });
    ASSERT_EQ(reads.size(), 5);
    EXPECT_EQ(reads[4]->offset, 700);  // it overtook sequences 5 and 6

    // A failed read frees its slot as well, so sequence 5 starts next at offset 500.
    reads[1]->fail = true;  // a failure gives its slot back too
    reads[1]->release->complete();
    waitUntil([&] { return reads.size() >= 6; });
    ASSERT_EQ(reads.size(), 6);
    EXPECT_EQ(reads[5]->offset, 500);
    // Releasing every read lets sequence 6 start as the seventh read, which is released next.
    for (const auto& read : reads) {
        read->release->complete();
    }
    waitUntil([&] { return reads.size() >= 7; });
    reads.last()->release->complete();
    waitUntil([&] { return b->media()->mediaRangesInFlight() == 0; });
    EXPECT_EQ(b->media()->mediaRangesInFlight(), 0);
    EXPECT_EQ(b->media()->queuedMediaRanges(), 0);
    QStringList outcomes;
    // Collects the outcome of each single-frame reply by sequence; after sorting, only sequence 2,
    // the failed read, reports an error.
    for (const QJsonObject& reply : a->framesFromB) {
        if (reply.value("type") == QJsonValue("MEDIA_RANGE_RESPONSE")) {
            outcomes.append(QStringLiteral("%1:%2")
                                .arg(reply.value("sequence").toInt())
                                .arg(reply.contains("error") ? "error" : "ok"));
        }
    }
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{"1:ok", "2:error", "3:ok", "4:ok", "5:ok", "6:ok", "7:ok"}));
}

TEST_F(P2pMediaRangesTest, EveryMethodSendsItsFrameAsTheAnsweringSideReceivesIt) {
    // Calls every method once, in order, and then compares each frame sent to B with the expected
    // list.
    auto& s = *a->service->media();
    const RemoteEntry text = entryOf("notes.txt");
    finishTask(s.openMediaSession(entry, "windows-b", root, "m1")).get();
    finishTask(s.requestMediaMetadata(entry, "windows-b", root, "m2"));
    finishTask(s.requestMediaRange(entry, 10, 0, "windows-b", root, 1, "m1")).get();
    finishTask(s.closeMediaSession("windows-b", "m1")).get();
    const RemoteVideoMetadata video = finishTask(s.requestVideoProbe(entry, "windows-b", root, "v1")).get();
    EXPECT_EQ(video.size, 10);
    // Microseconds are truncated to milliseconds in the frame: 10,000,999 µs becomes 10000 and
    // 1,500,000 µs becomes 1500.
    finishTask(s.startVideoTranscode(2, 10'000'999us, entry, "windows-b", VideoQuality::original, root, "v1",
                                     1'500'000us))
        .get();
    finishTask(s.stopVideoTranscode("windows-b", root, "v1")).get();
    EXPECT_EQ(finishTask(s.requestVideoSegment("000001.ts", "windows-b", root, "v1")).get(),
              QByteArray("TS"));
    finishTask(s.requestVideoRange(entry, 10, 0, "windows-b", root, 1, "v1")).get();
    finishTask(s.closeVideoSession("windows-b", root, "v1")).get();
    EXPECT_EQ(finishTask(s.requestDocumentProbe(true, false, entry, "windows-b", root, "d1")).get().sessionId,
              "d1");
    EXPECT_EQ(finishTask(s.startDocumentConversion(entry, "j1", "windows-b", root, "d1")).get().state,
              "converting");
    // Job-only requests name no folder: on this folder connection they are refused before the pipeline.
    finishTask(s.documentConversionStatus("j1", "windows-b"));
    finishTask(s.cancelDocumentConversion("j1", "windows-b"));
    finishTask(s.requestDocumentRange(entry, 10, 0, "windows-b", root, 1, "d1")).get();
    finishTask(s.closeDocumentSession("windows-b", "d1")).get();
    const RemoteTextMetadata probed = finishTask(s.requestTextProbe(text, "windows-b", root, "t1")).get();
    EXPECT_EQ(probed.size, 10);
    // The arguments are length 4 and offset 5, which the expected frame shows as offset 5 and
    // length 4.
    finishTask(s.requestTextRange("notes.txt", probed.fileVersion, 4, 5, "windows-b", root, 1, "t1")).get();
    finishTask(s.closeTextSession("windows-b", "t1")).get();

    const QString hash = *entry.hash;
    // The MIME type is JSON null when the entry has none.
    const QJsonValue mime = entry.mimeType ? QJsonValue(*entry.mimeType) : QJsonValue();
    const auto rpc = [](const char* operation, QJsonObject arguments) {
        return QJsonObject{{"type", "rpc_request"}, {"operation", operation}, {"arguments", arguments}};
    };
    const auto ranged = [&](const char* type, const QString& file, const QString& version, qint64 offset,
                            qint64 length, const char* session, std::optional<int> priority) {
        QJsonObject frame{{"type", type},
                          {"root_id", root},
                          {"file_id", file},
                          {"file_version", version},
                          {"offset", offset},
                          {"length", length},
                          {"session_id", session},
                          {"sequence", 1},
                          {"response_transport", "chunked_v1"}};
        if (priority) {
            frame.insert("priority", *priority);
        }
        return frame;
    };
    const QList<QJsonObject> golden = {
        rpc("MEDIA_SESSION_OPEN_REQUEST", {{"root_id", root},
                                           {"file_id", "clip.bin"},
                                           {"file_version", hash},
                                           {"session_id", "m1"},
                                           {"mime_type", mime},
                                           {"title", "clip.bin"}}),
        rpc("MEDIA_METADATA_REQUEST", {{"root_id", root},
                                       {"file_id", "clip.bin"},
                                       {"file_version", hash},
                                       {"session_id", "m2"},
                                       {"mime_type", mime}}),
        ranged("MEDIA_RANGE_REQUEST", "clip.bin", hash, 0, 10, "m1", std::nullopt),
        QJsonObject{{"type", "MEDIA_SESSION_CLOSE"}, {"session_id", "m1"}},
        rpc("VIDEO_PROBE_REQUEST",
            {{"root_id", root}, {"file_id", "clip.bin"}, {"file_version", hash}, {"session_id", "v1"}}),
        rpc("VIDEO_TRANSCODE_START", {{"root_id", root},
                                      {"file_id", "clip.bin"},
                                      {"file_version", hash},
                                      {"session_id", "v1"},
                                      {"quality", "480p"},
                                      {"audio_track", 2},
                                      {"start_position_ms", 1500},
                                      {"duration_ms", 10000}}),
        rpc("VIDEO_TRANSCODE_STOP", {{"root_id", root}, {"session_id", "v1"}}),
        rpc("VIDEO_SEGMENT_REQUEST", {{"root_id", root}, {"session_id", "v1"}, {"name", "000001.ts"}}),
        ranged("VIDEO_RANGE_REQUEST", "clip.bin", hash, 0, 10, "v1", 100),
        QJsonObject{{"type", "VIDEO_SESSION_STOP"}, {"session_id", "v1"}},
        rpc("DOCUMENT_PROBE_REQUEST", {{"root_id", root},
                                       {"file_id", "clip.bin"},
                                       {"file_version", hash},
                                       {"session_id", "d1"},
                                       {"can_print", false},
                                       {"can_download", true}}),
        rpc("DOCUMENT_CONVERT_START", {{"root_id", root},
                                       {"file_id", "clip.bin"},
                                       {"file_version", hash},
                                       {"session_id", "d1"},
                                       {"job_id", "j1"}}),
        rpc("DOCUMENT_CONVERSION_STATUS", {{"job_id", "j1"}}),
        rpc("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "j1"}}),
        ranged("DOCUMENT_RANGE_REQUEST", "clip.bin", hash, 0, 10, "d1", std::nullopt),
        QJsonObject{{"type", "DOCUMENT_SESSION_CLOSE"}, {"session_id", "d1"}},
        rpc("TEXT_PROBE_REQUEST", {{"root_id", root}, {"file_id", "notes.txt"}, {"session_id", "t1"}}),
        ranged("TEXT_RANGE_REQUEST", "notes.txt", probed.fileVersion, 5, 4, "t1", std::nullopt),
        QJsonObject{{"type", "TEXT_SESSION_CLOSE"}, {"session_id", "t1"}},
    };
    QList<QJsonObject> received;
    for (QJsonObject frame : a->framesToB) {
        frame.remove("id");  // request ids are random
        received.append(frame);
    }
    // The lists must match one for one, so an extra frame, a missing frame, or frames in another
    // order all fail.
    ASSERT_EQ(received.size(), golden.size());
    for (qsizetype i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(received[i], golden[i]) << i << ": " << QJsonDocument(received[i]).toJson().toStdString();
    }
}

}  // namespace
}  // namespace pelmar
