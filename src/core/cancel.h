// CancelCtx: the cancellation context handed to every operation that may wait.
//
// A handle to shared state; copies refer to the same context. A context is cancelled at most once,
// by Cancel() on it or on an ancestor, or when its deadline passes. Derived contexts inherit
// cancellation, deadline and values. Everything that blocks waits on StopToken() (directly, or
// through a std::stop_callback), so a cancellation wakes all waiters at once. Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace mivo {

// Err() of a context cancelled by its owner or an ancestor.
extern const Error ErrCanceled;
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

class CancelCtx {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and carries no values.
  CancelCtx();

  // A child that can be cancelled on its own with Cancel().
  CancelCtx WithCancel() const;
  // A child cancelled with ErrDeadlineExceeded when `deadline` passes (or earlier by Cancel()).
  CancelCtx WithDeadline(Clock::time_point deadline) const;
  CancelCtx WithTimeout(Clock::duration timeout) const;
  // A context that shares this one's cancellation and adds one keyed value.
  CancelCtx WithValue(std::string key, std::any value) const;

  // Cancels this context and everything derived from it. Later calls do nothing. Cancelling a
  // context made by WithValue cancels the context it shares its cancellation with.
  void Cancel() const;

  // Empty while live; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Stop is requested exactly when the context is cancelled.
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(std::string_view key) const;

  struct State;
  struct ValueNode;

 private:
  CancelCtx(std::shared_ptr<State> state, std::shared_ptr<const ValueNode> values);
  CancelCtx Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace mivo
