// How fast the server went, where it says: Ollama's durations on its final line, llama.cpp's
// "timings" beside the usage of its last chunk.
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

// Each fixture is replayed once for every cut that Cuts() gives, so the numbers must come out the
// same however the reply is split on its way to the client.
TEST(ThroughputTest, OllamaAndLlamaCppReportPrefillGenerationAndLoad) {
  struct Case {
    const char* kind;
    const char* fixture;
    Stats want;
  };
  // A field that a row leaves out is expected at its default, so the llama.cpp row also checks
  // that LoadDuration stays unset.
  const std::vector<Case> cases = {
      {"ollama",
       "ollama_answer_turn.ndjson",
       {.PrefillTokens = 1302,
        .PrefillDuration = 145678901,
        .GenerationTokens = 5,
        .GenerationDuration = 98765432,
        .LoadDuration = 2345678}},
      {"chat",
       "chat_llamacpp_tool_turn.sse",
       {.PrefillTokens = 702,
        .PrefillDuration = 412'900'000,
        .GenerationTokens = 31,
        .GenerationDuration = 655'200'000}},
      // OpenAI reports none of it.
      {"chat", "chat_openai_answer_turn.sse", {}},
  };
  for (const Case& c : cases) {
    for (const Cut& cut : Cuts()) {
      SCOPED_TRACE(std::string(c.fixture) + ", " + cut.name);
      const BackendKind& kind = KindNamed(c.kind);
      testing::FakeHttpServer server;
      ServeReplies(server, kind.path, {{200, Fixture(c.fixture)}}, cut, kind.content_type);
      auto r = kind.make(server.URL(), kind.model)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->stats.PrefillTokens, c.want.PrefillTokens);
      // Token counts must match exactly. llama.cpp gives its times in fractional milliseconds, so
      // a converted duration may be one nanosecond off: 412.9 ms should give 412900000, and
      // 412899999 still passes.
      EXPECT_NEAR(r->stats.PrefillDuration, c.want.PrefillDuration, 1);
      EXPECT_EQ(r->stats.GenerationTokens, c.want.GenerationTokens);
      EXPECT_NEAR(r->stats.GenerationDuration, c.want.GenerationDuration, 1);
      EXPECT_EQ(r->stats.LoadDuration, c.want.LoadDuration);
    }
  }
}

}  // namespace
}  // namespace mivo::ai
