// The reference MCP servers from npm that tests run with Node.js: installed into the build
// directory by the first test that asks for them (later ones find them there).
#pragma once

#include <string>
#include <vector>

namespace mivo::testing {

// The directory holding node_modules and the test servers' scripts. Fails the calling test when
// the servers cannot be installed.
std::string McpServersDir();

// The command lines of the servers: {program, args...}.
std::vector<std::string> EverythingServerCommand();  // stdio
std::vector<std::string> FilesystemServerCommand(const std::string& root);
std::vector<std::string> SdkTestServerCommand();    // paged, changing tool list
std::vector<std::string> ElicitingServerCommand();  // a tool that asks the user a form question

}  // namespace mivo::testing
