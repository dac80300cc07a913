/*
 * Starts a child process through posix_spawnp. The descriptors, directory, signal state and
 * session are described first in a file action list and an attribute object, which the child
 * applies before it runs the program. Argument and environment arrays then point into strings that
 * stay alive until the call returns. A failure comes back as an error that names the program or
 * the directory.
 */
#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/local_os.h"

extern char** environ;

namespace mivo {

namespace {

// "NAME=value" strings of this process's environment with `overrides` applied.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An overridden name is left out here and added below, so it does not appear twice: with
    // PATH=/bin inherited and PATH=/opt given, only PATH=/opt remains.
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

std::expected<pid_t, Error> SpawnInNewSession(const std::string& name,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] < 0) {
      posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    }
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored signals and the signal mask survive an exec, so both are reset; the flags below are
  // what put these sets into effect.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_storage = ChildEnvironment(options.env);
    // These pointers go into env_storage, which must not change or go away before the spawn call.
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // The result is the error number itself, not errno. The PATH searched is this process's, even
  // when options.env sets another.
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return pid;
  if (rc == ENOENT && name.find('/') == std::string::npos) {
    return std::unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", name));
  }
  // A name with a slash gets here; ENOENT may then come from the directory change or from the
  // program.
  if (rc == ENOENT && !options.dir.empty()) {
    // The directory or the program is missing; say which, since the error cannot.
    if (::access(options.dir.c_str(), F_OK) != 0) {
      return std::unexpected(PathError("chdir", options.dir, ENOENT));
    }
  }
  return std::unexpected(PathError("fork/exec", name, rc));
}

}  // namespace mivo
