/*
 * Keeps one process-wide set of the keys in use. Acquire sleeps until its key is absent and then
 * inserts it; the destructor erases it and wakes the waiters.
 */
#include "tools/path_lock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace mivo::tools {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::string> held;  // guarded by mu
};

Registry& Locks() {
  static Registry registry;
  return registry;
}

}  // namespace

std::expected<PathLock, Error> PathLock::Acquire(const CancelCtx& ctx, std::string key) {
  Registry& r = Locks();
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, ctx.StopToken(), [&] { return !r.held.contains(key); });
  // A stop request also ends the wait. The key decides, not the request: if it is free, the lock
  // is granted even after cancellation.
  if (r.held.contains(key)) return std::unexpected(ctx.Err());
  r.held.insert(key);
  return PathLock(std::move(key));
}

PathLock::PathLock(PathLock&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) {
  // Otherwise both destructors would erase the key, possibly while a later holder has it.
  other.held_ = false;
}

PathLock::~PathLock() {
  if (!held_) return;
  Registry& r = Locks();
  {
    std::lock_guard lock(r.mu);
    r.held.erase(key_);
  }
  // Waiters for different keys share one condition variable, so waking just one could pick the
  // wrong one.
  r.cv.notify_all();
}

std::string FileKey(FS& fs, const std::string& path) {
  auto real = fs.RealPath(path);
  return real ? *real : fs.Clean(path);
}

}  // namespace mivo::tools
