/*
 * Owns the configured servers and passes each call on to all of them, in file order. The list of
 * servers is fixed at construction, so it is walked without a lock; mu_ guards only the flag that
 * says the configuration errors were told. Starting and stopping run in parallel across servers,
 * while waiting goes through them one by one.
 */
#include "mcp/manager.h"

#include <algorithm>
#include <thread>

#include "core/log.h"

namespace mivo::mcp {

namespace {

// All servers get the same limiter, which is what makes the start-up limit hold across them.
std::vector<std::shared_ptr<Server>> MakeServers(std::vector<ServerConfig> configs,
                                                 const std::shared_ptr<StartLimiter>& limiter) {
  std::vector<std::shared_ptr<Server>> out;
  for (ServerConfig& c : configs) out.push_back(std::make_shared<Server>(std::move(c), limiter));
  return out;
}

}  // namespace

// limiter_ is declared before servers_, so it exists when MakeServers hands it out. A limit of
// zero or less becomes 1.
Manager::Manager(ServerConfigs configs, int max_parallel_starts)
    : limiter_(std::make_shared<StartLimiter>(std::max(1, max_parallel_starts))),
      servers_(MakeServers(std::move(configs.servers), limiter_)),
      config_errors_(std::move(configs.errors)) {
  for (const ServerConfigError& e : config_errors_) Logf("{}: {}", e.file, e.err);
}

Manager::~Manager() { Shutdown(); }

void Manager::StartAll() {
  for (const auto& s : servers_) s->Start();
}

void Manager::WaitWhileStarting(const CancelCtx& ctx) {
  StartAll();  // a server nobody started yet would never leave "starting"
  for (const auto& s : servers_) {
    // A false result ends the whole wait, not just the one for this server.
    if (!s->WaitWhileStarting(ctx)) return;
  }
}

int Manager::RetryFailed(bool by_user) {
  int retried = 0;
  for (const auto& s : servers_) retried += s->RetryStart(by_user) ? 1 : 0;
  return retried;
}

void Manager::SetUserNotifier(const std::function<void(const std::string&)>& notify) {
  for (const auto& s : servers_) s->SetUserNotifier(notify);
}

std::shared_ptr<Server> Manager::Find(std::string_view name) const {
  for (const auto& s : servers_) {
    if (s->config().name == name) return s;
  }
  return nullptr;
}

void Manager::AwaitToolRefresh(const CancelCtx& ctx) {
  for (const auto& s : servers_) s->AwaitToolRefresh(ctx);
}

uint64_t Manager::ToolsVersion() const {
  uint64_t version = 0;
  // Callers compare the sum with an earlier one, so a server's count must not go down: one up and
  // one down would look like no change.
  for (const auto& s : servers_) version += s->ToolsVersion();
  return version;
}

std::vector<ServerStatus> Manager::Status() const {
  std::vector<ServerStatus> out;
  for (const auto& s : servers_) out.push_back(s->Status());
  for (const ServerConfigError& e : config_errors_) {
    out.push_back(ServerStatus{.name = e.name,
                               .transport = "config.yaml",
                               .state = ServerState::kFailed,
                               .reason = e.err.Text()});
  }
  return out;
}

std::vector<std::string> Manager::TakeNotices() {
  std::vector<std::string> out;
  {
    // The lock is released before the servers are asked, so mu_ is not held during calls into
    // them.
    std::lock_guard lock(mu_);
    if (!config_errors_told_) {
      for (const ServerConfigError& e : config_errors_) out.push_back(e.file + ": " + e.err.Text());
      config_errors_told_ = true;
    }
  }
  for (const auto& s : servers_) {
    for (std::string& n : s->TakeNotices()) out.push_back(std::move(n));
  }
  return out;
}

void Manager::Shutdown() {
  // No server may take the start-up turn another one gives back while it ends.
  for (const auto& s : servers_) s->BeginShutdown();
  // The jthreads join when this vector is destroyed, so Shutdown returns only after every server
  // has ended. The destructor calls it again after an explicit Shutdown, so ending a server twice
  // has to be harmless.
  std::vector<std::jthread> ending;
  for (const auto& s : servers_) ending.emplace_back([s] { s->Shutdown(); });
}

}  // namespace mivo::mcp
