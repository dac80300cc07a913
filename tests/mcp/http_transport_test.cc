// The streamable HTTP transport's own rules, against an in-process server that behaves in ways
// the reference server does not on its own (a stream left open, a session that ends).
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mcp/connection.h"
#include "support/fake_http_server.h"

namespace mivo::mcp {
namespace {

using testing::FakeHttpServer;

std::string Response(const Json& id, const Json& result) {
  return ResultMessage(id, result).dump();
}

struct Closed {
  std::mutex mu;
  std::vector<std::string> reasons;
};

std::shared_ptr<Connection> Connect(const std::string& url, Closed& closed) {
  auto conn = std::make_shared<Connection>(
      std::make_shared<HttpTransport>(
          "t", url, std::vector<std::pair<std::string, std::string>>{{"X-Test", "yes"}}),
      Connection::Handlers{.on_closed = [&closed](Error why) {
        std::lock_guard lock(closed.mu);
        closed.reasons.push_back(why.Text());
      }});
  EXPECT_FALSE(conn->Start(Bounded()));
  return conn;
}

// The session id of the answer to initialize goes with every later request, with the protocol
// version; an event stream that carried the response is not waited on further.
TEST(HttpTransportTest, SessionHeadersAndAStreamLeftOpen) {
  FakeHttpServer server;
  server.OnPost("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    Json message = Json::parse(req.body);
    std::string method = message.value("method", "");
    if (method == "initialize") {
      res.set_header("Mcp-Session-Id", "session-1");
      res.set_content(Response(message["id"], {{"protocolVersion", "2025-06-18"}}),
                      "application/json");
    } else if (!message.contains("id")) {
      res.status = 202;
    } else {
      server.StreamThenStall(
          res, "text/event-stream",
          "event: message\ndata: " + Response(message["id"], {{"n", 7}}) + "\n\n");
    }
  });
  server.OnGet("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  Closed closed;
  auto conn = Connect(server.URL() + "/mcp", closed);
  auto init = conn->Request(Bounded(), "initialize", Json::object());
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  conn->transport().Initialized("2025-06-18");
  EXPECT_FALSE(conn->Notify(Bounded(), "notifications/initialized", Json()));
  auto listed = conn->Request(Bounded(), "tools/list", Json());
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ((*listed)["n"], 7);

  auto requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_FALSE(requests[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].Header("X-Test"), "yes");
  for (size_t i = 1; i < requests.size(); ++i) {
    if (requests[i].method != "POST") continue;
    EXPECT_EQ(requests[i].Header("Mcp-Session-Id"), "session-1") << i;
    EXPECT_EQ(requests[i].Header("MCP-Protocol-Version"), "2025-06-18") << i;
  }
  std::lock_guard lock(closed.mu);
  EXPECT_TRUE(closed.reasons.empty());
}

// A JSON-RPC error that comes with an HTTP error status reaches the request; a 404 for a known
// session means the server ended it, and the connection is lost.
TEST(HttpTransportTest, ErrorRepliesAndAnEndedSession) {
  FakeHttpServer server;
  server.OnPost("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    Json message = Json::parse(req.body);
    std::string method = message.value("method", "");
    if (method == "initialize") {
      res.set_header("Mcp-Session-Id", "s");
      res.set_content(Response(message["id"], Json::object()), "application/json");
    } else if (method == "bad") {
      res.status = 400;
      res.set_content(ErrorMessage(message["id"], -32602, "no such thing").dump(),
                      "application/json");
    } else {
      res.status = 404;
    }
  });
  Closed closed;
  auto conn = Connect(server.URL() + "/mcp", closed);
  ASSERT_TRUE(conn->Request(Bounded(), "initialize", Json::object()).has_value());
  auto bad = conn->Request(Bounded(), "bad", Json());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "no such thing (code -32602)");
  auto gone = conn->Request(Bounded(), "tools/list", Json());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "the server ended the session");
  std::lock_guard lock(closed.mu);
  EXPECT_EQ(closed.reasons, (std::vector<std::string>{"the server ended the session"}));
}

// A reply stream the server closes before the response (after a priming event with an id and
// a retry delay) is taken up with a GET that names the last event; the response comes from there.
TEST(HttpTransportTest, ReplyStreamClosedEarlyIsResumedWithLastEventId) {
  FakeHttpServer server;
  Json call_id;
  std::mutex mu;
  server.OnPost("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    Json message = Json::parse(req.body);
    if (message.value("method", "") == "initialize") {
      res.set_header("Mcp-Session-Id", "s");
      res.set_content(Response(message["id"], Json::object()), "application/json");
      return;
    }
    {
      std::lock_guard lock(mu);
      call_id = message["id"];
    }
    FakeHttpServer::Stream(res, "text/event-stream", {"id: ev-1\nretry: 20\ndata: \n\n"});
  });
  int gets = 0;
  server.OnGet("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++gets;
    if (gets == 1) {  // a second early end, with a new id and nothing else
      FakeHttpServer::Stream(res, "text/event-stream", {"id: ev-2\ndata: \n\n"});
      return;
    }
    FakeHttpServer::Stream(
        res, "text/event-stream",
        {"id: ev-3\nevent: message\ndata: " + Response(call_id, {{"done", true}}) + "\n\n"});
  });
  Closed closed;
  auto conn = Connect(server.URL() + "/mcp", closed);
  ASSERT_TRUE(conn->Request(Bounded(), "initialize", Json::object()).has_value());
  auto result = conn->Request(Bounded(), "tools/call", Json{{"name", "slow"}});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["done"], true);
  std::vector<std::string> resumed_after;
  for (const auto& r : server.Requests()) {
    if (r.method == "GET") resumed_after.push_back(r.Header("Last-Event-ID"));
  }
  EXPECT_EQ(resumed_after, (std::vector<std::string>{"ev-1", "ev-2"}));
}

// A stream that keeps ending without the response, however often it is resumed, fails the
// request instead of waiting for ever.
TEST(HttpTransportTest, ReplyStreamThatNeverAnswersWhenResumedFails) {
  FakeHttpServer server;
  server.OnPost("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    FakeHttpServer::Stream(res, "text/event-stream", {"id: only\nretry: 1\ndata: \n\n"});
  });
  server.OnGet("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    FakeHttpServer::Stream(res, "text/event-stream", {": nothing\n\n"});
  });
  Closed closed;
  auto conn = Connect(server.URL() + "/mcp", closed);
  auto result = conn->Request(Bounded(), "tools/call", Json{{"name", "slow"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "the server's reply stream ended before the response, also when resumed");
}

}  // namespace
}  // namespace mivo::mcp
