/*
 * Serves lockers in ticket order: the lock is free for the holder of ticket serving_, and tickets
 * of cancelled waiters are skipped.
 */
#include "core/fifo_mutex.h"

namespace mivo {

void FifoMutex::Lock() { Lock(CancelCtx()); }

bool FifoMutex::Lock(const CancelCtx& cancel) {
  std::unique_lock lock(mu_);
  if (cancel.Done()) return false;
  const uint64_t ticket = next_ticket_++;
  std::stop_token stop = cancel.StopToken();
  ++waiters_;
  turn_.wait(lock, stop, [&] { return serving_ == ticket && !held_; });
  --waiters_;
  if (serving_ == ticket && !held_) {
    held_ = true;
    return true;
  }
  // Cancelled while waiting: leave the line without holding up the ones behind.
  gave_up_.insert(ticket);
  Advance();
  return false;
}

void FifoMutex::Unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  ++serving_;
  Advance();
}

size_t FifoMutex::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

void FifoMutex::Advance() {
  if (held_) return;
  while (gave_up_.erase(serving_) > 0) ++serving_;
  // Wakes everyone, since only the waiter whose ticket equals serving_ can go on: if 5 unlocks and
  // 6 gave up, 7 runs next.
  turn_.notify_all();
}

}  // namespace mivo
