// The tools of MCP servers in the coding workflow: who gets them, under which permission, the
// wait at the start of a request, and /mcp. The servers are small SDK-built servers from the
// MCP tests (tools page_tool_1..5, of which the odd ones only read, and add_tool).
#include "coding/mcp_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coding/coordinator.h"
#include "coding/project_context.h"
#include "coding/subagent.h"
#include "mcp/fixtures.h"
#include "mcp/manager.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using ::testing::HasSubstr;

std::vector<std::string> McpNames(const std::vector<ToolDef>& defs) {
  std::vector<std::string> names;
  for (const ToolDef& d : defs) {
    if (d.Function.Name.starts_with("mcp__")) names.push_back(d.Function.Name);
  }
  return names;
}

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mcp::ServerConfigs configs;
    configs.servers.push_back(mcp::StdioConfig("sdk", mivo::testing::SdkTestServerCommand()));
    mcp::ServerConfig trusted = mcp::StdioConfig("trusted", mivo::testing::SdkTestServerCommand());
    trusted.trust = true;
    configs.servers.push_back(trusted);
    configs.errors.push_back({"broken", Error::New("mcp_servers.broken.comand: unknown setting")});
    manager = std::make_shared<mcp::Manager>(std::move(configs));
    wf = std::make_unique<MivoAgentWorkflow>([this](const std::string&) {
      return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
    });
    wf->SetMcp(manager);
  }

  // Only the sub-agent test calls the model; the others leave it alone.
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<mcp::Manager> manager;
  std::unique_ptr<MivoAgentWorkflow> wf;
  std::shared_ptr<Context> ctx = NewContext(mcp::Bounded(), "/");
};

// A request waits for the servers still starting (here none was started yet), and tells the user
// once about what went wrong with them.
TEST_F(McpToolsTest, ARequestWaitsForTheServersAndTellsOnce) {
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  for (const mcp::ServerStatus& s : manager->Status()) {
    EXPECT_NE(s.state, mcp::ServerState::kStarting) << s.name;
  }
  auto errors = out.Events(KindError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "config.yaml: mcp_servers.broken.comand: unknown setting\n");
  PrepareMcpServers(*wf, ctx, out);
  EXPECT_EQ(out.Events(KindError).size(), 1u);
}

TEST_F(McpToolsTest, CoordinatorGetsAllToolsAndInPlanModeOnlyThoseThatOnlyRead) {
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  std::vector<ToolDef> defs = CoordinatorToolDef(*wf, ctx);
  ASSERT_EQ(defs.size(), 9u + 12u);
  EXPECT_EQ(defs[8].Function.Name, "git_commit");  // the built-in tools first, as they were
  EXPECT_EQ(McpNames(defs)[0], "mcp__sdk__page_tool_1");
  EXPECT_EQ(McpNames(defs)[6], "mcp__trusted__page_tool_1");

  wf->SetPlanMode(true);
  EXPECT_EQ(McpNames(CoordinatorToolDef(*wf, ctx)),
            (std::vector<std::string>{"mcp__sdk__page_tool_1", "mcp__sdk__page_tool_3",
                                      "mcp__sdk__page_tool_5", "mcp__trusted__page_tool_1",
                                      "mcp__trusted__page_tool_3", "mcp__trusted__page_tool_5"}));
}

// A tool asks unless its server is trusted, it only reads, or /allow-all is on.
TEST_F(McpToolsTest, PermissionsAskUnlessTrustedReadOnlyOrAllowAll) {
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  AutoApprove(*wf, ctx);
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__page_tool_2"), Permission::kAsk);
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__add_tool"), Permission::kAsk);
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__page_tool_1"), Permission::kAllow);
  EXPECT_EQ(ctx->PermissionEntry("mcp__trusted__page_tool_2"), Permission::kAllow);

  wf->SetAllowShell(true);  // /allow-shell alone is not enough
  AutoApprove(*wf, ctx);
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__page_tool_2"), Permission::kAsk);
  ASSERT_TRUE(wf->Command(ctx, "/allow-all", out).has_value());
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__page_tool_2"), Permission::kAllow);
  ASSERT_TRUE(wf->Command(ctx, "/allow-edits", out).has_value());  // all is no longer on
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__page_tool_2"), Permission::kAsk);
}

// A tool the server adds while connected gets its entry when an agent is offered it.
TEST_F(McpToolsTest, AToolAddedLaterAsksToo) {
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  AutoApprove(*wf, ctx);
  auto added = manager->servers()[0]->CallTool(mcp::Bounded(), "add_tool", {{"name", "late"}});
  ASSERT_TRUE(added.has_value());
  ASSERT_TRUE(mcp::Eventually(
      [&] { return mcp::FindTool(manager->servers()[0]->Tools(), "late") != nullptr; }));
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__late"), std::nullopt);  // no entry yet
  EXPECT_THAT(McpNames(CoordinatorToolDef(*wf, ctx)), ::testing::Contains("mcp__sdk__late"));
  EXPECT_EQ(ctx->PermissionEntry("mcp__sdk__late"), Permission::kAsk);
}

// A tool the server adds during a model turn is offered from the next turn of the same request,
// and can be called there.
TEST_F(McpToolsTest, ChangedToolListAppliesFromTheNextModelTurn) {
  using mivo::testing::Call;
  backend = std::make_shared<ScriptedBackend>(std::vector<mivo::testing::ScriptedReply>{
      {.calls = {Call("mcp__trusted__add_tool", {{"name", "late"}})}},
      {.calls = {Call("mcp__trusted__late")}},
      {.content = "done"}});
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  agent::RunResult r = RunCoordinator(*wf, ctx, "add a tool and use it", out, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].tool_count, requests[0].tool_count + 1);
  std::vector<std::string> results;
  for (const Message& m : r.history) {
    if (m.Role == "tool") results.push_back(m.Content);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"added late", "called late"}));
}

TEST_F(McpToolsTest, GeneralSubAgentsGetTheToolsExplorersDoNot) {
  backend = std::make_shared<ScriptedBackend>(
      std::vector<mivo::testing::ScriptedReply>{{.content = "ok"}, {.content = "ok"}});
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  RecordingOutput nested;
  ASSERT_TRUE(RunAgent(*wf, ctx, "look", "find it", "explorer", nested).has_value());
  ASSERT_TRUE(RunAgent(*wf, ctx, "do", "change it", "general", nested).has_value());
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].tool_count, requests[0].tool_count + 12);
}

TEST_F(McpToolsTest, McpCommandListsServersStatesAndTools) {
  RecordingOutput out;
  PrepareMcpServers(*wf, ctx, out);
  auto reply = wf->Command(ctx, "/mcp", out);
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, HasSubstr("- **sdk**: ready  \n  stdio: node "));
  EXPECT_THAT(*reply, HasSubstr("6 tools: `page_tool_1` (read-only), `page_tool_2`, "));
  EXPECT_THAT(*reply, HasSubstr("- **trusted**: ready, trusted"));
  EXPECT_THAT(*reply,
              HasSubstr("- **broken**: failed: mcp_servers.broken.comand: unknown setting"));
  auto shown = out.Events(KindAssistantOutput);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Text, *reply + "\n");
  EXPECT_EQ(*wf->AutoComplete(ctx, "/mc", ""), "/mcp");
}

// /mcp login and /mcp logout name a server; one that does not sign in says why.
TEST_F(McpToolsTest, LoginAndLogoutNameAServer) {
  RecordingOutput out;
  EXPECT_EQ(*wf->Command(ctx, "/mcp login", out), "Usage: /mcp login NAME\n");
  auto unknown = wf->Command(ctx, "/mcp logout nosuch", out);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "no MCP server is named \"nosuch\"");
  auto stdio = wf->Command(ctx, "/mcp login sdk", out);
  ASSERT_FALSE(stdio.has_value());
  EXPECT_EQ(stdio.error().Text(),
            "signing in to MCP server sdk: only servers reached over HTTP sign in");
  auto nothing = wf->Command(ctx, "/mcp logout sdk", out);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text(), "sdk: there was no sign-in to forget");
  EXPECT_THAT(*wf->Command(ctx, "/mcp", out), HasSubstr("- **sdk**"));  // /mcp itself still lists
}

TEST(McpToolsWithoutServersTest, NothingOfferedAndMcpSaysHowToConfigure) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/");
  RecordingOutput out;
  PrepareMcpServers(wf, ctx, out);
  EXPECT_TRUE(McpNames(CoordinatorToolDef(wf, ctx)).empty());
  EXPECT_THAT(*wf.Command(ctx, "/mcp", out), HasSubstr("No MCP servers are configured."));
}

}  // namespace
}  // namespace mivo::coding
