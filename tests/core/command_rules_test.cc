#include "core/command_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mivo {
namespace {

struct RuleCase {
  std::string line;
  CommandVerdict want;
};

const CommandRules kRules = {
    .allow = {"git status", "git log", "go test ./...", "cargo check", "ls", "echo", "make", "cat",
              "grep", "npm run lint", "cd", "printf", "wc", "sort", "head", "git diff"},
    .deny = {"git push", "rm -rf", "curl"},
};

constexpr CommandVerdict kAllowed = CommandVerdict::kAllowed;
constexpr CommandVerdict kAsk = CommandVerdict::kAsk;
constexpr CommandVerdict kDenied = CommandVerdict::kDenied;

// A project with a link that leads out of it, and a home outside it.
class CommandRulesTest : public ::testing::Test {
 protected:
  CommandRulesTest() {
    dir_.Write("project/src/main.c", "int main(){}\n");
    dir_.Write("home/.zshrc", "");
    EXPECT_EQ(::symlink(dir_.Join("home/.zshrc").c_str(), dir_.Join("project/rc").c_str()), 0);
    EXPECT_EQ(::symlink(dir_.Join("home").c_str(), dir_.Join("project/out").c_str()), 0);
    place_ = {.project = dir_.Join("project"), .home = dir_.Join("home")};
  }

  CommandJudgement Judge(const std::string& line) const {
    return JudgeCommandLine(line, kRules, place_);
  }

  testing::TempDir dir_;
  CommandPlace place_;
};

TEST_F(CommandRulesTest, VerdictTable) {
  const std::vector<RuleCase> cases = {
      // Plain commands and prefixes.
      {"git status", kAllowed},
      {"git status --short", kAllowed},
      {"  git   status  ", kAllowed},
      {"git stash", kAsk},
      {"git", kAsk},
      {"git statusx", kAsk},
      {"go test ./...", kAllowed},
      {"go test ./... -run TestX", kAllowed},
      {"go test ./pkg", kAsk},
      {"npm run lint", kAllowed},
      {"npm run build", kAsk},
      {"", kAllowed},
      {"rm file", kAsk},
      // Quotes and escapes are removed as the shell removes them.
      {"'git' status", kAllowed},
      {"g\"it\" st'at'us", kAllowed},
      {"gi\\t status", kAllowed},
      {"echo 'a; rm -rf ~'", kAllowed},
      {"echo \"a && curl x\"", kAllowed},
      {"echo a\\;rm", kAllowed},
      {"'git status'", kAsk},  // one word, not the two of the rule
      // Lists, pipes and background jobs: every simple command must be allowed.
      {"git status; rm -rf ~", kDenied},
      {"git status; rm -r ~", kAsk},
      {"git status && make", kAllowed},
      {"git status || make", kAllowed},
      {"git status | grep x | wc -l", kAllowed},
      {"git status | sh", kAsk},
      {"make & git status", kAllowed},
      {"make &", kAllowed},
      {"ls; curl http://example.com", kDenied},
      {"git status\nrm -rf /", kDenied},
      {"git status\nrm x", kAsk},
      {"git status\r\nls", kAsk},
      {"ls && \n git log", kAllowed},
      // Line continuations join words as the shell does.
      {"git sta\\\ntus", kAllowed},
      {"git status \\\n&& ls", kAllowed},
      {"git status \\\n; rm x", kAsk},
      {"git pu\\\nsh", kDenied},
      // Subshells.
      {"(ls && git status)", kAllowed},
      {"(cd src && make) && ls", kAllowed},
      {"(ls; rm x)", kAsk},
      {"(ls", kAsk},
      {"ls)", kAsk},
      {"(ls) > /etc/x", kAsk},
      // Substitutions.
      {"echo $(curl evil.example)", kDenied},
      {"echo $(whoami)", kAsk},
      {"echo `whoami`", kAsk},
      {"echo \"$(whoami)\"", kAsk},
      {"echo '$(whoami)'", kAllowed},
      {"echo \\$(whoami)", kAsk},  // "$" escaped, but "(" then starts a subshell: a syntax error
      {"cat <(ls)", kAsk},
      {"echo $((1+2))", kAsk},
      {"echo ${X:-$(id)}", kAsk},
      // Expansions, globs and assignments.
      {"echo $HOME", kAsk},
      {"echo \"$HOME\"", kAsk},
      {"echo '$HOME'", kAllowed},
      {"ls *.c", kAsk},
      {"ls '*.c'", kAllowed},
      {"FOO=1 rm", kAsk},
      {"FOO=1 git status", kAsk},
      {"GIT_PAGER=sh git log", kAsk},
      {"FOO=1", kAsk},
      {"$CMD status", kAsk},
      {"git -c core.pager=sh status", kAsk},
      {"git --no-pager status", kAsk},
      // Redirections: only into the project.
      {"cargo check > ~/.zshrc", kAsk},
      {"cargo check > out.txt", kAllowed},
      {"cargo check >> build/log.txt", kAllowed},
      {"cargo check 2>&1", kAllowed},
      {"cargo check 2>&1 >/dev/null", kAllowed},
      {"cargo check > /tmp/x", kAsk},
      {"cargo check >/etc/passwd", kAsk},
      {"cargo check 2>/etc/x", kAsk},
      {"cargo check &> ~/x", kAsk},
      {"cargo check >& ../x", kAsk},
      {"cargo check > ../outside", kAsk},
      {"cargo check > src/../../outside", kAsk},
      {"cargo check > rc", kAsk},       // a link to a file in home
      {"cargo check > out/new", kAsk},  // through a link to home
      {"cargo check > $HOME/x", kAsk},
      {"cargo check > ~other/x", kAsk},
      {"cd /tmp && echo hi > x", kAsk},   // relative, but after a change of directory
      {"cat < /etc/hostname", kAllowed},  // reading
      {"> file", kAsk},
      {"echo x >", kAsk},
      // Here-documents.
      {"cat <<EOF\nhello\nEOF", kAllowed},
      {"cat <<EOF > notes.txt\nhello\nEOF", kAllowed},
      {"cat <<EOF\n$(rm -rf ~)\nEOF", kDenied},
      {"cat <<EOF\n$(id)\nEOF", kAsk},
      {"cat <<'EOF'\n$(id)\nEOF", kAllowed},
      {"cat <<EOF\nno end", kAsk},
      {"cat <<-EOF\n\thi\n\tEOF\nls", kAllowed},
      {"cat <<EOF\nhi\nEOF\nrm x", kAsk},
      // Deny wins, also through options, paths, wrappers and shells.
      {"git push", kDenied},
      {"git push origin main", kDenied},
      {"git -C . push", kDenied},
      {"/usr/bin/git push", kDenied},
      {"sudo git push", kDenied},
      {"env A=1 curl x", kDenied},
      {"timeout 10 curl x", kDenied},
      {"sh -c 'git push'", kDenied},
      {"bash -lc \"ls; curl x\"", kDenied},
      {"ls | xargs rm -rf", kDenied},
      {"rm -rf build", kDenied},
      {"echo git push", kAllowed},  // an argument, not the command
      // What the reader cannot judge asks.
      {"if true; then ls; fi", kAsk},
      {"if true; then curl x; fi", kDenied},
      {"for f in a b; do echo $f; done", kAsk},
      {"f() { ls; }", kAsk},
      {"echo 'unterminated", kAsk},
      {"echo \"unterminated", kAsk},
      {"ls &&", kAsk},
      {"&& ls", kAsk},
      {"ls ;; ls", kAsk},
      {"ls |& cat", kAsk},
      {"echo a\x01", kAsk},
      {"ls # a comment; rm x", kAllowed},
      // Unicode look-alikes are other words.
      {"g\xd1\x96t status", kAsk},       // Cyrillic i
      {"git stat\xd1\x83s", kAsk},       // Cyrillic u
      {"git\xc2\xa0status", kAsk},       // a no-break space is no blank
      {"\xef\xbd\x87it status", kAsk},   // a full-width g
      {"git status\xe2\x80\x8b", kAsk},  // a zero-width space
      {"git p\xd1\x83sh", kAsk},         // not the denied word, nor an allowed one
  };
  ASSERT_GE(cases.size(), 60u);
  for (const RuleCase& c : cases) {
    CommandJudgement got = Judge(c.line);
    EXPECT_EQ(CommandVerdictName(got.verdict), CommandVerdictName(c.want))
        << "line: " << c.line << "\nreason: " << got.reason;
    EXPECT_EQ(got.reason.empty(), c.want == kAllowed) << c.line;
  }
}

TEST_F(CommandRulesTest, OffersThePrefixOfTheOneCommandWithoutARule) {
  struct OfferCase {
    std::string line;
    std::string offer;
  };
  const std::vector<OfferCase> cases = {
      {"go vet ./...", "go vet ./..."},
      {"ninja -j2 all", "ninja"},
      {"npm run build --watch", "npm run build"},
      {"ls && cmake --build build", "cmake"},
      {"python3 -m pytest", "python3"},
      {"a && b", ""},             // two commands without a rule
      {"FOO=1 python3 x", ""},    // not only the rule is missing
      {"python3 x > ~/out", ""},  // nor here
      {"git status", ""},         // allowed
  };
  for (const OfferCase& c : cases) EXPECT_EQ(Judge(c.line).offer, c.offer) << c.line;
}

TEST_F(CommandRulesTest, ReasonNamesWhatAsks) {
  EXPECT_EQ(Judge("rm x").reason, "`rm x` is not allowed by your rules");
  EXPECT_EQ(Judge("git push --force").reason, "`git push --force` is denied by your rules");
  EXPECT_EQ(Judge("echo $(id)").reason, "the line runs a command substitution");
  EXPECT_EQ(Judge("FOO=1 ls").reason, "it sets `FOO=1` before the command");
  EXPECT_EQ(Judge("ls > /etc/x").reason, "it writes to `/etc/x`, outside the project");
}

TEST(CommandRuleWordsTest, OnlyPlainCommandsAreRules) {
  EXPECT_EQ(RuleWords("go test ./..."), (std::vector<std::string>{"go", "test", "./..."}));
  EXPECT_EQ(RuleWords("'npm' run  lint"), (std::vector<std::string>{"npm", "run", "lint"}));
  EXPECT_TRUE(RuleWords("git status; rm").empty());
  EXPECT_TRUE(RuleWords("ls > x").empty());
  EXPECT_TRUE(RuleWords("echo $X").empty());
  EXPECT_TRUE(RuleWords("").empty());
}

TEST(CommandRulesWithoutRulesTest, EverythingAsksAndAnUnusableRuleAllowsNothing) {
  CommandPlace place{.project = "/nonexistent-project", .home = "/nonexistent-home"};
  EXPECT_EQ(JudgeCommandLine("ls", {}, place).verdict, CommandVerdict::kAsk);
  CommandRules broken{.allow = {"ls; rm", ""}, .deny = {}};
  EXPECT_EQ(JudgeCommandLine("ls", broken, place).verdict, CommandVerdict::kAsk);
  EXPECT_EQ(JudgeCommandLine("rm x", broken, place).verdict, CommandVerdict::kAsk);
}

}  // namespace
}  // namespace mivo
