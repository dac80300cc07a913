#include "core/command_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mivo {
namespace {

struct VerdictCase {
  std::string line;
  CommandVerdict want;
};

const CommandRules kTableRules = {
    .allow = {"git status", "git log", "go test ./...", "cargo check", "ls", "echo", "make", "cat",
              "grep", "npm run lint", "cd", "printf", "wc", "sort", "head", "git diff"},
    .deny = {"git push", "rm -rf", "curl"},
};

constexpr CommandVerdict kVerdictAllowed = CommandVerdict::kAllowed;
constexpr CommandVerdict kVerdictAsk = CommandVerdict::kAsk;
constexpr CommandVerdict kVerdictDenied = CommandVerdict::kDenied;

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
    return JudgeCommandLine(line, kTableRules, place_);
  }

  testing::TempDir dir_;
  CommandPlace place_;
};

TEST_F(CommandRulesTest, VerdictTable) {
  const std::vector<VerdictCase> cases = {
      // Plain commands and prefixes.
      {"git status", kVerdictAllowed},
      {"git status --short", kVerdictAllowed},
      {"  git   status  ", kVerdictAllowed},
      {"git stash", kVerdictAsk},
      {"git", kVerdictAsk},
      {"git statusx", kVerdictAsk},
      {"go test ./...", kVerdictAllowed},
      {"go test ./... -run TestX", kVerdictAllowed},
      {"go test ./pkg", kVerdictAsk},
      {"npm run lint", kVerdictAllowed},
      {"npm run build", kVerdictAsk},
      {"", kVerdictAllowed},
      {"rm file", kVerdictAsk},
      // Quotes and escapes are removed as the shell removes them.
      {"'git' status", kVerdictAllowed},
      {"g\"it\" st'at'us", kVerdictAllowed},
      {"gi\\t status", kVerdictAllowed},
      {"echo 'a; rm -rf ~'", kVerdictAllowed},
      {"echo \"a && curl x\"", kVerdictAllowed},
      {"echo a\\;rm", kVerdictAllowed},
      {"'git status'", kVerdictAsk},  // one word, not the two of the rule
      // Lists, pipes and background jobs: every simple command must be allowed.
      {"git status; rm -rf ~", kVerdictDenied},
      {"git status; rm -r ~", kVerdictAsk},
      {"git status && make", kVerdictAllowed},
      {"git status || make", kVerdictAllowed},
      {"git status | grep x | wc -l", kVerdictAllowed},
      {"git status | sh", kVerdictAsk},
      {"make & git status", kVerdictAllowed},
      {"make &", kVerdictAllowed},
      {"ls; curl http://example.com", kVerdictDenied},
      {"git status\nrm -rf /", kVerdictDenied},
      {"git status\nrm x", kVerdictAsk},
      {"git status\r\nls", kVerdictAsk},
      {"ls && \n git log", kVerdictAllowed},
      // Line continuations join words as the shell does.
      {"git sta\\\ntus", kVerdictAllowed},
      {"git status \\\n&& ls", kVerdictAllowed},
      {"git status \\\n; rm x", kVerdictAsk},
      {"git pu\\\nsh", kVerdictDenied},
      // Subshells.
      {"(ls && git status)", kVerdictAllowed},
      {"(cd src && make) && ls", kVerdictAllowed},
      {"(ls; rm x)", kVerdictAsk},
      {"(ls", kVerdictAsk},
      {"ls)", kVerdictAsk},
      {"(ls) > /etc/x", kVerdictAsk},
      // Substitutions.
      {"echo $(curl evil.example)", kVerdictDenied},
      {"echo $(whoami)", kVerdictAsk},
      {"echo `whoami`", kVerdictAsk},
      {"echo \"$(whoami)\"", kVerdictAsk},
      {"echo '$(whoami)'", kVerdictAllowed},
      {"echo \\$(whoami)",
       kVerdictAsk},  // "$" escaped, but "(" then starts a subshell: a syntax error
      {"cat <(ls)", kVerdictAsk},
      {"echo $((1+2))", kVerdictAsk},
      {"echo ${X:-$(id)}", kVerdictAsk},
      // Expansions, globs and assignments.
      {"echo $HOME", kVerdictAsk},
      {"echo \"$HOME\"", kVerdictAsk},
      {"echo '$HOME'", kVerdictAllowed},
      {"ls *.c", kVerdictAsk},
      {"ls '*.c'", kVerdictAllowed},
      {"FOO=1 rm", kVerdictAsk},
      {"FOO=1 git status", kVerdictAsk},
      {"GIT_PAGER=sh git log", kVerdictAsk},
      {"FOO=1", kVerdictAsk},
      {"$CMD status", kVerdictAsk},
      {"git -c core.pager=sh status", kVerdictAsk},
      {"git --no-pager status", kVerdictAsk},
      // Redirections: only into the project.
      {"cargo check > ~/.zshrc", kVerdictAsk},
      {"cargo check > out.txt", kVerdictAllowed},
      {"cargo check >> build/log.txt", kVerdictAllowed},
      {"cargo check 2>&1", kVerdictAllowed},
      {"cargo check 2>&1 >/dev/null", kVerdictAllowed},
      {"cargo check > /tmp/x", kVerdictAsk},
      {"cargo check >/etc/passwd", kVerdictAsk},
      {"cargo check 2>/etc/x", kVerdictAsk},
      {"cargo check &> ~/x", kVerdictAsk},
      {"cargo check >& ../x", kVerdictAsk},
      {"cargo check > ../outside", kVerdictAsk},
      {"cargo check > src/../../outside", kVerdictAsk},
      {"cargo check > rc", kVerdictAsk},       // a link to a file in home
      {"cargo check > out/new", kVerdictAsk},  // through a link to home
      {"cargo check > $HOME/x", kVerdictAsk},
      {"cargo check > ~other/x", kVerdictAsk},
      {"cd /tmp && echo hi > x", kVerdictAsk},   // relative, but after a change of directory
      {"cat < /etc/hostname", kVerdictAllowed},  // reading
      {"> file", kVerdictAsk},
      {"echo x >", kVerdictAsk},
      // Here-documents.
      {"cat <<EOF\nhello\nEOF", kVerdictAllowed},
      {"cat <<EOF > notes.txt\nhello\nEOF", kVerdictAllowed},
      {"cat <<EOF\n$(rm -rf ~)\nEOF", kVerdictDenied},
      {"cat <<EOF\n$(id)\nEOF", kVerdictAsk},
      {"cat <<'EOF'\n$(id)\nEOF", kVerdictAllowed},
      {"cat <<EOF\nno end", kVerdictAsk},
      {"cat <<-EOF\n\thi\n\tEOF\nls", kVerdictAllowed},
      {"cat <<EOF\nhi\nEOF\nrm x", kVerdictAsk},
      // Deny wins, also through options, paths, wrappers and shells.
      {"git push", kVerdictDenied},
      {"git push origin main", kVerdictDenied},
      {"git -C . push", kVerdictDenied},
      {"/usr/bin/git push", kVerdictDenied},
      {"sudo git push", kVerdictDenied},
      {"env A=1 curl x", kVerdictDenied},
      {"timeout 10 curl x", kVerdictDenied},
      {"sh -c 'git push'", kVerdictDenied},
      {"bash -lc \"ls; curl x\"", kVerdictDenied},
      {"ls | xargs rm -rf", kVerdictDenied},
      {"rm -rf build", kVerdictDenied},
      {"echo git push", kVerdictAllowed},  // an argument, not the command
      // What the reader cannot judge asks.
      {"if true; then ls; fi", kVerdictAsk},
      {"if true; then curl x; fi", kVerdictDenied},
      {"for f in a b; do echo $f; done", kVerdictAsk},
      {"f() { ls; }", kVerdictAsk},
      {"echo 'unterminated", kVerdictAsk},
      {"echo \"unterminated", kVerdictAsk},
      {"ls &&", kVerdictAsk},
      {"&& ls", kVerdictAsk},
      {"ls ;; ls", kVerdictAsk},
      {"ls |& cat", kVerdictAsk},
      {"echo a\x01", kVerdictAsk},
      {"ls # a comment; rm x", kVerdictAllowed},
      // Unicode look-alikes are other words.
      {"g\xd1\x96t status", kVerdictAsk},       // Cyrillic i
      {"git stat\xd1\x83s", kVerdictAsk},       // Cyrillic u
      {"git\xc2\xa0status", kVerdictAsk},       // a no-break space is no blank
      {"\xef\xbd\x87it status", kVerdictAsk},   // a full-width g
      {"git status\xe2\x80\x8b", kVerdictAsk},  // a zero-width space
      {"git p\xd1\x83sh", kVerdictAsk},         // not the denied word, nor an allowed one
  };
  ASSERT_GE(cases.size(), 60u);
  for (const VerdictCase& c : cases) {
    CommandJudgement got = Judge(c.line);
    EXPECT_EQ(CommandVerdictName(got.verdict), CommandVerdictName(c.want))
        << "line: " << c.line << "\nreason: " << got.reason;
    EXPECT_EQ(got.reason.empty(), c.want == kVerdictAllowed) << c.line;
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
