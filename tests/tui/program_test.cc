#include "tui/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/log.h"
#include "support/temp_dir.h"
#include "tui/pty_fixture.h"
#include "tui/terminal.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;

// Shows what it received; "q" quits, "t" starts a background task, "k" a short tick, "r" a
// redraw.
class EchoApp : public Application {
 public:
  Cmds Init() override { return {}; }
  Cmds Update(const Msg& msg) override {
    if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
      size_ = std::to_string(size->width) + "x" + std::to_string(size->height);
      return {};
    }
    if (const auto* mouse = std::get_if<MouseMsg>(&msg)) {
      if (mouse->action == MouseMsg::Action::kWheelUp) log_ += "[wheel]";
      return {};
    }
    const auto* key = std::get_if<KeyMsg>(&msg);
    if (!key) return {};
    std::string s = key->String();
    if (s == "q") return {Cmd::Quit()};
    if (s == "t") return {Cmd::Task([] { return Msg(KeyMsg{"from-task"}); })};
    if (s == "k") return {Cmd::Tick(5ms, [] { return Msg(KeyMsg{"from-tick"}); })};
    if (s == "r") return {Cmd::Redraw()};
    log_ += key->paste ? "[paste:" + s + "]" : "[" + s + "]";
    return {};
  }
  std::string View() override { return "size " + size_ + "\nlog " + log_; }

 private:
  std::string size_;
  std::string log_;
};

TEST_F(PtyTest, RunsTheLoopAndRestoresTheTerminal) {
  EchoApp app;
  Error err;
  std::jthread runner([&] { err = Program(app, {slave_, slave_, nullptr}).Run(); });
  ASSERT_TRUE(ReadUntil("size 80x24"));
  termios during{};
  ASSERT_EQ(tcgetattr(slave_, &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_THAT(output_, ::testing::HasSubstr("\x1b[?1002h\x1b[?1006h\x1b[?2004h"));

  Type("ab");
  ASSERT_TRUE(ReadUntil("[ab]"));
  Type("\x1b[<64;1;1M");
  ASSERT_TRUE(ReadUntil("[wheel]"));
  Type("\x1b[200~x\ny\x1b[201~");
  ASSERT_TRUE(ReadUntil("y]"));
  Type("t");
  ASSERT_TRUE(ReadUntil("[from-task]"));
  Type("k");
  ASSERT_TRUE(ReadUntil("[from-tick]"));
  Type("\x1b");  // a lone escape becomes a key once nothing follows
  ASSERT_TRUE(ReadUntil("[esc]"));
  output_.clear();
  Type("r");  // the whole screen is cleared and drawn again, though nothing changed
  ASSERT_TRUE(ReadUntil("\x1b[H\x1b[2J\x1b[1;1Hsize 80x24"));

  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  raise(SIGWINCH);  // the pty is not our controlling terminal, so say it ourselves
  ASSERT_TRUE(ReadUntil("size 100x30"));

  Type("q");
  runner.join();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(ReadUntil("\x1b[?25h"));
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
  EXPECT_EQ(after.c_cflag, before_.c_cflag);
}

// The setting that leaves selection to the terminal: no mouse reporting, the rest as before.
TEST_F(PtyTest, WithoutMouseTheTerminalKeepsItsOwnSelection) {
  EchoApp app;
  ProgramOptions options{slave_, slave_, nullptr};
  options.mouse = false;
  std::jthread runner([&] { (void)Program(app, options).Run(); });
  ASSERT_TRUE(ReadUntil("size 80x24"));
  Type("q");
  runner.join();
  EXPECT_THAT(output_, ::testing::HasSubstr("\x1b[?25l\x1b[?2004h"));
  EXPECT_THAT(output_, ::testing::Not(::testing::HasSubstr("\x1b[?1002h")));
}

// Work that must not delay the start runs once, after the first frame was drawn.
TEST_F(PtyTest, AfterFirstFrameRunsOnceTheFrameIsDrawn) {
  struct CountingApp : EchoApp {
    std::string View() override {
      ++views;
      return EchoApp::View();
    }
    int views = 0;  // on the loop's thread only
  } app;
  int calls = 0;
  int views_before = -1;
  ProgramOptions options{slave_, slave_, nullptr};
  options.after_first_frame = [&] {
    ++calls;
    views_before = app.views;
  };
  std::jthread runner([&] { (void)Program(app, options).Run(); });
  ASSERT_TRUE(ReadUntil("size 80x24"));
  Type("ab");
  ASSERT_TRUE(ReadUntil("[ab]"));
  Type("q");
  runner.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(views_before, 1);
}

TEST(Program, RefusesWhatIsNotATerminal) {
  EchoApp app;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Error err = Program(app, {fds[0], fds[1], nullptr}).Run();
  EXPECT_EQ(err.Text(), "tui: standard input is not a terminal");
  close(fds[0]);
  close(fds[1]);
}

TEST(Program, AFatalSignalIsWrittenToTheLog) {
  mivo::testing::TempDir dir;
  std::string log = dir.Join("mivo.log");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (OpenLog(log)) ::_exit(2);
    InstallTerminalGuards();
    ::raise(SIGQUIT);  // one of the fatal signals that no sanitizer takes for itself
    // ThreadSanitizer runs a handler at its next intercepted call, not inside raise: give it
    // those calls before giving up.
    for (int i = 0; i < 500; ++i) ::usleep(10000);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  std::string text = dir.Read("mivo.log");
  EXPECT_THAT(text.substr(0, text.find('\n')),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "fatal signal SIGQUIT"));
}

}  // namespace
}  // namespace mivo::tui
