// `mivo mcp add|list|remove`: the MCP servers of the user's configuration file, edited from the
// shell. The file is edited as text, so that its comments and the rest of it stay as they were:
// a new entry goes at the end of the "mcp_servers" section (which is made when there is none), a
// removed one takes its lines with it. The result is read back before it replaces the file (by a
// rename, keeping its mode; a new file is the user's alone). Thread-compatible.
//
//   mivo mcp add NAME [--env NAME=VALUE]... [--trust] [--] COMMAND [ARG...]
//   mivo mcp add NAME URL [--header "Name: value"]... [--trust]
//   mivo mcp list
//   mivo mcp remove NAME
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mcp/jsonrpc.h"

namespace mivo::mcp {

struct McpCommandResult {
  int status = 0;   // 0, 1 for a failure, 2 for a usage error
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args`: the words after "mcp"; `user_file`: the user's configuration file.
McpCommandResult RunMcpCommand(const std::vector<std::string>& args, const std::string& user_file);

// The text with the entry added as the last of the "mcp_servers" section; `fields` in order,
// each value written as JSON (which YAML reads as it is).
[[nodiscard]] std::expected<std::string, Error> AddServerEntry(
    std::string_view text, const std::string& name,
    const std::vector<std::pair<std::string, Json>>& fields);
// The text without the entry; an error when there is none of that name.
[[nodiscard]] std::expected<std::string, Error> RemoveServerEntry(std::string_view text,
                                                                  const std::string& name);

}  // namespace mivo::mcp
