/*
 * Checks what FormatQuestionBody makes of a question event, first while it waits for an answer and
 * then once Answered is set. Approval builds the event and Plain renders it without escapes, so
 * most tests compare words and layout; those about colour or control sequences read the raw
 * result. The fields filled in ToolApproval decide the expected layout: diff, command or JSON
 * arguments. Each test builds its own events.
 */
#include "tui/question_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/golden.h"

namespace mivo::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each choice lists the accepted replies, then its label. The footer shows the first reply with
// the label, as in "a always"; "Esc no" has no entry here and comes from the formatter.
OutputEvent Approval(ToolApproval a) {
  OutputEvent q = NewQuestion("Allow tool?");
  q.Choices = {{{"y", "yes"}, "yes"}, {{"a", "always"}, "always"}, {{"n", "no"}, "no"}};
  q.Approval = std::move(a);
  return q;
}

// Escapes are stripped after wrapping, so line breaks made for `width` remain.
std::string Plain(const OutputEvent& q, int width = 80) {
  return mivo::testing::StripEscapes(FormatQuestionBody(q, width));
}

// Regression: approvals showed a map dump with the new text first and the path last.
TEST(QuestionView, EditApprovalShowsThePathFirstThenTheColouredDiff) {
  OutputEvent q = Approval({.tool = "edit_file",
                            .target = "src/a.cc",
                            .diff = "@@ -1,2 +1,2 @@\n keep\n-old\n+new\n",
                            .added = 1,
                            .removed = 1});
  std::string shown = FormatQuestionBody(q, 80);
  std::string plain = Plain(q);
  EXPECT_TRUE(
      plain.starts_with("Allow edit_file src/a.cc (+1 −1)?\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n"))
      << plain;
  // Needs the unstripped text: the colour code must stand directly before the diff marker, red for
  // removed and green for added.
  EXPECT_THAT(shown, HasSubstr("\x1b[31m-old"));
  EXPECT_THAT(shown, HasSubstr("\x1b[32m+new"));
  EXPECT_THAT(plain, HasSubstr("y yes · a always · n no · Esc no"));
}

TEST(QuestionView, LongDiffShowsItsFirstAndLastHunksAndCountsTheRest) {
  std::string diff;
  // Six hunks of nine lines each; the first and last are kept, so the count must read 6 - 2 = 4.
  for (int h = 1; h <= 6; ++h) {
    diff += "@@ -" + std::to_string(h * 10) + ",8 +" + std::to_string(h * 10) + ",8 @@\n";
    for (int i = 0; i < 8; ++i) diff += "+hunk" + std::to_string(h) + " line\n";
  }
  std::string plain = Plain(Approval({.tool = "write_file", .target = "f", .diff = diff}));
  EXPECT_THAT(plain, HasSubstr("hunk1 line"));
  EXPECT_THAT(plain, HasSubstr("hunk6 line"));
  EXPECT_THAT(plain, HasSubstr("… 4 more hunks"));
  EXPECT_THAT(plain, Not(HasSubstr("hunk3")));
}

TEST(QuestionView, CommandIsShownWholeAndWrappedWithItsDirectory) {
  std::string command(150, 'x');
  std::string plain =
      Plain(Approval({.tool = "run_command", .target = command, .work_dir = "/work/p"}), 60);
  EXPECT_THAT(plain, HasSubstr("Run this command in /work/p?"));
  size_t shown = 0;
  // Wrapping 150 characters at width 60 breaks the command up, so a search for it would fail.
  // Counting works because no other text here contains an x.
  for (char c : plain) shown += c == 'x';
  EXPECT_EQ(shown, command.size()) << plain;
  EXPECT_THAT(plain, HasSubstr("  $ xxx"));
}

TEST(QuestionView, OtherToolsShowIndentedJson) {
  std::string plain =
      Plain(Approval({.tool = "mcp_create", .arguments = "{\n  \"title\": \"t\"\n}"}));
  EXPECT_THAT(plain,
              HasSubstr("Allow mcp_create with these arguments?\n  {\n    \"title\": \"t\"\n  }"));
}

TEST(QuestionView, AnsweredApprovalBecomesOneShortLine) {
  // The diff has no changed lines, so "+3 −1" can only come from the two count fields.
  ToolApproval edit{
      .tool = "edit_file", .target = "src/a.cc", .diff = "@@\n", .added = 3, .removed = 1};
  struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {"y", "✓ allowed edit_file src/a.cc (+3 −1)"},
      {"n", "✗ denied edit_file src/a.cc (+3 −1)"},
      {"", "✗ denied edit_file src/a.cc (+3 −1)"},
      {"a", "✓ allowed edit_file src/a.cc (+3 −1), not asking again this session"},
      // Regression: the command rule kept for the project showed as a denial.
      {"p", "✓ allowed edit_file src/a.cc (+3 −1), always allowed in this project"},
  };
  // An empty reply reads as a denial, and "p" is understood although Approval offers no such
  // choice.
  for (const auto& c : cases) {
    OutputEvent q = Approval(edit);
    q.Answered = true;
    q.Reply = c.reply;
    EXPECT_EQ(Plain(q), c.want) << c.reply;
  }
}

// Regression: an agent's question vanished from the transcript once answered.
TEST(QuestionView, AnsweredQuestionKeepsItsTextAndAnswer) {
  OutputEvent q = NewYesNoQuestion("Commit with this message?");
  q.Answered = true;
  q.Reply = "y";
  EXPECT_EQ(Plain(q), "Commit with this message?\n→ yes");
  // With no reply set, the arrow line is left out.
  OutputEvent open = NewQuestion("Which database?");
  open.Answered = true;
  EXPECT_EQ(Plain(open), "Which database?");
}

TEST(QuestionView, ModelTextCannotDriveTheTerminal) {
  // Not passed through Plain: stripping would remove the very sequence looked for. The escape byte
  // must come out as the four visible characters \x1b.
  std::string plain = FormatQuestionBody(
      Approval({.tool = "run_command", .target = "ls \x1b[8mhidden", .work_dir = "/p"}), 80);
  EXPECT_THAT(plain, Not(HasSubstr("\x1b[8m")));
  EXPECT_THAT(plain, HasSubstr("\\x1b[8mhidden"));
}

}  // namespace
}  // namespace mivo::tui
