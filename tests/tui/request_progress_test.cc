#include "tui/request_progress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tui/output_channel.h"

namespace mivo::tui {
namespace {

TEST(RequestProgress, CountsFragmentsAndNamesTheToolUntilTheModelStreamsAgain) {
  RequestProgress p;
  p.Observe({KindThinking, "hm"});
  p.Observe({KindAssistantOutput, "Let me look"});
  EXPECT_EQ(p.Tokens(), 2);
  EXPECT_EQ(p.Tool(), "");
  p.Observe({KindToolCall, "Reading a.cc", "Read"});
  p.Observe({KindToolResult, "12 lines", "Read"});
  // Neither a tool result nor debug text clears the name or counts as a token.
  p.Observe({KindDebug, "stats"});
  EXPECT_EQ(p.Tool(), "Read");
  EXPECT_EQ(p.Tokens(), 2);
  p.Observe({KindAssistantOutput, "Done"});
  EXPECT_EQ(p.Tool(), "");
  EXPECT_EQ(p.Tokens(), 3);
}

// A wait before a retry was only a debug line: the status line now shows it while it lasts.
TEST(RequestProgress, AWaitBeforeARetryShowsUntilTheNextEvent) {
  RequestProgress p;
  EXPECT_EQ(p.Wait(), "");
  p.Observe({.Kind = KindDebug,
             .Text = "retrying in 4s (1 of 3): read stream",
             .Wait = "retrying in 4s (1 of 3): read stream"});
  EXPECT_EQ(p.Wait(), "retrying in 4s (1 of 3): read stream");
  p.Observe({KindAssistantOutput, "Hello"});
  EXPECT_EQ(p.Wait(), "");
}

OutputEvent CallEvent(OutputKind kind, std::string id, std::optional<ToolStatus> status = {}) {
  return {.Kind = kind,
          .Text = "x",
          .Name = "Read",
          .Call = ToolCallRef{.id = std::move(id), .tool = "read_file", .status = status}};
}

TEST(RequestProgress, ProcessingThePromptUntilTheFirstTokenAndAfterTheLastToolOfATurn) {
  RequestProgress p;
  EXPECT_TRUE(p.ProcessingPrompt());
  p.Observe({KindThinking, "hm"});
  EXPECT_FALSE(p.ProcessingPrompt());
  p.Observe(CallEvent(KindToolCall, "0"));
  p.Observe(CallEvent(KindToolCall, "1"));
  p.Observe(CallEvent(KindToolResult, "0", ToolStatus::kOk));
  EXPECT_FALSE(p.ProcessingPrompt()) << "a call of the turn still runs";
  EXPECT_EQ(p.Tool(), "Read");
  p.Observe(CallEvent(KindToolResult, "1", ToolStatus::kError));
  EXPECT_TRUE(p.ProcessingPrompt());
  EXPECT_EQ(p.Tool(), "");
  p.Observe({KindAssistantOutput, "Done"});
  EXPECT_FALSE(p.ProcessingPrompt());
}

OutputEvent UsageOfATurn(int64_t completion_tokens) {
  return {.Kind = KindDebug,
          .Text = "ai stats: prompt=1 tok, completion=999 tok",
          .Usage = TurnUsage{.prompt_tokens = 1, .completion_tokens = completion_tokens}};
}

TEST(RequestProgress, ATurnsReportedUsageReplacesTheCountOfItsFragments) {
  RequestProgress p;
  const int agent = p.NewStream(), helper = p.NewStream();
  for (int i = 0; i < 3; ++i) p.Observe({KindAssistantOutput, "x"}, agent);
  p.Observe({KindThinking, "y"}, helper);
  EXPECT_EQ(p.Tokens(), 4);
  // The agent's turn reports 10 tokens; the helper's fragment is still an estimate.
  p.Observe(UsageOfATurn(10), agent);
  EXPECT_EQ(p.Tokens(), 11);
  p.Observe({KindAssistantOutput, "z"}, agent);
  EXPECT_EQ(p.Tokens(), 12);
  // A turn whose server reported no completion tokens keeps its estimate.
  p.Observe(UsageOfATurn(0), agent);
  EXPECT_EQ(p.Tokens(), 12);
  p.Observe(UsageOfATurn(5), helper);
  EXPECT_EQ(p.Tokens(), 16);
}

OutputEvent Draft(std::string tool) { return {.DraftingTool = std::move(tool)}; }

// Regression: while a model streamed a large file's call, the status line stood at "1 token" and
// the last tool's label for minutes. Each fragment of the call counts, and the activity names the
// tool being prepared until the call is announced.
TEST(RequestProgress, RegressionAStreamedToolCallCountedNothing) {
  RequestProgress p;
  const int agent = p.NewStream(), helper = p.NewStream();
  p.Observe({KindToolCall, "Agent: write notes", "Agent"}, agent);
  EXPECT_EQ(p.Tool(), "Agent");
  for (int i = 0; i < 50; ++i) p.Observe(Draft("write_file"), helper);
  EXPECT_EQ(p.Tokens(), 50);
  EXPECT_EQ(p.Tool(), "writing write_file");
  EXPECT_FALSE(p.ProcessingPrompt());
  p.Observe({KindToolCall, "Writing notes.txt", "Write"}, helper);
  EXPECT_EQ(p.Tool(), "Write");
  // The turn's usage settles what its drafts estimated.
  p.Observe(UsageOfATurn(70), helper);
  EXPECT_EQ(p.Tokens(), 70);
  p.Observe(Draft(""), agent);
  EXPECT_EQ(p.Tool(), "writing a tool call");
}

TEST(RequestProgress, ContextIsTheRequestsOwnAgentsLastPrompt) {
  RequestProgress p;
  const int agent = p.NewStream(), helper = p.NewStream();
  EXPECT_EQ(p.ContextTokens(), 0);
  p.Observe({.Kind = KindDebug, .Usage = TurnUsage{.prompt_tokens = 1200, .completion_tokens = 3}},
            agent);
  EXPECT_EQ(p.ContextTokens(), 1200);
  // A sub-agent's prompt is its own conversation, not the request's.
  p.Observe({.Kind = KindDebug, .Usage = TurnUsage{.prompt_tokens = 90000}}, helper);
  EXPECT_EQ(p.ContextTokens(), 1200);
  p.Observe({.Kind = KindDebug, .Usage = TurnUsage{.prompt_tokens = 2500}}, agent);
  EXPECT_EQ(p.ContextTokens(), 2500);
}

TEST(ProgressChannel, EachSubChannelSettlesItsOwnFragments) {
  auto out = NewTUIOutputChannel();
  auto progress = std::make_shared<RequestProgress>();
  ProgressChannel channel(out, progress);
  channel.Send({KindAssistantOutput, "a"});
  auto sub = channel.GetSubOutputChannel("general-Agent");
  sub->Send({KindAssistantOutput, "b"});
  sub->Send({KindAssistantOutput, "c"});
  channel.Send(UsageOfATurn(5));
  EXPECT_EQ(progress->Tokens(), 7);
  sub->Send(UsageOfATurn(4));
  EXPECT_EQ(progress->Tokens(), 9);
  EXPECT_FALSE(sub->Close());
  (void)out->Close();
}

TEST(ProgressChannel, PassesEverythingOnAndWatchesSubChannelsToo) {
  auto out = NewTUIOutputChannel();
  auto progress = std::make_shared<RequestProgress>();
  ProgressChannel channel(out, progress);
  channel.Send({KindAssistantOutput, "Delegating."});
  auto sub = channel.GetSubOutputChannel("general-Agent");
  sub->Send({KindToolCall, "ls", "List Dir"});
  EXPECT_EQ(progress->Tool(), "List Dir");
  sub->Send({KindAssistantOutput, "found it"});
  EXPECT_FALSE(sub->Close());
  EXPECT_FALSE(channel.Close());  // leaves the screen's channel open
  channel.Send({KindAssistantOutput, " Done."});
  (void)out->Close();
  EXPECT_EQ(progress->Tokens(), 3);
  // The sub-agent's entry is made when its channel opens, so it may come before the first line.
  std::string answer, sub_agent;
  for (const OutputEvent& ev : out->History()) {
    if (ev.Kind == KindAssistantOutput) answer += ev.Text;
    if (ev.Kind == KindSubOutput) sub_agent += ev.Text;
  }
  EXPECT_EQ(answer, "Delegating. Done.");
  EXPECT_EQ(sub_agent, "\nls\nfound it");
}

// A call the model is still writing reaches the status line and nothing else: no entry in the
// transcript, no line in a sub-agent's block.
TEST(ProgressChannel, DraftsOfToolCallsShowNothingInTheTranscript) {
  auto out = NewTUIOutputChannel();
  auto progress = std::make_shared<RequestProgress>();
  ProgressChannel channel(out, progress);
  channel.Send({KindAssistantOutput, "Delegating."});
  channel.Send(Draft("agent"));
  auto sub = channel.GetSubOutputChannel("general-Agent");
  sub->Send({KindAssistantOutput, "on it"});
  sub->Send(Draft("write_file"));
  sub->Send(Draft("write_file"));
  EXPECT_EQ(progress->Tool(), "writing write_file");
  EXPECT_FALSE(sub->Close());
  (void)out->Close();
  EXPECT_EQ(progress->Tokens(), 5);
  // The sub-agent's entry is made when its channel opens, so it may come before the first line.
  std::vector<std::pair<OutputKind, std::string>> entries;
  for (const OutputEvent& ev : out->History()) entries.emplace_back(ev.Kind, ev.Text);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<OutputKind, std::string>>{
                         {KindAssistantOutput, "Delegating."}, {KindSubOutput, "\non it"}}));
}

}  // namespace
}  // namespace mivo::tui
