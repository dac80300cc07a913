/*
 * Checks how a stored conversation is repaired so that tool calls and tool results match again.
 * Each test builds a short history, passes it to RepairConversation and compares the messages, the
 * warnings or the pending question that come back. Results without a call and calls without a
 * result are dropped with a warning, while the assistant's text is kept. An unanswered
 * ask_question is treated differently: its question moves into the text and is also returned as
 * pending.
 */
#include "session/repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_reply.h"

namespace mivo::session {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

Message User(std::string text) { return {.Role = "user", .Content = std::move(text)}; }
// Adds one call per tool name, in the given order, and that order matters because the expected
// messages are compared whole.
Message Asks(std::string text, std::vector<std::string> tools) {
  Message m{.Role = "assistant", .Content = std::move(text)};
  for (std::string& t : tools) m.ToolCalls.push_back(mivo::testing::Call(t));
  return m;
}
// Sets the tool's name but nothing that points to one particular call, so in these histories a
// result can be paired by name and position.
Message Result(std::string tool, std::string text = "ok") {
  return {.Role = "tool", .Content = std::move(text), .ToolName = std::move(tool)};
}
Message Answer(std::string text) { return {.Role = "assistant", .Content = std::move(text)}; }

TEST(RepairConversationTest, WellFormedConversationIsKeptAsItIs) {
  std::vector<Message> history = {User("a"),           Asks("", {"read_file", "grep"}),
                                  Result("read_file"), Result("grep"),
                                  Answer("done"),      User("b")};
  RepairedConversation r = RepairConversation(history);
  EXPECT_EQ(r.messages, history);
  EXPECT_THAT(r.warnings, IsEmpty());
}

TEST(RepairConversationTest, DamagedLinesLeaveAWellFormedConversation) {
  struct Case {
    std::string label;
    std::vector<Message> in;
    std::vector<Message> want;
    // Counts warnings, not dropped items: the first case loses two results and expects 1. "Both
    // kinds" expects 2, one for the result at the front and one for the read_file call.
    size_t warnings;
  } cases[] = {
      // The assistant's line was damaged: its results follow a user message.
      {"results without their call",
       {User("a"), Result("read_file"), Result("grep"), Answer("done")},
       {User("a"), Answer("done")},
       1},
      // The run was killed while the tools ran: the calls have no results.
      {"calls without results at the end",
       {User("a"), Asks("looking", {"read_file"})},
       {User("a"), Answer("looking")},
       1},
      {"calls without results and without text",
       {User("a"), Asks("", {"read_file"}), User("b")},
       {User("a"), User("b")},
       1},
      // The middle result's line was damaged: the others keep their calls.
      {"one result lost in the middle",
       {User("a"), Asks("", {"read_file", "grep", "glob"}), Result("read_file"), Result("glob")},
       {User("a"), Asks("", {"read_file", "glob"}), Result("read_file"), Result("glob")},
       1},
      {"more results than calls",
       {User("a"), Asks("", {"grep"}), Result("grep"), Result("grep"), Answer("x")},
       {User("a"), Asks("", {"grep"}), Result("grep"), Answer("x")},
       1},
      {"both kinds",
       {Result("grep"), User("a"), Asks("", {"read_file", "grep"}), Result("grep")},
       {User("a"), Asks("", {"grep"}), Result("grep")},
       2},
  };
  for (const Case& c : cases) {
    RepairedConversation r = RepairConversation(c.in);
    // With glob and read_file answered but not grep, the grep call is cut out of the assistant
    // message and the other two stay. An assistant message left with neither calls nor text
    // disappears.
    EXPECT_EQ(r.messages, c.want) << c.label;
    EXPECT_THAT(r.warnings, SizeIs(c.warnings)) << c.label;
  }
}

TEST(RepairConversationTest, WarningsCountWhatWasDropped) {
  RepairedConversation r =
      RepairConversation({Result("a"), Result("b"), User("x"), Asks("", {"c", "d", "e"})});
  // Asserted because the lines below index both warnings. The first covers the two results at the
  // front, the second the three calls at the end.
  ASSERT_THAT(r.warnings, SizeIs(2));
  EXPECT_THAT(r.warnings[0], HasSubstr("2 tool result(s) without their tool call"));
  EXPECT_THAT(r.warnings[1], HasSubstr("3 tool call(s) without their result"));
}

}  // namespace
}  // namespace mivo::session

namespace mivo::session {
namespace {

// The session ended while the model's question waited for the user: on resume the question was
// lost with its call.
TEST(RepairConversationTest, RegressionPendingQuestionWasLostOnResume) {
  Message asks{.Role = "assistant",
               .Content = "Before I start:",
               .ToolCalls = {mivo::testing::Call("ask_question",
                                                 {{"question", "Which branch should I use?"}})}};
  RepairedConversation r = RepairConversation({User("deploy"), asks});
  ASSERT_EQ(r.messages.size(), 2u);
  // The question is joined to the existing text by a blank line, and the call itself is removed,
  // so no call without a result remains.
  EXPECT_EQ(r.messages[1].Content, "Before I start:\n\nWhich branch should I use?");
  EXPECT_TRUE(r.messages[1].ToolCalls.empty());
  EXPECT_EQ(r.pending_question, "Which branch should I use?");

  // An answered question is no longer pending.
  RepairedConversation answered =
      RepairConversation({User("deploy"), asks, Result("ask_question", "main")});
  EXPECT_EQ(answered.pending_question, "");
  EXPECT_EQ(answered.messages.back().Content, "main");
}

}  // namespace
}  // namespace mivo::session
