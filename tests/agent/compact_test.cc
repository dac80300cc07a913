#include "agent/compact.h"

#include <gtest/gtest.h>

#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using testing::Call;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;

Message User(std::string c) { return {.Role = "user", .Content = std::move(c)}; }
Message Assistant(std::string c, std::vector<ToolCall> calls = {}) {
  return {.Role = "assistant", .Content = std::move(c), .ToolCalls = std::move(calls)};
}
Message ToolMsg(std::string name, std::string c) {
  return {.Role = "tool", .Content = std::move(c), .ToolName = std::move(name)};
}

TEST(CompactTest, KeptSuffixNeverStartsWithAToolResult) {
  std::vector<Message> h = {User("a"),         Assistant("b"),
                            User("c"),         Assistant("d", {Call("x"), Call("y"), Call("z")}),
                            ToolMsg("x", "1"), ToolMsg("y", "2"),
                            ToolMsg("z", "3"), Assistant("e")};
  // Three from the end of eight is index 5, the result of y. The start moves back over the results
  // to index 3, the assistant message that made the calls, so no result is kept without its call.
  EXPECT_EQ(KeepSuffixStart(h, 3), 3u);
  // With no more messages than the number to keep, nothing is dropped.
  EXPECT_EQ(KeepSuffixStart({User("a"), Assistant("b"), User("c")}, 3), 0u);
  // The walk back from index 1 meets only tool results and must stop at 0.
  EXPECT_EQ(KeepSuffixStart(
                {ToolMsg("x", "1"), ToolMsg("x", "1"), ToolMsg("x", "1"), ToolMsg("x", "1")}, 3),
            0u);
}

TEST(CompactTest, TranscriptFormat) {
  std::vector<Message> h = {
      User("fix <it> & go"),
      Assistant("looking", {Call("grep", {{"pattern", "a<b"}, {"include", "*.go"}})}),
      ToolMsg("grep", "x.go:3"),
      {.Role = "system", .Content = "sys"},
  };
  // Argument keys come out sorted and "<" inside them is escaped, while message text keeps its
  // characters as they are. A blank line separates messages, with none after the last.
  EXPECT_EQ(SerializeMessagesForCompaction(h),
            "user: fix <it> & go\n\n"
            "assistant: looking\n"
            "  tool_call: grep {\"include\":\"*.go\",\"pattern\":\"a\\u003cb\"}\n\n"
            "tool(grep): x.go:3\n\n"
            "system: sys");
}

class MaybeAutocompactTest : public ::testing::Test {
 protected:
  std::vector<Message> history = {User("u1"),        Assistant("a1"),
                                  User("u2"),        Assistant("a2", {Call("t")}),
                                  ToolMsg("t", "r"), Assistant("a3", {Call("t")})};
  RecordingOutput out;

  // The history is taken by value, so each run starts from the fixture's unchanged messages.
  CompactionResult Run(std::shared_ptr<ScriptedBackend> backend, int64_t prompt_tokens,
                       std::vector<Message> h) {
    Agent agent = New("t", backend, "sys", {}, false, nullptr, 0);
    std::vector<Message> msgs = RebuildMsgsAfterCompaction(agent, h);
    return MaybeAutocompactWithBudget(CancelCtx(), agent, h, msgs, {.PromptTokens = prompt_tokens},
                                      out, 160000);
  }
};

// The budget is the agent's own, as the settings gave it.
TEST_F(MaybeAutocompactTest, UsesTheAgentsBudget) {
  auto backend =
      std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.content = "summary"}});
  Agent agent = New("t", backend, "sys", {}, false, nullptr, 0);
  agent.MaxContextTokens = 1000;
  std::vector<Message> msgs = RebuildMsgsAfterCompaction(agent, history);
  EXPECT_FALSE(
      MaybeAutocompact(CancelCtx(), agent, history, msgs, {.PromptTokens = 799}, out).compacted);
  EXPECT_TRUE(
      MaybeAutocompact(CancelCtx(), agent, history, msgs, {.PromptTokens = 800}, out).compacted);
}

TEST_F(MaybeAutocompactTest, ThresholdIsFourFifthsOfTheBudget) {
  auto backend =
      std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.content = " summary "}});
  // Four fifths of 160000 is 128000: one token less does nothing, and exactly that many compacts.
  EXPECT_FALSE(Run(backend, 127999, history).compacted);
  EXPECT_FALSE(Run(backend, 0, history).compacted);
  EXPECT_TRUE(backend->requests().empty());
  CompactionResult r = Run(backend, 128000, history);
  ASSERT_TRUE(r.compacted);
  // Kept: the assistant that asked for the tool, its result and the current assistant message.
  ASSERT_EQ(r.history.size(), 4u);
  EXPECT_EQ(r.history[0].Role, "user");
  EXPECT_EQ(r.history[0].Content, "Prior conversation (summarized):\nsummary");
  EXPECT_EQ(r.history[1].Content, "a2");
  EXPECT_EQ(r.msgs[0].Role, "system");
  EXPECT_EQ(r.msgs[1].Content, r.history[0].Content);
  auto req = backend->requests().at(0);
  EXPECT_EQ(req.think, std::optional<bool>(false));
  EXPECT_FALSE(req.streamed);
  EXPECT_EQ(req.tool_count, 0u);
  EXPECT_EQ(req.messages[0].Content, kCompactionSystemPrompt);
  // Six messages minus three gives index 3, which is a2 and no tool result, so the three before it
  // are summarized.
  EXPECT_EQ(req.messages[1].Content, "user: u1\n\nassistant: a1\n\nuser: u2");
  EXPECT_EQ(out.Events(KindDebug).back().Text, "autocompact: dropped 3 messages, kept 3\n");
}

TEST_F(MaybeAutocompactTest, SkipPaths) {
  auto blank = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.content = "  \n"}});
  EXPECT_FALSE(Run(blank, 150000, history).compacted);
  EXPECT_TRUE(out.Events(KindDebug).empty());  // blank summary: silently skipped

  auto any = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{});  // never asked
  // The count is above the threshold, but all three messages would be kept, so there is nothing to
  // summarize.
  EXPECT_FALSE(Run(any, 150000, {User("a"), Assistant("b"), User("c")}).compacted);
  EXPECT_TRUE(any->requests().empty());

  auto failing =
      std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{{.err = Error::New("timeout")}});
  CompactionResult r = Run(failing, 150000, history);
  EXPECT_FALSE(r.compacted);
  // A failed summary request leaves the history as it was and shows up only as a debug line.
  EXPECT_EQ(r.history, history);
  EXPECT_EQ(out.Events(KindDebug).back().Text, "autocompact skipped: timeout\n");
}

}  // namespace
}  // namespace mivo::agent
