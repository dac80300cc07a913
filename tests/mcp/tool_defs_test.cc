// The tools of MCP servers as the agents offer them to the model.
#include "mcp/tool_defs.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/output_budget.h"
#include "fixtures.h"
#include "support/recording_output.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

const McpTool* Find(const std::vector<McpTool>& tools, const std::string& name) {
  for (const McpTool& t : tools) {
    if (t.def.Function.Name == name) return &t;
  }
  return nullptr;
}

TEST(OfferedToolsTest, ServerToolsAsModelToolsWithTheirSchemaAndResults) {
  ServerConfigs configs;
  configs.servers.push_back(StdioConfig("everything", testing::EverythingServerCommand()));
  ServerConfig trusted = StdioConfig("sdk", testing::SdkTestServerCommand());
  trusted.trust = true;
  configs.servers.push_back(trusted);
  Manager manager(std::move(configs));
  manager.StartAll();
  manager.WaitWhileStarting(Bounded());
  std::vector<McpTool> tools = OfferedTools(manager);

  const McpTool* echo = Find(tools, "mcp__everything__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->def.Function.Description, "Echoes back the input string");
  ASSERT_TRUE(echo->def.Function.Parameters.has_value());
  ASSERT_TRUE(echo->def.Function.Parameters->Raw.has_value());
  EXPECT_EQ(*echo->def.Function.Parameters->Raw,
            FindTool(manager.servers()[0]->Tools(), "echo")->input_schema);
  EXPECT_FALSE(echo->read_only);
  EXPECT_FALSE(echo->trusted);
  const McpTool* paged = Find(tools, "mcp__sdk__page_tool_1");
  ASSERT_NE(paged, nullptr);
  EXPECT_TRUE(paged->read_only);
  EXPECT_TRUE(paged->trusted);

  auto ctx = NewContext(Bounded(), "/");
  testing::RecordingOutput out;
  ToolResult ok = echo->def.Execute(ctx, {{"message", "hi"}}, out);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.text, "Echo: hi");
  auto calls = out.Events(KindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "MCP");
  EXPECT_EQ(calls[0].Text, "everything: echo {\"message\":\"hi\"}");
  ASSERT_EQ(out.Events(KindToolResult).size(), 1u);
  EXPECT_EQ(out.Events(KindToolResult)[0].Text, "Echo: hi");

  // An error result reaches the model as an error; so does a call the server cannot take.
  const McpTool* sum = Find(tools, "mcp__everything__get-sum");
  ASSERT_NE(sum, nullptr);
  ToolResult bad = sum->def.Execute(ctx, {{"a", "x"}}, out);
  EXPECT_FALSE(bad.err);
  EXPECT_TRUE(bad.text.starts_with("error: ")) << bad.text;
  EXPECT_NE(bad.text.find("Input validation error"), std::string::npos) << bad.text;

  // A result of megabytes once went to the model whole: it gets the budget's head and tail, and
  // the whole result is kept for read_file.
  testing::TempDir project;
  auto project_ctx = NewContext(Bounded(), project.path());
  ToolResult big = echo->def.Execute(project_ctx, {{"message", std::string(200000, 'e')}}, out);
  EXPECT_FALSE(big.err);
  EXPECT_LT(big.text.size(), kToolOutputBudget + 512);
  EXPECT_TRUE(big.text.starts_with("Echo: eee")) << big.text.substr(0, 50);
  EXPECT_NE(big.text.find("the whole output is in .mivo-output/output-"), std::string::npos);

  manager.Shutdown();
  ToolResult gone = echo->def.Execute(ctx, {{"message", "hi"}}, out);
  EXPECT_EQ(gone.text, "error: mcp server everything: mivo is shutting down");
}

TEST(ManagerTest, BadEntriesAreFailedServersAndToldOnce) {
  auto configs = ParseServerConfigs(
      "mcp_servers:\n  broken: {comand: x}\n  off: {command: x, enabled: false}\n",
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(configs.has_value());
  Manager manager(std::move(*configs));
  manager.StartAll();
  manager.WaitWhileStarting(Bounded());
  std::vector<ServerStatus> status = manager.Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].name, "off");
  EXPECT_EQ(status[0].state, ServerState::kDisabled);
  EXPECT_EQ(status[1].name, "broken");
  EXPECT_EQ(status[1].state, ServerState::kFailed);
  EXPECT_EQ(status[1].reason, "mcp_servers.broken.comand: unknown setting");
  EXPECT_EQ(manager.TakeNotices(),
            (std::vector<std::string>{"config.yaml: mcp_servers.broken.comand: unknown setting"}));
  EXPECT_TRUE(manager.TakeNotices().empty());
  EXPECT_TRUE(OfferedTools(manager).empty());
}

}  // namespace
}  // namespace mivo::mcp
