// A fatal end (signal or std::terminate) while the screen's thread draws: the restore must be the
// last thing the terminal receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tui/pty_fixture.h"
#include "tui/terminal.h"

namespace mivo::tui {
namespace {

constexpr std::string_view kLastMode = "\x1b[?25h";  // the cursor shown again
constexpr std::string_view kBelowTheScreen = "\x1b[999;1H";

// True when the output ends with the restore: its last mode, then a fresh line below the screen.
bool EndsWithRestore(const std::string& out) {
  size_t at = out.rfind(kLastMode);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(out).substr(at + kLastMode.size());
  return rest.starts_with(kBelowTheScreen) &&
         rest.substr(kBelowTheScreen.size()).find_first_not_of("\r\n") == std::string_view::npos;
}

// Everything the terminal side has written so far, without waiting for more.
std::string Drain(int master) {
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

using TerminalFatalEnd = PtyTest;

// Opening a terminal again is what lets a writer held by a fatal end go, for the test's sake.
void ReleaseHeldWriters(int fd) {
  auto again = Terminal::Open(fd, fd);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(TerminalFatalEnd, FrameWrittenAfterTheCrashRestoreNeverReachesTheTerminal) {
  auto term = Terminal::Open(slave_, slave_);
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  ASSERT_FALSE((*term)->Write("first frame"));
  internal::RestoreForFatalEnd();
  Error late;
  std::jthread drawer([&, t = term->get()] { late = t->Write("late frame"); });
  while (internal::HeldWriters() == 0) std::this_thread::yield();
  std::string out = Drain(master_);
  EXPECT_NE(out.find("first frame"), std::string::npos) << out;
  EXPECT_EQ(out.find("late frame"), std::string::npos) << out;
  EXPECT_TRUE(EndsWithRestore(out)) << out;
  term->reset();
  ReleaseHeldWriters(slave_);
  drawer.join();
  EXPECT_TRUE(late) << "a frame after the restore is refused";
  EXPECT_EQ(Drain(master_).find("late frame"), std::string::npos);
}

// Regression: a frame written after the crash handler's restore, or the screen's thread ending
// the process its own way, left the transcript on the terminal and cut the handler's message.
TEST_F(TerminalFatalEnd, RestoreFromAnotherThreadIsTheLastOutputWhileFramesFlow) {
  auto term = Terminal::Open(slave_, slave_);
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  std::atomic<int> frames{0};
  std::atomic<bool> stop_reading{false};
  std::string out;
  std::jthread reader([&] {
    // The terminal's side keeps reading, as a terminal does, so no write blocks for good.
    while (!stop_reading.load()) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) out += Drain(master_);
    }
  });
  std::jthread drawer([&, t = term->get()] {
    // Draws until the terminal refuses, as the screen's loop would.
    while (!t->Write(std::string(512, 'x') + "\r\n")) ++frames;
  });
  while (frames.load() < 20) std::this_thread::yield();
  internal::RestoreForFatalEnd();
  while (internal::HeldWriters() == 0) std::this_thread::yield();  // the next frame waits
  stop_reading = true;
  reader.join();
  out += Drain(master_);
  EXPECT_TRUE(EndsWithRestore(out)) << out.substr(out.size() > 80 ? out.size() - 80 : 0);
  term->reset();
  ReleaseHeldWriters(slave_);
  drawer.join();  // its Write was held until now, then refused
}

TEST_F(TerminalFatalEnd, ANewTerminalWritesAgainAfterAFatalRestore) {
  {
    auto term = Terminal::Open(slave_, slave_);
    ASSERT_TRUE(term.has_value());
    internal::RestoreForFatalEnd();
  }
  auto term = Terminal::Open(slave_, slave_);
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  EXPECT_FALSE((*term)->Write("again"));
  EXPECT_NE(Drain(master_).find("again"), std::string::npos);
}

}  // namespace
}  // namespace mivo::tui
