// The workflow's tools under the command rules of the settings: allowed lines run without a
// question, denied ones never run, also with the shell allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "coding/all_tools.h"
#include "coding/project_context.h"
#include "support/project_settings.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::Call;
using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using ::testing::HasSubstr;

// echo and rm have a rule and printf has none, which gives the three outcomes tested below: run,
// refuse, ask.
constexpr const char* kRulesFile = R"(permissions:
  commands:
    allow: ["echo"]
    deny: ["rm"]
sandbox:
  mode: off
)";

class CommandRulesWiringTest : public ::testing::Test {
 protected:
  // The text the model gets back for one run_command call; `answers` for the questions put.
  std::string RunCommand(const std::string& command, std::vector<std::string> answers = {}) {
    // Called for each command and not once in the fixture, so that a switch a test has set on wf_
    // before, such as SetAllowShell(true), is already in place.
    AutoApprove(wf_, ctx_);
    std::vector<ToolDef> defs;
    for (ToolDef& d : AllToolDefs(wf_)) {
      if (d.Function.Name == "run_command") defs.push_back(std::move(d));
    }
    // The first scripted reply asks for the tool call; the second has only text, which ends the
    // run.
    auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
        {.calls = {Call("run_command", {{"command", command}})}}, {.content = "end"}});
    RecordingOutput out(std::move(answers));
    agent::RunResult r = agent::RunWithHistory(
        ctx_, agent::New("t", backend, "s", defs, false, ctx_, 0), {}, "go", out);
    // Overwritten by each call, so a test reads the count of its latest command.
    questions_ = out.Events(KindQuestion).size();
    // The history holds the user's "go" at 0, the assistant's call at 1, the tool's result at 2
    // and "end" at 3.
    return r.history.at(2).Content;
  }

  mivo::testing::TempDir dir_;
  // Built from dir_.path(), so dir_ has to be declared before it.
  std::shared_ptr<Context> ctx_ = NewContext(CancelCtx(), dir_.path());
  MivoAgentWorkflow wf_{std::make_shared<const settings::Settings>(
      mivo::testing::SettingsWithProjectFile(kRulesFile))};
  size_t questions_ = 0;
};

TEST_F(CommandRulesWiringTest, AllowedLineRunsWithoutAQuestion) {
  // Both parts of the line are matched against the rules; since echo covers each, nothing is
  // asked.
  EXPECT_EQ(RunCommand("echo wired && echo twice"), "wired\ntwice\n");
  EXPECT_EQ(questions_, 0u);
}

TEST_F(CommandRulesWiringTest, LineWithoutARuleAsks) {
  // One part without a rule is enough to ask, but the question is put once for the whole line, and
  // "y" runs all of it.
  EXPECT_EQ(RunCommand("echo ok; printf x", {"y"}), "ok\nx");
  EXPECT_EQ(questions_, 1u);
}

TEST_F(CommandRulesWiringTest, DeniedLineNeverRunsEvenWithTheShellAllowed) {
  wf_.SetAllowShell(true);
  const std::string victim = dir_.Write("keep.txt", "x");
  // The denied part stands second, so a check of the first word alone would let it through. The
  // file is read back below to show that rm had no effect.
  EXPECT_THAT(RunCommand("echo a && rm " + victim),
              HasSubstr("error: tool 'run_command' is denied by permission system: `rm "));
  EXPECT_EQ(questions_, 0u);
  EXPECT_EQ(dir_.Read("keep.txt"), "x");
}

}  // namespace
}  // namespace mivo::coding
