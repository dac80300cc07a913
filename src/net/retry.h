// Retries of a model request that a busy or restarting server turned away: HTTP 429, 502, 503 and
// 504, and a connection refused before any byte of the reply. Nothing else is retried, and a
// reply that began is never retried: only a 200 reply streams to the sink, and it is not retried,
// so no text reaches the caller twice. The waits back off exponentially, follow the server's
// Retry-After up to a limit, and end at once on cancellation. Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "net/http_client.h"

namespace mivo::net {

struct RetryPolicy {
  int max_retries = 3;
  std::chrono::milliseconds first_wait = std::chrono::seconds(1);  // doubled for each retry
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);   // also bounds Retry-After
  // How long a model request may receive nothing before it fails (HttpRequest::idle_timeout).
  std::chrono::seconds idle_timeout = std::chrono::minutes(5);
};

// The policy of every model request. Tests shorten the waits with SetRetryPolicy.
RetryPolicy GetRetryPolicy();
void SetRetryPolicy(const RetryPolicy& policy);

// The wait before retry number `retry` (0 for the first): the server's Retry-After (seconds or an
// HTTP date) when it sent a usable one, else first_wait doubled per retry; at most max_wait.
std::chrono::milliseconds RetryWait(const RetryPolicy& policy, int retry,
                                    std::string_view retry_after,
                                    std::chrono::system_clock::time_point now);

// Called before each wait with one line naming the failure, the retry and the wait.
using OnRetry = std::function<void(const std::string& notice)>;

// HttpPost, sent again after a refusal as above, following GetRetryPolicy(). Each retry is also
// written to the log. The result is that of the last attempt.
[[nodiscard]] std::expected<HttpReply, HttpError> HttpPostWithRetries(const CancelCtx& ctx,
                                                                      const HttpRequest& request,
                                                                      const BodySink& sink,
                                                                      const OnRetry& on_retry);

}  // namespace mivo::net
