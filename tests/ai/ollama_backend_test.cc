/*
 * Checks the Ollama side of the model layer: message and tool conversion by direct calls, and the
 * chat and embedding clients against a fake HTTP server. Each network test registers its canned
 * reply first, builds a client on the server's URL, and then compares the mapped result or error.
 * Two of them also look at what the server recorded, to see what was sent or that nothing was.
 */
#include <gtest/gtest.h>

#include "ai/ollama.h"
#include "ai/ollama_convert.h"
#include "core/json_text.h"
#include "fixtures.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

TEST(OllamaConvertTest, RoundTripsMessagesAndCopiesSchemas) {
  // The call's index is 2 although it stands first in the list, so the round trip holds only if
  // the index itself travels to the wire form and back.
  Message m{"assistant", "text", {{"function", {2, "grep", {{"pattern", "x"}}}}}, "tool"};
  EXPECT_EQ(FromOllamaMessage(ToOllamaMessage(m)), m);
  EXPECT_EQ(ToOllamaMessages({m, m}).size(), 2u);

  ToolDef def(
      ToolEffect::kReadOnly,
      {"grep", "Search.", JSONSchema{"object", {"pattern"}, {{"pattern", {"string", "re"}}}}},
      [](auto&, auto&, auto&) { return ToolResult{}; });
  auto wire =
      ToOllamaToolDefs({def, ToolDef(ToolEffect::kReadOnly, {"bare", "", std::nullopt}, nullptr)});
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(wire[0])),
            R"({"type":"function","function":{"name":"grep","description":"Search.","parameters":)"
            R"({"type":"object","required":["pattern"],"properties":{"pattern":{"type":"string",)"
            R"("description":"re"}}}}})");
  // A tool without a schema leaves its parameters unset instead of sending an empty object.
  EXPECT_FALSE(wire[1].Function.Parameters.has_value());
}

// Ollama's replies often carry calls without "type"; they went back to the server as "type":"".
TEST(OllamaConvertTest, ACallWithoutTypeIsSentBackAsAFunction) {
  Message m{"assistant", "", {{"", {0, "ls", json::object()}}}, ""};
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(ToOllamaMessage(m))),
            R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"ls",)"
            R"("arguments":{}}}]})");
}

TEST(OllamaBackendTest, MapsCountersOfTheDoneChunk) {
  FakeHttpServer server;
  // The reply is split at random, so a JSON line can arrive in parts that must be joined before
  // parsing. The call is in the first line and the counters in the last, so the result has to
  // gather from both.
  server.OnPost("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    FakeHttpServer::Stream(
        res, "application/x-ndjson",
        FakeHttpServer::SplitRandomly(
            "{\"message\":{\"role\":\"assistant\",\"tool_calls\":[{\"function\":{\"name\":\"ls\","
            "\"arguments\":{}}}]},\"done\":false}\n"
            "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,"
            "\"total_duration\":777,\"prompt_eval_count\":40,\"eval_count\":8}\n",
            5));
  });
  DeltaRecorder rec;
  auto r = NewOllamaBackend(server.URL(), "qwen")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, true, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->message.Role, "assistant");
  ASSERT_EQ(r->message.ToolCalls.size(), 1u);
  EXPECT_EQ(r->message.ToolCalls[0].Function.Name, "ls");
  EXPECT_EQ(r->stats.PromptTokens, 40);
  EXPECT_EQ(r->stats.CompletionTokens, 8);
  EXPECT_EQ(r->stats.TotalDuration, 777);
  // The total stays 0 although 40 and 8 tokens were counted: the chat path does not add them up.
  EXPECT_EQ(r->stats.TotalTokens, 0);
  EXPECT_EQ(json::parse(server.Requests().at(0).body)["think"], true);
}

TEST(OllamaBackendTest, ErrorsComeBackWithTheirNextStepAndNoResult) {
  FakeHttpServer server;
  server.OnPost("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("model \"x\" not found", "text/plain");
  });
  auto r = NewOllamaBackend(server.URL(), "x")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "ollama API: status 404 Not Found - model \"x\" not found (run: ollama pull x, or set "
            "OLLAMA_MODEL to a model the server has)");
}

TEST(OllamaEmbeddingsTest, MapsCountersAndRejectsEmptyTexts) {
  FakeHttpServer server;
  ServeJSON(server, "/api/embed",
            R"({"embeddings":[[1,2]],"total_duration":55,"prompt_eval_count":6})");
  auto emb = NewOllamaEmbeddings(server.URL(), "nomic");
  auto r = emb->Embed(CancelCtx(), {"a"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->vectors, (std::vector<std::vector<double>>{{1, 2}}));
  EXPECT_EQ(r->stats.PromptTokens, 6);
  // Unlike in chat, the total is filled here: the reply's only token count, 6, serves for both
  // fields.
  EXPECT_EQ(r->stats.TotalTokens, 6);
  EXPECT_EQ(r->stats.Duration, 55);

  auto empty = emb->Embed(CancelCtx(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "ai embed: empty texts");
  // Still one request after two calls, so the empty list was refused before anything was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace mivo::ai
