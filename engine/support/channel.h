// Unbounded first-in first-out channels between threads of the sync host.
//
// Any number of senders (copies share one channel) and one receiver. A send fails only when the
// receiver is gone; a receive reports "disconnected" once every sender is gone and nothing is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelmar::channel {

namespace detail {
template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : m_state(std::move(state)) { attach(); }
    Sender(const Sender& other) : m_state(other.m_state) { attach(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`; false when the receiving end no longer exists (the value is dropped).
    bool send(T value) const {
        if (!m_state) {
            return false;
        }
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) {
                return false;
            }
            m_state->queue.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }

  private:
    void attach() {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    void detach() {
        if (!m_state) {
            return;
        }
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::State<T>> m_state;
};

enum class ReceiveStatus { received, timed_out, disconnected };

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : m_state(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : m_state(std::move(other.m_state)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Takes the oldest queued value without waiting.
    std::optional<T> try_receive() {
        if (!m_state) {
            return std::nullopt;
        }
        std::lock_guard lock(m_state->mutex);
        return pop();
    }

    // Waits up to `timeout` for a value. Queued values are still delivered after the last sender
    // is gone; only an empty channel without senders reports `disconnected`.
    template <typename Rep, typename Period>
    ReceiveStatus receive_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        if (!m_state) {
            return ReceiveStatus::disconnected;
        }
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_for(lock, timeout,
                                [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (auto value = pop()) {
            out = std::move(*value);
            return ReceiveStatus::received;
        }
        return m_state->senders == 0 ? ReceiveStatus::disconnected : ReceiveStatus::timed_out;
    }

  private:
    std::optional<T> pop() {
        if (m_state->queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }
    void close() {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->queue.clear();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::State<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelmar::channel
