/*
 * Builds and reads back the frames of the remote file protocol's replies. A reply body at or under
 * the chunk threshold goes whole, a larger one is cut by splitRpcResponseBytes into Base64
 * "rpc_response_chunk" frames, and one over the 64 MiB cap is replaced by an error reply. On the
 * requesting side RpcResponseChunkAssembler::accept keeps one Buffer per connection and request id
 * in m_buffers, fills its slots piece by piece and, once all are full, joins them with
 * joinRpcResponseBytes and parses the reply object. dropRequest and dropConnection discard buffers
 * that can no longer complete.
 */
#include "files/p2p_frames.h"

#include <zlib.h>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "common/ordered_json.h"

namespace pelmar {

quint32 frameCrc32(QByteArrayView bytes) {
    // Seeding with a null buffer gives zlib's initial CRC value, which each step extends, so a 3
    // GiB input is checksummed in three 1 GiB calls with the same result as a single call.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    qsizetype left = bytes.size();
    // zlib takes at most a `uInt` per call.
    while (left > 0) {
        const auto step = static_cast<uInt>(std::min<qsizetype>(left, 1 << 30));
        crc = ::crc32(crc, data, step);
        data += step;
        left -= step;
    }
    return static_cast<quint32>(crc);
}

QList<QByteArray> splitRpcResponseBytes(const QByteArray& bytes) {
    QList<QByteArray> pieces;
    // Reserves ceil(size / 24,576) slots: 100,000 bytes give 5 pieces, four of 24,576 bytes and
    // one of 1,696. Empty input reserves and returns nothing.
    pieces.reserve((bytes.size() + p2p_frames::kRpcChunkSize - 1) / p2p_frames::kRpcChunkSize);
    for (qsizetype offset = 0; offset < bytes.size(); offset += p2p_frames::kRpcChunkSize) {
        pieces.append(bytes.mid(offset, p2p_frames::kRpcChunkSize));
    }
    return pieces;
}

// Sums the sizes first so the joined array is allocated once.
QByteArray joinRpcResponseBytes(const QList<QByteArray>& parts) {
    qsizetype size = 0;
    for (const QByteArray& part : parts) {
        size += part.size();
    }
    QByteArray joined;
    joined.reserve(size);
    for (const QByteArray& part : parts) {
        joined.append(part);
    }
    return joined;
}

QByteArray rpcResponseBody(const QString& id, const std::optional<QJsonObject>& result,
                           const std::optional<QString>& error) {
    OrderedJson frame = OrderedJson::object({{"type", "rpc_response"}, {"id", id}});
    // An error takes precedence over a result; with neither, the reply carries an empty "result"
    // object.
    if (error) {
        frame.insert("error", *error);
    } else {
        frame.insert("result", QJsonValue(result.value_or(QJsonObject())));
    }
    return frame.toJson();
}

QList<QByteArray> rpcResponseFrames(const QString& id, const QByteArray& body) {
    // A body of exactly the threshold still goes as one frame.
    if (body.size() <= p2p_frames::kRpcChunkThreshold) {
        return {body};
    }
    if (body.size() > p2p_frames::kMaxRpcResponseBytes) {
        // The error frame replaces the whole reply, so the requester gets a failed request rather
        // than a partial one.
        return {rpcResponseBody(id, std::nullopt, p2p_frames::kResponseTooLargeMessage)};
    }
    const QList<QByteArray> pieces = splitRpcResponseBytes(body);
    QList<QByteArray> frames;
    frames.reserve(pieces.size());
    // Each 24,576-byte piece becomes 32,768 Base64 characters, which with the JSON around it stays
    // under the 64 KiB channel message limit. The 100,000-byte example yields frames with sequence
    // 0 to 4 and total 5.
    const int total = static_cast<int>(pieces.size());
    for (int sequence = 0; sequence < total; ++sequence) {
        frames.append(OrderedJson::object({{"type", "rpc_response_chunk"},
                                           {"id", id},
                                           {"sequence", sequence},
                                           {"total", total},
                                           {"data", QString::fromLatin1(pieces[sequence].toBase64())}})
                          .toJson());
    }
    return frames;
}

namespace {

// Only finite JSON numbers within ±9e15 pass, a range in which doubles still hold every integer
// exactly; a fraction is cut toward zero, so 2.7 reads as 2.
std::optional<qint64> integerOf(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || number > 9.0e15 || number < -9.0e15) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);  // the integer part
}

}  // namespace

RpcResponseChunkAssembler::Outcome RpcResponseChunkAssembler::accept(const QString& connectionId,
                                                                     const QJsonObject& frame,
                                                                     const PendingConnection& pending) {
    using Kind = Outcome::Kind;
    const QJsonValue idValue = frame.value("id");
    const auto sequence = integerOf(frame.value("sequence"));
    const auto total = integerOf(frame.value("total"));
    const QJsonValue dataValue = frame.value("data");
    // Each return of {} is the dropped outcome, and no buffer is created or changed by it.
    if (!idValue.isString() || !sequence || !total || !dataValue.isString() || connectionId.isEmpty()) {
        return {};
    }
    // total is capped at 2,731, the count of 24,576-byte pieces that fill 64 MiB, so no frame can
    // size a parts list beyond what a legal reply needs.
    if (*total < 1 || *total > p2p_frames::kMaxRpcResponseChunks || *sequence < 0 || *sequence >= *total) {
        return {};
    }
    const QString id = idValue.toString();
    // Chunks are taken only for a request still pending on this same connection; a timed-out
    // request's reply or one arriving on another connection is dropped.
    const std::optional<QString> requestConnection = pending(id);
    if (!requestConnection || *requestConnection != connectionId) {
        return {};
    }
    // Joining connection and request id keeps equal request ids on two connections in separate
    // buffers.
    const QString key = connectionId + QLatin1Char(':') + id;
    auto found = m_buffers.find(key);
    if (found == m_buffers.end()) {
        Buffer buffer;
        buffer.connectionId = connectionId;
        buffer.total = static_cast<int>(*total);
        buffer.parts.resize(buffer.total);
        found = m_buffers.insert(key, std::move(buffer));
    }
    Buffer& buffer = found.value();
    // The first frame fixes total; a later frame with another count discards everything gathered
    // so far.
    if (buffer.total != *total) {
        m_buffers.erase(found);
        return {Kind::failed, {}, p2p_frames::kChunkCountChangedMessage};
    }
    auto decoded = QByteArray::fromBase64Encoding(dataValue.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // The length test rejects Base64 without padding. Decoding comes before the duplicate check,
    // so even a repeated piece that does not decode fails the reply.
    if (!decoded || dataValue.toString().size() % 4 != 0) {
        m_buffers.erase(found);
        return {Kind::failed, {}, p2p_frames::kInvalidChunkMessage};
    }
    std::optional<QByteArray>& slot = buffer.parts[static_cast<qsizetype>(*sequence)];
    if (slot) {
        return {Kind::waiting, {}, {}};  // a repeated piece keeps the first bytes
    }
    // Counted as each piece is stored, so an oversized reply fails at once instead of being held in
    // memory until its last slot fills.
    buffer.byteCount += decoded.decoded.size();
    if (buffer.byteCount > p2p_frames::kMaxRpcResponseBytes) {
        m_buffers.erase(found);
        return {Kind::failed, {}, p2p_frames::kResponseTooLargeMessage};
    }
    slot = std::move(decoded.decoded);
    buffer.receivedCount += 1;
    if (buffer.receivedCount < buffer.total) {
        return {Kind::waiting, {}, {}};
    }
    // Every slot is filled here, since receivedCount reached total and each slot counts once, so
    // each part can be dereferenced.
    QList<QByteArray> parts;
    parts.reserve(buffer.total);
    for (auto& part : buffer.parts) {
        parts.append(std::move(*part));
    }
    // The buffer is erased before parsing, so a reply that fails to parse leaves nothing behind.
    m_buffers.erase(found);
    const QByteArray joined = joinRpcResponseBytes(parts);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(joined, &parseError);
    // The joined text must be a JSON object; an array or invalid JSON fails the request.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return {Kind::failed, {}, p2p_frames::kNotReconstructedMessage};
    }
    return {Kind::complete, document.object(), {}};
}

// Matches on the key's ":" + id suffix, since the request id is kept only in the key.
void RpcResponseChunkAssembler::dropRequest(const QString& requestId) {
    const QString suffix = QLatin1Char(':') + requestId;
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
        it = it.key().endsWith(suffix) ? m_buffers.erase(it) : std::next(it);
    }
}

// Matches on the stored connectionId field rather than on the key text.
void RpcResponseChunkAssembler::dropConnection(const QString& connectionId) {
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
        it = it.value().connectionId == connectionId ? m_buffers.erase(it) : std::next(it);
    }
}

}  // namespace pelmar
