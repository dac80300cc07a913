// Keeps two runs of the program from losing each other's changes to one small file of its own
// (a store it reads, changes and replaces as a whole): an exclusive flock(2) on "<path>.lock",
// itself a file of the program's own, held while the lock object lives. The wait is bounded,
// since a store update takes milliseconds: a run that cannot get the lock in time (a hung
// process holding it, a filesystem without locks) goes on unlocked, which loses at most that
// run's change, and says so in the log. Not copyable; one per update.
#pragma once

#include <string>

#include "core/unique_fd.h"

namespace mivo {

class StoreUpdateLock {
 public:
  explicit StoreUpdateLock(const std::string& path);
  StoreUpdateLock(const StoreUpdateLock&) = delete;
  StoreUpdateLock& operator=(const StoreUpdateLock&) = delete;

  // Whether the lock is held (false after a failure or a wait that ran out).
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace mivo
