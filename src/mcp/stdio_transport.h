// StdioTransport: a server started as a child process that reads JSON-RPC messages on its standard
// input and writes them on its standard output, one per line. The child runs under a reaper of its
// own (ReapedChild), so whatever it started (npx, a shell, a node process under it, even one in a
// session of its own) ends with it, and with this program, however this program ends. It gets
// only a harmless part of this program's environment and the variables its entry names
// (ServerEnvironment). What it writes on standard error goes to the log, one line per line.
//
// One I/O thread per server does all the reading and writing, so a server that stops reading its
// input never blocks a caller. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/reaped_child.h"
#include "core/unique_fd.h"
#include "mcp/transport.h"

namespace mivo::mcp {

struct StdioCommand {
  std::string command;
  std::vector<std::string> args;
  // The entry's own variables, on top of the few ServerEnvironment passes on.
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
};

class StdioTransport : public Transport {
 public:
  // `name` labels the server's lines in the log.
  StdioTransport(std::string name, StdioCommand command);
  ~StdioTransport() override;

  Error Start(const CancelCtx& ctx, TransportHandlers handlers) override;
  Error Send(const CancelCtx& ctx, const Json& message) override;
  // Closes the child's input and asks its process group to end (SIGTERM); what is left after a
  // short grace is killed.
  void Close() override;
  int ProcessId() const override { return pid_; }

  // A message line longer than this ends the connection.
  static constexpr size_t kMaxMessage = size_t{64} << 20;

 private:
  void Loop(std::stop_token stop);
  // Ends the child and everything it left, and returns how the child ended.
  Error EndChild(bool exited);

  const std::string name_;
  const StdioCommand command_;
  TransportHandlers handlers_;
  std::unique_ptr<ReapedChild> child_;
  pid_t pid_ = 0;
  UniqueFd stdin_, stdout_, stderr_, wake_;

  std::mutex mu_;
  std::string outbound_;  // guarded by mu_: bytes waiting for the child's input
  bool ended_ = false;    // guarded by mu_: the I/O loop has ended
  Error end_reason_;      // guarded by mu_: why, when it ended on its own

  std::jthread thread_;
};

}  // namespace mivo::mcp
