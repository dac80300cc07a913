// Shortens the waits between retries of model requests for one test, so that a test of a server
// that is down or busy does not sleep for seconds; restores the policy afterwards. Not
// thread-safe: the policy is the process's.
#pragma once

#include <chrono>

#include "net/retry.h"

namespace mivo::testing {

class QuickRetries {
 public:
  explicit QuickRetries(std::chrono::milliseconds wait = std::chrono::milliseconds(1))
      : saved_(net::GetRetryPolicy()) {
    net::RetryPolicy quick = saved_;
    quick.first_wait = wait;
    quick.max_wait = wait;
    net::SetRetryPolicy(quick);
  }
  ~QuickRetries() { net::SetRetryPolicy(saved_); }
  QuickRetries(const QuickRetries&) = delete;
  QuickRetries& operator=(const QuickRetries&) = delete;

 private:
  net::RetryPolicy saved_;
};

}  // namespace mivo::testing
