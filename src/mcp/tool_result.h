// The text the model sees for the result of an MCP tool call: the text content joined by line
// breaks, every other kind of content (image, audio, resource, link) summarised on one line, and
// the structured content when there is nothing else.
#pragma once

#include <string>

#include "mcp/jsonrpc.h"

namespace mivo::mcp {

struct ToolResultText {
  std::string text;
  bool is_error = false;  // the server marked the result as a failure ("isError")
};

ToolResultText FormatToolResult(const Json& result);

}  // namespace mivo::mcp
