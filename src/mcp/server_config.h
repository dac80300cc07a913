// The "mcp_servers" section of the project's config.yaml: one entry per MCP server, keyed by the
// name under which its tools are offered (mcp__<name>__<tool>).
//
//   mcp_servers:
//     files:                       # a server started as a child process, spoken to over stdio
//       command: npx
//       args: ["-y", "@modelcontextprotocol/server-filesystem", "/srv/docs"]
//       env: {LOG_LEVEL: warn}
//       cwd: tools
//     tracker:                     # a server reached over streamable HTTP
//       url: https://tracker.example/mcp
//       headers: {Authorization: "Bearer ${TRACKER_TOKEN}"}
//       trust: true
//       oauth: {client_id: mivo-cli}   # a client registered beforehand (else one registers)
//       disabled_tools: [delete_issue]   # tools never offered (enabled_tools: only these)
//
// Every string value may name environment variables as ${NAME} or ${NAME:-fallback}.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mcp/expand_env.h"
#include "mcp/oauth.h"
#include "settings/settings.h"

namespace mivo::mcp {

inline constexpr std::chrono::milliseconds kDefaultStartupTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultToolTimeout{120'000};

struct ServerConfig {
  std::string name;
  // stdio: the program (looked up on PATH), its arguments, its own variables (the only ones it
  // gets beside a few harmless ones of this program's, see ServerEnvironment), and the directory
  // it starts in (relative to the start directory; empty: that).
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  // Streamable HTTP: the endpoint and header fields sent with every request.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  bool enabled = true;
  // The server's tools run without asking.
  bool trust = false;
  // How long starting may take (connect, initialize, first tool list), and one tool call.
  std::chrono::milliseconds startup_timeout = kDefaultStartupTimeout;
  std::chrono::milliseconds tool_timeout = kDefaultToolTimeout;
  // Which of the server's tools are offered: only those named in `enabled_tools` when it is
  // given, and never those in `disabled_tools`.
  std::optional<std::vector<std::string>> enabled_tools;
  std::vector<std::string> disabled_tools;
  // The server's questions to the user are answered with their defaults, without asking.
  bool accept_defaults = false;
  // Signing in to an HTTP server that asks for it: the client configured for it (the "oauth"
  // mapping: client_id, client_secret, client_metadata_url), where its tokens are kept and the
  // browser, from the settings.
  OAuthSettings oauth;

  bool OffersTool(std::string_view tool) const;

  bool IsHttp() const { return !url.empty(); }
};

// An entry that could not be read: its name ("mcp_servers" when the whole section is bad) and an
// error naming the server and the field.
struct ServerConfigError {
  std::string name;
  Error err;
  std::string file = "config.yaml";  // the file as shown to the user
};

struct ServerConfigs {
  std::vector<ServerConfig> servers;  // in file order
  std::vector<ServerConfigError> errors;
};

// Reads the section from the text of a config file. A bad entry is left out and reported in
// `errors`; the other entries are still read. Only text that is not YAML at all fails as a whole.
[[nodiscard]] std::expected<ServerConfigs, Error> ParseServerConfigs(std::string_view yaml,
                                                                     const EnvLookup& lookup);

// The servers of the configuration files the settings were read from: the user's own first, then
// the project's, leaving out a project entry whose name the user's file already gave. ${NAME}
// references read the settings' environment.
ServerConfigs ServerConfigsFromSettings(const settings::Settings& s);

}  // namespace mivo::mcp
