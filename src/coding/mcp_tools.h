// The MCP servers' tools in the coding workflow: which agents are offered which, the permission
// each runs under, the wait for servers still starting when a request begins, and the /mcp
// listing.
//
// An MCP tool asks like run_command, unless its server is trusted, or it declares that it only
// reads ("readOnlyHint"), or /allow-all is on. Its effect is read-only when it declares so, else
// runs-commands, which is what plan mode's choice of tools goes by.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/workflow.h"
#include "core/context.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::coding {

// The MCP tools offered now. Writes each one's permission entry into `ctx` as it goes, so a tool
// a server added after the request began asks like every other.
std::vector<ToolDef> McpToolDefs(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

// For Agent::RefreshTools: when the servers' tools changed since this was made (or since it last
// said so), waits for the changed lists to be read and returns `build()`, the agent's whole new
// set of tools; nothing otherwise. Empty when there are no servers.
std::function<std::optional<std::vector<ToolDef>>()> McpToolRefresh(
    const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
    std::function<std::vector<ToolDef>()> build);

// The permission entries of every MCP tool offered now, from the switches (AutoApprove).
void ApplyMcpPermissions(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

// At the start of a request: starts again the servers whose start failed (while retries are
// left), waits for the servers still starting (each within its start-up limit, and for the
// request's cancellation), then tells the user once what happened to servers
// since the last request (failed starts, stopped servers, bad entries of config.yaml).
void PrepareMcpServers(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                       OutputChannel& out);

// A server's prompt as a slash command, "/mcp__<server>__<prompt> args": the words fill the
// prompt's arguments in order ("name=value" names one; the last argument takes the rest of the
// line), and the prompt the server makes of them is run as the user's request. Nothing when the
// line names no prompt.
std::optional<std::expected<std::string, Error>> RunMcpPrompt(MivoAgentWorkflow& wf,
                                                              const std::shared_ptr<Context>& ctx,
                                                              const std::string& line,
                                                              OutputChannel& out);

// The prompt commands of the servers ("/mcp__<server>__<prompt>"), for completion.
std::vector<std::string> McpPromptCommands(const MivoAgentWorkflow& wf);

// The request with the resources it names as "@<server>:<uri>" attached after it, each in a
// <resource> block; a resource that cannot be read is left as written, and the user told.
std::string AttachMcpResources(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                               const std::string& input, OutputChannel& out);

// The reply of /mcp login NAME (`login`) and /mcp logout NAME: signs in to the server in the
// browser (and starts it again), or forgets its tokens.
std::expected<std::string, Error> McpSignIn(const MivoAgentWorkflow& wf,
                                            const std::shared_ptr<Context>& ctx,
                                            const std::string& name, bool login);

// The reply of /mcp: first starts every failed server again and waits for it, then lists every
// server with its state and its tools (Markdown).
std::string McpServersReport(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

}  // namespace mivo::coding
