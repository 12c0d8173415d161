// The wire rules that both halves of the remote file protocol share: frame sizes and limits, the
// CRC-32 that guards bytes, cutting a long reply into pieces and joining the pieces again, and the
// reassembly of a chunked reply on the requesting side.
//
// A frame is one JSON object sent as one text message on the session's data channel. Replies whose
// JSON text is longer than one frame may carry travel as a run of "rpc_response_chunk" frames of
// standard Base64 pieces; the requesting side joins them back into the original reply frame.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace pelmar {

namespace p2p_frames {
// A reply frame whose UTF-8 JSON is longer than this goes as chunks.
inline constexpr qsizetype kRpcChunkThreshold = 49'152;
// A request frame goes whole, so requests that grow with their content (sync batches) are cut to
// this size, as replies are; peers read no request longer than the channel's 64 KiB message limit.
inline constexpr qsizetype kRequestFrameLimit = kRpcChunkThreshold;
inline constexpr qsizetype kChannelMessageLimit = 65'536;
// The piece size of reply chunks and of chunked range replies.
inline constexpr qsizetype kRpcChunkSize = 24'576;
// The largest reply a requester joins (64 MiB), hence at most 2,731 pieces.
inline constexpr qint64 kMaxRpcResponseBytes = 67'108'864;
inline constexpr int kMaxRpcResponseChunks = 2'731;
// The largest range reply: 1 MiB when the request asks for chunked transport, else one frame's worth.
inline constexpr qint64 kMediaRangeChunkedLimit = 1'048'576;
inline constexpr qint64 kMediaRangeSingleFrameLimit = 24'576;
inline constexpr int kMaxMediaRangeChunks = 43;
inline constexpr qint64 kTransferChunkSize = 24'576;
// Senders wait while the channel holds more than this many unsent bytes.
inline constexpr qint64 kChannelBufferThreshold = 1'048'576;
inline constexpr std::chrono::milliseconds kReplySenderWaitStep{10};
inline constexpr std::chrono::milliseconds kTransferSenderWaitStep{20};
// A long chunked reply lets the event loop run after every eighth chunk.
inline constexpr int kChunksBetweenYields = 8;

inline const QString kChunkedRangeTransport = QStringLiteral("chunked_v1");
inline const QString kResponseTooLargeMessage =
    QStringLiteral("The remote response exceeds the 64 MB safety limit.");
inline const QString kChunkCountChangedMessage =
    QStringLiteral("The remote response chunk count changed unexpectedly.");
inline const QString kInvalidChunkMessage = QStringLiteral("The remote response contained an invalid chunk.");
inline const QString kNotReconstructedMessage =
    QStringLiteral("The remote response could not be reconstructed.");
inline const QString kRequestTooLargeCode = QStringLiteral("request_too_large");
inline const QString kRequestTooLargeMessage =
    QStringLiteral("The request is larger than the other device can take in one message.");
}  // namespace p2p_frames

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as the "checksum" of chunks and ranges.
quint32 frameCrc32(QByteArrayView bytes);

// Consecutive pieces of 24,576 bytes (the last may be shorter); none for empty input.
QList<QByteArray> splitRpcResponseBytes(const QByteArray& bytes);
// The pieces concatenated in list order.
QByteArray joinRpcResponseBytes(const QList<QByteArray>& parts);

// The frames that carry one reply of `id`: a single "rpc_response" when its JSON fits in one frame,
// the "rpc_response_chunk" run when it is at most 64 MiB, else a single "rpc_response" carrying the
// safety-limit error instead. `body` is the complete reply frame's UTF-8 JSON.
QList<QByteArray> rpcResponseFrames(const QString& id, const QByteArray& body);
// The UTF-8 JSON of {"type":"rpc_response","id",("result"|"error")}.
QByteArray rpcResponseBody(const QString& id, const std::optional<QJsonObject>& result,
                           const std::optional<QString>& error);

// The requesting side's buffers of chunked replies, keyed by connection id and request id.
class RpcResponseChunkAssembler {
  public:
    struct Outcome {
        enum class Kind {
            dropped,   // the frame was not taken: malformed, out of range, not pending, another connection
            waiting,   // stored; more pieces are needed
            complete,  // every piece is here: `reply` is the joined reply frame
            failed,    // the reply is lost: `message` says why (the request fails with it)
        };
        Kind kind = Kind::dropped;
        QJsonObject reply;
        QString message;
    };

    // `pendingConnection(id)` gives the connection id that a pending request went out on, or none
    // when no request of that id is pending.
    using PendingConnection = std::function<std::optional<QString>(const QString& requestId)>;

    // Takes one "rpc_response_chunk" frame that arrived on `connectionId`.
    Outcome accept(const QString& connectionId, const QJsonObject& frame, const PendingConnection& pending);

    // Forgets the buffers of a request (its time-out) or of a connection (its invalidation).
    void dropRequest(const QString& requestId);
    void dropConnection(const QString& connectionId);
    int bufferCount() const { return static_cast<int>(m_buffers.size()); }

  private:
    struct Buffer {
        QString connectionId;
        int total = 0;
        QList<std::optional<QByteArray>> parts;
        qint64 byteCount = 0;
        int receivedCount = 0;
    };
    QHash<QString, Buffer> m_buffers;  // connection id + ":" + request id
};

}  // namespace pelmar
