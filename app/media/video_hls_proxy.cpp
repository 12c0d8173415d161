/*
 * Serves one transcode session to a local player over a loopback HTTP server that only answers
 * paths carrying a random token. The playlist given to start is stored first. Later requests for
 * it are answered from that copy, or fetched again from the serving device while the playlist can
 * still grow. Each segment request goes through fetchSegment, which answers from a small cache,
 * joins a fetch already under way or asks the device, retrying a transient failure once. After a
 * segment is served, the next two are fetched ahead into the cache. close stops the server and
 * waits briefly for fetches under way.
 */
#include "media/video_hls_proxy.h"

#include <QPointer>
#include <QRegularExpression>
#include <stdexcept>

#include <QCoroTimer>

#include "common/app_log.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

const QString kPlaylistName = QStringLiteral("index.m3u8");
constexpr std::chrono::milliseconds kRetryPause{250};
constexpr std::chrono::milliseconds kCloseLimit{2000};

// Answers with a status and an empty body; every refusal and failure in this file goes through it.
void answerEmpty(LoopbackHttpResponse& response, int status) {
    response.setStatus(status);
    response.setHeader("content-length", "0");
    response.end();
}

// A failure is worth one retry when it is a connection failure the peer layer calls retryable, or
// a "remote_error" whose lower-cased message contains "temporarily unavailable". Every other
// failure, including one that is not a P2pException, is passed on unchanged.
bool isRetryableSegmentError(const std::exception_ptr& error) {
    if (isRetryableP2pConnectionError(error)) {
        return true;  // time-outs ("peer_timeout") included
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& failure) {
        return failure.code() == QLatin1String("remote_error") &&
               failure.message().toLower().contains(QLatin1String("temporarily unavailable"));
    } catch (...) {
        return false;
    }
}

}  // namespace

VideoHlsProxy::VideoHlsProxy(std::shared_ptr<MediaPeerRequests> service, QString providerDeviceId,
                             QString rootId, QString sessionId)
    : m_service(std::move(service)),
      m_providerDeviceId(std::move(providerDeviceId)),
      m_rootId(std::move(rootId)),
      m_sessionId(std::move(sessionId)) {}

// Unlike close, this stops the server at once and does not wait for fetches under way.
VideoHlsProxy::~VideoHlsProxy() {
    m_closed = true;
    if (m_server) {
        m_server->close();
    }
}

// The token doubles as the "started" mark. A call after close also throws, because a closed proxy
// can never serve again.
QString VideoHlsProxy::start(const QString& playlist) {
    if (!m_token.isEmpty() || m_closed) {
        throw std::logic_error("The video HLS proxy was already started.");
    }
    m_token = newMediaProxyToken();
    store(kPlaylistName, playlist.toUtf8());
    // A VOD or ENDLIST playlist never changes, so the stored copy can answer every later request
    // for it.
    m_playlistComplete = playlist.contains(QLatin1String("#EXT-X-PLAYLIST-TYPE:VOD")) ||
                         playlist.contains(QLatin1String("#EXT-X-ENDLIST"));
    // The handler holds only a QPointer, so a request that arrives after the proxy is destroyed is
    // answered 410 and touches no member.
    auto server = std::make_unique<LoopbackHttpServer>(
        [self = QPointer<VideoHlsProxy>(this)](
            LoopbackHttpRequest request, std::shared_ptr<LoopbackHttpResponse> response) -> QCoro::Task<> {
            if (!self) {
                answerEmpty(*response, 410);
                co_return;
            }
            auto handling = self->handleRequest(std::move(request), std::move(response));
            co_await std::move(handling);
        });
    server->listen();
    m_server = std::move(server);
    return QStringLiteral("http://127.0.0.1:%1/video-hls/%2/index.m3u8").arg(m_server->port()).arg(m_token);
}

QString VideoHlsProxy::lastErrorText() const {
    return m_lastError ? p2pErrorText(m_lastError) : QString();
}

void VideoHlsProxy::store(const QString& name, const QByteArray& bytes) {
    if (!m_segments.contains(name)) {
        m_order.append(name);
    }
    m_segments.insert(name, bytes);
    // On every store: the read-ahead adds two segments per request, so trimming once per request
    // would let the cache grow without bound.
    while (m_order.size() > kVideoHlsCacheEntries) {
        // The playlist is stored first and re-storing a name never re-appends it, so it stays at
        // the front. Eviction then skips it: with 13 names held, the oldest segment at index 1 is
        // removed and the playlist stays.
        const qsizetype oldest = m_order.first() == kPlaylistName ? 1 : 0;
        m_segments.remove(m_order.takeAt(oldest));
    }
}

QCoro::Task<> VideoHlsProxy::handleRequest(LoopbackHttpRequest request,
                                     std::shared_ptr<LoopbackHttpResponse> response) {
    // Each co_await below may outlive the proxy, so `self` is checked before members are used
    // after it.
    QPointer<VideoHlsProxy> self(this);
    if (m_closed) {
        answerEmpty(*response, 410);
        co_return;
    }
    const QStringList segments = request.pathSegments();
    // Only "video-hls/<token>/<name>" with GET or HEAD is served; a wrong token answers 404 like
    // any unknown path.
    if (segments.size() != 3 || segments[0] != QLatin1String("video-hls") || segments[1] != m_token ||
        (request.method != "GET" && request.method != "HEAD")) {
        answerEmpty(*response, 404);
        co_return;
    }
    const QString name = segments[2];
    // Only the playlist and six-digit segment names reach the serving device; anything else
    // answers 400.
    static const QRegularExpression namePattern(QStringLiteral("^(index\\.m3u8|segment-\\d{6}\\.ts)$"));
    if (!namePattern.match(name).hasMatch()) {
        answerEmpty(*response, 400);
        co_return;
    }
    const bool playlist = name == kPlaylistName;
    QByteArray bytes;
    bool failed = false;
    try {
        if (playlist) {
            // The first request gets the playlist given to start. A growing playlist is fetched
            // again on every later request, so the player sees segments added since.
            if (m_playlistComplete || !m_playlistServed) {
                bytes = m_segments.value(kPlaylistName);
            } else {
                // A playlist that is still growing: the serving device's current one.
                auto fetching = requestRemote(kPlaylistName);
                bytes = co_await std::move(fetching);
            }
            if (self) {
                m_playlistServed = true;
            }
        } else {
            auto fetching = fetchSegment(name);
            bytes = co_await std::move(fetching);
        }
        if (!self) {
            co_return;
        }
        if (m_closed) {
            throw std::runtime_error("The video HLS proxy is closed.");
        }
        // The name may already be cached by fetchSegment; storing it again only replaces the bytes
        // and keeps its place in the eviction order.
        store(name, bytes);
        if (!playlist) {
            // The pattern guarantees the eight characters "segment-" and then six digits. For
            // "segment-000041.ts" this reads 41 and prefetches 000042 and 000043; for 999998 only
            // 999999 is prefetched.
            const int number = name.mid(8, 6).toInt();
            for (int next = number + 1; next <= number + 2 && next <= 999'999; ++next) {
                prefetch(QStringLiteral("segment-%1.ts").arg(next, 6, 10, QLatin1Char('0')));
            }
        }
    } catch (...) {
        // Any failure, a proxy closed during the fetch included, is recorded when the proxy still
        // exists and answered 503 below.
        failed = true;
        if (self) {
            m_lastError = std::current_exception();
            appLog(QStringLiteral("[VIDEO_HLS] request failed name=%1 error=%2")
                       .arg(name, p2pErrorText(m_lastError)));
        }
    }
    if (failed) {
        answerEmpty(*response, 503);
        co_return;
    }
    response->setHeader("content-type", playlist ? "application/vnd.apple.mpegurl" : "video/mp2t");
    response->setHeader("content-length", QByteArray::number(bytes.size()));
    // The playlist must be asked for again as it grows; a segment's bytes never change under its
    // name.
    response->setHeader("cache-control",
                        playlist ? "no-store, no-cache, must-revalidate" : "private, max-age=300, immutable");
    auto writing = response->write(bytes);
    co_await std::move(writing);
    response->end();
}

// Runs on its own without being awaited. A failure is dropped because the player's own request
// will fetch the segment again. A request that arrives while the read-ahead runs joins its fetch
// through the in-flight table.
void VideoHlsProxy::prefetch(const QString& name) {
    [](QPointer<VideoHlsProxy> self, QString name) -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        try {
            auto fetching = self->fetchSegment(name);
            co_await std::move(fetching);
        } catch (...) {
            // Read-ahead only: the player's own request fetches it again.
        }
    }(QPointer<VideoHlsProxy>(this), name);
}

// Answers from the cache first, then from a fetch of the same name already under way, and only
// then asks the serving device. Its flight is registered before the first co_await, so concurrent
// callers share one remote request. Failure or success is passed to every waiter through the
// flight.
QCoro::Task<QByteArray> VideoHlsProxy::fetchSegment(QString name) {
    QPointer<VideoHlsProxy> self(this);
    if (m_closed) {
        throw std::runtime_error("The video HLS proxy is closed.");
    }
    const auto cached = m_segments.constFind(name);
    if (cached != m_segments.constEnd()) {
        co_return *cached;
    }
    if (auto flight = m_segmentsInFlight.value(name)) {
        auto sharing = MediaFlight<QByteArray>::wait(flight);
        co_return co_await std::move(sharing);
    }
    auto flight = std::make_shared<MediaFlight<QByteArray>>();
    m_segmentsInFlight.insert(name, flight);
    QByteArray bytes;
    try {
        auto fetching = requestRemote(name);
        bytes = co_await std::move(fetching);
    } catch (...) {
        // The table may have been cleared by close in the meantime; only this call's own entry is
        // removed.
        if (self && m_segmentsInFlight.value(name) == flight) {
            m_segmentsInFlight.remove(name);
        }
        flight->fail(std::current_exception());
        throw;
    }
    if (self) {
        if (m_segmentsInFlight.value(name) == flight) {
            m_segmentsInFlight.remove(name);
        }
        // After close has begun, the bytes still go to the waiters but are not cached.
        if (!m_closed) {
            store(name, bytes);
        }
    }
    flight->succeed(bytes);
    co_return bytes;
}

// The members are copied first, so the retry after the pause reads only locals even if the proxy
// is gone by then.
QCoro::Task<QByteArray> VideoHlsProxy::requestRemote(QString name) {
    auto service = m_service;
    const QString device = m_providerDeviceId;
    const QString root = m_rootId;
    const QString session = m_sessionId;
    std::exception_ptr firstError;
    try {
        auto asking = service->requestVideoSegment(name, device, root, session);
        co_return co_await std::move(asking);
    } catch (...) {
        firstError = std::current_exception();
    }
    if (!isRetryableSegmentError(firstError)) {
        std::rethrow_exception(firstError);
    }
    // One retry after 250 ms; a second failure propagates unchanged.
    co_await QCoro::sleepFor(kRetryPause);
    auto again = service->requestVideoSegment(name, device, root, session);
    co_return co_await std::move(again);
}

QCoro::Task<> VideoHlsProxy::close() {
    if (m_closed) {
        co_return;
    }
    // Set before the first co_await, so requests and fetches that start while closing are refused.
    m_closed = true;
    QPointer<VideoHlsProxy> self(this);
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    const auto flights = m_segmentsInFlight.values();
    if (!flights.isEmpty()) {
        // The countdown starts at the number of fetches under way. Each waiter counts down whether
        // its fetch succeeded or failed, so waitAll ends when all have ended or after 2000 ms.
        auto countdown = std::make_shared<MediaCountdown>(int(flights.size()));
        for (const auto& flight : flights) {
            [](std::shared_ptr<MediaFlight<QByteArray>> flight,
               std::shared_ptr<MediaCountdown> countdown) -> QCoro::Task<> {
                try {
                    auto waiting = MediaFlight<QByteArray>::wait(flight);
                    co_await std::move(waiting);
                } catch (...) {
                    // Its requester has been told; closing only waits for it to end.
                }
                countdown->countDown();
            }(flight, countdown);
        }
        auto waiting = MediaCountdown::waitAll(countdown, kCloseLimit);
        co_await std::move(waiting);
    }
    // The proxy may have been destroyed during the wait, so the caches are emptied only through a
    // live object.
    if (self) {
        m_segmentsInFlight.clear();
        m_segments.clear();
        m_order.clear();
    }
}

}  // namespace pelmar
