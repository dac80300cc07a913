#include "core/sleep.h"

#include <condition_variable>
#include <mutex>

namespace mivo {

Error SleepFor(const CancelCtx& ctx, std::chrono::nanoseconds d) {
  if (Error err = ctx.Err()) return err;
  if (d <= std::chrono::nanoseconds::zero()) return Error();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: only the time limit or a stop request of the context end the wait.
  cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
  return ctx.Err();
}

}  // namespace mivo
