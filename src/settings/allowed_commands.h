// The command prefixes the user chose to "always allow" in a project, from the question before a
// command runs: "<state dir>/mivo/allowed-commands.json", mode 0600, mapping each project's real
// path to its prefixes (see project_store.h for how the file is kept). Thread-safe: no state of its
// own; two programs adding at the same moment may lose one of the two prefixes (it is then asked
// for again), nothing else.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "settings/settings.h"

namespace mivo::settings {

// "<state dir>/mivo/allowed-commands.json"
std::string AllowedCommandsPath(const Paths& paths);

// The prefixes kept for `project`; none when the store does not exist.
[[nodiscard]] std::expected<std::vector<std::string>, Error> AllowedCommands(
    const std::string& store, const std::string& project);

// Adds `prefix` to those of `project` (once); the other projects' stay.
Error AllowCommand(const std::string& store, const std::string& project, const std::string& prefix);

}  // namespace mivo::settings
