// Awaiting one emission of a Qt signal, safe for signals that fire again and again.
//
// A plain coroutine wait on a signal connects with a queued connection to a callback that points at the
// awaiter; when the signal fires twice before the first delivery runs (a folder changed twice, a process
// started and ended at once), the second delivery still runs after the first has resumed the coroutine and
// the awaiter is gone, and it writes into freed memory. Here each delivery only reaches a small shared
// state, which the ended wait has cleared, and the receiving object outlives the delivery that ends the
// wait.
#pragma once

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace pelmar {

namespace detail {

struct SignalWaitState {
    std::coroutine_handle<> waiter;
    bool signalled = false;
    bool ended = false;

    void finish(bool byTheSignal) {
        if (ended) {
            return;
        }
        ended = true;
        signalled = byTheSignal;
        if (waiter) {
            std::exchange(waiter, {}).resume();
        }
    }
};

class SignalWaitAwaiter {
  public:
    template <typename Sender, typename Signal>
    SignalWaitAwaiter(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
        : m_state(std::make_shared<detail::SignalWaitState>()) {
        if (!sender) {
            m_state->ended = true;
            return;
        }
        m_receiver = new QObject();
        const std::shared_ptr<SignalWaitState> state = m_state;
        // Queued, so the waiter never resumes inside the sender's own emission (it may delete the sender).
        QObject::connect(
            sender, signal, m_receiver, [state] { state->finish(true); }, Qt::QueuedConnection);
        QObject::connect(
            sender, &QObject::destroyed, m_receiver, [state] { state->finish(false); }, Qt::QueuedConnection);
        if (timeout.count() >= 0) {
            auto* timer = new QTimer(m_receiver);
            timer->setSingleShot(true);
            QObject::connect(
                timer, &QTimer::timeout, m_receiver, [state] { state->finish(false); }, Qt::QueuedConnection);
            timer->start(timeout);
        }
    }
    // Deliveries reach only the shared state, so the awaiter may move (the coroutine's promise may move it
    // into its own awaiter).
    SignalWaitAwaiter(SignalWaitAwaiter&& other) noexcept
        : m_state(std::move(other.m_state)), m_receiver(std::exchange(other.m_receiver, nullptr)) {}
    SignalWaitAwaiter(const SignalWaitAwaiter&) = delete;
    SignalWaitAwaiter& operator=(const SignalWaitAwaiter&) = delete;
    SignalWaitAwaiter& operator=(SignalWaitAwaiter&&) = delete;
    ~SignalWaitAwaiter() {
        if (!m_state) {
            return;  // moved from
        }
        m_state->waiter = {};
        m_state->ended = true;
        if (m_receiver) {
            // The wait may end inside a delivery to the receiver: it goes once that delivery is over.
            m_receiver->deleteLater();
        }
    }

    bool await_ready() const noexcept { return m_state->ended; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_state->waiter = waiter; }
    bool await_resume() const noexcept { return m_state->signalled; }

  private:
    std::shared_ptr<SignalWaitState> m_state;
    QObject* m_receiver = nullptr;
};

}  // namespace detail

// Ends at the next emission of `signal` by `sender` (true), or false when `timeout` passed first, the
// sender was destroyed or is null. A negative timeout waits without limit. Signal arguments are not
// carried: read what the signal announced from its sender.
template <typename Sender, typename Signal>
QCoro::Task<bool> nextSignal(Sender* sender, Signal signal,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    co_return co_await detail::SignalWaitAwaiter(sender, signal, timeout);
}

}  // namespace pelmar
