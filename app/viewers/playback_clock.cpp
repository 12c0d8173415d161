/*
 * Provides the real-time PlaybackClock: now reads the steady clock, and start wraps a QTimer in a
 * Timer handle whose destruction cancels it. system returns one shared instance created on first
 * use.
 */
#include "viewers/playback_clock.h"

#include <QTimer>

namespace pelmar {

namespace {

class SystemTimer : public PlaybackClock::Timer {
  public:
    SystemTimer(std::chrono::milliseconds delay, bool repeating, std::function<void()> action)
        : m_timer(new QTimer) {
        m_timer->setSingleShot(!repeating);
        // A precise timer keeps the intervals close to the requested delay.
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, [action = std::move(action)] { action(); });
        m_timer->start(delay);
    }
    // A timer may be cancelled from its own action: the QTimer goes once that returned.
    ~SystemTimer() override {
        m_timer->stop();
        // Stopping and disconnecting means the action never runs again once the handle is
        // destroyed. deleteLater lets a QTimer whose timeout is still on the stack finish first.
        m_timer->disconnect();
        m_timer->deleteLater();
    }

  private:
    QTimer* m_timer;
};

class SystemClock : public PlaybackClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> start(std::chrono::milliseconds delay, bool repeating,
                                 std::function<void()> action) override {
        return std::make_unique<SystemTimer>(delay, repeating, std::move(action));
    }
};

}  // namespace

std::shared_ptr<PlaybackClock> PlaybackClock::system() {
    // A function-local static is created once, thread-safely, and every caller shares it.
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace pelmar
