// TimerQueue: the screen's pending ticks, ordered by deadline, on an injectable clock so that the
// 100 ms, 1 s and 200 ms timers can be tested without waiting. Not thread-safe; lives on the
// screen's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tui/messages.h"

namespace mivo::tui {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

class TimerQueue {
 public:
  explicit TimerQueue(const Clock& clock) : clock_(clock) {}

  void Add(std::chrono::milliseconds delay, std::function<Msg()> fn);
  // The timers whose deadline has come, earliest first (in order of adding for equal ones),
  // removed from the queue.
  std::vector<std::function<Msg()>> PopDue();
  // Time left until the next deadline (zero when one is due); none when the queue is empty.
  std::optional<std::chrono::milliseconds> TimeToNext() const;
  size_t Size() const { return timers_.size(); }

 private:
  const Clock& clock_;
  uint64_t seq_ = 0;
  std::map<std::pair<Clock::TimePoint, uint64_t>, std::function<Msg()>> timers_;
};

}  // namespace mivo::tui
