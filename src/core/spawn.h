// Starting a program as a child that leads a new session (so it has its own process group, which
// can be ended as a whole, and can never read from or draw on the user's terminal), with default
// signal handling and no blocked signals. No shell is involved.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mivo {

struct SpawnOptions {
  // The descriptors that become the child's standard input, output and error; -1 is /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Variables set in the child on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The directory the child starts in; empty: this process's.
  std::string dir;
};

// The child's pid, which is also its process group id. `name` is looked up on PATH unless it
// holds a "/".
[[nodiscard]] std::expected<pid_t, Error> SpawnInNewSession(const std::string& name,
                                                            const std::vector<std::string>& args,
                                                            const SpawnOptions& options);

}  // namespace mivo
