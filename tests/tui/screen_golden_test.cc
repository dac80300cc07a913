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
  return std::regex_replace(view, std::regex("rendering took [^)]*\\)"), "rendering took T)");
}

void WaitForPendingQuestion(OutputChannel& out) {
  CancelCtx limit = CancelCtx().WithTimeout(std::chrono::seconds(20));
  while (out.PendingQuestions().empty()) ASSERT_TRUE(out.Notify().Receive(limit));
}

TEST(ScreenGolden, WelcomeScreenWithoutOutputChannel) {
  Model m("", nullptr, nullptr, nullptr);
  m.Update(WindowSizeMsg{40, 8});
  EXPECT_GOLDEN("tui", "welcome_40x8", m.View());
  m.Update(KeyMsg{"", U"hi"});
  m.Update(KeyMsg{"enter"});
  EXPECT_GOLDEN("tui", "welcome_after_a_line_40x8", m.View());
}

TEST(ScreenGolden, StatusLineAndInitialInput) {
  auto wf = std::make_shared<FakeWorkflow>();
  Model m("  fix the tests ", nullptr, nullptr, wf);
  m.Update(WindowSizeMsg{30, 7});
  EXPECT_GOLDEN("tui", "initial_input_30x7", m.View());
}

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

}  // namespace
}  // namespace mivo::tui
