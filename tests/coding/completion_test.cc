// Completion of slash commands: the replacement Tab puts in the input, and the candidates the
// screen lists when that is ambiguous.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coding/workflow.h"
#include "core/sentinels.h"

namespace mivo::coding {
namespace {

using ::testing::ElementsAre;

// The completion is the longest start that all candidates share: the four /allow- commands give
// "/allow-", while /mcp and /model share no more than the "/m" already typed.
TEST(CompletionTest, ReplacementAndCandidates) {
  struct {
    bool plan_mode;
    const char* typed;
    const char* completion;  // null: ErrUnknownCommand
    // In alphabetical order, unlike the table's order that help and suggestions use.
    std::vector<std::string> candidates;
  } cases[] = {
      {false, "/a", "/allow-", {"/allow-all", "/allow-edits", "/allow-network", "/allow-shell"}},
      {false, "/m", "/m", {"/mcp", "/mcp login", "/mcp logout", "/model"}},
      {false, "/mo", "/model", {"/model"}},
      {false, "/p", "/p", {"/plan", "/push"}},
      {false, "/e", nullptr, {}},
      {true, "/e", "/execute", {"/execute"}},
      {true, "/c", "/c", {"/clear", "/compact"}},
      {true, "/co", "/compact", {"/compact"}},
      {true, "/cm", nullptr, {}},
  };
  for (const auto& c : cases) {
    MivoAgentWorkflow wf;
    // The mode decides what can match: /e is unknown outside plan mode and completes to /execute
    // in it.
    wf.SetPlanMode(c.plan_mode);
    auto completion = wf.AutoComplete(nullptr, c.typed, "");
    if (c.completion) {
      EXPECT_EQ(completion.value_or("<error>"), c.completion) << c.typed;
    } else {
      // With no match the completion is an error, but the candidate list is just empty.
      EXPECT_TRUE(!completion && Is(completion.error(), ErrUnknownCommand)) << c.typed;
    }
    EXPECT_EQ(wf.CompletionCandidates(nullptr, c.typed), c.candidates) << c.typed;
  }
}

}  // namespace
}  // namespace mivo::coding
