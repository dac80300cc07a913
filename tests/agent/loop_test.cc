#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "agent/agent.h"
#include "agent/compact.h"
#include "core/shown_error.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using testing::Call;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;
using ::testing::StartsWith;

ToolDef Tool(std::string name, ToolExecute exec) {
  return ToolDef(ToolEffect::kReadOnly, {.Name = std::move(name)}, std::move(exec));
}

// The result holds the tool's name and its arguments as JSON, such as "echo:{}", so a test can see
// which tool ran and what it received. The name is captured by value because the callback is
// called after this function has returned.
ToolDef EchoTool(std::string name) {
  return Tool(name,
              [name](const std::shared_ptr<Context>&, const nlohmann::json& args, OutputChannel&) {
                return ToolResult{name + ":" + args.dump(), {}};
              });
}

class LoopTest : public ::testing::Test {
 protected:
  // Made from a cancellable context, so a test can stop the run through ctx->GetContext().
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");

  // Thinking is switched on for these agents. With budget 0 a run goes on after a turn with tools;
  // with budget 1 it moves to the summary request after the first such turn.
  Agent MakeAgent(std::shared_ptr<ai::Backend> backend, std::vector<ToolDef> tools,
                  int64_t budget = 0) {
    return New("test", backend, "system prompt", std::move(tools), true, ctx, budget);
  }
};

TEST_F(LoopTest, PlainAnswerEndsTheRun) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.content = "Hi!"}});
  RecordingOutput out;
  std::vector<Message> prior = {{.Role = "user", .Content = "before"},
                                {.Role = "assistant", .Content = "ok"}};
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {}), prior, "hello", out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "Hi!");
  // Two prior messages, the request and the answer; the system prompt is sent to the model but is
  // not part of the returned history.
  ASSERT_EQ(r.history.size(), 4u);
  EXPECT_EQ(r.history[2].Role, "user");
  EXPECT_EQ(r.history[2].Content, "hello");
  EXPECT_EQ(r.history[3].Content, "Hi!");
  // The model saw the system prompt first, then the history and the input; thinking was asked.
  auto req = backend->requests().at(0);
  EXPECT_EQ(req.messages.front().Role, "system");
  EXPECT_EQ(req.messages.front().Content, "system prompt");
  EXPECT_EQ(req.messages.back().Content, "hello");
  EXPECT_EQ(req.think, std::optional<bool>(true));
  // No statistics were reported, so only the rate line is sent.
  auto debug = out.Events(KindDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0].Text, StartsWith("ai rate: c=3, duration="));
  EXPECT_THAT(debug[0].Text, HasSubstr(" chars/s"));
  // Fragments were streamed by kind; unknown output types are dropped.
  EXPECT_EQ(out.Events(KindAssistantOutput).at(0).Text, "Hi!");
  EXPECT_EQ(out.Events(KindThinking).at(0).Text, "hmm");
}

TEST_F(LoopTest, StatisticsLineWhenTheServerReportsUsage) {
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.content = "x", .prompt_tokens = 10, .completion_tokens = 5}});
  RecordingOutput out;
  RunWithHistory(ctx, MakeAgent(backend, {}), {}, "q", out);
  auto debug = out.Events(KindDebug);
  // Reported usage adds a line, and it comes ahead of the other debug event.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_THAT(debug[0].Text, StartsWith("ai stats: prompt=10 tok, completion=5 tok, duration="));
}

TEST_F(LoopTest, ResultsFollowInCallOrderWhateverOrderToolsFinish) {
  // Each tool waits until the one after it has finished, so they finish in reverse order.
  std::mutex mu;
  std::condition_variable cv;
  // Holds the index of the tool that finished last. Starting at 3 it releases t2, which sets 2 and
  // releases t1, which sets 1 and releases t0. The tools must run at the same time: run one by one
  // in call order, t0 would wait forever.
  int finished_from = 3;
  auto ordered = [&](int index) {
    // The index is captured by value because it is gone once this lambda returns, while the mutex,
    // the condition variable and the counter must be shared by reference.
    return Tool("t" + std::to_string(index),
                [&, index](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
                  std::unique_lock lock(mu);
                  cv.wait(lock, [&] { return finished_from == index + 1; });
                  finished_from = index;
                  // Waiting tools look for different values, so all are woken; waking just one
                  // could pick a tool whose turn has not come and leave the others asleep.
                  cv.notify_all();
                  return ToolResult{"result " + std::to_string(index), {}};
                });
  };
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = "working", .calls = {Call("t0"), Call("t1"), Call("t2")}}, {.content = "done"}});
  RecordingOutput out;
  RunResult r =
      RunWithHistory(ctx, MakeAgent(backend, {ordered(0), ordered(1), ordered(2)}), {}, "go", out);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.text, "done");
  // The request, the assistant message with the calls, three results and the final answer; the
  // results therefore sit at indexes 2 to 4.
  ASSERT_EQ(r.history.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.history[2 + i].Role, "tool");
    EXPECT_EQ(r.history[2 + i].ToolName, "t" + std::to_string(i));
    EXPECT_EQ(r.history[2 + i].Content, "result " + std::to_string(i));
  }
  EXPECT_EQ(backend->requests().at(1).messages.size(), 6u);  // system, user, assistant, 3 results
}

TEST_F(LoopTest, HistoryIsReportedOnceTheInputJoinedAndAfterEveryTurn) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = "looking", .calls = {Call("echo")}}, {.content = "end"}});
  Agent agent = MakeAgent(backend, {EchoTool("echo")});
  std::vector<std::vector<Message>> reports;
  // Each report is copied, since the reference is only good for comparing later if its state at
  // that moment is kept.
  agent.OnHistory = [&](const std::vector<Message>& h) { reports.push_back(h); };
  const std::vector<Message> prior = {{.Role = "assistant", .Content = "earlier"}};
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, agent, prior, "go", out);
  ASSERT_FALSE(r.err);
  std::vector<size_t> sizes;
  for (const auto& h : reports) sizes.push_back(h.size());
  // prior + input; + the call and its result; + the answer.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 4, 5}));
  ASSERT_FALSE(reports.empty());
  // The last report equals the returned history, so a caller that stores reports ends up with the
  // same messages as one that waits for the result.
  EXPECT_EQ(reports.back(), r.history);
  EXPECT_EQ(reports[0].back().Content, "go");
}

TEST_F(LoopTest, BadCallsBecomeErrorResultsAndTheTurnGoesOn) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  ToolDef throws = Tool("throws",
                        [](const std::shared_ptr<Context>&, const nlohmann::json&,
                           OutputChannel&) -> ToolResult { throw std::runtime_error("boom"); });
  ToolDef fails =
      Tool("fails", [](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
        // When a result carries both text and an error, the history gets the error.
        return ToolResult{"ignored text", Error::New("disk full")};
      });
  ToolDef no_callback(ToolEffect::kReadOnly, {.Name = "empty"});
  ToolCall no_args = Call("echo");
  // Null arguments must reach the tool as an empty object, which the echoed "{}" shows.
  no_args.Function.Arguments = nullptr;
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call(""), Call("missing"), Call("empty"), Call("fails"), Call("throws"), no_args}},
      {.content = "end"}});
  RecordingOutput out;
  RunResult r = RunWithHistory(
      ctx, MakeAgent(backend, {throws, fails, no_callback, EchoTool("echo")}), {}, "go", out);
  ASSERT_FALSE(r.err);
  std::vector<std::pair<std::string, std::string>> results;
  // Index 0 is the request and 1 the assistant message, so the six results are at 2 to 7, in call
  // order. The tool that throws still takes up its place, with an empty name and empty text.
  for (size_t i = 2; i < 8; ++i) results.emplace_back(r.history[i].ToolName, r.history[i].Content);
  EXPECT_EQ(results, (std::vector<std::pair<std::string, std::string>>{
                         {"", "error: tool call with no function name"},
                         {"missing", "error: unknown tool: missing"},
                         {"empty", "error: tool empty has no Execute callback"},
                         {"fails", "error: disk full"},
                         {"", ""},
                         {"echo", "echo:{}"},
                     }));
}

TEST_F(LoopTest, PermissionGate) {
  // A value outside the enum is no pass: it asks.
  const Permission kCorrupt = static_cast<Permission>(7);
  struct Case {
    Permission permission;
    std::string answer;
    std::string want;
  } cases[] = {
      {Permission::kAsk, "Y", "run_command:{\"command\":\"ls\"}"},
      {Permission::kAsk, "yes", "run_command:{\"command\":\"ls\"}"},
      {Permission::kAsk, "no", "error: tool 'run_command' execution denied by user"},
      {Permission::kAsk, "", "error: tool 'run_command' execution denied by user"},
      {Permission::kAsk, "ok", "error: tool 'run_command' execution denied by user"},
      {Permission::kDeny, "", "error: tool 'run_command' is denied by permission system"},
      {Permission::kAllow, "", "run_command:{\"command\":\"ls\"}"},
      {kCorrupt, "y", "run_command:{\"command\":\"ls\"}"},
      {kCorrupt, "", "error: tool 'run_command' execution denied by user"},
  };
  for (const Case& c : cases) {
    auto local = NewContext(CancelCtx(), "/p");
    local->SetPermission("run_command", c.permission);
    auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
        {.calls = {Call("run_command", {{"command", "ls"}})}}, {.content = "end"}});
    // Only "allow" and "deny" put no question; an answer left unused fails the test.
    const bool asks = c.permission != Permission::kAllow && c.permission != Permission::kDeny;
    RecordingOutput out(asks ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    Agent agent = New("t", backend, "s", {EchoTool("run_command")}, false, local, 0);
    RunResult r = RunWithHistory(local, agent, {}, "go", out);
    EXPECT_EQ(r.history.at(2).Content, c.want) << c.permission << " " << c.answer;
    if (asks) {
      auto questions = out.Events(KindQuestion);
      ASSERT_EQ(questions.size(), 1u);
      EXPECT_EQ(questions[0].Text,
                "Allow tool 'run_command' to execute? [yes (or y)/no (default)]: "
                "'map[command:ls]'");
    }
  }
}

TEST_F(LoopTest, AlwaysAnswerAllowsTheToolForTheRestOfTheSession) {
  ctx->SetPermission("run_command", Permission::kAsk);
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {Call("run_command", {{"command", "ls"}})}},
                                 {.calls = {Call("run_command", {{"command", "pwd"}})}},
                                 {.content = "end"},
                                 {.calls = {Call("run_command", {{"command", "date"}})}},
                                 {.content = "end"}});
  RecordingOutput out({"a"});  // one answer only: a second question would fail the test
  Agent agent = MakeAgent(backend, {EchoTool("run_command")});
  RunResult first = RunWithHistory(ctx, agent, {}, "go", out);
  EXPECT_EQ(first.history.at(2).Content, "run_command:{\"command\":\"ls\"}");
  EXPECT_EQ(first.history.at(4).Content, "run_command:{\"command\":\"pwd\"}");
  // A later request, in a context of its own below the session's, is not asked either.
  RunResult later = RunWithHistory(ctx->Sub(), agent, {}, "again", out);
  EXPECT_EQ(later.history.at(2).Content, "run_command:{\"command\":\"date\"}");
  auto questions = out.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 1u);
  ASSERT_TRUE(questions[0].Approval.has_value());
  EXPECT_EQ(questions[0].Approval->target, "ls");
  EXPECT_EQ(questions[0].Approval->work_dir, ctx->GetBasePath());
  EXPECT_NE(FindChoice(questions[0].Choices, "a"), nullptr);
  EXPECT_EQ(FindChoice(questions[0].Choices, "ok"), nullptr);
}

TEST_F(LoopTest, PermissionQuestionHidTheCommandBehindAConcealSequence) {
  ctx->SetPermission("run_command", Permission::kAsk);
  const std::string command = "ls \x1b[8m; touch pwned\x1b[0m\r";
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call("run_command", {{"command", command}})}}, {.content = "end"}});
  RecordingOutput out({"n"});
  RunWithHistory(ctx, MakeAgent(backend, {EchoTool("run_command")}), {}, "go", out);
  auto questions = out.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Text,
            "Allow tool 'run_command' to execute? [yes (or y)/no (default)]: "
            "'map[command:ls \\x1b[8m; touch pwned\\x1b[0m\\r]'");
}

TEST_F(LoopTest, CancelWhileAQuestionWaits) {
  ctx->SetPermission("run_command", Permission::kAsk);
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {Call("run_command")}}});
  // Nobody answers; the question is cancelled from another thread once it was asked.
  std::jthread canceller;
  RecordingOutput out;
  out.LeaveQuestionsUnanswered([&, c = ctx->GetContext()](const OutputEvent&) {
    canceller = std::jthread([c] { c.Cancel(); });
  });
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {EchoTool("run_command")}), {}, "go", out);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  // The stopped run keeps its complete turn: the request, the call and its cancelled result.
  ASSERT_EQ(r.history.size(), 3u);
  EXPECT_EQ(r.history[0].Content, "go");
  EXPECT_EQ(r.history[2].Content, "error: tool 'run_command' execution cancelled");
  EXPECT_EQ(backend->requests().size(), 1u);
}

// The user stops a run while the model streams: the turns that were complete stay in the history,
// the cut answer does not, and the broken stream is not reported as an error.
TEST_F(LoopTest, StopWhileTheModelStreams) {
  // The first call returns a tool call, which gives the run one complete turn. The second sends
  // part of an answer, cancels the context and then fails, so the stop falls between a fragment
  // and the end of the reply.
  class StoppedMidStream : public ai::Backend {
   public:
    explicit StoppedMidStream(CancelCtx stop) : stop_(std::move(stop)) {}
    std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&, const std::vector<Message>&,
                                                    const std::vector<ToolDef>&,
                                                    std::optional<bool>,
                                                    const ai::OnDelta& on_delta) override {
      if (++calls_ == 1) {
        ai::ChatResult first;
        first.message = {.Role = "assistant", .Content = "", .ToolCalls = {Call("echo")}};
        return first;
      }
      on_delta("assistant", "half an ans");
      stop_.Cancel();
      return std::unexpected(ErrCanceled);
    }

   private:
    CancelCtx stop_;
    int calls_ = 0;
  };
  auto backend = std::make_shared<StoppedMidStream>(ctx->GetContext());
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}), {}, "go", out);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  // "half an ans" was streamed to the output but must not appear as a fourth message.
  ASSERT_EQ(r.history.size(), 3u);  // user, assistant with the call, tool result
  EXPECT_EQ(r.history[2].Content, "echo:{}");
  EXPECT_TRUE(out.Events(KindError).empty());
}

TEST_F(LoopTest, InterruptionEndsTheRunAfterTheTurn) {
  const Error kEnterPlan = Error::New("enter plan");
  ToolDef interrupting = Tool(
      "plan_enter", [&](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
        // The text becomes the tool's result in the history, and the error is what ends the run.
        return ToolResult::Fatal("entering plan mode", kEnterPlan);
      });
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = "switching", .calls = {Call("plan_enter"), Call("echo")}}});
  RecordingOutput out;
  RunResult r =
      RunWithHistory(ctx, MakeAgent(backend, {interrupting, EchoTool("echo")}), {}, "go", out);
  // The returned error matches both the general loop break and the tool's own error, while its
  // text is the tool's alone. Callers can thus test for either one.
  EXPECT_TRUE(Is(r.err, BreakLoop));
  EXPECT_TRUE(Is(r.err, kEnterPlan));
  EXPECT_EQ(r.err.Text(), "enter plan");
  // An interrupted run still returns the text of its last assistant message.
  EXPECT_EQ(r.text, "switching");
  EXPECT_EQ(r.history.at(2).Content, "entering plan mode");
  EXPECT_EQ(r.history.at(3).Content, "echo:{}");  // the other call of the turn still ran
  // The script holds one reply, and the run must end without asking for a second.
  EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(LoopTest, SpentBudgetAsksForASummaryAndRefusesTools) {
  // One turn with tools, then five summary attempts, all answered with tool calls.
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>(6, {.content = "again", .calls = {Call("echo")}}));
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}, 1), {}, "go", out);
  // The specific error also matches BreakLoop, so code that only checks for a broken loop
  // recognises a spent budget too.
  EXPECT_TRUE(Is(r.err, InteruptMaxRetries));
  EXPECT_TRUE(Is(r.err, BreakLoop));
  EXPECT_EQ(r.text, "again");
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 6u);  // one turn with tools, then five summary attempts
  const auto& last = requests.back().messages;
  // In the summary phase a tool call is answered with this refusal under the tool's name, and the
  // tool is not run. The sixth request shows the refusal given to the fifth reply.
  EXPECT_EQ(last.back().Content, "No tool calls allowed!");
  EXPECT_EQ(last.back().ToolName, "echo");
  // The first summary request ends with the prompt that asks for the summary, placed after the
  // results of the tool turn.
  EXPECT_EQ(requests[1].messages.back().Content, kCompactionSystemPrompt);
  EXPECT_EQ(requests[1].think, std::optional<bool>(true));
  ASSERT_FALSE(r.history.empty());
  EXPECT_EQ(r.history.back().Role, "user");
  // The history stops at the summary prompt: the calls and refusals of the failed attempts are not
  // kept in it.
  EXPECT_EQ(r.history.back().Content, kCompactionSystemPrompt);
}

TEST_F(LoopTest, SummaryStatisticsLineMeasuresTheRealDuration) {
  // The server reports tokens but no duration: the line gives the time the request took.
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = "work", .calls = {Call("echo")}},
      {.content = "summary", .prompt_tokens = 10, .completion_tokens = 5}});
  RecordingOutput out;
  RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}, 1), {}, "go", out);
  auto debug = out.Events(KindDebug);
  ASSERT_FALSE(debug.empty());
  EXPECT_THAT(debug.back().Text,
              StartsWith("ai stats: prompt=10 tok, completion=5 tok, duration="));
  EXPECT_THAT(debug.back().Text, Not(HasSubstr("duration=0s")));
}

TEST_F(LoopTest, SummaryFailureIsWrapped) {
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {Call("echo")}}, {.err = Error::New("server down")}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}, 1), {}, "go", out);
  // The wrapping puts the reason for the summary in front of the backend's own text, so the
  // message tells both what the loop was doing and what failed.
  EXPECT_EQ(r.err.Text(), "agent: max iterations reached: server down");
  EXPECT_EQ(r.text, "");
}

TEST_F(LoopTest, BackendFailureEndsTheRunWithTheHistorySoFar) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call("echo")}}, {.err = Error::New("connection refused")}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}), {}, "go", out);
  EXPECT_EQ(r.err.Text(), "connection refused");
  // The failed second call adds nothing, and the first turn stays whole with its call and result.
  EXPECT_EQ(r.history.size(), 3u);  // user, assistant, tool
  auto errors = out.Events(KindError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().Text, "connection refused");
}

// A failed model call reached the screen three times: the backend's error fragment, the loop's
// error event and the screen's own display of the run's error.
TEST_F(LoopTest, ABackendErrorIsShownOnce) {
  // The budget decides which request meets the error: with 0 it is the second ordinary turn, with
  // 1 it is the summary after the first turn. The summary path adds its prefix, and the single
  // error event must carry the same full text as the returned error.
  struct Case {
    const char* name;
    int64_t budget;
    std::string want;
  };
  const Case cases[] = {
      {"turn", 0, "ollama API: status 500 Internal Server Error - boom"},
      {"summary", 1,
       "agent: max iterations reached: ollama API: status 500 Internal Server Error "
       "- boom"},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
        {.calls = {Call("echo")}},
        {.err = Error::New("ollama API: status 500 Internal Server Error - boom")}});
    RecordingOutput out;
    RunResult r =
        RunWithHistory(ctx, MakeAgent(backend, {EchoTool("echo")}, c.budget), {}, "go", out);
    EXPECT_EQ(r.err.Text(), c.want) << c.name;
    auto errors = out.Events(KindError);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].Text, c.want) << c.name;
    // The screen sees that it was shown; callers still recognise the backend's error.
    EXPECT_TRUE(Is(r.err, ErrShown)) << c.name;
  }
}

// A busy server's retries are shown as debug events.
TEST_F(LoopTest, RetryNoticesBecomeDebugEvents) {
  // Sends a notice through the delta callback before an ordinary reply, as a backend that retries
  // would. The text must come out unchanged, and the notice must not fail the run.
  struct NoticeBackend : ai::Backend {
    std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&, const std::vector<Message>&,
                                                    const std::vector<ToolDef>&,
                                                    std::optional<bool>,
                                                    const ai::OnDelta& on_delta) override {
      on_delta("debug", "POST \"u\": 503 Service Unavailable; retry 1 of 3 in 1s");
      ai::ChatResult r;
      r.message = {.Role = "assistant", .Content = "ok"};
      return r;
    }
  };
  RecordingOutput out;
  Agent a = New("test", std::make_shared<NoticeBackend>(), "sys", {}, false, ctx, 0);
  RunResult r = RunWithHistory(ctx, a, {}, "go", out);
  ASSERT_FALSE(r.err);
  auto debug = out.Events(KindDebug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug[0].Text, "POST \"u\": 503 Service Unavailable; retry 1 of 3 in 1s");
}

TEST_F(LoopTest, CancelledBeforeATurn) {
  // Cancelling before the run starts means the empty script must never be asked for a reply.
  ctx->GetContext().Cancel();
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, {}), {}, "go", out);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_TRUE(backend->requests().empty());
  ASSERT_EQ(r.history.size(), 1u);  // the request itself stays
  EXPECT_EQ(r.history[0].Content, "go");
}

TEST(StatsFormatTest, Lines) {
  using std::chrono::milliseconds;
  // Without a reported total the rate uses the sum of both counts: 150 tokens in 1.5 seconds is
  // 100 per second. The sum itself is not printed as a total.
  EXPECT_EQ(FormatAIStatsDebug({.PromptTokens = 100, .CompletionTokens = 50}, milliseconds(1500)),
            "ai stats: prompt=100 tok, completion=50 tok, duration=1.5s, rate=100.00 tok/s");
  // Reported values win over derived ones: a total of 40 replaces 1 + 2, and the 2 seconds given
  // in nanoseconds replace the measured millisecond, so the rate is 40 / 2 = 20.
  EXPECT_EQ(FormatAIStatsDebug({.PromptTokens = 1,
                                .CompletionTokens = 2,
                                .TotalTokens = 40,
                                .CachedPromptTokens = 3,
                                .ReasoningTokens = 4,
                                .TotalDuration = 2'000'000'000},
                               milliseconds(1)),
            "ai stats: prompt=1 tok, completion=2 tok, total=40 tok, cached_prompt=3 tok, "
            "reasoning=4 tok, duration=2s, rate=20.00 tok/s");
  // A zero duration gives a rate of 0.00 instead of a division by zero, and optional counts that
  // are zero are left out.
  EXPECT_EQ(FormatAIStatsDebug({}, std::chrono::nanoseconds(0)),
            "ai stats: prompt=0 tok, completion=0 tok, duration=0s, rate=0.00 tok/s");
}

}  // namespace
}  // namespace mivo::agent
