// The screen in a real terminal: tmux of a fixed size, the fake workflow program, keys typed as
// a user types them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "tmux_session.h"

namespace mivo::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

// Blank rows stay in the result as empty strings, so an index here is a row of the screen.
std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Rows count from 0 and the first match wins; -1 means that the text is not on the screen.
int RowOf(const std::string& screen, const std::string& text) {
  auto lines = Lines(screen);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Gives each test its own terminal of 100 by 30 and the helpers to start the program in it and to
// check what it leaves behind. Tests type, then wait for the screen to change, since the program
// draws at its own pace. screen_ keeps the capture of the latest wait that was given it, for the
// checks and failure messages that follow.
class ScreenE2E : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, which would otherwise use a null tmux_.
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    tmux_ = std::make_unique<TmuxSession>(100, 30);
    // capture-pane drops trailing blanks: the prompt "$ " shows as "$".
    ASSERT_TRUE(tmux_->WaitFor([](const std::string& s) { return RowOf(s, "$") == 0; }));
  }

  void Start(const std::string& args) {
    tmux_->SendText(std::string(TUI_FAKE_APP) + " " + args);
    tmux_->SendKeys("Enter");
    // Keys typed before the program has set up the terminal could be lost or echoed by the shell,
    // so tests go on from the status line.
    ASSERT_TRUE(tmux_->WaitForText("fake workflow ready", &screen_)) << screen_;
  }

  void ExpectShellBack() {
    // The screen is ignored: old text may remain on it, while the pane's foreground command tells
    // whether the program has gone.
    ASSERT_TRUE(tmux_->WaitFor(
        [&](const std::string&) { return tmux_->Display("#{pane_current_command}") == "sh"; }));
  }

  // The terminal works as before: modes off, the cursor shown, the line discipline cooked.
  void ExpectTerminalUsable() {
    EXPECT_EQ(tmux_->Display("#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"), "000");
    EXPECT_EQ(tmux_->Display("#{cursor_flag}#{alternate_on}"), "10");
    // One word per line lets grep -x match whole words, so "echo" does not match "echoe". The
    // shell computes 6*7, so "end-42" appears in the output but not in the typed command, and the
    // wait cannot succeed on the echo of the line itself.
    tmux_->SendText(
        "stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | "
        "tr '\\n' ' '; echo end-$((6*7))");
    tmux_->SendKeys("Enter");
    EXPECT_TRUE(tmux_->WaitForText("icanon echo end-42", &screen_)) << screen_;
  }

  std::unique_ptr<TmuxSession> tmux_;
  std::string screen_;
};

TEST_F(ScreenE2E, FullSession) {
  Start("draft words");
  EXPECT_THAT(screen_, HasSubstr("> "));
  EXPECT_THAT(screen_, HasSubstr("draft words"));
  // Mouse reporting with SGR coordinates, on the normal screen.
  EXPECT_EQ(tmux_->Display("#{mouse_button_flag}#{mouse_sgr_flag}#{alternate_on}"), "110");
  // The frame fills the terminal but for two rows: the status line is on row 28 of 30.
  EXPECT_EQ(RowOf(screen_, "fake workflow ready"), 27) << screen_;

  // A request and its streamed answer, rendered as Markdown.
  tmux_->SendKeys("C-u");
  tmux_->SendText("hello there");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("• point two", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("User:"));
  EXPECT_THAT(screen_, HasSubstr("Streamed answer to: hello there"));
  EXPECT_THAT(screen_, HasSubstr("Queued: -"));

  // A question: the prompt turns to "? " and the answer reaches the workflow.
  tmux_->SendText("ask");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Proceed with the fake plan?", &screen_)) << screen_;
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) {
        for (const auto& line : Lines(s))
          if (line.starts_with("?   1")) return true;
        return false;
      },
      &screen_))
      << screen_;
  tmux_->SendText("yes");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("You answered: yes", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Proceed with the fake plan?"));  // kept with its answer

  // Tab completion from the workflow, then a workflow command.
  tmux_->SendText("/st");
  tmux_->SendKeys("Tab");
  ASSERT_TRUE(tmux_->WaitForText("/status", &screen_)) << screen_;
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("status ok", &screen_)) << screen_;

  // A multi-line paste stays in the input until Enter.
  tmux_->Paste("line A\nline B");
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) {
        return RowOf(s, "line B") == RowOf(s, "line A") + 1 && RowOf(s, "line A") > 0;
      },
      &screen_))
      << screen_;
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Streamed answer to: line A line B", &screen_)) << screen_;

  // Scrolling with the keys and the mouse wheel.
  tmux_->SendText("lines 80");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("row 79", &screen_)) << screen_;
  tmux_->SendKeys("PPage");
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) { return s.find("row 79") == std::string::npos; }, &screen_))
      << screen_;
  for (int i = 0; i < 20; ++i) tmux_->SendBytes("\x1b[<65;10;10M");
  ASSERT_TRUE(tmux_->WaitForText("row 79", &screen_)) << screen_;
  tmux_->SendBytes("\x1b[<64;10;10M");
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) { return s.find("row 79") == std::string::npos; }, &screen_))
      << screen_;
  tmux_->SendKeys("End");  // jumps to the end of the transcript
  ASSERT_TRUE(tmux_->WaitForText("row 79", &screen_)) << screen_;

  // A smaller terminal: the frame is laid out again for it.
  tmux_->Resize(60, 20);
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) { return RowOf(s, "fake workflow ready") == 17; }, &screen_))
      << screen_;
  EXPECT_EQ(RowOf(screen_, "Queued: -"), 14) << screen_;

  // Quitting leaves a working shell.
  tmux_->SendKeys("C-q");
  ExpectShellBack();
  ExpectTerminalUsable();
}

// The line with the input's prompt.
std::string InputRow(const std::string& screen) {
  // With no such row the result is empty, which equals none of the expected rows, so a wait goes
  // on.
  for (const auto& line : Lines(screen))
    if (line.starts_with(">")) return line;
  return "";
}

TEST_F(ScreenE2E, UpRecallsEarlierRequests) {
  Start("");
  for (const char* request : {"first", "second"}) {
    tmux_->SendText(request);
    tmux_->SendKeys("Enter");
    // Waiting for each answer makes sure that the first request is finished before the second is
    // typed.
    ASSERT_TRUE(tmux_->WaitForText(std::string("Streamed answer to: ") + request, &screen_));
  }
  // Each step starts where the one before ended: two Ups reach the oldest request, two Downs
  // return to the empty input with its placeholder, and the last Up begins again at the newest.
  struct {
    const char* key;
    const char* row;
  } steps[] = {{"Up", ">   1 second"},
               {"Up", ">   1 first"},
               {"Down", ">   1 second"},
               {"Down", ">   1 Ask Mivo..."},
               {"Up", ">   1 second"}};
  for (const auto& step : steps) {
    tmux_->SendKeys(step.key);
    ASSERT_TRUE(
        tmux_->WaitFor([&](const std::string& s) { return InputRow(s) == step.row; }, &screen_))
        << step.key << " should show " << step.row << "\n"
        << screen_;
  }
  tmux_->SendKeys("Enter");  // the recalled line is sent again
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) {
        // The earlier answer to "second" may still be on the screen, so one match proves nothing;
        // the search from first + 1 asks for another.
        size_t first = s.find("Streamed answer to: second");
        return first != std::string::npos &&
               s.find("Streamed answer to: second", first + 1) != std::string::npos;
      },
      &screen_))
      << screen_;
  tmux_->SendKeys("C-q");
  ExpectShellBack();
}

TEST_F(ScreenE2E, QuitCommandAndCtrlC) {
  Start("");
  tmux_->SendText("/quit");
  tmux_->SendKeys("Enter");
  ExpectShellBack();
  ExpectTerminalUsable();
  // Started from the same shell, so the first run must have left it able to run a program again.
  Start("");
  tmux_->SendKeys("C-c");
  ExpectShellBack();
  ExpectTerminalUsable();
}

TEST_F(ScreenE2E, QuitWhileARequestWaitsForAnAnswer) {
  Start("");
  tmux_->SendText("ask");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Proceed with the fake plan?", &screen_)) << screen_;
  // The request is still waiting for its answer. If quitting did not end that wait, the program
  // would stay in front and the next check would time out.
  tmux_->SendKeys("C-q");
  ExpectShellBack();
  ExpectTerminalUsable();
}

TEST_F(ScreenE2E, StoppedByJobControlHandsTheTerminalBack) {
  Start("");
  std::string shell_pid = tmux_->Display("#{pane_pid}");
  // The pane's pid is the shell's, so -P picks its child, the program. pkill returns non-zero when
  // nothing matched. TSTP can be caught, unlike STOP, which gives the program a chance to reset
  // the terminal before it stops.
  ASSERT_EQ(std::system(("pkill -TSTP -P " + shell_pid).c_str()), 0);
  ExpectShellBack();
  ExpectTerminalUsable();
  tmux_->SendText("fg");
  tmux_->SendKeys("Enter");
  // Mouse reporting is on again and the cursor hidden, the reverse of what the usable shell
  // showed.
  ASSERT_TRUE(tmux_->WaitFor([&](const std::string&) {
    return tmux_->Display("#{mouse_button_flag}#{cursor_flag}") == "10";
  }));
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) {
        // "end-42" was printed by the shell check while the program was stopped; its absence shows
        // that the whole screen was drawn anew.
        return RowOf(s, "fake workflow ready") == 27 && s.find("end-42") == std::string::npos;
      },
      &screen_))
      << screen_;
  // A full request shows that input works after the resume, not just drawing.
  tmux_->SendText("hi");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Streamed answer to: hi", &screen_)) << screen_;
  tmux_->SendKeys("C-q");
  ExpectShellBack();
  ExpectTerminalUsable();
}

// Regression: a request typed while a permission question waited became its answer; the tool
// was denied and the request was lost.
TEST_F(ScreenE2E, RequestTypedDuringAnApprovalIsQueuedAndRunsAfterTheAnswer) {
  Start("");
  tmux_->SendText("approve");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Allow edit_file src/a.cc (+2 −1)?", &screen_)) << screen_;
  EXPECT_LT(RowOf(screen_, "src/a.cc"), RowOf(screen_, "+long b;")) << screen_;
  tmux_->SendText("also update the README");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("- also update the README", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Allow edit_file src/a.cc")) << "the question stays";
  EXPECT_THAT(screen_, Not(HasSubstr("Edit answer:")));
  tmux_->SendText("y");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Streamed answer to: also update the README", &screen_))
      << screen_;
  EXPECT_THAT(screen_, HasSubstr("Edit answer: y"));
  EXPECT_THAT(screen_, HasSubstr("✓ allowed edit_file src/a.cc (+2 −1)"));
  EXPECT_THAT(screen_, Not(HasSubstr("Allow edit_file src/a.cc")));
  tmux_->SendKeys("C-q");
  ExpectShellBack();
}

// Regression: ctrl+c quit at once, losing the input and the queued requests.
TEST_F(ScreenE2E, CtrlCStopsTheRequestKeepsTheInputAndTwiceQuits) {
  Start("");
  tmux_->SendText("slow");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Working slowly", &screen_)) << screen_;
  tmux_->SendText("my long draft");
  tmux_->SendKeys("C-c");
  ASSERT_TRUE(tmux_->WaitForText("Interrupted.", &screen_)) << screen_;
  EXPECT_THAT(InputRow(screen_), HasSubstr("my long draft")) << screen_;
  EXPECT_NE(tmux_->Display("#{pane_current_command}"), "sh") << "still running";
  // Idle now: a press clears the input (or, within a second of the last, quits); the next quits.
  tmux_->SendKeys("C-c");
  tmux_->SendKeys("C-c");
  ExpectShellBack();
  ExpectTerminalUsable();
}

TEST_F(ScreenE2E, CopyPutsTheLastAnswerOnTheClipboard) {
  tmux_->SetOption("set-clipboard", "on");
  Start("");
  tmux_->SendText("hello");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("• point two", &screen_)) << screen_;
  tmux_->SendText("/copy");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("copied 4 lines to the clipboard", &screen_)) << screen_;
  ASSERT_TRUE(tmux_->WaitFor([&](const std::string&) {
    return tmux_->PasteBuffer().starts_with("Streamed **answer**");
  })) << tmux_->PasteBuffer();
  EXPECT_EQ(tmux_->PasteBuffer(), "Streamed **answer** to: hello\n\n- point one\n- point two");
  tmux_->SendKeys("C-q");
  ExpectShellBack();
}

TEST_F(ScreenE2E, CrashSignalRestoresTheTerminal) {
  Start("");
  tmux_->SendText("/crash");
  tmux_->SendKeys("Enter");
  ExpectShellBack();
  EXPECT_TRUE(tmux_->WaitForText("mivo: fatal signal SEGV", &screen_)) << screen_;
  // The handler's message is whole and last: nothing of the screen was drawn after it, only the
  // shell's own report and prompt.
  std::vector<std::string> rows = Lines(screen_);
  int at = RowOf(screen_, "mivo: fatal signal SEGV");
  ASSERT_GE(at, 0);
  EXPECT_EQ(rows[at], "mivo: fatal signal SEGV") << screen_;
  for (size_t i = at + 1; i < rows.size(); ++i)
    EXPECT_TRUE(rows[i].empty() || rows[i] == "$" || rows[i] == "Segmentation fault")
        << "row " << i << ": " << rows[i];
  ExpectTerminalUsable();
}

TEST_F(ScreenE2E, TerminateRestoresTheTerminal) {
  Start("");
  tmux_->SendText("/terminate");
  tmux_->SendKeys("Enter");
  ExpectShellBack();
  // This ending reports the text of the failure where the crash above names a signal; the terminal
  // must be restored all the same.
  EXPECT_TRUE(tmux_->WaitForText("mivo: fatal: fake failure", &screen_)) << screen_;
  ExpectTerminalUsable();
}

}  // namespace
}  // namespace mivo::e2e
