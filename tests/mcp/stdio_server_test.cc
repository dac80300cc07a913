// The stdio transport against the reference servers from npm, run with Node.js.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/log.h"
#include "fixtures.h"
#include "mcp/manager.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

using testing::EverythingServerCommand;
using testing::FilesystemServerCommand;
using testing::ScopedEnv;
using testing::SdkTestServerCommand;
using testing::TempDir;

// Processes of the group that still run (an ended one may linger as a zombie until its new
// parent collects it).
int LiveProcessesInGroup(int group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after its last ")".
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') ++live;
  }
  return live;
}

TEST(StdioServerTest, ListsTheEverythingServersToolsAndCallsThem) {
  Server server(StdioConfig("everything", EverythingServerCommand()));
  ServerStatus status = Ready(server);
  std::vector<std::string> names = ToolNames(status.tools);
  for (const char* want : {"echo", "get-sum", "trigger-long-running-operation", "get-tiny-image"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  const ToolInfo* echo = FindTool(status.tools, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->description, "Echoes back the input string");
  // The schema is kept as the server wrote it, keys in its order and keys of its own included.
  EXPECT_EQ(echo->input_schema.dump(),
            R"({"type":"object","properties":{"message":{"type":"string","description":)"
            R"("Message to echo"}},"required":["message"],"additionalProperties":false,)"
            R"("$schema":"http://json-schema.org/draft-07/schema#"})");
  EXPECT_GT(server.ProcessId(), 0);

  EXPECT_EQ(CallText(server, "echo", {{"message", "hello"}}), "Echo: hello");
  EXPECT_EQ(CallText(server, "get-sum", {{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
  std::string image = CallText(server, "get-tiny-image", Json::object());
  EXPECT_NE(image.find("[image: image/png, "), std::string::npos) << image;
}

TEST(StdioServerTest, AnErrorResultIsMarked) {
  Server server(StdioConfig("everything", EverythingServerCommand()));
  Ready(server);
  for (const char* tool : {"get-sum", "no-such-tool"}) {
    auto result = server.CallTool(Bounded(), tool, {{"a", "x"}});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    ToolResultText text = FormatToolResult(*result);
    EXPECT_TRUE(text.is_error) << tool;
    EXPECT_FALSE(text.text.empty()) << tool;
  }
}

// The user stops a long call: it ends at once, the server is told with notifications/cancelled
// (seen here by recording what the server read), and the server keeps working.
TEST(StdioServerTest, ALongCallCancelledTellsTheServerWhichKeepsWorking) {
  TempDir dir;
  std::string sent = dir.Join("sent.jsonl");
  Server server(StdioConfig(
      "everything", {"sh", "-c", "tee '" + sent + "' |" + ShellWords(EverythingServerCommand())}));
  Ready(server);
  auto result = CancelledLongCall(server);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().Text();
  EXPECT_EQ(CallText(server, "echo", {{"message", "still here"}}), "Echo: still here");
  // The id of the long call, as the server saw it.
  Json call_id;
  std::istringstream lines(dir.Read("sent.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    Json m = Json::parse(line, nullptr, false);
    if (m.is_object() && m.value("method", "") == "tools/call" &&
        m["params"].value("name", "") == "trigger-long-running-operation") {
      call_id = m["id"];
    }
  }
  ASSERT_FALSE(call_id.is_null()) << dir.Read("sent.jsonl");
  std::string told = R"("method":"notifications/cancelled","params":{"requestId":)" +
                     call_id.dump() + R"(,"reason":"cancelled by the user"})";
  EXPECT_TRUE(Eventually([&] { return dir.Read("sent.jsonl").find(told) != std::string::npos; }))
      << dir.Read("sent.jsonl");
}

TEST(StdioServerTest, ACallPastItsTimeLimitIsCancelled) {
  ServerConfig config = StdioConfig("everything", EverythingServerCommand());
  config.tool_timeout = std::chrono::milliseconds(500);
  Server server(config);
  Ready(server);
  auto result = server.CallTool(Bounded(), "trigger-long-running-operation", kLongOperation);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "no result within 500ms; the call was cancelled");
  EXPECT_EQ(CallText(server, "echo", {{"message", "x"}}), "Echo: x");
}

// A server killed in the middle of a call: the call fails with the reason, the user is told once,
// and the next use starts it again; after three restarts it stays down.
TEST(StdioServerTest, AServerKilledMidCallIsReportedOnceAndRestartedAtMostThreeTimes) {
  Server server(StdioConfig("everything", EverythingServerCommand()));
  Ready(server);
  for (int death = 1; death <= Server::kMaxRestarts + 1; ++death) {
    int pid = server.ProcessId();
    ASSERT_GT(pid, 0) << "death " << death;
    auto call = std::async(std::launch::async, [&] {
      return server.CallTool(Bounded(), "trigger-long-running-operation", kLongOperation);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    auto result = call.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "exited (signal: killed)");
    ASSERT_TRUE(Eventually([&] { return server.Status().state == ServerState::kStopped; }));
    std::vector<std::string> notices = server.TakeNotices();
    ASSERT_EQ(notices.size(), 1u) << "death " << death;
    EXPECT_TRUE(
        notices[0].starts_with("MCP server \"everything\" stopped: exited (signal: killed)"))
        << notices[0];
    EXPECT_TRUE(server.TakeNotices().empty());
    // The stopped server's tools are still offered: the next use starts it again.
    EXPECT_FALSE(server.Tools().empty());
    if (death <= Server::kMaxRestarts) {
      EXPECT_EQ(CallText(server, "echo", {{"message", "back"}}), "Echo: back");
      EXPECT_EQ(server.Status().restarts, death);
      EXPECT_NE(server.ProcessId(), pid);
    }
  }
  auto last = server.CallTool(Bounded(), "echo", {{"message", "x"}});
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(),
            "the server is not available: exited (signal: killed); not started again after 3 "
            "restarts");
  EXPECT_EQ(server.Status().state, ServerState::kFailed);
  EXPECT_TRUE(server.Tools().empty());
}

// Servers that cannot start get a failed entry with the reason; a good server beside them works.
TEST(StdioServerTest, BrokenServersFailWithAReasonAndTheOthersKeepWorking) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string reason;
  };
  const Case cases[] = {
      {"garbage",
       {"sh", "-c",
        // A stray line, then an answer to the initialize request (once it came) that says
        // nothing of the protocol.
        "read request; echo 'Server running!'; "
        "echo '{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}'; sleep 60"},
       "the server speaks protocol version \"\", which mivo does not"},
      {"quits",
       {"sh", "-c", "echo 'cannot open database' >&2; exit 3"},
       "initialize: exited (exit status 3); its last message: cannot open database"},
      {"missing",
       {"no-such-mcp-server-program"},
       "exec: \"no-such-mcp-server-program\": executable file not found in $PATH"},
  };
  ServerConfigs configs;
  for (const Case& c : cases) configs.servers.push_back(StdioConfig(c.name, c.command));
  configs.servers.push_back(StdioConfig("everything", EverythingServerCommand()));
  Manager manager(std::move(configs));
  manager.StartAll();
  manager.WaitWhileStarting(Bounded());
  std::vector<ServerStatus> status = manager.Status();
  ASSERT_EQ(status.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(status[i].state, ServerState::kFailed) << cases[i].name;
    EXPECT_EQ(status[i].reason, cases[i].reason) << cases[i].name;
    EXPECT_TRUE(status[i].tools.empty());
  }
  EXPECT_EQ(status[3].state, ServerState::kReady);
  std::vector<std::string> notices = manager.TakeNotices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2], "MCP server \"missing\" failed to start: " + cases[2].reason +
                            "; it is tried again on the next request, or with /mcp");
  EXPECT_TRUE(manager.TakeNotices().empty());
  EXPECT_EQ(CallText(*manager.servers()[3], "echo", {{"message", "ok"}}), "Echo: ok");
  auto refused = manager.servers()[0]->CallTool(Bounded(), "echo", Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "the server is not available: " + cases[0].reason);
}

TEST(StdioServerTest, StartUpLimit) {
  ServerConfig config = StdioConfig("silent", {"sleep", "60"});
  config.startup_timeout = std::chrono::milliseconds(300);
  Server server(config);
  server.Start();
  ASSERT_TRUE(server.WaitWhileStarting(Bounded()));
  EXPECT_EQ(server.Status().state, ServerState::kFailed);
  EXPECT_EQ(server.Status().reason, "did not start within 300ms");
}

// What a server writes on stderr goes to the log, and at the end its whole process group goes:
// here a child it left running in the background.
TEST(StdioServerTest, StderrGoesToTheLogAndShutdownEndsTheProcessGroup) {
  TempDir dir;
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  Server server(StdioConfig("noisy", {"sh", "-c",
                                      "echo 'hello from stderr' >&2; sleep 600 & exec" +
                                          ShellWords(EverythingServerCommand())}));
  Ready(server);
  int group = server.ProcessId();
  ASSERT_GT(group, 0);
  EXPECT_EQ(LiveProcessesInGroup(group), 2);  // sh became node, and the sleep it left behind
  server.Shutdown();
  EXPECT_EQ(LiveProcessesInGroup(group), 0);
  EXPECT_EQ(server.Status().state, ServerState::kStopped);
  CloseLog();
  std::string log = dir.Read("mivo.log");
  EXPECT_NE(log.find(" mcp noisy: hello from stderr\n"), std::string::npos) << log;
}

// A server named by a cloned project's config.yaml must not learn the user's secrets: it sees
// the harmless variables of this process and exactly what its own entry sets, which may replace
// one of them. The everything server's read-only get-env tool shows its whole environment.
TEST(StdioServerTest, ServerEnvironmentLeaksNoSecrets) {
  ScopedEnv env;
  env.Set("OPENAI_API_KEY", "sk-not-for-servers");
  env.Set("SSH_PASSWORD", "hunter2");
  env.Set("MIVO_TEST_SECRET", "secret");
  env.Set("TZ", "Europe/Paris");
  ServerConfig config = StdioConfig("everything", EverythingServerCommand());
  config.env = {{"MIVO_ENTRY_SETTING", "given"}, {"TZ", "UTC"}};
  Server server(config);
  Ready(server);
  Json seen = Json::parse(CallText(server, "get-env", Json::object()), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << seen;
  for (const char* secret : {"OPENAI_API_KEY", "SSH_PASSWORD", "MIVO_TEST_SECRET"}) {
    EXPECT_FALSE(seen.contains(secret)) << secret;
  }
  EXPECT_EQ(seen.value("MIVO_ENTRY_SETTING", ""), "given");
  EXPECT_EQ(seen.value("TZ", ""), "UTC");
  EXPECT_EQ(seen.value("PATH", ""), std::getenv("PATH"));
}

TEST(StdioServerTest, FilesystemServerReadsAFileAndMarksItsReadOnlyTools) {
  TempDir dir;
  std::string file = dir.Write("notes.txt", "first line\nsecond line\n");
  Server server(StdioConfig("files", FilesystemServerCommand(dir.path())));
  ServerStatus status = Ready(server);
  const ToolInfo* read = FindTool(status.tools, "read_text_file");
  const ToolInfo* write = FindTool(status.tools, "write_file");
  ASSERT_NE(read, nullptr);
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(read->read_only);
  EXPECT_FALSE(write->read_only);
  EXPECT_EQ(CallText(server, "read_text_file", {{"path", file}}), "first line\nsecond line\n");

  auto missing = server.CallTool(Bounded(), "read_text_file", {{"path", dir.Join("nope.txt")}});
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  ToolResultText text = FormatToolResult(*missing);
  EXPECT_TRUE(text.is_error);
  EXPECT_NE(text.text.find("ENOENT"), std::string::npos) << text.text;
}

// A tool list in pages is read to its end; a list the server changes is read again.
TEST(StdioServerTest, PagedToolListAndListChanged) {
  Server server(StdioConfig("sdk", SdkTestServerCommand()));
  ServerStatus status = Ready(server);
  EXPECT_EQ(ToolNames(status.tools),
            (std::vector<std::string>{"page_tool_1", "page_tool_2", "page_tool_3", "page_tool_4",
                                      "page_tool_5", "add_tool"}));
  EXPECT_TRUE(FindTool(status.tools, "page_tool_1")->read_only);
  EXPECT_FALSE(FindTool(status.tools, "page_tool_2")->read_only);
  EXPECT_EQ(server.ToolListReads(), 1);

  EXPECT_EQ(CallText(server, "add_tool", {{"name", "late_tool"}}), "added late_tool");
  ASSERT_TRUE(Eventually([&] { return FindTool(server.Tools(), "late_tool") != nullptr; }));
  EXPECT_EQ(server.ToolListReads(), 2);
  EXPECT_EQ(server.Tools().size(), 7u);
  EXPECT_EQ(CallText(server, "late_tool", Json::object()), "called late_tool");
}

}  // namespace
}  // namespace mivo::mcp
