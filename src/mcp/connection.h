// Connection: a JSON-RPC 2.0 session with one MCP server over a transport. Matches responses to
// requests by id, answers the server's own requests (ping itself; the others through the
// on_request handler, on a thread of their own, or refused as unknown),
// and hands notifications on. A request whose context ends before its response arrives is given
// up, and the server is told so with "notifications/cancelled". Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "mcp/transport.h"

namespace mivo::mcp {

class Connection {
 public:
  struct Handlers {
    // A notification from the server. Runs on a transport thread: must not wait for the server.
    std::function<void(const std::string& method, const Json& params)> on_notification;
    // The transport ended on its own. Same thread rule.
    std::function<void(Error why)> on_closed;
    // A request of the server's (other than ping): its result, or nothing for a method this
    // client does not know. Runs on a thread of its own and may wait (for the user); `ctx` ends
    // when the connection closes.
    std::function<std::optional<Json>(const CancelCtx& ctx, const std::string& method,
                                      const Json& params)>
        on_request;
  };

  Connection(std::shared_ptr<Transport> transport, Handlers handlers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error Start(const CancelCtx& ctx);
  // Sends a request and waits for its result. A JSON-RPC error in the response is an error here;
  // so is the end of `ctx` (its own error) and the end of the transport (why it ended).
  [[nodiscard]] std::expected<Json, Error> Request(const CancelCtx& ctx, std::string_view method,
                                                   Json params);
  Error Notify(const CancelCtx& ctx, std::string_view method, Json params);
  // Ends the transport; waiting requests fail.
  void Close();

  Transport& transport() { return *transport_; }

 private:
  using Reply = std::expected<Json, Error>;

  void OnMessage(Json message);
  void OnClosed(Error why);
  void Answer(const Json& id, Json reply);
  std::shared_ptr<Channel<Reply>> TakePending(int64_t id);
  void FailPending(const Error& why);

  const std::shared_ptr<Transport> transport_;
  const Handlers handlers_;

  std::mutex mu_;
  int64_t next_id_ = 1;                                         // guarded by mu_
  std::map<int64_t, std::shared_ptr<Channel<Reply>>> pending_;  // guarded by mu_
  Error closed_;                                                // guarded by mu_: why it ended
  const CancelCtx life_ = CancelCtx().WithCancel();             // cancelled by Close
  std::vector<std::jthread> answering_;                         // guarded by mu_
};

}  // namespace mivo::mcp
