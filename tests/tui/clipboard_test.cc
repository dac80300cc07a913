/*
 * Checks the escape sequence that hands text to the terminal's clipboard, and the two lookups that
 * pick what to copy: the last answer in the history and the last fenced block in a markdown text.
 */
#include "tui/clipboard.h"

#include <gtest/gtest.h>

namespace mivo::tui {
namespace {

TEST(Clipboard, SequenceCarriesTheTextAsBase64) {
  EXPECT_EQ(ClipboardSequence("hi", false), "\x1b]52;c;aGk=\x07");
  EXPECT_EQ(ClipboardSequence("abc", false), "\x1b]52;c;YWJj\x07");
  EXPECT_EQ(ClipboardSequence("a", false), "\x1b]52;c;YQ==\x07");
  EXPECT_EQ(ClipboardSequence("", false), "\x1b]52;c;\x07");
}

// Within the passthrough wrapper the inner escape character is doubled, and the wrapper has its
// own terminator after the inner one.
TEST(Clipboard, InsideTmuxTheSequenceIsPassedThrough) {
  EXPECT_EQ(ClipboardSequence("hi", true), "\x1bPtmux;\x1b\x1b]52;c;aGk=\x07\x1b\\");
}

// The newest answer holds only whitespace, so it is passed over and "second" wins.
TEST(Clipboard, LastAnswerSkipsOtherEntries) {
  std::vector<OutputEvent> history = {{KindAssistantOutput, "first"},
                                      {KindAssistantOutput, "second"},
                                      {KindToolResult, "not an answer"},
                                      {KindAssistantOutput, "  \n"}};
  EXPECT_EQ(LastAnswer(history), std::optional<std::string>("second"));
  EXPECT_EQ(LastAnswer({{KindUserInput, "q"}}), std::nullopt);
}

// A block closes only at a fence that matches its opening, so three backticks inside a block of
// four are content. A block left open runs to the end of the text.
TEST(Clipboard, LastCodeBlock) {
  struct {
    const char* name;
    std::string markdown;
    std::optional<std::string> want;
  } cases[] = {
      {"none", "just text", std::nullopt},
      {"one", "see:\n```cpp\nint a;\n  int b;\n```\ndone", "int a;\n  int b;\n"},
      {"the last of two", "```\nold\n```\n~~~\nnew\n~~~\n", "new\n"},
      {"a longer fence holds a shorter one", "````\n```\ninner\n```\n````", "```\ninner\n```\n"},
      {"an unclosed block", "```sh\nmake\n", "make\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastCodeBlock(c.markdown), c.want) << c.name;
}

}  // namespace
}  // namespace mivo::tui
