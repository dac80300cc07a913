/*
 * Builds the command lines that start the Node.js test servers, each of which first goes through
 * one shared installation step per process.
 */
#include "support/mcp_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace mivo::testing {

std::string McpServersDir() {
  static std::once_flag once;
  static bool installed = false;
  // A failed install is remembered as well: the script is not run again, and each later call in
  // this process fails its own test.
  std::call_once(once, [] {
    std::string command = std::string("bash '") + MIVO_TEST_SOURCE_DIR +
                          "/support/install_mcp_servers.sh' '" + MIVO_MCP_SERVERS_DIR + "'";
    installed = std::system(command.c_str()) == 0;
  });
  if (!installed) {
    // ADD_FAILURE does not stop the test, so callers still get a command, with a script path that
    // begins at "/" because the directory is empty.
    ADD_FAILURE() << "installing the MCP test servers with npm into " << MIVO_MCP_SERVERS_DIR
                  << " failed (see the output above)";
    return "";
  }
  return MIVO_MCP_SERVERS_DIR;
}

std::vector<std::string> EverythingServerCommand() {
  return {"node",
          McpServersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
          "stdio"};
}

std::vector<std::string> FilesystemServerCommand(const std::string& root) {
  return {"node",
          McpServersDir() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js",
          root};
}

std::vector<std::string> SdkTestServerCommand() {
  return {"node", McpServersDir() + "/sdk_test_server.mjs"};
}

std::vector<std::string> ElicitingServerCommand() {
  return {"node", McpServersDir() + "/eliciting_server.mjs"};
}

}  // namespace mivo::testing
