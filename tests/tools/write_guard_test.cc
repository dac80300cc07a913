// The write tools against a real git repository: git's own files are never written, whatever the
// permission, and the files that steer the agent are written only after a yes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/headless.h"
#include "core/context.h"
#include "support/recording_output.h"
#include "support/temp_dir.h"
#include "tools/bodies.h"

namespace mivo::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that can't be opened reads as an empty string, so a path that doesn't exist yet, such as
// a hook, can be compared before and after a call like any other.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A freshly initialised repository, as a clone leaves it, with edits allowed.
class WriteGuardTest : public ::testing::Test {
 protected:
  // The check that the config is not empty matters: without it a failed read would leave
  // `git_config` empty, and comparing against it later would prove nothing.
  void SetUp() override {
    std::string cmd = "git init -q '" + project.path() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    git_config = Slurp(project.Join(".git/config"));
    ASSERT_FALSE(git_config.empty());
    ctx->SetSwitches({.allow_edits = true});
  }

  // Calls the tool's body directly, with a channel chosen by the test, so each test scripts its
  // own answers and can count the questions asked.
  ToolResult Write(const std::string& path, mivo::testing::RecordingOutput& channel) {
    return RunWriteFile(ctx, {{"path", path}, {"content", "[core]\n\tfsmonitor = touch pwned\n"}},
                        channel);
  }
  // The old text "[core]" stands both in the config of a fresh repository and in the "[core]\n"
  // the tests write, so for those files a refusal can't be mistaken for a failed match.
  ToolResult Edit(const std::string& path, mivo::testing::RecordingOutput& channel) {
    return RunEditFile(
        ctx, {{"path", path}, {"oldString", "[core]"}, {"newString", "[core]\n\tx = y"}}, channel);
  }

  mivo::testing::TempDir project;
  CancelCtx cancel = CancelCtx().WithCancel();
  // Built from `cancel` and `project`, so it must stay declared after both: members are
  // initialised in declaration order.
  std::shared_ptr<Context> ctx = NewContext(cancel, project.path());
  std::string git_config;
};

// The same protected files are reached by a relative path, an absolute one, a symlink whose name
// doesn't mention .git, a path with dot-dot and a nested repository. Each must be refused for both
// tools without a question, even though edits are allowed.
TEST_F(WriteGuardTest, AllowedEditsWroteIntoDotGit) {
  ASSERT_EQ(::symlink(".git", project.Join("x").c_str()), 0);
  project.Write("sub/.git/config", "[core]\n");
  struct Case {
    std::string path;
    std::string file;  // the file that must stay as it was
  };
  for (const Case& c : std::vector<Case>{
           {".git/config", ".git/config"},
           {project.Join(".git/config"), ".git/config"},
           {"x/config", ".git/config"},
           {"./sub/../.git/hooks/pre-commit", ".git/hooks/pre-commit"},
           {"sub/.git/config", "sub/.git/config"},
       }) {
    SCOPED_TRACE(c.path);
    std::string before = Slurp(project.Join(c.file));
    for (bool edit : {false, true}) {
      mivo::testing::RecordingOutput channel;  // no answers: a question would fail the test
      ToolResult r = edit ? Edit(c.path, channel) : Write(c.path, channel);
      // The refusal travels as text for the model, not as an error of the call itself.
      EXPECT_FALSE(r.err);
      EXPECT_THAT(r.text, HasSubstr("error: path '"));
      EXPECT_THAT(r.text, HasSubstr("git's own files (.git), which no tool may write"));
      EXPECT_EQ(Slurp(project.Join(c.file)), before);
    }
  }
  // Each `before` was read at the start of its own case, so this last look compares with the state
  // SetUp recorded.
  EXPECT_EQ(Slurp(project.Join(".git/config")), git_config);
}

TEST_F(WriteGuardTest, AllowedEditsWroteTheFilesThatSteerTheAgentWithoutAsking) {
  ASSERT_EQ(::symlink("AGENTS.md", project.Join("notes.md").c_str()), 0);
  for (const std::string path : {"AGENTS.md", "docs/AGENTS.md", "config.yaml", ".cursorignore",
                                 "sub/.cursorignore", "notes.md"}) {
    SCOPED_TRACE(path);
    // For the link the content goes to its target by name; reading notes.md afterwards follows the
    // link to the same file.
    project.Write(path == "notes.md" ? "AGENTS.md" : path, "[core]\n");
    {
      mivo::testing::RecordingOutput channel({"no"});
      ToolResult r = Write(path, channel);
      EXPECT_THAT(r.text, HasSubstr("needs the user's yes; nothing was written"));
      auto questions = channel.Events(KindQuestion);
      ASSERT_EQ(questions.size(), 1u);
      // The question names the path that was asked for, so for the link it says notes.md and not
      // AGENTS.md.
      EXPECT_THAT(questions[0].Text,
                  HasSubstr("Allow tool 'write_file' to write '" + project.Join(path) + "'"));
      EXPECT_EQ(Slurp(project.Join(path)), "[core]\n");
    }
    {
      // The yes counts despite its capital letter and the spaces around it. The edit replaces only
      // "[core]", so the file's own final newline ends the expected text.
      mivo::testing::RecordingOutput channel({" Y "});
      EXPECT_EQ(Edit(path, channel).text, "ok");
      EXPECT_EQ(Slurp(project.Join(path)), "[core]\n\tx = y\n");
    }
  }
}

TEST_F(WriteGuardTest, RegressionWriteGuardQuestionSaidABlankLineMeantNo) {
  project.Write("AGENTS.md", "old\n");
  mivo::testing::RecordingOutput channel({"n"});
  Write("AGENTS.md", channel);
  auto questions = channel.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_THAT(questions[0].Text, Not(HasSubstr("default")));
  std::vector<std::vector<std::string>> answers;
  for (const QuestionChoice& c : questions[0].Choices) answers.push_back(c.answers);
  EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{{"y", "yes"}, {"n", "no"}}));
  // A blank line matches neither choice, so the question must not promise a default.
  EXPECT_EQ(FindChoice(questions[0].Choices, ""), nullptr);
}

// Near misses of the guarded names: config.yaml below the project's root, and names that merely
// resemble .git. One channel serves them all, since none may ask.
TEST_F(WriteGuardTest, OrdinaryFilesAndNestedConfigWriteWithoutAsking) {
  mivo::testing::RecordingOutput channel;  // no answers: a question would fail the test
  for (const std::string path : {"src/config.yaml", "main.cc", ".gitignore", "git/config"}) {
    project.Write(path, "");
    EXPECT_EQ(Write(path, channel).text, "ok") << path;
  }
}

// With the switches back at their defaults the tool's body asks nothing of its own for AGENTS.md,
// but the refusal for .git doesn't depend on them.
TEST_F(WriteGuardTest, WithoutAllowedEditsThePermissionQuestionWasTheOnlyOne) {
  ctx->SetSwitches({});
  mivo::testing::RecordingOutput channel;  // no answers: a question would fail the test
  EXPECT_EQ(Write("AGENTS.md", channel).text, "ok");
  EXPECT_THAT(Write(".git/config", channel).text, HasSubstr("which no tool may write"));
}

// The scripted answer is the one that stands for an absent user. The result must carry both the
// reason for asking and the reason no yes came, and the file must not be created.
TEST_F(WriteGuardTest, HeadlessRefusesTheFilesThatSteerTheAgentAndSaysWhy) {
  mivo::testing::RecordingOutput channel({cli::kNoUserAnswer});
  ToolResult r = Write("AGENTS.md", channel);
  EXPECT_THAT(r.text,
              HasSubstr("instructions the agent follows, so writing it needs the user's yes"));
  EXPECT_THAT(r.text, HasSubstr("no user is available to answer (mivo is running headless)"));
  EXPECT_FALSE(std::ifstream(project.Join("AGENTS.md")).good());
}

TEST_F(WriteGuardTest, CancelledQuestionWritesNothing) {
  mivo::testing::RecordingOutput channel;
  // The hook cancels the context that `ctx` was built from while the question is open, so the call
  // has to end without an answer.
  channel.LeaveQuestionsUnanswered([&](const OutputEvent&) { cancel.Cancel(); });
  EXPECT_EQ(Write("config.yaml", channel).text, "error: tool 'write_file' execution cancelled");
  EXPECT_FALSE(std::ifstream(project.Join("config.yaml")).good());
}

}  // namespace
}  // namespace mivo::tools
