/*
 * Checks the exact bytes that turn one screen frame into the next, and the queue that decides when
 * timed work is due. A writer remembers the frame it last drew, so the order of the Render calls
 * within a test matters. The queue reads an injected clock, so time moves only where the test
 * moves it.
 */
#include "tui/frame_writer.h"

#include <gtest/gtest.h>

#include "tui/fake_clock.h"
#include "tui/timer_queue.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Every frame is wrapped in the synchronized-output sequences.
std::string Synced(const std::string& frame) { return "\x1b[?2026h" + frame + "\x1b[?2026l"; }

TEST(FrameWriter, FirstFrameClearsAndDrawsEverything) {
  FrameWriter w;
  EXPECT_EQ(w.Render("a\nb", 10, 5), Synced("\x1b[H\x1b[2J\x1b[1;1Ha\x1b[2;1Hb"));
}

TEST(FrameWriter, RewritesOnlyChangedLines) {
  FrameWriter w;
  w.Render("one\ntwo\nthree", 10, 5);
  EXPECT_EQ(w.Render("one\ntwo\nthree", 10, 5), "");
  EXPECT_EQ(w.Render("one\nTWO\nthree", 10, 5), Synced("\x1b[2;1HTWO\x1b[K"));
  // Rows 2 and 3 vanished from the frame, so each is cleared while row 1 is left alone.
  EXPECT_EQ(w.Render("one", 10, 5), Synced("\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K"));
  EXPECT_EQ(w.Render("\x1b[1mone", 10, 5), Synced("\x1b[1;1H\x1b[1mone\x1b[0m\x1b[K"));
}

TEST(FrameWriter, CutsLinesToWidthAndKeepsTheBottomRows) {
  FrameWriter w;
  EXPECT_EQ(w.Render("abcdef\n1\n2\n3", 3, 3),
            Synced("\x1b[H\x1b[2J\x1b[1;1H1\x1b[2;1H2\x1b[3;1H3"));
  // Four lines in three rows drop the first, so only the last row differs. At width 3 the second
  // wide character would need a fourth column and is left out whole.
  EXPECT_EQ(w.Render("x\n1\n2\n你好", 3, 3), Synced("\x1b[3;1H你\x1b[K"));
  EXPECT_EQ(w.Finish(3), "\x1b[3;1H\r\n");
}

TEST(FrameWriter, InvalidateRedrawsWhole) {
  FrameWriter w;
  w.Render("a", 5, 5);
  w.Invalidate();
  EXPECT_EQ(w.Render("a", 5, 5), Synced("\x1b[H\x1b[2J\x1b[1;1Ha"));
}

TEST(TimerQueue, FiresInDeadlineOrderOnTheInjectedClock) {
  FakeClock clock;
  TimerQueue q(clock);
  std::vector<std::string> fired;
  // The name is captured by value because the callback outlives this call.
  auto tick = [&](std::string name) {
    return [&fired, name] {
      fired.push_back(name);
      return Msg(ForceRefreshMsg{});
    };
  };
  EXPECT_EQ(q.TimeToNext(), std::nullopt);
  q.Add(1000ms, tick("refresh"));
  q.Add(100ms, tick("poll"));
  q.Add(200ms, tick("dispatch"));
  q.Add(100ms, tick("poll2"));
  EXPECT_EQ(q.TimeToNext(), 100ms);
  clock.now += 99ms;
  EXPECT_TRUE(q.PopDue().empty());
  EXPECT_EQ(q.TimeToNext(), 1ms);
  // Both 100ms timers are now due; equal deadlines keep the order in which they were added.
  clock.now += 1ms;
  for (auto& fn : q.PopDue()) fn();
  EXPECT_EQ(fired, (std::vector<std::string>{"poll", "poll2"}));
  clock.now += 850ms;
  for (auto& fn : q.PopDue()) fn();
  EXPECT_EQ(fired, (std::vector<std::string>{"poll", "poll2", "dispatch"}));
  EXPECT_EQ(q.TimeToNext(), 50ms);
  EXPECT_EQ(q.Size(), 1u);
  clock.now += 60ms;
  // The last timer is 10ms overdue (1010ms against 1000ms), and the wait is reported as zero, not
  // as a negative time.
  EXPECT_EQ(q.TimeToNext(), 0ms);
  EXPECT_EQ(q.PopDue().size(), 1u);
}

}  // namespace
}  // namespace mivo::tui
