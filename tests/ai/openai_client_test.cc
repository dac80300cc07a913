/*
 * Checks the HTTP client that the OpenAI backends build on: its headers, base address, event
 * stream, error texts and cancellation. Streaming tests go through one helper that posts a fixed
 * body to the responses endpoint and gathers the events, so each test sets up only a server and a
 * client. The plain JSON post has a test of its own.
 */
#include "ai/openai_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/context.h"
#include "fixtures.h"
#include "support/quick_retries.h"

namespace mivo::ai {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;

// Runs one streaming post and returns the data of its events; the callback's true asks for more.
// The error is stored through err, which must not be null and is overwritten on success too.
// Events received before a failure are still returned.
std::vector<std::string> Collect(const OpenAIClient& client, const CancelCtx& ctx, Error* err) {
  std::vector<std::string> data;
  *err = client
             .PostStream(ctx, "responses", "{}",
                         [&](const net::SSEEvent& e) {
                           data.push_back(e.data);
                           return true;
                         })
             .err;
  return data;
}

TEST(OpenAIClientTest, SendsCredentialsOrganisationProjectAndSessionHeaders) {
  FakeHttpServer server;
  ServeStream(server, "/v1/responses", "data: {}\n\n");
  OpenAIClient client(server.URL() + "/v1/", true,
                      {.api_key = "sk-test-123", .organization = "org-1", .project = "proj-2"});
  auto ctx = NewContext(CancelCtx(), "/tmp");
  Error err;
  Collect(client, ctx->GetContext(), &err);
  ASSERT_FALSE(err) << err.Text();
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test-123");
  EXPECT_EQ(req.Header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(req.Header("OpenAI-Project"), "proj-2");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  ASSERT_FALSE(ctx->SessionID().empty());
  EXPECT_EQ(req.Header("X-Mivo-Session-Id"), ctx->SessionID());
}

TEST(OpenAIClientTest, SendsNoOptionalHeaderThatIsNotConfigured) {
  FakeHttpServer server;
  ServeStream(server, "/v1/responses", "data: {}\n\n");
  // Session header wanted, but the context carries no session id.
  OpenAIClient client(server.URL() + "/v1", true);
  Error err;
  Collect(client, CancelCtx(), &err);
  ASSERT_FALSE(err) << err.Text();
  auto req = server.Requests().at(0);
  // The base address was given without a slash at its end, and the path still comes out whole.
  EXPECT_EQ(req.path, "/v1/responses");
  for (const char* h :
       {"Authorization", "OpenAI-Organization", "OpenAI-Project", "X-Mivo-Session-Id"}) {
    EXPECT_FALSE(req.HasHeader(h)) << h;
  }
}

TEST(OpenAIClientTest, BaseURLDefaultsToThePublicAPIAndEndsInASlash) {
  EXPECT_EQ(OpenAIClient("", false).BaseURL(), "https://api.openai.com/v1/");
  EXPECT_EQ(OpenAIClient("http://h:1/v1", false).BaseURL(), "http://h:1/v1/");
  // Only the end is looked at: the double slash inside the address is kept, and no second one is
  // added after v1.
  EXPECT_EQ(OpenAIClient("http://x//v1/", false).BaseURL(), "http://x//v1/");
}

TEST(OpenAIClientTest, StreamsEventsUntilDone) {
  FakeHttpServer server;
  // CRLF ends a line just as LF does. The comment, the spare blank lines and the event with empty
  // data deliver nothing, and the event with n 3 comes after [DONE] and is not read.
  ServeStream(
      server, "/v1/responses",
      ": keep-alive\n\ndata: {\"n\":1}\r\n\r\n\n\ndata:\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n"
      "data: {\"n\":3}\n\n");
  OpenAIClient client(server.URL() + "/v1/", false);
  Error err;
  auto data = Collect(client, CancelCtx(), &err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

TEST(OpenAIClientTest, ErrorStatusNamesMethodURLStatusAndServerMessage) {
  struct Case {
    int status;
    std::string body;
    std::string want_tail;
  };
  // Four shapes of body: an error object with a message, an error that is a plain string, raw text
  // that is trimmed, and nothing, where the text ends after the status without a colon.
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       "401 Unauthorized: Incorrect API key provided"},
      {404, R"({"error":"model not found"})", "404 Not Found: model not found"},
      {500, "  upstream broke \n", "500 Internal Server Error: upstream broke"},
      {503, "", "503 Service Unavailable"},
  };
  testing::QuickRetries quick;  // 503 is retried before it is reported
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeStream(server, "/v1/responses", c.body, c.status);
    OpenAIClient client(server.URL() + "/v1/", false, {.api_key = "sk-secret-key"});
    Error err;
    Collect(client, CancelCtx(), &err);
    EXPECT_EQ(err.Text(), "POST \"" + server.URL() + "/v1/responses\": " + c.want_tail);
    EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("sk-secret-key")));
  }
}

TEST(OpenAIClientTest, ServerNotRunningAndCancelledStall) {
  testing::QuickRetries quick;
  std::string url = NotRunningURL();
  OpenAIClient gone(url + "/v1/", false);
  Error err;
  Collect(gone, CancelCtx(), &err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("POST \"" + url + "/v1/responses\": "));

  FakeHttpServer server;
  // No answer ever starts, so only the cancellation can end this call.
  server.OnPost(".*", [&](const httplib::Request&, httplib::Response&) { server.Stall(); });
  OpenAIClient client(server.URL() + "/v1/", false);
  CancelCtx ctx = CancelCtx().WithCancel();
  // The call blocks, so it runs on a second thread. It uses client and ctx by reference; both
  // outlive it because result.get() waits for its end.
  auto result = std::async(std::launch::async, [&] {
    Error e;
    Collect(client, ctx, &e);
    return e;
  });
  // Makes sure the cancel meets a request in progress and not one that has yet to be sent.
  server.WaitUntilStalled();
  ctx.Cancel();
  Error cancelled = result.get();
  EXPECT_TRUE(Is(cancelled, ErrCanceled)) << cancelled.Text();
}

TEST(OpenAIClientTest, PostDecodesJSONAndRejectsGarbage) {
  FakeHttpServer server;
  ServeJSON(server, "/v1/good", R"({"ok":true})");
  // The status is fine and only the body is wrong, so the error must come from decoding and still
  // name the address.
  ServeJSON(server, "/v1/bad", "not json at all");
  OpenAIClient client(server.URL() + "/v1/", false);
  auto good = client.Post(CancelCtx(), "good", "{}");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ((*good)["ok"], true);
  auto bad = client.Post(CancelCtx(), "bad", "{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("/v1/bad\": decode response: "));
}

}  // namespace
}  // namespace mivo::ai
