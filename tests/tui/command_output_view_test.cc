/*
 * Checks that a command's output is folded to its last eight lines, with a count of what was left
 * out and control characters made visible.
 */
#include "tui/command_output_view.h"

#include <gtest/gtest.h>

#include "support/golden.h"

namespace mivo::tui {
namespace {

std::string Numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(CommandOutputView, FoldsToTheLastLinesWithTheCount) {
  struct {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"nothing printed", "", "  │ (no output)"},
      {"short output whole", "a\nb\n", "  │ a\n  │ b"},
      {"exactly the limit", Numbered(8),
       "  │ line 1\n  │ line 2\n  │ line 3\n  │ line 4\n  │ line 5\n  │ line 6\n  │ line 7\n  │ "
       "line 8"},
      {"long output folded", Numbered(50),
       "  │ … 42 more lines (50 in all)\n  │ line 43\n  │ line 44\n  │ line 45\n  │ line 46\n"
       "  │ line 47\n  │ line 48\n  │ line 49\n  │ line 50"},
      {"carriage returns dropped", "progress\r\ndone\r\n", "  │ progress\n  │ done"},
      {"controls escaped", "\x1b[2Jwiped", "  │ \\x1b[2Jwiped"},
  };
  for (const auto& c : cases) {
    // Stripping removes only real escapes; the escaped control is plain text by then and survives.
    EXPECT_EQ(mivo::testing::StripEscapes(FoldCommandOutput(c.output)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mivo::tui
