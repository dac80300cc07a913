/*
 * Pairs outgoing JSON-RPC requests with the responses that arrive through the transport's
 * callbacks, and serves requests coming the other way. Request parks a one-place channel in
 * pending_ under a new id, sends, and waits; OnMessage takes that channel out by id and fills it,
 * while OnClosed or Close fills those still parked with the reason for the end. Whoever removes a
 * channel from pending_ is the one to fill it, so it is filled once at most. mu_ is released
 * before sends, joins and the closing callback, because those can lead back into this class.
 */
#include "mcp/connection.h"

#include <charconv>

#include "core/log.h"

namespace mivo::mcp {

namespace {

// How long telling the server about a cancellation, or answering its ping, may take.
constexpr std::chrono::seconds kSideMessageTimeout{5};

// Accepts a number or a string of digits: 7 and "7" both give 7. "7x" leaves a character unread
// and gives nothing, as do an empty string and digits too large for int64_t.
std::optional<int64_t> ResponseId(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_string()) {
    const std::string& s = id.get_ref<const std::string&>();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) return value;
  }
  return std::nullopt;
}

}  // namespace

Connection::Connection(std::shared_ptr<Transport> transport, Handlers handlers)
    : transport_(std::move(transport)), handlers_(std::move(handlers)) {}

Connection::~Connection() { Close(); }

Error Connection::Start(const CancelCtx& ctx) {
  // Both callbacks capture this, so the object must stay in place while the transport can still
  // call them.
  return transport_->Start(ctx, {.on_message = [this](Json m) { OnMessage(std::move(m)); },
                                 .on_closed = [this](Error why) { OnClosed(std::move(why)); }});
}

std::expected<Json, Error> Connection::Request(const CancelCtx& ctx, std::string_view method,
                                               Json params) {
  auto slot = std::make_shared<Channel<Reply>>(1);
  int64_t id = 0;
  {
    // The closed check and the registration share one lock: a request either sees closed_ or is in
    // pending_ when FailPending empties it, so it cannot wait on a dead transport. Registering
    // comes before Send because a response may be delivered while Send is still running.
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_);
    id = next_id_++;
    pending_[id] = slot;
  }
  Error sent = transport_->Send(ctx, RequestMessage(id, method, std::move(params)));
  // Two levels of error: the outer one means no reply was received, the inner Reply may itself
  // hold the server's error.
  std::expected<Reply, Error> reply =
      sent ? std::expected<Reply, Error>(std::unexpected(sent)) : slot->Receive(ctx);
  if (reply) return *reply;
  // From here on a response with this id finds no slot and is just logged.
  TakePending(id);
  // The response may have come with the failed exchange, or just now.
  if (auto late = slot->TryReceive()) return *late;
  if (!ctx.Done()) return std::unexpected(reply.error());
  // The initialize request is never cancelled: a server that does not answer it is ended.
  if (method != "initialize") {
    std::string reason = Is(ctx.Err(), ErrDeadlineExceeded) ? "timed out" : "cancelled by the user";
    // The caller's context is already over, so the notice gets a fresh one with its own short
    // limit.
    Error told = Notify(CancelCtx().WithTimeout(kSideMessageTimeout), "notifications/cancelled",
                        Json{{"requestId", id}, {"reason", reason}});
    if (told) Logf("mcp: telling the server that request {} ended: {}", id, told);
  }
  return std::unexpected(ctx.Err());
}

Error Connection::Notify(const CancelCtx& ctx, std::string_view method, Json params) {
  {
    std::lock_guard lock(mu_);
    // The lock ends before Send, which may deliver messages on this thread; OnMessage would then
    // lock mu_ a second time.
    if (closed_) return closed_;
  }
  return transport_->Send(ctx, NotificationMessage(method, std::move(params)));
}

void Connection::Close() {
  // Cancelling comes first so that handlers waiting on life_ can return; otherwise the joins below
  // could wait for them without end.
  life_.Cancel();
  std::vector<std::jthread> answering;
  {
    std::lock_guard lock(mu_);
    answering.swap(answering_);
  }
  for (std::jthread& t : answering) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // it ends on its own right after
  }
  // Destroying the threads joins those not detached. The transport is closed after that, so
  // answers still being sent have it available.
  answering.clear();
  transport_->Close();
  Error why;
  {
    std::lock_guard lock(mu_);
    // An earlier reason reported by OnClosed is kept.
    if (!closed_) closed_ = Error::New("connection closed");
    why = closed_;
  }
  FailPending(why);
}

void Connection::OnMessage(Json message) {
  switch (Classify(message)) {
    case MessageKind::kResponse: {
      std::optional<int64_t> id = ResponseId(message["id"]);
      // Taking the slot out means a second response with the same id is logged, not delivered.
      auto slot = id ? TakePending(*id) : nullptr;
      if (!slot) {
        Logf("mcp: a response to no waiting request: {}", Excerpt(message.dump(), 200));
        return;
      }
      if (auto error = message.find("error"); error != message.end()) {
        slot->TrySend(std::unexpected(ResponseError(*error)));
      } else {
        slot->TrySend(std::move(message["result"]));
      }
      return;
    }
    case MessageKind::kRequest: {
      const std::string method = message["method"].get<std::string>();
      if (method == "ping") {
        Answer(message["id"], ResultMessage(message["id"], Json::object()));
      } else if (handlers_.on_request) {
        auto params = message.find("params");
        // Missing params become an empty object here, whereas a notification without params passes
        // null.
        Json args = params != message.end() ? *params : Json::object();
        std::lock_guard lock(mu_);
        if (closed_) return;
        // The thread gets its own copies of id, method and arguments, since message ends with this
        // call.
        answering_.emplace_back([this, id = message["id"], method, args = std::move(args)] {
          std::optional<Json> result = handlers_.on_request(life_, method, args);
          Answer(id, result ? ResultMessage(id, std::move(*result))
                            : ErrorMessage(id, kMethodNotFound, "Method not found: " + method));
        });
      } else {
        Answer(message["id"],
               ErrorMessage(message["id"], kMethodNotFound, "Method not found: " + method));
      }
      return;
    }
    case MessageKind::kNotification: {
      const std::string method = message["method"].get<std::string>();
      auto params = message.find("params");
      if (handlers_.on_notification) {
        handlers_.on_notification(method, params != message.end() ? *params : Json());
      }
      return;
    }
    case MessageKind::kInvalid:
      Logf("mcp: ignoring a message that is not JSON-RPC: {}", Excerpt(message.dump(), 200));
      return;
  }
}

void Connection::Answer(const Json& id, Json reply) {
  if (Error err = transport_->Send(CancelCtx().WithTimeout(kSideMessageTimeout), reply)) {
    Logf("mcp: answering request {}: {}", id.dump(), err);
  }
}

void Connection::OnClosed(Error why) {
  {
    std::lock_guard lock(mu_);
    // The first end wins: after Close or an earlier report, on_closed is not called from here.
    if (closed_) return;
    closed_ = why;
  }
  FailPending(why);
  if (handlers_.on_closed) handlers_.on_closed(std::move(why));
}

std::shared_ptr<Channel<Connection::Reply>> Connection::TakePending(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

void Connection::FailPending(const Error& why) {
  std::map<int64_t, std::shared_ptr<Channel<Reply>>> pending;
  {
    std::lock_guard lock(mu_);
    // Swapping the map out lets the slots be filled without holding mu_.
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) slot->TrySend(std::unexpected(why));
}

}  // namespace mivo::mcp
