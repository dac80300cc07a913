// Calls the model wrote that cannot be run as written: cut at the output limit, or with
// arguments that are no JSON object. They are answered with the reason, never run on guesses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::agent {
namespace {

using testing::Call;
using ::testing::HasSubstr;
using testing::RecordingOutput;
using testing::ScriptedBackend;
using testing::ScriptedReply;

class UnusableCallsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");
  // Atomic, so the count holds on whatever thread the agent runs the tool. GoogleTest builds a new
  // fixture for each test, so it starts from zero every time.
  std::atomic<int> runs{0};

  // The handler captures `this` to count its runs, so the tool must not be used after the fixture
  // is gone.
  ToolDef CountingTool() {
    return ToolDef(
        ToolEffect::kReadOnly, {.Name = "write_file"},
        [this](const std::shared_ptr<Context>&, const nlohmann::json& args, OutputChannel&) {
          ++runs;
          // The path in the result tells which call ran; "?" stands in when the arguments have
          // none.
          return ToolResult{"wrote " + args.value("path", std::string("?")), {}};
        });
  }
};

TEST_F(UnusableCallsTest, CallCutAtTheOutputLimitIsNotRunAndTheModelIsTold) {
  // Calls are written in order, so a reply cut at the limit can only have damaged its last one:
  // "a" is complete, "b" is in doubt even though its arguments look whole here.
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call("write_file", {{"path", "a"}}), Call("write_file", {{"path", "b"}})},
       .cut_at_output_limit = true},
      {.content = "again"}});
  RecordingOutput out;
  RunResult r =
      RunWithHistory(ctx, New("t", backend, "sys", {CountingTool()}, false, ctx, 0), {}, "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(runs.load(), 1);  // the complete first call ran, the cut last one did not
  // The question and the assistant's calls take places 0 and 1, so the two results are at 2 and 3,
  // in call order.
  ASSERT_GE(r.history.size(), 4u);
  EXPECT_EQ(r.history[2].Content, "wrote a");
  EXPECT_THAT(r.history[3].Content, HasSubstr("error: "));
  EXPECT_THAT(r.history[3].Content, HasSubstr("cut at the output limit"));
  bool told = false;
  for (const auto& ev : out.Events(KindError))
    told |= ev.Text.find("output limit") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(UnusableCallsTest, PlainAnswerCutAtTheOutputLimitIsShownAsCut) {
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.content = "The plan is to", .cut_at_output_limit = true}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, New("t", backend, "sys", {}, false, ctx, 0), {}, "go", out);
  EXPECT_EQ(r.text, "The plan is to");
  // Exactly one notice: the cut is reported once, beside the partial text that is still returned
  // as the answer.
  ASSERT_EQ(out.Events(KindError).size(), 1u);
  EXPECT_THAT(out.Events(KindError)[0].Text, HasSubstr("output limit"));
}

TEST_F(UnusableCallsTest, ArgumentsThatAreNoJSONAreAnsweredWithTheProblem) {
  ToolCall bad = Call("write_file");
  // Set by hand, so the test does not depend on the argument parser. The error alone must keep the
  // tool from running.
  bad.Function.ArgumentsError = "the arguments of write_file are not a valid JSON object (x)";
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {bad}}, {.content = "fixed"}});
  RecordingOutput out;
  RunResult r =
      RunWithHistory(ctx, New("t", backend, "sys", {CountingTool()}, false, ctx, 0), {}, "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(runs.load(), 0);
  // The model reads the stored problem word for word, with "error: " in front, and can then send a
  // corrected call.
  EXPECT_EQ(r.history[2].Content,
            "error: the arguments of write_file are not a valid JSON object (x)");
}

}  // namespace
}  // namespace mivo::agent
