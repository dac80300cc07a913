/*
 * Checks the count and current tool name that are worked out from output events, first by feeding
 * a RequestProgress directly and then through a ProgressChannel, which reports to one while
 * passing the same events to the channel it wraps. Sub-channels taken from the wrapper report to
 * the same shared progress.
 */
#include "tui/request_progress.h"

#include <gtest/gtest.h>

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
  out->Close();
  // Three assistant events make three tokens, the sub-channel's included; the tool call adds none.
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

}  // namespace
}  // namespace mivo::tui
