// Requests fit the model's window: estimated before sending with the new tool results, made
// smaller by compaction and by cutting large results, and sent once more after the server says
// a request was too large.
#include "agent/request_fit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr int64_t kWindow = 10000;

class RequestFitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = NewContext(CancelCtx().WithCancel(), "/p");

  Agent MakeAgent(std::shared_ptr<ai::Backend> backend, size_t output_bytes) {
    ToolDef big(
        ToolEffect::kReadOnly, {.Name = "big"},
        [output_bytes](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
          return ToolResult{std::string(output_bytes, 'o'), {}};
        });
    Agent a = New("fit", backend, "system prompt", {big}, false, ctx, 0);
    a.MaxContextTokens = kWindow;
    return a;
  }

  // Earlier requests of the conversation: something for compaction to summarize.
  static std::vector<Message> Prior() {
    std::vector<Message> prior;
    for (int i = 0; i < 4; ++i) {
      prior.push_back({.Role = "user", .Content = "question " + std::to_string(i)});
      prior.push_back({.Role = "assistant", .Content = std::string(500, 'a')});
    }
    return prior;
  }

  static size_t Bytes(const std::vector<Message>& msgs) { return RequestBytes(msgs, {}); }
};

// A turn that added a 40 KB result was sent whole: compaction looked only at the previous
// request's size, before the result was added.
TEST_F(RequestFitTest, ALargeNewResultIsFittedBeforeTheRequestIsSent) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call("big")}, .prompt_tokens = 1500}, {.content = "done"}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, 40000), Prior(), "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "done");
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 2u);
  // At no more than 3 bytes a token, the request fits 80 % of the window: the result kept its
  // head and tail, within a quarter of the budget, and nothing needed a summary.
  EXPECT_LT(Bytes(requests[1].messages), static_cast<size_t>(kWindow * 0.8 * 3));
  const std::string& result = requests[1].messages.back().Content;
  EXPECT_THAT(result, HasSubstr("bytes of output left out"));
  EXPECT_LE(result.size(), static_cast<size_t>(kWindow * kToolResultShare * 3) + 200);
  EXPECT_EQ(r.history.front().Content, "question 0");
}

// With the new result cut to its share, the older turns still do not fit: they are summarized.
TEST_F(RequestFitTest, WhatStillDoesNotFitIsSummarized) {
  std::vector<Message> prior;
  for (int i = 0; i < 4; ++i) {
    prior.push_back({.Role = "user", .Content = "question " + std::to_string(i)});
    prior.push_back({.Role = "assistant", .Content = std::string(5000, 'a')});
  }
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.calls = {Call("big")}, .prompt_tokens = 6700},
                                 {.content = "summary of before"},
                                 {.content = "done"}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, 40000), prior, "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].tool_count, 0u);  // the summary
  EXPECT_LT(Bytes(requests[2].messages), static_cast<size_t>(kWindow * 0.8 * 3));
  EXPECT_EQ(r.history.front().Content.rfind("Prior conversation (summarized):", 0), 0u);
}

// A model that asks for tools `turns` times, then answers; a request without tools (a summary)
// gets a summary. Counts the summaries.
class SummarizingBackend : public ai::Backend {
 public:
  explicit SummarizingBackend(int turns) : turns_(turns) {}
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<ToolDef>& tools,
                                                  std::optional<bool>,
                                                  const ai::OnDelta&) override {
    ai::ChatResult r;
    r.message.Role = "assistant";
    if (tools.empty()) {
      ++summaries;
      r.message.Content = "the summary";
      return r;
    }
    largest_request = std::max(largest_request, RequestBytes(messages, tools));
    if (turns_-- > 0) {
      r.message.ToolCalls = {Call("big")};
    } else {
      r.message.Content = "done";
    }
    return r;
  }
  int summaries = 0;
  size_t largest_request = 0;

 private:
  int turns_;
};

// When the kept messages alone were over the budget, compaction ran again on every turn.
TEST_F(RequestFitTest, KeptResultsTooLargeAreCutInsteadOfCompactingEveryTurn) {
  auto backend = std::make_shared<SummarizingBackend>(8);
  int call = 0;
  ToolDef big(ToolEffect::kReadOnly, {.Name = "big"},
              [&call](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
                // One result of 200 KB, then small ones.
                return ToolResult{std::string(call++ == 1 ? 200000 : 100, 'o'), {}};
              });
  Agent a = New("fit", backend, "system prompt", {big}, false, ctx, 0);
  a.MaxContextTokens = kWindow;
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, a, Prior(), "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "done");
  EXPECT_LE(backend->summaries, 1);
  EXPECT_LT(backend->largest_request, static_cast<size_t>(kWindow * 0.8 * 3));
}

TEST_F(RequestFitTest, AnOverflowAnswerCompactsAndRetriesOnceAndSaysSo) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.calls = {Call("big")}, .prompt_tokens = 100},
      {.err = Error::New("POST \"http://h/v1/chat/completions\": 400 Bad Request: the request "
                         "exceeds the available context size, try increasing it")},
      {.content = "summary of before"},
      {.content = "done"}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, 100), Prior(), "go", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "done");
  ASSERT_EQ(backend->requests().size(), 4u);
  EXPECT_EQ(backend->requests()[2].tool_count, 0u);
  auto errors = out.Events(KindError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].Text, HasSubstr("did not fit the model's context window"));
}

TEST_F(RequestFitTest, ASecondOverflowInOneTurnFails) {
  Error overflow = Error::New("This model's maximum context length is 8192 tokens.");
  auto backend = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.err = overflow}, {.content = "summary"}, {.err = overflow}});
  RecordingOutput out;
  RunResult r = RunWithHistory(ctx, MakeAgent(backend, 100), Prior(), "go", out);
  EXPECT_EQ(r.err.Text(), overflow.Text());
  EXPECT_EQ(backend->requests().size(), 3u);
  // The completed turns stay for the next request.
  EXPECT_EQ(r.history.back().Content, "go");
}

TEST(ContextOverflowTest, ServersWordsForARequestTooLarge) {
  struct Case {
    const char* text;
    bool overflow;
  };
  const Case cases[] = {
      {"POST \"u\": 400 Bad Request: the request exceeds the available context size, try "
       "increasing it",
       true},  // llama.cpp
      {"received error while streaming: exceed_context_size_error", true},
      {"POST \"u\": 400 Bad Request: This model's maximum context length is 32768 tokens. "
       "However, you requested 40000 tokens",
       true},  // vLLM, OpenAI
      {"openai responses: context_length_exceeded", true},
      {"POST \"u\": 503 Service Unavailable", false},
      // A rate limit counts tokens too, but waiting is the cure, not a smaller request.
      {"POST \"u\": 429 Too Many Requests: Rate limit reached: too many tokens per min", false},
      {"POST \"u\": 429 Too Many Requests: insufficient_quota", false},
      {"read stream: reply ended before \"done\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContextOverflow(Error::New(c.text)), c.overflow) << c.text;
  }
  EXPECT_FALSE(IsContextOverflow(Error()));
}

TEST(RequestSizerTest, EstimatesFromTheLastCountAndWhatWasAdded) {
  RequestSizer sizer;
  EXPECT_EQ(sizer.Estimate(3000), 1001);        // before any count: a token per 3 bytes
  sizer.Observe(8000, {.PromptTokens = 2000});  // 4 bytes a token
  EXPECT_EQ(sizer.Estimate(12000), 3001);
  // A count far above the bytes still stands for the request it was made for.
  sizer.Observe(1000, {.PromptTokens = 9000});
  EXPECT_GE(sizer.Estimate(1100), 9000);
  sizer.Forget();
  EXPECT_LT(sizer.Estimate(1100), 1000);
  sizer.Refused(3000, 4000);
  EXPECT_GE(sizer.Estimate(3000), 2000);
}

TEST(RequestSizerTest, OllamaCuttingAPromptSilentlyIsRecognised) {
  EXPECT_TRUE(LooksTruncated(200000, {.PromptTokens = 4096}, 8192));
  EXPECT_FALSE(LooksTruncated(200000, {.PromptTokens = 50000}, 8192));
  EXPECT_FALSE(LooksTruncated(20000, {.PromptTokens = 1000}, 8192));  // it fit
  EXPECT_FALSE(LooksTruncated(200000, {}, 8192));                     // nothing counted
}

TEST(ShrinkToolResultsTest, CutsTheLargestResultsFirstAndKeepsTheSmall) {
  std::vector<Message> history = {
      {.Role = "user", .Content = std::string(50000, 'u')},
      {.Role = "tool", .Content = std::string(30000, 'a')},
      {.Role = "tool", .Content = std::string(800, 'b')},
      {.Role = "tool", .Content = std::string(10000, 'c')},
  };
  ASSERT_TRUE(ShrinkToolResults(history, 25000));
  EXPECT_EQ(history[0].Content.size(), 50000u);  // not a tool result
  EXPECT_EQ(history[2].Content.size(), 800u);
  EXPECT_LT(history[1].Content.size(), 10000u);
  size_t freed =
      40800 - history[1].Content.size() - history[2].Content.size() - history[3].Content.size();
  EXPECT_GE(freed, 25000u - 200u);
  EXPECT_FALSE(ShrinkToolResults(history, 0));
}

}  // namespace
}  // namespace mivo::agent
