// Manager: the MCP servers of the project's configuration, for the whole run. Starts them in the
// background, a few at a time, lets a request wait for the ones still starting, tries failed
// starts again, and reports their states and notices. Entries of the configuration that could not
// be read appear as failed servers. Thread-safe.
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
  // How many servers start at the same moment, unless the owner says otherwise.
  static constexpr int kMaxParallelStarts = 8;

  explicit Manager(ServerConfigs configs, int max_parallel_starts = kMaxParallelStarts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every enabled server, each on a thread of its own; returns at once.
  void StartAll();
  // Waits until no server is starting any more (each is bounded by its start-up limit), or
  // until `ctx` ends. Starts the servers not started yet.
  void WaitWhileStarting(const CancelCtx& ctx);
  // Starts the failed servers again (see Server::RetryStart); returns how many.
  int RetryFailed(bool by_user);

  // Waits for the tool lists the servers said changed; then ToolsVersion() counts every list
  // read so far, so a caller sees that the tools changed when it changed.
  void AwaitToolRefresh(const CancelCtx& ctx);
  uint64_t ToolsVersion() const;

  // Every configured server in file order, then the entries that could not be read.
  std::vector<ServerStatus> Status() const;
  // Notices for the user, each given once: bad entries, failed starts, servers that stopped.
  std::vector<std::string> TakeNotices();

  const std::vector<std::shared_ptr<Server>>& servers() const { return servers_; }
  bool empty() const { return servers_.empty() && config_errors_.empty(); }

  // Where sign-in addresses go the moment there is one.
  void SetUserNotifier(const std::function<void(const std::string&)>& notify);
  // The server of that name, or null.
  std::shared_ptr<Server> Find(std::string_view name) const;

  // Ends every server and its process group, all at once.
  void Shutdown();

 private:
  const std::shared_ptr<StartLimiter> limiter_;
  const std::vector<std::shared_ptr<Server>> servers_;
  const std::vector<ServerConfigError> config_errors_;
  std::mutex mu_;
  bool config_errors_told_ = false;  // guarded by mu_
};

}  // namespace mivo::mcp
