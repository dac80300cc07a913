// FifoMutex: a lock handed over first come, first served. std::mutex lets any waiter win, so
// requests queued behind a running one could start in any order; this one gives the lock to the
// waiters in the order they asked for it. A wait can end early on cancellation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/cancel.h"

namespace mivo {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void Lock();
  // Waits for the lock; false, without it, when `cancel` is cancelled first (also before the
  // call). A cancelled waiter gives up its place in the line.
  bool Lock(const CancelCtx& cancel);
  void Unlock();
  // How many callers wait for the lock now.
  size_t Waiters();

 private:
  // Passes the turn to the next ticket that still waits. Needs mu_.
  void Advance();

  std::mutex mu_;
  std::condition_variable_any turn_;
  uint64_t next_ticket_ = 0;  // the ticket the next caller gets
  uint64_t serving_ = 0;      // the ticket whose turn it is
  bool held_ = false;         // the ticket being served holds the lock
  size_t waiters_ = 0;
  std::set<uint64_t> gave_up_;  // tickets whose waiters were cancelled before their turn
};

}  // namespace mivo
