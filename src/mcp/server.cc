/*
 * Runs one configured MCP server through its life: starting it, shaking hands, calling its tools,
 * following changes to its tool list, restarting it and shutting it down. Connect runs on the
 * starter_ thread and publishes the connection and lists under mu_; ReadyConnection is where
 * requests wait for that, or set off a start themselves. State changes go through SetState, which
 * wakes the waiters on changed_. Each start takes a new attempt number, so callbacks from an older
 * connection are ignored. mu_ is released before slow work such as requests, joins and Close,
 * because the callbacks and threads involved need it too.
 */
#include "mcp/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "mcp/http_transport.h"
#include "mcp/prompts.h"
#include "mcp/stdio_transport.h"

#ifndef MIVO_VERSION
// Used when the build defines no version; Connect sends it to the server in clientInfo.
#define MIVO_VERSION "0"
#endif

namespace mivo::mcp {

// The order matters: Connect proposes the first entry. The server may answer with any of them, and
// a version not listed here fails the start.
const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

namespace {

// oauth is null for a stdio server and for one whose entry has its own Authorization header.
std::shared_ptr<Transport> MakeTransport(const ServerConfig& c,
                                         const std::shared_ptr<OAuth>& oauth) {
  if (c.IsHttp()) return std::make_shared<HttpTransport>(c.name, c.url, c.headers, oauth);
  return std::make_shared<StdioTransport>(c.name, StdioCommand{c.command, c.args, c.env, c.cwd});
}

std::string TransportLabel(const ServerConfig& c) {
  if (c.IsHttp()) return "http: " + c.url;
  std::string label = "stdio: " + c.command;
  for (const std::string& a : c.args) label += " " + a;
  return label;
}

// Returns nothing for an entry without a name, since a tool is called by its name.
std::optional<ToolInfo> ReadTool(const Json& t) {
  if (!t.is_object() || StringField(t, "name").empty()) return std::nullopt;
  ToolInfo info;
  info.name = StringField(t, "name");
  info.title = StringField(t, "title");
  info.description = StringField(t, "description");
  auto schema = t.find("inputSchema");
  // A missing or malformed schema becomes that of an object without properties, so input_schema is
  // an object either way.
  info.input_schema = schema != t.end() && schema->is_object()
                          ? *schema
                          : Json{{"type", "object"}, {"properties", Json::object()}};
  if (auto annotations = t.find("annotations");
      annotations != t.end() && annotations->is_object()) {
    info.read_only = annotations->value("readOnlyHint", false);
    // The tool's own title wins; the one in the annotations only fills a gap.
    if (info.title.empty()) info.title = StringField(*annotations, "title");
  }
  return info;
}

}  // namespace

std::string_view StateName(ServerState state) {
  switch (state) {
    case ServerState::kDisabled:
      return "disabled";
    case ServerState::kStarting:
      return "starting";
    case ServerState::kReady:
      return "ready";
    case ServerState::kStopped:
      return "stopped";
    case ServerState::kFailed:
      return "failed";
  }
  return "unknown";
}

// A disabled server begins in kDisabled, and neither Start, RetryStart nor ReadyConnection leads
// out of that state.
Server::Server(ServerConfig config, std::shared_ptr<StartLimiter> limiter)
    : config_(std::move(config)),
      limiter_(std::move(limiter)),
      state_(config_.enabled ? ServerState::kStarting : ServerState::kDisabled) {
  // A server given its own Authorization header signs in its own way.
  bool own_authorization = std::any_of(config_.headers.begin(), config_.headers.end(), [](auto& h) {
    // Header names are case-insensitive, so "AUTHORIZATION" in the configuration counts as well.
    return AsciiLower(h.first) == "authorization";
  });
  if (config_.IsHttp() && !own_authorization) {
    oauth_ = std::make_shared<OAuth>(config_.name, config_.url, config_.oauth,
                                     [this](const std::string& text) { TellUser(text); });
  }
}

// Calls the notifier if there is one, else queues the text for TakeNotices. The notifier is copied
// and called after mu_ is released, so it may call back into this object without a deadlock.
void Server::TellUser(const std::string& text) {
  std::function<void(const std::string&)> notify;
  {
    std::lock_guard lock(mu_);
    notify = notify_;
    if (!notify) notices_.push_back(text);
  }
  if (notify) notify(text);
}

// Texts queued before this call are not passed to the new notifier; they stay in notices_ for
// TakeNotices.
void Server::SetUserNotifier(std::function<void(const std::string&)> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

Error Server::Login(const CancelCtx& ctx) {
  if (!oauth_) {
    return Error::New(config_.IsHttp() ? "the server's entry gives its own Authorization header"
                                       : "only servers reached over HTTP sign in");
  }
  if (Error err = oauth_->Login(ctx)) return err;
  // Takes effect only if the server has failed, for instance for want of a sign-in. A server that
  // is ready keeps its connection.
  RetryStart(true);
  return {};
}

Error Server::Logout() {
  if (!oauth_ || !oauth_->Logout()) return Error::New("there was no sign-in to forget");
  return {};
}

Server::~Server() { Shutdown(); }

// Call with mu_ held. The wake-up lets ReadyConnection and WaitWhileStarting look at the state
// again.
void Server::SetState(ServerState state, std::string reason) {
  state_ = state;
  reason_ = std::move(reason);
  changed_.notify_all();
}

// Does nothing for a server that is disabled, already started or shut down, so repeated calls
// launch a single thread.
void Server::Start() {
  std::unique_lock lock(mu_);
  if (state_ != ServerState::kStarting || started_ || shut_down_) return;
  started_ = true;
  LaunchConnect(lock, ServerState::kFailed, nullptr);
}

// Leaves the failed state for a new attempt; returns false when there is nothing to retry. An
// automatic retry needs a failure recorded by Connect and is limited by kMaxStartRetries, whereas
// the user may retry without limit.
bool Server::RetryStart(bool by_user) {
  std::unique_lock lock(mu_);
  if (state_ != ServerState::kFailed || shut_down_) return false;
  if (!by_user && (!start_failed_ || start_retries_ >= kMaxStartRetries)) return false;
  // Attempts asked for by the user count here too, and so use up automatic ones.
  ++start_retries_;
  // The user's request also grants a fresh set of restarts to a server that used them up.
  if (by_user) restarts_ = 0;
  started_ = true;
  Logf("mcp {}: starting again after a failure ({})", config_.name,
       by_user ? "asked by the user"
               : fmt::format("retry {} of {}", start_retries_, kMaxStartRetries));
  SetState(ServerState::kStarting, "");
  LaunchConnect(lock, ServerState::kFailed, std::move(conn_));
  return true;
}

// Call with the lock held and the state set to kStarting; it returns with the lock held again. The
// lock is dropped in between, so the caller must not rely on what it read before. `on_failure` is
// the state a failed attempt ends in, and `dead` is the old connection, closed on the new thread
// so that the caller does not wait for it.
void Server::LaunchConnect(std::unique_lock<std::mutex>& lock, ServerState on_failure,
                           std::shared_ptr<Connection> dead) {
  // Taken out first because assigning to a jthread that still owns a thread joins it, which here
  // would happen with mu_ held.
  std::jthread previous = std::move(starter_);
  starter_ = std::jthread([this, on_failure, dead = std::move(dead)] {
    if (dead) dead->Close();
    Connect(on_failure);
  });
  lock.unlock();
  if (previous.joinable()) previous.join();  // it has finished: the state left "starting"
  lock.lock();
}

// Body of the starter_ thread: one attempt from the start-up slot to kReady or `on_failure`. The
// new connection stays local until everything has been read, so other threads never see one that
// is half set up. The slot is held until this returns, which is how the limiter bounds
// simultaneous starts.
void Server::Connect(ServerState on_failure) {
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    // From here on, notifications and closings of earlier connections carry an outdated number and
    // are dropped.
    attempt = ++attempt_;
  }
  // The start-up limit counts from when this server may start, not from when it was queued.
  std::optional<StartLimiter::Slot> slot = limiter_ ? limiter_->Acquire(life_) : std::nullopt;
  if (limiter_ && !slot) return;  // shut down while waiting
  // A single deadline covers the whole start: transport, handshake and both lists.
  CancelCtx ctx = life_.WithTimeout(config_.startup_timeout);
  auto conn = std::make_shared<Connection>(
      MakeTransport(config_, oauth_),
      Connection::Handlers{
          .on_notification = [this, attempt](
                                 const std::string& method,
                                 const Json& params) { OnNotification(attempt, method, params); },
          .on_closed = [this, attempt](Error why) { OnClosed(attempt, why); },
          .on_request = [this](const CancelCtx& closing, const std::string& method,
                               const Json& params) { return OnRequest(closing, method, params); }});
  // Ends the attempt. Close comes before the lock because OnClosed takes mu_ as well.
  auto fail = [&](Error err) {
    conn->Close();
    if (Is(err, ErrDeadlineExceeded)) {
      err = Errorf("did not start within {}", FormatDuration(config_.startup_timeout));
    }
    std::lock_guard lock(mu_);
    // During a shutdown the failure is a consequence of the cancelling, so it is neither logged
    // nor put before the user.
    if (shut_down_) return;
    Logf("mcp {}: failed to start: {}", config_.name, err);
    tools_.clear();
    ++tools_version_;
    SetState(on_failure, err.Text());
    // A failed restart ends in kStopped instead; the next ReadyConnection deals with that, not
    // RetryStart.
    start_failed_ = on_failure == ServerState::kFailed;
    std::string retry = !start_failed_ ? ""
                        : start_retries_ < kMaxStartRetries
                            ? "; it is tried again on the next request, or with /mcp"
                            : "; /mcp tries it again";
    notices_.push_back(
        fmt::format("MCP server {} failed to start: {}{}", Quote(config_.name), err, retry));
  };

  if (Error err = conn->Start(ctx)) return fail(err);
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersions.front();
  // Form questions to the user (an empty object: form mode, in every version that has it).
  params["capabilities"] = Json{{"elicitation", Json::object()}};
  params["clientInfo"] = Json{{"name", "mivo"}, {"version", MIVO_VERSION}};
  auto init = conn->Request(ctx, "initialize", std::move(params));
  if (!init) return fail(Errorf("initialize: {}", init.error()));
  // A reply that is no object gives "", which is not in the list and so fails just below. The code
  // after that can index into init.
  std::string version = init->is_object() ? StringField(*init, "protocolVersion") : "";
  if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) ==
      kProtocolVersions.end()) {
    return fail(
        Errorf("the server speaks protocol version {}, which mivo does not", Quote(version)));
  }
  // Indexing a missing "capabilities" inserts null, which is no object, so such a server counts as
  // offering no tools.
  bool offers_tools =
      (*init)["capabilities"].is_object() && (*init)["capabilities"].contains("tools");
  conn->transport().Initialized(version);
  if (Error err = conn->Notify(ctx, "notifications/initialized", Json())) {
    return fail(Errorf("initialized: {}", err));
  }
  std::vector<ToolInfo> tools;
  if (offers_tools) {
    auto listed = ListTools(*conn, ctx);
    // An unreadable tool list fails the whole start, unlike the prompt list further down.
    if (!listed) return fail(Errorf("tools/list: {}", listed.error()));
    tools = std::move(*listed);
  }
  std::vector<PromptInfo> prompts;
  if ((*init)["capabilities"].is_object() && (*init)["capabilities"].contains("prompts")) {
    // Prompts are a convenience: a server whose list fails still offers its tools.
    auto listed = ListPaged(*conn, ctx, "prompts/list", "prompts", "prompt list");
    if (listed) {
      prompts = ReadPrompts(*listed);
    } else {
      Logf("mcp {}: prompts/list: {}", config_.name, listed.error());
    }
  }
  std::unique_lock lock(mu_);
  // Shutdown may have begun during the handshake. It would not find this connection in conn_, so
  // it is closed here.
  if (shut_down_) {
    lock.unlock();
    conn->Close();
    return;
  }
  conn_ = conn;
  prompts_ = std::move(prompts);
  tools_ = std::move(tools);
  ++tools_version_;
  if (offers_tools) ++tool_list_reads_;
  SetState(ServerState::kReady, "");
  Logf("mcp {}: ready with {} tool(s), protocol {}", config_.name, tools_.size(), version);
  // The tool list changed while it was being read, so what was just stored may be out of date. The
  // lock is released because OnNotification takes it.
  if (std::exchange(refresh_when_ready_, false)) {
    lock.unlock();
    OnNotification(attempt, "notifications/tools/list_changed", Json());
  }
}

// Reads the full list and keeps the tools the configuration offers. The names are checked for
// repeats before that filter, and the first tool of a name wins. One bad entry costs only itself,
// not the list.
std::expected<std::vector<ToolInfo>, Error> Server::ListTools(Connection& conn,
                                                              const CancelCtx& ctx) {
  auto items = ListPaged(conn, ctx, "tools/list", "tools", "tool list");
  if (!items) return std::unexpected(items.error());
  std::vector<ToolInfo> tools;
  std::set<std::string> names;
  for (const Json& t : *items) {
    std::optional<ToolInfo> info = ReadTool(t);
    if (!info || !names.insert(info->name).second) {
      Logf("mcp {}: leaving out a tool without a name, or named twice: {}", config_.name,
           Excerpt(t.dump(), 200));
      continue;
    }
    if (!config_.OffersTool(info->name)) continue;
    tools.push_back(std::move(*info));
  }
  return tools;
}

// A stopped server still shows its prompts, because using one starts it again.
std::vector<PromptInfo> Server::Prompts() const {
  std::lock_guard lock(mu_);
  if (state_ == ServerState::kFailed || state_ == ServerState::kDisabled) return {};
  return prompts_;
}

std::expected<std::string, Error> Server::GetPrompt(
    const CancelCtx& ctx, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& arguments) {
  auto conn = ReadyConnection(ctx);
  if (!conn) return std::unexpected(conn.error());
  Json args = Json::object();
  for (const auto& [k, v] : arguments) args[k] = v;
  // The timeout begins once the connection is ready, so a slow start does not use it up; that wait
  // is bounded by ctx alone.
  auto result = (*conn)->Request(ctx.WithTimeout(config_.tool_timeout), "prompts/get",
                                 Json{{"name", name}, {"arguments", std::move(args)}});
  if (!result) return std::unexpected(result.error());
  return PromptText(*result);
}

std::expected<std::string, Error> Server::ReadResource(const CancelCtx& ctx,
                                                       const std::string& uri) {
  auto conn = ReadyConnection(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto result =
      (*conn)->Request(ctx.WithTimeout(config_.tool_timeout), "resources/read", Json{{"uri", uri}});
  if (!result) return std::unexpected(result.error());
  return ResourceText(*result);
}

// Only waits and never launches a start. False means ctx ended first; true says merely that the
// state is no longer kStarting, which includes failed and disabled.
bool Server::WaitWhileStarting(const CancelCtx& ctx) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, ctx.StopToken(), [&] { return state_ != ServerState::kStarting; });
  return state_ != ServerState::kStarting;
}

// Returns a usable connection, starting or restarting the server if need be. LaunchConnect and the
// wait both let go of mu_, so after either one the loop looks at the state afresh.
std::expected<std::shared_ptr<Connection>, Error> Server::ReadyConnection(const CancelCtx& ctx) {
  std::unique_lock lock(mu_);
  bool restarted = false;
  while (true) {
    if (shut_down_) return std::unexpected(Error::New("mivo is shutting down"));
    switch (state_) {
      case ServerState::kReady:
        return conn_;
      case ServerState::kStarting:
        // Start was never called, so the first request launches the server.
        if (!started_) {
          started_ = true;
          LaunchConnect(lock, ServerState::kFailed, nullptr);
          continue;
        }
        // Whoever launched the attempt, callers gather here until it is over.
        changed_.wait(lock, ctx.StopToken(), [&] { return state_ != ServerState::kStarting; });
        if (state_ == ServerState::kStarting) return std::unexpected(ctx.Err());
        continue;
      case ServerState::kStopped:
        // This call has already tried one restart and the server stopped again, so it reports the
        // reason instead of using up the others.
        if (restarted) return std::unexpected(Error::New(reason_));
        // restarts_ counts over the server's whole life, not per request; success does not reset
        // it, only a retry by the user does.
        if (restarts_ >= kMaxRestarts) {
          SetState(ServerState::kFailed,
                   fmt::format("{}; not started again after {} restarts", reason_, kMaxRestarts));
          tools_.clear();
          ++tools_version_;
          continue;
        }
        ++restarts_;
        restarted = true;
        Logf("mcp {}: starting again ({} of {} restarts)", config_.name, restarts_, kMaxRestarts);
        SetState(ServerState::kStarting, "");
        // Failing into kStopped lets the next request try again until the limit is reached.
        LaunchConnect(lock, ServerState::kStopped, std::move(conn_));
        continue;
      case ServerState::kFailed:
        return std::unexpected(Errorf("the server is not available: {}", reason_));
      case ServerState::kDisabled:
        return std::unexpected(Error::New("the server is disabled"));
    }
  }
}

// Runs one tool call. With an elicitor it is listed in asking_calls_ meanwhile, so that OnRequest
// can pass the server's questions to it.
std::expected<Json, Error> Server::CallTool(const CancelCtx& ctx, const std::string& tool,
                                            const Json& arguments, Elicitor elicitor) {
  auto conn = ReadyConnection(ctx);
  if (!conn) return std::unexpected(conn.error());
  CancelCtx call = ctx.WithTimeout(config_.tool_timeout);
  std::list<AskingCall>::iterator asking;
  // Noted before the elicitor is moved away, since afterwards it could no longer be tested.
  const bool may_ask = static_cast<bool>(elicitor);
  if (may_ask) {
    std::lock_guard lock(mu_);
    asking = asking_calls_.insert(asking_calls_.end(), AskingCall{std::move(elicitor), call});
  }
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  auto result = (*conn)->Request(call, "tools/call", std::move(params));
  if (may_ask) {
    // A question still open ends with the call; its elicitor is not used after this.
    call.Cancel();
    std::unique_lock lock(mu_);
    // OnRequest holds a reference to this entry while it asks, so the entry may go only when the
    // count is back at zero. The wait takes no stop token: leaving early would free what is still
    // in use.
    changed_.wait(lock, [&] { return asking->asking == 0; });
    asking_calls_.erase(asking);
  }
  // Names the tool timeout only if that ran out; when the caller's own ctx has ended, its error is
  // passed on.
  if (!result && Is(result.error(), ErrDeadlineExceeded) && !ctx.Done()) {
    return std::unexpected(Errorf("no result within {}; the call was cancelled",
                                  FormatDuration(config_.tool_timeout)));
  }
  return result;
}

// Answers a request coming from the server; nullopt means the method is not handled here. With
// accept_defaults a readable form is answered without asking anyone, and an unreadable one goes on
// to the user.
std::optional<Json> Server::OnRequest(const CancelCtx& closing, const std::string& method,
                                      const Json& params) {
  if (method != "elicitation/create") return std::nullopt;
  if (config_.accept_defaults) {
    auto form = ReadElicitation(params);
    if (form) return AcceptDefaults(*form);
  }
  std::unique_lock lock(mu_);
  if (asking_calls_.empty()) {
    Logf("mcp {}: declining a question asked outside a tool call", config_.name);
    return Json{{"action", "decline"}};
  }
  // Nothing here ties the question to a particular call, so the latest one that can ask gets it.
  AskingCall& call = asking_calls_.back();
  // Counted before the lock is released, so CallTool cannot erase the entry while the user is
  // being asked. Entries are held in a list, so adding or removing others leaves this reference
  // valid.
  ++call.asking;
  lock.unlock();
  // A question still open when the connection closes (mivo quits) ends with it.
  std::stop_callback on_close(closing.StopToken(), [ctx = call.ctx] { ctx.Cancel(); });
  Json result = call.ask(call.ctx, params);
  lock.lock();
  --call.asking;
  changed_.notify_all();
  return result;
}

// Logs the server's messages and sets off a new reading of the tool list when it changes. The
// reading runs on its own thread, so this callback does not wait for the server's reply.
void Server::OnNotification(uint64_t attempt, const std::string& method, const Json& params) {
  if (method == "notifications/message") {
    std::string level = params.is_object() ? StringField(params, "level") : "";
    Json data = params.is_object() && params.contains("data") ? params["data"] : params;
    Logf("mcp {}: [{}] {}", config_.name, level,
         Excerpt(data.is_string() ? data.get<std::string>() : data.dump(), 2000));
    return;
  }
  if (method != "notifications/tools/list_changed") return;
  std::unique_lock lock(mu_);
  if (attempt != attempt_ || shut_down_) return;
  // Connect may have read the list before the change, so it looks at this flag once the server is
  // ready.
  if (state_ == ServerState::kStarting) {
    refresh_when_ready_ = true;
    return;
  }
  if (state_ != ServerState::kReady) return;
  // One reading at a time: however many changes arrive during it, they lead to a single further
  // round.
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  refreshing_ = true;
  std::jthread previous = std::move(refresher_);
  refresher_ = std::jthread([this](std::stop_token stop) { RefreshTools(stop); });
  lock.unlock();
  if (previous.joinable()) previous.join();  // it has finished: refreshing_ was false
}

void Server::RefreshTools(std::stop_token stop) {
  while (true) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      // Cleared before the list is requested, so a change reported during the reading sets it
      // again and is not lost.
      refresh_again_ = false;
      if (state_ != ServerState::kReady || shut_down_) {
        refreshing_ = false;
        changed_.notify_all();
        return;
      }
      conn = conn_;
    }
    CancelCtx ctx = life_.WithTimeout(config_.startup_timeout);
    // Turns a stop request on this thread into a cancelled request, so that a join need not wait
    // for the timeout.
    std::stop_callback cancel(stop, [ctx] { ctx.Cancel(); });
    auto tools = ListTools(*conn, ctx);
    std::lock_guard lock(mu_);
    // After a failed reading the old list stays in use. The list is also discarded if conn_ was
    // replaced meanwhile, as the new connection has read its own.
    if (!tools) {
      Logf("mcp {}: reading the changed tool list: {}", config_.name, tools.error());
    } else if (conn == conn_) {
      tools_ = std::move(*tools);
      ++tools_version_;
      ++tool_list_reads_;
      Logf("mcp {}: the tool list changed: {} tool(s)", config_.name, tools_.size());
    }
    if (!refresh_again_ || shut_down_) {
      refreshing_ = false;
      changed_.notify_all();
      return;
    }
  }
}

// Handles a connection that ended by itself. Closings during a start are left to Connect, and
// those during a shutdown are expected. The tools stay listed, so that the next call can start the
// server again.
void Server::OnClosed(uint64_t attempt, const Error& why) {
  std::lock_guard lock(mu_);
  if (attempt != attempt_ || state_ != ServerState::kReady || shut_down_) return;
  SetState(ServerState::kStopped, why.Text());
  Logf("mcp {}: stopped: {}", config_.name, why);
  if (restarts_ < kMaxRestarts) {
    notices_.push_back(fmt::format("MCP server {} stopped: {}; it starts again on its next use",
                                   Quote(config_.name), why));
  } else {
    notices_.push_back(fmt::format("MCP server {} stopped: {}; after {} restarts it stays stopped",
                                   Quote(config_.name), why, kMaxRestarts));
  }
}

// Returns nothing even if ctx ended first, so the list may still be the old one afterwards.
void Server::AwaitToolRefresh(const CancelCtx& ctx) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, ctx.StopToken(), [&] { return !refreshing_ || shut_down_; });
}

// Goes up whenever tools_ is replaced or cleared, so a caller can spot a change without copying
// the list.
uint64_t Server::ToolsVersion() const {
  std::lock_guard lock(mu_);
  return tools_version_;
}

// Filled under one lock, so that state, reason and lists belong to the same moment.
ServerStatus Server::Status() const {
  std::lock_guard lock(mu_);
  return ServerStatus{config_.name, TransportLabel(config_), state_, reason_, config_.trust,
                      restarts_,    start_retries_,          tools_, prompts_};
}

// Empty for a failed or disabled server. While stopped or restarting it gives the last known list,
// since a call brings the server back.
std::vector<ToolInfo> Server::Tools() const {
  std::lock_guard lock(mu_);
  if (state_ == ServerState::kFailed || state_ == ServerState::kDisabled) return {};
  return tools_;
}

// Hands each notice out once: the queue is empty afterwards.
std::vector<std::string> Server::TakeNotices() {
  std::lock_guard lock(mu_);
  return std::exchange(notices_, {});
}

// Ends the threads first and the connection after them. Later calls return at once, so the
// destructor may follow an explicit shutdown.
void Server::Shutdown() {
  std::jthread starter, refresher;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    // Moved out under the lock but joined without it, because both threads need mu_ to finish.
    starter = std::move(starter_);
    refresher = std::move(refresher_);
  }
  // Cancels the contexts made from life_, so that a start or a refresh under way gives up early
  // instead of holding up the joins.
  life_.Cancel();
  if (starter.joinable()) starter.join();
  if (refresher.joinable()) refresher.join();
  {
    std::lock_guard lock(mu_);
    // Read only after the starter thread has ended, since that thread may still have stored a
    // connection.
    conn = std::move(conn_);
    if (state_ != ServerState::kDisabled) SetState(ServerState::kStopped, "shut down");
  }
  if (conn) conn->Close();
}

// Gives 0 unless the server is ready, so the id of a process that has ended is not handed out.
int Server::ProcessId() const {
  std::lock_guard lock(mu_);
  if (!conn_ || state_ != ServerState::kReady) return 0;
  return conn_->transport().ProcessId();
}

// Counts lists read successfully, at a start or after a change; failed readings are left out.
int Server::ToolListReads() const {
  std::lock_guard lock(mu_);
  return tool_list_reads_;
}

}  // namespace mivo::mcp
