// A model that repeated one failing call ran 295 requests before the turn cap: after three
// identical failures it is told so, after five the request ends.
#include "agent/repeated_failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/recording_output.h"

namespace mivo::agent {
namespace {

using ::testing::HasSubstr;
using testing::RecordingOutput;

// Asks for `call` every time, up to `limit` requests, then answers.
class RepeatingBackend : public ai::Backend {
 public:
  RepeatingBackend(ToolCall call, int limit) : call_(std::move(call)), limit_(limit) {}
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&, const std::vector<Message>&,
                                                  const std::vector<ToolDef>&, std::optional<bool>,
                                                  const ai::OnDelta&) override {
    ai::ChatResult r;
    r.message.Role = "assistant";
    // The counter goes up before the comparison, so a limit of 8 yields eight tool calls and the
    // ninth request gets the text answer that lets the run finish.
    if (++requests <= limit_) {
      r.message.ToolCalls = {call_};
    } else {
      r.message.Content = "gave up";
    }
    return r;
  }
  int requests = 0;

 private:
  ToolCall call_;
  int limit_;
};

ToolCall ReadMissing() {
  ToolCall c;
  c.Function.Name = "read_file";
  c.Function.Arguments = {{"path", "missing.txt"}};
  return c;
}

class RepeatedFailuresTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");
  int runs = 0;

  // Fails the same way every time, or with a new text each time when `varying`.
  ToolDef Failing(bool varying) {
    return ToolDef(
        ToolEffect::kReadOnly, {.Name = "read_file"},
        [this, varying](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
          // Counting comes before the text is built, so varying failures read "attempt 1",
          // "attempt 2" and so on. The lambda holds the fixture's this pointer, so the tool must
          // not be called after the test object is gone.
          ++runs;
          std::string why = varying ? "attempt " + std::to_string(runs) : "no such file";
          return ToolResult{"", Error::New(why)};
        });
  }
};

TEST_F(RepeatedFailuresTest, ToldAfterThreeStoppedAfterFive) {
  // The limit of 100 lies far above five, so the backend's own "gave up" answer cannot be what
  // ends this run.
  auto backend = std::make_shared<RepeatingBackend>(ReadMissing(), 100);
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, New("t", backend, "sys", {Failing(false)}, false, ctx, 0), {},
                               "read it", out);
  EXPECT_EQ(r.err.Text(), "stopped: the model made the same failing call of read_file 5 times");
  // Each reply carries one call, so requests and tool runs match: the fifth failure ends the run
  // and no sixth request is sent.
  EXPECT_EQ(backend->requests, 5);
  EXPECT_EQ(runs, 5);
  std::vector<std::string> results;
  for (const Message& m : r.history) {
    if (m.Role == "tool") results.push_back(m.Content);
  }
  ASSERT_EQ(results.size(), 5u);
  // The first two failures reach the model as plain error text; the repeat count appears in the
  // result from the third on.
  EXPECT_EQ(results[0], "error: no such file");
  EXPECT_EQ(results[1], "error: no such file");
  EXPECT_THAT(results[2], HasSubstr("failed 3 times with this same result"));
  EXPECT_THAT(results[3], HasSubstr("failed 4 times"));
  ASSERT_FALSE(out.Events(KindError).empty());
  EXPECT_EQ(out.Events(KindError).back().Text, r.err.Text());
}

TEST_F(RepeatedFailuresTest, FailuresThatDifferAreNotALoop) {
  // Eight calls pass the stop threshold of five with the same name and arguments, so only the
  // changing error text keeps the run going to its ninth request.
  auto backend = std::make_shared<RepeatingBackend>(ReadMissing(), 8);
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, New("t", backend, "sys", {Failing(true)}, false, ctx, 0), {},
                               "read it", out);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "gave up");
  EXPECT_EQ(runs, 8);
}

TEST(RepeatedFailuresCountTest, SameNameArgumentsAndResult) {
  RepeatedFailures repeats;
  ToolCallFunc a{.Name = "grep", .Arguments = {{"pattern", "x"}}};
  ToolCallFunc b{.Name = "grep", .Arguments = {{"pattern", "y"}}};
  EXPECT_EQ(repeats.Record(a, "error: bad"), 1);
  EXPECT_EQ(repeats.Record(b, "error: bad"), 1);
  EXPECT_EQ(repeats.Record(a, "error: other"), 1);
  // The count is kept per combination of name, arguments and result, and other failures in between
  // do not reset it: the first "error: bad" for this call gave 1, two different records followed,
  // and this one gives 2.
  EXPECT_EQ(repeats.Record(a, "error: bad"), 2);
}

}  // namespace
}  // namespace mivo::agent
