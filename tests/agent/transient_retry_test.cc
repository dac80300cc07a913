// A reply that broke off for a passing reason before any text was shown is tried again, with the
// wait announced; failures for good, and breaks after text was shown, are not.
#include "agent/transient_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "support/quick_retries.h"
#include "support/recording_output.h"

namespace mivo::agent {
namespace {

using ::testing::HasSubstr;
using testing::RecordingOutput;

// Plays failures (with the text streamed before each) and then an answer.
class FlakyBackend : public ai::Backend {
 public:
  // One scripted call: `streamed` is handed out before `err` is looked at, so a single attempt can
  // show text and then break off.
  struct Attempt {
    std::string streamed;
    Error err;  // none: the answer
  };
  explicit FlakyBackend(std::deque<Attempt> attempts) : attempts_(std::move(attempts)) {}
  std::expected<ai::ChatResult, Error> ChatStream(const CancelCtx&, const std::vector<Message>&,
                                                  const std::vector<ToolDef>&, std::optional<bool>,
                                                  const ai::OnDelta& on_delta) override {
    // Counted before the script is checked, so a call beyond its end still shows in the total.
    ++calls;
    // One try too many gets an error of its own; front() on an empty deque would be undefined.
    if (attempts_.empty()) return std::unexpected(Error::New("no attempt left"));
    // A copy, because pop_front() destroys the element a reference would point to.
    Attempt a = attempts_.front();
    attempts_.pop_front();
    // Text goes out before the error is returned, as in a reply that breaks halfway. An empty
    // string makes no call at all, so the caller sees a break before any text.
    if (!a.streamed.empty() && on_delta) on_delta("assistant", a.streamed);
    if (a.err) return std::unexpected(a.err);
    ai::ChatResult r;
    r.message = {.Role = "assistant", .Content = "answer"};
    return r;
  }
  int calls = 0;

 private:
  std::deque<Attempt> attempts_;
};

std::expected<ai::ChatResult, Error> Ask(FlakyBackend& backend, OutputChannel& out) {
  return ChatWithRetries(CancelCtx(), backend, {{.Role = "user", .Content = "hi"}}, {},
                         std::nullopt, nullptr, out);
}

TEST(TransientRetryTest, ABreakBeforeAnyTextIsTriedAgainAndTheWaitIsShown) {
  testing::QuickRetries quick;
  FlakyBackend backend(
      {{"", Error::New("received error while streaming: Provider disconnected")},
       {"", Error::New("openai chat: stream ended before the answer was complete")},
       {"", {}}});
  RecordingOutput out;
  auto r = Ask(backend, out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->message.Content, "answer");
  EXPECT_EQ(backend.calls, 3);
  std::vector<std::string> waits;
  for (const auto& ev : out.Events(KindDebug)) {
    // Only debug events that carry a wait count as retry notices; others may share the kind.
    if (!ev.Wait.empty()) waits.push_back(ev.Wait);
  }
  // Two failures give two waits, and the third try answers, so no wait follows it. The assertion
  // also guards waits[0] below.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_THAT(waits[0], HasSubstr("retrying in 1ms (1 of 3): received error while streaming: "
                                  "Provider disconnected"));
}

TEST(TransientRetryTest, NotTriedAgainAfterTextOrForAFinalFailure) {
  testing::QuickRetries quick;
  Error cut = Error::New("read stream: connection reset by peer");
  // The answer queued second must stay unused: a wrong retry would reach it, making `calls` 2 and
  // giving `r` a value.
  FlakyBackend after_text({{"half an", cut}, {"", {}}});
  RecordingOutput out;
  auto r = Ask(after_text, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(after_text.calls, 1);

  // Nothing is streamed here, so only the error text can rule out the retry.
  FlakyBackend no_quota(
      {{"", Error::New("openai responses: stream ended without response.completed: "
                       "insufficient_quota")},
       {"", {}}});
  r = Ask(no_quota, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(no_quota.calls, 1);
}

TEST(TransientRetryTest, GivesUpAfterTheRetriesOfThePolicy) {
  testing::QuickRetries quick;
  Error cut = Error::New("read stream: reply ended before \"done\"");
  // Four failures use up the first try and three retries. A fourth retry would reach the answer in
  // fifth place, and the run would wrongly succeed.
  FlakyBackend backend({{"", cut}, {"", cut}, {"", cut}, {"", cut}, {"", {}}});
  RecordingOutput out;
  auto r = Ask(backend, out);
  ASSERT_FALSE(r.has_value());
  // The caller gets the backend's own text, with nothing about the retries added to it.
  EXPECT_EQ(r.error().Text(), cut.Text());
  EXPECT_EQ(backend.calls, 4);  // the first try and three retries
}

TEST(TransientRetryTest, WhichFailuresPass) {
  struct Case {
    const char* text;
    bool transient;
  };
  // A shared opening does not settle the matter: "stream ended without response.completed" passes
  // with server_error but not with insufficient_quota, and "read stream:" passes for a reply that
  // ended early but not for the idle time-out.
  const Case cases[] = {
      {"received error while streaming: Provider disconnected", true},
      {"openai responses: stream ended without response.completed: server_error", true},
      {"POST \"u\": read stream: transfer closed with outstanding read data remaining", true},
      {"read stream: reply ended before \"done\"", true},
      {"openai responses: stream ended without response.completed: insufficient_quota", false},
      {"POST \"u\": 401 Unauthorized: invalid_api_key", false},
      {"POST \"u\": 400 Bad Request: This model's maximum context length is 8192 tokens", false},
      {"POST \"u\": read stream: the server sent nothing for 5m0s (idle time-out)", false},
      {"ollama API: status 500 Internal Server Error - model overloaded", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransientStreamError(Error::New(c.text)), c.transient) << c.text;
  }
}

}  // namespace
}  // namespace mivo::agent
