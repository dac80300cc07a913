/*
 * Polls a non-blocking flock until it succeeds or the deadline passes. Only success moves the
 * descriptor into fd_; the other ways out log a reason and leave it unset.
 */
#include "core/store_update_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/own_file.h"
#include "core/path.h"

namespace mivo {

namespace {

// Retrying every 5 ms for 2 s allows about 400 tries.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

}  // namespace

StoreUpdateLock::StoreUpdateLock(const std::string& path) {
  // The lock needs a separate file: replacing the store would leave a lock on the old file.
  const std::string lock_path = path + ".lock";
  if (Error err = MakePrivateDirs(PathDir(lock_path))) {
    Logf("update {} unlocked: {}", path, err);
    return;
  }
  auto fd = OpenOwnFile(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) {
    Logf("update {} unlocked: {}", path, fd.error());
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      fd_ = std::move(*fd);
      return;
    }
    // A signal interrupted the call, so it is tried again at once.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      Logf("update {} unlocked: lock {}: {}", path, lock_path, std::strerror(errno));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Logf("update {} unlocked: another process held {} for {} s", path, lock_path,
           std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
      return;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace mivo
