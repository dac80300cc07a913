/*
 * Checks when HttpPostWithRetries sends a request again, how long it waits and what it tells the
 * caller. RetryWait is tested alone with a fixed clock; the other tests use local servers and
 * shortened waits, since the policy is shared by the process. Post gathers the outcome of a call,
 * its streamed text and its retry notices in one Attempt. Requests counted by the server are
 * compared with the notices, because a first try is silent and each retry is announced.
 */
#include "net/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/quick_retries.h"

namespace mivo::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeHttpServer;

TEST(RetryWaitTest, BacksOffExponentiallyAndFollowsRetryAfterUpToTheLimit) {
  RetryPolicy policy;                                             // 1 s, doubled, at most 60 s
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    int retry;
    const char* retry_after;
    milliseconds want;
  };
  // With no usable Retry-After the wait is 1 s doubled per retry: retry 2 gives 4 s, and retry 9
  // would give 512 s but is held to 60 s. A number or a date replaces that wait, even with a
  // shorter one: 07:28:30 is 30 s after now, and a date already past gives 0. A number too large
  // for any integer type still counts as a long wait, while "soon" and "-3" are ignored.
  const Case cases[] = {
      {0, "", seconds(1)},
      {1, "", seconds(2)},
      {2, "", seconds(4)},
      {9, "", seconds(60)},
      {0, "5", seconds(5)},
      {2, "0", seconds(0)},
      {0, "120", seconds(60)},
      {0, "99999999999999999999999", seconds(60)},
      {0, "Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
      {0, "Wed, 21 Oct 2015 09:00:00 GMT", seconds(60)},
      {0, "Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},
      {1, "soon", seconds(2)},
      {0, "-3", seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryWait(policy, c.retry, c.retry_after, now), c.want)
        << c.retry << " " << c.retry_after;
  }
}

// A server that answers each request with the next status of its script (then 200 "done").
struct ScriptedServer {
  // The parameter hides the member of the same name, hence this-> inside the handler. The handler
  // keeps a pointer to this object, which therefore must stay where it is; the atomic member rules
  // out copying and moving.
  explicit ScriptedServer(std::vector<int> statuses) : statuses(std::move(statuses)) {
    server.OnPost("/x", [this](const httplib::Request&, httplib::Response& res) {
      // Atomic because the handler runs on the server's threads. Each request takes one number, so
      // with the script {503} request 0 gets 503 and request 1 gets 200.
      size_t n = next++;
      if (n < this->statuses.size()) {
        res.status = this->statuses[n];
        res.set_header("Retry-After", "0");
        res.set_content("busy", "text/plain");
        return;
      }
      FakeHttpServer::Stream(res, "text/plain", {"do", "ne"});
    });
  }
  std::vector<int> statuses;
  std::atomic<size_t> next{0};
  // Members are destroyed in reverse order, so the server goes first, while the statuses and the
  // counter that its handler uses still exist.
  FakeHttpServer server;
};

// All that a caller can observe of one call: the final result, the text passed to the sink and the
// announcements, in order.
struct Attempt {
  std::expected<HttpReply, HttpError> reply;
  std::string streamed;
  std::vector<std::string> notices;
};

Attempt Post(const CancelCtx& ctx, const std::string& url) {
  // The error only fills the field until the call below returns; the callbacks write into a while
  // that call is running.
  Attempt a{std::unexpected(HttpError{}), "", {}};
  a.reply = HttpPostWithRetries(
      ctx, {url, {}, "{}"},
      [&](std::string_view piece) {
        a.streamed.append(piece);
        return true;
      },
      [&](const std::string& notice) { a.notices.push_back(notice); });
  return a;
}

TEST(HttpPostWithRetriesTest, BusyServersAreTriedAgainUpToThreeTimes) {
  testing::QuickRetries quick;
  struct Case {
    std::vector<int> statuses;
    long want_status;
    size_t want_requests;
  };
  // In the third case three retries use up the script and the fourth request, number 3, is past
  // its end and gets 200. When the retries run out, the last 503 comes back as an ordinary reply
  // and not as an error.
  const Case cases[] = {
      {{}, 200, 1},
      {{503}, 200, 2},
      {{429, 502, 504}, 200, 4},
      {{503, 503, 503, 503}, 503, 4},  // gives up after three retries
      {{500}, 500, 1},                 // other failures are the server's answer
      {{400}, 400, 1},
      {{404}, 404, 1},
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.statuses);
    Attempt a = Post(CancelCtx(), s.server.URL() + "/x");
    ASSERT_TRUE(a.reply.has_value()) << a.reply.error().err.Text();
    EXPECT_EQ(a.reply->status, c.want_status);
    EXPECT_EQ(s.server.Requests().size(), c.want_requests);
    // One notice per retry, so one fewer than the requests: {503} gives 2 requests and 1 notice.
    EXPECT_EQ(a.notices.size(), c.want_requests - 1);
    // The "busy" bodies of the failed tries must not reach the sink, or they would be mixed with
    // the real answer.
    EXPECT_EQ(a.streamed, c.want_status == 200 ? "done" : "");
  }
}

TEST(HttpPostWithRetriesTest, EachRetryIsAnnouncedOnce) {
  testing::QuickRetries quick;
  ScriptedServer s({503, 429});
  Attempt a = Post(CancelCtx(), s.server.URL() + "/x");
  ASSERT_TRUE(a.reply.has_value());
  EXPECT_EQ(a.notices,
            (std::vector<std::string>{
                "POST \"" + s.server.URL() + "/x\": 503 Service Unavailable; retry 1 of 3 in 1ms",
                "POST \"" + s.server.URL() + "/x\": 429 Too Many Requests; retry 2 of 3 in 1ms"}));
}

TEST(HttpPostWithRetriesTest, ARefusedConnectionIsTriedAgain) {
  testing::QuickRetries quick;
  std::string url;
  {
    // Yields a URL whose port has no listener once the block ends, so connecting fails.
    FakeHttpServer gone;
    url = gone.URL() + "/x";
  }
  Attempt a = Post(CancelCtx(), url);
  ASSERT_FALSE(a.reply.has_value());
  EXPECT_EQ(a.reply.error().kind, HttpError::Kind::kSend);
  EXPECT_TRUE(a.reply.error().connect_failed);
  // Three notices mean four attempts; the last failure is returned without a further notice.
  ASSERT_EQ(a.notices.size(), 3u);
  EXPECT_THAT(a.notices[0], ::testing::StartsWith("POST \"" + url + "\": "));
  EXPECT_THAT(a.notices[2], ::testing::EndsWith("; retry 3 of 3 in 1ms"));
}

// Text that reached the caller is never sent twice: a reply that broke off is not retried.
TEST(HttpPostWithRetriesTest, AReplyThatBeganIsNeverRetried) {
  testing::QuickRetries quick;
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called after the handler has returned, so the flag is shared and owned by
    // the lambda, not a local variable.
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
      if (*sent) return false;  // breaks the connection off
      *sent = true;
      return sink.write("partial", 7);
    });
  });
  Attempt a = Post(CancelCtx(), server.URL() + "/x");
  ASSERT_FALSE(a.reply.has_value());
  // The piece had already arrived, so the failure is one of reading and not of sending, which is
  // what rules out a retry.
  EXPECT_EQ(a.reply.error().kind, HttpError::Kind::kRead);
  EXPECT_EQ(a.streamed, "partial");
  EXPECT_TRUE(a.notices.empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The wait before a retry ends the moment the request is cancelled (here it would last an hour).
TEST(HttpPostWithRetriesTest, CancellationEndsTheWaitAtOnce) {
  testing::QuickRetries hour(std::chrono::hours(1));
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  CancelCtx ctx = CancelCtx().WithCancel();
  // The notice comes before the wait starts, so it serves as the signal to cancel. It can set the
  // promise only once, which holds because the hour-long wait keeps a second notice away.
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    return HttpPostWithRetries(ctx, {server.URL() + "/x", {}, "{}"}, nullptr,
                               [&](const std::string&) { waiting.set_value(); });
  });
  waiting.get_future().wait();
  ctx.Cancel();
  auto reply = result.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::kCanceled);
  EXPECT_TRUE(Is(reply.error().err, ErrCanceled));
  // Cancelling ends the whole call; it does not cut the wait short and send the retry early.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace mivo::net
