// Helpers of the MCP tests: server settings for the reference servers, bounded contexts, and
// waiting for what a server does on its own time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "mcp/server.h"
#include "mcp/tool_result.h"
#include "support/mcp_servers.h"

namespace mivo::mcp {

// Node starts slowly under the sanitizers: generous limits, which only bound a hang.
inline constexpr std::chrono::seconds kTestLimit{60};

inline ServerConfig StdioConfig(std::string name, std::vector<std::string> command) {
  ServerConfig c;
  c.name = std::move(name);
  c.command = command.at(0);
  c.args.assign(command.begin() + 1, command.end());
  c.startup_timeout = kTestLimit;
  c.tool_timeout = kTestLimit;
  return c;
}

// A shell command line that runs `command` (each word quoted).
inline std::string ShellWords(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& w : command) line += " '" + w + "'";
  return line;
}

inline CancelCtx Bounded() { return CancelCtx().WithTimeout(kTestLimit); }

inline std::vector<std::string> ToolNames(const std::vector<ToolInfo>& tools) {
  std::vector<std::string> names;
  for (const ToolInfo& t : tools) names.push_back(t.name);
  return names;
}

inline const ToolInfo* FindTool(const std::vector<ToolInfo>& tools, const std::string& name) {
  for (const ToolInfo& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The text of a successful call; fails the test for an error.
inline std::string CallText(Server& server, const std::string& tool, const Json& args) {
  auto result = server.CallTool(Bounded(), tool, args);
  if (!result) {
    ADD_FAILURE() << tool << ": " << result.error().Text();
    return "";
  }
  return FormatToolResult(*result).text;
}

// Waits until `done` holds: for what a server does in its own time (a notification). Bounded by
// the test limit, so a fault fails the test instead of hanging it.
inline bool Eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kTestLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A long operation of the everything server: one step a second.
inline const Json kLongOperation = {{"duration", 60}, {"steps", 60}};

// Starts the everything server's long operation and stops it as the user would, a moment after
// it began; returns how the call ended.
inline std::expected<Json, Error> CancelledLongCall(Server& server) {
  CancelCtx ctx = Bounded().WithCancel();
  auto call = std::async(std::launch::async, [&] {
    return server.CallTool(ctx, "trigger-long-running-operation", kLongOperation);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ctx.Cancel();
  return call.get();
}

inline ServerStatus Ready(Server& server) {
  server.Start();
  EXPECT_TRUE(server.WaitWhileStarting(Bounded()));
  ServerStatus status = server.Status();
  EXPECT_EQ(status.state, ServerState::kReady) << status.reason;
  return status;
}

}  // namespace mivo::mcp
