/*
 * Runs one chat exchange with an Ollama server and returns the assembled reply. Pieces of the body
 * flow from HttpPostWithRetries into a LineSplitter, whose lines go to a ChatStreamReader that
 * calls on_delta and gathers the message. ChatStream wraps this exchange: when the server refuses
 * "think" for the model, it records the refusal for the process and sends the request once more
 * without the option.
 */
#include "ollama/client.h"

#include <charconv>
#include <cstdlib>

#include "core/json_text.h"
#include "core/log.h"
#include "core/redact_url.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "net/line_splitter.h"
#include "net/refused_options.h"
#include "net/retry.h"

namespace mivo::ollama {

namespace {

constexpr std::string_view kThink = "think";

// The server refused "think" for the model: the request goes again without it. Never reported.
const Error ErrThinkingRefused = Error::New("model does not support thinking");

// Null and false come out as no value, the same as an absent option, so code that tests
// request.Think sees a value only when thinking was really asked for.
std::optional<nlohmann::json> ThinkValue(const std::optional<nlohmann::json>& think) {
  if (!think || think->is_null() || (think->is_boolean() && !think->get<bool>())) {
    return std::nullopt;
  }
  return think;
}

// One request and its streamed reply.
std::expected<ChatResponse, Error> SendChat(const CancelCtx& ctx, const std::string& baseURL,
                                            const ChatRequest& request, const OnDelta& on_delta) {
  // Reports a failure and builds the result in one step. Errors held by the reader bypass it,
  // because ChatStreamReader::Line has already passed them to the callback and they would show
  // twice.
  auto fail = [&](const Error& err, const std::string& reported) {
    if (on_delta) on_delta("error", reported);
    return std::unexpected(err);
  };

  net::HttpRequest http{baseURL + "/api/chat",
                        {"Content-Type: application/json"},
                        ToJSON(nlohmann::ordered_json(request))};

  // The reader and the splitter are shared by all attempts of the retry loop. That works because
  // only a 200 reply reaches the sink, and such a reply is not retried, so no attempt leaves half
  // a line behind for the next.
  ChatStreamReader reader(ctx, on_delta);
  net::LineSplitter lines;
  auto on_line = [&](std::string_view line) { return reader.Line(line); };
  bool too_long = false;
  auto sink = [&](std::string_view piece) {
    auto status = lines.Feed(piece, on_line);
    // A sink that returns false ends the request without an error, so this flag is what later
    // tells an overlong line from a normal stop.
    too_long = status == net::LineSplitter::Status::kTooLong;
    return status == net::LineSplitter::Status::kContinue;
  };
  auto on_retry = [&](const std::string& notice) {
    if (on_delta) on_delta("debug", notice);
  };
  auto reply = net::HttpPostWithRetries(ctx, http, sink, on_retry);

  if (!reply) {
    const net::HttpError& e = reply.error();
    switch (e.kind) {
      case net::HttpError::Kind::kCanceled:
        // A cancellation while the reply streams is the caller's own doing: not reported.
        if (e.reply_started) return std::unexpected(e.err);
        // Reached when the context was cancelled before a reply began, or during the wait between
        // two attempts.
        return fail(e.err, e.err.Text());
      case net::HttpError::Kind::kSend: {
        Error err =
            Errorf("ollama connection failed: {} (is Ollama running? try: ollama serve)", e.err);
        return fail(err, err.Text());
      }
      case net::HttpError::Kind::kRead: {
        // The reader's own error takes precedence over the transport's.
        if (reader.err()) return std::unexpected(reader.err());
        Error err = Errorf("read stream: {}", e.err);
        return fail(err, err.Text());
      }
    }
  }
  if (reply->status != 200) {
    // `{"error":"\"gemma3:4b\" does not support thinking"}`, for most models people run.
    if (reply->status == 400 && request.Think &&
        reply->body.find("does not support thinking") != std::string::npos) {
      return std::unexpected(ErrThinkingRefused);
    }
    std::string body = SanitizeUtf8(TrimSpace(reply->body));
    Error err = body.empty() ? Errorf("ollama API: status {}", reply->status_line)
                             : Errorf("ollama API: status {} - {}", reply->status_line, body);
    return fail(err, err.Text());
  }
  if (too_long) {
    Error err =
        Errorf("read stream: {}",
               Error::New(fmt::format("line longer than {} bytes", net::LineSplitter::kMaxLine)));
    return fail(err, err.Text());
  }
  if (reader.err()) return std::unexpected(reader.err());
  // A last line without its newline is still held by the splitter and may be the "done" chunk, so
  // it is handed over before the reply is judged to be cut. Once "done" was seen, the rest is left
  // alone.
  if (!reader.done()) {
    lines.Finish(on_line);
    if (reader.err()) return std::unexpected(reader.err());
  }
  // Without "done" the reply was cut: what arrived may be any part of the answer.
  if (!reader.done()) {
    Error err = Errorf("read stream: {}", Error::New("reply ended before \"done\""));
    return fail(err, err.Text());
  }
  return reader.Result();
}

}  // namespace

std::expected<ChatResponse, Error> ChatStream(const CancelCtx& ctx, const std::string& baseURL,
                                              const std::string& model,
                                              const std::vector<Message>& messages,
                                              const std::vector<ToolDef>& tools,
                                              const std::optional<nlohmann::json>& think,
                                              const OnDelta& on_delta,
                                              std::optional<int64_t> num_ctx) {
  ChatRequest request{model, messages, tools, true, ThinkValue(think), num_ctx};
  net::RefusedOptions& refused = net::RefusedOptions::Process();
  if (request.Think && refused.Refused(baseURL, model, kThink)) request.Think.reset();
  auto r = SendChat(ctx, baseURL, request, on_delta);
  // Only the marker from SendChat leads to a second send; a success or another failure goes
  // straight back to the caller.
  if (r || !r.error().SameInstance(ErrThinkingRefused)) return r;
  // Record is true just the first time, so the log gets one line per server and model even when
  // several requests meet the refusal at once.
  if (refused.Record(baseURL, model, kThink)) {
    Logf("Ollama model {} at {} does not support thinking: asking without it from now on", model,
         RedactURL(baseURL));
  }
  request.Think.reset();
  return SendChat(ctx, baseURL, request, on_delta);
}

}  // namespace mivo::ollama
