// The permission gate for a tool that judges its own calls (run_command under command rules).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using ::testing::HasSubstr;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;

struct JudgedGateCase {
  std::string name;
  Permission base;     // the tool's entry
  Permission judged;   // what the tool's judgement answers
  std::string answer;  // "" when no question is wanted
  std::string want;    // the result the model sees
  bool remembered = false;
};

// A shell tool whose judgement says `judged` with a note and offers "make" to be kept.
class JudgedGateTest : public ::testing::Test {
 protected:
  ToolDef Shell(Permission judged, Permission* seen_base, int* remembered) {
    ToolDef def(ToolEffect::kRunsCommands, {.Name = "run_command"},
                [](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
                  return ToolResult{"ran", {}};
                });
    def.Judge = [=](const std::shared_ptr<Context>&, const nlohmann::json&, Permission base) {
      *seen_base = base;
      return CallJudgement{.permission = judged,
                           .note = "It asks because `make \x1b[2J` is not allowed.",
                           .always_allow = "make",
                           .remember = [remembered]() {
                             ++*remembered;
                             return Error();
                           }};
    };
    return def;
  }

  // The questions put.
  std::vector<OutputEvent> Run(const JudgedGateCase& c, int* remembered, std::string* result) {
    auto ctx = NewContext(CancelCtx(), "/p");
    ctx->SetPermission("run_command", c.base);
    Permission seen = Permission::kDeny;
    auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
        {.calls = {testing::Call("run_command", {{"command", "make"}})}}, {.content = "end"}});
    RecordingOutput out(c.answer.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.answer});
    Agent agent = New("t", backend, "s", {Shell(c.judged, &seen, remembered)}, false, ctx, 0);
    agent::RunResult r = RunWithHistory(ctx, agent, {}, "go", out);
    *result = r.history.at(2).Content;
    if (c.base != Permission::kDeny) EXPECT_EQ(seen, c.base) << c.name;
    return out.Events(KindQuestion);
  }
};

TEST_F(JudgedGateTest, JudgementRefinesTheEntryButNeverLiftsADenial) {
  const std::vector<JudgedGateCase> cases = {
      {"rules allow", Permission::kAsk, Permission::kAllow, "", "ran"},
      {"rules deny despite allow-shell", Permission::kAllow, Permission::kDeny, "",
       "error: tool 'run_command' is denied by permission system: It asks because `make "
       "\\x1b[2J` is not allowed."},
      {"entry denies", Permission::kDeny, Permission::kAllow, "",
       "error: tool 'run_command' is denied by permission system"},
      {"asks, yes", Permission::kAsk, Permission::kAsk, "y", "ran"},
      {"asks, no", Permission::kAsk, Permission::kAsk, "n",
       "error: tool 'run_command' execution denied by user"},
      {"asks, project", Permission::kAsk, Permission::kAsk, "project", "ran", true},
      {"asks, p", Permission::kAsk, Permission::kAsk, "P", "ran", true},
      // "a" spares the questions of this tool for the session: it keeps no rule.
      {"asks, a", Permission::kAsk, Permission::kAsk, "a", "ran", false},
  };
  for (const JudgedGateCase& c : cases) {
    int remembered = 0;
    std::string result;
    std::vector<OutputEvent> questions = Run(c, &remembered, &result);
    EXPECT_EQ(result, c.want) << c.name;
    EXPECT_EQ(remembered, c.remembered ? 1 : 0) << c.name;
    EXPECT_EQ(questions.size(), c.answer.empty() ? 0u : 1u) << c.name;
  }
}

TEST_F(JudgedGateTest, QuestionOffersToAlwaysAllowThePrefixAndShowsTheNoteEscaped) {
  int remembered = 0;
  std::string result;
  std::vector<OutputEvent> questions =
      Run({"q", Permission::kAsk, Permission::kAsk, "n", "", false}, &remembered, &result);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Text,
            "Allow tool 'run_command' to execute? [yes (or y)/no (default)]: 'map[command:make]'\n"
            "It asks because `make \\x1b[2J` is not allowed.");
  std::vector<std::string> labels;
  for (const QuestionChoice& choice : questions[0].Choices) {
    labels.push_back(choice.answers.front() + ": " + choice.label);
  }
  EXPECT_THAT(labels,
              ::testing::ElementsAre("y: yes", "a: always (this session)",
                                     "p: always allow `make` in this project", "n: no"));
}

}  // namespace
}  // namespace mivo::agent
