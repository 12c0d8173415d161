// The time a video playback reads and its timers: the health and transport ticks, the thumbnail
// delay, the notices, the recovery back-off and the hiding of the controls. The system clock runs
// on the event loop's timers; tests hand in a clock of their own and move it on by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace pelmar {

class PlaybackClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A pending timer; destroying it cancels it.
    class Timer {
      public:
        virtual ~Timer() = default;
    };

    virtual ~PlaybackClock() = default;

    virtual TimePoint now() const = 0;
    // Runs `action` once after `delay`, or every `delay` when `repeating`, until the timer goes.
    virtual std::unique_ptr<Timer> start(std::chrono::milliseconds delay, bool repeating,
                                         std::function<void()> action) = 0;

    // The event loop's clock.
    static std::shared_ptr<PlaybackClock> system();
};

}  // namespace pelmar
