// Builds the Settings value of a run. The environment and the command line are given, never read
// here, so a test passes its own; the two configuration files are read from the local disk.
// Thread-safe: shares nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "settings/project_entries.h"
#include "settings/settings.h"

namespace mivo::settings {

using Environment = std::map<std::string, std::string>;

// The settings the command line gives.
struct Flags {
  std::optional<std::string> allow_tools;
  std::optional<std::string> sandbox;
};

struct LoadInput {
  Flags flags;
  Environment env;
  std::string start_dir;  // absolute
  // Asked, when the project's config.yaml holds entries that run a program or connect somewhere
  // (MCP servers, the checks' commands), whether they may be used; given the run's paths. None:
  // they are not.
  std::function<bool(const Paths&, const ProjectEntries&)> trust_project;
};

// Something the loader could not use, and what it did instead. `file` and `line` are empty and 0
// for a variable.
struct Problem {
  std::string file;
  int line = 0;
  std::string key;
  std::string message;

  // "file:line: key: message", or "key: message".
  std::string Text() const;
};

struct Loaded {
  Settings settings;
  // The user file's and the variables' problems; the rest of the file still applies.
  std::vector<Problem> problems;
  // The project file could not be read or parsed: its checks are off.
  Error project_file_error;
  // The project's entries that run or connect, when they were not trusted and so left out of
  // `settings`; empty otherwise.
  ProjectEntries untrusted_project;
};

Loaded Load(const LoadInput& input);

// The process environment as a map (for the program entry).
Environment ProcessEnvironment(char** environ_list);

}  // namespace mivo::settings
