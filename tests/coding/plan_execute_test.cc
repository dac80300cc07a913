/*
 * Runs PlanExecute against a scripted model and checks the order of the prompts, the history and
 * what is left in the workflow. A run takes the queued tasks, or first asks the model to extract
 * them from the plan, then gives each task to a sub-agent and appends its answer to the history.
 * Success clears both plan and queue, while the failures shown here keep the plan. Replies are
 * used up in call order, so each script has to list them in the order in which the tasks will run,
 * not the order in which they are queued.
 */
#include "coding/plan/plan_execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::IsEmpty;

// Leaves all other fields at their defaults, so the comparisons with whole history entries also
// show that nothing else was set on them.
Message Assistant(std::string text) { return {.Role = "assistant", .Content = std::move(text)}; }

// Script must be the first call in a test that uses wf: it creates the workflow, and a second call
// would replace it along with any plan, tasks or history already set.
class PlanExecuteTest : public ::testing::Test {
 protected:
  void Script(std::vector<ScriptedReply> replies) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
    wf = std::make_unique<MivoAgentWorkflow>([this](const std::string&) {
      return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
    });
  }
  // The user input of every model call, in order: a sub-agent's is its task's prompt.
  std::vector<std::string> Inputs() {
    std::vector<std::string> inputs;
    // Takes only the last message of each request. An extraction call counts too and appears as
    // the first input.
    for (const auto& r : backend->requests()) inputs.push_back(r.messages.back().Content);
    return inputs;
  }

  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<ScriptedBackend> backend;
  std::unique_ptr<MivoAgentWorkflow> wf;
  RecordingOutput out;
  // The conversation so far, which is passed to PlanExecute and has to remain in front of the task
  // results.
  const std::vector<Message> before = {{.Role = "user", .Content = "make a plan"},
                                       Assistant("plan approved")};
};

TEST_F(PlanExecuteTest, RunsTasksInDependencyOrderAndKeepsEachResult) {
  // B's reply comes first because B is the first task to run.
  Script({{.content = "result B"}, {.content = "result A"}, {.content = "result C"}});
  wf->SetPlanContent("# the plan");
  // A depends on B, which the queue lists later: B must run first.
  wf->SetTasks({{"A", "do A", "general", {1}},
                {"B", "look at B", "explorer", {}},
                {"C", "do C", "general", {0}}});

  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "Plan execution complete");
  EXPECT_THAT(Inputs(), ElementsAre("look at B", "do A", "do C"));
  // Results are appended in the order of execution, and the returned history and the workflow's
  // own must agree.
  std::vector<Message> want = before;
  want.push_back(Assistant("result B"));
  want.push_back(Assistant("result A"));
  want.push_back(Assistant("result C"));
  EXPECT_EQ(r.history, want);
  EXPECT_EQ(wf->History(), want);
  EXPECT_THAT(wf->Tasks(), IsEmpty());
  EXPECT_EQ(wf->PlanContent(), "");

  // Each task is announced by its sub-agent's tool-call event, named after its type.
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Text, "B");
  EXPECT_EQ(calls[0].Name, "explorer-Agent");
  EXPECT_EQ(calls[1].Text, "A");
  EXPECT_EQ(calls[1].Name, "general-Agent");
  EXPECT_EQ(Texts(out.Events(KindAssistantOutput)).back(), "Plan execution complete");
}

TEST_F(PlanExecuteTest, ExtractsTheQueueFirst) {
  // The first reply answers the extraction call. Here depends_on names a task by its description,
  // and the \n inside the raw string is left for the JSON parser to turn into a line break.
  Script({{.content = R"([{"description": "One", "prompt": "### Task 1\nfirst"},
                          {"description": "Two", "prompt": "### Task 2\nsecond",
                           "depends_on": ["One"]}])"},
          {.content = "did one"},
          {.content = "did two"}});
  wf->SetPlanContent("### Task 1\nfirst\n\n### Task 2\nsecond\n");
  agent::RunResult r = PlanExecute(*wf, ctx, {}, out);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1], "### Task 1\nfirst");
  EXPECT_EQ(inputs[2], "### Task 2\nsecond");
  // The extraction exchange itself leaves no trace in the history; only the task answers do.
  EXPECT_THAT(r.history, ElementsAre(Assistant("did one"), Assistant("did two")));
}

TEST_F(PlanExecuteTest, AFailingSecondTaskKeepsTheFirstResultAndStops) {
  Error boom = Error::New("model overloaded");
  Script({{.content = "first done"}, {.err = boom}});  // a third call would fail the test
  // Gives the workflow the same starting history as the call, so the check below shows exactly
  // what the run added.
  wf->SetHistory(before);
  wf->SetPlanContent("# the plan");
  wf->SetTasks({{"One", "p1", "general", {}},
                {"Two", "p2", "general", {0}},
                {"Three", "p3", "general", {1}}});

  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  EXPECT_TRUE(Is(r.err, boom));
  EXPECT_THAT(Inputs(), ElementsAre("p1", "p2"));  // the third never ran
  std::vector<Message> want = before;
  want.push_back(Assistant("first done"));
  EXPECT_EQ(wf->History(), want);
  // The queue is emptied even though Three never ran, but the plan is kept.
  EXPECT_THAT(wf->Tasks(), IsEmpty());
  EXPECT_EQ(wf->PlanContent(), "# the plan");
  EXPECT_THAT(Texts(out.Events(KindAssistantOutput)),
              ::testing::Not(::testing::Contains("Plan execution complete")));
}

TEST_F(PlanExecuteTest, AnEmptyExtractionRunsTheWholePlanAsOneTask) {
  const std::string plan = "Refactor the parser so that it reports line numbers.";
  Script({{.content = "[]"}, {.content = "refactored"}});
  wf->SetPlanContent(plan);
  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Two calls: the extraction, whose input is a fixed sentence followed by the plan, then the
  // fallback task with the unchanged plan as its prompt.
  EXPECT_THAT(Inputs(),
              ElementsAre("Extract execution tasks from this plan markdown:\n\n" + plan, plan));
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "Execute Plan");
  EXPECT_EQ(calls[0].Name, "general-Agent");
  EXPECT_EQ(r.history.back(), Assistant("refactored"));
  EXPECT_EQ(wf->PlanContent(), "");
}

TEST_F(PlanExecuteTest, NeitherPlanNorTasks) {
  Script({});  // a model call would fail the test
  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  // Text and error are both set here, and the history passed in comes back untouched.
  EXPECT_EQ(r.text, "No Plan no Tasks");
  EXPECT_EQ(r.err.Text(), "no plan");
  EXPECT_EQ(r.history, before);
  EXPECT_THAT(Inputs(), IsEmpty());
}

TEST_F(PlanExecuteTest, ExtractionFailureIsReturnedAndNothingRuns) {
  Script({{.content = "Sorry, I cannot help with that."}});
  wf->SetPlanContent("# plan");
  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  EXPECT_EQ(r.err.Text(), "plan_parse: no JSON array found in model output");
  EXPECT_EQ(r.text, "");
  // Unlike the case without a plan, the history passed in is not returned here, so a caller must
  // not take this result as the conversation.
  EXPECT_THAT(r.history, IsEmpty());
  EXPECT_EQ(Inputs().size(), 1u);
  EXPECT_EQ(wf->PlanContent(), "# plan");
}

TEST_F(PlanExecuteTest, AnUnorderableQueueStaysAsItWas) {
  Script({});  // a model call would fail the test
  // Each task waits for the other (0 needs 1 and 1 needs 0), so there is no valid order.
  std::vector<Task> queue = {{"A", "a", "general", {1}}, {"B", "b", "general", {0}}};
  wf->SetPlanContent("# plan");
  wf->SetTasks(queue);
  agent::RunResult r = PlanExecute(*wf, ctx, before, out);
  EXPECT_EQ(r.err.Text(), "dependency cycle in task graph");
  // The order is settled before any task starts, so the queue is not consumed, in contrast to a
  // task that fails midway.
  EXPECT_EQ(wf->Tasks(), queue);
  EXPECT_THAT(Inputs(), IsEmpty());
}

TEST_F(PlanExecuteTest, CancellationStopsBeforeTheNextTask) {
  // Needs a context that the test can cancel itself, so this test builds its own context, backend
  // and workflow instead of using the fixture's.
  CancelCtx cancel = CancelCtx().WithCancel();
  auto cctx = NewContext(cancel, dir.path());
  // The request is cancelled while the first task's model answers.
  auto b = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = "done before the cancel", .during = [&] { cancel.Cancel(); }}});
  MivoAgentWorkflow w(
      [&](const std::string&) { return std::expected<std::shared_ptr<ai::Backend>, Error>(b); });
  w.SetPlanContent("# plan");
  // The tasks do not depend on each other, so only the cancellation can keep the second from
  // running.
  w.SetTasks({{"One", "p1", "general", {}}, {"Two", "p2", "general", {}}});
  agent::RunResult r = PlanExecute(w, cctx, {}, out);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(b->requests().size(), 1u);
  // The answer that arrived during the cancel is still recorded; the cancellation takes effect
  // between tasks.
  EXPECT_THAT(w.History(), ElementsAre(Assistant("done before the cancel")));
  EXPECT_EQ(w.PlanContent(), "# plan");
}

}  // namespace
}  // namespace mivo::coding
