// The scripted fakes of tests/support must fail the test that uses them wrongly.
#include "support/script.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/recording_output.h"

namespace mivo::testing {
namespace {

TEST(ScriptTest, HandsOutItemsInOrder) {
  Script<int> script("numbers", {1, 2});
  // Joins the end of the queue, behind the two items given at construction.
  script.Push(3);
  EXPECT_EQ(script.Next(), 1);
  EXPECT_EQ(script.TryNext(), 2);
  EXPECT_EQ(script.Next(), 3);
  EXPECT_EQ(script.TryNext(), std::nullopt);  // asking softly is no failure
}

TEST(ScriptTest, RunningOutFailsTheTest) {
  Script<int> script("numbers", {1});
  script.Next();
  std::optional<int> extra;
  // The macro runs its statement and passes only if that records exactly one nonfatal failure with
  // this text. The script holds one item, so call 2 finds none and returns nullopt, which lets the
  // test go on.
  EXPECT_NONFATAL_FAILURE(extra = script.Next(), "numbers: the script has nothing left for call 2");
  EXPECT_EQ(extra, std::nullopt);
}

TEST(ScriptTest, ItemsLeftUnusedFailTheTest) {
  // The inner block destroys the script within the macro's statement, so the destructor's failure
  // is caught there. One of three items was taken, which leaves 2.
  EXPECT_NONFATAL_FAILURE(
      {
        Script<int> script("numbers", {1, 2, 3});
        script.Next();
      },
      "numbers: 2 scripted item(s) never used (after 1 call(s))");
  Script<int> verified("numbers", {1});
  EXPECT_NONFATAL_FAILURE(verified.Verify(), "never used");
  // Verify reports once: the destructor has nothing more to say.
}

// Sends a question and returns what was answered, or nothing.
std::optional<std::string> Ask(OutputChannel& out, const std::string& text) {
  OutputEvent q = NewQuestion(text);
  // Keeps hold of the answer channel, since Send is given the event itself by move.
  auto answer = q.Answer;
  out.Send(std::move(q));
  // Does not wait, so an answer has to be in the channel by the time Send returns.
  return answer->TryReceive();
}

TEST(RecordingOutputTest, RecordsAndAnswersAcrossNestedChannels) {
  RecordingOutput out({"first", "second"});
  out.Send({.Kind = KindToolCall, .Text = "t", .Name = "Read"});
  EXPECT_EQ(Ask(out, "q1"), "first");
  auto sub = out.GetSubOutputChannel("explorer: q");
  EXPECT_EQ(Ask(*sub, "q2"), "second");  // nested channels share the script
  sub->Send({.Kind = KindAssistantOutput, .Text = "inside"});
  EXPECT_FALSE(sub->Close());

  // The tool call and q1. What went through the nested channel, q2 included, is recorded there and
  // not here.
  EXPECT_EQ(out.Events().size(), 2u);
  EXPECT_EQ(out.Events(KindToolCall).at(0).Name, "Read");
  EXPECT_EQ(out.WaitFor(KindQuestion).Text, "q1");
  auto subs = out.SubChannels();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].name, "explorer: q");
  EXPECT_TRUE(subs[0].channel->closed());
  EXPECT_EQ(subs[0].channel->Events(KindAssistantOutput).at(0).Text, "inside");
  EXPECT_FALSE(out.closed());
}

TEST(RecordingOutputTest, AnUnexpectedQuestionFailsTheTest) {
  RecordingOutput out;
  std::optional<std::string> got;
  EXPECT_NONFATAL_FAILURE(got = Ask(out, "q"), "the script has nothing left for call 1");
  EXPECT_EQ(got, std::nullopt);
  // The question is recorded even though there was no answer for it.
  EXPECT_EQ(out.Events(KindQuestion).size(), 1u);
}

TEST(RecordingOutputTest, QuestionsMayStayUnansweredWhenTheTestSaysSo) {
  RecordingOutput out({"scripted"});
  std::vector<std::string> handed;
  // The callback gets only the questions the script can no longer answer, so q1 is not among them.
  out.LeaveQuestionsUnanswered([&](const OutputEvent& q) { handed.push_back(q.Text); });
  EXPECT_EQ(Ask(out, "q1"), "scripted");  // scripted answers still come first
  EXPECT_EQ(Ask(out, "q2"), std::nullopt);
  EXPECT_EQ(handed, std::vector<std::string>{"q2"});
}

TEST(RecordingOutputTest, UnusedAnswersFailTheTest) {
  // The braces make the destructor, which reports the unused answer, run inside the macro.
  EXPECT_NONFATAL_FAILURE({ RecordingOutput out({"never asked"}); },
                          "recording output's answers: 1 scripted item(s) never used");
}

}  // namespace
}  // namespace mivo::testing
