/*
 * Connects the configured MCP servers to the coding workflow: their tools become tool definitions
 * with a permission in the request's context, their prompts become slash commands, and their
 * resources become text attached to a request. All of it goes through the manager held by the
 * workflow, and without one these functions do nothing or say that no server exists.
 * PrepareMcpServers belongs at the start of a request, before the tools are collected, so that
 * servers still starting can contribute theirs. McpToolRefresh then picks up changes while the
 * request runs.
 */
#include "coding/mcp_tools.h"

#include <fmt/format.h>

#include "core/local_os.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "mcp/manager.h"
#include "mcp/tool_defs.h"

namespace mivo::coding {

namespace {

// How long the user has for a sign-in in the browser.
constexpr std::chrono::minutes kSignInLimit{5};

// One reason is enough to allow a tool, but the switches count only together: with edits allowed
// and shell commands not, a tool that is neither trusted nor read-only still asks.
Permission McpPermission(const MivoAgentWorkflow& wf, const mcp::McpTool& tool) {
  bool allow_all = wf.AllowEdits() && wf.AllowShell();
  return tool.trusted || tool.read_only || allow_all ? Permission::kAllow : Permission::kAsk;
}

// Builds one Markdown list item. The two spaces before each newline force a line break, and the
// two after it keep the continuation inside the item.
std::string ServerLine(const mcp::ServerStatus& s) {
  std::string line = fmt::format("- **{}**: {}", s.name, mcp::StateName(s.state));
  if (!s.reason.empty()) line += ": " + s.reason;
  // The promise of a restart is made only while restarts are left and the server was not shut down
  // on purpose. The latter is recognised by the exact reason text, so rewording that reason where
  // it is set would make the hint appear wrongly.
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
  if (!s.prompts.empty()) {
    std::vector<std::string> commands;
    for (const mcp::PromptInfo& p : s.prompts) {
      commands.push_back("`/" + mcp::ToolName(s.name, p.name) + "`");
    }
    line += fmt::format("  \n  prompts: {}", fmt::join(commands, ", "));
  }
  return line;
}

}  // namespace

std::vector<ToolDef> McpToolDefs(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  std::vector<ToolDef> defs;
  if (!wf.Mcp()) return defs;
  for (mcp::McpTool& tool : mcp::OfferedTools(*wf.Mcp())) {
    // The name is read here before the definition is moved out on the next line. The permission
    // reflects the switches at this moment; after a switch changes, ApplyMcpPermissions has to
    // write the entries again.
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
  // The version is remembered from the moment this function is made, so the agent's first set of
  // tools should be built at about the same time. The lambda is mutable because it updates that
  // number: with 3 remembered, a version of 3 returns nothing, while 5 is stored and triggers one
  // build.
  return [manager, ctx, build = std::move(build),
          seen = manager->ToolsVersion()]() mutable -> std::optional<std::vector<ToolDef>> {
    // Waiting comes before the version is read; the other way round, a list still being fetched
    // would go unnoticed until the next call.
    manager->AwaitToolRefresh(ctx->GetContext());
    uint64_t now = manager->ToolsVersion();
    if (now == seen) return std::nullopt;
    // Stored before building, so a change that arrives during build() shows up as a newer version
    // next time.
    seen = now;
    return build();
  };
}

void ApplyMcpPermissions(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  // Called for its side effect on the context; the definitions are discarded.
  McpToolDefs(wf, ctx);
}

void PrepareMcpServers(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                       OutputChannel& out) {
  auto manager = wf.Mcp();
  if (!manager) return;
  // Retrying first lets the restarted servers show up as starting in the status below, so they are
  // waited for too.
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
  // Taken after the wait, so that a start that failed during it is reported in this request.
  for (const std::string& notice : manager->TakeNotices()) {
    out.Send({.Kind = KindError, .Text = notice + "\n"});
  }
}

// The result has three levels: nullopt when the line is no known prompt, a string when it was
// handled, and an error when fetching or running the prompt failed.
std::optional<std::expected<std::string, Error>> RunMcpPrompt(MivoAgentWorkflow& wf,
                                                              const std::shared_ptr<Context>& ctx,
                                                              const std::string& line,
                                                              OutputChannel& out) {
  auto manager = wf.Mcp();
  if (!manager || !line.starts_with("/mcp__")) return std::nullopt;
  std::string_view rest = line;
  size_t blank = rest.find_first_of(" \t");
  // Drops the slash and stops at the first blank: in "/mcp__docs__ask a b" the blank is at 15, so
  // 14 characters from position 1 give "mcp__docs__ask".
  std::string command(rest.substr(1, blank == std::string_view::npos ? rest.size() : blank - 1));
  rest = blank == std::string_view::npos ? "" : TrimSpace(rest.substr(blank));
  for (const auto& server : manager->servers()) {
    for (const mcp::PromptInfo& prompt : server->Prompts()) {
      if (mcp::ToolName(server->config().name, prompt.name) != command) continue;
      std::vector<std::pair<std::string, std::string>> args;
      size_t next = 0;  // the next argument a word without a name fills
      while (!rest.empty() && next <= prompt.arguments.size()) {
        size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        size_t eq = word.find('=');
        // A word counts as named only if the part before '=' is one of the prompt's arguments.
        // Otherwise the whole word, '=' included, is taken by position.
        auto named =
            eq == std::string_view::npos
                ? prompt.arguments.end()
                : std::find_if(prompt.arguments.begin(), prompt.arguments.end(),
                               [&](const auto& a) { return a.name == word.substr(0, eq); });
        if (named != prompt.arguments.end()) {
          args.emplace_back(named->name, std::string(word.substr(eq + 1)));
        } else if (next < prompt.arguments.size()) {
          // The last argument takes the unsplit remainder: with arguments x and y, "a b c" gives x
          // "a" and y "b c".
          bool last = next + 1 == prompt.arguments.size();
          args.emplace_back(prompt.arguments[next++].name, std::string(last ? rest : word));
          if (last) break;
        } else {
          // Reached only when the prompt has no arguments, because filling the last one already
          // leaves the loop. The extra words are ignored.
          break;
        }
        rest = end == std::string_view::npos ? "" : TrimSpace(rest.substr(end));
      }
      for (const mcp::PromptArgument& a : prompt.arguments) {
        bool given =
            std::any_of(args.begin(), args.end(), [&](auto& g) { return g.first == a.name; });
        // A missing required argument yields a usage line as an ordinary reply, with optional
        // names in brackets. An empty value, as in "topic=", counts as given.
        if (a.required && !given) {
          std::vector<std::string> names;
          for (const auto& x : prompt.arguments)
            names.push_back(x.required ? x.name : "[" + x.name + "]");
          return fmt::format("Usage: /{} {}\n", command, fmt::join(names, " "));
        }
      }
      auto text = server->GetPrompt(ctx->GetContext(), prompt.name, args);
      if (!text) {
        return std::unexpected(Errorf("mcp server {}: prompt {}: {}", server->config().name,
                                      prompt.name, text.error()));
      }
      out.Send({.Kind = KindUserInput, .Text = *text});
      RunOutcome outcome = wf.Run(ctx, *text, out);
      if (outcome.err) return std::unexpected(outcome.err);
      // An empty string rather than nullopt, so the line counts as handled.
      return std::string();
    }
  }
  return std::nullopt;
}

std::vector<std::string> McpPromptCommands(const MivoAgentWorkflow& wf) {
  std::vector<std::string> out;
  if (!wf.Mcp()) return out;
  for (const auto& server : wf.Mcp()->servers()) {
    for (const mcp::PromptInfo& p : server->Prompts()) {
      // Built with the same ToolName call that RunMcpPrompt compares against, so a completed
      // command is one it recognises.
      out.push_back("/" + mcp::ToolName(server->config().name, p.name));
    }
  }
  return out;
}

std::string AttachMcpResources(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                               const std::string& input, OutputChannel& out) {
  auto manager = wf.Mcp();
  if (!manager || input.find('@') == std::string::npos) return input;
  std::string attached;
  for (std::string_view word : Fields(input)) {
    if (!word.starts_with("@")) continue;
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon + 1 == word.size()) continue;
    std::shared_ptr<mcp::Server> server = manager->Find(word.substr(1, colon - 1));
    // An unknown server name is passed over silently, since a word such as "@a:b" may be ordinary
    // text.
    if (!server) continue;
    std::string uri(word.substr(colon + 1));
    auto text = server->ReadResource(ctx->GetContext(), uri);
    if (!text) {
      out.Send({.Kind = KindError, .Text = fmt::format("{}: {}\n", word, text.error())});
      continue;
    }
    attached += fmt::format("\n\n<resource server=\"{}\" uri=\"{}\">\n{}\n</resource>",
                            server->config().name, uri, *text);
  }
  // The references stay in the request as typed; the blocks only follow it, in the order of the
  // words.
  return input + attached;
}

std::expected<std::string, Error> McpSignIn(const MivoAgentWorkflow& wf,
                                            const std::shared_ptr<Context>& ctx,
                                            const std::string& name, bool login) {
  std::string usage = login ? "Usage: /mcp login NAME\n" : "Usage: /mcp logout NAME\n";
  // A malformed name gets the usage line as a normal reply, while an unknown server below is an
  // error.
  if (name.empty() || name.find(' ') != std::string::npos) return usage;
  std::shared_ptr<mcp::Server> server = wf.Mcp() ? wf.Mcp()->Find(name) : nullptr;
  if (!server) return std::unexpected(Errorf("no MCP server is named {}", Quote(name)));
  if (!login) {
    if (Error err = server->Logout()) return std::unexpected(Errorf("{}: {}", name, err));
    return fmt::format("Signed out of MCP server {}.\n", name);
  }
  // The limit is derived from the request's context and covers the sign-in only; Logout runs
  // without it.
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
  // RetryFailed stands on the left so that it runs even when `ctx` is null. In that case nothing
  // is waited for, and the report may show servers that are still starting.
  if (manager->RetryFailed(true) > 0 && ctx) manager->WaitWhileStarting(ctx->GetContext());
  std::vector<std::string> lines = {"**MCP servers**", ""};
  for (const mcp::ServerStatus& s : manager->Status()) lines.push_back(ServerLine(s));
  // The cast yields null for a filesystem other than LocalOS, which is taken to mean a remote one.
  if (ctx && dynamic_cast<LocalOS*>(ctx->FS().get()) == nullptr) {
    lines.push_back("");
    lines.push_back(
        "The filesystem is remote (SSH), but stdio servers still run on this machine: their tools "
        "see this machine's files, not the remote ones.");
  }
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

}  // namespace mivo::coding
