// Items that one thread (a directory walk) produces and several others take while it still runs:
// each item is taken once, in the order produced, and keeps its place, so a taker fills in its
// results where the producer left the item and the producer's order survives. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <stop_token>
#include <utility>

#include "core/mutex.h"

namespace mivo::tools {

template <typename T>
class OrderedFeed {
 public:
  void Add(T item) {
    MutexLock lock(mu_);
    items_.push_back(std::move(item));
    // Takers wait for a batch: one wake per item would cost more than the item. A taker waits
    // only while fewer than a batch are there, so the step to a full batch is what wakes it.
    if (items_.size() - next_ == kBatch) ready_.notify_all();
  }

  // No more items will come.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  // The next item, or null once the feed is closed and every item taken, or when `stop` asks
  // to stop. The item stays where it is until the feed is destroyed.
  T* Take(std::stop_token stop) {
    MutexLock lock(mu_);
    ready_.wait(lock, stop,
                [&]() REQUIRES(mu_) { return closed_ || items_.size() - next_ >= kBatch; });
    if (stop.stop_requested() || next_ == items_.size()) return nullptr;
    return &items_[next_++];
  }

  // Every item; only once the feed is closed and no taker runs any more.
  std::deque<T>& Items() NO_THREAD_SAFETY_ANALYSIS { return items_; }

 private:
  static constexpr size_t kBatch = 32;

  Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<T> items_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first item not taken
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace mivo::tools
