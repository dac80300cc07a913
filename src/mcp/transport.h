// Transport: carries JSON-RPC messages between this client and one MCP server, over a child
// process's stdio or over streamable HTTP. Incoming messages reach the handlers on the transport's
// own threads (for HTTP also on the thread that sent the request whose reply carries them).
#pragma once

#include <functional>

#include "core/cancel.h"
#include "core/error.h"
#include "mcp/jsonrpc.h"

namespace mivo::mcp {

struct TransportHandlers {
  // One message from the server. Must not wait for another message.
  std::function<void(Json message)> on_message;
  // The transport ended on its own (the process exited, the server broke the protocol or lost
  // the session); called at most once, never after Close().
  std::function<void(Error why)> on_closed;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Connects (starts the process); `ctx` bounds the wait. Called once, before anything else.
  virtual Error Start(const CancelCtx& ctx, TransportHandlers handlers) = 0;
  // Sends one message. Over stdio it is queued and Send returns at once; over HTTP it returns once
  // the reply (and every message it carried) has been read, or `ctx` ends.
  virtual Error Send(const CancelCtx& ctx, const Json& message) = 0;
  // Called once the session is initialized, with the protocol version both sides speak.
  virtual void Initialized(const std::string& protocol_version) {}
  // Ends the transport and everything it started; waits for its threads. Idempotent.
  virtual void Close() = 0;
  // The server process, 0 when there is none.
  virtual int ProcessId() const { return 0; }
};

}  // namespace mivo::mcp
