/*
 * Serves both ends of media range traffic. On the answering side it recognises range and
 * session-close message types, clamps request priorities, picks how many bytes a reply may carry,
 * keeps waiting requests in the priority-ordered MediaRangeQueue and remembers recent replies per
 * connection in the bounded MediaRangeReplyCache. On the requesting side MediaRangeChunkAssembler
 * gathers a chunked range reply, holds every chunk to the first one's offset, checksum and eof,
 * and verifies the joined bytes with frameCrc32, while readMediaRangeResponse checks a reply that
 * came as one frame. The fromReply and fromJson readers turn media metadata and document
 * conversion replies into records.
 */
#include "files/p2p_media_ranges.h"

#include <QJsonValue>
#include <cmath>

#include "common/json_reader.h"
#include "files/p2p_file_session.h"
#include "files/p2p_frames.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

const QString kChecksumFailedCode = QStringLiteral("media_range_checksum_failed");

bool isNumber(const QJsonValue& value) {
    return value.isDouble();
}

std::optional<QString> textOf(const QJsonValue& value) {
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// A frame's integer: a JSON number without a fraction.
std::optional<qint64> integerOf(const QJsonValue& value) {
    // Stricter than the reply-frame reader: a fraction makes the value missing, so 2.5 is rejected
    // rather than read as 2.
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (std::trunc(number) != number) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);
}

}  // namespace

const QStringList& mediaRangeRequestTypes() {
    static const QStringList types = {"MEDIA_RANGE_REQUEST", "VIDEO_RANGE_REQUEST", "DOCUMENT_RANGE_REQUEST",
                                      "TEXT_RANGE_REQUEST"};
    return types;
}

const QStringList& mediaSessionCloseTypes() {
    static const QStringList types = {"MEDIA_SESSION_CLOSE", "VIDEO_SESSION_STOP", "DOCUMENT_SESSION_CLOSE",
                                      "TEXT_SESSION_CLOSE"};
    return types;
}

bool isMediaRangeRequestType(const QString& type) {
    return mediaRangeRequestTypes().contains(type);
}

bool isMediaSessionCloseType(const QString& type) {
    return mediaSessionCloseTypes().contains(type);
}

int clampMediaRangePriority(const QJsonValue& priority, int fallback) {
    // A missing or non-numeric priority returns fallback as given, without clamping.
    if (!isNumber(priority)) {
        return fallback;
    }
    // Truncated before clamping: 42.7 gives 42, 150 gives 100, and -3.5 gives -3 and then 0.
    const double value = std::trunc(priority.toDouble());
    return static_cast<int>(std::clamp(value, 0.0, 100.0));
}

qint64 mediaRangeResponseLimit(const std::optional<QString>& transport) {
    // Only the exact "chunked_v1" transport earns 1 MiB; no transport or any other text gets one
    // frame's 24,576 bytes. 1 MiB in 24,576-byte pieces needs 43 chunks, the assembler's chunk
    // cap.
    return transport == p2p_frames::kChunkedRangeTransport ? p2p_frames::kMediaRangeChunkedLimit
                                                           : p2p_frames::kMediaRangeSingleFrameLimit;
}

void MediaRangeQueue::push(PrioritizedMediaRequest request) {
    // After the last entry of at least the same priority: a stable sort, highest first.
    qsizetype at = m_items.size();
    // Steps back over strictly lower priorities only, so equal priorities keep arrival order:
    // pushing 50 onto [90, 50, 50, 10] lands between the last 50 and the 10.
    while (at > 0 && m_items[at - 1].priority < request.priority) {
        --at;
    }
    m_items.insert(at, std::move(request));
}

// ---------------------------------------------------------------------------------------------------
// Reply cache

QString MediaRangeReplyCache::key(const QString& sessionId, qint64 sequence) {
    // Session id and sequence joined by ":", such as "s1:7"; the requesting side looks up its
    // pending request by this same key.
    return sessionId + QLatin1Char(':') + QString::number(sequence);
}

QString MediaRangeReplyCache::fullKey(const QString& owner, const QString& key) {
    // The owner is a connection id; the unit separator cannot occur in one.
    return owner + QChar(0x1f) + key;
}

std::optional<QJsonObject> MediaRangeReplyCache::find(const QString& owner, const QString& key) const {
    const auto found = m_replies.constFind(fullKey(owner, key));
    return found == m_replies.constEnd() ? std::nullopt : std::optional(*found);
}

void MediaRangeReplyCache::insert(const QString& owner, const QString& key, QJsonObject reply) {
    const QString full = fullKey(owner, key);
    // Storing an existing key again moves it to the newest end, so m_order holds each stored key
    // once, oldest first.
    if (m_replies.contains(full)) {
        m_order.removeOne(full);
    }
    m_replies.insert(full, std::move(reply));
    m_order.append(full);
    // Evicts the oldest keys until the count fits; with a capacity of zero even the reply just
    // stored is removed.
    while (m_order.size() > m_capacity) {
        m_replies.remove(m_order.takeFirst());
    }
}

void MediaRangeReplyCache::removeSession(const QString& owner, const QString& sessionId) {
    // The trailing ":" keeps session "ab" from also removing the entries of session "abc".
    const QString prefix = fullKey(owner, sessionId + QLatin1Char(':'));
    // m_order lists every stored key, so walking it finds all matches and keeps the two containers
    // in step.
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (it->startsWith(prefix)) {
            m_replies.remove(*it);
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
}

void MediaRangeReplyCache::removeOwner(const QString& owner) {
    // The separator ends the prefix, so owner "c1" does not match the keys of owner "c12".
    const QString prefix = owner + QChar(0x1f);
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (it->startsWith(prefix)) {
            m_replies.remove(*it);
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Requesting side

MediaRangeChunkAssembler::Outcome MediaRangeChunkAssembler::accept(const QString& connectionId,
                                                                   const QJsonObject& frame,
                                                                   const PendingConnection& pending) {
    // Each early return below hands back this default outcome: the frame is dropped and no buffer
    // changes.
    Outcome outcome;
    const std::optional<QString> sessionId = textOf(frame.value("session_id"));
    const std::optional<qint64> sequence = integerOf(frame.value("sequence"));
    const std::optional<qint64> index = integerOf(frame.value("chunk_index"));
    const std::optional<qint64> count = integerOf(frame.value("chunk_count"));
    const std::optional<QString> data = textOf(frame.value("data"));
    if (!sessionId || !sequence || !index || !count || !data) {
        return outcome;
    }
    if (*count < 1 || *count > p2p_frames::kMaxMediaRangeChunks || *index < 0 || *index >= *count) {
        return outcome;
    }
    const QString key = MediaRangeReplyCache::key(*sessionId, *sequence);
    // Pending requests are looked up by session and sequence, the reply cache key, not by a
    // request id.
    const std::optional<QString> expected = pending(key);
    // A reply on another connection is not the reply to this request, whatever its key.
    if (!expected || *expected != connectionId) {
        return outcome;
    }
    // From here the key is reported, even by the dropped return below, so the caller can tie the
    // outcome to its request.
    outcome.key = key;
    auto found = m_buffers.find(key);
    if (found == m_buffers.end()) {
        const QJsonValue offset = frame.value("offset");
        const QJsonValue checksum = frame.value("checksum");
        // Only a chunk that opens a buffer must bring offset and checksum up front; otherwise the
        // frame is dropped and no buffer is created.
        if (!isNumber(offset) || !isNumber(checksum)) {
            return outcome;  // nothing to hold the later chunks against
        }
        Buffer buffer;
        buffer.connectionId = connectionId;
        buffer.chunkCount = int(*count);
        buffer.offset = offset.toDouble();
        buffer.checksum = checksum.toDouble();
        buffer.eof = frame.value("eof").toBool(false);
        buffer.parts.resize(buffer.chunkCount);
        found = m_buffers.insert(key, std::move(buffer));
    }
    Buffer& buffer = *found;
    const QJsonValue offset = frame.value("offset");
    const QJsonValue checksum = frame.value("checksum");
    // Every chunk, the first included, must repeat the count, offset, checksum and eof that the
    // buffer recorded; any change discards the buffer and fails the request with a mismatch code.
    if (buffer.chunkCount != *count || !isNumber(offset) || offset.toDouble() != buffer.offset ||
        !isNumber(checksum) || checksum.toDouble() != buffer.checksum ||
        frame.value("eof").toBool(false) != buffer.eof) {
        m_buffers.erase(found);
        outcome.kind = Outcome::Kind::failed;
        outcome.code = QStringLiteral("media_range_chunk_mismatch");
        outcome.message = QStringLiteral("원격 미디어 조각 정보가 요청 중 변경되었습니다.");
        return outcome;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(data->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A chunk that is not Base64 discards every chunk gathered so far and fails the request.
    if (!decoded) {
        m_buffers.erase(found);
        outcome.kind = Outcome::Kind::failed;
        outcome.code = QStringLiteral("media_range_chunk_invalid");
        outcome.message = QStringLiteral("원격 미디어 조각을 해석할 수 없습니다.");
        return outcome;
    }
    std::optional<QByteArray>& slot = buffer.parts[*index];
    // A repeated index stores nothing and leaves receivedCount unchanged, so completion needs each
    // index once.
    if (slot) {
        outcome.kind = Outcome::Kind::waiting;  // a repeated chunk counts for nothing
        return outcome;
    }
    slot = decoded.decoded;
    if (++buffer.receivedCount < buffer.chunkCount) {
        outcome.kind = Outcome::Kind::waiting;
        return outcome;
    }
    // All slots are filled once receivedCount reaches chunkCount, so each part can be
    // dereferenced.
    QList<QByteArray> parts;
    for (const std::optional<QByteArray>& part : std::as_const(buffer.parts)) {
        parts.append(*part);
    }
    // Copied out because erasing the buffer destroys them.
    const double expectedChecksum = buffer.checksum;
    const bool eof = buffer.eof;
    m_buffers.erase(found);
    const QByteArray bytes = joinRpcResponseBytes(parts);
    // The CRC is compared as a double because the checksum arrived as a JSON number; every 32-bit
    // value converts exactly, so equal values compare equal. The size test holds the joined bytes
    // to the 1 MiB range limit.
    if (bytes.size() > p2p_frames::kMediaRangeChunkedLimit || double(frameCrc32(bytes)) != expectedChecksum) {
        outcome.kind = Outcome::Kind::failed;
        outcome.code = kChecksumFailedCode;
        outcome.message = QStringLiteral("원격 미디어 조각의 무결성 검사에 실패했습니다.");
        return outcome;
    }
    outcome.kind = Outcome::Kind::complete;
    outcome.response = MediaRangeResponse{bytes, eof};
    return outcome;
}

void MediaRangeChunkAssembler::dropConnection(const QString& connectionId) {
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
        if (it->connectionId == connectionId) {
            it = m_buffers.erase(it);
        } else {
            ++it;
        }
    }
}

MediaRangeResponse readMediaRangeResponse(const QJsonObject& frame) {
    const QJsonValue error = frame.value("error");
    // An "error" field wins over any data: a string becomes the message, any other value gets a
    // fixed text.
    if (!json::isAbsent(error)) {
        throw P2pException(QStringLiteral("media_range_failed"),
                           error.isString() ? error.toString() : QStringLiteral("The range request failed."));
    }
    const auto decoded = QByteArray::fromBase64Encoding(json::requireString(frame, "data").toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw FormatError(QStringLiteral("The range reply's data is not Base64."));
    }
    const QJsonValue checksum = frame.value("checksum");
    // The checksum is tested before the offset, so bad bytes fail as a checksum error even when
    // the offset is also missing.
    if (!isNumber(checksum) || double(frameCrc32(decoded.decoded)) != checksum.toDouble()) {
        throw P2pException(kChecksumFailedCode, QStringLiteral("음악 범위 체크섬이 일치하지 않습니다."));
    }
    // The offset must be numeric, but its value is not part of the returned response.
    if (!isNumber(frame.value("offset"))) {
        throw JsonTypeError(QStringLiteral("The range reply has no numeric offset."));
    }
    return MediaRangeResponse{decoded.decoded, json::optionalBool(frame, "eof", false)};
}

// ---------------------------------------------------------------------------------------------------
// Records

RemoteMediaMetadata RemoteMediaMetadata::fromReply(const QJsonObject& reply, const QString& fallbackTitle,
                                                   bool fromMetadata) {
    RemoteMediaMetadata metadata;
    // Title and mime type fall back to the caller's title and application/octet-stream, while size
    // is required.
    metadata.title = json::optionalString(reply, "title").value_or(fallbackTitle);
    metadata.format = json::optionalString(reply, "format").value_or(QString());
    metadata.size = json::requireTruncatedNumber(reply, "size");
    metadata.mimeType =
        json::optionalString(reply, "mimeType").value_or(QStringLiteral("application/octet-stream"));
    // Chunked transport is set only when "rangeTransport" equals "chunked_v1" exactly.
    metadata.chunkedRangeTransport =
        reply.value("rangeTransport") == QJsonValue(p2p_frames::kChunkedRangeTransport);
    metadata.artist = QStringLiteral("Unknown artist");
    metadata.album = QStringLiteral("Unknown album");
    // Without fromMetadata the record keeps the placeholder artist and album and gets no duration
    // or album art.
    if (!fromMetadata) {
        return metadata;
    }
    metadata.artist = json::optionalString(reply, "artist").value_or(metadata.artist);
    metadata.album = json::optionalString(reply, "album").value_or(metadata.album);
    metadata.duration =
        std::chrono::milliseconds(json::optionalTruncatedNumber(reply, "durationMs").value_or(0));
    // Album art that is present but not Base64 throws rather than being skipped, so the whole
    // metadata read fails.
    if (const std::optional<QString> art = json::optionalString(reply, "albumArtBase64")) {
        const auto decoded =
            QByteArray::fromBase64Encoding(art->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw FormatError(QStringLiteral("The album art is not Base64."));
        }
        metadata.albumArt = decoded.decoded;
    }
    metadata.albumArtMimeType = json::optionalString(reply, "albumArtMimeType");
    return metadata;
}

DocumentConversionStatus DocumentConversionStatus::fromJson(const QJsonObject& reply) {
    // "jobId" must be a string, but its value is not kept in the record.
    json::requireString(reply, "jobId");
    DocumentConversionStatus status;
    status.state = json::requireString(reply, "state");
    const QJsonValue progress = reply.value("progress");
    // An absent progress stays unset, while a present value that is not a number throws.
    if (!json::isAbsent(progress)) {
        if (!progress.isDouble()) {
            throw JsonTypeError(QStringLiteral("\"progress\" must be a number."));
        }
        status.progress = progress.toDouble();
    }
    // Size and error are optional and stay unset when missing.
    status.size = json::optionalTruncatedNumber(reply, "size");
    status.error = json::optionalString(reply, "error");
    return status;
}

}  // namespace pelmar
