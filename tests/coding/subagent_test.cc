/*
 * Runs sub-agents against scripted or endless model backends and checks their answers, their
 * requests to the model and what they write to the output. Script fills both the backend and the
 * workflow, so it comes before any use of wf, except where a test builds its own workflow.
 * RunAgent and the tools from AgentToolDef and ExplorerToolDef then use up the scripted replies in
 * order. A run that starts opens a nested channel on the caller's RecordingOutput, while the
 * backend keeps the requests, whose messages and tool counts show what the model was given.
 */
#include "coding/subagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/agent.h"
#include "support/endless_backend.h"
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

class SubAgentTest : public ::testing::Test {
 protected:
  // Declared before ctx, whose initializer calls dir.path(); members are initialized in the order
  // of declaration.
  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<ScriptedBackend> backend;
  std::unique_ptr<MivoAgentWorkflow> wf;

  // Each model request takes the next reply, so the number and order of replies spell out the
  // exact course of a run, summary requests included.
  void Script(std::vector<ScriptedReply> replies, settings::Settings settings = {}) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
    wf = std::make_unique<MivoAgentWorkflow>(
        std::make_shared<const settings::Settings>(std::move(settings)),
        [this](const std::string&) {
          // The model name is ignored, so all agents of this workflow share one script, and an
          // index into requests() counts across them.
          return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
        });
  }
};

TEST_F(SubAgentTest, InvalidTypeIsRejectedWithoutEvents) {
  // No replies are needed, because the type is checked before the model is asked.
  Script({});
  RecordingOutput out;
  // The type must match exactly: a capital letter or a leading space is enough to refuse it.
  for (const char* bad : {"Explorer", " explorer"}) {
    auto r = RunAgent(*wf, ctx, "d", "p", bad, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              std::string("Invalid agent type: ") + bad + ". Valid types: general, explorer");
  }
  // A refused call leaves no trace in the output: neither a tool call event nor a nested channel.
  EXPECT_TRUE(out.Events(KindToolCall).empty());
  EXPECT_TRUE(out.SubChannels().empty());
}

TEST_F(SubAgentTest, AgentToolArguments) {
  // One reply is enough for three calls, since the two with a missing argument end before any
  // model request.
  Script({{.content = "done"}});
  ToolDef tool = AgentToolDef(*wf);
  RecordingOutput out;
  EXPECT_EQ(tool.Execute(ctx, {{"prompt", "p"}}, out).err.Text(),
            "Invalid or missing argument description");
  EXPECT_EQ(tool.Execute(ctx, {{"description", "d"}}, out).err.Text(),
            "Invalid or missing argument prompt");
  ToolResult r =
      tool.Execute(ctx, {{"description", "d"}, {"prompt", "do it"}, {"subagent_type", 3}}, out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "done");
  ASSERT_EQ(out.SubChannels().size(), 1u);
  EXPECT_EQ(out.SubChannels()[0].name, "general-Agent");  // a non-string type means general
  EXPECT_TRUE(out.SubChannels()[0].channel->closed());
  EXPECT_EQ(out.Events(KindToolCall).at(0).Name, "general-Agent");
  // The prompt is written to the nested channel as its first assistant output, ahead of the
  // answer.
  EXPECT_EQ(out.SubChannels()[0].channel->Events(KindAssistantOutput).at(0).Text, "do it");
}

TEST_F(SubAgentTest, SubAgentsGetTheFullToolListAndTheirPrompt) {
  settings::Settings settings;
  settings.paths.project_name.value = "demo";
  Script({{.content = "ok"}, {.content = "ok"}}, settings);
  RecordingOutput out;
  ASSERT_TRUE(RunAgent(*wf, ctx, "look", "find it", "explorer", out).has_value());
  // Each run ends with its first plain reply, so request 0 belongs to the explorer and request 1
  // to the general agent.
  auto req = backend->requests().at(0);
  EXPECT_THAT(req.messages[0].Content,
              HasSubstr("working in the demo project located at " + dir.path() + "."));
  EXPECT_THAT(req.messages[0].Content, HasSubstr("## reserve Bash"));
  EXPECT_GE(req.tool_count, 11u);  // built-ins, search_documentation, git_add, git_commit
  ASSERT_TRUE(RunAgent(*wf, ctx, "do", "change it", "general", out).has_value());
  EXPECT_THAT(backend->requests().at(1).messages[0].Content, HasSubstr("Current directory: "));
}

// The user's settings reach the sub-agent: its model name starts as the default model, and its
// conversation is compacted at the settings' budget.
TEST_F(SubAgentTest, SettingsGiveTheModelAndTheBudget) {
  settings::Settings settings;
  settings.models.default_model.value = "my-model";
  settings.agent.max_context_tokens.value = 100000;
  // A reply with a tool call keeps the run going. Two such turns come before the full one, so
  // there is older history to summarize.
  ScriptedReply turn{.content = "looking", .calls = {Call("glob", {{"pattern", "*"}})}};
  ScriptedReply full = turn;
  full.prompt_tokens = 90000;  // 90 % of the budget: the older turns are summarized
  // Requests 0 to 2 are the tool turns, 3 asks for the summary without offering tools, and 4
  // continues the task, which makes the five counted below.
  Script({turn, turn, full, {.content = "summary"}, {.content = "done"}}, settings);
  EXPECT_EQ(wf->Model(), "my-model");
  EXPECT_EQ(wf->ModelAgent(), "my-model");
  EXPECT_EQ(wf->ModelExplorer(), "my-model");
  EXPECT_EQ(wf->ModelKnowledgeDB(), "my-model");
  RecordingOutput out;
  auto r = RunAgent(*wf, ctx, "do", "change it", "general", out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The summary only replaces history; the caller gets the reply that follows it.
  EXPECT_EQ(*r, "done");
  ASSERT_EQ(backend->requests().size(), 5u);
  EXPECT_EQ(backend->requests()[3].tool_count, 0u);  // the summary request
}

TEST_F(SubAgentTest, SpentBudgetContinuesFromTheCheckpoint) {
  // 20 turns with tool calls, 5 summary attempts answered with tools refused, then a plain answer.
  std::vector<ScriptedReply> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(
        {.content = "working", .calls = {Call("glob", {{"pattern", "*" + std::to_string(i)}})}});
  }
  // The first summary attempt already gets a text here, so 22 replies cover the run: 20 tool
  // turns, this checkpoint and the final answer.
  replies.push_back({.content = "checkpoint summary"});
  replies.push_back({.content = "final answer"});
  Script(replies);
  RecordingOutput out;
  auto r = RunAgent(*wf, ctx, "long", "big job", "general", out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "final answer");
  // The checkpoint is shown as a debug event in the nested channel and is not returned as the
  // answer.
  auto debug = out.SubChannels().at(0).channel->Events(KindDebug);
  bool saw_summary = false;
  for (const auto& e : debug) saw_summary |= e.Text == "checkpoint summary";
  EXPECT_TRUE(saw_summary);
  // The last request is the continuation; finding the checkpoint there as an assistant message
  // proves that the new run starts from it.
  auto last = backend->requests().back().messages;
  bool summary_in_history = false;
  for (const auto& m : last) {
    summary_in_history |= m.Role == "assistant" && m.Content == "checkpoint summary";
  }
  EXPECT_TRUE(summary_in_history);
}

TEST_F(SubAgentTest, ASubAgentThatNeverFinishesIsStoppedAfterTwentyContinuations) {
  // This backend never gives a finishing answer, so only the limit on continuations ends the run.
  // At 20 turns and 5 summary attempts, 21 runs make 525 calls.
  auto endless = std::make_shared<mivo::testing::EndlessBackend>();
  wf = std::make_unique<MivoAgentWorkflow>([&](const std::string&) {
    return std::expected<std::shared_ptr<ai::Backend>, Error>(endless);
  });
  RecordingOutput out;
  auto r = RunAgent(*wf, ctx, "long", "big job", "general", out);
  ASSERT_FALSE(r.has_value());
  const std::string want =
      "the sub-agent stopped after 20 continuations without finishing its task";
  EXPECT_EQ(r.error().Text(), want);
  // The same text reaches the caller as the returned error and the nested channel as a single
  // error event.
  auto errors = out.SubChannels().at(0).channel->Events(KindError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, want);
  // The first run and twenty continuations, each of 20 turns and 5 summary attempts.
  EXPECT_EQ(endless->calls, 21 * (kSubAgentMaxTurns + 5));
}

TEST_F(SubAgentTest, ExplorerAnswersWithItsCheckpointWhenTheBudgetIsSpent) {
  // Fifty tool turns use up the explorer's budget and reply 51 is its checkpoint. Unlike the
  // general agent, it does not continue: the checkpoint itself becomes the result, without an
  // error.
  std::vector<ScriptedReply> replies(50, {.calls = {Call("glob", {{"pattern", "*.cc"}})}});
  replies.push_back({.content = "main is in src/main.cc, probably"});
  Script(replies);
  RecordingOutput out;
  ToolResult r = ExplorerToolDef(*wf).Execute(ctx, {{"query", "where is main"}}, out);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "main is in src/main.cc, probably");
}

TEST_F(SubAgentTest, ExplorerIsReadOnly) {
  Script({{.content = "peek", .calls = {Call("run_command", {{"command", "rm -rf x"}})}},
          {.content = "found"}});
  // The caller allows the command, so the refusal below can only come from the explorer's own
  // permissions.
  ctx->SetPermission("run_command", Permission::kAllow);
  ToolDef tool = ExplorerToolDef(*wf);
  RecordingOutput out;
  // The missing query is reported before any model request, so both replies are left for the real
  // call.
  EXPECT_EQ(tool.Execute(ctx, {}, out).err.Text(), "Invalid or missing argument query");
  ToolResult r = tool.Execute(ctx, {{"query", "where is main"}}, out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "found");
  ASSERT_EQ(out.SubChannels().size(), 1u);
  EXPECT_EQ(out.SubChannels()[0].name, "explorer: where is main");
  auto reqs = backend->requests();
  EXPECT_EQ(reqs[0].tool_count, 5u);  // read_file, list_dir, glob, grep, search_documentation
  EXPECT_THAT(reqs[0].messages[1].Content, HasSubstr("# Current directory structure:"));
  // The refusal goes back to the model as the tool's result, so the run carries on to its second
  // reply instead of failing.
  EXPECT_EQ(reqs[1].messages.back().Content,
            "error: tool 'run_command' is denied by permission system");
  // the caller's context is untouched
  EXPECT_EQ(ctx->PermissionEntry("run_command"), Permission::kAllow);
}

TEST_F(SubAgentTest, TwoSubAgentsInOneTurnHaveTheirOwnChannels) {
  // The coordinator takes the first and last replies and the sub-agents the two between. Those two
  // are identical, so it does not matter which sub-agent asks first.
  Script({{.content = "both",
           .calls = {Call("agent", {{"description", "a"}, {"prompt", "pa"}}),
                     Call("agent", {{"description", "b"}, {"prompt", "pb"}})}},
          {.content = "sub done"},
          {.content = "sub done"},
          {.content = "both finished"}});
  // The coordinator-like agent runs two agent calls; each sub-agent answers "sub done".
  RecordingOutput out;
  // The coordinator gets the backend directly and the sub-agents through the workflow's factory,
  // yet they all draw on the same script.
  agent::Agent coordinator =
      agent::New("coordinator", backend, "s", {AgentToolDef(*wf)}, false, ctx, 2);
  agent::RunResult r = agent::RunWithHistory(ctx, coordinator, {}, "go", out);
  ASSERT_EQ(out.SubChannels().size(), 2u);
  for (const auto& [name, nested] : out.SubChannels()) {
    EXPECT_EQ(name, "general-Agent");
    EXPECT_TRUE(nested->closed());
    EXPECT_EQ(nested->Events(KindAssistantOutput).size(), 2u);  // prompt, then answer
  }
  // History holds "go" at 0 and the turn with both calls at 1, so the two tool results are at 2
  // and 3.
  EXPECT_EQ(r.history.at(2).Content, "sub done");
  EXPECT_EQ(r.history.at(3).Content, "sub done");
  EXPECT_EQ(r.text, "both finished");
}

}  // namespace
}  // namespace mivo::coding
