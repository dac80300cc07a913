/*
 * Classifies stream errors by their text and runs a retry loop around the backend's ChatStream.
 * Each attempt wraps the caller's delta callback to note whether text came through; that flag,
 * cancellation, the retry count and the classifier together decide whether to return the reply or
 * wait and call again.
 */
#include "agent/transient_retry.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/request_fit.h"
#include "core/log.h"
#include "core/sleep.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "net/retry.h"

namespace mivo::agent {

bool IsTransientStreamError(const Error& err) {
  if (!err || IsContextOverflow(err)) return false;
  std::string text = AsciiLower(err.Text());
  // Checked first, so that an error holding both kinds of sign, such as "server_error" with
  // "insufficient_quota", is not retried.
  for (std::string_view final_sign : {"insufficient_quota", "invalid_api_key", "idle time-out"}) {
    if (text.find(final_sign) != std::string::npos) return false;
  }
  for (std::string_view sign :
       {"read stream", "stream ended", "reply ended before", "provider disconnected",
        "server_error", "connection reset", "received error while streaming"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::expected<ai::ChatResult, Error> ChatWithRetries(const CancelCtx& ctx, ai::Backend& backend,
                                                     const std::vector<Message>& msgs,
                                                     const std::vector<ToolDef>& tools,
                                                     std::optional<bool> think,
                                                     const ai::OnDelta& on_delta,
                                                     OutputChannel& out) {
  const net::RetryPolicy policy = net::GetRetryPolicy();
  for (int retry = 0;; ++retry) {
    bool shown = false;
    ai::OnDelta watched = [&](const std::string& type, const std::string& text) {
      // Other types, such as "tool_call" and "debug", pass through without ruling out a retry.
      if (type == "assistant" || type == "thinking") shown = true;
      if (on_delta) on_delta(type, text);
    };
    auto reply = backend.ChatStream(ctx, msgs, tools, think, watched);
    // A success short-circuits here, so error() is read only on a failure. With max_retries 2 the
    // attempts are 0, 1 and 2, three calls at most.
    if (reply || shown || ctx.Done() || retry >= policy.max_retries ||
        !IsTransientStreamError(reply.error())) {
      return reply;
    }
    auto wait = net::RetryWait(policy, retry, "", std::chrono::system_clock::now());
    std::string notice = fmt::format("retrying in {} ({} of {}): {}", FormatDuration(wait),
                                     retry + 1, policy.max_retries, reply.error());
    LogLine(notice);
    out.Send({.Kind = KindDebug, .Text = notice, .Wait = notice});
    if (SleepFor(ctx, wait)) return reply;
  }
}

}  // namespace mivo::agent
