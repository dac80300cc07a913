// Calls whose arguments do not fit the tool's schema run nothing and tell the model which field
// is wrong; plain mistakes (a number written as a string) are mended before the tool runs.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using testing::Call;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;

TEST(ArgumentCheckTest, AMisfitCallRunsNothingAndNamesTheField) {
  std::atomic<int> runs = 0;
  nlohmann::json seen;
  ToolDef read(ToolEffect::kReadOnly,
               {.Name = "read_file",
                .Parameters = JSONSchema{.Required = {"path"},
                                         .Properties = {{"path", {"string", ""}},
                                                        {"limit", {"integer", ""}}}}},
               [&](const std::shared_ptr<Context>&, const nlohmann::json& args, OutputChannel&) {
                 ++runs;
                 seen = args;
                 return ToolResult{"ok", {}};
               });
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {Call("read_file", {{"path", "a"}, {"limit", "many"}}),
                                            Call("read_file", {{"limit", 3}})}},
                                 {.calls = {Call("read_file", {{"path", "a"}, {"limit", "7"}})}},
                                 {.content = "done"}});
  auto ctx = NewContext(CancelCtx().WithCancel(), "/p");
  RecordingOutput out;
  RunResult r =
      RunWithHistory(ctx, New("test", backend, "sys", {read}, false, ctx, 0), {}, "go", out);
  ASSERT_FALSE(r.err);
  // user, assistant, two results, assistant, one result, answer
  ASSERT_EQ(r.history.size(), 7u);
  EXPECT_EQ(r.history[2].Content, "error: read_file: limit must be an integer");
  EXPECT_EQ(r.history[3].Content, "error: read_file: missing path");
  EXPECT_EQ(r.history[5].Content, "ok");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, (nlohmann::json{{"path", "a"}, {"limit", 7}}));
}

}  // namespace
}  // namespace mivo::agent
