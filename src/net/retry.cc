/*
 * Sends a request through HttpPost in a loop and decides after each attempt whether its outcome is
 * final. RetryReason classifies the outcome, RetryWait turns the retry number and the server's
 * hint into a pause, and a cancelled pause ends the call. The policy is shared by the process
 * behind a mutex and copied once per call, so a change made meanwhile applies from the next call.
 */
#include "net/retry.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/redact_url.h"
#include "core/sleep.h"
#include "core/text_format.h"
#include "net/curl_library.h"

namespace mivo::net {

namespace {

std::mutex policy_mu;
RetryPolicy policy;  // guarded by policy_mu

bool RetriedStatus(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// What went wrong, when it is worth another attempt.
std::optional<std::string> RetryReason(const std::string& url,
                                       const std::expected<HttpReply, HttpError>& reply) {
  if (reply) {
    if (!RetriedStatus(reply->status)) return std::nullopt;
    return fmt::format("POST \"{}\": {}", RedactURL(url), reply->status_line);
  }
  const HttpError& e = reply.error();
  // Without a connection the server never saw the request, so sending it again cannot run it
  // twice.
  if (e.kind == HttpError::Kind::kSend && e.connect_failed && !e.reply_started) {
    return e.err.Text();
  }
  return std::nullopt;
}

}  // namespace

RetryPolicy GetRetryPolicy() {
  std::lock_guard lock(policy_mu);
  return policy;
}

void SetRetryPolicy(const RetryPolicy& p) {
  std::lock_guard lock(policy_mu);
  policy = p;
}

std::chrono::milliseconds RetryWait(const RetryPolicy& p, int retry, std::string_view retry_after,
                                    std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::string_view text = retry_after;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty()) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t secs = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
      // Comparing whole seconds before converting keeps a huge number from overflowing
      // milliseconds. With max_wait at 60 s, "7" gives 7 s, while "60" and a number too long for
      // int64_t both give 60 s.
      if (ec != std::errc() || secs >= p.max_wait.count() / 1000) return p.max_wait;
      return std::min<milliseconds>(seconds(secs), p.max_wait);
    }
    std::string date(text);
    auto curl = Curl();
    time_t when = curl ? (*curl)->getdate(date.c_str(), nullptr) : -1;
    if (when != -1) {
      auto wait = std::chrono::duration_cast<milliseconds>(
          std::chrono::system_clock::from_time_t(when) - now);
      // A date already past gives a negative difference, which becomes no wait.
      return std::clamp<milliseconds>(wait, milliseconds(0), p.max_wait);
    }
  }
  milliseconds wait = p.first_wait;
  // Doubling stops at the limit, so a large retry number cannot overflow. From 1 s with a limit of
  // 60 s, retries 0, 1 and 2 wait 1, 2 and 4 s; retry 6 reaches 64 s and is cut to 60 s.
  for (int i = 0; i < retry && wait < p.max_wait; ++i) wait *= 2;
  return std::min(wait, p.max_wait);
}

std::expected<HttpReply, HttpError> HttpPostWithRetries(const CancelCtx& ctx,
                                                        const HttpRequest& request,
                                                        const BodySink& sink,
                                                        const OnRetry& on_retry) {
  RetryPolicy p = GetRetryPolicy();
  HttpRequest timed = request;
  // Zero here takes the policy's time-out instead of meaning "never" as it does to HttpPost.
  if (timed.idle_timeout.count() == 0) timed.idle_timeout = p.idle_timeout;
  for (int retry = 0;; ++retry) {
    auto reply = HttpPost(ctx, timed, sink);
    // max_retries counts the sends after the first: with 3, up to four requests go out.
    if (retry >= p.max_retries) return reply;
    std::optional<std::string> reason = RetryReason(request.url, reply);
    if (!reason) return reply;
    auto wait = RetryWait(p, retry, reply ? std::string_view(reply->retry_after) : "",
                          std::chrono::system_clock::now());
    std::string notice = fmt::format("{}; retry {} of {} in {}", *reason, retry + 1, p.max_retries,
                                     FormatDuration(wait));
    LogLine(notice);
    if (on_retry) on_retry(notice);
    if (Error err = SleepFor(ctx, wait)) {
      return std::unexpected(HttpError{HttpError::Kind::kCanceled, err, false});
    }
  }
}

}  // namespace mivo::net
