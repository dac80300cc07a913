/*
 * Counts free start slots under mu_: taking one lowers free_, and destroying the Slot raises it
 * again and wakes one waiter.
 */
#include "mcp/start_limiter.h"

namespace mivo::mcp {

std::optional<StartLimiter::Slot> StartLimiter::Acquire(const CancelCtx& ctx) {
  std::unique_lock lock(mu_);
  freed_.wait(lock, ctx.StopToken(), [&] { return free_ > 0; });
  // A cancelled wait also returns, so both conditions are checked before counting down.
  if (free_ == 0 || ctx.Done()) return std::nullopt;
  --free_;
  return Slot(this);
}

std::optional<StartLimiter::Slot> StartLimiter::TryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Slot(this);
}

void StartLimiter::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace mivo::mcp
