#include "tui/timer_queue.h"

#include <algorithm>

namespace mivo::tui {

void TimerQueue::Add(std::chrono::milliseconds delay, std::function<Msg()> fn) {
  timers_.emplace(std::make_pair(clock_.Now() + delay, seq_++), std::move(fn));
}

std::vector<std::function<Msg()>> TimerQueue::PopDue() {
  std::vector<std::function<Msg()>> due;
  Clock::TimePoint now = clock_.Now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  return due;
}

std::optional<std::chrono::milliseconds> TimerQueue::TimeToNext() const {
  if (timers_.empty()) return std::nullopt;
  auto left = timers_.begin()->first.first - clock_.Now();
  // Round up so that a wait of this length never wakes just before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return std::max(ms, std::chrono::milliseconds(0));
}

}  // namespace mivo::tui
