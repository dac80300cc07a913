// Ollama's "/api/chat" as a real server streams it: one JSON object per line, thinking before the
// answer, tool calls in a chunk of their own, counters only with "done"; and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ollama.h"
#include "conformance.h"
#include "support/scoped_env.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

struct OllamaCase {
  const char* name;
  Reply reply;
  std::vector<Delta> deltas;  // before any error
  std::string content;
  std::vector<std::pair<std::string, json>> calls;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string err;  // the whole error text; empty for success
};

std::string Line(const json& chunk) { return chunk.dump() + "\n"; }

std::vector<OllamaCase> OllamaCases() {
  std::string big(1'500'000, 'x');  // a file the model writes, sent as one line
  std::string done = Line({{"model", "qwen3:8b"},
                           {"message", {{"role", "assistant"}, {"content", ""}}},
                           {"done_reason", "stop"},
                           {"done", true},
                           {"prompt_eval_count", 10},
                           {"eval_count", 2}});
  return {
      {"thinking, answer, tool call, done with counters",
       {200, Fixture("ollama_tool_turn.ndjson")},
       {{"thinking", "The user wants to know"},
        {"thinking", " what main.go does."},
        {"assistant", "Let me "},
        {"assistant", "read it."}},
       "Let me read it.",
       {{"read_file", {{"path", "main.go"}}}},
       1234,
       56},
      {"calls with ids and indexes, as newer servers send them",
       {200,
        Line({{"model", "qwen3:8b"},
              {"message",
               {{"role", "assistant"},
                {"content", ""},
                {"tool_calls",
                 json::array(
                     {{{"id", "call_k2"},
                       {"function",
                        {{"index", 0}, {"name", "read_file"}, {"arguments", {{"path", "a.go"}}}}}},
                      {{"id", "call_k3"},
                       {"function",
                        {{"index", 1}, {"name", "list_dir"}, {"arguments", {{"path", "."}}}}}}})}}},
              {"done", false}}) +
            done},
       {},
       "",
       {{"read_file", {{"path", "a.go"}}}, {"list_dir", {{"path", "."}}}},
       10,
       2},
      {"a large file written in one call",
       {200,
        Line({{"message",
               {{"role", "assistant"},
                {"tool_calls",
                 json::array({{{"function",
                                {{"name", "write_file"},
                                 {"arguments", {{"path", "big.txt"}, {"content", big}}}}}}})}}},
              {"done", false}}) +
            done},
       {},
       "",
       {{"write_file", {{"content", big}, {"path", "big.txt"}}}},
       10,
       2},
      {"invalid UTF-8 in a chunk",
       {200, "{\"message\":{\"role\":\"assistant\",\"content\":\"caf\xc3 ok\"},\"done\":false}\n" +
                 done},
       {{"assistant", "caf\uFFFD ok"}},
       "caf\uFFFD ok",
       {},
       10,
       2},
      {"model not found",
       {404, R"({"error":"model \"qwen9:8b\" not found, try pulling it first"})"},
       {},
       "",
       {},
       0,
       0,
       R"(ollama API: status 404 Not Found - {"error":"model \"qwen9:8b\" not found, try pulling it first"})"},
      {"runner crashed",
       {500, R"({"error":"llama runner process has terminated: exit status 2"})"},
       {},
       "",
       {},
       0,
       0,
       "ollama API: status 500 Internal Server Error - "
       R"({"error":"llama runner process has terminated: exit status 2"})"},
      {"failure after the reply began",
       {200, Line({{"message", {{"role", "assistant"}, {"content", "Sure"}}}, {"done", false}}) +
                 R"({"error":"an error was encountered while running the model: unexpected EOF"})"
                 "\n"},
       {{"assistant", "Sure"}},
       "",
       {},
       0,
       0,
       "ollama API: an error was encountered while running the model: unexpected EOF"},
  };
}

TEST(OllamaConformanceTest, RealisticReplies) {
  for (const OllamaCase& c : OllamaCases()) {
    for (const Cut& cut : Cuts()) {
      SCOPED_TRACE(std::string(c.name) + ", " + cut.name);
      testing::ScopedEnv env;
      FakeHttpServer server;
      ServeReplies(server, "/api/chat", {c.reply}, cut, "application/x-ndjson");
      DeltaRecorder rec;
      auto r = NewOllamaBackend(server.URL(), "qwen3:8b")
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      if (!c.err.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), c.err);
        std::vector<Delta> want = c.deltas;
        want.push_back({"error", c.err});
        EXPECT_EQ(rec.deltas, want);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(rec.deltas, c.deltas);
      EXPECT_EQ(r->message.Role, "assistant");
      EXPECT_EQ(r->message.Content, c.content);
      EXPECT_EQ(Calls(r->message), c.calls);
      EXPECT_EQ(r->stats.PromptTokens, c.prompt_tokens);
      EXPECT_EQ(r->stats.CompletionTokens, c.completion_tokens);
    }
  }
}

}  // namespace
}  // namespace mivo::ai
