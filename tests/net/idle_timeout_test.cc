// A server that stops sending in the middle of a reply once hung even a headless run: a model
// request that receives nothing for the idle time-out ends with an error that says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/retry.h"
#include "support/fake_http_server.h"

namespace mivo::net {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;

TEST(IdleTimeoutTest, AStalledStreamEndsWithAnErrorThatNamesTheTimeOut) {
  FakeHttpServer server;
  server.OnPost("/stream", [&server](const httplib::Request&, httplib::Response& res) {
    server.StreamThenStall(res, "text/event-stream", "data: {\"a\":1}\n\n");
  });
  RetryPolicy saved = GetRetryPolicy();
  RetryPolicy quick = saved;
  quick.idle_timeout = std::chrono::seconds(1);
  SetRetryPolicy(quick);
  std::string got;
  auto reply = HttpPostWithRetries(
      CancelCtx(), {server.URL() + "/stream", {}, "{}"},
      [&](std::string_view piece) {
        got += piece;
        return true;
      },
      nullptr);
  SetRetryPolicy(saved);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::kRead);
  EXPECT_THAT(reply.error().err.Text(),
              HasSubstr("the server sent nothing for 1s (idle time-out)"));
  EXPECT_EQ(got, "data: {\"a\":1}\n\n");  // what came before the stall was delivered
}

TEST(IdleTimeoutTest, TheDefaultIsFiveMinutes) {
  EXPECT_EQ(RetryPolicy{}.idle_timeout, std::chrono::minutes(5));
}

}  // namespace
}  // namespace mivo::net
