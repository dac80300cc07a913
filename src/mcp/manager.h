// Manager: the MCP servers of the project's configuration, for the whole run. Starts them in the
// background, lets a request wait for the ones still starting, and reports their states and
// notices. Entries of the configuration that could not be read appear as failed servers.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mcp/server.h"
#include "mcp/server_config.h"

namespace mivo::mcp {

class Manager {
 public:
  explicit Manager(ServerConfigs configs);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every enabled server, each on a thread of its own; returns at once.
  void StartAll();
  // Waits until no server is starting any more (each is bounded by its start-up limit), or
  // until `ctx` ends. Starts the servers not started yet.
  void WaitWhileStarting(const CancelCtx& ctx);

  // Every configured server in file order, then the entries that could not be read.
  std::vector<ServerStatus> Status() const;
  // Notices for the user, each given once: bad entries, failed starts, servers that stopped.
  std::vector<std::string> TakeNotices();

  const std::vector<std::shared_ptr<Server>>& servers() const { return servers_; }
  bool empty() const { return servers_.empty() && config_errors_.empty(); }

  // Ends every server and its process group, all at once.
  void Shutdown();

 private:
  const std::vector<std::shared_ptr<Server>> servers_;
  const std::vector<ServerConfigError> config_errors_;
  std::mutex mu_;
  bool config_errors_told_ = false;  // guarded by mu_
};

}  // namespace mivo::mcp
