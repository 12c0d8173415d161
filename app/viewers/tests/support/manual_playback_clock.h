// A playback clock that stands still until the test moves it on; the timers that fall due meanwhile
// run in order of their due time, each on the thread that moves the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "viewers/playback_clock.h"

namespace pelmar::testing {

class ManualPlaybackClock : public PlaybackClock {
  public:
    TimePoint now() const override { return m_now; }

    std::unique_ptr<Timer> start(std::chrono::milliseconds delay, bool repeating,
                                 std::function<void()> action) override {
        auto entry = std::make_shared<Entry>(Entry{m_now + delay, delay, repeating, std::move(action)});
        m_entries.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    // Moves the clock on by `step`, running every timer that falls due on the way at its own time.
    void advance(std::chrono::milliseconds step) {
        const TimePoint end = m_now + step;
        while (true) {
            std::erase_if(m_entries, [](const auto& entry) { return entry->cancelled; });
            auto next = std::min_element(m_entries.begin(), m_entries.end(),
                                         [](const auto& a, const auto& b) { return a->due < b->due; });
            if (next == m_entries.end() || (*next)->due > end) {
                break;
            }
            const std::shared_ptr<Entry> entry = *next;
            m_now = std::max(m_now, entry->due);
            if (entry->repeating) {
                entry->due += entry->interval;
            } else {
                entry->cancelled = true;
            }
            const auto action = entry->action;  // the action may cancel its own timer
            action();
        }
        m_now = end;
    }

    // Timers still waiting.
    int pending() const {
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return !e->cancelled; }));
    }

  private:
    struct Entry {
        TimePoint due;
        std::chrono::milliseconds interval;
        bool repeating = false;
        std::function<void()> action;
        bool cancelled = false;
    };
    class Handle : public Timer {
      public:
        explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        ~Handle() override { m_entry->cancelled = true; }

      private:
        std::shared_ptr<Entry> m_entry;
    };

    TimePoint m_now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Entry>> m_entries;
};

}  // namespace pelmar::testing
