/*
 * Validates a typed NAS manager address and probes its /health path with a single HTTP/1.1 GET.
 * The probe owns a private network manager and one deadline timer. The timer is armed for
 * connecting, re-armed for the headers once the request is sent, and stopped when headers arrive;
 * firing it aborts the reply. The coroutine resumes when headers arrive or the reply ends. It then
 * records either the status or a failure text, and disconnects, aborts and schedules deletion of
 * the reply.
 */
#include "settings/nas_manager_probe.h"
#include "common/signal_wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

#include <qcorosignal.h>

namespace pelmar {

namespace {

// Once this much body has been read the reply is aborted, so an endless body cannot keep the probe
// reading.
constexpr qint64 kMaximumBodyBytes = 64 * 1024;

bool isLoopbackHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
           host == QLatin1String("::1");
}

}  // namespace

std::optional<QUrl> NasManagerProbe::managerAddress(const QString& input) {
    const QUrl url(input.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()))) {
        return url;
    }
    return std::nullopt;
}

// Builds a fresh URL from only scheme, host and port, so any user info, path, query and fragment
// of the typed address are left out. A port of -1 (none typed) keeps the scheme's default.
QUrl NasManagerProbe::healthAddress(const QUrl& manager) {
    QUrl health;
    health.setScheme(manager.scheme());
    health.setHost(manager.host());
    health.setPort(manager.port());
    health.setPath(QStringLiteral("/health"));
    return health;
}

QCoro::Task<NasManagerProbe::Result> NasManagerProbe::probe(QUrl manager, Timings timings) {
    // The network manager exists only for this coroutine's frame and is destroyed at its end.
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(healthAddress(manager));
    // Manual redirects make a 3xx come back as its own status, so the target is never contacted.
    // HTTP/2 is turned off, so the request goes out as HTTP/1.1.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // QPointer: each later use checks that the reply still exists.
    QPointer<QNetworkReply> reply = network->get(request);

    // One deadline at a time: connecting, then the headers. Hitting it aborts the reply.
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    // timedOut is set only by the deadline, so the result can tell "Timed out" apart from other
    // failures.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    // requestSent replaces the connect budget with the headers budget on the same single-shot
    // timer. With 2000 ms and 500 ms, a server that never answers fails about 500 ms after the
    // request goes out.
    QObject::connect(reply, &QNetworkReply::requestSent, &deadline, [&] { deadline.start(timings.headers); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &deadline, [&] { deadline.stop(); });
    // The body is not wanted: reading stops at the limit.
    qint64 bodyBytes = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        bodyBytes += reply->readAll().size();
        if (bodyBytes >= kMaximumBodyBytes) {
            reply->abort();
        }
    });
    // Started only after every connection is made, so no signal can fire before its handler
    // exists.
    deadline.start(timings.connect);

    // The answer is decided by the first of: the headers, or the end (error or finish). A zero-time
    // timer carries either event to the awaiting coroutine.
    QTimer decided;
    decided.setSingleShot(true);
    // Both events start a zero-time timer instead of resuming directly. The coroutine therefore
    // continues from the event loop after the signal's handlers have returned.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &decided, [&] { decided.start(0); });
    QObject::connect(reply, &QNetworkReply::finished, &decided, [&] { decided.start(0); });
    // Waits again if the timer fired but neither headers nor a finished reply are present. Stops
    // as soon as the reply is gone.
    do {
        co_await nextSignal(&decided, &QTimer::timeout);
    } while (reply && !reply->isFinished() &&
             !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    Result result;
    const QVariant status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    // A status from the headers wins even if the reply was later aborted for its body. "Timed out"
    // applies only when no status was ever seen.
    if (status.isValid()) {
        result.status = status.toInt();
    } else if (timedOut) {
        result.failure = QStringLiteral("Timed out");
    } else {
        result.failure = reply ? reply->errorString() : QStringLiteral("Connection closed");
    }
    // Disconnecting before the abort keeps the handlers above, which capture this frame's locals,
    // from running again.
    deadline.stop();
    if (reply) {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
    co_return result;
}

}  // namespace pelmar
