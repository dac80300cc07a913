// Golden views of the whole screen at fixed sizes, kept in tests/tui/testdata. Run with
// MIVO_UPDATE_GOLDEN=1 to rewrite them, then review the diff of the .golden.txt files.
#include <gtest/gtest.h>

#include <regex>

#include "core/cancel.h"
#include "support/golden.h"
#include "tui/fake_workflow.h"
#include "tui/model.h"

namespace mivo::tui {
namespace {

// The render time at the end of the transcript differs from run to run.
std::string WithoutTiming(const std::string& view) {
  // The match runs up to the next closing parenthesis, so "rendering took 3ms)" becomes "rendering
  // took T)"; a view without that phrase is returned unchanged.
  return std::regex_replace(view, std::regex("rendering took [^)]*\\)"), "rendering took T)");
}

// Sending a question and finding it pending are separate steps, so a tick right after Send could
// draw the screen without it. The limit is made once and covers the whole wait. A failed
// ASSERT_TRUE leaves only this helper; the calling test goes on.
void WaitForPendingQuestion(OutputChannel& out) {
  CancelCtx limit = CancelCtx().WithTimeout(std::chrono::seconds(20));
  while (out.PendingQuestions().empty()) ASSERT_TRUE(out.Notify().Receive(limit));
}

// All three pointers are null here, so drawing, typing and enter must work with neither channel
// nor workflow.
TEST(ScreenGolden, WelcomeScreenWithoutOutputChannel) {
  Model m("", nullptr, nullptr, nullptr);
  m.Update(WindowSizeMsg{40, 8});
  EXPECT_GOLDEN("tui", "welcome_40x8", m.View());
  m.Update(KeyMsg{"", U"hi"});
  m.Update(KeyMsg{"enter"});
  EXPECT_GOLDEN("tui", "welcome_after_a_line_40x8", m.View());
}

// The initial text has blanks at both ends, so the golden also pins how they are treated.
TEST(ScreenGolden, StatusLineAndInitialInput) {
  auto wf = std::make_shared<FakeWorkflow>();
  Model m("  fix the tests ", nullptr, nullptr, wf);
  m.Update(WindowSizeMsg{30, 7});
  EXPECT_GOLDEN("tui", "initial_input_30x7", m.View());
}

// The draft is typed before the question arrives, so the golden fixes what becomes of a
// half-written line in question mode. The view changes only through Update, hence the tick once
// the question is pending.
TEST(ScreenGolden, QuestionModeWithTranscript) {
  auto out = NewTUIOutputChannel();
  auto theme = GetDefaultTheme();
  theme->MarkdownStyle = "notty";
  out->SetTheme(theme);
  auto wf = std::make_shared<FakeWorkflow>();
  Model m("", out, nullptr, wf);
  m.Update(WindowSizeMsg{30, 12});
  m.Update(KeyMsg{"", U"draft"});
  out->Send(OutputEvent{KindAssistantOutput, "Hi"});
  OutputEvent question = NewQuestion("Go?");
  out->Send(question);
  WaitForPendingQuestion(*out);
  m.Update(RefreshTickMsg{true});
  EXPECT_GOLDEN("tui", "question_mode_30x12", WithoutTiming(m.View()));
}

// The screen of the program at a fixed size: default theme, the fake workflow, an output channel.
class GoldenScreen {
 public:
  GoldenScreen(int width, int height)
      : out_(NewTUIOutputChannel()),
        wf_(std::make_shared<FakeWorkflow>()),
        m_("", out_, nullptr, wf_),
        size_(std::to_string(width) + "x" + std::to_string(height)) {
    out_->SetTheme(GetDefaultTheme());
    m_.Update(WindowSizeMsg{width, height});
  }

  // The same with a workflow that names its server and model.
  GoldenScreen(int width, int height, std::string welcome)
      : out_(NewTUIOutputChannel()),
        wf_(WithWelcome(std::move(welcome))),
        m_("", out_, nullptr, wf_),
        size_(std::to_string(width) + "x" + std::to_string(height)) {
    out_->SetTheme(GetDefaultTheme());
    m_.Update(WindowSizeMsg{width, height});
  }

  // Sends the events and shows them as the next poll would.
  void Show(const std::vector<OutputEvent>& events) {
    // Counts on each event adding one history entry: after 40 rows, one question makes the target
    // 41. An event that adds none, such as a tool call draft, would keep the loop waiting until
    // the limit fails it. With no events there is nothing to wait for and only the tick runs.
    size_t want = out_->History().size() + events.size();
    for (const OutputEvent& ev : events) out_->Send(ev);
    CancelCtx limit = CancelCtx().WithTimeout(std::chrono::seconds(20));
    while (out_->History().size() < want) ASSERT_TRUE(out_->Notify().Receive(limit));
    m_.Update(RefreshTickMsg{true});
  }

  void Key(const std::string& name) { m_.Update(KeyMsg{name}); }
  // One message with an empty key name carries the whole text, so its line breaks are content and
  // not presses of "enter", which would submit.
  void Paste(const std::u32string& text) { m_.Update(KeyMsg{"", text, false, true}); }
  void Type(const std::u32string& text) { m_.Update(KeyMsg{"", text}); }

  // Enter, then runs the request to its end the way the runtime would, and shows its output.
  void SubmitAndRun() {
    size_t before = out_->History().size();
    Cmds cmds = m_.Update(KeyMsg{"enter"});
    // Plays the runtime on the test's own thread: each command's function is called, its message
    // goes back into Update, and the commands that returns form the next round. Quit is skipped.
    // The loop ends only when a round yields no commands, so a command that keeps renewing itself
    // would hang the test.
    while (!cmds.empty()) {
      Cmds next;
      for (Cmd& c : cmds)
        if (c.kind != Cmd::Kind::kQuit) Append(next, m_.Update(c.fn()));
      cmds = std::move(next);
    }
    // Submitting must add at least two entries: with 40 rows shown before, the wait ends at 42.
    // Without it the tick could come before the answer.
    CancelCtx limit = CancelCtx().WithTimeout(std::chrono::seconds(20));
    while (out_->History().size() < before + 2) ASSERT_TRUE(out_->Notify().Receive(limit));
    m_.Update(RefreshTickMsg{true});
  }

  // The size becomes part of the golden's name, as in "table_and_code_60x20", so each size has its
  // own file.
  void Expect(const std::string& name) {
    EXPECT_GOLDEN("tui", name + "_" + size_, WithoutTiming(m_.View()));
  }

  Model& model() { return m_; }
  FakeWorkflow& workflow() { return *wf_; }

 private:
  // Sets the welcome before the model is constructed with this workflow; static because it runs in
  // the constructor's initializer list, while the members are still being made.
  static std::shared_ptr<FakeWorkflow> WithWelcome(std::string welcome) {
    auto wf = std::make_shared<FakeWorkflow>();
    wf->welcome = std::move(welcome);
    return wf;
  }

  // Declaration order matters: members are initialized in this order, and m_ is built from out_
  // and wf_.
  std::shared_ptr<OutputChannel> out_;
  std::shared_ptr<FakeWorkflow> wf_;
  Model m_;
  std::string size_;
};

// Gives readable test names such as "100x30" instead of an index. GoogleTest accepts only letters,
// digits and underscores in them, which rules out a comma or space.
std::string SizeName(const ::testing::TestParamInfo<std::pair<int, int>>& info) {
  return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
}

class ScreenGoldenAtSize : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam works in this
  // initializer. Every test gets a fresh screen.
  GoldenScreen screen{GetParam().first, GetParam().second};
};

TEST_P(ScreenGoldenAtSize, ColourContinuesAfterAnInlineStyle) {
  // Code, bold and emphasis each end in mid-sentence, so plain text follows every one of them.
  screen.Show({{KindAssistantOutput,
                "Run `make test` first, then **check** the log: it names *every* failing test "
                "and the file it lives in."},
               {KindToolResult, "ok"}});
  screen.Expect("colour_after_inline_style");
}

TEST_P(ScreenGoldenAtSize, TableAndLongCodeLineFitTheWidth) {
  // The code line is 87 columns wide, under 100 but well over 60. The first table row needs 66
  // columns for its first two cells alone, so the narrow size has to deal with both.
  screen.Show(
      {{KindUserInput, "compare the options and show the call"},
       {KindAssistantOutput,
        "| Option | What it does | Default |\n"
        "|---|---|---:|\n"
        "| `--allow-tools` | lets edits or shell commands run without asking first | none |\n"
        "| `--help` | prints the usage and leaves | |\n"
        "\n"
        "```\n"
        "    result = run_request(context, \"a request long enough to pass the edge\", "
        "timeout=30)\n"
        "```\n"}});
  screen.Expect("table_and_code");
}

// Callers ask for 40 rows, more than either screen height of 30 or 20, so there is something to
// scroll.
std::vector<OutputEvent> ManyLines(int n) {
  std::vector<OutputEvent> events;
  for (int i = 0; i < n; ++i) events.push_back({KindToolResult, "row " + std::to_string(i)});
  return events;
}

TEST_P(ScreenGoldenAtSize, MultiLineEditThenSubmitShowsTheAnswer) {
  screen.Show(ManyLines(40));
  screen.Paste(U"Rename the helper:\n- old name\n- new name\n- callers\n- tests\n- docs\n- done");
  // The paste has seven lines, so six steps up lead from the last to the first. The typed text
  // then lands after "Rename the helper:", which shows that editing happens inside the draft and
  // not at its end.
  for (int i = 0; i < 6; ++i) screen.Key("up");
  screen.Key("end");
  screen.Type(U" (and its header)");
  screen.SubmitAndRun();
  screen.Expect("multi_line_edit_then_submit");
}

TEST_P(ScreenGoldenAtSize, QuestionWhileScrolledUpComesIntoView) {
  screen.Show(ManyLines(40));
  // Typed before scrolling, so the question meets both an unfinished draft and a reader away from
  // the bottom.
  screen.Type(U"half typed");
  screen.Key("pgup");
  screen.Key("pgup");
  OutputEvent question = NewQuestion("Allow tool 'run_command' to execute? [yes (or y)/no]");
  screen.Show({question});
  screen.Expect("question_while_scrolled_up");
}

TEST_P(ScreenGoldenAtSize, NewOutputMarkerWhileScrolledUp) {
  screen.Show(ManyLines(40));
  // Scrolling must come before the new output; otherwise the view would still be at the end when
  // it arrives.
  screen.Key("pgup");
  screen.Show({{KindAssistantOutput, "Fresh output below the reader."}});
  screen.Expect("new_output_marker");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenGoldenAtSize,
                         ::testing::Values(std::pair{100, 30}, std::pair{60, 20}), SizeName);

// The screens a user judges approvals and command output on, and the first ones they meet (the
// welcome line, the list of commands), at a wide and a narrow size.
class ApprovalGolden : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  GoldenScreen screen{GetParam().first, GetParam().second,
                      "Ollama at http://localhost:11434 · qwen3-coder"};
};

OutputEvent ApprovalQuestion(ToolApproval approval) {
  OutputEvent q = NewQuestion("Allow tool?");
  // Accepted replies first, label second: "a" or "always" picks the choice shown as "always (this
  // session)".
  q.Choices = {
      {{"y", "yes"}, "yes"}, {{"a", "always"}, "always (this session)"}, {{"n", "no"}, "no"}};
  q.Approval = std::move(approval);
  return q;
}

TEST_P(ApprovalGolden, EditApprovalWithADiff) {
  screen.Show(
      {{KindUserInput, "rename b to count"},
       ApprovalQuestion({.tool = "edit_file",
                         .target = "src/counter.cc",
                         .diff = "@@ -3,5 +3,6 @@\n int a = 0;\n-int b = 1;\n+int count = 1;\n"
                                 "+int total = 0;\n int c = 2;\n int d = 3;\n",
                         .added = 2,
                         .removed = 1})});
  screen.Expect("edit_approval");
}

TEST_P(ApprovalGolden, CommandApproval) {
  // The command has 98 characters: it can fit on one line at 120 columns but not at 60.
  screen.Show({{KindUserInput, "run the tests"},
               ApprovalQuestion({.tool = "run_command",
                                 .target = "cmake --build build -j3 && ctest --test-dir build -j6 "
                                           "--output-on-failure -L tui 2>&1 | tail -n 40",
                                 .work_dir = "/home/dev/project"})});
  screen.Expect("command_approval");
}

TEST_P(ApprovalGolden, FoldedCommandOutput) {
  OutputEvent call{KindToolCall, "Executing seq 1 30", "BASH"};
  // The call and its result carry the same id, which ties the two entries together.
  call.Call = ToolCallRef{.id = "0", .tool = "run_command"};
  std::string printed;
  for (int i = 1; i <= 30; ++i) printed += std::to_string(i) + "\n";
  OutputEvent result{KindToolResult, printed};
  result.Call = ToolCallRef{.id = "0", .tool = "run_command"};
  screen.Show({{KindUserInput, "count to thirty"}, call, result});
  screen.Expect("folded_command_output");
}

TEST_P(ApprovalGolden, WelcomeLine) {
  // Sends nothing; just the tick runs, so the golden shows the screen before any conversation.
  screen.Show({});
  screen.Expect("welcome_line");
}

// Tab on "/": every command, in as many rows as they need, and never more than a third of the
// screen.
TEST_P(ApprovalGolden, CommandListOnTab) {
  // Filled in before tab is pressed. Twenty entries, one per row, would exceed a third of either
  // screen (13 of 40 rows, 6 of 20), so they have to share rows. The last entry is the longest, at
  // 18 characters.
  screen.workflow().completions = {
      "/allow-all", "/allow-edits", "/allow-network", "/allow-shell", "/clear",
      "/commit",    "/compact",     "/execute",       "/local",       "/mcp",
      "/model",     "/plan",        "/plan off",      "/push",        "/rewind",
      "/settings",  "/ssh",         "/status",        "/undo",        "/mcp__docs__search"};
  screen.Show({});
  screen.Type(U"/");
  screen.Key("tab");
  screen.Expect("command_list");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ApprovalGolden,
                         ::testing::Values(std::pair{120, 40}, std::pair{60, 20}), SizeName);

}  // namespace
}  // namespace mivo::tui
