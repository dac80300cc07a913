// What the user names when switching to a remote host: "user@host [-s] [dir]", where the directory
// may also follow the host after a colon ("user@host:/srv/app", "user@host:~/app"). Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo::sshfs {

struct Destination {
  std::string target;  // "user@host" or an alias, as BuildSSHConfig takes it
  std::string dir;     // the project directory on the host; empty for the login directory
  bool sudo = false;
};

// "user@host:dir" split into the target and the directory. Only a directory that begins with "/"
// or "~" is split off, so that an IPv6 address keeps its colons.
Destination SplitTargetDir(std::string_view target);

// The words after "/ssh": the target, then in any order "-s" (superuser mode) and at most one
// directory. Nothing when there is no target or more than one directory.
std::optional<Destination> ParseDestination(std::string_view words);

}  // namespace mivo::sshfs
