// FifoMutex hands the lock over in the order it was asked for, and a cancelled waiter leaves the
// line without holding up the ones behind it.
#include "core/fifo_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivo {
namespace {

void WaitForWaiters(FifoMutex& mu, size_t n) {
  while (mu.Waiters() != n) std::this_thread::yield();
}

TEST(FifoMutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
  FifoMutex mu;
  std::mutex order_mu;
  std::string order;
  mu.Lock();
  std::vector<std::jthread> waiters;
  for (char name : std::string("ABCDE")) {
    waiters.emplace_back([&, name] {
      mu.Lock();
      {
        std::lock_guard lock(order_mu);
        order += name;
      }
      mu.Unlock();
    });
    WaitForWaiters(mu, waiters.size());  // in line before the next one asks
  }
  mu.Unlock();
  waiters.clear();  // joins
  EXPECT_EQ(order, "ABCDE");
}

TEST(FifoMutexTest, ACancelledWaiterGivesUpItsPlace) {
  FifoMutex mu;
  mu.Lock();
  CancelCtx first = CancelCtx().WithCancel();
  bool first_got_it = true;
  bool second_got_it = false;
  std::jthread a([&] { first_got_it = mu.Lock(first); });
  WaitForWaiters(mu, 1);
  std::jthread b([&] {
    second_got_it = mu.Lock(CancelCtx());
    mu.Unlock();
  });
  WaitForWaiters(mu, 2);
  first.Cancel();
  a.join();
  EXPECT_FALSE(first_got_it);
  mu.Unlock();
  b.join();
  EXPECT_TRUE(second_got_it);
  // The line moved on: the lock is free again.
  ASSERT_TRUE(mu.Lock(CancelCtx()));
  mu.Unlock();
}

TEST(FifoMutexTest, AnAlreadyCancelledContextNeverWaits) {
  FifoMutex mu;
  mu.Lock();
  CancelCtx done = CancelCtx().WithCancel();
  done.Cancel();
  EXPECT_FALSE(mu.Lock(done));
  mu.Unlock();
  // The one whose turn comes as it is cancelled passes the turn on.
  CancelCtx late = CancelCtx().WithCancel();
  late.Cancel();
  EXPECT_FALSE(mu.Lock(late));
  EXPECT_TRUE(mu.Lock(CancelCtx()));
  mu.Unlock();
}

}  // namespace
}  // namespace mivo
