// The typed fields of the events an agent's run sends: the usage of each model turn, and the call
// that tool calls, tool results and the calls' closing records belong to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/agent.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using testing::Call;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;

ToolDef ReturningTool(std::string name, ToolResult result) {
  return ToolDef(ToolEffect::kReadOnly, {.Name = std::move(name)},
                 [result](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
                   return result;
                 });
}

// Announces itself with the label "Do", reports a result, and answers "done".
ToolDef AnnouncingTool(std::string name) {
  return ToolDef(
      ToolEffect::kReadOnly, {.Name = std::move(name)},
      [](const std::shared_ptr<Context>&, const nlohmann::json& args, OutputChannel& out) {
        out.Send({.Kind = KindToolCall, .Text = "Doing " + args.dump(), .Name = "Do"});
        out.Send({.Kind = KindToolResult, .Text = "did it"});
        return ToolResult{"done", {}};
      });
}

std::vector<OutputEvent> ClosingRecords(const RecordingOutput& out) {
  std::vector<OutputEvent> ends;
  for (const OutputEvent& ev : out.Events(KindToolResult)) {
    if (IsToolCallEnd(ev)) ends.push_back(ev);
  }
  return ends;
}

class LoopEventsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");

  RunResult Run(std::vector<ScriptedReply> script, std::vector<ToolDef> tools, OutputChannel& out,
                int64_t budget = 0) {
    auto backend = std::make_shared<ScriptedBackend>(std::move(script));
    return RunWithHistory(ctx, New("test", backend, "s", std::move(tools), false, ctx, budget), {},
                          "go", out);
  }
};

TEST_F(LoopEventsTest, EachTurnsUsageRidesOnItsStatisticsLine) {
  RecordingOutput out;
  Run({{.content = "a", .calls = {Call("t")}, .prompt_tokens = 10, .completion_tokens = 5},
       {.content = "b", .calls = {Call("t")}},  // reports nothing: no statistics line
       {.content = "c", .prompt_tokens = 30, .completion_tokens = 2, .cached_prompt_tokens = 8}},
      {ReturningTool("t", {"ok", {}})}, out);
  std::vector<TurnUsage> usages;
  for (const OutputEvent& ev : out.Events(KindDebug)) {
    if (ev.Usage) {
      EXPECT_TRUE(ev.Text.starts_with("ai stats: ")) << ev.Text;
      usages.push_back(*ev.Usage);
    }
  }
  EXPECT_EQ(
      usages,
      (std::vector<TurnUsage>{
          // The scripted backend reports no total, as Ollama does: prompt and completion count.
          {.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15, .model_turn = 1},
          {.prompt_tokens = 30,
           .completion_tokens = 2,
           .total_tokens = 32,
           .cached_prompt_tokens = 8,
           .model_turn = 3},
      }));
}

TEST_F(LoopEventsTest, SummaryTurnsGoOnCountingTheRunsModelCalls) {
  RecordingOutput out;
  RunResult r = Run({{.calls = {Call("t")}, .prompt_tokens = 1, .completion_tokens = 1},
                     {.calls = {Call("t")}, .prompt_tokens = 2, .completion_tokens = 1},
                     {.content = "summary", .prompt_tokens = 3, .completion_tokens = 1}},
                    {ReturningTool("t", {"ok", {}})}, out, /*budget=*/1);
  ASSERT_TRUE(Is(r.err, InteruptMaxRetries));
  std::vector<int64_t> turns;
  for (const OutputEvent& ev : out.Events(KindDebug)) {
    if (ev.Usage) turns.push_back(ev.Usage->model_turn);
  }
  EXPECT_EQ(turns, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(LoopEventsTest, ToolEventsCarryTheirCallAndEveryCallEndsWithAClosingRecord) {
  RecordingOutput out;
  Run({{.calls = {Call("plain"), Call("announcing", {{"path", "a.txt"}})}}, {.content = "end"}},
      {ReturningTool("plain", {"ok", {}}), AnnouncingTool("announcing")}, out);

  std::vector<OutputEvent> calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].Call);
  EXPECT_EQ(calls[0].Call->id, "1");
  EXPECT_EQ(calls[0].Call->tool, "announcing");
  EXPECT_EQ(calls[0].Call->arguments, nlohmann::json({{"path", "a.txt"}}));
  EXPECT_FALSE(calls[0].Call->status);
  EXPECT_EQ(calls[0].Name, "Do");

  std::vector<OutputEvent> shown;
  for (const OutputEvent& ev : out.Events(KindToolResult)) {
    if (!IsToolCallEnd(ev)) shown.push_back(ev);
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Text, "did it");
  ASSERT_TRUE(shown[0].Call);
  EXPECT_EQ(shown[0].Call->id, "1");
  EXPECT_EQ(shown[0].Call->tool, "announcing");

  // One closing record per call, in whatever order the calls ended, with the tool's label, the
  // call's arguments and the result the model is given.
  std::map<std::string, OutputEvent> ends;
  for (const OutputEvent& ev : ClosingRecords(out)) ends.emplace(ev.Call->id, ev);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends["0"].Call->tool, "plain");
  EXPECT_EQ(ends["0"].Name, "");
  EXPECT_EQ(ends["0"].Text, "ok");
  EXPECT_EQ(ends["0"].Call->arguments, nlohmann::json::object());
  EXPECT_EQ(ends["1"].Call->tool, "announcing");
  EXPECT_EQ(ends["1"].Name, "Do");
  EXPECT_EQ(ends["1"].Text, "done");
  EXPECT_EQ(ends["1"].Call->arguments, nlohmann::json({{"path", "a.txt"}}));
  for (auto& [id, ev] : ends) EXPECT_EQ(ev.Call->status, ToolStatus::kOk) << id;
}

TEST_F(LoopEventsTest, ClosingRecordTellsHowTheCallEnded) {
  struct Case {
    std::string label;
    ToolCall call;
    Permission permission;
    std::vector<std::string> answers;
    ToolStatus want;
  } cases[] = {
      {"ran", Call("ok"), Permission::kAllow, {}, ToolStatus::kOk},
      // A result that merely reads like a failure is still a success.
      {"text like a failure", Call("error_text"), Permission::kAllow, {}, ToolStatus::kOk},
      {"failure for the model", Call("model_error"), Permission::kAllow, {}, ToolStatus::kError},
      {"error returned", Call("fails"), Permission::kAllow, {}, ToolStatus::kError},
      {"ended the run", Call("ends_run"), Permission::kAllow, {}, ToolStatus::kOk},
      {"unknown tool", Call("missing"), Permission::kAllow, {}, ToolStatus::kError},
      {"no name", Call(""), Permission::kAllow, {}, ToolStatus::kError},
      {"denied by the gate", Call("ok"), Permission::kDeny, {}, ToolStatus::kDenied},
      {"refused by the user", Call("ok"), Permission::kAsk, {"no"}, ToolStatus::kDenied},
      {"allowed by the user", Call("ok"), Permission::kAsk, {"y"}, ToolStatus::kOk},
  };
  std::vector<ToolDef> tools = {
      ReturningTool("ok", {"fine", {}}),
      ReturningTool("error_text", {"error: is what the file says", {}}),
      ReturningTool("model_error", ToolResult::ModelError("no such file")),
      ReturningTool("fails", {"", Error::New("disk full")}),
      ReturningTool("ends_run", ToolResult::Fatal("stopping", Error::New("enough"))),
  };
  for (const Case& c : cases) {
    ctx->SetPermission(c.call.Function.Name, c.permission);
    RecordingOutput out(c.answers);
    bool ends_run = c.call.Function.Name == "ends_run";
    std::vector<ScriptedReply> script = {{.calls = {c.call}}};
    if (!ends_run) script.push_back({.content = "end"});
    Run(std::move(script), tools, out);
    std::vector<OutputEvent> ends = ClosingRecords(out);
    ASSERT_EQ(ends.size(), 1u) << c.label;
    EXPECT_EQ(ends[0].Call->id, "0") << c.label;
    EXPECT_EQ(ends[0].Call->tool, c.call.Function.Name) << c.label;
    EXPECT_EQ(ends[0].Call->status, c.want) << c.label;
  }
}

TEST_F(LoopEventsTest, SubAgentEventsBelongToTheirOwnCallsNotToTheDelegatingOne) {
  RecordingOutput out;
  ToolDef delegating(
      ToolEffect::kSteersWorkflow, {.Name = "delegate"},
      [](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel& out) {
        auto nested = out.GetSubOutputChannel("helper");
        nested->Send({.Kind = KindToolCall, .Text = "Reading", .Name = "Read"});
        (void)nested->Close();
        return ToolResult{"delegated", {}};
      });
  Run({{.calls = {Call("delegate")}}, {.content = "end"}}, {delegating}, out);
  ASSERT_EQ(out.SubChannels().size(), 1u);
  std::vector<OutputEvent> nested = out.SubChannels()[0].channel->Events(KindToolCall);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_FALSE(nested[0].Call);
}

// Streams each call of its one reply as a few fragments, as Chat Completions servers do, then
// ends the run with "end".
class DraftingBackend : public ai::Backend {
 public:
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&, const std::vector<Message>&,
                                                  const std::vector<ToolDef>&, std::optional<bool>,
                                                  const ai::OnDelta& on_delta) override {
    ai::ChatResult result;
    if (turns_++ > 0) {
      result.message = {.Role = "assistant", .Content = "end"};
      return result;
    }
    for (int i = 0; i < 3; ++i) on_delta("tool_call", "t");
    result.message = {.Role = "assistant", .ToolCalls = {Call("t")}};
    return result;
  }

 private:
  int turns_ = 0;
};

// Regression: the fragments of a streamed tool call reached no front end, so nothing counted
// while a model wrote a long call. Each becomes an event naming the tool, with nothing to show.
TEST_F(LoopEventsTest, RegressionStreamedToolCallsSentNoEvents) {
  RecordingOutput out;
  auto backend = std::make_shared<DraftingBackend>();
  RunResult r = RunWithHistory(
      ctx, New("test", backend, "s", {ReturningTool("t", {"ok", {}})}, false, ctx, 0), {}, "go",
      out);
  ASSERT_FALSE(r.err) << r.err.Text();
  std::vector<OutputEvent> drafts;
  for (const OutputEvent& ev : out.Events()) {
    if (IsToolCallDraft(ev)) drafts.push_back(ev);
  }
  ASSERT_EQ(drafts.size(), 3u);
  for (const OutputEvent& ev : drafts) {
    EXPECT_EQ(*ev.DraftingTool, "t");
    EXPECT_EQ(ev.Kind, KindNone);
    EXPECT_EQ(ev.Text, "");
  }
}

}  // namespace
}  // namespace mivo::agent
