// The project configuration "config.yaml": which configured checks (linter, tests) are offered
// and the commands they run. Loaded once per process from the start directory, always locally.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivo::config {

struct ToolCommand {
  std::string Name;
  std::string Command;  // split on white space; the first word is the program
};

struct ToolConfig {
  bool Enabled = false;
  std::vector<ToolCommand> Commands;
};

struct GlobalConfig {
  std::map<std::string, ToolConfig> Tools;  // keys in use: "linter", "tests"
};

// Reads and parses a configuration file ("" means "config.yaml"). A missing file is an empty
// configuration.
std::expected<GlobalConfig, Error> LoadConfig(const std::string& config_path);

// Loads "config.yaml" once per process; every call returns the error of that one load.
Error EnsureConfig();
// The configuration of the successful load (empty after a failed one).
const GlobalConfig& Global();
bool IsToolEnabled(const std::string& tool_name);
std::vector<ToolCommand> GetToolCommands(const std::string& tool_name);

}  // namespace mivo::config
