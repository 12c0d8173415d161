/*
 * Serves remote files to local players through a loopback HTTP server. Each registered source gets
 * a random token URL, and handleRequest turns a GET or HEAD with its byte range into chunk reads
 * that readRange sends to the peer. Every read calls ensureSession first, then checks the source's
 * chunk cache and its table of in-flight reads, so identical requests share one peer call. store
 * and trimMemory keep the cached bytes of all sources under one limit. A failed chunk gets one
 * reconnect, an optional session reopen and one forced reread. close drops every source before it
 * closes the remote sessions together under a time limit.
 */
#include "media/media_stream_proxy.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <chrono>

#include "common/app_log.h"
#include "peer/e2ee_crypto.h"

namespace pelmar {

namespace {

// Reads farther apart than this many chunks count as a jump of the playback position.
constexpr qint64 kSeekDistanceChunks = 4;
// Priorities passed with video range requests: reads the player waits on outrank read-ahead, and
// read-ahead close to the served range outranks read-ahead farther out.
constexpr int kPlayerPriority = 100;
constexpr int kNearReadAheadPriority = 80;
constexpr int kFarReadAheadPriority = 30;
// Upper bound that close waits for all remote session closes together.
constexpr std::chrono::milliseconds kCloseLimit{2000};

// Cache and in-flight key, for example offset 49152 and length 24576 give "49152:24576". The same
// offset read with another length is a different key.
QString chunkKey(qint64 offset, qint64 length) {
    return QString::number(offset) + QLatin1Char(':') + QString::number(length);
}

// Microseconds since the epoch plus a hash of path and content hash. Two registrations of the same
// entry within one microsecond would get the same id.
QString newSessionId(const RemoteEntry& entry) {
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return QStringLiteral("media-%1-%2")
        .arg(micros)
        .arg(qHash(entry.relativePath + QLatin1Char('\n') + entry.hash.value_or(QString())));
}

// Text after the last dot, lowercased: "a.tar.GZ" gives "gz", while "name" and "name." give an
// empty string.
QString lowerExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// Only digits: a sign, a space or a number too large for 64 bits is no byte position.
std::optional<qint64> decimal(const QString& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // The digit check above lets through strings like "99999999999999999999"; toLongLong reports
    // those as not ok, so they yield no value.
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Reply with no body: status, a zero content-length, then end.
void answerEmpty(LoopbackHttpResponse& response, int status) {
    response.setStatus(status);
    response.setHeader("content-length", "0");
    response.end();
}

}  // namespace

// 24 random bytes in unpadded base64url give a 32-character token that is used as the URL path
// segment.
QString newMediaProxyToken() {
    return QString::fromLatin1(e2ee_crypto::randomBytes(24).toBase64(QByteArray::Base64UrlEncoding |
                                                                     QByteArray::OmitTrailingEquals));
}

// Worked cases for size 1000: "bytes=0-99" gives 0..99, "bytes=500-" gives 500..999,
// "bytes=900-2000" is clamped to 900..999, "bytes=-200" gives 800..999, "bytes=-5000" gives
// 0..999, and "bytes=1000-" or "bytes=-" give none. A size of zero or less always gives none.
std::optional<HttpByteRange> parseSingleHttpByteRange(const QString& header, qint64 size) {
    if (size <= 0 || !header.startsWith(QLatin1String("bytes="))) {
        return std::nullopt;
    }
    QString rangeText = header.mid(6);
    // Only the first range of a multi-range header is kept, so "bytes=0-9,20-29" is served as
    // 0..9.
    const qsizetype comma = rangeText.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        rangeText.truncate(comma);
    }
    rangeText = rangeText.trimmed();
    const qsizetype dash = rangeText.indexOf(QLatin1Char('-'));
    if (dash < 0) {
        return std::nullopt;
    }
    const QString first = rangeText.left(dash).trimmed();
    const QString last = rangeText.mid(dash + 1).trimmed();
    if (!first.isEmpty()) {
        const auto start = decimal(first);
        // A start at or past the end cannot be served, whatever the end says.
        if (!start || *start >= size) {
            return std::nullopt;
        }
        qint64 end = size - 1;
        if (!last.isEmpty()) {
            const auto lastValue = decimal(last);
            if (!lastValue || *lastValue < *start) {
                return std::nullopt;
            }
            end = std::min(*lastValue, size - 1);
        }
        return HttpByteRange{*start, end};
    }
    // No first number means a suffix range: the last `count` bytes, clamped to the whole file when
    // count exceeds size.
    const auto count = decimal(last);
    if (!count || *count <= 0) {
        return std::nullopt;
    }
    return HttpByteRange{std::max<qint64>(0, size - *count), size - 1};
}

MediaStreamProxy::MediaStreamProxy(qint64 chunkSize, std::shared_ptr<MediaPeerRequests> service,
                                   Options options)
    : m_service(std::move(service)),
      m_chunkSize(chunkSize),
      m_maxMemoryBytes(options.maxMemoryBytes),
      m_prefetchChunks(options.prefetchChunks) {}

// Marking sources forgotten lets handlers and reads that are still suspended stop, and keeps their
// late answers out of the cache.
MediaStreamProxy::~MediaStreamProxy() {
    if (m_server) {
        m_server->close();
    }
    for (const auto& source : m_sources) {
        source->forgotten = true;
    }
}

QCoro::Task<> MediaStreamProxy::start() {
    // Binding is immediate here, so concurrent starts cannot overlap: the first one binds, every
    // later one finds the server running.
    if (m_server) {
        co_return;
    }
    // The handler holds the proxy only through a QPointer, so a request that arrives after the
    // proxy is destroyed gets a 404 instead of touching freed memory.
    auto server = std::make_unique<LoopbackHttpServer>(
        [self = QPointer<MediaStreamProxy>(this)](
            LoopbackHttpRequest request, std::shared_ptr<LoopbackHttpResponse> response) -> QCoro::Task<> {
            if (!self) {
                answerEmpty(*response, 404);
                co_return;
            }
            auto handling = self->handleRequest(std::move(request), std::move(response));
            co_await std::move(handling);
        });
    server->listen();
    m_server = std::move(server);
}

// Gives the source its URL token and makes it reachable both by registration order (used by
// trimMemory) and by token (used by handleRequest).
std::shared_ptr<RemoteMediaSource> MediaStreamProxy::addSource(std::shared_ptr<RemoteMediaSource> source) {
    source->token = newMediaProxyToken();
    m_sources.append(source);
    m_sourcesByToken.insert(source->token, source);
    return source;
}

QCoro::Task<std::shared_ptr<RemoteMediaSource>> MediaStreamProxy::registerSource(RemoteEntry entry,
                                                                            QString providerDeviceId,
                                                                            QString rootId) {
    // Guards the use of members after the suspensions below, since the proxy can be destroyed
    // while the metadata request is pending.
    QPointer<MediaStreamProxy> self(this);
    auto starting = start();
    co_await std::move(starting);
    auto source = std::make_shared<RemoteMediaSource>();
    source->sessionId = newSessionId(entry);
    source->providerDeviceId = providerDeviceId;
    source->rootId = rootId;
    source->entry = entry;
    // The metadata request opens the session, so the source is ready at once. openedWithMetadata
    // makes reopenAfterReconnect repeat that request after a reconnect.
    source->rangeKind = RemoteMediaSource::RangeKind::audio;
    auto asking = m_service->requestMediaMetadata(entry, providerDeviceId, rootId, source->sessionId);
    source->metadata = co_await std::move(asking);
    if (!self) {
        throw std::runtime_error("The media proxy was destroyed.");
    }
    source->chunkedRangeTransport = source->metadata.chunkedRangeTransport;
    source->sessionReady = true;
    source->openedWithMetadata = true;
    // If close ran during the metadata request it reset the server; starting again gives the new
    // source a working URL.
    if (!m_server) {
        auto restarting = start();  // closed while the metadata was on its way
        co_await std::move(restarting);
    }
    co_return addSource(source);
}

// sessionReady stays false, so the first GET opens the session through ensureSession. Until then
// size and MIME come from the listing, and transport is unchunked, so effectiveChunk is
// kUnchunkedMediaRangeBytes.
QCoro::Task<std::shared_ptr<RemoteMediaSource>> MediaStreamProxy::registerLazy(RemoteEntry entry,
                                                                               QString providerDeviceId,
                                                                               QString rootId) {
    auto starting = start();
    co_await std::move(starting);
    auto source = std::make_shared<RemoteMediaSource>();
    source->sessionId = newSessionId(entry);
    source->providerDeviceId = providerDeviceId;
    source->rootId = rootId;
    source->rangeKind = RemoteMediaSource::RangeKind::audio;
    source->metadata.title = entry.name;
    source->metadata.format = lowerExtension(entry.name);
    source->metadata.size = entry.size;
    source->metadata.mimeType = entry.mimeType.value_or(QStringLiteral("application/octet-stream"));
    source->metadata.chunkedRangeTransport = false;
    source->entry = std::move(entry);
    co_return addSource(source);
}

// The session is already open, so sessionReady is set and openedWithMetadata stays false.
// reopenAfterReconnect therefore returns true without asking the peer again.
QCoro::Task<std::shared_ptr<RemoteMediaSource>> MediaStreamProxy::registerVideo(
    bool chunkedRangeTransport, std::chrono::milliseconds duration, RemoteEntry entry, QString mimeType,
    QString providerDeviceId, QString rootId, QString sessionId, qint64 size) {
    auto starting = start();
    co_await std::move(starting);
    auto source = std::make_shared<RemoteMediaSource>();
    source->sessionId = sessionId;
    source->providerDeviceId = providerDeviceId;
    source->rootId = rootId;
    source->rangeKind = RemoteMediaSource::RangeKind::video;
    source->chunkedRangeTransport = chunkedRangeTransport;
    source->sessionReady = true;
    source->metadata.title = entry.name;
    source->metadata.artist.clear();
    source->metadata.album.clear();
    source->metadata.duration = duration;
    const qsizetype dot = entry.name.lastIndexOf(QLatin1Char('.'));
    // Unlike the audio sources, the format keeps the extension's case.
    source->metadata.format = dot < 0 ? QString() : entry.name.mid(dot + 1);
    source->metadata.size = size;
    source->metadata.mimeType = mimeType;
    source->metadata.chunkedRangeTransport = chunkedRangeTransport;
    source->metadata.sessionId = sessionId;
    source->entry = std::move(entry);
    co_return addSource(source);
}

QString MediaStreamProxy::uri(const RemoteMediaSource& source) const {
    // Port 0 stands for no running server, so a URI built before start or after close has no
    // usable address.
    const quint16 port = m_server ? m_server->port() : 0;
    return QStringLiteral("http://127.0.0.1:%1/media/%2").arg(port).arg(source.token);
}

QCoro::Task<> MediaStreamProxy::preload(std::shared_ptr<RemoteMediaSource> source) {
    // Same length as the first read of a whole-file GET, min(chunk, size), so that read finds an
    // exact cache key hit. Example: chunk 24576 and size 10000 both give "0:10000".
    const qint64 length = std::min(source->effectiveChunk(m_chunkSize), source->metadata.size);
    if (length <= 0) {
        co_return;
    }
    auto reading = readRange(source, 0, length);
    co_await std::move(reading);
}

// A MIME type already starting with audio/ or video/ is passed through. Otherwise the lowercased
// extension decides, so ("application/octet-stream", "song.FLAC") gives "audio/flac". Unknown
// extensions give application/octet-stream.
QString MediaStreamProxy::playableMime(const QString& mimeType, const QString& name) {
    if (mimeType.startsWith(QLatin1String("audio/")) || mimeType.startsWith(QLatin1String("video/"))) {
        return mimeType;
    }
    static const QHash<QString, QString> byExtension{
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("aac"), QStringLiteral("audio/mp4")},
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("flac"), QStringLiteral("audio/flac")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("m4v"), QStringLiteral("video/mp4")},
        {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
        {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
    };
    return byExtension.value(lowerExtension(name), QStringLiteral("application/octet-stream"));
}

QCoro::Task<> MediaStreamProxy::handleRequest(LoopbackHttpRequest request,
                                        std::shared_ptr<LoopbackHttpResponse> response) {
    QPointer<MediaStreamProxy> self(this);
    const QStringList segments = request.pathSegments();
    std::shared_ptr<RemoteMediaSource> source;
    // Only paths of exactly two segments, "media" and a known token, find a source.
    if (segments.size() == 2 && segments[0] == QLatin1String("media")) {
        source = m_sourcesByToken.value(segments[1]);
    }
    if (!source || (request.method != "GET" && request.method != "HEAD")) {
        answerEmpty(*response, 404);
        co_return;
    }
    if (!source->sessionReady && request.method == "GET") {
        // A lazy source's length is known once its session is open: the serving device may serve
        // a converted copy of another length than the file. (A HEAD is answered from the listing
        // and asks the peer nothing.) As with a chunk, a failed opening is tried once more after a
        // reconnect.
        for (int attempt = 0; !source->sessionReady; ++attempt) {
            std::optional<QString> failure;
            try {
                auto opening = ensureSession(source);
                co_await std::move(opening);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            // After every suspension the proxy or the source may be gone (close or destruction),
            // and then the response is left alone.
            if (!self || source->forgotten) {
                co_return;
            }
            if (!failure) {
                break;
            }
            appLog(QStringLiteral("[MEDIA_PROXY] session not opened error=%1").arg(*failure));
            if (attempt > 0) {
                answerEmpty(*response, 502);
                co_return;
            }
            try {
                auto reconnecting = m_service->reconnectPeer(source->providerDeviceId, source->rootId);
                co_await std::move(reconnecting);
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[MEDIA_PROXY] reconnect failed error=%1").arg(QString::fromUtf8(error.what())));
            }
            if (!self || source->forgotten) {
                co_return;
            }
        }
    }
    // From here the size is the session's size for an opened source, or the listing's size for a
    // HEAD on a lazy one.
    const qint64 size = source->metadata.size;
    qint64 start = 0;
    qint64 end = size - 1;
    const auto rangeHeader = request.header("range");
    // Headers in another unit are ignored and the whole file is served. No status is set on that
    // path, and only a valid bytes range sets 206.
    if (rangeHeader && rangeHeader->startsWith("bytes=")) {
        const auto range = parseSingleHttpByteRange(QString::fromLatin1(*rangeHeader), size);
        if (!range) {
            response->setHeader("content-range", "bytes */" + QByteArray::number(size));
            answerEmpty(*response, 416);
            co_return;
        }
        start = range->start;
        end = range->end;
        response->setStatus(206);
        response->setHeader("content-range", "bytes " + QByteArray::number(start) + '-' +
                                                 QByteArray::number(end) + '/' + QByteArray::number(size));
    }
    // Without a range header this catches a zero-size file: end is -1, so even a plain GET answers
    // 416.
    if (start < 0 || start >= size || end < start) {
        answerEmpty(*response, 416);
        co_return;
    }
    response->setHeader("accept-ranges", "bytes");
    response->setHeader("content-type",
                        playableMime(source->metadata.mimeType, source->entry.name).toUtf8());
    response->setHeader("content-length", QByteArray::number(end - start + 1));
    // HEAD gets the same headers as GET, including content-length, but reads nothing from the
    // peer.
    if (response->isHeadRequest()) {
        response->end();
        co_return;
    }

    const qint64 chunk = source->effectiveChunk(m_chunkSize);
    // With unchunked transport the threshold is 4 × 24576 = 98304 bytes. A bigger jump from the
    // last served position starts a new generation, so prefetchAhead calls tied to an older
    // request stop scheduling reads.
    if (std::abs(start - source->lastPosition) > kSeekDistanceChunks * chunk) {
        ++source->seekGeneration;
    }
    source->lastPosition = start;
    const qint64 generation = source->seekGeneration;
    qint64 position = start;
    while (position <= end) {
        // Chunks are cut from the request's start, not aligned to chunk boundaries. Prefetched
        // aligned chunks help only through cached()'s coverage scan, when one chunk spans the
        // whole read.
        const qint64 length = std::min(source->effectiveChunk(m_chunkSize), end - position + 1);
        QByteArray bytes;
        bool failed = false;
        try {
            auto reading = readRange(source, position, length);
            bytes = co_await std::move(reading);
        } catch (const std::exception& error) {
            failed = true;
            appLog(QStringLiteral("[MEDIA_PROXY] chunk failed offset=%1 error=%2")
                       .arg(position)
                       .arg(QString::fromUtf8(error.what())));
        }
        if (!self || source->forgotten) {
            break;
        }
        // Recovery for a failed chunk, done once per chunk: reconnect (a failed reconnect is only
        // logged), reopen a session that served a converted copy, then reread with force. Any
        // failure here ends the response.
        if (failed) {
            try {
                auto reconnecting = m_service->reconnectPeer(source->providerDeviceId, source->rootId);
                co_await std::move(reconnecting);
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[MEDIA_PROXY] reconnect failed error=%1")
                           .arg(QString::fromUtf8(error.what())));
            }
            if (!self || source->forgotten) {
                break;
            }
            auto reopening = reopenAfterReconnect(source);
            const bool sameFile = co_await std::move(reopening);
            if (!self || !sameFile) {
                break;
            }
            try {
                // Force skips the cache and any read already in flight, so the retry goes to the
                // peer after the reconnect rather than sharing an older request.
                auto rereading = readRange(source, position, length, true);
                bytes = co_await std::move(rereading);
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[MEDIA_PROXY] chunk failed after reconnect offset=%1 error=%2")
                           .arg(position)
                           .arg(QString::fromUtf8(error.what())));
                break;
            }
            if (!self || source->forgotten) {
                break;
            }
        }
        // Empty bytes would not advance the position and would loop forever, so the response ends
        // here.
        if (bytes.isEmpty()) {
            break;
        }
        // Waits while the player has not taken the previous chunk, so a paused player stops the reads.
        auto writing = response->write(bytes);
        const bool delivered = co_await std::move(writing);
        if (!self || !delivered) {
            break;
        }
        // Advancing by the bytes actually received lets a short answer continue from where it
        // stopped.
        position += bytes.size();
        source->lastPosition = position;
        if (source->rangeKind == RemoteMediaSource::RangeKind::video) {
            prefetchAhead(source, position, end, generation);
        }
    }
    // Reached by every break too, so the response can end with fewer bytes than the announced
    // content-length.
    response->end();
}

QCoro::Task<bool> MediaStreamProxy::reopenAfterReconnect(std::shared_ptr<RemoteMediaSource> source) {
    // The serving device ended the session with the old connection; reading by file id alone would
    // give the original file, not the converted copy that this session served.
    if (!source->openedWithMetadata) {
        co_return true;
    }
    try {
        // The source stays not ready when this fails or the size differs, so the next read goes
        // through ensureSession and openMediaSession again.
        source->sessionReady = false;
        auto asking = m_service->requestMediaMetadata(source->entry, source->providerDeviceId, source->rootId,
                                                      source->sessionId);
        MediaPeerRequests::Metadata metadata = co_await std::move(asking);
        // A different size means another file or conversion; serving on would mix bytes of two
        // files under one content-length.
        if (metadata.size != source->metadata.size) {
            appLog(QStringLiteral("[MEDIA_PROXY] source changed size after reconnect old=%1 new=%2")
                       .arg(source->metadata.size)
                       .arg(metadata.size));
            co_return false;
        }
        source->metadata = metadata;
        source->chunkedRangeTransport = metadata.chunkedRangeTransport;
        source->sessionReady = true;
        co_return true;
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MEDIA_PROXY] reopen failed error=%1").arg(QString::fromUtf8(error.what())));
        co_return false;
    }
}

QCoro::Task<> MediaStreamProxy::ensureSession(std::shared_ptr<RemoteMediaSource> source) {
    if (source->sessionReady) {
        co_return;
    }
    // Only one open per source is in progress at a time: later callers wait on the pending flight
    // instead of opening a second session.
    if (source->pendingOpen) {
        auto waiting = MediaFlight<bool>::wait(source->pendingOpen);
        co_await std::move(waiting);
        co_return;
    }
    auto flight = std::make_shared<MediaFlight<bool>>();
    source->pendingOpen = flight;
    try {
        auto opening = m_service->openMediaSession(source->entry, source->providerDeviceId, source->rootId,
                                                   source->sessionId);
        MediaPeerRequests::Metadata metadata = co_await std::move(opening);
        // A session that serves a converted copy must be opened the same way after a reconnect.
        source->openedWithMetadata = metadata.format != lowerExtension(source->entry.name);
        source->metadata = metadata;
        source->chunkedRangeTransport = metadata.chunkedRangeTransport;
        source->sessionReady = true;
        // Cleared before the waiters are resumed, so when they run they see a ready source and no
        // pending open.
        source->pendingOpen.reset();
        flight->succeed(true);
    } catch (...) {
        // Not ready: the next read tries again.
        source->pendingOpen.reset();
        flight->fail(std::current_exception());
        throw;
    }
}

// An exact key hit is returned first. Otherwise the scan looks for any stored chunk covering the
// whole range: a chunk at 0 of 24576 bytes answers offset 1000, length 500 with mid(1000, 500).
// The scan is linear in the number of chunks.
std::optional<QByteArray> MediaStreamProxy::cached(const RemoteMediaSource& source, const QString& key,
                                                   qint64 offset, qint64 length) const {
    const auto exact = source.chunkIndex.constFind(key);
    if (exact != source.chunkIndex.constEnd()) {
        return (*exact)->bytes;
    }
    for (const auto& chunk : source.chunks) {
        if (chunk.offset <= offset && chunk.offset + chunk.bytes.size() >= offset + length) {
            return chunk.bytes.mid(offset - chunk.offset, length);
        }
    }
    return std::nullopt;
}

QCoro::Task<MediaPeerRequests::RangeBytes> MediaStreamProxy::requestRange(
    std::shared_ptr<RemoteMediaSource> source, qint64 offset, qint64 length, int priority) {
    // A plain function, not a coroutine: the sequence number is taken when the request is made, so
    // requests are numbered in issue order. Audio requests ignore the priority.
    const qint64 sequence = source->sequence++;
    if (source->rangeKind == RemoteMediaSource::RangeKind::video) {
        return m_service->requestVideoRange(source->entry, length, offset, source->providerDeviceId,
                                            source->rootId, sequence, source->sessionId, priority);
    }
    return m_service->requestMediaRange(source->entry, length, offset, source->providerDeviceId,
                                        source->rootId, sequence, source->sessionId);
}

QCoro::Task<QByteArray> MediaStreamProxy::readRange(std::shared_ptr<RemoteMediaSource> source, qint64 offset,
                                                 qint64 length, bool force) {
    QPointer<MediaStreamProxy> self(this);
    // The session comes first: it fixes the transport and size that the cache keys and lengths
    // below depend on.
    auto ensuring = ensureSession(source);
    co_await std::move(ensuring);
    if (!self) {
        throw std::runtime_error("The media proxy was destroyed.");
    }
    const QString key = chunkKey(offset, length);
    if (!force) {
        if (auto hit = cached(*source, key, offset, length)) {
            co_return *hit;
        }
        // A read already in flight under the same key is shared, so a player read and a read-ahead
        // of the same chunk cost one peer request.
        if (auto flight = source->chunksInFlight.value(key)) {
            auto sharing = MediaFlight<QByteArray>::wait(flight);
            co_return co_await std::move(sharing);
        }
    }
    auto flight = std::make_shared<MediaFlight<QByteArray>>();
    source->chunksInFlight.insert(key, flight);
    // Removes the entry only while it still holds this flight; a forced read may have replaced it
    // under the same key, and that newer flight must stay.
    auto leaveFlight = [&source, &key, &flight] {
        if (source->chunksInFlight.value(key) == flight) {
            source->chunksInFlight.remove(key);
        }
    };
    MediaPeerRequests::RangeBytes answer;
    try {
        auto requesting = requestRange(source, offset, length, kPlayerPriority);
        answer = co_await std::move(requesting);
    } catch (...) {
        leaveFlight();
        flight->fail(std::current_exception());
        throw;
    }
    leaveFlight();
    QByteArray bytes = answer.bytes;
    // Once the proxy or source is gone nothing is cached, but the caller and any waiters still get
    // the bytes.
    if (self && !source->forgotten) {
        bytes = store(*source, key, offset, answer.bytes);
    }
    flight->succeed(bytes);
    co_return bytes;
}

QByteArray MediaStreamProxy::store(RemoteMediaSource& source, const QString& key, qint64 offset,
                                   const QByteArray& bytes) {
    // When another read stored the key first, its bytes are returned, so every reader of a key
    // sees the same bytes.
    const auto existing = source.chunkIndex.constFind(key);
    if (existing != source.chunkIndex.constEnd()) {
        return (*existing)->bytes;
    }
    source.chunks.push_back(RemoteMediaSource::Chunk{key, offset, bytes});
    // The index holds a std::list iterator, which stays valid when other chunks are added or
    // removed.
    source.chunkIndex.insert(key, std::prev(source.chunks.end()));
    m_cachedBytes += bytes.size();
    // Trimming may evict the chunk just stored; the returned bytes are a separate value and stay
    // usable.
    trimMemory();
    return bytes;
}

void MediaStreamProxy::trimMemory() {
    // Sources are emptied oldest chunk first in registration order, so an earlier source loses all
    // its chunks before a later one loses any, whichever is playing.
    for (const auto& source : m_sources) {
        if (m_cachedBytes <= m_maxMemoryBytes) {
            return;
        }
        while (m_cachedBytes > m_maxMemoryBytes && !source->chunks.empty()) {
            const RemoteMediaSource::Chunk& oldest = source->chunks.front();
            m_cachedBytes -= oldest.bytes.size();
            source->chunkIndex.remove(oldest.key);
            source->chunks.pop_front();
        }
    }
}

void MediaStreamProxy::prefetchAhead(std::shared_ptr<RemoteMediaSource> source, qint64 position, qint64 rangeEnd,
                                 qint64 generation) {
    const qint64 size = source->metadata.size;
    if (position >= size || source->seekGeneration != generation) {
        return;
    }
    const qint64 chunk = source->effectiveChunk(m_chunkSize);
    // Read-ahead starts at the next chunk boundary at or after the position: chunk 24576 and
    // position 30000 give index 2, so with two prefetch chunks it asks for offsets 49152 and
    // 73728.
    const qint64 first = (position + chunk - 1) / chunk;
    for (qint64 i = 0; i < m_prefetchChunks; ++i) {
        const qint64 start = chunk * (first + i);
        if (start >= size || source->seekGeneration != generation) {
            return;
        }
        const qint64 length = std::min(chunk, size - start);
        const QString key = chunkKey(start, length);
        if (cached(*source, key, start, length) || source->chunksInFlight.contains(key)) {
            continue;
        }
        // Near means starting no more than one chunk past the end of the range being served; the
        // rest is far read-ahead.
        const int priority = start <= rangeEnd + chunk ? kNearReadAheadPriority : kFarReadAheadPriority;
        prefetchChunk(source, start, length, priority);  // not awaited; a failure is simply dropped
    }
}

QCoro::Task<> MediaStreamProxy::prefetchChunk(std::shared_ptr<RemoteMediaSource> source, qint64 offset,
                                              qint64 length, int priority) {
    QPointer<MediaStreamProxy> self(this);
    const QString key = chunkKey(offset, length);
    auto flight = std::make_shared<MediaFlight<QByteArray>>();
    // Registered before the request, so a player read of the same key shares this flight instead
    // of asking the peer again.
    source->chunksInFlight.insert(key, flight);
    try {
        auto requesting = requestRange(source, offset, length, priority);
        MediaPeerRequests::RangeBytes answer = co_await std::move(requesting);
        if (source->chunksInFlight.value(key) == flight) {
            source->chunksInFlight.remove(key);
        }
        QByteArray bytes = answer.bytes;
        if (self && !source->forgotten) {
            bytes = store(*source, key, offset, answer.bytes);
        }
        flight->succeed(bytes);
    } catch (...) {
        if (source->chunksInFlight.value(key) == flight) {
            source->chunksInFlight.remove(key);
        }
        flight->fail(std::current_exception());
    }
}

QCoro::Task<> MediaStreamProxy::close() {
    // The server and the sources go first, so that no player read can open a session again while
    // the closes are on their way.
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    const QList<std::shared_ptr<RemoteMediaSource>> sources = std::exchange(m_sources, {});
    m_sourcesByToken.clear();
    // The chunks are cleared below, so the shared byte count starts again from zero.
    m_cachedBytes = 0;
    QList<std::shared_ptr<RemoteMediaSource>> opened;
    for (const auto& source : sources) {
        source->forgotten = true;
        source->chunks.clear();
        source->chunkIndex.clear();
        // A lazy source that never read anything has no session to close.
        if (source->sessionReady || source->pendingOpen) {
            opened.append(source);
        }
    }
    if (opened.isEmpty()) {
        co_return;
    }
    // All together: with the peer gone, one by one would hold the caller for 2 s per source.
    auto countdown = std::make_shared<MediaCountdown>(int(opened.size()));
    // The closer lambda takes no captures: service, source and countdown are copied into each
    // coroutine's own parameters, so each close keeps them alive even if the proxy is destroyed.
    auto service = m_service;
    for (const auto& source : opened) {
        [](std::shared_ptr<MediaPeerRequests> service, std::shared_ptr<RemoteMediaSource> source,
           std::shared_ptr<MediaCountdown> countdown) -> QCoro::Task<> {
            try {
                if (source->rangeKind == RemoteMediaSource::RangeKind::video) {
                    auto closing = service->closeVideoSession(source->providerDeviceId, source->rootId,
                                                              source->sessionId);
                    co_await std::move(closing);
                } else {
                    auto closing = service->closeMediaSession(source->providerDeviceId, source->sessionId);
                    co_await std::move(closing);
                }
            } catch (const std::exception& error) {
                appLog(QStringLiteral("[MEDIA_PROXY] session close ignored error=%1")
                           .arg(QString::fromUtf8(error.what())));
            }
            countdown->countDown();
        }(service, source, countdown);
    }
    // Returns when all closers have counted down or after kCloseLimit, whichever comes first.
    // Closes still pending after that keep running on their own.
    auto waiting = MediaCountdown::waitAll(countdown, kCloseLimit);
    co_await std::move(waiting);
}

}  // namespace pelmar
