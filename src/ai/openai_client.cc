/*
 * Sends JSON to an OpenAI-compatible server and turns its reply into a value, a stream of events
 * or a redacted error. Post and PostStream build the URL and headers alike; Post decodes one
 * document, while PostStream feeds the body to an SSE parser and also recognises a server that
 * answered without streaming. PostStreamWithOptionalKeys sits on top: it reads a refusal with
 * RefusesParameter, removes the key from the body and posts again. What was refused is kept in a
 * process-wide record shared by all clients, under base URL, model and parameter.
 */
#include "ai/openai_client.h"

#include <algorithm>

#include "core/context.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/redact_url.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "net/redact_secret.h"
#include "net/refused_options.h"

namespace mivo::ai {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1/";
// Keeps an error text readable when a server answers with a whole page.
constexpr size_t kMaxMessage = 2000;
// The largest answer read as one JSON document when a server does not stream.
constexpr size_t kMaxWholeReply = 64 << 20;

// The server's own words in an error body, else the body itself, trimmed and shortened.
std::string ServerMessage(std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // ServerErrorMessage returns empty and the plain text is used.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (std::string message = ServerErrorMessage(j); !message.empty()) return message;
  std::string_view text = TrimSpace(body);
  if (text.size() > kMaxMessage) text = text.substr(0, kMaxMessage);
  // Comes after the cut, which counts bytes and may split a multi-byte character.
  return SanitizeUtf8(text);
}

}  // namespace

// An "error" object without a text message does not end the search: {"error": {"code": 5},
// "message": "busy"} gives "busy".
std::string ServerErrorMessage(const nlohmann::json& j) {
  if (!j.is_object()) return "";
  if (auto err = j.find("error"); err != j.end()) {
    if (err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) return *msg;
    }
    if (err->is_string()) return *err;
  }
  auto msg = j.find("message");
  if (msg != j.end() && msg->is_string()) return *msg;
  return "";
}

// Hides what RedactURL hides in the URL, but does not know the API key: callers must pass the
// result through Redact, as Post and PostStream do.
Error StatusError(const std::string& url, const std::string& status_line, std::string_view body) {
  std::string message = ServerMessage(body);
  if (message.empty()) return Errorf("POST \"{}\": {}", RedactURL(url), status_line);
  return Errorf("POST \"{}\": {}: {}", RedactURL(url), status_line, message);
}

OpenAIClient::OpenAIClient(std::string base_url, bool session_header, OpenAICredentials credentials)
    : base_url_(std::move(base_url)),
      credentials_(std::move(credentials)),
      session_header_(session_header) {
  if (base_url_.empty()) base_url_ = kDefaultBaseURL;
  if (base_url_.back() != '/') base_url_.push_back('/');
}

std::string OpenAIClient::Redact(std::string_view text) const {
  return net::RedactSecret(text, credentials_.api_key);
}

Error OpenAIClient::Redact(const Error& err) const {
  return net::RedactSecret(err, credentials_.api_key);
}

std::vector<std::string> OpenAIClient::Headers(const CancelCtx& ctx, bool stream) const {
  std::vector<std::string> h = {"Content-Type: application/json",
                                stream ? "Accept: text/event-stream" : "Accept: application/json"};
  if (!credentials_.api_key.empty()) h.push_back("authorization: Bearer " + credentials_.api_key);
  if (!credentials_.organization.empty()) {
    h.push_back("OpenAI-Organization: " + credentials_.organization);
  }
  if (!credentials_.project.empty()) h.push_back("OpenAI-Project: " + credentials_.project);
  if (session_header_) {
    std::string session = SessionIDFromContext(ctx);
    if (!session.empty()) h.push_back("X-Mivo-Session-Id: " + session);
  }
  return h;
}

// Makes its request without the retries of PostStream. A success whose body is not JSON comes back
// as an error, not as an exception.
std::expected<nlohmann::json, Error> OpenAIClient::Post(const CancelCtx& ctx, std::string_view path,
                                                        const std::string& body) const {
  std::string url = URL(path);
  auto reply = net::HttpPost(ctx, {url, Headers(ctx, false), body});
  if (!reply) return std::unexpected(Redact(reply.error().err));
  if (reply->status < 200 || reply->status >= 300) {
    return std::unexpected(Redact(StatusError(url, reply->status_line, reply->body)));
  }
  try {
    return nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Errorf("POST \"{}\": decode response: {}", RedactURL(url), Error::New(e.what())));
  }
}

StreamResult OpenAIClient::PostStream(const CancelCtx& ctx, std::string_view path,
                                      const std::string& body,
                                      const std::function<bool(const net::SSEEvent&)>& on_event,
                                      const net::OnRetry& on_retry) const {
  std::string url = URL(path);
  net::SSEStream stream(on_event);
  // Kept until the first event, in case the reply is one JSON document instead of a stream.
  std::string head;
  bool head_overflow = false;
  auto reply = net::HttpPostWithRetries(
      ctx, {url, Headers(ctx, true), body},
      [&](std::string_view piece) {
        // Pieces are copied only while no event has been seen, so a normal stream costs little
        // memory. Once the total would pass 64 MiB the copy is dropped for good, since a document
        // with a missing part could not be parsed; the events are still read.
        if (!stream.saw_event() && !head_overflow) {
          head_overflow = head.size() + piece.size() > kMaxWholeReply;
          if (head_overflow) {
            head.clear();
          } else {
            head.append(piece);
          }
        }
        return stream.Feed(piece);
      },
      on_retry);
  if (!reply) {
    StreamResult failed;
    failed.err = Redact(reply.error().err);
    failed.connect_failed = reply.error().connect_failed;
    return failed;
  }
  if (reply->status < 200 || reply->status >= 300) {
    // The one place that sets status and body: after a success, a failed connection or a
    // cancellation, status stays 0.
    return {Redact(StatusError(url, reply->status_line, reply->body)), reply->status,
            Redact(reply->body)};
  }
  // A success other than 200 was collected instead of streamed.
  if (reply->status != 200) {
    // Goes through the same parser and the same document check, so a 201 ends like a 200.
    head = reply->body;
    head_overflow = head.size() > kMaxWholeReply;
    stream.Feed(reply->body);
  }
  if (stream.too_long()) {
    return {Errorf("POST \"{}\": read stream: line longer than {} bytes", RedactURL(url),
                   net::LineSplitter::kMaxLine)};
  }
  stream.Finish();
  StreamResult result;
  result.saw_done = stream.saw_done();
  // The type is compared in lower case and as a prefix, so "Application/JSON; charset=utf-8"
  // counts. A body that does not parse, or is no object, leaves whole_reply unset and is not an
  // error here.
  if (!stream.saw_event() && !head_overflow &&
      AsciiLower(reply->Header("content-type")).starts_with("application/json")) {
    nlohmann::json whole = nlohmann::json::parse(head, nullptr, false);
    if (whole.is_object()) result.whole_reply = std::move(whole);
  }
  return result;
}

namespace {

// Whether `named` (a parameter a server names) is `param` or an object that holds it.
bool NamesParameter(std::string_view named, std::string_view param) {
  // For the parameter "reasoning.effort", "reasoning" matches because a dot follows it; "reason"
  // does not, because an "i" does.
  return named == param ||
         (param.starts_with(named) && param.size() > named.size() && param[named.size()] == '.');
}

// Validation errors in the form of FastAPI servers (vLLM, Mistral): {"detail": [{"type":
// "extra_forbidden", "loc": ["body", "reasoning_effort"], ...}]}, also inside "message".
bool DetailNames(const nlohmann::json& j, std::string_view param, int depth = 0) {
  // Bounds the recursion, since the nesting of the body is up to the server.
  if (depth > 4) return false;
  if (j.is_array()) {
    for (const auto& e : j) {
      if (DetailNames(e, param, depth + 1)) return true;
    }
    return false;
  }
  if (!j.is_object()) return false;
  if (auto loc = j.find("loc"); loc != j.end() && loc->is_array()) {
    std::string path;
    for (const auto& part : *loc) {
      // Joins the location into a dotted path: ["body", "reasoning", "effort"] gives
      // "reasoning.effort". List positions are numbers and are skipped, and "body" is dropped only
      // at the front.
      if (!part.is_string() || (path.empty() && part == "body")) continue;
      if (!path.empty()) path += '.';
      path += part.get<std::string>();
    }
    if (!path.empty() && NamesParameter(path, param)) return true;
  }
  for (const char* key : {"detail", "message", "error"}) {
    if (auto it = j.find(key); it != j.end() && DetailNames(*it, param, depth + 1)) return true;
  }
  return false;
}

// Erases the key at the dotted `path` of `body`; false when there is none.
bool EraseKey(nlohmann::ordered_json& body, std::string_view path) {
  // Walks down to the object that holds the last part and erases there: "reasoning.summary"
  // removes "summary" and leaves "reasoning" in place, even if empty.
  nlohmann::ordered_json* at = &body;
  size_t dot;
  while ((dot = path.find('.')) != std::string_view::npos) {
    auto it = at->find(std::string(path.substr(0, dot)));
    if (it == at->end() || !it->is_object()) return false;
    at = &*it;
    path.remove_prefix(dot + 1);
  }
  return at->erase(std::string(path)) > 0;
}

bool HasKey(const nlohmann::ordered_json& body, std::string_view path) {
  // Tries the erase on a copy, so the body itself stays unchanged.
  nlohmann::ordered_json copy = body;
  return EraseKey(copy, path);
}

}  // namespace

bool RefusesParameter(const StreamResult& result, std::string_view param) {
  if (result.status != 400 && result.status != 422) return false;
  nlohmann::json j = nlohmann::json::parse(result.body, nullptr, false);
  if (!j.is_object()) return false;
  if (DetailNames(j, param)) return true;
  auto err = j.find("error");
  if (err == j.end() || !err->is_object()) return false;
  if (auto p = err->find("param"); p != err->end() && p->is_string()) {
    if (NamesParameter(p->get_ref<const std::string&>(), param)) return true;
  }
  auto msg = err->find("message");
  // The last resort for servers that name the parameter only in prose; any mention of it in the
  // message counts.
  return msg != err->end() && msg->is_string() &&
         msg->get_ref<const std::string&>().find(param) != std::string::npos;
}

StreamResult PostStreamWithOptionalKeys(const OpenAIClient& client, const CancelCtx& ctx,
                                        std::string_view path, const std::string& model,
                                        nlohmann::ordered_json body,
                                        const std::vector<OptionalKey>& keys,
                                        const std::function<bool(const net::SSEEvent&)>& on_event,
                                        const net::OnRetry& on_retry) {
  net::RefusedOptions& refused = net::RefusedOptions::Process();
  std::vector<const OptionalKey*> sent_keys;
  for (const OptionalKey& k : keys) {
    // A key the body does not carry cannot be the cause of a refusal, so it is not watched for.
    if (!HasKey(body, k.key)) continue;
    if (refused.Refused(client.BaseURL(), model, k.param)) {
      EraseKey(body, k.key);
    } else {
      sent_keys.push_back(&k);
    }
  }
  // Each further pass has removed one key from sent_keys, so the loop ends after at most one
  // request more than there are keys sent. If a server refuses "reasoning_effort" and then
  // "stream_options", the third request carries neither. A refusal that names no remaining key is
  // returned to the caller as it is.
  for (;;) {
    StreamResult sent = client.PostStream(ctx, path, ToJSON(body), on_event, on_retry);
    auto refusal = std::find_if(sent_keys.begin(), sent_keys.end(), [&](const OptionalKey* k) {
      return RefusesParameter(sent, k->param);
    });
    if (refusal == sent_keys.end()) return sent;
    // Refers to the element in `keys`, not to the pointer in sent_keys, so it outlives the erase
    // below.
    const OptionalKey& k = **refusal;
    if (refused.Record(client.BaseURL(), model, k.param)) {
      Logf("Model {} at {} does not accept {}: asking without it from now on", model,
           RedactURL(client.BaseURL()), k.param);
    }
    EraseKey(body, k.key);
    sent_keys.erase(refusal);
  }
}

}  // namespace mivo::ai
