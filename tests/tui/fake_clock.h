// A clock that stands still until the test moves it.
#pragma once

#include "tui/timer_queue.h"

namespace mivo::tui::testing {

class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return now; }
  TimePoint now{};
};

}  // namespace mivo::tui::testing
