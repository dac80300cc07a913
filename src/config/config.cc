/*
 * Reads tool settings from a YAML file and answers lookups on them. LoadConfig reads the text and
 * has Parse turn it into a GlobalConfig. EnsureConfig runs that once for the process and keeps
 * either the result or the error. The lookup functions call it first, so the first caller pays for
 * the load and later edits of the file are not seen.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <mutex>

#include "core/fs.h"
#include "core/local_os.h"

namespace mivo::config {

namespace {

std::once_flag g_config_once;
GlobalConfig g_global;  // written once under g_config_once, read-only afterwards
Error g_config_err;     // likewise

// yaml-cpp reports problems by throwing; turn them into an error at this boundary.
std::expected<GlobalConfig, Error> Parse(const std::string& text) {
  GlobalConfig cfg;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file loads as a null node and counts as an empty configuration, as does a missing
    // or null "tools" key below.
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "top level is not a mapping");
    YAML::Node tools = root["tools"];
    if (!tools || tools.IsNull()) return cfg;
    if (!tools.IsMap()) throw YAML::Exception(tools.Mark(), "\"tools\" is not a mapping");
    for (const auto& entry : tools) {
      ToolConfig tool;
      const YAML::Node& body = entry.second;
      // A tool with a null body, as in "linter:" with nothing after it, keeps the defaults:
      // listed, but disabled and without commands.
      if (body && body.IsMap()) {
        if (YAML::Node enabled = body["enabled"]; enabled && !enabled.IsNull()) {
          tool.Enabled = enabled.as<bool>();
        }
        if (YAML::Node commands = body["commands"]; commands && !commands.IsNull()) {
          if (!commands.IsSequence()) {
            throw YAML::Exception(commands.Mark(), "\"commands\" is not a list");
          }
          for (const auto& c : commands) {
            ToolCommand cmd;
            // Both keys are optional, and a missing one leaves its string empty; a value that does
            // not convert throws and fails the whole file.
            if (c["name"]) cmd.Name = c["name"].as<std::string>();
            if (c["command"]) cmd.Command = c["command"].as<std::string>();
            tool.Commands.push_back(std::move(cmd));
          }
        }
      } else if (body && !body.IsNull()) {
        throw YAML::Exception(body.Mark(), "tool settings are not a mapping");
      }
      cfg.Tools[entry.first.as<std::string>()] = std::move(tool);
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
  return cfg;
}

}  // namespace

std::expected<GlobalConfig, Error> LoadConfig(const std::string& config_path) {
  std::string path = config_path.empty() ? "config.yaml" : config_path;
  LocalOS local;
  auto text = local.ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return GlobalConfig{};
    return std::unexpected(Errorf("failed to read config file: {}", text.error()));
  }
  auto cfg = Parse(*text);
  if (!cfg) return std::unexpected(Errorf("failed to parse config file: {}", cfg.error()));
  return cfg;
}

Error EnsureConfig() {
  std::call_once(g_config_once, [] {
    auto cfg = LoadConfig("");
    if (cfg) {
      g_global = std::move(*cfg);
    } else {
      g_config_err = cfg.error();
    }
  });
  return g_config_err;
}

const GlobalConfig& Global() {
  EnsureConfig();
  return g_global;
}

bool IsToolEnabled(const std::string& tool_name) {
  if (EnsureConfig()) return false;
  auto it = g_global.Tools.find(tool_name);
  return it != g_global.Tools.end() && it->second.Enabled;
}

std::vector<ToolCommand> GetToolCommands(const std::string& tool_name) {
  if (EnsureConfig()) return {};
  auto it = g_global.Tools.find(tool_name);
  if (it == g_global.Tools.end()) return {};
  // Enabled is not consulted: a disabled tool still returns its commands, so callers must ask
  // IsToolEnabled separately.
  return it->second.Commands;
}

}  // namespace mivo::config
