/*
 * Checks the OpenAI embeddings client: the request it sends, the order of the vectors it returns,
 * and the errors for replies that do not fit the texts. Each test serves one canned JSON reply and
 * makes one Embed call.
 */
#include "ai/openai_embeddings.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "fixtures.h"

namespace mivo::ai {
namespace {

using testing::FakeHttpServer;

TEST(OpenAIEmbeddingsTest, ReturnsVectorsInIndexOrderWithUsage) {
  FakeHttpServer server;
  // The entries arrive as 2, 0, 1, so vectors taken in order of arrival would belong to the wrong
  // texts.
  ServeJSON(
      server, "/v1/embeddings",
      R"({"object":"list","data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1,1.5]},)"
      R"({"index":1,"embedding":[2]}],"usage":{"prompt_tokens":9,"total_tokens":10}})");
  auto ctx = NewContext(CancelCtx(), "/tmp");
  auto r = NewOpenAIEmbeddings(server.URL() + "/v1/", "text-emb", {.api_key = "sk-e"})
               ->Embed(ctx->GetContext(), {"a", "b", "c"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->vectors, (std::vector<std::vector<double>>{{1, 1.5}, {2}, {3}}));
  EXPECT_EQ(r->stats.PromptTokens, 9);
  EXPECT_EQ(r->stats.TotalTokens, 10);
  // Stays 0, as the reply holds no duration and none is measured here.
  EXPECT_EQ(r->stats.Duration, 0);
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.body, R"({"input":["a","b","c"],"model":"text-emb"})");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-e");
  // The context does carry a session id, but embedding requests leave the header out, unlike chat.
  EXPECT_FALSE(req.HasHeader("X-Mivo-Session-Id"));
}

TEST(OpenAIEmbeddingsTest, Failures) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // Each case embeds two texts, so one entry, or no data list, is a mismatch. Two entries without
  // vectors pass the count and fail in decoding.
  const Case cases[] = {
      {"one entry fewer", R"({"data":[{"index":0,"embedding":[1]}]})", 200,
       "openai embed: response size mismatch"},
      {"no data", R"({"usage":{}})", 200, "openai embed: response size mismatch"},
      {"entry without vector", R"({"data":[{"index":0},{"index":1}]})", 200,
       "openai embed: decode response: an entry has no embedding list"},
      {"status", R"({"error":{"message":"quota"}})", 429,
       "POST \"URL/v1/embeddings\": 429 Too Many Requests: quota"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeJSON(server, "/v1/embeddings", c.body, c.status);
    auto r = NewOpenAIEmbeddings(server.URL() + "/v1/", "m")->Embed(CancelCtx(), {"a", "b"});
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.want;
    if (auto pos = want.find("URL"); pos != std::string::npos) want.replace(pos, 3, server.URL());
    EXPECT_EQ(r.error().Text(), want) << c.name;
  }
}

TEST(OpenAIEmbeddingsTest, EmptyTextsFailBeforeAnyRequest) {
  FakeHttpServer server;
  // This reply would fail with a different error, so the text below also shows that the check came
  // first.
  ServeJSON(server, "/v1/embeddings", "{}");
  auto r = NewOpenAIEmbeddings(server.URL() + "/v1/", "m")->Embed(CancelCtx(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ai embed: empty texts");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace mivo::ai
