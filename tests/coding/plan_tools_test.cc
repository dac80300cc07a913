/*
 * Runs the plan tools through the definitions that PlanDefs hands out and checks what they return,
 * what they show the user and how they change the workflow. All calls in a test share the
 * fixture's workflow, so each one sees the mode, plan and tasks left by those before it. A tool
 * answers in two ways: text carries normal results and refused edits, while err carries missing
 * arguments and the interrupts that go with a change of mode.
 */
#include "coding/plan/plan_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "coding/plan/plan_prompts.h"
#include "support/recording_output.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;

std::vector<std::string> ToolNames(const std::vector<ToolDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Function.Name);
  return names;
}

class PlanToolsTest : public ::testing::Test {
 protected:
  MivoAgentWorkflow wf;
  // Made cancellable so that a test can end the wait for an answer.
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");

  // Asking for a tool by name works in either mode, so plan_write can run here with plan mode off.
  // The loop returns on the first definition; getting past it means that the name matched nothing.
  ToolResult Call(const std::string& name, nlohmann::json args, RecordingOutput& out) {
    for (const ToolDef& d : PlanDefs(wf, std::vector<std::string>{name})) {
      return d.Execute(ctx, args, out);
    }
    // The fatal gtest macros need a function returning void, so this records the failure and an
    // empty result follows.
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
};

TEST_F(PlanToolsTest, ToolSetsFollowTheMode) {
  EXPECT_EQ(ToolNames(PlanDefs(wf)),
            (std::vector<std::string>{"agent", "plan_enter", "plan_read", "tasks_read"}));
  wf.SetPlanMode(true);
  EXPECT_EQ(ToolNames(PlanDefs(wf)),
            (std::vector<std::string>{"plan_exit", "plan_edit", "plan_write", "plan_read"}));
  // Plan mode is still on, yet the named tools come back: a name list overrides the mode's set.
  // The order is that of the definitions, not of the request, and the unknown name is skipped.
  EXPECT_EQ(ToolNames(PlanDefs(wf, std::vector<std::string>{"tasks_read", "agent", "nope"})),
            (std::vector<std::string>{"agent", "tasks_read"}));
}

TEST_F(PlanToolsTest, EnterSwitchesModeAndInterrupts) {
  RecordingOutput out;
  ToolResult r = Call("plan_enter", {}, out);
  EXPECT_TRUE(wf.PlanMode());
  EXPECT_EQ(r.text, kPlanReminder);
  // One error matches both values, so a caller can test for the general break or for this
  // particular switch.
  EXPECT_TRUE(Is(r.err, agent::BreakLoop));
  EXPECT_TRUE(Is(r.err, InteruptEnterPlan));
  EXPECT_EQ(out.Events(KindAssistantOutput).at(0).Text, "\nPlan mode entered\n\n");
}

TEST_F(PlanToolsTest, WriteReadEdit) {
  RecordingOutput out;
  EXPECT_EQ(Call("plan_write", {}, out).err.Text(), "plan_write: missing content");
  ASSERT_EQ(Call("plan_write", {{"content", "step one; step two; step"}}, out).text, "ok");
  EXPECT_EQ(Call("plan_read", {}, out).text, "\nCurrent Plan:\n\nstep one; step two; step\n\n");
  // The rows edit one plan in turn, so their order matters. The three refused edits leave it
  // untouched, then "one" becomes "1", and the last row changes all three "step". The string
  // "true" does not count as the boolean, so that row is refused for its several matches.
  struct Case {
    nlohmann::json args;
    std::string want_text;
    std::string want_plan;
  } cases[] = {
      {{{"oldString", "missing"}, {"newString", "x"}},
       "error: oldString not found in content",
       "step one; step two; step"},
      {{{"oldString", "step"}, {"newString", "x"}, {"replaceAll", "true"}},
       "error: Found multiple matches for oldString. Provide more surrounding lines in oldString "
       "to identify the correct match. Either provide a larger string with more surrounding "
       "context to make it unique or use replaceAll to change every instance of oldString.",
       "step one; step two; step"},
      {{{"oldString", ""}, {"newString", "x"}, {"replaceAll", true}},
       "error: oldString is empty; replaceAll with an empty oldString would insert newString "
       "between every pair of characters. Give the exact text to replace, or use plan_write to "
       "replace the whole text.",
       "step one; step two; step"},
      {{{"oldString", "one"}, {"newString", "1"}}, "ok", "step 1; step two; step"},
      {{{"oldString", "step"}, {"newString", "Step"}, {"replaceAll", true}},
       "ok",
       "Step 1; Step two; Step"},
  };
  for (const Case& c : cases) {
    ToolResult r = Call("plan_edit", c.args, out);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, c.want_text) << c.args.dump();
    EXPECT_EQ(wf.PlanContent(), c.want_plan) << c.args.dump();
  }
  // An absent argument is reported through err, unlike an oldString that is present but not found,
  // which comes back as text.
  EXPECT_EQ(Call("plan_edit", {{"newString", "x"}}, out).err.Text(),
            "edit_file: missing oldString");
  EXPECT_EQ(Call("plan_edit", {{"oldString", "x"}}, out).err.Text(),
            "edit_file: missing newString");
  wf.SetPlanContent("");
  // An empty oldString is accepted when the plan is empty too; newString then becomes the whole
  // plan.
  EXPECT_EQ(Call("plan_edit", {{"oldString", ""}, {"newString", "fresh"}}, out).text, "ok");
  EXPECT_EQ(wf.PlanContent(), "fresh");
}

TEST_F(PlanToolsTest, TaskListing) {
  wf.SetTasks({{"Add parser", "Write the parser.", "general", {}},
               {"Wire it", "Call the parser.", "general", {0}}});
  RecordingOutput out;
  // The stored index 0 is printed as the description of the task it points to, and a task without
  // dependencies gets no such line.
  EXPECT_EQ(Call("tasks_read", {}, out).text,
            "\nCurrent Tasks:\n\nTask 0: Add parser\n\nWrite the parser.\n\n"
            "Task 1: Wire it\n\nDepends on: Add parser\n\nCall the parser.\n\n");
  EXPECT_EQ(AssembleTasks({}), "\nCurrent Tasks:\n\n");
}

// Each plan tool's call line, as it runs and as a resumed transcript shows it.
TEST_F(PlanToolsTest, CallLinesAreTheOnesTheDefinitionsAnnounce) {
  wf.SetPlanMode(true);
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string label, line;
  } cases[] = {
      {"plan_write", {{"content", "a plan"}}, "Write", "Writing plan"},
      {"plan_edit", {{"oldString", "a"}, {"newString", "the"}}, "Edit", "Updating plan"},
      {"plan_read", nlohmann::json::object(), "Read", "Reading plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    RecordingOutput out;
    Call(c.tool, c.args, out);
    auto sent = out.Events(KindToolCall);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Name, c.label);
    EXPECT_EQ(sent[0].Text, c.line);
    std::vector<ToolDef> defs = PlanDefs(wf, std::vector<std::string>{c.tool});
    ASSERT_EQ(defs.size(), 1u);
    ASSERT_TRUE(defs[0].Announce);
    // Announce gets only the arguments, with no context or output, and must still produce the same
    // label and line as the run above.
    OutputEvent announced = defs[0].Announce(c.args);
    EXPECT_EQ(announced.Name, c.label);
    EXPECT_EQ(announced.Text, c.line);
  }
}

TEST_F(PlanToolsTest, ExitApprovedOnlyByExactYes) {
  struct Case {
    std::string answer;
    bool approved;
  } cases[] = {{"Y", true}, {"YES", true}, {"yes ", false}, {"ok", false}, {"yes please", false}};
  // Letter case is ignored but nothing else is: "YES" approves, while "yes " with its trailing
  // space does not.
  for (const Case& c : cases) {
    // An approved answer turns plan mode off, so it is set again for each row.
    wf.SetPlanMode(true);
    wf.SetPlanContent("");
    RecordingOutput out({c.answer});
    ToolResult r = Call("plan_exit", {}, out);
    auto shown = out.Events(KindAssistantOutput);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].Text, "\nCurrent Plan:\n\n\n\n\n\n\nCurrent Tasks:\n\n");
    EXPECT_EQ(out.Events(KindQuestion).at(0).Text, kPlanExitQuestion);
    EXPECT_EQ(out.Events(KindUserInput).at(0).Text, c.answer);
    if (c.approved) {
      EXPECT_TRUE(Is(r.err, InteruptExecutePlan)) << c.answer;
      EXPECT_EQ(r.text, kBuildSwitch);
      EXPECT_FALSE(wf.PlanMode());
    } else {
      EXPECT_FALSE(r.err) << c.answer;
      // A refusal is no error: the answer goes back as text, and planning continues.
      EXPECT_EQ(r.text, "User answered: " + c.answer);
      EXPECT_TRUE(wf.PlanMode());
    }
  }
}

TEST_F(PlanToolsTest, ExitCancelledWhileWaiting) {
  wf.SetPlanMode(true);
  RecordingOutput out;
  out.LeaveQuestionsUnanswered();
  // Cancelled before the call, because the question is never answered and the tool would otherwise
  // have nothing to end its wait.
  ctx->GetContext().Cancel();
  ToolResult r = Call("plan_exit", {}, out);
  EXPECT_EQ(r.text, "cancelled");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(wf.PlanMode());
}

}  // namespace
}  // namespace mivo::coding
