// The tools of the MCP servers as agents offer them to the model: one ToolDef per server tool,
// named mcp__<server>__<tool>, with the server's description and its input schema passed through
// unchanged; calling it calls the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace mivo::mcp
