// The statistics line of a model turn shows prefill and generation speed and the load time where
// the server reported them, and nothing of them where it did not.
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace mivo::agent {
namespace {

TEST(ThroughputLineTest, ShowsWhatTheServerReported) {
  struct Case {
    const char* name;
    ai::Stats stats;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Ollama",
       {.PromptTokens = 1302,
        .CompletionTokens = 5,
        .TotalDuration = 1'000'000'000,
        .PrefillTokens = 1302,
        .PrefillDuration = 651'000'000,
        .GenerationTokens = 5,
        .GenerationDuration = 100'000'000,
        .LoadDuration = 2'500'000},
       "ai stats: prompt=1302 tok, completion=5 tok, duration=1s, rate=1307.00 tok/s, "
       "prefill=2000.00 tok/s, generation=50.00 tok/s, load=2.5ms"},
      {"llama.cpp, no load time",
       {.PromptTokens = 702,
        .CompletionTokens = 31,
        .TotalTokens = 733,
        .TotalDuration = 2'000'000'000,
        .PrefillTokens = 702,
        .PrefillDuration = 412'900'000,
        .GenerationTokens = 31,
        .GenerationDuration = 655'200'000},
       "ai stats: prompt=702 tok, completion=31 tok, total=733 tok, duration=2s, "
       "rate=366.50 tok/s, prefill=1700.17 tok/s, generation=47.31 tok/s"},
      {"nothing reported",
       {.PromptTokens = 10, .CompletionTokens = 5, .TotalDuration = 1'000'000'000},
       "ai stats: prompt=10 tok, completion=5 tok, duration=1s, rate=15.00 tok/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAIStatsDebug(c.stats, std::chrono::seconds(9)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mivo::agent
