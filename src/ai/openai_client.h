// The client of an OpenAI-compatible server: URLs relative to a base URL, the credentials and
// organisation headers from the environment, the session header, and errors that name the method,
// the URL, the status and the server's message. Credentials are sent, never logged or shown.
// Immutable after construction; thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "net/retry.h"
#include "net/sse.h"

namespace mivo::ai {

// How a streamed request ended: no error, or the error; for a reply with a non-success status
// also that status and the server's body.
struct StreamResult {
  Error err;
  long status = 0;
  std::string body;
  bool saw_done = false;  // the stream ended with "data: [DONE]"
  // A server that ignored "stream": true answered one "application/json" document, not events:
  // that document, whole.
  std::optional<nlohmann::json> whole_reply;
  bool connect_failed = false;  // nothing answered at the server's address
};

// What an OpenAI-compatible server is told about its caller; an empty field sends no header.
struct OpenAICredentials {
  std::string api_key;       // "authorization: Bearer <key>"
  std::string organization;  // "OpenAI-Organization"
  std::string project;       // "OpenAI-Project"
};

class OpenAIClient {
 public:
  // `base_url` empty: the public OpenAI API. With `session_header`, every request carries the
  // session id of its context as "X-Mivo-Session-Id".
  OpenAIClient(std::string base_url, bool session_header, OpenAICredentials credentials = {});

  // The base URL, always ending in "/".
  const std::string& BaseURL() const { return base_url_; }
  bool SessionHeader() const { return session_header_; }

  // POSTs the JSON `body` to `path` (relative to the base URL) and decodes the JSON reply.
  [[nodiscard]] std::expected<nlohmann::json, Error> Post(const CancelCtx& ctx,
                                                          std::string_view path,
                                                          const std::string& body) const;

  // POSTs the JSON `body` to `path` and hands the reply's server-sent events to `on_event` as
  // they arrive; on_event returns false to stop reading. "data: [DONE]" ends the stream.
  // Cancellation returns the context's error itself. A busy or unreachable server is tried again
  // (net/retry.h), with `on_retry` (optional) told before each wait.
  StreamResult PostStream(const CancelCtx& ctx, std::string_view path, const std::string& body,
                          const std::function<bool(const net::SSEEvent&)>& on_event,
                          const net::OnRetry& on_retry = nullptr) const;

  // `text` or `err` with the API key replaced by "[redacted]": for whatever a server says, before
  // it is shown or logged, since a gateway may echo the credentials it was sent. Post and
  // PostStream return their errors so already.
  std::string Redact(std::string_view text) const;
  Error Redact(const Error& err) const;

 private:
  std::vector<std::string> Headers(const CancelCtx& ctx, bool stream) const;
  std::string URL(std::string_view path) const { return base_url_ + std::string(path); }

  std::string base_url_;
  OpenAICredentials credentials_;
  bool session_header_;
};

// True when `result` is the server's 400 or 422 refusal of the request parameter `param` (for
// example "reasoning_effort", or "reasoning.effort" also when the server names only
// "reasoning"): OpenAI answers so for models that do not reason, gateways for options they do
// not know, FastAPI servers with an "extra_forbidden" detail.
bool RefusesParameter(const StreamResult& result, std::string_view param);

// An option of a request body that some servers or models refuse: `key` (dotted for a nested
// one, "reasoning.summary") goes when a refusal names `param`.
struct OptionalKey {
  std::string key;
  std::string param;
};

// The streamed POST of a model turn whose `body` may carry optional `keys`. After a refusal of
// one the request goes once more without it, and it is left out for that server and model for
// the rest of the process (logged once).
StreamResult PostStreamWithOptionalKeys(const OpenAIClient& client, const CancelCtx& ctx,
                                        std::string_view path, const std::string& model,
                                        nlohmann::ordered_json body,
                                        const std::vector<OptionalKey>& keys,
                                        const std::function<bool(const net::SSEEvent&)>& on_event,
                                        const net::OnRetry& on_retry);

// The message of an error object as servers write it: "error"."message", "error" as text, or
// "message"; empty when there is none.
std::string ServerErrorMessage(const nlohmann::json& j);

// The error of a reply with a non-success status: POST "<url>": <status line>: <server message>.
Error StatusError(const std::string& url, const std::string& status_line, std::string_view body);

}  // namespace mivo::ai
