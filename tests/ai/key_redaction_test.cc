// A gateway that echoes the bearer key it was sent in its error message: the key must reach
// neither the error, nor the fragments shown while streaming, nor the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "ai/openai_embeddings.h"
#include "core/log.h"
#include "fixtures.h"
#include "net/redact_secret.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "sk-live-0123456789abcdef";

// Answers every request to `path` with `status` and a body that `body` makes from the request's
// authorization header, as an event stream when the status is 200.
void ServeEcho(FakeHttpServer& server, const std::string& path, int status,
               std::function<std::string(const std::string& auth)> body) {
  server.OnPost(path, [=](const httplib::Request& req, httplib::Response& res) {
    res.status = status;
    std::string text = body(req.get_header_value("Authorization"));
    res.set_content(text, status == 200 ? "text/event-stream" : "application/json");
  });
}

std::string ErrorObject(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

TEST(KeyRedactionTest, GatewayEchoingTheKeyInItsErrorGetsTheKeyShown) {
  struct Case {
    std::string name, path;
    int status;
    std::function<std::string(const std::string&)> body;
    std::function<Error(const std::string& url, const OnDelta&)> call;
  };
  auto chat = [](std::shared_ptr<Backend> backend) {
    return [backend](const std::string&, const OnDelta& on_delta) {
      auto r =
          backend->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, on_delta);
      return r ? Error() : r.error();
    };
  };
  auto unauthorized = [](const std::string& auth) {
    return ErrorObject("Incorrect API key provided: " + auth);
  };
  FakeHttpServer server;
  const std::string url = server.URL() + "/v1/";
  const OpenAICredentials key{.api_key = kKey};
  Case cases[] = {
      {"responses, status 401", "/v1/responses", 401, unauthorized,
       chat(NewOpenAIBackend(url, "m", key))},
      {"chat completions, status 401", "/v1/chat/completions", 401, unauthorized,
       chat(NewOpenAIChatCompletionsBackend(url, "m", key))},
      {"responses, error event", "/v1/responses", 200,
       [](const std::string& auth) {
         return SSE({{"type", "error"}, {"message", "upstream refused " + auth}}, "error");
       },
       chat(NewOpenAIBackend(url, "m", key))},
      {"chat completions, error chunk", "/v1/chat/completions", 200,
       [](const std::string& auth) {
         return SSE(json::parse(ErrorObject("upstream refused " + auth)));
       },
       chat(NewOpenAIChatCompletionsBackend(url, "m", key))},
      {"embeddings, status 401", "/v1/embeddings", 401, unauthorized,
       [url, key](const std::string&, const OnDelta&) {
         auto r = NewOpenAIEmbeddings(url, "e", key)->Embed(CancelCtx(), {"text"});
         return r ? Error() : r.error();
       }},
      {"embeddings, plain text body", "/v1/embeddings", 403,
       [](const std::string& auth) { return "forbidden for " + auth; },
       [url, key](const std::string&, const OnDelta&) {
         auto r = NewOpenAIEmbeddings(url, "e", key)->Embed(CancelCtx(), {"text"});
         return r ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    ServeEcho(server, c.path, c.status, c.body);
    testing::TempDir dir;
    ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
    DeltaRecorder shown;
    Error err = c.call(url, shown.fn());
    if (err) Logf("request failed: {}", err);
    CloseLog();
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), Not(HasSubstr(kKey))) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr("Bearer [redacted]")) << c.name;
    for (const Delta& d : shown.deltas) EXPECT_THAT(d.text, Not(HasSubstr(kKey))) << c.name;
    EXPECT_THAT(dir.Read("mivo.log"), Not(HasSubstr(kKey))) << c.name;
    // The server did get the key: it is only kept out of what is shown.
    EXPECT_EQ(server.Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST(RedactSecretTest, ReplacesTheSecretAndKeepsWhatItWraps) {
  Error cause = Error::New("dial failed");
  Error leaky = Errorf("POST: 401: bad key {}: {}", kKey, cause);
  Error clean = net::RedactSecret(leaky, kKey);
  EXPECT_EQ(clean.Text(), "POST: 401: bad key [redacted]: dial failed");
  EXPECT_TRUE(Is(clean, cause));
  // Nothing to take out: the very same error.
  EXPECT_TRUE(net::RedactSecret(cause, kKey).SameInstance(cause));
  // A placeholder key such as local servers take is no secret, and words stay whole.
  EXPECT_EQ(net::RedactSecret("no such model: x", "x"), "no such model: x");
  EXPECT_EQ(net::RedactSecret("", kKey), "");
}

}  // namespace
}  // namespace mivo::ai
