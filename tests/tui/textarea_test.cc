/*
 * Drives a text area with key messages and checks its text, cursor column and drawn rows. Keys
 * take effect only after Focus, which also returns the first blink command. An accepted blink
 * message hands back the next command, so the test carries the chain on by calling the commands
 * itself. The view puts together prompt, line number, wrapped text and cursor.
 */
#include "tui/textarea.h"

#include <gtest/gtest.h>

#include "tui/key_msgs.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;
using testing::AltText;
using testing::Key;
using testing::Text;

TEST(TextArea, EditingKeys) {
  struct {
    const char* name;
    std::vector<KeyMsg> keys;
    std::string want;
    // Counted in characters from the start of the cursor's own line, not in bytes or from the
    // start of the text: héllo gives 5 though é takes two bytes, and a, line break, b gives 1.
    int col;
  } cases[] = {
      {"typing", {Text(U"héllo")}, "héllo", 5},
      {"backspace", {Text(U"abc"), Key("backspace")}, "ab", 2},
      {"left then insert", {Text(U"ac"), Key("left"), Text(U"b")}, "abc", 2},
      {"home and delete", {Text(U"xab"), Key("home"), Key("delete")}, "ab", 0},
      {"ctrl+a ctrl+e", {Text(U"ab"), Key("ctrl+a"), Key("ctrl+e"), Text(U"c")}, "abc", 3},
      {"kill to end", {Text(U"abcd"), Key("left"), Key("left"), Key("ctrl+k")}, "ab", 2},
      {"kill to start", {Text(U"abcd"), Key("left"), Key("ctrl+u")}, "d", 0},
      {"delete word", {Text(U"one two  "), Key("ctrl+w")}, "one ", 4},
      {"word left", {Text(U"one two"), Key("left", true), Text(U"X")}, "one Xtwo", 5},
      {"ctrl+left", {Text(U"one two"), Key("ctrl+left"), Text(U"X")}, "one Xtwo", 5},
      {"ctrl+right", {Text(U"one two"), Key("home"), Key("ctrl+right"), Text(U"X")}, "oneX two", 4},
      {"alt+b", {Text(U"one two"), AltText(U"b"), Text(U"X")}, "one Xtwo", 5},
      {"alt+f", {Text(U"one two"), Key("home"), AltText(U"f"), AltText(U"f")}, "one two", 7},
      {"ctrl+w at a word's end", {Text(U"one two"), Key("ctrl+w")}, "one ", 4},
      {"alt+enter is a new line", {Text(U"a"), Key("enter", true), Text(U"b")}, "a\nb", 1},
      {"backspace joins lines", {Text(U"a\nb"), Key("home"), Key("backspace")}, "ab", 1},
      {"up keeps column in range", {Text(U"abc\nd"), Key("up"), Text(U"X")}, "aXbc\nd", 2},
      {"tab becomes spaces", {Text(U"\tx")}, "    x", 5},
      {"control characters dropped", {Text(U"a\x07\x1b[2Jb")}, "a[2Jb", 5},
      {"crlf is one break", {Text(U"a\r\nb\rc")}, "a\nb\nc", 1},
  };
  for (const auto& c : cases) {
    TextArea t;
    (void)t.Focus();
    for (const KeyMsg& k : c.keys) t.Update(k);
    EXPECT_EQ(t.Value(), c.want) << c.name;
    EXPECT_EQ(t.CursorCol(), c.col) << c.name;
  }
}

TEST(TextArea, UnfocusedIgnoresKeys) {
  TextArea t;
  t.Update(Text(U"x"));
  EXPECT_EQ(t.Value(), "");
}

TEST(TextArea, BlinkTogglesOnlyForTheCurrentTag) {
  TextArea t;
  t.SetPrompt("> ");
  t.SetShowLineNumbers(false);
  Cmds focus = t.Focus();
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].delay, 530ms);
  // Calling the command directly yields the blink message without waiting out the delay.
  Msg blink = focus[0].fn();
  EXPECT_EQ(t.View(), "> \x1b[7m \x1b[0m");
  Cmds next = t.Update(blink);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(t.View(), "> ");
  Cmds typed = t.Update(Text(U"a"));  // typing shows the cursor and restarts the blink
  EXPECT_EQ(t.View(), "> a\x1b[7m \x1b[0m");
  EXPECT_TRUE(t.Update(next[0].fn()).empty());  // the old chain ends
  EXPECT_EQ(t.View(), "> a\x1b[7m \x1b[0m");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(t.Update(typed[0].fn()).size(), 1u);
}

TEST(TextArea, SoftWrapsAndFollowsTheCursor) {
  TextArea t;
  t.SetShowLineNumbers(false);
  t.SetPrompt("> ");
  t.SetWidth(8);  // five cells of text plus the cursor column
  t.SetHeight(2);
  (void)t.Focus();
  t.Update(Text(U"abcdefgh\n你好世"));
  // 你好 fills four of the five cells and 世 needs two, so it wraps. That makes four rows in all, and
  // a height of 2 shows the last two, where the cursor is.
  EXPECT_EQ(t.View(), "> 你好\n> 世\x1b[7m \x1b[0m");
  // Up moves by whole line, not by wrapped row: from 世 it lands in abcdefgh, and the view scrolls
  // back to the top.
  t.Update(KeyMsg{"up"});
  t.Update(KeyMsg{"home"});
  EXPECT_EQ(t.View(), "> \x1b[7ma\x1b[0mbcde\n> fgh");
}

TEST(TextArea, LineNumbersAndPlaceholder) {
  TextArea t;
  t.SetPlaceholder("Ask");
  t.SetHeight(2);
  // Without focus no cursor is drawn. The number takes four cells, and a row past the text shows
  // just the prompt.
  EXPECT_EQ(t.View(), "> \x1b[2m  1 \x1b[0m\x1b[2mAsk\x1b[0m\n> ");
  t.SetValue("x\ny");
  EXPECT_EQ(t.View(), "> \x1b[2m  1 \x1b[0mx\n> \x1b[2m  2 \x1b[0my");
}

}  // namespace
}  // namespace mivo::tui
