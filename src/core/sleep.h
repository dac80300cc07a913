// A wait that ends at once when its cancellation context is cancelled: the pause between retries
// and the like, so that nothing sleeps past a cancellation. Thread-safe.
#pragma once

#include <chrono>

#include "core/cancel.h"
#include "core/error.h"

namespace mivo {

// Waits for `d`; returns no error when the time has passed, or the context's error as soon as it
// is cancelled (at once when it already is).
Error SleepFor(const CancelCtx& ctx, std::chrono::nanoseconds d);

}  // namespace mivo
