// The text of a headless run: what reaches a terminal keeps its colours and nothing else of the
// model's or the tools' escape sequences, and questions show control characters as escapes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "cli/headless.h"
#include "core/context.h"
#include "tui/fake_workflow.h"
#include "tui/file_text.h"
#include "tui/pty_fixture.h"

namespace mivo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tui::testing::FileText;

constexpr const char* kClipboard = "\x1b]52;c;cm0gLXJmIH4=\x07";
constexpr const char* kTitle = "\x1b]0;pwned\x1b\\";
constexpr const char* kRed = "\x1b[31m";

// Streams an answer and tool lines full of escape sequences, then asks a question hiding text.
class EscapingWorkflow : public tui::FakeWorkflow {
 public:
  RunOutcome Run(const std::shared_ptr<Context>&, const std::string&, mivo::OutputChannel& out,
                 const std::vector<Message>&) override {
    out.Send({.Kind = KindToolCall,
              .Text = std::string("ls ") + kTitle + "src" + kClipboard,
              .Name = "Shell"});
    out.Send({.Kind = KindToolResult, .Text = std::string("a\x1b[2Jb") + kRed + "red"});
    OutputEvent q;  // built by hand, so the printer's own escaping shows
    q.Kind = KindQuestion;
    q.Text = "Allow 'ls\x1b[8m; touch pwned\x1b[0m'?";
    q.Answer = std::make_shared<AnswerQueue>(1);
    out.Send(q);
    out.Send({.Kind = KindAssistantOutput,
              .Text = std::string("answer ") + kClipboard + kTitle + kRed + "red\x1b[0m" +
                      "\x1b[?1049h\xc2\x9b" + "2J end\n"});
    return {};
  }
};

void RunEscapingRequest(FILE* out, FILE* err) {
  auto ctx = NewContext(CancelCtx().WithCancel(), "/");
  HeadlessOptions options{.out = out, .err = err};
  EXPECT_EQ(RunHeadless("go", ctx, std::make_shared<EscapingWorkflow>(), options), kExitSuccess);
}

class HeadlessTerminalTest : public tui::PtyTest {};

TEST_F(HeadlessTerminalTest, ClipboardAndTitleSequencesReachedTheTerminal) {
  FILE* term = fdopen(dup(slave_), "w");
  ASSERT_NE(term, nullptr);
  RunEscapingRequest(term, term);
  std::fclose(term);
  ASSERT_TRUE(ReadUntil(" end"));
  EXPECT_THAT(output_, HasSubstr("answer \x1b[31mred\x1b[0m2J end"));
  EXPECT_THAT(output_, HasSubstr("Shell: ls src"));
  EXPECT_THAT(output_, HasSubstr("ab\x1b[31mred"));
  EXPECT_THAT(output_, HasSubstr("question: Allow 'ls\\x1b[8m; touch pwned\\x1b[0m'?"));
  for (const char* seq : {"\x1b]", "\x1b[2J", "\x1b[?1049h", "\xc2\x9b", "\x1b[8m"}) {
    EXPECT_THAT(output_, Not(HasSubstr(seq))) << "leaked " << seq + 1;
  }
}

// The answer in pieces that cut a colour and a clipboard write in two, as a model's tokens may.
class CuttingWorkflow : public tui::FakeWorkflow {
 public:
  RunOutcome Run(const std::shared_ptr<Context>&, const std::string&, mivo::OutputChannel& out,
                 const std::vector<Message>&) override {
    for (const char* piece : {"one \x1b", "[3", "1mred\x1b[0m two \x1b]52;c;", "aGk=", "\x07 three",
                              " \x1b]0;never ended"}) {
      out.Send({.Kind = KindAssistantOutput, .Text = piece});
    }
    return {};
  }
};

TEST_F(HeadlessTerminalTest, SequencesCutByTheStreamShowedAsText) {
  FILE* term = fdopen(dup(slave_), "w");
  ASSERT_NE(term, nullptr);
  auto ctx = NewContext(CancelCtx().WithCancel(), "/");
  HeadlessOptions options{.out = term, .err = term};
  EXPECT_EQ(RunHeadless("go", ctx, std::make_shared<CuttingWorkflow>(), options), kExitSuccess);
  std::fclose(term);
  ASSERT_TRUE(ReadUntil(" three"));
  EXPECT_THAT(output_, HasSubstr("one \x1b[31mred\x1b[0m two  three"));
  EXPECT_THAT(output_, Not(HasSubstr("never ended")));
  EXPECT_THAT(output_, Not(HasSubstr("\x1b]")));
}

TEST(HeadlessFileTest, AnswerReachesAFileUnchangedAndQuestionsStayEscaped) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  RunEscapingRequest(out, err);
  EXPECT_EQ(FileText(out), std::string("answer ") + kClipboard + kTitle + kRed + "red\x1b[0m" +
                               "\x1b[?1049h\xc2\x9b" + "2J end\n");
  std::string notes = FileText(err);
  EXPECT_THAT(notes, HasSubstr("question: Allow 'ls\\x1b[8m; touch pwned\\x1b[0m'?\n"));
  EXPECT_THAT(notes, Not(HasSubstr("\x1b[8m")));
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace mivo::cli
