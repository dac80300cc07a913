// The settings one configuration file gives. The project's config.yaml and the user's
// ~/.config/mivo/config.yaml share one format; the keys that only the user's file may hold
// (model servers, models, the agent's budget) are ignored in the project's, as is any key this
// program does not know. In the user's file an unknown key or a wrong type is a problem, reported
// with the file, the key and the line, and the rest of the file still applies.
// Thread-safe: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/load.h"
#include "settings/settings.h"

namespace mivo::settings {

// A value and the line (from 1) it was written on.
template <typename T>
struct Located {
  T value;
  int line = 0;
};

struct FileModelOptions {
  std::optional<Located<int64_t>> num_ctx;
  std::optional<Located<bool>> reasoning;
};

struct FileLayer {
  std::map<std::string, Located<Check>> checks;
  std::map<std::string, Located<ModelServer>>
      servers;  // the line of "api_key_env", else of the entry
  std::optional<Located<std::string>> default_server;
  std::optional<Located<std::string>> default_model;
  std::map<std::string, FileModelOptions> models;
  std::optional<Located<int64_t>> max_context_tokens;
  std::vector<Located<std::string>> allow_commands;  // permissions.commands.allow
  std::vector<Located<std::string>> deny_commands;   // permissions.commands.deny
  std::optional<Located<std::string>> sandbox_mode;
  std::optional<Located<bool>> sandbox_network;
  std::optional<Located<int64_t>> checkpoint_max_age_days;
  std::optional<Located<int64_t>> checkpoint_max_size_mb;
  std::optional<Located<int64_t>> stream_idle_timeout;
  std::optional<Located<bool>> mouse;  // screen.mouse
};

enum class FileKind { kProject, kUser };

// Reads the text of the file at `path`. Problems are appended to `problems`.
FileLayer ReadFileLayer(std::string_view text, const std::string& path, FileKind kind,
                        std::vector<Problem>& problems);

}  // namespace mivo::settings
