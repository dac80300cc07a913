// A busy or restarting server turns a model request away with 429, 502, 503 or 504 (often with a
// Retry-After), or refuses the connection while it starts. Every backend tries again, announces
// each retry as one "debug" fragment, and hands the answer on once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"
#include "conformance_backends.h"
#include "support/quick_retries.h"

namespace mivo::ai {
namespace {

using testing::FakeHttpServer;

TEST(BusyServerTest, RefusalsAreRetriedAndTheAnswerArrivesOnce) {
  testing::QuickRetries quick;
  const std::vector<Reply> refusals = {
      {429,
       R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
       "0"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {503, R"({"error":"server busy, please try again. maximum pending requests exceeded"})", "1"},
  };
  for (const BackendKind& kind : BackendKinds()) {
    SCOPED_TRACE(kind.name);
    FakeHttpServer server;
    std::vector<Reply> replies = refusals;
    replies.push_back({200, Fixture(kind.answer_turn)});
    ServeReplies(server, kind.path, replies, Cuts()[1], kind.content_type);
    DeltaRecorder rec;
    auto r = kind.make(server.URL(), kind.model)
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->message.Content, "It prints hello.");
    EXPECT_EQ(server.Requests().size(), 4u);

    std::vector<std::string> notices;
    std::string answer;
    for (const Delta& d : rec.deltas) {
      if (d.type == "debug") notices.push_back(d.text);
      if (d.type == "assistant") answer += d.text;
      EXPECT_NE(d.type, "error") << d.text;
    }
    EXPECT_EQ(answer, "It prints hello.");
    ASSERT_EQ(notices.size(), 3u);
    const char* statuses[] = {"429 Too Many Requests", "502 Bad Gateway",
                              "503 Service Unavailable"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(notices[i], ::testing::HasSubstr(kind.path + "\": " + statuses[i]));
      EXPECT_THAT(notices[i],
                  ::testing::EndsWith("; retry " + std::to_string(i + 1) + " of 3 in 1ms"));
    }
  }
}

// After three retries the server's last refusal is the failure, with its own message.
TEST(BusyServerTest, AServerThatStaysBusyFailsAfterThreeRetries) {
  testing::QuickRetries quick;
  for (const BackendKind& kind : BackendKinds()) {
    SCOPED_TRACE(kind.name);
    FakeHttpServer server;
    ServeReplies(server, kind.path, {{503, R"({"error":"overloaded"})"}}, Cuts()[0],
                 kind.content_type);
    DeltaRecorder rec;
    auto r = kind.make(server.URL(), kind.model)
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("503 Service Unavailable"));
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("overloaded"));
    EXPECT_EQ(server.Requests().size(), 4u);
    ASSERT_FALSE(rec.deltas.empty());
    EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()}));
  }
}

}  // namespace
}  // namespace mivo::ai
