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

// Returns a pointer into the caller's vector, so it holds only while that vector lives and is not
// changed. It is null when no tool has the name, which is why callers assert before they
// dereference.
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
  // A resumed transcript shows the stored call by the same line.
  ASSERT_TRUE(echo->def.Announce);
  OutputEvent announced = echo->def.Announce({{"message", "hi"}});
  EXPECT_EQ(announced.Name, calls[0].Name);
  EXPECT_EQ(announced.Text, calls[0].Text);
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

Message CallsOf(std::vector<std::string> names) {
  Message m{.Role = "assistant"};
  for (std::string& name : names) {
    ToolCall call;
    call.Function.Name = std::move(name);
    call.Function.Arguments = {{"q", 1}};
    m.ToolCalls.push_back(std::move(call));
  }
  return m;
}

// Regression: a resumed session showed an MCP tool's call as its function name and raw JSON,
// while the live session had shown its call line. The calls of configured servers' tools get
// that line back from their names alone, before any server runs.
TEST(StoredCallAnnouncersTest, RegressionResumedMcpCallsShowedRawArguments) {
  std::vector<Message> history = {
      CallsOf({"mcp__everything__echo", "read_file"}),
      {.Role = "tool", .Content = "Echo: hi"},
      CallsOf({"mcp__everything__echo", "mcp__my_srv__get-sum", "mcp__gone__x", "mcp__my_srv__"}),
  };
  std::vector<ToolDef> defs = StoredCallAnnouncers({"everything", "my.srv"}, history);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Function.Name, "mcp__everything__echo");
  EXPECT_EQ(defs[1].Function.Name, "mcp__my_srv__get-sum");
  for (const ToolDef& def : defs) {
    ASSERT_TRUE(def.Announce) << def.Function.Name;
    EXPECT_FALSE(def.Execute) << def.Function.Name;
  }
  OutputEvent echo = defs[0].Announce({{"message", "hi"}});
  OutputEvent live = CallLine("everything", "echo", {{"message", "hi"}});
  EXPECT_EQ(echo.Kind, KindToolCall);
  EXPECT_EQ(echo.Name, "MCP");
  EXPECT_EQ(echo.Text, "everything: echo {\"message\":\"hi\"}");
  EXPECT_EQ(echo.Text, live.Text);
  EXPECT_EQ(defs[1].Announce(nlohmann::json::object()).Text, "my.srv: get-sum");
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
