/*
 * Suspends a coroutine for at least a given duration on a single-shot precise timer kept in the
 * coroutine frame.
 */
#include "common/precise_sleep.h"
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QTimer>

namespace pelmar {

QCoro::Task<> preciseSleep(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await nextSignal(&timer, &QTimer::timeout);
}

}  // namespace pelmar
