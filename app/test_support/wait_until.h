// Waiting in a test for something that the event loop brings about: replies, timers, signals and
// the lines of programs the test started.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>

namespace pelmar::testing {

// Lets the event loop run until `condition` holds or `timeoutMs` has passed, looking again every
// `pauseMs`; whether it came to hold.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10'000, int pauseMs = 5) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(pauseMs);
    }
    return true;
}

}  // namespace pelmar::testing
