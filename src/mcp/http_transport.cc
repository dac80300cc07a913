#include "mcp/http_transport.h"

#include <condition_variable>

#include "core/log.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "net/http_client.h"
#include "net/sse.h"

namespace mivo::mcp {

namespace {

using net::HttpError;
using net::HttpPost;
using net::HttpReply;
using net::HttpRequest;

// How long ending the session may take when the transport closes.
constexpr std::chrono::seconds kDeleteTimeout{2};
// The server's own stream is opened again after it ends, unless it ends this often in a row
// without carrying anything.
constexpr int kMaxEmptyStreams = 3;
constexpr std::chrono::milliseconds kReconnectPause{1000};
// The longest wait for a reconnection the server may ask for with "retry:".
constexpr std::chrono::milliseconds kMaxReconnectPause{30'000};

// Waits `pause`; false when `stop` came first.
bool Pause(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// An event id is sent back in a header: one that could end the header line is not used.
bool UsableEventId(std::string_view id) {
  return id.find_first_of("\r\n") == std::string_view::npos;
}

// How often one request may send the user to sign in before it gives up.
constexpr int kMaxSignIns = 3;

// A 401, or a 403 asking for more scopes: signing in (again) may help.
bool AsksForAuthorization(const net::HttpReply& reply) {
  if (reply.status == 401) return true;
  return reply.status == 403 &&
         reply.Header("www-authenticate").find("insufficient_scope") != std::string::npos;
}

// Compares a prefix in lower case, so "Text/Event-Stream; charset=utf-8" counts too.
bool IsEventStream(std::string_view content_type) {
  return AsciiLower(content_type).starts_with("text/event-stream");
}

}  // namespace

// The messages of one reply, as an event stream or as a JSON body, handed on as they arrive.
class HttpTransport::ReplyReader {
 public:
  // `request_id`: the id of the request this reply answers, if any; an event stream that has
  // carried its response is read no further, even if the server leaves it open.
  ReplyReader(const std::string& name, const std::function<void(Json)>& on_message,
              Json request_id = Json())
      : name_(name),
        on_message_(on_message),
        request_id_(std::move(request_id)),
        events_([this](const net::SSEEvent& e) {
          OnEvent(e);
          // False stops the feeding of events once the response has been handed on.
          return !answered_;
        }) {}

  // Must run before the first Body call, since it decides whether the bytes are parsed as events
  // or collected as JSON.
  void Head(const HttpReply& head) { stream_ = IsEventStream(head.Header("content-type")); }

  bool Body(std::string_view piece) {
    if (stream_) {
      if (events_.Feed(piece)) return true;
      if (events_.too_long()) err_ = Error::New("the server sent an event that is too long");
      return false;  // also once the response arrived
    }
    // Checked before appending, so body_ never grows past kMaxBody (67,108,864 bytes). Event
    // streams do not count towards this limit.
    if (body_.size() + piece.size() > kMaxBody) {
      err_ = Errorf("the reply is longer than {} bytes", kMaxBody);
      return false;
    }
    body_.append(piece);
    return true;
  }

  // After the body: the messages of a JSON body; the error of a broken reply.
  Error Finish() {
    if (err_) return err_;
    if (stream_) {
      events_.Finish();
      return {};
    }
    std::string_view text = TrimSpace(body_);
    // An empty body is a valid reply that carries no messages.
    if (text.empty()) return {};
    // With exceptions turned off, bad JSON comes back as a discarded value.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) {
      return Errorf("the reply is not JSON: {}", Quote(Excerpt(text, 120)));
    }
    Deliver(std::move(body));
    return {};
  }

  int delivered() const { return delivered_; }
  bool answered() const { return answered_; }
  bool stream() const { return stream_; }
  // Where a reconnection resumes the stream, and after how long the server asked for one.
  std::string last_event_id() const { return events_.decoder().last_event_id(); }
  std::chrono::milliseconds retry(std::chrono::milliseconds otherwise) const {
    auto ms = events_.decoder().retry_ms();
    if (!ms) return otherwise;
    return std::min(std::chrono::milliseconds(*ms), kMaxReconnectPause);
  }

 private:
  void OnEvent(const net::SSEEvent& event) {
    if (TrimSpace(event.data).empty()) return;
    Json message = Json::parse(event.data, nullptr, false);
    if (message.is_discarded()) {
      Logf("mcp {}: ignoring an event that is not JSON: {}", name_, Excerpt(event.data, 200));
      return;
    }
    Deliver(std::move(message));
  }

  void Deliver(Json message) {
    if (message.is_array()) {
      // A batch is taken apart, so delivered_ counts the messages in it and an empty array counts
      // as nothing.
      for (Json& m : message) Deliver(std::move(m));
      return;
    }
    ++delivered_;
    // A null request_id_ means no response is awaited, so the stream is read until it ends.
    if (!request_id_.is_null() && Classify(message) == MessageKind::kResponse &&
        message["id"] == request_id_) {
      answered_ = true;
    }
    on_message_(std::move(message));
  }

  // These are references: the name and the callback must outlive the reader. Both belong to the
  // transport.
  const std::string& name_;
  const std::function<void(Json)>& on_message_;
  const Json request_id_;
  bool answered_ = false;
  net::SSEStream events_;
  bool stream_ = false;
  std::string body_;
  Error err_;
  int delivered_ = 0;
};

HttpTransport::HttpTransport(std::string name, std::string url,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::shared_ptr<OAuth> oauth)
    : name_(std::move(name)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      oauth_(std::move(oauth)) {}

HttpTransport::~HttpTransport() { Close(); }

// Opens no connection; the first Send does. Send reads handlers_ without a lock, so this must be
// finished before it.
Error HttpTransport::Start(const CancelCtx& ctx, TransportHandlers handlers) {
  if (Error err = ctx.Err()) return err;
  handlers_ = std::move(handlers);
  return {};
}

std::vector<std::string> HttpTransport::RequestHeaders(std::string_view accept) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers_) out.push_back(name + ": " + value);
  if (oauth_) {
    if (std::string auth = oauth_->AuthorizationHeader(); !auth.empty()) {
      out.push_back("Authorization: " + auth);
    }
  }
  out.push_back("Accept: " + std::string(accept));
  std::lock_guard lock(mu_);
  if (!session_id_.empty()) out.push_back("Mcp-Session-Id: " + session_id_);
  if (!protocol_version_.empty()) out.push_back("MCP-Protocol-Version: " + protocol_version_);
  return out;
}

Error HttpTransport::Send(const CancelCtx& ctx, const Json& message) {
  bool had_session = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || lost_) return Error::New("connection closed");
    had_session = !session_id_.empty();
  }
  const bool initialize = message.is_object() && message.value("method", "") == "initialize";
  const std::string payload = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  Json request_id = Classify(message) == MessageKind::kRequest ? message["id"] : Json();
  std::optional<ReplyReader> reader_slot;
  std::expected<HttpReply, HttpError> reply;
  for (int sign_ins = 0;; ++sign_ins) {
    std::string used = oauth_ ? oauth_->AuthorizationHeader() : "";
    HttpRequest request{url_, RequestHeaders("application/json, text/event-stream"), payload};
    request.headers.push_back("Content-Type: application/json");
    ReplyReader& reader = reader_slot.emplace(name_, handlers_.on_message, request_id);
    reply = HttpPost(
        ctx, request, [&](std::string_view piece) { return reader.Body(piece); },
        [&](const HttpReply& head) {
          reader.Head(head);
          std::string session = head.Header("mcp-session-id");
          if (initialize && head.status == 200 && !session.empty()) {
            std::lock_guard lock(mu_);
            session_id_ = std::move(session);
          }
        });
    if (!reply || !oauth_ || !AsksForAuthorization(*reply)) break;
    if (sign_ins == kMaxSignIns) {
      return Errorf("the server still refuses after {} sign-ins: HTTP {}", kMaxSignIns,
                    reply->status_line);
    }
    if (Error err =
            oauth_->Challenge(ctx, reply->status, reply->Header("www-authenticate"), used)) {
      return Errorf("signing in: {}", err);
    }
  }
  ReplyReader& reader = *reader_slot;
  if (!reply) {
    if (reply.error().kind == HttpError::Kind::kSend) Lost(reply.error().err);
    return reply.error().err;
  }
  if (reply->status == 200) {
    if (Error err = reader.Finish()) return err;
    // A stream the server closed before the response can be taken up where it ended.
    if (reader.stream() && !request_id.is_null() && !reader.answered() &&
        !reader.last_event_id().empty()) {
      return Resume(ctx, request_id, reader.last_event_id(), reader.retry(kReconnectPause));
    }
    return {};
  }
  if (reply->status == 202 || reply->status == 204) return {};
  if (reply->status == 404 && had_session) {
    Error why = Error::New("the server ended the session");
    Lost(why);
    return why;
  }
  // An error reply may still carry the JSON-RPC error of the request; hand it on.
  std::string_view body = TrimSpace(reply->body);
  Json error_message = Json::parse(body, nullptr, false);
  if (Classify(error_message) == MessageKind::kResponse) handlers_.on_message(error_message);
  if (body.empty()) return Errorf("HTTP {}", reply->status_line);
  return Errorf("HTTP {}: {}", reply->status_line, Excerpt(body, 300));
}

Error HttpTransport::Resume(const CancelCtx& ctx, const Json& request_id, std::string last_id,
                            std::chrono::milliseconds pause) {
  for (int empty_streams = 0; empty_streams < kMaxEmptyStreams;) {
    if (!UsableEventId(last_id)) return Error::New("the server's event id cannot be sent back");
    if (!Pause(pause, ctx.StopToken())) return ctx.Err();
    Logf("mcp {}: the reply stream ended early; resuming it after event {}", name_,
         Quote(Excerpt(last_id, 100)));
    ReplyReader reader(name_, handlers_.on_message, request_id);
    HttpRequest request{url_, RequestHeaders("text/event-stream"), "", "GET"};
    request.headers.push_back("Last-Event-ID: " + last_id);
    auto reply = HttpPost(
        ctx, request, [&](std::string_view piece) { return reader.Body(piece); },
        [&](const HttpReply& head) { reader.Head(head); });
    if (!reply) return reply.error().err;
    if (reply->status != 200) {
      return Errorf("resuming the reply stream: HTTP {}", reply->status_line);
    }
    if (Error err = reader.Finish()) return err;
    if (reader.answered()) return {};
    if (!reader.last_event_id().empty()) last_id = reader.last_event_id();
    pause = reader.retry(pause);
    empty_streams = reader.delivered() > 0 ? 0 : empty_streams + 1;
  }
  return Error::New("the server's reply stream ended before the response, also when resumed");
}

void HttpTransport::Initialized(const std::string& protocol_version) {
  std::lock_guard lock(mu_);
  protocol_version_ = protocol_version;
  if (closed_ || lost_) return;
  // Started under the same lock that Close takes, so no listener can appear after Close. The
  // version is set first, so the listener's GET carries it.
  listener_ = std::jthread([this](std::stop_token stop) { Listen(stop); });
}

void HttpTransport::Listen(std::stop_token stop) {
  int empty_streams = 0;
  std::string last_id;
  std::chrono::milliseconds pause = kReconnectPause;
  while (!stop.stop_requested() && empty_streams < kMaxEmptyStreams) {
    CancelCtx ctx = CancelCtx().WithCancel();
    std::stop_callback cancel(stop, [ctx] { ctx.Cancel(); });
    ReplyReader reader(name_, handlers_.on_message);
    HttpRequest request{url_, RequestHeaders("text/event-stream"), "", "GET"};
    if (!last_id.empty() && UsableEventId(last_id)) {
      request.headers.push_back("Last-Event-ID: " + last_id);
    }
    auto reply = HttpPost(
        ctx, request, [&](std::string_view piece) { return reader.Body(piece); },
        [&](const HttpReply& head) { reader.Head(head); });
    if (stop.stop_requested()) return;
    if (reply && reply->status != 200) {
      // 405: the server offers no stream of its own; anything else: it will not give one.
      if (reply->status != 405) {
        Logf("mcp {}: the server's event stream: HTTP {}", name_, reply->status_line);
      }
      return;
    }
    if (Error err = reply ? reader.Finish() : Error()) {
      Logf("mcp {}: the server's event stream: {}", name_, err);
    }
    empty_streams = reader.delivered() > 0 ? 0 : empty_streams + 1;
    if (!reader.last_event_id().empty()) last_id = reader.last_event_id();
    pause = reader.retry(pause);
    if (!Pause(pause, stop)) return;
  }
}

void HttpTransport::Lost(const Error& why) {
  {
    std::lock_guard lock(mu_);
    // Several sends may fail at once; the first sets lost_ and reports, the others return here.
    // After Close nothing is reported.
    if (lost_ || closed_) return;
    lost_ = true;
  }
  Logf("mcp {}: connection lost: {}", name_, why);
  if (handlers_.on_closed) handlers_.on_closed(why);
}

void HttpTransport::Close() {
  std::string session;
  std::jthread listener;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!lost_) session = session_id_;
    // Moved out so that it is joined without the lock: the listener takes mu_ in RequestHeaders,
    // and joining it under the lock could wait forever.
    listener = std::move(listener_);
  }
  if (listener.joinable()) {
    listener.request_stop();
    if (listener.get_id() == std::this_thread::get_id()) {
      listener.detach();  // a thread cannot wait for itself; it ends at its next check of stop
    } else {
      listener.join();
    }
  }
  if (session.empty()) return;
  // session_id_ is left in place, so RequestHeaders still names the session to be ended. A failure
  // is only logged, as the transport is closed either way.
  HttpRequest request{url_, RequestHeaders("application/json"), "", "DELETE"};
  auto reply = HttpPost(CancelCtx().WithTimeout(kDeleteTimeout), request);
  if (!reply) Logf("mcp {}: ending the session: {}", name_, reply.error().err);
}

}  // namespace mivo::mcp
