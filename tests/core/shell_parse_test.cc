#include "core/shell_parse.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

std::vector<std::vector<std::string>> CommandWordsOf(const ShellLine& line) {
  std::vector<std::vector<std::string>> out;
  for (const SimpleCommand& c : line.commands) {
    std::vector<std::string> words;
    for (const ShellWord& w : c.words) words.push_back(w.text);
    out.push_back(words);
  }
  return out;
}

TEST(ShellParseTest, SplitsIntoSimpleCommandsWithQuotesRemoved) {
  struct Case {
    std::string line;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"ls -l", {{"ls", "-l"}}},
      {"a 'b c' \"d e\" f\\ g", {{"a", "b c", "d e", "f g"}}},
      {"a;b&&c||d|e&f", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
      {"a\nb", {{"a"}, {"b"}}},
      {"(a; (b)) && c", {{"a"}, {"b"}, {"c"}}},
      {"ec\\\nho hi", {{"echo", "hi"}}},
      {"echo \"a\\\"b\\$c\\d\"", {{"echo", "a\"b$c\\d"}}},
      {"cat <<EOF\nnot; a command\nEOF\nls", {{"cat"}, {"ls"}}},
      {"echo hi # ls; rm", {{"echo", "hi"}}},
      {"echo a#b", {{"echo", "a#b"}}},
  };
  for (const Case& c : cases) {
    ShellLine got = ParseShellLine(c.line);
    EXPECT_EQ(CommandWordsOf(got), c.want) << c.line;
    EXPECT_TRUE(got.unjudged.empty()) << c.line << ": " << got.unjudged[0];
  }
}

TEST(ShellParseTest, ReportsAssignmentsRedirectionsAndExpansions) {
  ShellLine line = ParseShellLine("A=1 B='x y' cmd 2>>err.log >&2 <in 'C=3' ~/f $X");
  ASSERT_EQ(line.commands.size(), 1u);
  const SimpleCommand& c = line.commands[0];
  EXPECT_EQ(c.assignments, (std::vector<std::string>{"A=1", "B=x y"}));
  ASSERT_EQ(c.words.size(), 4u);
  EXPECT_EQ(c.words[1].text, "C=3");  // quoted: an argument, not an assignment
  EXPECT_TRUE(c.words[2].tilde);
  EXPECT_FALSE(c.words[3].literal);
  ASSERT_EQ(c.redirects.size(), 3u);
  EXPECT_EQ(c.redirects[0].fd, 2);
  EXPECT_EQ(c.redirects[0].op, ">>");
  EXPECT_EQ(c.redirects[0].target.text, "err.log");
  EXPECT_TRUE(c.redirects[0].Writes());
  EXPECT_FALSE(c.redirects[1].Writes());  // a duplication of descriptor 2
  EXPECT_FALSE(c.redirects[2].Writes());
  EXPECT_FALSE(line.substitution);
}

TEST(ShellParseTest, FindsSubstitutionsWhereverTheShellRunsThem) {
  for (std::string s : {"echo $(id)", "echo `id`", "echo \"$(id)\"", "x=$(id)", "cat <(id)",
                        "echo ${a:-`id`}", "cat <<E\n`id`\nE", "echo $((1))"}) {
    EXPECT_TRUE(ParseShellLine(s).substitution) << s;
  }
  for (std::string s : {"echo '$(id)'", "echo \\`id\\`", "cat <<'E'\n$(id)\nE", "echo $x"}) {
    EXPECT_FALSE(ParseShellLine(s).substitution) << s;
  }
}

TEST(ShellParseTest, NamesWhatItCannotJudge) {
  for (std::string s :
       {"echo 'a", "echo \"a", "echo `a", "a &&", "| a", "(a", "a)", "()", "while true; do a; done",
        "a ;; b", "a |& b", "echo >", "f() { a; }", "echo $(a", "x\\", "echo \x1b[2J"}) {
    EXPECT_FALSE(ParseShellLine(s).unjudged.empty()) << s;
  }
}

}  // namespace
}  // namespace mivo
