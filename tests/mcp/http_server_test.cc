// The streamable HTTP transport against the everything server in its HTTP mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/reaped_child.h"
#include "core/unique_fd.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

int FreePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The everything server listening on a free port of 127.0.0.1; what it prints goes to a file.
class EverythingHttpServer {
 public:
  explicit EverythingHttpServer(int port = FreePort()) : port_(port) {
    UniqueFd out(::open(dir_.Join("server.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    std::vector<std::string> command = testing::EverythingServerCommand();
    command.back() = "streamableHttp";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port_));
    auto child = ReapedChild::Start(command[0], {command.begin() + 1, command.end()},
                                    {.stdout_fd = out.get(), .stderr_fd = out.get(), .env = env});
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return;
    }
    child_ = std::move(*child);
    bool listening =
        Eventually([&] { return Log().find("listening on port") != std::string::npos; });
    EXPECT_TRUE(listening) << Log();
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string Log() const { return dir_.Read("server.log"); }

 private:
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<ReapedChild> child_;  // ended with the server, and everything it started
};

ServerConfig HttpConfig(const std::string& url) {
  ServerConfig c;
  c.name = "web";
  c.url = url;
  c.headers = {{"X-Test", "yes"}};
  c.startup_timeout = kTestLimit;
  c.tool_timeout = kTestLimit;
  return c;
}

// Listing, a call, an error result, a cancelled long call and the end of the session, over one
// session whose id every request must carry (the server refuses requests without it).
TEST(HttpServerTest, EverythingServerOverStreamableHttp) {
  EverythingHttpServer web;
  {
    Server server(HttpConfig(web.URL()));
    ServerStatus status = Ready(server);
    EXPECT_NE(FindTool(status.tools, "echo"), nullptr);
    EXPECT_NE(FindTool(status.tools, "trigger-long-running-operation"), nullptr);
    EXPECT_EQ(server.ProcessId(), 0);
    EXPECT_EQ(CallText(server, "echo", {{"message", "over http"}}), "Echo: over http");

    auto bad = server.CallTool(Bounded(), "get-sum", {{"a", "x"}});
    ASSERT_TRUE(bad.has_value()) << bad.error().Text();
    EXPECT_TRUE(FormatToolResult(*bad).is_error);

    auto cancelled = CancelledLongCall(server);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Text();
    EXPECT_EQ(CallText(server, "echo", {{"message", "after"}}), "Echo: after");
  }
  EXPECT_TRUE(Eventually([&] {
    return web.Log().find("Received session termination request") != std::string::npos;
  })) << web.Log();
}

TEST(HttpServerTest, NoServerListening) {
  ServerConfig config = HttpConfig("http://127.0.0.1:" + std::to_string(FreePort()) + "/mcp");
  Server server(config);
  server.Start();
  ASSERT_TRUE(server.WaitWhileStarting(Bounded()));
  EXPECT_EQ(server.Status().state, ServerState::kFailed);
  EXPECT_TRUE(server.Status().reason.starts_with("initialize: POST \"" + config.url + "\": "))
      << server.Status().reason;
}

// The server goes away while the client is connected: the next call fails, the server is
// reported stopped, and once it is back the next use makes a new session.
TEST(HttpServerTest, AServerThatGoesAwayIsStoppedAndStartedAgainOnUse) {
  auto web = std::make_unique<EverythingHttpServer>();
  int port = web->port();
  Server server(HttpConfig(web->URL()));
  Ready(server);
  // The server adds a tool for a client that takes questions, and says so; that list is read
  // before the server goes away.
  ASSERT_TRUE(Eventually(
      [&] { return FindTool(server.Tools(), "trigger-elicitation-request") != nullptr; }));
  server.AwaitToolRefresh(Bounded());
  web.reset();
  auto lost = server.CallTool(Bounded(), "echo", {{"message", "x"}});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(server.Status().state, ServerState::kStopped);
  std::vector<std::string> notices = server.TakeNotices();
  EXPECT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);

  EverythingHttpServer again(port);
  EXPECT_EQ(CallText(server, "echo", {{"message", "back"}}), "Echo: back");
  EXPECT_EQ(server.Status().restarts, 1);
}

}  // namespace
}  // namespace mivo::mcp
