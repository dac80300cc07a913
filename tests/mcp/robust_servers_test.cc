// Servers that misbehave or are many: stray output, failed starts tried again, a bounded number
// of servers starting at once, and the tools a server's entry leaves out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "fixtures.h"
#include "mcp/manager.h"
#include "mcp/start_limiter.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

using testing::EverythingServerCommand;
using testing::SdkTestServerCommand;
using testing::TempDir;

int LineCount(const std::string& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A console.log on stdout is only a line in the log: the session goes on.
TEST(RobustServersTest, StrayOutputLineIsSkippedWithALogLineNotTheEndOfTheServer) {
  TempDir dir;
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  Server server(StdioConfig(
      "chatty",
      {"sh", "-c", "echo 'Server running!'; exec" + ShellWords(EverythingServerCommand())}));
  Ready(server);
  EXPECT_EQ(CallText(server, "echo", {{"message", "still here"}}), "Echo: still here");
  CloseLog();
  std::string log = dir.Read("mivo.log");
  EXPECT_NE(log.find("mcp chatty: skipping a line of its output that is not JSON: \"Server "
                     "running!\""),
            std::string::npos)
      << log;
}

// A start that failed is tried again when a request asks, three times at most; the user's /mcp
// tries again whatever the count.
TEST(RobustServersTest, FailedStartIsTriedAgainOnRequestAtMostThreeTimesAndAlwaysByTheUser) {
  TempDir dir;
  const std::string ready_flag = dir.Join("ready");
  ServerConfigs configs;
  configs.servers.push_back(
      StdioConfig("late", {"sh", "-c",
                           "test -f '" + ready_flag + "' || { echo 'not yet' >&2; exit 3; }; exec" +
                               ShellWords(EverythingServerCommand())}));
  configs.servers.push_back(StdioConfig("never", {"sh", "-c", "exit 4"}));
  Manager manager(std::move(configs));
  manager.StartAll();
  manager.WaitWhileStarting(Bounded());
  Server& late = *manager.servers()[0];
  Server& never = *manager.servers()[1];
  EXPECT_EQ(late.Status().state, ServerState::kFailed);
  EXPECT_TRUE(late.Tools().empty());

  EXPECT_EQ(manager.RetryFailed(false), 2);
  manager.WaitWhileStarting(Bounded());
  EXPECT_EQ(late.Status().state, ServerState::kFailed);
  std::ofstream(ready_flag) << "1";
  EXPECT_EQ(manager.RetryFailed(false), 2);
  manager.WaitWhileStarting(Bounded());
  ServerStatus status = late.Status();
  EXPECT_EQ(status.state, ServerState::kReady) << status.reason;
  EXPECT_EQ(status.start_retries, 2);
  EXPECT_FALSE(late.Tools().empty());
  EXPECT_EQ(CallText(late, "echo", {{"message", "up"}}), "Echo: up");

  EXPECT_EQ(manager.RetryFailed(false), 1);  // the third and last retry of "never"
  manager.WaitWhileStarting(Bounded());
  EXPECT_EQ(manager.RetryFailed(false), 0);
  EXPECT_EQ(never.Status().start_retries, Server::kMaxStartRetries);
  std::vector<std::string> notices = manager.TakeNotices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(),
            "MCP server \"never\" failed to start: initialize: exited (exit status 4); /mcp tries "
            "it again");
  EXPECT_EQ(manager.RetryFailed(true), 1);
  manager.WaitWhileStarting(Bounded());
  EXPECT_EQ(never.Status().start_retries, Server::kMaxStartRetries + 1);
}

// With room for two starts, two servers start and the others wait their turn (their start-up
// limits not yet running); shut down while waiting, they never start at all.
TEST(RobustServersTest, ServersStartAFewAtATime) {
  TempDir dir;
  const std::string started = dir.Join("started");
  ServerConfigs configs;
  for (int i = 0; i < 5; ++i) {
    configs.servers.push_back(StdioConfig(
        "s" + std::to_string(i), {"sh", "-c", "echo up >> '" + started + "'; exec sleep 600"}));
  }
  Manager manager(std::move(configs), 2);
  manager.StartAll();
  ASSERT_TRUE(Eventually([&] { return LineCount(started) == 2; }));
  for (const ServerStatus& s : manager.Status()) EXPECT_EQ(s.state, ServerState::kStarting);
  manager.Shutdown();
  EXPECT_EQ(LineCount(started), 2);
}

TEST(RobustServersTest, StartLimiterHandsOutItsSlotsAndTakesThemBack) {
  StartLimiter limiter(2);
  auto a = limiter.TryAcquire();
  auto b = limiter.Acquire(Bounded());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(limiter.TryAcquire().has_value());
  CancelCtx cancelled = CancelCtx().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(limiter.Acquire(cancelled).has_value());
  a.reset();
  EXPECT_TRUE(limiter.TryAcquire().has_value());  // and given back again at once
  EXPECT_TRUE(limiter.Acquire(Bounded()).has_value());
}

// The entry's tool lists choose what is offered, also after the server's list changed.
TEST(RobustServersTest, EnabledAndDisabledToolsAreLeftOutOfTheOffer) {
  ServerConfig config = StdioConfig("sdk", SdkTestServerCommand());
  config.enabled_tools =
      std::vector<std::string>{"page_tool_1", "page_tool_2", "add_tool", "late_tool"};
  config.disabled_tools = {"page_tool_2"};
  Server server(config);
  ServerStatus status = Ready(server);
  EXPECT_EQ(ToolNames(status.tools), (std::vector<std::string>{"page_tool_1", "add_tool"}));
  uint64_t version = server.ToolsVersion();
  EXPECT_EQ(CallText(server, "add_tool", {{"name", "late_tool"}}), "added late_tool");
  server.AwaitToolRefresh(Bounded());
  EXPECT_GT(server.ToolsVersion(), version);
  EXPECT_EQ(ToolNames(server.Tools()),
            (std::vector<std::string>{"page_tool_1", "add_tool", "late_tool"}));
  EXPECT_EQ(CallText(server, "add_tool", {{"name", "other_tool"}}), "added other_tool");
  server.AwaitToolRefresh(Bounded());
  EXPECT_EQ(server.Tools().size(), 3u);
}

}  // namespace
}  // namespace mivo::mcp
