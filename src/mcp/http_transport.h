// HttpTransport: a server reached over MCP's streamable HTTP. Every message is a POST to the
// endpoint; the reply is either one JSON body or an event stream that carries the response (and
// any messages the server sends before it). The session id the server gives with its answer to
// "initialize" goes with every later request. Once initialized, a GET opens the server's own
// event stream for notifications (such as a changed tool list), when the server offers one.
// A reply stream that ends before its response is resumed with a GET carrying the last event id
// ("Last-Event-ID"), after the delay the server asked for ("retry:"); so is the server's own.
// Closing ends the session with a DELETE. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/oauth.h"
#include "mcp/transport.h"

namespace mivo::mcp {

class HttpTransport : public Transport {
 public:
  // `headers` go with every request ("Name", "value").
  // `oauth`, when given, signs in when the server asks for authorization (and its token goes
  // with every request), at most a few times per request.
  HttpTransport(std::string name, std::string url,
                std::vector<std::pair<std::string, std::string>> headers,
                std::shared_ptr<OAuth> oauth = nullptr);
  ~HttpTransport() override;

  Error Start(const CancelCtx& ctx, TransportHandlers handlers) override;
  Error Send(const CancelCtx& ctx, const Json& message) override;
  void Initialized(const std::string& protocol_version) override;
  void Close() override;

  // The largest reply body read.
  static constexpr size_t kMaxBody = size_t{64} << 20;

 private:
  std::vector<std::string> RequestHeaders(std::string_view accept) const;
  // Reads the messages of an event stream or of a JSON body.
  class ReplyReader;
  void Listen(std::stop_token stop);
  // Takes the reply to `request_id` up again after the event `last_id`, waiting `pause` first.
  Error Resume(const CancelCtx& ctx, const Json& request_id, std::string last_id,
               std::chrono::milliseconds pause);
  // The transport ended on its own: reports it once.
  void Lost(const Error& why);

  const std::string name_;
  const std::string url_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  const std::shared_ptr<OAuth> oauth_;
  TransportHandlers handlers_;

  mutable std::mutex mu_;
  std::string session_id_;        // guarded by mu_
  std::string protocol_version_;  // guarded by mu_
  bool lost_ = false;             // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::jthread listener_;         // guarded by mu_
};

}  // namespace mivo::mcp
