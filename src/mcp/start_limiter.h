// StartLimiter: how many MCP servers may be starting at the same moment. A server waits for a
// slot before it starts, and its start-up limit counts from when it got one, so that many
// servers configured at once do not all miss their limits on a busy machine. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel.h"

namespace mivo::mcp {

class StartLimiter {
 public:
  // Returns its slot when destroyed.
  class Slot {
   public:
    explicit Slot(StartLimiter* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release();
    }

   private:
    StartLimiter* owner_;
  };

  explicit StartLimiter(int slots) : free_(slots) {}

  // Waits for a free slot; nothing when `ctx` ended first.
  std::optional<Slot> Acquire(const CancelCtx& ctx);
  // A free slot if there is one now.
  std::optional<Slot> TryAcquire();

 private:
  void Release();

  std::mutex mu_;
  std::condition_variable_any freed_;
  int free_;  // guarded by mu_
};

}  // namespace mivo::mcp
