/*
 * Pins the exact terminal output of a theme: an entry's kind picks its heading and colour, flags
 * decide whether some kinds are shown at all, and assistant text goes through a Markdown renderer
 * that the theme creates once and keeps. Because of that kept state, a style must be set before
 * the renderer is first asked for, though "auto" can still follow a new background. The last two
 * tests cover the escape sequences for colours and for a style that outlives inner resets.
 */
#include "tui/theme.h"

#include <gtest/gtest.h>

#include "support/golden.h"
#include "tui/style.h"

namespace mivo::tui {
namespace {

OutputEvent Ev(OutputKind kind, std::string text, std::string name = "") {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  ev.Name = std::move(name);
  return ev;
}

TEST(Theme, DefaultsMatchTheProgramsPalette) {
  auto t = GetDefaultTheme();
  EXPECT_EQ(t->Background, "0");
  EXPECT_EQ(t->ColorFor(KindUserInput), "5");
  EXPECT_EQ(t->ColorFor(KindToolCall), "4");
  EXPECT_EQ(t->ColorFor(KindToolResult), "2");
  EXPECT_EQ(t->ColorFor(KindError), "1");
  EXPECT_EQ(t->ColorFor(KindQuestion), "3");
  EXPECT_EQ(t->ColorFor(KindSubOutput), "8");
  // Numbers without a colour of their own, negative ones included, give light grey 7.
  EXPECT_EQ(t->ColorFor(10), "7");
  EXPECT_EQ(t->ColorFor(-1), "7");
  EXPECT_TRUE(t->Markdown);
  EXPECT_FALSE(t->DebugEnabled);
  EXPECT_TRUE(t->ThinkingEnabled);
  EXPECT_EQ(t->MarkdownStyle, "dark");
}

TEST(Theme, FormatsEachKindWithHeadingAndColour) {
  Theme t;
  t.Markdown = false;
  struct {
    OutputEvent ev;
    std::string want;
  } cases[] = {
      {Ev(KindUserInput, "hi"), "\n\x1b[35mUser:\x1b[0m\n\x1b[35mhi\x1b[0m\n"},
      {Ev(KindToolResult, "ok"), "\n\x1b[32mToolResult:\x1b[0m\n\x1b[32mok\x1b[0m\n"},
      {Ev(KindError, "bad"), "\n\x1b[31mError:\x1b[0m\n\x1b[31mbad\x1b[0m\n"},
      // The screen's own notes ("Interrupted.", "thinking shown") have no heading.
      {Ev(KindNone, "x"), "\n\x1b[37mx\x1b[0m\n"},
      {Ev(KindThinking, "hmm"), "\n\x1b[90mThinking:\x1b[0m\n\x1b[90mhmm\x1b[0m\n"},
      {Ev(static_cast<OutputKind>(42), "?"), "\n\x1b[37mUnknown:\x1b[0m\n\x1b[37m?\x1b[0m\n"},
      {Ev(KindToolCall, "Executing ls", "BASH"), "\n\x1b[34mBASH:Executing ls\x1b[0m\n"},
      {Ev(KindAssistantOutput, "# Title"), "\n\x1b[37mAssistant:\x1b[0m\n\x1b[37m# Title\x1b[0m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.ev), c.want) << c.ev.Text;
}

TEST(Theme, EmptyColourFallsBackToLightGrey) {
  Theme t;
  t.ToolCall = "";
  EXPECT_EQ(t.Format(Ev(KindToolCall, "Executing ls", "BASH")),
            "\n\x1b[37mBASH:Executing ls\x1b[0m\n");
}

TEST(Theme, HiddenEntriesRenderAsNothing) {
  Theme t;
  // Debug entries are hidden by default, but thinking is shown unless turned off. A hidden entry
  // gives an empty string, without even the leading blank line.
  t.ThinkingEnabled = false;
  EXPECT_EQ(t.Format(Ev(KindDebug, "stats")), "");
  EXPECT_EQ(t.Format(Ev(KindThinking, "hmm")), "");

  t.DebugEnabled = true;
  t.ThinkingEnabled = true;
  EXPECT_EQ(t.Format(Ev(KindDebug, "stats")), "\n\x1b[90mDebug:\x1b[0m\n\x1b[90mstats\x1b[0m\n");
  EXPECT_EQ(t.Format(NewQuestion("continue?")),
            "\n\x1b[33mQuestion:\x1b[0m\n\x1b[33mcontinue?\x1b[0m\n");
}

TEST(Theme, CommandOutputIsFoldedUnderItsCall) {
  Theme t;
  OutputEvent result = Ev(KindToolResult, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  // A result tied to this call loses its own heading and is folded: of ten lines the last eight
  // stay, and the first row counts the two left out. The final line break does not count as an
  // eleventh line.
  result.Call = ToolCallRef{.id = "0", .tool = "run_command"};
  std::string shown = mivo::testing::StripEscapes(t.Format(result));
  EXPECT_EQ(shown,
            "  │ … 2 more lines (10 in all)\n  │ 3\n  │ 4\n  │ 5\n  │ 6\n  │ 7\n  │ 8\n  │ 9\n  "
            "│ 10\n");
  EXPECT_EQ(mivo::testing::StripEscapes(t.Format(Ev(KindToolResult, "ok"))), "\nToolResult:\nok\n");
}

TEST(Theme, SubAgentShowsItsLastSixLines) {
  Theme t;
  // The text splits into eleven lines, an empty one and 1 to 10, so the last six are 5 to 10. In
  // the shorter case below nothing is cut, and the empty line carries no colour codes.
  EXPECT_EQ(t.Format(Ev(KindSubOutput, "\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "explorer: q")),
            "\n\x1b[90mexplorer: q:\x1b[0m\n\x1b[90m5\x1b[0m\n\x1b[90m6\x1b[0m\n\x1b[90m7\x1b[0m\n"
            "\x1b[90m8\x1b[0m\n\x1b[90m9\x1b[0m\n\x1b[90m10\x1b[0m\n");
  EXPECT_EQ(t.Format(Ev(KindSubOutput, "\na", "x")), "\n\x1b[90mx:\x1b[0m\n\n\x1b[90ma\x1b[0m\n");
}

TEST(Theme, AssistantTextIsRenderedAsMarkdown) {
  Theme t;
  EXPECT_EQ(t.Format(Ev(KindAssistantOutput, "**hi**")),
            "\n\x1b[37mAssistant:\x1b[0m\n\x1b[37m  \x1b[1mhi\x1b[0m\x1b[0m\n");
}

TEST(Theme, EntryColourContinuesAfterAnInlineStyle) {
  Theme t;
  t.AssistantOutput = "6";
  // The reset after b also clears the entry's cyan, so it is opened again before c; otherwise the
  // rest would show in the terminal's default colour.
  EXPECT_EQ(t.Format(Ev(KindAssistantOutput, "a **b** c")),
            "\n\x1b[36mAssistant:\x1b[0m\n\x1b[36m  a \x1b[1mb\x1b[0m\x1b[36m c\x1b[0m\n");
}

TEST(Theme, UnknownMarkdownStyleLeavesTextRawForGood) {
  Theme t;
  t.MarkdownStyle = "no-such-style";
  EXPECT_EQ(t.GetMarkdownRenderer(), nullptr);
  EXPECT_EQ(t.Format(Ev(KindAssistantOutput, "**hi**")),
            "\n\x1b[37mAssistant:\x1b[0m\n\x1b[37m**hi**\x1b[0m\n");
  t.MarkdownStyle = "dark";  // creation was tried once; the theme stays plain
  EXPECT_EQ(t.GetMarkdownRenderer(), nullptr);
}

TEST(Theme, RendererIsCreatedOnceAndReused) {
  Theme t;
  const MarkdownRenderer* first = t.GetMarkdownRenderer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(t.GetMarkdownRenderer(), first);
  // The flag wins over a renderer that already exists.
  t.Markdown = false;
  EXPECT_EQ(t.GetMarkdownRenderer(), nullptr);
}

TEST(Theme, AutoStyleFollowsTheTerminalsAnswer) {
  Theme t;
  t.MarkdownStyle = "auto";
  const std::string dark_heading = "\x1b[1;38;5;39m", light_heading = "\x1b[1;38;5;27m";
  OutputEvent heading = Ev(KindAssistantOutput, "## Heading");
  EXPECT_TRUE(t.SetTerminalBackground("dark"));
  EXPECT_NE(t.Format(heading).find(dark_heading), std::string::npos);
  // The dark style has already been rendered with by now, so the change must take effect on later
  // output, not just before the first Format.
  EXPECT_TRUE(t.SetTerminalBackground("light"));
  EXPECT_NE(t.Format(heading).find(light_heading), std::string::npos);
  EXPECT_FALSE(t.SetTerminalBackground("light"));
  Theme fixed;  // a style that is not "auto" stays as it is
  EXPECT_FALSE(fixed.SetTerminalBackground("light"));
  EXPECT_NE(fixed.Format(heading).find(dark_heading), std::string::npos);
}

TEST(Style, PaletteColours) {
  // Numbers 0 to 7 give 30 plus the number, 8 to 15 give 82 plus the number (15 gives 97), and
  // higher ones up to 255 the indexed form. Hex pairs become decimal, ff8000 as 255, 128, 0. Other
  // input gives an empty string.
  struct {
    const char* color;
    const char* fg;
  } cases[] = {{"0", "\x1b[30m"},
               {"7", "\x1b[37m"},
               {"8", "\x1b[90m"},
               {"15", "\x1b[97m"},
               {"63", "\x1b[38;5;63m"},
               {"255", "\x1b[38;5;255m"},
               {"#ff8000", "\x1b[38;2;255;128;0m"},
               {"", ""},
               {"256", ""},
               {"x", ""},
               {"-1", ""}};
  for (const auto& c : cases) EXPECT_EQ(Foreground(c.color), c.fg) << c.color;
  EXPECT_EQ(Background("1"), "\x1b[41m");
}

TEST(Style, StyleLinesReopensTheStyleAfterEveryInnerReset) {
  // A reset counts when its first parameter is 0 or missing, so 10 is not one. The style is
  // reopened after it unless the line ends there. Each line with text is closed on its own, and an
  // empty line gets no codes.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "\x1b[32mplain\x1b[0m"},
      {"a\x1b[1mb\x1b[0mc", "\x1b[32ma\x1b[1mb\x1b[0m\x1b[32mc\x1b[0m"},
      {"a\x1b[mb\x1b[0;1mc", "\x1b[32ma\x1b[m\x1b[32mb\x1b[0;1m\x1b[32mc\x1b[0m"},
      {"\x1b[1mend\x1b[0m", "\x1b[32m\x1b[1mend\x1b[0m\x1b[0m"},
      {"x\x1b[10mnot a reset", "\x1b[32mx\x1b[10mnot a reset\x1b[0m"},
      {"one\x1b[0m\n\ntwo", "\x1b[32mone\x1b[0m\x1b[0m\n\n\x1b[32mtwo\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleLines(c.text, "\x1b[32m"), c.want) << c.text;
}

}  // namespace
}  // namespace mivo::tui
