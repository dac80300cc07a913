/*
 * Checks how text becomes fixed-width terminal rows, from whole-viewport scrolling down to
 * wrapping single lines and measuring or cutting strings. The viewport cases set content, send key
 * or wheel messages and compare the visible rows, joined by newlines, with exact strings. A
 * randomised case compares a reused viewport with a newly built one after each edit.
 */
#include "tui/viewport.h"

#include <gtest/gtest.h>

#include <random>

#include "tui/text_width.h"

namespace mivo::tui {
namespace {

TEST(Viewport, WrapsLongLinesAndScrolls) {
  Viewport v(4, 2);
  v.SetContent("abcdefgh\nij");
  // At width 4 the first line fills two rows and "ij" a third, so with height 2 the largest offset
  // is 1; further "down" keys leave it there.
  EXPECT_EQ(v.TotalLines(), 3);
  EXPECT_EQ(v.View(), "abcd\nefgh");
  v.Update(KeyMsg{"down"});
  EXPECT_EQ(v.View(), "efgh\nij");
  EXPECT_TRUE(v.AtBottom());
  v.Update(KeyMsg{"down"});
  EXPECT_EQ(v.YOffset(), 1);
  v.Update(KeyMsg{"pgup"});
  EXPECT_EQ(v.YOffset(), 0);
  v.Update(MouseMsg{MouseMsg::Action::kWheelDown});
  EXPECT_EQ(v.YOffset(), 1);
  v.Update(KeyMsg{"x"});
  EXPECT_EQ(v.YOffset(), 1);
}

TEST(Viewport, ShortContentIsPaddedToHeight) {
  Viewport v(10, 3);
  v.SetContent("a");
  EXPECT_EQ(v.View(), "a\n\n");
  EXPECT_TRUE(v.AtBottom());
}

TEST(Viewport, KeepsColoursButNoCursorOrModeSequences) {
  Viewport v(40, 1);
  v.SetContent("\x1b[31mred\x1b[0m\x1b[2J\x1b[?1049h\x1b]0;title\x07\r\x08ok\tx");
  // Colour sequences survive while the screen clear, mode switch, title, carriage return and
  // backspace vanish. Five visible columns precede the tab, so its three spaces put x at column 8,
  // counting from 0.
  EXPECT_EQ(v.View(), "\x1b[31mred\x1b[0mok   x");
}

TEST(Viewport, StylesCarryAcrossWrappedRows) {
  Viewport v(3, 2);
  v.SetContent("\x1b[31mabcdef\x1b[0m");
  // Each row closes its own style and the next reopens it, so a row can be drawn alone.
  EXPECT_EQ(v.View(), "\x1b[31mabc\x1b[0m\n\x1b[31mdef\x1b[0m");
}

TEST(Viewport, WideCharactersNeverSplit) {
  Viewport v(3, 2);
  v.SetContent("a你好");
  EXPECT_EQ(v.View(), "a你\n好");
}

// Growing and editing a content step by step must give the same rows as wrapping it afresh.
TEST(Viewport, IncrementalUpdateMatchesFreshWrap) {
  // The fixed seed makes a failing step number reproducible.
  std::mt19937 rng(7);
  std::string content;
  Viewport inc(7, 5);
  const char* pieces[] = {"word ", "\n", "长字", "\x1b[32mgreen\x1b[0m", "xxxxxxxxxxxxxxx", "\n\n"};
  for (int step = 0; step < 300; ++step) {
    int op = rng() % 10;
    // Empty content must take this branch, because the other two use its size as a modulus.
    if (op < 7 || content.empty()) {
      content += pieces[rng() % 6];
    } else if (op < 9) {
      // The cut falls on any byte, so it can leave half a UTF-8 character or an unfinished escape
      // sequence.
      content.resize(rng() % content.size());
    } else {
      content[rng() % content.size()] = 'Q';
    }
    inc.SetContent(content);
    Viewport fresh(7, 5);
    fresh.SetContent(content);
    ASSERT_EQ(inc.TotalLines(), fresh.TotalLines()) << step;
    // View shows at most five rows, and the reused viewport keeps its own offset, so both go to
    // the bottom before comparing.
    inc.GotoBottom();
    fresh.GotoBottom();
    ASSERT_EQ(inc.View(), fresh.View()) << step;
  }
}

TEST(WrapLine, BreaksBetweenWordsAndKeepsTheIndent) {
  struct {
    const char* line;
    int width;
    WrapAt at;
    std::vector<std::string> rows;
  } cases[] = {
      {"the quick brown fox", 10, WrapAt::kWords, {"the quick", "brown fox"}},
      {"the quick brown fox", 10, WrapAt::kCells, {"the quick ", "brown fox"}},
      {"abcdefghij xy", 4, WrapAt::kWords, {"abcd", "efgh", "ij", "xy"}},
      {"  - an item that wraps", 12, WrapAt::kWords, {"  - an item", "  that wraps"}},
      {"    code(line, that, is, long)",
       16,
       WrapAt::kCells,
       {"    code(line, t", "    hat, is, lon", "    g)"}},
      {"      deep", 8, WrapAt::kWords, {"      de", "    ep"}},
      {"a     ", 3, WrapAt::kWords, {"a"}},
      {"a\x1b[1mbold words\x1b[0m end",
       7,
       WrapAt::kWords,
       {"a\x1b[1mbold\x1b[0m", "\x1b[1mwords\x1b[0m", "end"}},
      {"", 5, WrapAt::kWords, {""}},
      {"你好 世界", 4, WrapAt::kWords, {"你好", "世界"}},
  };
  // Word wrapping drops the blank at a break, while cell wrapping keeps it, as in "the quick ".
  // Continuation rows repeat the indent, but six columns at width 8 come back as four.
  for (const auto& c : cases) EXPECT_EQ(WrapLine(c.line, c.width, c.at), c.rows) << c.line;
}

TEST(Viewport, WordWrapsProse) {
  Viewport v(12, 3);
  v.SetContent("thinking about the answer");
  EXPECT_EQ(v.View(), "thinking\nabout the\nanswer");
}

TEST(TextWidth, WidthsAndCuts) {
  EXPECT_EQ(StringWidth("abc"), 3);
  EXPECT_EQ(StringWidth("你好"), 4);
  EXPECT_EQ(StringWidth("e\xcc\x81"), 1);
  EXPECT_EQ(StringWidth("\x1b[1mab\x1b[0m"), 2);
  // The second character would need columns 3 and 4, so the result is only two columns wide.
  EXPECT_EQ(Truncate("你好", 3), "你");
  EXPECT_EQ(Truncate("\x1b[1mabc", 2), "\x1b[1mab\x1b[0m");
  EXPECT_EQ(Truncate("abc", 5), "abc");
  EXPECT_EQ(PadRight("你", 4), "你  ");
  EXPECT_EQ(SanitizeLine("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace mivo::tui
