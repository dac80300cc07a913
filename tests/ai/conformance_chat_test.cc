// Chat Completions as OpenAI and OpenAI-compatible servers (vLLM, llama.cpp, LM Studio, Ollama's
// /v1, gateways) stream it: a usage chunk without choices, reasoning_content deltas, a type-less
// error, tool calls without "index", whole calls per chunk and calls in fragments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/openai_chat.h"
#include "conformance.h"
#include "support/scoped_env.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

struct ChatCase {
  const char* name;
  std::string fixture;
  std::vector<Delta> deltas;  // with any "error" fragment
  std::string content;
  std::vector<std::pair<std::string, json>> calls;
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
  std::string err;
};

std::vector<ChatCase> ChatCases() {
  const std::vector<std::pair<std::string, json>> two_reads = {{"read_file", {{"path", "a.go"}}},
                                                               {"read_file", {{"path", "b.go"}}}};
  return {
      {"OpenAI, with a usage chunk that has no choices",
       "chat_openai_tool_turn.sse",
       {{"assistant", "Let me "}, {"assistant", "read it."}},
       "Let me read it.",
       {{"read_file", {{"path", "main.go"}}}},
       1234,
       1290},
      // Usage comes with the finish chunk, beside the choice, and "timings" beside it.
      {"llama.cpp, a tool call in fragments with its usage on the finish chunk",
       "chat_llamacpp_tool_turn.sse",
       {{"assistant", "Let me "}, {"assistant", "read it."}},
       "Let me read it.",
       {{"read_file", {{"path", "main.go"}}}},
       702,
       733},
      {"LM Studio, a role in every delta and the arguments in one fragment",
       "chat_lmstudio_tool_turn.sse",
       {{"assistant", "Let me "}, {"assistant", "read it."}},
       "Let me read it.",
       {{"read_file", {{"path", "main.go"}}}},
       1180,
       1204},
      // Reasoning is not asked of this API: reasoning_content is not passed on.
      {"vLLM, with reasoning_content deltas",
       "chat_vllm_reasoning.sse",
       {{"assistant", "Hello! "}, {"assistant", "How can I help?"}},
       "Hello! How can I help?",
       {},
       12,
       40},
      {"llama.cpp, failing with a type-less error",
       "chat_llamacpp_error.sse",
       {{"assistant", "Sure"},
        {"error",
         "received error while streaming: the request exceeds the available context size, try "
         "increasing it"}},
       "",
       {},
       0,
       0,
       "received error while streaming: the request exceeds the available context size, try "
       "increasing it"},
      {"llama.cpp, with a character cut between two tokens",
       "chat_llamacpp_invalid_utf8.sse",
       {{"assistant", "caf\uFFFD "}, {"assistant", "ok"}},
       "caf\uFFFD ok",
       {},
       9,
       12},
      {"a gateway, with calls without index",
       "chat_calls_without_index.sse",
       {},
       "",
       two_reads,
       900,
       940},
      {"one whole call per chunk", "chat_whole_calls.sse", {}, "", two_reads, 900, 940},
      {"calls in fragments", "chat_fragment_calls.sse", {}, "", two_reads, 900, 940},
  };
}

TEST(ChatConformanceTest, RealisticReplies) {
  for (const ChatCase& c : ChatCases()) {
    for (const Cut& cut : Cuts()) {
      SCOPED_TRACE(std::string(c.name) + ", " + cut.name);
      testing::ScopedEnv env;
      FakeHttpServer server;
      ServeReplies(server, "/v1/chat/completions", {{200, Fixture(c.fixture)}}, cut,
                   "text/event-stream");
      DeltaRecorder rec;
      auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      EXPECT_EQ(rec.deltas, c.deltas);
      if (!c.err.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), c.err);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->message.Content, c.content);
      EXPECT_EQ(Calls(r->message), c.calls);
      EXPECT_EQ(r->stats.PromptTokens, c.prompt_tokens);
      EXPECT_EQ(r->stats.TotalTokens, c.total_tokens);
    }
  }
}

}  // namespace
}  // namespace mivo::ai
