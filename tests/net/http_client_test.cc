/*
 * Runs HttpPost against local fake servers and checks what reaches the server, the sink and the
 * returned reply. A 200 body is streamed to the sink piece by piece, the body of another status is
 * collected in the reply, and a failure comes back as an HttpError whose kind and reply_started
 * tell how far the request got. Tests that need a request to hang let the server stall, so that
 * only a sink's stop or a cancellation can end it. The last test steers the proxy choice through
 * environment variables.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace mivo::net {
namespace {

using testing::FakeHttpServer;

TEST(HttpPostTest, SendsBodyAndHeadersAndStreamsA200Body) {
  FakeHttpServer server;
  server.OnPost("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The body is echoed twice and cut at random places, so the sink may not count on where a
    // piece ends; only the joined text is compared.
    FakeHttpServer::Stream(res, "text/plain",
                           FakeHttpServer::SplitRandomly(req.body + req.body, 3));
  });
  std::string received;
  auto reply =
      HttpPost(CancelCtx(),
               {server.URL() + "/echo", {"Content-Type: application/json", "X-A: b"}, "{\"k\":1}"},
               [&](std::string_view piece) {
                 received.append(piece);
                 return true;
               });
  ASSERT_TRUE(reply.has_value()) << reply.error().err.Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->status_line, "200 OK");
  EXPECT_EQ(received, "{\"k\":1}{\"k\":1}");
  // A body that went to the sink is not kept in the reply as well.
  EXPECT_TRUE(reply->body.empty());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"k\":1}");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-A"), "b");
  // libcurl may add an Expect: 100-continue header to a POST by itself and then hold the body back
  // until the server answers; the request has to go out without it.
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
}

TEST(HttpPostTest, CollectsTheBodyOfOtherStatusesWithItsStatusLine) {
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("try later", "text/plain");
  });
  bool sink_called = false;
  auto reply = HttpPost(CancelCtx(), {server.URL() + "/x", {}, ""}, [&](std::string_view) {
    sink_called = true;
    return true;
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status_line, "503 Service Unavailable");
  EXPECT_EQ(reply->body, "try later");
  // A caller that shows streamed text to a user must not receive an error page as if it were the
  // answer.
  EXPECT_FALSE(sink_called);
}

TEST(HttpPostTest, SinkStopEndsTheRequestWithoutError) {
  FakeHttpServer server;
  server.OnPost("/x", [&](const httplib::Request&, httplib::Response& res) {
    // The server does not finish this reply, so HttpPost can return only because the sink said
    // false.
    server.StreamThenStall(res, "text/plain", "first");
  });
  int calls = 0;
  auto reply = HttpPost(CancelCtx(), {server.URL() + "/x", {}, ""}, [&](std::string_view) {
    ++calls;
    return false;
  });
  // Stopping is the caller's choice, so it yields a reply and not an HttpError.
  ASSERT_TRUE(reply.has_value()) << reply.error().err.Text();
  EXPECT_EQ(calls, 1);
}

TEST(HttpPostTest, ServerNotRunningIsASendError) {
  std::string url;
  {
    // The server lives just long enough to supply a URL; after the block its port no longer has
    // this listener.
    FakeHttpServer gone;
    url = gone.URL() + "/api/chat";
  }
  auto reply = HttpPost(CancelCtx(), {url, {}, "{}"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::kSend);
  // False because no part of a reply came, which tells this case from a connection that broke off
  // later.
  EXPECT_FALSE(reply.error().reply_started);
  EXPECT_TRUE(reply.error().err.Text().starts_with("POST \"" + url + "\": "))
      << reply.error().err.Text();
}

// The request ends on cancellation although the server sends nothing more, both before the reply
// and in the middle of its body.
TEST(HttpPostTest, CancellationEndsAStalledRequest) {
  for (bool mid_body : {false, true}) {
    FakeHttpServer server;
    server.OnPost("/x", [&](const httplib::Request&, httplib::Response& res) {
      if (mid_body) {
        server.StreamThenStall(res, "text/plain", "partial");
      } else {
        server.Stall();
      }
    });
    CancelCtx ctx = CancelCtx().WithCancel();
    std::promise<void> body_arrived;
    // The request blocks, so it runs on a thread of its own while this one cancels it through the
    // shared ctx.
    auto result = std::async(std::launch::async, [&] {
      return HttpPost(ctx, {server.URL() + "/x", {}, ""}, [&](std::string_view) {
        // A promise can be set only once, so the server sends a single piece before it stalls.
        body_arrived.set_value();
        return true;
      });
    });
    // Cancelling only after the request has reached the wanted stage keeps the two cases apart; an
    // earlier cancel would end both before the reply.
    if (mid_body) {
      body_arrived.get_future().wait();
    } else {
      server.WaitUntilStalled();
    }
    ctx.Cancel();
    auto reply = result.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::kCanceled);
    EXPECT_TRUE(Is(reply.error().err, ErrCanceled));
    // With mid_body the sink has already had a piece, so reply_started is true; in the other case
    // nothing had arrived.
    EXPECT_EQ(reply.error().reply_started, mid_body);
  }
}

// A client of a session-keeping server reads a reply's header fields (before its body, so it can
// choose how to read the body) and sends GET and DELETE requests.
TEST(HttpPostTest, OtherMethodsAndTheReplyHeadBeforeTheBody) {
  FakeHttpServer server;
  server.OnGet("/s", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "abc");
    FakeHttpServer::Stream(res, "text/event-stream", {"data: 1\n\n", "data: 2\n\n"});
  });
  server.OnDelete("/s", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  std::vector<std::string> seen;
  // The fourth field replaces the method, which the other tests leave at its default of POST.
  HttpRequest get{server.URL() + "/s", {}, "", "GET"};
  auto reply = HttpPost(
      CancelCtx(), get,
      [&](std::string_view piece) {
        seen.push_back("body");
        return true;
      },
      [&](const HttpReply& head) {
        // Header names are matched without regard to case: the server sets Mcp-Session-Id, and it
        // is found in capitals here and in small letters below.
        seen.push_back(fmt::format("head {} {} {}", head.status, head.Header("MCP-SESSION-ID"),
                                   head.Header("content-type")));
      });
  ASSERT_TRUE(reply.has_value()) << reply.error().err.Text();
  ASSERT_FALSE(seen.empty());
  // Only the first and last entries are checked, since the two events may reach the sink as one
  // piece or as several.
  EXPECT_EQ(seen.front(), "head 200 abc text/event-stream");
  EXPECT_EQ(seen.back(), "body");
  EXPECT_EQ(reply->Header("mcp-session-id"), "abc");
  // An absent field reads as an empty string, so a caller cannot tell it from a field with an
  // empty value.
  EXPECT_EQ(reply->Header("x-absent"), "");

  auto deleted = HttpPost(CancelCtx(), {server.URL() + "/s", {}, "", "DELETE"});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().err.Text();
  EXPECT_EQ(deleted->status, 204);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "DELETE");
}

TEST(HttpPostTest, AlreadyCancelledContextSendsNothing) {
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response&) {});
  CancelCtx ctx = CancelCtx().WithCancel();
  ctx.Cancel();
  auto reply = HttpPost(ctx, {server.URL() + "/x", {}, ""});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::kCanceled);
  // The error alone would not prove this: the request could have been sent and then dropped.
  EXPECT_TRUE(server.Requests().empty());
}

// A model server on this machine stays reachable with a proxy configured; other hosts still go
// through the proxy unless no_proxy names them.
TEST(HttpPostTest, LoopbackNeverGoesThroughTheProxy) {
  FakeHttpServer proxy;
  // The pattern matches any path because a proxied request names its target by the full URL and
  // not by a path such as /x.
  proxy.OnPost(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from proxy", "text/plain");
  });
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  std::string port = std::to_string(server.port());

  struct Case {
    const char* name;
    const char* no_proxy;  // nullptr: unset
    std::string url;
    const char* want;  // the reply's body; "" for a failure
  };
  // The third case shows that a user's no_proxy list adds to the loopback exception and does not
  // replace it. In the last case the host is exempt from the proxy, and names under .invalid do
  // not resolve, so the direct request fails.
  const Case cases[] = {
      {"127.0.0.1", nullptr, "http://127.0.0.1:" + port + "/x", "direct"},
      {"localhost", nullptr, "http://localhost:" + port + "/x", "direct"},
      {"127.0.0.1 with a user list", "example.com,.corp", "http://127.0.0.1:" + port + "/x",
       "direct"},
      {"another host", nullptr, "http://models.example.invalid/x", "from proxy"},
      {"another host named in no_proxy", "models.example.invalid",
       "http://models.example.invalid/x", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // Both spellings are cleared, since libcurl reads most of these in either case and a setting
    // from the developer's shell would change the results. Clearing them for every case also keeps
    // one case's no_proxy out of the next.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.Unset(name);
    }
    env.Set("http_proxy", proxy.URL());
    if (c.no_proxy != nullptr) env.Set("no_proxy", c.no_proxy);
    auto reply = HttpPost(CancelCtx(), {c.url, {}, "{}"});
    if (*c.want == '\0') {
      EXPECT_FALSE(reply.has_value()) << c.name;
    } else {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().err.Text();
      EXPECT_EQ(reply->body, c.want) << c.name;
    }
  }
  // The proxy saw only the request for the other host, in a proxy's absolute form.
  auto seen = proxy.Requests();
  // Of the five cases only "another host" may arrive here; the three loopback cases would
  // otherwise pass unnoticed if the proxy had merely forwarded them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "models.example.invalid");
}

}  // namespace
}  // namespace mivo::net
