/*
 * Tests the frame helpers that carry RPC replies over a data channel: a CRC-32, splitting reply
 * bytes into pieces of at most 24,576 bytes and joining them again, the choice between one
 * rpc_response frame, a run of Base64 rpc_response_chunk frames, or one error frame above 64 MiB,
 * and the assembler that rebuilds a reply from chunks. The assembler is given a lookup from a
 * pending request id to its connection, and a chunk whose id has no entry, or whose entry names
 * another connection, is dropped. replyOfSize builds replies whose sizes land exactly on the
 * boundaries being tested.
 */
#include "files/p2p_frames.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace pelmar {
namespace {

using Kind = RpcResponseChunkAssembler::Outcome::Kind;

// The UTF-8 JSON of a reply frame of exactly `size` bytes:
// {"type":"rpc_response","id":…,"result":{"s":"aaa…"}}.
QByteArray replyOfSize(const QString& id, qsizetype size) {
    // The reply whose string is empty gives the fixed JSON overhead; padding with 'a', one UTF-8
    // byte each, makes the body exactly `size` bytes. With an overhead of E bytes, a size of
    // 49,153 adds 49,153 − E characters.
    const QByteArray empty = rpcResponseBody(id, QJsonObject{{"s", ""}}, std::nullopt);
    EXPECT_GE(size, empty.size());
    const QByteArray body =
        rpcResponseBody(id, QJsonObject{{"s", QString(size - empty.size(), QLatin1Char('a'))}}, std::nullopt);
    EXPECT_EQ(body.size(), size);
    return body;
}

QJsonObject parse(const QByteArray& frame) {
    return QJsonDocument::fromJson(frame).object();
}

TEST(P2pFramesTest, Crc32MatchesTheStandardCheckValues) {
    // The empty input gives 0, and "123456789" gives 0xCBF43926, the standard CRC-32 check value.
    EXPECT_EQ(frameCrc32(QByteArrayView()), 0u);
    EXPECT_EQ(frameCrc32(QByteArrayView("123456789")), 0xCBF43926u);
    // The same bytes always give the same value, and changing only the last digit changes it.
    EXPECT_EQ(frameCrc32(QByteArray(24'576, '\xff')), frameCrc32(QByteArray(24'576, '\xff')));
    EXPECT_NE(frameCrc32(QByteArrayView("123456789")), frameCrc32(QByteArrayView("123456780")));
}

TEST(P2pFramesTest, SplitAndJoinAreInverseAtPieceBoundaries) {
    struct Case {
        qsizetype size;
        QList<qsizetype> pieces;
    };
    const QList<Case> cases = {
        {0, {}}, {1, {1}}, {24'576, {24'576}}, {24'577, {24'576, 1}}, {49'153, {24'576, 24'576, 1}}};
    for (const Case& c : cases) {
        QByteArray bytes(c.size, Qt::Uninitialized);
        for (qsizetype i = 0; i < c.size; ++i) {
            // The pattern i·31 mod 251 makes neighbouring pieces differ, so a piece joined in the
            // wrong place would not compare equal.
            bytes[i] = static_cast<char>(i * 31 % 251);
        }
        const QList<QByteArray> pieces = splitRpcResponseBytes(bytes);
        QList<qsizetype> sizes;
        for (const QByteArray& piece : pieces) {
            sizes.append(piece.size());
        }
        EXPECT_EQ(sizes, c.pieces) << "size " << c.size;
        EXPECT_EQ(joinRpcResponseBytes(pieces), bytes) << "size " << c.size;
    }
}

TEST(P2pFramesTest, RepliesAreChunkedAboveOneFrameAndRefusedAbove64MiB) {
    struct Case {
        qsizetype size;
        int frames;
        const char* firstType;
    };
    // 49,152 bytes fit one frame unchanged. 49,153 bytes need three chunks. 67,108,864 bytes (64
    // MiB) need 2,731 chunks, because 2,730 × 24,576 = 67,092,480 and a 16,384-byte tail is left
    // over. One byte more is replaced by a single error frame.
    const QList<Case> cases = {
        {49'152, 1, "rpc_response"},
        {49'153, 3, "rpc_response_chunk"},
        {67'108'864, 2'731, "rpc_response_chunk"},
        {67'108'865, 1, "rpc_response"},
    };
    for (const Case& c : cases) {
        const QByteArray body = replyOfSize("r-1", c.size);
        const QList<QByteArray> frames = rpcResponseFrames("r-1", body);
        ASSERT_EQ(frames.size(), c.frames) << "size " << c.size;
        const QJsonObject first = parse(frames.first());
        EXPECT_EQ(first.value("type").toString(), QString::fromLatin1(c.firstType)) << "size " << c.size;
        // Above the limit the one frame is a plain rpc_response that keeps the request id, carries
        // the error text and has no result.
        if (c.frames == 1 && c.size > p2p_frames::kMaxRpcResponseBytes) {
            EXPECT_EQ(first.value("id").toString(), "r-1");
            EXPECT_EQ(first.value("error").toString(), "The remote response exceeds the 64 MB safety limit.");
            EXPECT_FALSE(first.contains("result"));
        } else if (c.frames == 1) {
            EXPECT_EQ(frames.first(), body);
        }
        for (const QByteArray& frame : frames) {
            // Chunk frames also stay within the threshold: the Base64 of a 24,576-byte piece is
            // 32,768 characters, which leaves room for the JSON around it.
            EXPECT_LE(frame.size(), p2p_frames::kRpcChunkThreshold) << "size " << c.size;
        }
    }
    // 49,153 bytes: pieces of 24,576, 24,576 and 1 whose Base64 joins back to the reply.
    const QByteArray body = replyOfSize("r-2", 49'153);
    const QList<QByteArray> frames = rpcResponseFrames("r-2", body);
    QList<QByteArray> pieces;
    for (int i = 0; i < frames.size(); ++i) {
        const QJsonObject chunk = parse(frames[i]);
        EXPECT_EQ(chunk.value("id").toString(), "r-2");
        // The sequence counts from 0, and every chunk repeats the total piece count, here 3.
        EXPECT_EQ(chunk.value("sequence").toInt(), i);
        EXPECT_EQ(chunk.value("total").toInt(), 3);
        pieces.append(QByteArray::fromBase64(chunk.value("data").toString().toLatin1()));
    }
    EXPECT_EQ(pieces[0].size(), 24'576);
    EXPECT_EQ(pieces[1].size(), 24'576);
    EXPECT_EQ(pieces[2].size(), 1);
    EXPECT_EQ(joinRpcResponseBytes(pieces), body);
}

// A requester with one pending request "r" sent on connection "c1".
class ChunkAssemblyTest : public ::testing::Test {
  protected:
    // The lookup returns the connection of a pending id, or nullopt when nothing is pending under
    // that id; the assembler compares the result with the connection the frame arrived on.
    RpcResponseChunkAssembler::Outcome feed(const QJsonObject& frame, const QString& connection = "c1") {
        return assembler.accept(connection, frame, [this](const QString& id) -> std::optional<QString> {
            return pending.contains(id) ? std::optional<QString>(pending.value(id)) : std::nullopt;
        });
    }
    // Builds a chunk frame whose data field is the Base64 of the bytes, held as a Latin-1 string.
    static QJsonObject chunk(int sequence, int total, const QByteArray& bytes, const QString& id = "r") {
        return {{"type", "rpc_response_chunk"},
                {"id", id},
                {"sequence", sequence},
                {"total", total},
                {"data", QString::fromLatin1(bytes.toBase64())}};
    }

    RpcResponseChunkAssembler assembler;
    // Fixture state: one pending request "r" that was sent on connection "c1".
    QHash<QString, QString> pending{{"r", "c1"}};
};

TEST_F(ChunkAssemblyTest, PiecesInAnyOrderRebuildTheReplyAndDuplicatesCountOnce) {
    // 60,000 bytes split into 24,576 + 24,576 + 10,848, so three pieces; feeding the last piece
    // first shows that the order of arrival does not matter.
    const QByteArray body = replyOfSize("r", 60'000);
    const QList<QByteArray> pieces = splitRpcResponseBytes(body);
    ASSERT_EQ(pieces.size(), 3);
    EXPECT_EQ(feed(chunk(2, 3, pieces[2])).kind, Kind::waiting);
    // The same slot again, even with other bytes, keeps the first ones and does not complete the reply.
    EXPECT_EQ(feed(chunk(2, 3, "garbage")).kind, Kind::waiting);
    EXPECT_EQ(feed(chunk(0, 3, pieces[0])).kind, Kind::waiting);
    const auto outcome = feed(chunk(1, 3, pieces[1]));
    ASSERT_EQ(outcome.kind, Kind::complete);
    // The complete outcome holds the parsed reply object, and its buffer is released at once.
    EXPECT_EQ(outcome.reply, parse(body));
    EXPECT_EQ(assembler.bufferCount(), 0);
}

TEST_F(ChunkAssemblyTest, FramesThatNameNothingPendingOrOutOfRangeAreDroppedWithoutABuffer) {
    struct Case {
        const char* what;
        QJsonObject frame;
        QString connection;
    };
    QJsonObject noData = chunk(0, 2, "x");
    noData.remove("data");
    QJsonObject textTotal = chunk(0, 2, "x");
    textTotal["total"] = "2";
    // Each case must be dropped without opening a buffer: a chunk from another connection, an id
    // that is not pending, a total outside 1..2,731, a sequence outside 0..total−1, a missing data
    // field, and a total sent as text.
    const QList<Case> cases = {
        {"another connection", chunk(0, 2, "x"), "c2"},
        {"not pending", chunk(0, 2, "x", "other"), "c1"},
        {"total 0", chunk(0, 0, "x"), "c1"},
        {"total 2732", chunk(0, 2'732, "x"), "c1"},
        {"sequence = total", chunk(2, 2, "x"), "c1"},
        {"negative sequence", chunk(-1, 2, "x"), "c1"},
        {"no data", noData, "c1"},
        {"total not a number", textTotal, "c1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed(c.frame, c.connection).kind, Kind::dropped) << c.what;
        EXPECT_EQ(assembler.bufferCount(), 0) << c.what;
    }
    // 2,731 is accepted because it is the chunk count of a reply of exactly 64 MiB.
    EXPECT_EQ(feed(chunk(0, 2'731, "x")).kind, Kind::waiting) << "2,731 is the largest total";
}

TEST_F(ChunkAssemblyTest, BrokenRunsFailTheRequestWithTheirReason) {
    EXPECT_EQ(feed(chunk(0, 3, "a")).kind, Kind::waiting);
    // A total that changes within a run fails the request and frees its buffer.
    auto outcome = feed(chunk(1, 4, "b"));
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.message, "The remote response chunk count changed unexpectedly.");
    EXPECT_EQ(assembler.bufferCount(), 0);

    QJsonObject notBase64 = chunk(0, 2, "a");
    // The earlier failure cleared the buffer, so this starts a new run; "***" is not Base64, so
    // the run fails at once.
    notBase64["data"] = "***";
    outcome = feed(notBase64);
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.message, "The remote response contained an invalid chunk.");

    // The two pieces join into text that is not a complete JSON object, so the reply fails only
    // after the last piece arrives.
    EXPECT_EQ(feed(chunk(0, 2, "{\"type\":")).kind, Kind::waiting);
    outcome = feed(chunk(1, 2, "\"rpc_response\""));  // not an object once joined
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.message, "The remote response could not be reconstructed.");
    EXPECT_EQ(assembler.bufferCount(), 0);
}

TEST_F(ChunkAssemblyTest, ExactlySixtyFourMiBJoinsAndOneByteMoreFailsAsSoonAsItIsStored) {
    // A reply of exactly the limit arrives in 2,731 chunks and completes.
    const QByteArray body = replyOfSize("r", p2p_frames::kMaxRpcResponseBytes);
    const QList<QByteArray> pieces = splitRpcResponseBytes(body);
    ASSERT_EQ(pieces.size(), 2'731);
    RpcResponseChunkAssembler::Outcome outcome;
    for (int i = 0; i < pieces.size(); ++i) {
        outcome = feed(chunk(i, 2'731, pieces[i]));
    }
    ASSERT_EQ(outcome.kind, Kind::complete);
    EXPECT_EQ(outcome.reply.value("result").toObject().value("s").toString().size(),
              p2p_frames::kMaxRpcResponseBytes - rpcResponseBody("r", QJsonObject{{"s", ""}}, {}).size());

    // Oversized pieces: the limit is passed with the third piece stored, long before the run is full.
    const QByteArray big(30'000'000, 'x');
    EXPECT_EQ(feed(chunk(5, 2'731, big)).kind, Kind::waiting);
    EXPECT_EQ(feed(chunk(9, 2'731, big)).kind, Kind::waiting);
    outcome = feed(chunk(7, 2'731, QByteArray(7'108'865, 'x')));
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.message, "The remote response exceeds the 64 MB safety limit.");
    EXPECT_EQ(assembler.bufferCount(), 0);
}

TEST_F(ChunkAssemblyTest, DroppingARequestOrConnectionForgetsItsBuffers) {
    // A second pending request "s", sent on "c2", so each connection holds one buffer.
    pending.insert("s", "c2");
    EXPECT_EQ(feed(chunk(0, 2, "a")).kind, Kind::waiting);
    EXPECT_EQ(feed(chunk(0, 2, "a", "s"), "c2").kind, Kind::waiting);
    // dropRequest removes only r's buffer; dropConnection then removes the buffer of every request
    // on "c2".
    assembler.dropRequest("r");
    EXPECT_EQ(assembler.bufferCount(), 1);
    assembler.dropConnection("c2");
    EXPECT_EQ(assembler.bufferCount(), 0);
}

}  // namespace
}  // namespace pelmar
