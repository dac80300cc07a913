/*
 * Tests the tools that run shell commands, ask the user a question and run the linter and test
 * commands of a project's configuration. A call yields text for the model in its result and events
 * for the user in a recording output, and the tests compare both sides. A command that fails is an
 * ordinary result whose text starts with "error: "; err is kept for calls refused outright. Two
 * tests run a tool on a second thread, wait until it is surely under way and only then cancel it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <string>

#include "core/output_budget.h"
#include "support/huge_output.h"
#include "support/project_settings.h"
#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class RunCommandTest : public ToolTest {};

TEST_F(RunCommandTest, ReturnsTheOutputAndShowsIt) {
  ToolResult r = Call(RunCommand, {{"command", "echo hi"}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "hi\n");
  auto call = out.Events(KindToolCall);
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0].Text, "Executing echo hi");
  EXPECT_EQ(call[0].Name, "BASH");
  auto result = out.Events(KindToolResult);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].Text, "hi\n");
  EXPECT_EQ(result[0].Name, "");
}

// Regression: a failing command's output was never shown to the user.
TEST_F(RunCommandTest, FailedCommandShowsItsOutputAndStatus) {
  ToolResult r = Call(RunCommand, {{"command", "echo broken; exit 3"}});
  EXPECT_TRUE(r.text.starts_with("error: ")) << r.text;
  auto result = out.Events(KindToolResult);
  ASSERT_EQ(result.size(), 1u);
  // The user sees the raw output followed by the status, without the "error: " heading that the
  // result's text carries.
  EXPECT_EQ(result[0].Text, "broken\nexit status 3");
}

// The output pipe can close a moment before the shell has exited; that must not read as a kill.
TEST_F(RunCommandTest, CleanExitsAreNeverReportedAsKilled) {
  // A race shows only now and then, so a single run would prove little. ASSERT stops at the first
  // wrong result and names the run.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Call(RunCommand, {{"command", "echo hi"}}).text, "hi\n") << "run " << i;
  }
}

TEST_F(RunCommandTest, OutcomesOfCommands) {
  // Standard output and standard error are joined in the order written. An empty command is valid
  // and gives empty text, and \377, the byte 0xff, passes through unchanged although it is not
  // UTF-8.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"exit 1", "error: exit status 1\noutput:\n"},
      {"echo out; echo err >&2; exit 3", "error: exit status 3\noutput:\nout\nerr\n"},
      {"", ""},
      {"printf 'x\\377y'", "x\xffy"},
      {"git --version >/dev/null && echo fine", "fine\n"},  // a leading git passes
  };
  for (const Case& c : cases) {
    ToolResult r = Call(RunCommand, {{"command", c.command}});
    EXPECT_FALSE(r.err) << c.command;
    EXPECT_EQ(r.text, c.want) << c.command;
  }
}

TEST_F(RunCommandTest, GitAfterABlankIsRefusedBeforeRunning) {
  std::string marker = project.Join("ran");
  // The touch stands before the git call, so a missing marker proves that the command was refused
  // as a whole and no part of it ran.
  std::string command = "touch " + marker + " && git status";
  ToolResult r = Call(RunCommand, {{"command", command}});
  EXPECT_EQ(r.err.Text(), "git command is prohibited: " + command);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Call(RunCommand, json::object()).err.Text(), "run_command: missing command");
}

// A megabyte of output once filled a small model's whole window: the model gets a head and a
// tail within the budget, and the file that keeps the whole output, which read_file can page.
TEST_F(RunCommandTest, HugeOutputGivesTheModelHeadAndTailAndKeepsTheWholeForReadFile) {
  // Once with success and once with status 4: cutting the output must not lose the error heading,
  // and the heading must not hide the start of the output.
  for (const std::string& tail : {std::string(), std::string("; exit 4")}) {
    ToolResult r = Call(RunCommand, {{"command", mivo::testing::kHugeOutputCommand + tail}});
    EXPECT_FALSE(r.err);
    // The extra 1024 bytes leave room for the heading and the note about the cut.
    EXPECT_LT(r.text.size(), kToolOutputBudget + 1024) << tail;
    if (tail.empty()) {
      EXPECT_TRUE(r.text.starts_with("headxxx"));
    } else {
      EXPECT_TRUE(r.text.starts_with("error: exit status 4\noutput:\nheadxxx"));
    }
    EXPECT_THAT(r.text, HasSubstr("xxxtail\n[output cut to its head and tail: "));
    size_t at = r.text.find(".mivo-output/output-");
    ASSERT_NE(at, std::string::npos) << r.text.substr(r.text.size() - 300);
    // The note names the file by a relative path that ends at the next comma; the same path then
    // serves both the direct read and read_file.
    std::string kept = r.text.substr(at, r.text.find(',', at) - at);
    auto whole = ctx->FS()->ReadFile(project.Join(kept));
    ASSERT_TRUE(whole.has_value()) << kept;
    // Kept whole, its one long line broken for the file tools.
    std::string joined = *whole;
    // Breaking a long line adds line feeds, so they are removed from both sides before comparing.
    // What remains must be equal byte for byte.
    std::erase(joined, '\n');
    std::string want = mivo::testing::HugeOutputKept();
    std::erase(want, '\n');
    EXPECT_EQ(joined, want);
    EXPECT_THAT(r.text, HasSubstr("lines over 16384 bytes are broken there"));
    // The model reaches it with read_file.
    ToolResult page = Call(RunReadFile, {{"path", kept}});
    EXPECT_FALSE(page.err);
    EXPECT_TRUE(page.text.starts_with("headxxx")) << page.text.substr(0, 100);
  }
}

TEST_F(RunCommandTest, OutputWithinTheBudgetIsReturnedWholeAndNothingIsKept) {
  // Produces exactly the budget, the largest output still returned whole. tr turns the zero bytes
  // into "y", and the doubled backslash lets it receive "\0".
  std::string command = "head -c " + std::to_string(kToolOutputBudget) + " /dev/zero | tr '\\0' y";
  ToolResult r = Call(RunCommand, {{"command", command}});
  EXPECT_EQ(r.text, std::string(kToolOutputBudget, 'y'));
  // The directory for kept output is created only when something is kept.
  EXPECT_FALSE(ctx->FS()->Stat(project.Join(".mivo-output")).has_value());
}

TEST_F(RunCommandTest, ACommandThatNeverEndsIsKilledOnCancellation) {
  std::string fifo = project.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The call returns only when the command ends, so it needs a thread of its own while this one
  // waits and cancels.
  auto running = std::async(std::launch::async, [&] {
    // "exec" replaces the shell with sleep, so the process that was started is itself the one to
    // be killed. The echo goes to the fifo, which is why the output below is empty.
    return Call(RunCommand, {{"command", "echo started > " + fifo + "; exec sleep 1000"}});
  });
  {
    // Opening the fifo waits until the shell opens it: the command is running.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16];
    // Receiving data shows that the echo has run. Cancelling earlier could hit the tool before its
    // command started and test something else.
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
  }
  cancel.Cancel();
  ToolResult r = running.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "error: signal: killed\noutput:\n");
}

class AskQuestionTest : public ToolTest {};

TEST_F(AskQuestionTest, ReturnsTheAnswerAsTyped) {
  // Neither blanks around the answer nor an empty answer may be altered or taken for a missing
  // one.
  for (std::string answer : {std::string("  Use SQLite, please "), std::string()}) {
    // Each round gets its own output with one prepared answer, so the tool is called directly
    // instead of through the fixture, and the events start from none.
    mivo::testing::RecordingOutput answered({answer});
    ToolResult r = RunAskQuestion(ctx, {{"question", "Which store?"}}, answered);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, answer);
    auto events = answered.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Kind, KindToolCall);
    EXPECT_EQ(events[0].Text, "Which store?");
    EXPECT_EQ(events[0].Name, "Question");
    EXPECT_EQ(events[1].Kind, KindQuestion);
    EXPECT_EQ(events[1].Text, "Which store?");
    EXPECT_EQ(events[1].Name, "");
    // The question goes out still open, with a way to send the answer back; the answer itself
    // follows as a separate event of user input.
    EXPECT_FALSE(events[1].Answered);
    EXPECT_TRUE(events[1].Answer);
    EXPECT_EQ(events[2].Kind, KindUserInput);
    EXPECT_EQ(events[2].Text, answer);
  }
}

TEST_F(AskQuestionTest, CancellationEndsTheWait) {
  out.LeaveQuestionsUnanswered();
  auto asking = std::async(std::launch::async, [&] {
    return Call(RunAskQuestion, {{"question", "Go?"}});
  });
  // Waiting for the question first makes sure the tool is really waiting for an answer when the
  // cancellation arrives.
  OutputEvent question = out.WaitFor(KindQuestion);
  cancel.Cancel();
  EXPECT_EQ(asking.get().text, "cancelled");
  // A late answer still finds room and blocks nobody.
  EXPECT_TRUE(question.Answer->TrySend("yes"));
  // A cancelled question records no input, not even after the late answer.
  EXPECT_TRUE(out.Events(KindUserInput).empty());
}

TEST_F(AskQuestionTest, MissingQuestion) {
  EXPECT_EQ(Call(RunAskQuestion, {{"question", false}}).err.Text(),
            "ask_question: missing question");
  EXPECT_TRUE(out.Events().empty());
}

// Runs `check` with the checks that a project's config.yaml holding `yaml` gives.
void WithConfig(const std::string& yaml,
                const std::function<bool(const settings::Tools& checks)>& check) {
  // The settings may be a temporary that lives only until this statement ends, so the check must
  // use them at once and not keep the reference.
  EXPECT_TRUE(check(mivo::testing::SettingsWithProjectFile(yaml).tools));
}

using CheckBody = ToolResult (*)(const settings::Tools&, const std::shared_ptr<Context>&,
                                 const nlohmann::json&, OutputChannel&);

// Runs a check tool in a fresh context and compares its result and announcement.
bool Expect(const settings::Tools& checks, CheckBody body, const std::string& want,
            const std::string& want_call) {
  // A new context and output for each run, so the joined announcements below belong to this call
  // alone. No announcement leaves an empty string, and a second one would make the comparison
  // fail.
  auto ctx = NewContext(CancelCtx(), ".");
  mivo::testing::RecordingOutput out;
  ToolResult r = body(checks, ctx, json::object(), out);
  std::string call;
  for (const OutputEvent& ev : out.Events(KindToolCall)) call += ev.Name + "|" + ev.Text;
  if (r.text == want && !r.err && call == want_call) return true;
  // The caller learns only true or false, so the details of a mismatch are printed here.
  std::cerr << "got " << ::testing::PrintToString(r.text) << " call " << call << " err "
            << r.err.Text() << "\nwant " << ::testing::PrintToString(want) << " call " << want_call
            << "\n";
  return false;
}

TEST(ConfiguredChecksTest, NotEnabled) {
  WithConfig("tools:\n  linter:\n    commands:\n      - name: l\n        command: true\n",
             [](const settings::Tools& checks) {
               // Listing commands does not switch a tool on, and a section that is absent counts
               // as off. Nothing is announced in either case, hence the empty last argument.
               return Expect(checks, Linter, "Linter tool is not enabled in configuration", "") &&
                      Expect(checks, RunTests, "Tests tool is not enabled in configuration", "");
             });
}

TEST(ConfiguredChecksTest, EnabledWithoutCommands) {
  WithConfig("tools:\n  linter:\n    enabled: true\n  tests:\n    enabled: true\n",
             [](const settings::Tools& checks) {
               // Unlike a tool that is off, an enabled one is announced before it finds that it
               // has nothing to run, and this is not an error.
               return Expect(checks, Linter, "No linter commands configured",
                             "Linter|Running configured Linters") &&
                      Expect(checks, RunTests, "No test commands configured",
                             "run_tests|Running configured tests");
             });
}

TEST(ConfiguredChecksTest, EveryCommandRunsAndFailuresAreCollected) {
  WithConfig(
      "tools:\n"
      "  linter:\n    enabled: true\n    commands:\n"
      "      - {name: first, command: echo one}\n"
      "      - {name: second, command: \"false\"}\n"
      "  tests:\n    enabled: true\n    commands:\n"
      "      - {name: quoted, command: 'printf [%s]\\n \"a b\"'}\n"
      "      - {name: missing, command: no-such-program-mivo}\n"
      "      - {name: after, command: echo still runs}\n",
      [](const settings::Tools& checks) {
        // A failure does not stop the rest: "after" runs although the program before it could not
        // be started. Commands are split at blanks with no regard for quotes, so printf receives
        // two arguments, "a and b", and applies its format to each, giving ["a] and [b"]. White
        // space at the end of the whole report is trimmed, which is why "failed:" closes the
        // linter's text without its blank.
        return Expect(checks, Linter,
                      "error: Linter Error\noutput:\nCommand first:\none\n\nCommand second "
                      "failed:",
                      "Linter|Running configured Linters") &&
               Expect(checks, RunTests,
                      "error: tests failed\noutput:\nCommand quoted:\n[\"a]\n[b\"]\n\nCommand "
                      "missing failed: \nCommand after:\nstill runs",
                      "run_tests|Running configured tests");
      });
}

TEST(ConfiguredChecksTest, HugeOutputOfACheckIsCutToItsHeadAndTail) {
  WithConfig(
      "tools:\n  tests:\n    enabled: true\n    commands:\n"
      "      - {name: big, command: head -c 3000000 /dev/zero}\n",
      [](const settings::Tools& checks) {
        // The first and last 512 KiB are kept: 3,000,000 - 2 * 524,288 = 1,951,424 bytes are left
        // out.
        const std::string half(512 * 1024, '\0');
        return Expect(
            checks, RunTests,
            "Command big:\n" + half + "\n[... 1951424 bytes of output left out ...]\n" + half,
            "run_tests|Running configured tests");
      });
}

TEST(ConfiguredChecksTest, AllPassing) {
  WithConfig(
      "tools:\n  tests:\n    enabled: true\n    commands:\n"
      "      - {name: unit, command: echo ok}\n",
      [](const settings::Tools& checks) {
        // With no failure the report has no error heading, and the line feed that echo writes is
        // trimmed from its end.
        return Expect(checks, RunTests, "Command unit:\nok", "run_tests|Running configured tests");
      });
}

}  // namespace
}  // namespace mivo::tools
