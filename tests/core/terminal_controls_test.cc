// Terminal text made safe for the headless printer: what stays, what goes, and where a stream
// cut an escape sequence in two.
#include "core/terminal_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo {
namespace {

TEST(StripTerminalControls, ClipboardTitleAndCursorSequencesCameThrough) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain\n\ttext é ✓", "plain\n\ttext é ✓"},
           {"\x1b[31mred\x1b[0m \x1b[1;4mbold\x1b[m", "\x1b[31mred\x1b[0m \x1b[1;4mbold\x1b[m"},
           {"a\x1b]52;c;cm0gLXJmIH4=\x07"
            "b",
            "ab"},
           {"a\x1b]0;pwned\x1b\\b", "ab"},
           {"a\x1b[2J\x1b[H\x1b[?1049h\x1b[6nb", "ab"},
           {"a\x1bPq#0\x1b\\b\x1b_apc\x1b\\c", "abc"},
           {"a\x1b"
            "7b\x1b"
            "8c\x1b"
            "cd",
            "abcd"},
           {"a\rb\bc\x07"
            "d\x7f",
            "abcd"},
           {"a\xc2\x9b"
            "2Jb\xc2\x9d"
            "0;t\xc2\x9c",
            "a2Jb0;t"},
           {"a\x1b]52;c;unterminated", "a"},
           {"bad \xff byte", "bad \xef\xbf\xbd byte"},
       }) {
    EXPECT_EQ(StripTerminalControls(c.in), c.want) << c.in;
  }
}

TEST(UnfinishedEscapeStart, FindsTheSequenceAStreamCut) {
  struct Case {
    std::string in;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"text", 4},
           {"text\x1b", 4},
           {"text\x1b[", 4},
           {"text\x1b[31", 4},
           {"text\x1b[31m", 9},
           {"text\x1b[31mred", 12},
           {"text\x1b]52;c;aGk", 4},
           {"text\x1b]52;c;aGk=\x07", 16},
           {"text\x1b]0;t\x1b\\", 11},
           {"text\x1b"
            "7",
            6},
           {"\x1b[0mtext\x1b[1", 8},
       }) {
    EXPECT_EQ(UnfinishedEscapeStart(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace mivo
