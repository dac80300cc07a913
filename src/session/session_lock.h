// The hold one instance of mivo has on a saved session while it uses it, so that two instances
// never append to one session file: an exclusive flock(2) on the file, released when its
// descriptor closes (at the latest when the process ends, however it ends).
#pragma once

#include <expected>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"

namespace mivo::session {

// Opens the session file at `path` for appending (refusing a symbolic link or a file of another
// user) and takes its lock without waiting. The error says when another instance holds it.
[[nodiscard]] std::expected<UniqueFd, Error> LockSessionFile(const std::string& path);

// Takes the lock of the open session file `fd` without waiting; the error says so when another
// instance holds it.
Error LockOpenSessionFile(int fd, const std::string& path);

}  // namespace mivo::session
