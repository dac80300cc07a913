// The tools of the MCP servers as agents offer them to the model: one ToolDef per server tool,
// named mcp__<server>__<tool>, with the server's description and its input schema passed through
// unchanged; calling it calls the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/output.h"
#include "core/tool.h"
#include "mcp/manager.h"

namespace mivo::mcp {

struct McpTool {
  ToolDef def;
  bool read_only = false;  // the tool declares that it changes nothing
  bool trusted = false;    // its server is trusted: it runs without asking
};

// The tools of every server that is ready, starting again, or stopped but still restartable.
std::vector<McpTool> OfferedTools(const Manager& manager);

// "mcp__<server>__<tool>", with characters that model APIs refuse in a function name replaced by
// "_", and shortened (with a hash of the whole name) to 64 characters.
std::string ToolName(std::string_view server, std::string_view tool);

// The call line of a call of the server's tool: "MCP", "<server>: <tool> <arguments as JSON>".
OutputEvent CallLine(std::string_view server, std::string_view tool, const nlohmann::json& args);

// For a transcript shown again before the servers run: definitions that only announce (no body),
// one for each tool named in the calls of `history` whose name ToolName made of one of `servers`
// (the configured names); the tool is what follows the server's part of the name.
std::vector<ToolDef> StoredCallAnnouncers(const std::vector<std::string>& servers,
                                          const std::vector<Message>& history);

}  // namespace mivo::mcp
