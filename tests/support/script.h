// Script: what a fake is scripted to hand out, in order. Asking for an item after the last fails
// the test, and so do items never asked for, when the script is verified or destroyed, so a test
// fails both when the code under test asks for more than it should and when it asks for less.
// Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mivo::testing {

template <typename T>
class Script {
 public:
  // `what` names the script in failure messages ("scripted backend").
  explicit Script(std::string what, std::vector<T> items = {})
      : what_(std::move(what)), items_(items.begin(), items.end()) {}
  ~Script() { Verify(); }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  void Push(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }

  // The next item; when none is left, fails the test and returns nothing.
  std::optional<T> Next() {
    std::optional<T> item = TryNext();
    if (!item) {
      ADD_FAILURE() << what_ << ": the script has nothing left for call " << Taken();
    }
    return item;
  }

  // The next item, or nothing when none is left; running out is no failure here.
  std::optional<T> TryNext() {
    std::lock_guard lock(mu_);
    ++taken_;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Fails the test once for the items never asked for, and drops them.
  void Verify() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      ADD_FAILURE() << what_ << ": " << items_.size() << " scripted item(s) never used (after "
                    << taken_ << " call(s))";
    }
    items_.clear();
  }

 private:
  size_t Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

  const std::string what_;
  mutable std::mutex mu_;
  std::deque<T> items_;  // guarded by mu_
  size_t taken_ = 0;     // calls so far, served or not; guarded by mu_
};

}  // namespace mivo::testing
