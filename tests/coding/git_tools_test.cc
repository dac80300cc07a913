/*
 * Exercises staging, committing with a model-written subject, and pushing, mostly against a real
 * git in a temporary directory. A typical test scripts the model's replies, stages files, runs one
 * flow and then compares git's state, the recorded output events and the requests the backend
 * received. Later tests put a recording filesystem in git's place to check exact command lines. In
 * the commit and push flows a refusal by git comes back as text with the error unset, while a
 * failure to get a subject from the model sets the error; the slash command turns both into its
 * own error.
 */
#include "coding/git/git_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "coding/git/git_prompts.h"
#include "core/local_os.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using mivo::testing::Texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A git repository in a temporary directory, driven through the same filesystem as the workflow.
class GitToolsTest : public ::testing::Test {
 protected:
  // Identity and signing go into the repository's own configuration, so commits work on a machine
  // without a git identity and never wait for a signing key. The branch name is fixed because
  // tests expect "main" in git's output.
  void SetUp() override {
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.name", "Test"});
    Git({"config", "user.email", "test@example.com"});
    Git({"config", "commit.gpgsign", "false"});
  }

  // Runs git in the repository; fails the test when git fails.
  std::string Git(const std::vector<std::string>& args) {
    // Uses whatever context the fixture holds at the moment, so after a test cancels that context
    // this helper can no longer be used to inspect the repository.
    RunResult r = RunGitFS(ctx, args);
    EXPECT_FALSE(r.err) << "git " << ::testing::PrintToString(args) << ": " << r.err.Text() << "\n"
                        << r.output;
    return r.output;
  }
  // Avoids the Git helper because rev-parse fails in a repository without commits. With -q it then
  // prints nothing, so an empty result means that nothing has been committed.
  std::string Head() { return RunGitFS(ctx, {"rev-parse", "--verify", "-q", "HEAD"}).output; }
  std::string Subject() { return Git({"log", "-1", "--format=%s"}); }

  // The workflow's factory reads this field when it is called, so a new script can also reach a
  // workflow that was built earlier.
  void Script(std::vector<ScriptedReply> replies) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
  }
  MivoAgentWorkflow& Workflow() {
    // Built on first use. The factory notes each model name it is asked for, and without a script
    // it returns an error, which is how tests play a missing backend.
    if (!wf) {
      wf = std::make_unique<MivoAgentWorkflow>([this](const std::string& model) {
        models.push_back(model);
        if (!backend) {
          return std::expected<std::shared_ptr<ai::Backend>, Error>(
              std::unexpected(Error::New("no backend for you")));
        }
        return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
      });
    }
    return *wf;
  }
  // Writes and stages a file.
  void Stage(const std::string& rel, const std::string& content) {
    dir.Write(rel, content);
    // The separator makes git take the name as a path even when it starts with a dash.
    Git({"add", "--", rel});
  }

  // Must stay declared before ctx: members are initialised in declaration order, and ctx takes its
  // base path from this directory.
  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<ScriptedBackend> backend;
  std::unique_ptr<MivoAgentWorkflow> wf;
  // Empty as long as no backend was requested, which proves that a flow ended before the model
  // step.
  std::vector<std::string> models;
};

// ---- git_add ----

TEST(ValidateGitAddPathsTest, RejectsAnythingButPlainPaths) {
  struct Case {
    const char* name;
    // Separates an argument that is absent, passed as a null pointer, from one that is present as
    // JSON null. Both must give the same message.
    std::optional<nlohmann::json> raw;
    std::string error;
  };
  // Entries are numbered from zero, so the 3 in ["a", 3] is reported as paths[1]. The flag check
  // works on the trimmed entry: "  --cached " is reported as "--cached". Quotes inside an entry
  // are escaped in the message.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "paths is required"},
      {"null", nlohmann::json(nullptr), "paths is required"},
      {"string", nlohmann::json("a.txt"), "paths must be an array of strings"},
      {"object", nlohmann::json::object(), "paths must be an array of strings"},
      {"empty", nlohmann::json::array(), "paths must not be empty"},
      {"number", nlohmann::json::array({"a", 3}), "paths[1] must be a string"},
      {"blank", nlohmann::json::array({"a", " \t"}), "paths[1] is empty"},
      {"flag", nlohmann::json::array({"-A"}),
       "paths[0] \"-A\" looks like a flag; only file or directory paths are allowed"},
      {"padded long flag", nlohmann::json::array({"a", "  --cached "}),
       "paths[1] \"--cached\" looks like a flag; only file or directory paths are allowed"},
      {"escaped", nlohmann::json::array({"-\"x\n"}),
       "paths[0] \"-\\\"x\" looks like a flag; only file or directory paths are allowed"},
  };
  for (const Case& c : cases) {
    auto got = ValidateGitAddPaths(c.raw ? &*c.raw : nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  // "./-x" is the way to name a file that starts with a dash, since its first character is a dot.
  // Surrounding spaces are removed from accepted paths, and "." is an ordinary path.
  nlohmann::json ok = nlohmann::json::array({" a.txt ", "dir/b.txt", "./-x", "."});
  EXPECT_THAT(*ValidateGitAddPaths(&ok), ElementsAre("a.txt", "dir/b.txt", "./-x", "."));
}

TEST_F(GitToolsTest, GitAddStagesExactlyTheGivenPaths) {
  dir.Write("a.txt", "a\n");
  dir.Write("b.txt", "b\n");
  // Present but not requested, so a call that staged the whole directory would show up in
  // StagedPaths.
  dir.Write("c.txt", "not staged\n");
  RecordingOutput out;
  ToolDef def = GitAddToolDef(Workflow());
  ToolResult r = def.Execute(ctx, {{"paths", {"a.txt", " b.txt"}}}, out);

  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "git add: staged 2 path(s):\n  a.txt\n  b.txt");
  EXPECT_THAT(*StagedPaths(ctx), ElementsAre("a.txt", "b.txt"));
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "git add -- a.txt b.txt\n");
  EXPECT_EQ(calls[0].Name, "GIT");
  // A resumed transcript shows the stored call by the same line.
  ASSERT_TRUE(def.Announce);
  // Gets the raw arguments, including the space in " b.txt", and must still give the line of the
  // live call, so it has to clean the paths in the same way.
  OutputEvent announced = def.Announce({{"paths", {"a.txt", " b.txt"}}});
  EXPECT_EQ(announced.Text, calls[0].Text);
  EXPECT_EQ(announced.Name, calls[0].Name);
  auto results = out.Events(KindToolResult);
  ASSERT_EQ(results.size(), 1u);
  // git add prints nothing on success; the event shows a placeholder for the empty output.
  EXPECT_EQ(results[0].Text, "(no output)\n\n");
  EXPECT_EQ(results[0].Name, "GIT");
}

TEST_F(GitToolsTest, GitAddRefusesAFlagAndRunsNothing) {
  dir.Write("a.txt", "a\n");
  RecordingOutput out;
  // The refusal is ordinary result text for the model, with the error unset. The missing tool call
  // event shows that it came before git was started.
  ToolResult r = GitAddToolDef(Workflow()).Execute(ctx, {{"paths", {"-A"}}}, out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text,
            "git_add: paths[0] \"-A\" looks like a flag; only file or directory paths are allowed");
  EXPECT_THAT(*StagedPaths(ctx), ::testing::IsEmpty());
  EXPECT_TRUE(out.Events(KindToolCall).empty());
}

TEST_F(GitToolsTest, GitAddKeepsAPathThatLooksLikeAFlagAfterTheSeparator) {
  // "./--all" is a file; after "--" git must never read it as an option.
  dir.Write("--all", "x\n");
  // If git took "--all" as an option, this file would be staged as well and the list below would
  // have two entries.
  dir.Write("other.txt", "y\n");
  RecordingOutput out;
  ToolResult r = GitAddToolDef(Workflow()).Execute(ctx, {{"paths", {"./--all"}}}, out);
  EXPECT_EQ(r.text, "git add: staged 1 path(s):\n  ./--all");
  EXPECT_THAT(*StagedPaths(ctx), ElementsAre("--all"));
}

TEST_F(GitToolsTest, GitAddFailureReturnsGitsOutputAsText) {
  RecordingOutput out;
  ToolResult r = GitAddToolDef(Workflow()).Execute(ctx, {{"paths", {"missing.txt"}}}, out);
  EXPECT_FALSE(r.err);
  // 128 is git's exit status for a fatal error. Its output reaches the model through the result
  // text and the user through the event.
  EXPECT_THAT(r.text, StartsWith("git add: exit status 128\n"));
  EXPECT_THAT(r.text, HasSubstr("missing.txt"));
  auto results = out.Events(KindToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].Text, HasSubstr("missing.txt"));
}

TEST_F(GitToolsTest, ToolDefinitionsAsTheModelSeesThem) {
  nlohmann::ordered_json add = GitAddToolDef(Workflow());
  EXPECT_EQ(add["function"]["name"], "git_add");
  EXPECT_EQ(add["function"]["description"], kGitAddDesc);
  EXPECT_EQ(add["function"]["parameters"]["required"], nlohmann::json::array({"paths"}));
  EXPECT_EQ(add["function"]["parameters"]["properties"]["paths"]["type"], "array");
  EXPECT_EQ(add["function"]["parameters"]["properties"]["paths"]["description"],
            "Required. Array of explicit file or directory paths to stage. Each entry must be a "
            "non-empty string and must not start with '-' (no flags). Globs are not expanded by "
            "this tool.");
  nlohmann::ordered_json commit = GitCommitToolDef(Workflow());
  EXPECT_EQ(commit["function"]["name"], "git_commit");
  EXPECT_EQ(commit["function"]["description"], kGitCommitDesc);
  // A tool without arguments leaves the key out altogether instead of sending an empty schema.
  EXPECT_FALSE(commit["function"].contains("parameters"));
}

// ---- the commit subject ----

TEST(SanitizeCommitSubjectTest, TakesTheFirstLineWithoutQuotes) {
  const std::string x80(80, 'x');
  // Each "é" takes two bytes in UTF-8, so this is 160 bytes for 80 characters. A cut at 72 bytes
  // would keep just 36 of them; the expected result has all 72.
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "é";
  std::string e72;
  for (int i = 0; i < 72; ++i) e72 += "é";
  // The first line that is not blank is taken, then quotes and blanks are stripped from its ends,
  // and the rest is cut to 72 characters. Quotes within the line stay, and input with nothing else
  // in it gives an empty subject.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n  `feat: add greeting`\n\nThis adds a body.", "feat: add greeting"},
      {"fix: plain", "fix: plain"},
      {"\"'`fix: mixed quotes`'\"", "fix: mixed quotes"},
      {"` spaced inside `", "spaced inside"},
      {"it's \"quoted\" inside", "it's \"quoted\" inside"},
      {"   \n\t\n ", ""},
      {"", ""},
      {"\"\"\"", ""},
      {"``\n", ""},
      {x80, std::string(72, 'x')},
      {e80, e72},  // cut in code points, never inside a character
      {"\r\nchore: windows line\r\n", "chore: windows line"},
  };
  for (const auto& [reply, want] : cases) {
    EXPECT_EQ(SanitizeCommitSubject(reply), want) << ::testing::PrintToString(reply);
  }
}

TEST(FormatCommitConfirmationTest, ListsSubjectAndFiles) {
  EXPECT_EQ(FormatCommitConfirmation("fix: x", {"a.txt", "dir/b.txt"}),
            "Commit with this message?\n\nMessage:\n  fix: x\n\nStaged files:\n  a.txt\n  "
            "dir/b.txt\n\nProceed? [yes (or y)/no]");
  // An empty file list still produces a line under its heading.
  EXPECT_EQ(FormatCommitConfirmation("fix: x", {}),
            "Commit with this message?\n\nMessage:\n  fix: x\n\nStaged files:\n  (none "
            "listed)\n\nProceed? [yes (or y)/no]");
}

TEST_F(GitToolsTest, GenerateCommitSubjectCutsTheDiffInCodePoints) {
  Script({{.content = "`perf: speed up`\nbody"}});
  std::string diff;
  // 60000 characters make 120000 bytes. The limit counts characters, so 50000 remain, followed by
  // the truncation note; a limit in bytes would have kept 25000.
  for (int i = 0; i < 60000; ++i) diff += "é";
  std::string want;
  for (int i = 0; i < 50000; ++i) want += "é";
  RecordingOutput out;
  auto subject = GenerateCommitSubject(ctx, diff, *backend, &out);
  ASSERT_TRUE(subject) << subject.error().Text();
  // The returned subject is cleaned, while the output below receives the reply as the model wrote
  // it, backquotes and body included.
  EXPECT_EQ(*subject, "perf: speed up");

  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& msgs = requests[0].messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(msgs[0].Content, kCommitSubjectPrompt);
  EXPECT_EQ(msgs[1].Role, "user");
  EXPECT_EQ(msgs[1].Content, "Staged diff:\n\n" + want + "\n\n[diff truncated]");
  // The request offers no tools and leaves the thinking setting unset.
  EXPECT_EQ(requests[0].tool_count, 0u);
  EXPECT_FALSE(requests[0].think.has_value());
  // Only the answer is streamed; reasoning and unknown fragments are not shown.
  EXPECT_THAT(Texts(out.Events(KindAssistantOutput)), ElementsAre("`perf: speed up`\nbody"));
  EXPECT_TRUE(out.Events(KindThinking).empty());
}

TEST_F(GitToolsTest, GenerateCommitSubjectKeepsADiffAtTheLimitWhole) {
  Script({{.content = "fix: y"}});
  // Exactly at the limit nothing is cut and no note is added; an off-by-one in the comparison
  // would show here.
  std::string diff(maxCommitDiffRunes, 'd');
  ASSERT_TRUE(GenerateCommitSubject(ctx, diff, *backend, nullptr));
  auto requests = backend->requests();
  EXPECT_EQ(requests[0].messages[1].Content, "Staged diff:\n\n" + diff);
  EXPECT_FALSE(requests[0].streamed);  // no channel, no callback
}

TEST_F(GitToolsTest, GenerateCommitSubjectFailures) {
  // A reply of blanks cleans down to an empty subject, which must become an error and not an empty
  // commit message.
  Script({{.content = " \n\t"}});
  auto empty = GenerateCommitSubject(ctx, "diff", *backend, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "model returned empty commit subject");

  Error boom = Error::New("server down");
  Script({{.err = boom}});
  RecordingOutput out;
  auto failed = GenerateCommitSubject(ctx, "diff", *backend, &out);
  ASSERT_FALSE(failed);
  // Compares with the original error, so the failure has to be passed on in a form that callers
  // can still recognise.
  EXPECT_TRUE(Is(failed.error(), boom));
  EXPECT_THAT(Texts(out.Events(KindError)), ElementsAre("server down"));
}

// ---- the commit flow ----

TEST_F(GitToolsTest, CommitWithAModelSubjectAfterConfirmation) {
  Script({{.content = "\n`feat: add greeting`\n\nThis body must not reach git."}});
  Stage("hello.txt", "hello\n");
  // The answer is accepted after trimming and without regard to case, yet the user input event
  // below keeps it exactly as typed.
  RecordingOutput out({" Y "});
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);

  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Subject(), "feat: add greeting\n");
  // git prints the empty body as a bare newline, so nothing of the model's second paragraph was
  // committed.
  EXPECT_EQ(Git({"log", "-1", "--format=%b"}), "\n");
  EXPECT_THAT(r.text, HasSubstr("feat: add greeting"));
  EXPECT_THAT(r.text, StartsWith("[main (root-commit) "));  // git's own output, trimmed
  EXPECT_THAT(r.text, ::testing::Not(::testing::EndsWith("\n")));
  EXPECT_THAT(models, ElementsAre(kDefaultModel));

  auto questions = out.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Text, FormatCommitConfirmation("feat: add greeting", {"hello.txt"}));
  EXPECT_THAT(Texts(out.Events(KindUserInput)), ElementsAre(" Y "));
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "Generating commit message from staged changes\n");
  EXPECT_EQ(calls[0].Name, "GIT");
  auto streamed = Texts(out.Events(KindAssistantOutput));
  // The first event is the model's reply; the second ends it with an empty line, so that what
  // follows starts apart from it.
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[1], "\n\n");
  auto results = out.Events(KindToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].Text, HasSubstr("feat: add greeting"));
  EXPECT_THAT(results[0].Text, ::testing::EndsWith("\n\n"));
  EXPECT_THAT(*StagedPaths(ctx), ::testing::IsEmpty());
}

// Regression: a resumed session showed a stored git_commit call as its name and raw arguments.
// Its definition announces the very line the live call shows.
TEST_F(GitToolsTest, RegressionResumedCommitCallShowedItsRawArguments) {
  Script({{.content = "feat: add greeting"}});
  Stage("hello.txt", "hello\n");
  // Declining is enough here, since the call line is shown before the question is asked.
  RecordingOutput out({"n"});
  ToolDef def = GitCommitToolDef(Workflow());
  (void)def.Execute(ctx, nlohmann::json::object(), out);
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(def.Announce);
  OutputEvent announced = def.Announce(nlohmann::json::object());
  EXPECT_EQ(announced.Kind, KindToolCall);
  EXPECT_EQ(announced.Text, calls[0].Text);
  EXPECT_EQ(announced.Name, calls[0].Name);
}

// A file ".cursorignore" keeps from the agents must not reach the model through the staged diff;
// the model is told that files were left out, and the commit still holds everything staged.
TEST_F(GitToolsTest, CursorIgnoredStagedFileIsLeftOutOfTheDiffSentToTheModel) {
  Script({{.content = "feat: add greeting"}});
  Stage(".cursorignore", "conf/\n");
  Stage("hello.txt", "hello\n");
  Stage("conf/secret.env", "TOKEN=hunter2\n");
  // No output channel means no question, so the flow runs straight through to the commit.
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, nullptr);
  EXPECT_FALSE(r.err) << r.err.Text();

  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0].messages.at(1).Content;
  // Checked first, because a diff that was empty altogether would also pass the two checks for
  // absent text below.
  EXPECT_THAT(sent, HasSubstr("+hello"));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("secret.env")));
  // One of the three staged files is withheld. The note gives their number, while the check above
  // makes sure that the name is not sent either.
  EXPECT_THAT(sent, HasSubstr("[1 staged file(s) left out of this diff"));
  EXPECT_EQ(Git({"show", "--name-only", "--format="}),
            ".cursorignore\nconf/secret.env\nhello.txt\n");
}

TEST_F(GitToolsTest, CommitQuestionHidPartOfTheSubjectBehindAConcealSequence) {
  // Code 8 tells a terminal to conceal the text after it, so the user would approve a subject
  // without seeing its end. The question must show the escape character as the visible characters
  // \x1b.
  Script({{.content = "fix: typo\x1b[8m; and a hook\x1b[0m"}});
  Stage("f.txt", "v\n");
  RecordingOutput out({"n"});
  CommitStagedInteractive(Workflow(), ctx, &out);
  auto questions = out.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_THAT(questions[0].Text, HasSubstr("  fix: typo\\x1b[8m; and a hook\\x1b[0m\n"));
}

TEST_F(GitToolsTest, DeclinedConfirmationCommitsNothing) {
  // The whole answer has to be a yes: "yes please" and "ok" decline, and so does an empty answer.
  for (const std::string answer : {"no", "", "ok", "yes please"}) {
    Script({{.content = "fix: nope"}});
    // The rounds share one repository, so a wrong commit in one of them would show in the Head
    // check at once.
    Stage("f.txt", "v" + answer + "\n");
    RecordingOutput out({answer});
    GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);
    EXPECT_EQ(r.text, "Commit cancelled.") << answer;
    EXPECT_FALSE(r.err);
    EXPECT_EQ(Head(), "") << "nothing may be committed for answer " << answer;
    // Declining leaves the index untouched, so the user can simply commit again.
    EXPECT_THAT(*StagedPaths(ctx), ElementsAre("f.txt"));
  }
}

TEST_F(GitToolsTest, CancellationWhileAskingCommitsNothing) {
  CancelCtx cancel = CancelCtx().WithCancel();
  // Replaces the fixture's context before Stage and the flow use it, so that cancelling from the
  // callback below reaches the running commit.
  ctx = NewContext(cancel, dir.path());
  Script({{.content = "fix: never"}});
  Stage("f.txt", "x\n");
  RecordingOutput out;  // cancels the request the moment the confirmation question arrives
  out.LeaveQuestionsUnanswered([&](const OutputEvent&) { cancel.Cancel(); });
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);
  // Cancelling gives the same reply as answering no, although no answer was ever recorded.
  EXPECT_EQ(r.text, "Commit cancelled.");
  EXPECT_TRUE(out.Events(KindUserInput).empty());
  // Needs a fresh context: on the cancelled one git might not run, and its empty output would then
  // prove nothing about the commit.
  EXPECT_EQ(
      RunGitFS(NewContext(CancelCtx(), dir.path()), {"rev-parse", "-q", "--verify", "HEAD"}).output,
      "");
}

TEST_F(GitToolsTest, NothingStagedNeverAsksTheModel) {
  Stage("f.txt", "x\n");
  Git({"commit", "-q", "-m", "first"});
  // Only the working copy differs from the last commit. The flow looks at the index, finds no diff
  // there and ends before it requests a backend.
  dir.Write("f.txt", "changed but not staged\n");
  RecordingOutput out;
  ToolResult r = GitCommitToolDef(Workflow()).Execute(ctx, nlohmann::json::object(), out);
  EXPECT_EQ(r.text, "Nothing staged to commit.");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(models.empty());
}

// With a null output there is nobody to ask, so the commit goes ahead on the model's subject
// alone.
TEST_F(GitToolsTest, WithoutAChannelTheCommitNeedsNoConfirmation) {
  Script({{.content = "chore: quiet"}});
  Stage("f.txt", "x\n");
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Subject(), "chore: quiet\n");
}

TEST_F(GitToolsTest, ASubjectThatLooksLikeAFlagIsOnlyAMessage) {
  // Taken as an option, this would ask git to amend a commit that does not exist yet. As the value
  // of -m it is plain text, and the count below finds one ordinary commit.
  Script({{.content = "--amend"}});
  Stage("f.txt", "x\n");
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Subject(), "--amend\n");
  EXPECT_EQ(Git({"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(GitToolsTest, ASubjectOfOnlyQuotesIsAnError) {
  Script({{.content = "\"\"\"\n"}});
  Stage("f.txt", "x\n");
  RecordingOutput out;  // a question would fail the test
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);
  // The text names the step that failed, while the error below carries just the cause.
  EXPECT_EQ(r.text, "Commit message: model returned empty commit subject");
  EXPECT_EQ(r.err.Text(), "model returned empty commit subject");
  EXPECT_TRUE(out.Events(KindQuestion).empty());
  EXPECT_EQ(Head(), "");
}

TEST_F(GitToolsTest, NoBackendIsAnErrorBeforeAnyEvent) {
  // Something must be staged, or the flow would end with "Nothing staged to commit." before it
  // looked for a backend. No script is set, so the factory fails.
  Stage("f.txt", "x\n");
  RecordingOutput out;
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);
  EXPECT_EQ(r.text, "Commit message: no backend for you");
  EXPECT_EQ(r.err.Text(), "no backend for you");
  EXPECT_TRUE(out.Events(KindToolCall).empty());
}

TEST_F(GitToolsTest, CommitOnADetachedHead) {
  Stage("f.txt", "1\n");
  Git({"commit", "-q", "-m", "first"});
  Git({"checkout", "-q", "--detach"});
  Script({{.content = "fix: detached"}});
  Stage("f.txt", "2\n");
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Subject(), "fix: detached\n");
  // The new commit moved HEAD alone: main still points at the first commit, which is now the
  // parent of HEAD.
  EXPECT_EQ(Git({"rev-parse", "main"}), Git({"rev-parse", "HEAD~1"}));
}

TEST_F(GitToolsTest, ConflictedRepositoryReportsGitsRefusal) {
  Stage("f.txt", "base\n");
  Git({"commit", "-q", "-m", "base"});
  Git({"checkout", "-q", "-b", "side"});
  // Both branches change the same line from a common base, so git cannot merge them by itself.
  Stage("f.txt", "side\n");
  Git({"commit", "-q", "-m", "side"});
  Git({"checkout", "-q", "main"});
  Stage("f.txt", "main\n");
  Git({"commit", "-q", "-m", "main"});
  // Calls git directly because the Git helper would report the expected failure as a test failure.
  RunResult merge = RunGitFS(ctx, {"merge", "side"});
  ASSERT_TRUE(merge.err) << "the merge must conflict";
  std::string head = Head();

  Script({{.content = "fix: resolve"}});
  // The flow passes the diff, the model and the question; git refuses only at the commit itself,
  // and HEAD must not have moved.
  RecordingOutput out({"y"});
  GitOutcome r = CommitStagedInteractive(Workflow(), ctx, &out);
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.text, StartsWith("git commit: exit status "));
  EXPECT_TRUE(r.git_failed);
  EXPECT_THAT(r.text, HasSubstr("unmerged"));
  EXPECT_EQ(Head(), head);
}

TEST_F(GitToolsTest, OutsideARepositoryTheDiffFailureIsText) {
  mivo::testing::TempDir plain;
  auto outside = NewContext(CancelCtx(), plain.path());
  Script({});  // a model call would fail the test
  GitOutcome r = CommitStagedInteractive(Workflow(), outside, nullptr);
  EXPECT_FALSE(r.err);
  // Reading the staged diff is the flow's first step, so the failure carries that command's name,
  // and no backend is requested.
  EXPECT_THAT(r.text, StartsWith("git diff --cached: exit status "));
  EXPECT_TRUE(r.git_failed);
  EXPECT_TRUE(models.empty());
}

// ---- push ----

TEST_F(GitToolsTest, PushToALocalBareRepository) {
  mivo::testing::TempDir remote;
  auto remote_ctx = NewContext(CancelCtx(), remote.path());
  // A bare repository has no checked-out branch. By default git refuses a push into the branch
  // that an ordinary repository has checked out.
  ASSERT_FALSE(RunGitFS(remote_ctx, {"init", "-q", "--bare", "-b", "main"}).err);
  Stage("f.txt", "1\n");
  Git({"commit", "-q", "-m", "first"});
  Git({"remote", "add", "origin", remote.path()});
  // The -u records the upstream branch, which the plain "git push" under test needs to know where
  // to send the second commit.
  Git({"push", "-q", "-u", "origin", "main"});

  Stage("f.txt", "2\n");
  Git({"commit", "-q", "-m", "second"});
  RecordingOutput out;
  GitOutcome r = RunSlashPush(Workflow(), ctx, &out);
  EXPECT_FALSE(r.err);
  // git writes this line to its error stream, so the captured output has to include that stream as
  // well.
  EXPECT_THAT(r.text, HasSubstr("main -> main"));
  EXPECT_FALSE(r.git_failed);
  // Equal ids on both sides show that the commit arrived, whatever the text says.
  EXPECT_EQ(RunGitFS(remote_ctx, {"rev-parse", "main"}).output, Git({"rev-parse", "HEAD"}));
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "git push\n");
  EXPECT_EQ(calls[0].Name, "GIT");
  auto results = out.Events(KindToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].Text, HasSubstr("main -> main"));
}

TEST_F(GitToolsTest, PushFailureIsTextNotError) {
  Stage("f.txt", "1\n");
  Git({"commit", "-q", "-m", "first"});
  // Without a current branch a plain push has nothing to send and git stops with a fatal error.
  Git({"checkout", "-q", "--detach"});
  GitOutcome r = RunSlashPush(Workflow(), ctx, nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.text, StartsWith("git push: exit status 128\n"));
  EXPECT_TRUE(r.git_failed);
}

// Records git's command lines and answers with a scripted output, standing in for a remote host.
class ScriptedRunFS : public LocalOS {
 public:
  // Adds the program and its arguments to one flat list, so several runs follow each other without
  // a divider. Tests clear the list or look at its end to pick out one command.
  RunResult Run(const CancelCtx&, const std::string& name,
                const std::vector<std::string>& args) override {
    calls.push_back(name);
    calls.insert(calls.end(), args.begin(), args.end());
    return reply;
  }
  std::vector<std::string> calls;
  // Left at its default, this is a successful run without output.
  RunResult reply;
};

TEST(RunGitFSTest, GoesThroughTheContextsFilesystem) {
  auto fs = std::make_shared<ScriptedRunFS>();
  auto ctx = NewContext(CancelCtx(), "/remote/project");
  ctx->SetFS(fs);
  MivoAgentWorkflow wf;
  GitOutcome r = RunSlashPush(wf, ctx, nullptr);
  // A successful push that prints nothing still gets a reply of its own.
  EXPECT_EQ(r.text, "Push completed.");
  // The project directory travels as an argument of git, so the command line is complete on
  // whatever host runs it.
  EXPECT_THAT(fs->calls, ElementsAre("git", "-C", "/remote/project", "push"));

  fs->calls.clear();
  // A base path of blanks counts as none, and the -C pair is dropped instead of passing git an
  // empty directory.
  ctx->SetBasePath(" \t");
  RunGitFS(ctx, {"status"});
  EXPECT_THAT(fs->calls, ElementsAre("git", "status"));

  fs->reply = {"fatal: remote said no\n", Error::New("exit status 1")};
  ctx->SetBasePath("/p");
  r = RunSlashPush(wf, ctx, nullptr);
  // The text is built from the command, the error text and then git's output on the next line. The
  // error stays unset, as with a real git.
  EXPECT_EQ(r.text, "git push: exit status 1\nfatal: remote said no\n");
  EXPECT_FALSE(r.err);
}

TEST(RunGitFSTest, StagedPathsFailureNamesTheCommand) {
  auto fs = std::make_shared<ScriptedRunFS>();
  auto ctx = NewContext(CancelCtx(), "/p");
  ctx->SetFS(fs);
  // Each line is trimmed and empty ones are dropped, so these three lines give two paths.
  fs->reply = {" a.txt \n\n b.txt\n", {}};
  EXPECT_THAT(*StagedPaths(ctx), ElementsAre("a.txt", "b.txt"));
  fs->reply = {"fatal: bad\n", Error::New("exit status 128")};
  auto paths = StagedPaths(ctx);
  ASSERT_FALSE(paths);
  // Unlike the flows, StagedPaths returns a real error, and it puts both the exit status and git's
  // output into it.
  EXPECT_EQ(paths.error().Text(), "git diff --cached --name-only: exit status 128\nfatal: bad\n");
}

TEST(RunGitFSTest, CommitReportsEmptyGitOutputWithTheSubject) {
  // A host whose git prints nothing on commit: the summary names the subject instead.
  class QuietCommitFS : public ScriptedRunFS {
   public:
    RunResult Run(const CancelCtx& c, const std::string& name,
                  const std::vector<std::string>& args) override {
      // Called just to record the command; its reply is discarded.
      ScriptedRunFS::Run(c, name, args);
      // The arguments begin with "-C" and "/p", so index 2 holds git's subcommand. Four arguments
      // are the staged diff itself, and a longer diff command is the list of file names.
      if (args.size() > 3 && args[2] == "diff" && args.size() == 4) return {"+x\n", {}};
      if (args.size() > 3 && args[2] == "diff") return {"x.txt\n", {}};
      return {"", {}};
    }
  };
  auto fs = std::make_shared<QuietCommitFS>();
  auto ctx = NewContext(CancelCtx(), "/p");
  ctx->SetFS(fs);
  auto backend =
      std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.content = "fix: q"}});
  MivoAgentWorkflow wf([&](const std::string&) {
    return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
  });
  GitOutcome r = CommitStagedInteractive(wf, ctx, nullptr);
  EXPECT_EQ(r.text, "Committed: fix: q");
  // The diff commands were recorded earlier in the same list, so only the last six entries are
  // compared. They also show that the subject is passed as the value of -m.
  EXPECT_THAT(std::vector<std::string>(fs->calls.end() - 6, fs->calls.end()),
              ElementsAre("git", "-C", "/p", "commit", "-m", "fix: q"));
}

}  // namespace
}  // namespace mivo::coding

namespace mivo::coding {
namespace {

// /commit shows how it ended: a failure as the command's error, with the step it failed in, and
// any other outcome as a reply the user reads.
TEST_F(GitToolsTest, SlashCommitShowsEveryOutcome) {
  // The cases share one repository and their order matters: "nothing staged" has to come first,
  // because the later ones leave f.txt in the index.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> answers;
    const char* error;  // the error's beginning; null when the command succeeds
    const char* shown;  // the reply shown as an entry; null for none
  } cases[] = {
      {"nothing staged", [] {}, {}, nullptr, "Nothing staged to commit.\n\n"},
      {"declined",
       [this] {
         Stage("f.txt", "1\n");
         Script({{.content = "add f"}});
       },
       {"n"},
       nullptr,
       "Commit cancelled.\n\n"},
      {"a pre-commit hook refuses",
       [this] {
         // The message goes to the error stream, and it must still be part of the error the user
         // sees.
         dir.Write(".git/hooks/pre-commit", "#!/bin/sh\necho 'lint failed' >&2\nexit 1\n");
         // git ignores a hook that is not executable, and the commit would then succeed.
         chmod((dir.path() + "/.git/hooks/pre-commit").c_str(), 0755);
         Stage("f.txt", "1\n");
         Script({{.content = "add f"}});
       },
       {"y"},
       "git commit: exit status 1\n",
       nullptr},
      {"no model", [this] { Stage("f.txt", "1\n"); }, {}, "Commit message: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case left. Workflow() builds a new workflow after setup has run, so
    // the case without a script really meets a missing backend.
    backend.reset();
    wf.reset();
    c.setup();
    RecordingOutput out(c.answers);
    auto reply = Workflow().Command(ctx, "/commit", out);
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_THAT(reply.error().Text(), StartsWith(c.error));
      if (std::string(c.name) == "a pre-commit hook refuses") {
        EXPECT_THAT(reply.error().Text(), HasSubstr("lint failed"));  // git's output is shown
      }
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    }
    std::vector<std::string> shown = Texts(out.Events(KindAssistantOutput));
    if (c.shown) {
      EXPECT_THAT(shown, ::testing::Contains(c.shown));
    } else {
      // A failure is reported through the command's error alone. The streamed subject "add f" may
      // appear among these entries, but no reply about the commit.
      EXPECT_THAT(shown, ::testing::Each(::testing::Not(HasSubstr("Commit"))));
    }
    // Done within the loop because the next round drops this backend; the cases without a script
    // have none.
    if (backend) backend->Verify();
    // Keeps the hook to its own case. For the others the file does not exist, and the result of
    // the removal is ignored.
    std::remove((dir.path() + "/.git/hooks/pre-commit").c_str());
  }
  EXPECT_EQ(Head(), "");  // nothing was committed
}

// The flow itself returns this failure as text with the error unset; the command has to turn it
// into an error, so that it is not shown as a normal reply.
TEST_F(GitToolsTest, SlashCommitOutsideARepositoryIsAnError) {
  mivo::testing::TempDir plain;
  RecordingOutput out;
  auto reply = Workflow().Command(NewContext(CancelCtx(), plain.path()), "/commit", out);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Text(), StartsWith("git diff --cached: exit status "));
}

}  // namespace
}  // namespace mivo::coding
