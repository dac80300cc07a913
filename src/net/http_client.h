// HTTP POST on libcurl, shared by every model client (the Ollama client and the OpenAI clients).
//
// One request is one curl multi handle driven on the caller's thread, so the reply body reaches
// the caller's callback on its own thread as it arrives. Cancelling the context wakes the transfer
// at once (curl_multi_wakeup from a stop callback) even while the server sends nothing. No time-out
// and no retry: only the context ends a request that hangs. The proxy settings of the environment
// (http_proxy, https_proxy, no_proxy) are honoured, except that loopback addresses are always
// reached directly. Thread-safe: requests share nothing. The library is loaded by the first
// request (see net/curl_library.h); a library that cannot be loaded fails every request.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace mivo::net {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as the POST body
  std::string method = "POST";       // "GET" and "DELETE" send no body
  // A transfer that receives nothing for this long ends with a kRead (or kSend) error naming the
  // time-out; zero: never.
  std::chrono::seconds idle_timeout{0};
};

struct HttpReply {
  long status = 0;
  std::string status_line;  // "404 Not Found"
  // The header fields of the final reply, names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, except for a 200 reply read through a sink.
  std::string body;
  std::string retry_after;  // the "Retry-After" header; empty when there is none

  // The first value of the named header field (any case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    kCanceled,  // the context was cancelled; err is the context's error itself
    kSend,      // no reply arrived (connection refused, name not resolved, ...)
    kRead,      // the reply began but could not be read to its end
  };
  Kind kind;
  Error err;  // for kSend and kRead: POST "<url>": <reason>
  bool reply_started = false;
  bool connect_failed = false;  // kSend: no connection could be made, e.g. nothing listens there
};

// Receives the body of a 200 reply piece by piece; returns false to stop reading, which ends the
// request without error.
using BodySink = std::function<bool(std::string_view piece)>;
// Sees the status and header fields of the final reply before any of its body.
using HeadSink = std::function<void(const HttpReply& head)>;

// Sends the request (a POST unless `method` says otherwise). With a sink, the body of a 200 reply
// goes to the sink as it arrives; any other body is collected into HttpReply::body.
[[nodiscard]] std::expected<HttpReply, HttpError> HttpPost(const CancelCtx& ctx,
                                                           const HttpRequest& request,
                                                           const BodySink& sink = nullptr,
                                                           const HeadSink& on_head = nullptr);

}  // namespace mivo::net
