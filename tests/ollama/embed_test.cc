/*
 * Checks Embed against a fake server: the request it writes, the vectors and counters it returns,
 * and the error text for each kind of failure. Serve installs one fixed reply for all POST
 * requests, and the tests then call Embed and read the recorded request or the error. Unlike the
 * chat tests there is no callback, so the return value carries the whole outcome.
 */
#include "ollama/embed.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace mivo::ollama {
namespace {

using testing::FakeHttpServer;

// The handler keeps its own copies of status and body, because it runs after this function has
// returned.
void Serve(FakeHttpServer& server, int status, std::string body) {
  server.OnPost(".*", [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

TEST(OllamaEmbedTest, ReturnsVectorsAndCountersAndDropsOneTrailingSlash) {
  FakeHttpServer server;
  Serve(server, 200,
        R"({"model":"nomic","embeddings":[[0.5,1],[-2,3.25]],"total_duration":900,)"
        R"("load_duration":7,"prompt_eval_count":11})");
  auto r = Embed(CancelCtx(), server.URL() + "/", "nomic", {"a", "b"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Whole numbers in the JSON, such as 1 and -2, are accepted and come back as doubles.
  EXPECT_EQ(r->Embeddings, (std::vector<std::vector<double>>{{0.5, 1}, {-2, 3.25}}));
  EXPECT_EQ(r->TotalDuration, 900);
  EXPECT_EQ(r->LoadDuration, 7);
  EXPECT_EQ(r->PromptEvalCount, 11);
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.path, "/api/embed");
  EXPECT_EQ(req.body, R"({"model":"nomic","input":["a","b"]})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST(OllamaEmbedTest, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // Each case sends three inputs. The vector of strings is a single embedding, yet the expected
  // error is about its value, so values are checked before the count. A failed status adds its
  // trimmed body after a colon, or nothing when the body is empty.
  const Case cases[] = {
      {"count mismatch", 200, R"({"embeddings":[[1],[2]]})",
       "ollama embed: expected 3 embeddings, got 2"},
      {"not json", 200, "<html>", "decode response: invalid JSON"},
      {"vector of strings", 200, R"({"embeddings":[["x"]]})",
       "decode response: an embedding holds a value that is not a number"},
      {"status with body", 400, " bad model \n",
       "ollama embed API: status 400 Bad Request: bad model"},
      {"status without body", 500, "", "ollama embed API: status 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    Serve(server, c.status, c.body);
    auto r = Embed(CancelCtx(), server.URL(), "m", {"a", "b", "c"});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(OllamaEmbedTest, EmptyInputFailsBeforeAnyRequest) {
  // The server is running and would answer, so an empty request list shows that the input was
  // refused before anything was sent.
  FakeHttpServer server;
  Serve(server, 200, "{}");
  auto r = Embed(CancelCtx(), server.URL(), "m", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ollama embed: empty input");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(OllamaEmbedTest, ServerNotRunningAndCancelled) {
  std::string url;
  {
    // Lives only for this block, so the address is valid but refuses connections.
    FakeHttpServer gone;
    url = gone.URL();
  }
  auto r = Embed(CancelCtx(), url, "m", {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("ollama embed connection failed: POST \"" + url +
                                           "/api/embed\": "));
  EXPECT_TRUE(r.error().Text().ends_with(" (is Ollama running? try: ollama serve)"));

  CancelCtx ctx = CancelCtx().WithCancel();
  // Cancelled before the call even starts: the error is then the plain "context canceled", without
  // the connection failure text, although the URL is still dead.
  ctx.Cancel();
  auto c = Embed(ctx, url, "m", {"a"});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_EQ(c.error().Text(), "context canceled");
}

}  // namespace
}  // namespace mivo::ollama
