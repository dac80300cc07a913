/*
 * Takes the exclusive flock that keeps a session file to one instance, on a descriptor the caller
 * has open or on one opened here for appending.
 */
#include "session/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "core/own_file.h"
#include "core/text_format.h"

namespace mivo::session {

Error LockOpenSessionFile(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Errorf(
          "the session {} is in use by another mivo; resume it once that one has ended, or "
          "start a new session",
          Quote(path));
    }
    return Errorf("lock {}: {}", path, std::strerror(errno));
  }
}

std::expected<UniqueFd, Error> LockSessionFile(const std::string& path) {
  auto fd = OpenOwnFile(path, O_WRONLY | O_APPEND, 0);
  if (!fd) return std::unexpected(fd.error());
  if (Error err = LockOpenSessionFile(fd->get(), path)) return std::unexpected(err);
  // The lock belongs to this open file, so the descriptor that took it is handed over and must
  // stay open.
  return std::move(*fd);
}

}  // namespace mivo::session
