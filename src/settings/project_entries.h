// The entries of a project's config.yaml that run a program or connect somewhere: its MCP
// servers (command, args, env, cwd, url, headers and the rest of each entry), the commands of
// its checks (tools.<name>.commands), the commands it allows to run unasked
// (permissions.commands.allow) and its sandbox settings. A repository someone else wrote may hold
// any of them, so they are used only in a project the user has trusted (see trust_store.h). Read
// from the file's text as written: a ${NAME} reference is kept as it stands, never expanded here.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo::settings {

struct ProjectEntries {
  // One line per program started and per URL connected to, with control characters escaped, for
  // the question to the user ("mcp_servers.docs: runs npx -y server", "tools.tests: runs make").
  std::vector<std::string> shown;
  // The entries' canonical text: what trust is given to. Empty when the file holds none.
  std::string canonical;

  bool empty() const { return canonical.empty(); }
};

// The entries of the text of a project's config.yaml; none when it holds none or is not YAML.
ProjectEntries ReadProjectEntries(std::string_view text);

}  // namespace mivo::settings
