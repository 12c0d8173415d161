// One read under way that any number of coroutines wait for: the proxies share a chunk or segment
// request between the player's read and the read-ahead of the same bytes.
#pragma once

#include <QObject>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QCoroTask>

namespace pelmar {

class MediaFlightNotifier : public QObject {
    Q_OBJECT
  signals:
    void finished();
};

template <typename T>
struct MediaFlight {
    MediaFlightNotifier notifier;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    void succeed(T result) {
        value = std::move(result);
        done = true;
        emit notifier.finished();
    }
    void fail(std::exception_ptr failure) {
        error = std::move(failure);
        done = true;
        emit notifier.finished();
    }

    // The flight's value or its error; the flight is held for as long as the wait lasts.
    static QCoro::Task<T> wait(std::shared_ptr<MediaFlight> flight) {
        if (!flight->done) {
            auto finished = nextSignal(&flight->notifier, &MediaFlightNotifier::finished);
            co_await std::move(finished);
        }
        if (flight->error) {
            std::rethrow_exception(flight->error);
        }
        T result = *flight->value;
        co_return result;
    }
};

// Counts tasks down to zero; `waitAll` ends when all are done or `limit` has passed.
class MediaCountdown : public QObject {
    Q_OBJECT
  public:
    explicit MediaCountdown(int count) : m_remaining(count) {}
    void countDown() {
        if (m_remaining > 0 && --m_remaining == 0) {
            emit zero();
        }
    }
    static QCoro::Task<> waitAll(std::shared_ptr<MediaCountdown> countdown, std::chrono::milliseconds limit) {
        if (countdown->m_remaining > 0) {
            auto reached = nextSignal(countdown.get(), &MediaCountdown::zero, limit);
            co_await std::move(reached);
        }
    }

  signals:
    void zero();

  private:
    int m_remaining;
};

}  // namespace pelmar
