// The one call this PC makes to a NAS agent: a health probe of the agent's local web manager, before
// the user opens that manager in the browser. Only https addresses, or http to this PC itself, are
// accepted, so the manager's admin session never crosses the network in the clear.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace pelmar {

// How long the probe waits. (Outside the class: a nested type with member initialisers cannot be a
// default argument of its own class's members.)
struct NasProbeTimings {
    std::chrono::milliseconds connect{5'000};  // until the request is on its way (TLS included)
    std::chrono::milliseconds headers{8'000};  // from then until the response headers
};

class NasManagerProbe {
  public:
    using Timings = NasProbeTimings;

    // What the probe found: the HTTP status, or the failure's own text.
    struct Result {
        std::optional<int> status;
        QString failure;
    };

    // The typed address when it may be used: absolute with a host, and https, or http to
    // 127.0.0.1, localhost or ::1. None otherwise.
    static std::optional<QUrl> managerAddress(const QString& input);
    // The same scheme, host and port with the path "/health" and no query or fragment.
    static QUrl healthAddress(const QUrl& manager);

    // GET on the health address. Follows no redirect (a 3xx is its status), never ignores a TLS
    // error, decides on the headers and reads at most 64 KiB of the body before closing.
    static QCoro::Task<Result> probe(QUrl manager, Timings timings = {});
};

}  // namespace pelmar
