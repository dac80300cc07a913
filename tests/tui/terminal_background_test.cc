// The "auto" Markdown style follows the terminal's background: the screen asks for it (OSC 11)
// at the start and takes an answer that comes in time; without one it follows COLORFGBG, else
// dark. Run in a pseudo-terminal whose other side answers, or does not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tui/model.h"
#include "tui/program.h"
#include "tui/pty_fixture.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;

// Second-level headings: blue 39 in the dark style, blue 27 in the light one.
constexpr char kDark[] = "\x1b[1;38;5;39m## Heading";
constexpr char kLight[] = "\x1b[1;38;5;27m## Heading";

// A clock the test moves while the runtime reads it on its own thread.
class SteppedClock : public Clock {
 public:
  TimePoint Now() const override { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

// Sets (or with null, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  const char* name;
  const char* answer;     // what the terminal sends back; null for no answer
  const char* colorfgbg;  // null: not set
  bool late;              // the answer comes after the deadline
  const char* want;       // the heading as it ends up
  const char* never;      // a heading that must never be drawn; null for no such
};

class TerminalBackground : public PtyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TerminalBackground, ChoosesTheMarkdownStyle) {
  const Case& c = GetParam();
  ScopedEnv env("COLORFGBG", c.colorfgbg);
  auto out = NewTUIOutputChannel();
  auto theme = GetDefaultTheme();
  theme->MarkdownStyle = "auto";
  out->SetTheme(theme);
  out->Send({KindAssistantOutput, "## Heading"});
  (void)out->Close();
  Model m("", out, nullptr, nullptr);
  SteppedClock clock;
  ProgramOptions options{slave_, slave_, &clock, true};
  Error err;
  std::jthread runner([&] { err = Program(m, options).Run(); });

  ASSERT_TRUE(ReadUntil("\x1b]11;?\x1b\\"));
  if (c.late) clock.Advance(2s);
  if (c.answer) Type(c.answer);
  Type("x");  // read after the answer: once it shows, the answer has been taken or dropped
  ASSERT_TRUE(ReadUntil("x\x1b[7m \x1b[0m"));
  EXPECT_TRUE(ReadUntil(c.want)) << output_;
  if (c.never) EXPECT_EQ(output_.find(c.never), std::string::npos);
  Type("\x11");  // ctrl+q
  runner.join();
  EXPECT_FALSE(err) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TerminalBackground,
    ::testing::Values(Case{"LightAnswer", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", nullptr, false,
                           kLight, nullptr},
                      Case{"DarkAnswerOverLightColorFgBg", "\x1b]11;rgb:0000/0000/0000\x07", "0;15",
                           false, kDark, nullptr},
                      Case{"NoAnswerIsDark", nullptr, nullptr, false, kDark, kLight},
                      Case{"NoAnswerFollowsColorFgBg", nullptr, "0;15", false, kLight, kDark},
                      Case{"LateAnswerIsDropped", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", nullptr, true,
                           kDark, kLight}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivo::tui
