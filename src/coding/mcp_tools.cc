#include "coding/mcp_tools.h"

#include <fmt/format.h>

#include "core/local_os.h"
#include "core/text_format.h"
#include "mcp/manager.h"
#include "mcp/tool_defs.h"

namespace mivo::coding {

namespace {

// How long the user has for a sign-in in the browser.
constexpr std::chrono::minutes kSignInLimit{5};

Permission McpPermission(const MivoAgentWorkflow& wf, const mcp::McpTool& tool) {
  bool allow_all = wf.AllowEdits() && wf.AllowShell();
  return tool.trusted || tool.read_only || allow_all ? Permission::kAllow : Permission::kAsk;
}

std::string ServerLine(const mcp::ServerStatus& s) {
  std::string line = fmt::format("- **{}**: {}", s.name, mcp::StateName(s.state));
  if (!s.reason.empty()) line += ": " + s.reason;
  if (s.state == mcp::ServerState::kStopped && s.restarts < mcp::Server::kMaxRestarts &&
      s.reason != "shut down") {
    line += fmt::format(" (it starts again on its next use; restarts so far: {} of {})", s.restarts,
                        mcp::Server::kMaxRestarts);
  }
  if (s.trust) line += ", trusted";
  line += fmt::format("  \n  {}", s.transport);
  if (!s.tools.empty()) {
    std::vector<std::string> names;
    for (const mcp::ToolInfo& t : s.tools) {
      names.push_back("`" + t.name + "`" + (t.read_only ? " (read-only)" : ""));
    }
    line += fmt::format("  \n  {} tool{}: {}", names.size(), names.size() == 1 ? "" : "s",
                        fmt::join(names, ", "));
  }
  return line;
}

}  // namespace

std::vector<ToolDef> McpToolDefs(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  std::vector<ToolDef> defs;
  if (!wf.Mcp()) return defs;
  for (mcp::McpTool& tool : mcp::OfferedTools(*wf.Mcp())) {
    ctx->SetPermission(tool.def.Function.Name, McpPermission(wf, tool));
    defs.push_back(std::move(tool.def));
  }
  return defs;
}

std::function<std::optional<std::vector<ToolDef>>()> McpToolRefresh(
    const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
    std::function<std::vector<ToolDef>()> build) {
  auto manager = wf.Mcp();
  if (!manager) return {};
  return [manager, ctx, build = std::move(build),
          seen = manager->ToolsVersion()]() mutable -> std::optional<std::vector<ToolDef>> {
    manager->AwaitToolRefresh(ctx->GetContext());
    uint64_t now = manager->ToolsVersion();
    if (now == seen) return std::nullopt;
    seen = now;
    return build();
  };
}

void ApplyMcpPermissions(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  McpToolDefs(wf, ctx);
}

void PrepareMcpServers(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                       OutputChannel& out) {
  auto manager = wf.Mcp();
  if (!manager) return;
  manager->RetryFailed(false);
  std::vector<std::string> starting;
  for (const mcp::ServerStatus& s : manager->Status()) {
    if (s.state == mcp::ServerState::kStarting) starting.push_back(s.name);
  }
  if (!starting.empty()) {
    out.Send(
        {.Kind = KindDebug,
         .Text = fmt::format("Waiting for MCP servers to start: {}", fmt::join(starting, ", "))});
    manager->WaitWhileStarting(ctx->GetContext());
  }
  for (const std::string& notice : manager->TakeNotices()) {
    out.Send({.Kind = KindError, .Text = notice + "\n"});
  }
}

std::expected<std::string, Error> McpSignIn(const MivoAgentWorkflow& wf,
                                            const std::shared_ptr<Context>& ctx,
                                            const std::string& name, bool login) {
  std::string usage = login ? "Usage: /mcp login NAME\n" : "Usage: /mcp logout NAME\n";
  if (name.empty() || name.find(' ') != std::string::npos) return usage;
  std::shared_ptr<mcp::Server> server = wf.Mcp() ? wf.Mcp()->Find(name) : nullptr;
  if (!server) return std::unexpected(Errorf("no MCP server is named {}", Quote(name)));
  if (!login) {
    if (Error err = server->Logout()) return std::unexpected(Errorf("{}: {}", name, err));
    return fmt::format("Signed out of MCP server {}.\n", name);
  }
  CancelCtx limit = ctx->GetContext().WithTimeout(kSignInLimit);
  if (Error err = server->Login(limit)) {
    return std::unexpected(Errorf("signing in to MCP server {}: {}", name, err));
  }
  return fmt::format("Signed in to MCP server {}.\n", name);
}

std::string McpServersReport(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  auto manager = wf.Mcp();
  if (!manager || manager->empty()) {
    return "No MCP servers are configured. Add them to config.yaml under `mcp_servers` (see the "
           "README).\n";
  }
  if (manager->RetryFailed(true) > 0 && ctx) manager->WaitWhileStarting(ctx->GetContext());
  std::vector<std::string> lines = {"**MCP servers**", ""};
  for (const mcp::ServerStatus& s : manager->Status()) lines.push_back(ServerLine(s));
  if (ctx && dynamic_cast<LocalOS*>(ctx->FS().get()) == nullptr) {
    lines.push_back("");
    lines.push_back(
        "The filesystem is remote (SSH), but stdio servers still run on this machine: their tools "
        "see this machine's files, not the remote ones.");
  }
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

}  // namespace mivo::coding
