// The request handler and the coordinator: what happens before the first model call, the order
// and starting conversation of waiting requests, restarts and their cap, and the hand-over from
// an approved plan to its execution.
#include "coding/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "knowledge/knowledge_db.h"
#include "session/saved_sessions.h"
#include "session/session_log.h"
#include "support/endless_backend.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::Call;
using mivo::testing::EndlessBackend;
using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CoordinatorTest : public ::testing::Test {
 protected:
  void Script(std::vector<ScriptedReply> replies) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
    wf = std::make_unique<MivoAgentWorkflow>([this](const std::string&) {
      return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
    });
  }
  // The last message of the model call `i`.
  std::string LastInput(size_t i) {
    auto requests = backend->requests();
    return i < requests.size() ? requests[i].messages.back().Content : "<no call>";
  }
  // Whether the model call `i` was sent `content` in a message of `role`.
  bool Saw(size_t i, const std::string& role, const std::string& content) {
    auto requests = backend->requests();
    for (const Message& m : requests.at(i).messages) {
      if (m.Role == role && m.Content == content) return true;
    }
    return false;
  }

  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<ScriptedBackend> backend;
  std::unique_ptr<MivoAgentWorkflow> wf;
};

TEST_F(CoordinatorTest, AFailedIndexUpdateEndsTheRequestBeforeAnyModelCall) {
  Script({});  // a model call fails the test
  auto kdb = knowledge::KnowledgeDB::New(dir.path(), [] {
    return std::expected<std::shared_ptr<ai::Embeddings>, Error>(
        std::unexpected(Error::New("no embeddings here")));
  });
  ASSERT_TRUE(kdb.has_value()) << kdb.error().Text();
  wf->SetKnowledge(*kdb);
  const std::vector<Message> before = {{.Role = "user", .Content = "earlier"}};
  wf->SetHistory(before);
  CancelCtx stopped = CancelCtx().WithCancel();
  stopped.Cancel();
  RecordingOutput out;
  RunOutcome r = wf->Run(NewContext(stopped, dir.path()), "do it", out);
  EXPECT_TRUE(Is(r.err, ErrCanceled)) << r.err.Text();
  EXPECT_TRUE(backend->requests().empty());
  EXPECT_EQ(wf->History(), before);
  EXPECT_TRUE(out.Events(KindDebug).empty());  // the coordinator never ran
}

TEST_F(CoordinatorTest, WaitingRequestsRunInTheOrderTypedFromTheStoredConversation) {
  std::vector<std::jthread> waiting;
  RecordingOutput out;
  auto start = [&](std::string input) {
    size_t before = wf->RunLockWaiters();
    waiting.emplace_back([this, &out, input] { wf->Run(ctx, input, out); });
    while (wf->RunLockWaiters() != before + 1) std::this_thread::yield();
  };
  Script({{.content = "answer a",
           .during =
               [&] {
                 // While the first request runs, three more are typed, in this order.
                 for (const char* input : {"b", "c", "d"}) start(input);
               }},
          {.content = "answer b"},
          {.content = "answer c"},
          {.content = "answer d"}});
  RunOutcome first = wf->Run(ctx, "a", out);
  ASSERT_FALSE(first.err) << first.err.Text();
  waiting.clear();  // joins
  EXPECT_EQ(LastInput(1), "b");
  EXPECT_EQ(LastInput(2), "c");
  EXPECT_EQ(LastInput(3), "d");
  // Each began from what the one before it left, not from what was stored when it was typed.
  EXPECT_TRUE(Saw(1, "assistant", "answer a"));
  EXPECT_TRUE(Saw(3, "assistant", "answer c"));
  EXPECT_EQ(wf->History().size(), 8u);
}

TEST_F(CoordinatorTest, AModelThatNeverFinishesIsStoppedAfterTwentyPasses) {
  auto endless = std::make_shared<EndlessBackend>();
  wf = std::make_unique<MivoAgentWorkflow>([&](const std::string&) {
    return std::expected<std::shared_ptr<ai::Backend>, Error>(endless);
  });
  RecordingOutput out;
  RunOutcome r = wf->Run(ctx, "find it", out);
  EXPECT_EQ(r.err.Text(), "the coordinator stopped after 20 passes without finishing the request");
  // Each pass ends with a checkpoint summary that the next one continues from.
  int summaries = 0;
  for (const Message& m : wf->History()) {
    summaries += m.Role == "assistant" && m.Content == "still looking" && m.ToolCalls.empty();
  }
  EXPECT_EQ(summaries, kCoordinatorMaxPasses);
}

TEST_F(CoordinatorTest, EnteringPlanModeRestartsWithThePlanToolsAndNoNewInput) {
  Script({{.content = "", .calls = {Call("plan_enter")}}, {.content = "planning now"}});
  RecordingOutput out;
  RunOutcome r = wf->Run(ctx, "plan a feature", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.answer, "planning now");
  EXPECT_TRUE(wf->PlanMode());
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].tool_count, 9u);
  EXPECT_EQ(requests[1].tool_count, 7u);
  EXPECT_EQ(requests[1].messages.back().Role, "tool");  // continued, no new user input
}

constexpr char kPlan[] = "# Plan\n\n### Task 1: Greet\nWrite hello.txt";
constexpr char kTasks[] =
    R"([{"description":"Greet","prompt":"### Task 1: Greet\nWrite hello.txt"}])";

TEST_F(CoordinatorTest, AnApprovedPlanIsExecutedWithinTheRequest) {
  Script({
      {.content = "", .calls = {Call("plan_exit")}},
      {.content = kTasks},        // task extraction
      {.content = "hello done"},  // the task's sub-agent
  });
  wf->SetPlanMode(true);
  wf->SetPlanContent(kPlan);
  RecordingOutput out({"y"});
  RunOutcome r = wf->Run(ctx, "go ahead", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.answer, "Plan execution complete");
  EXPECT_FALSE(wf->PlanMode());
  EXPECT_EQ(LastInput(2), "### Task 1: Greet\nWrite hello.txt");
  ASSERT_FALSE(wf->History().empty());
  EXPECT_EQ(wf->History().back().Content, "hello done");
}

TEST_F(CoordinatorTest, ASecondPlanExitAfterARejectionReusesTheTaskList) {
  Script({{.content = "", .calls = {Call("plan_exit")}},
          {.content = kTasks},  // the only extraction
          {.content = "", .calls = {Call("plan_exit")}},
          {.content = "hello done"}});
  wf->SetPlanMode(true);
  wf->SetPlanContent(kPlan);
  RecordingOutput out({"not yet", "yes"});
  RunOutcome r = wf->Run(ctx, "go ahead", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.answer, "Plan execution complete");
  EXPECT_TRUE(Saw(2, "tool", "User answered: not yet"));
}

TEST_F(CoordinatorTest, AnExtractionModelThatCallsToolsIsAnExtractionError) {
  Script({{.content = "", .calls = {Call("plan_exit")}},
          {.content = "", .calls = {Call("read_file", {{"filePath", "plan.md"}})}},
          {.content = "sorry"},  // its checkpoint, with the tool refused
          {.content = "I will fix the plan"}});
  wf->SetPlanMode(true);
  wf->SetPlanContent(kPlan);
  RecordingOutput out;
  RunOutcome r = wf->Run(ctx, "go ahead", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The coordinator saw the failure as its tool's result and went on in the same pass.
  EXPECT_EQ(r.answer, "I will fix the plan");
  auto last = backend->requests().back().messages;
  ASSERT_EQ(last.back().Role, "tool");
  EXPECT_THAT(last.back().Content, StartsWith("error: plan_parse: model: "));
  EXPECT_TRUE(wf->PlanMode());
  for (const Message& m : wf->History()) EXPECT_NE(m.Content, "sorry") << "a fake checkpoint";
}

// A request saves its messages as they join: the file follows the conversation, including a
// request whose model call failed and whose turns were therefore dropped.
// A failed request once lost every turn it had completed, so "go on" started from nothing.
TEST_F(CoordinatorTest, ARequestIsSavedAsItGoesAndAFailedOneKeepsItsCompletedTurns) {
  Script({{.content = "hello there"}, {.err = Error::New("server down")}});
  const std::string sessions = dir.Join("sessions");
  wf->SetSessionLog(std::make_shared<session::SessionLog>(
      sessions, session::SessionHeader{.session_id = "s1", .project = dir.path()}));
  RecordingOutput out;
  ASSERT_FALSE(wf->Run(ctx, "hi", out).err);
  auto saved = session::ReadSession(sessions + "/s1.jsonl");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, wf->History());
  EXPECT_EQ(saved->history.size(), 2u);

  EXPECT_TRUE(wf->Run(ctx, "again", out).err);
  saved = session::ReadSession(sessions + "/s1.jsonl");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, wf->History());
  ASSERT_EQ(saved->history.size(), 3u);
  EXPECT_EQ(saved->history.back().Content, "again");
}

TEST_F(CoordinatorTest, AFailureAfterSomeTurnsKeepsThoseTurnsForTheNextRequest) {
  Script({{.calls = {Call("list_dir", {{"path", "."}})}},
          {.calls = {Call("list_dir", {{"path", "."}})}},
          {.err = Error::New("exceeded the window")},
          {.content = "carrying on"}});
  RecordingOutput out;
  EXPECT_TRUE(wf->Run(ctx, "survey", out).err);
  std::vector<Message> kept = wf->History();
  ASSERT_EQ(kept.size(), 5u);  // the input, two calls and their two results
  EXPECT_EQ(kept[0].Content, "survey");
  EXPECT_EQ(kept[4].Role, "tool");
  ASSERT_FALSE(wf->Run(ctx, "go on", out).err);
  EXPECT_EQ(wf->History().size(), 7u);
  EXPECT_EQ(wf->History().back().Content, "carrying on");
}

}  // namespace
}  // namespace mivo::coding
