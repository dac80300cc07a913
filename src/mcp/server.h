// Server: one configured MCP server through its life: starting (connect, initialize, list the
// tools), ready, stopped when it died (restarted on the next use, at most kMaxRestarts times), or
// failed (a failed start is tried again on request, at most kMaxStartRetries times unless the
// user asks). Keeps the server's tool list, refreshed when the server says it changed, and
// leaves out the tools its configuration does not offer.
//
// Start() runs on a thread the owner gives it; tool calls come from the agent loop's threads and
// wait while the server is starting. Nothing waits on the server while holding the lock.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/connection.h"
#include "mcp/elicitation.h"
#include "mcp/prompts.h"
#include "mcp/server_config.h"
#include "mcp/start_limiter.h"

namespace mivo::mcp {

enum class ServerState { kDisabled, kStarting, kReady, kStopped, kFailed };

// "disabled", "starting", "ready", "stopped", "failed"
std::string_view StateName(ServerState state);

struct ToolInfo {
  std::string name;  // as the server names it
  std::string title;
  std::string description;
  Json input_schema;       // as the server sent it
  bool read_only = false;  // the server declares that the tool changes nothing ("readOnlyHint")
};

struct ServerStatus {
  std::string name;
  std::string transport;  // "stdio: <command>" or "http: <url>"
  ServerState state = ServerState::kStarting;
  std::string reason;  // why it stopped or failed
  bool trust = false;
  int restarts = 0;
  int start_retries = 0;  // starts tried again after a failed one
  std::vector<ToolInfo> tools;
  std::vector<PromptInfo> prompts;
};

// The protocol versions this client speaks, newest first; the first is offered.
extern const std::vector<std::string> kProtocolVersions;

class Server {
 public:
  static constexpr int kMaxRestarts = 3;
  static constexpr int kMaxStartRetries = 3;

  // `limiter`, when given, bounds how many servers start at once (shared by all of them).
  explicit Server(ServerConfig config, std::shared_ptr<StartLimiter> limiter = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig& config() const { return config_; }

  // Starts the server on a thread of its own and returns at once. Does nothing for a disabled
  // server or one that has begun starting. A server nobody started starts on its first use.
  void Start();
  // Waits while the server is starting (or its start has not begun); false when `ctx` ended first.
  bool WaitWhileStarting(const CancelCtx& ctx);
  // Starts a failed server again: after a failed start while retries are left, or, when the
  // user asks (`by_user`), whatever made it fail. Returns whether it is starting again.
  bool RetryStart(bool by_user);
  // Waits until a tool list the server said changed has been read again (or `ctx` ended), and
  // counts the lists read: a changed count means changed tools.
  void AwaitToolRefresh(const CancelCtx& ctx);
  uint64_t ToolsVersion() const;
  ServerStatus Status() const;
  std::vector<ToolInfo> Tools() const;
  // The server's prompts, as it listed them when it started.
  std::vector<PromptInfo> Prompts() const;
  // A prompt filled in with `arguments`, as text; a resource's contents, as text.
  [[nodiscard]] std::expected<std::string, Error> GetPrompt(
      const CancelCtx& ctx, const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& arguments);
  [[nodiscard]] std::expected<std::string, Error> ReadResource(const CancelCtx& ctx,
                                                               const std::string& uri);

  // Calls one tool and returns the server's result. A stopped server is started again first.
  // The call ends after the server's tool time limit, and when `ctx` ends. A question the server
  // asks meanwhile ("elicitation/create") goes to `elicitor` (the latest call's, when several
  // run); without one, or when the entry says to take the defaults, it is answered without
  // asking: declined, or accepted with the defaults.
  [[nodiscard]] std::expected<Json, Error> CallTool(const CancelCtx& ctx, const std::string& tool,
                                                    const Json& arguments,
                                                    Elicitor elicitor = nullptr);

  // What happened to the server that the user should hear about once (it failed to start, it
  // stopped); each notice is given once.
  std::vector<std::string> TakeNotices();

  // Signs in to the server anew (an HTTP server that asks for authorization), then starts it
  // again when it had failed; or forgets its tokens.
  Error Login(const CancelCtx& ctx);
  Error Logout();
  // Where a sign-in address goes the moment there is one (else it waits among the notices).
  void SetUserNotifier(std::function<void(const std::string&)> notify);

  // Ends the server for good: no restart, no refresh.
  void Shutdown();
  // The first half of Shutdown, which returns at once: whatever the server waits for ends, and
  // a server still waiting for its turn to start never starts. For ending many servers at once.
  void BeginShutdown() { life_.Cancel(); }

  // The server's process (0 for HTTP or when none runs), and how often its tool list was read;
  // for tests and the log.
  int ProcessId() const;
  int ToolListReads() const;

 private:
  // Connects, initializes and reads the tools; the state becomes ready, or `on_failure`.
  void Connect(ServerState on_failure);
  [[nodiscard]] std::expected<std::vector<ToolInfo>, Error> ListTools(Connection& conn,
                                                                      const CancelCtx& ctx);
  [[nodiscard]] std::expected<std::shared_ptr<Connection>, Error> ReadyConnection(
      const CancelCtx& ctx);
  void OnNotification(uint64_t attempt, const std::string& method, const Json& params);
  void OnClosed(uint64_t attempt, const Error& why);
  // A request of the server's; `closing` ends when its connection closes.
  std::optional<Json> OnRequest(const CancelCtx& closing, const std::string& method,
                                const Json& params);
  // A tool call that may ask the user: its elicitor, bound to the call's context.
  struct AskingCall {
    Elicitor ask;
    CancelCtx ctx;
    int asking = 0;  // questions of this call in progress
  };
  void RefreshTools(std::stop_token stop);
  // Starts Connect on starter_; caller holds `lock` on mu_, which is released while the previous
  // starter (finished by then) is joined.
  void LaunchConnect(std::unique_lock<std::mutex>& lock, ServerState on_failure,
                     std::shared_ptr<Connection> dead);
  void SetState(ServerState state, std::string reason);  // caller holds mu_
  void TellUser(const std::string& text);

  const ServerConfig config_;
  const std::shared_ptr<StartLimiter> limiter_;
  std::shared_ptr<OAuth> oauth_;  // set once by the constructor, for HTTP servers
  // Cancelled by Shutdown: ends a start, a refresh or a call that waits.
  const CancelCtx life_ = CancelCtx().WithCancel();

  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // state_ changed
  ServerState state_;                    // guarded by mu_
  bool started_ = false;                 // guarded by mu_: Start() has begun
  std::string reason_;                   // guarded by mu_
  int restarts_ = 0;                     // guarded by mu_
  int start_retries_ = 0;                // guarded by mu_
  bool start_failed_ = false;            // guarded by mu_: the failure was a failed start
  uint64_t tools_version_ = 0;           // guarded by mu_: bumped whenever tools_ is replaced
  uint64_t attempt_ = 0;                 // guarded by mu_: counts connections made
  std::shared_ptr<Connection> conn_;     // guarded by mu_: the ready connection
  std::vector<ToolInfo> tools_;          // guarded by mu_
  std::vector<PromptInfo> prompts_;      // guarded by mu_
  int tool_list_reads_ = 0;              // guarded by mu_
  std::vector<std::string> notices_;     // guarded by mu_
  std::function<void(const std::string&)> notify_;  // guarded by mu_
  bool refreshing_ = false;                         // guarded by mu_
  bool refresh_again_ = false;                      // guarded by mu_
  bool refresh_when_ready_ = false;     // guarded by mu_: the list changed while starting
  bool shut_down_ = false;              // guarded by mu_
  std::list<AskingCall> asking_calls_;  // guarded by mu_: newest last
  std::jthread starter_;                // guarded by mu_
  std::jthread refresher_;              // guarded by mu_
};

}  // namespace mivo::mcp
