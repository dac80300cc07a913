// What MCP servers offer beside tools: prompts (named message templates with arguments, offered
// to the user as slash commands) and resources (contents named by a URI, attached to a request),
// and the paged lists both come in. Pure functions over the server's replies, and one that reads
// a paged list over a connection.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/connection.h"

namespace mivo::mcp {

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct PromptInfo {
  std::string name;
  std::string description;
  std::vector<PromptArgument> arguments;
};

// Every item of a paged list ("tools/list" with key "tools", "prompts/list" with "prompts"),
// following nextCursor; `what` names the list in errors ("tool list").
[[nodiscard]] std::expected<std::vector<Json>, Error> ListPaged(Connection& conn,
                                                                const CancelCtx& ctx,
                                                                const std::string& method,
                                                                const char* key,
                                                                const std::string& what);

// The prompts of a "prompts/list"; items without a name are left out.
std::vector<PromptInfo> ReadPrompts(const std::vector<Json>& items);

// The text of a "prompts/get" result: its messages' text, one after another; an embedded
// resource's text too, other content as one line each.
std::string PromptText(const Json& result);

// The text of a "resources/read" result: each content's text, a binary one as one line.
std::string ResourceText(const Json& result);

}  // namespace mivo::mcp
