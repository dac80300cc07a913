/*
 * Exercises the Mutex and SharedMutex wrappers and their scoped locks with several threads at
 * once. The first two tests start kThreads workers on one shared struct and rely on the jthread
 * destructors at the end of an inner block to join them before the result is read. The last two
 * park a waiter on a condition variable and end its wait, once by a notification and once by a
 * stop request.
 */
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

namespace mivo {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 2000;

struct Counter {
  Mutex mu;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, MutexLockSerialisesUpdates) {
  Counter c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c] {
        for (int i = 0; i < kRounds; ++i) {
          MutexLock lock(c.mu);
          ++c.value;
        }
      });
    }
  }
  MutexLock lock(c.mu);
  // Four threads add 2000 each, so a single lost update leaves the sum below 8000.
  EXPECT_EQ(c.value, kThreads * kRounds);
}

struct Pair {
  SharedMutex mu;
  int a GUARDED_BY(mu) = 0;
  int b GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ReadersNeverSeeHalfAWrite) {
  Pair p;
  std::atomic<int> torn = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      bool writer = t % 2 == 0;
      threads.emplace_back([&p, &torn, writer] {
        for (int i = 0; i < kRounds; ++i) {
          if (writer) {
            WriterMutexLock lock(p.mu);
            ++p.a;
            ++p.b;
          } else {
            ReaderMutexLock lock(p.mu);
            // Both fields grow under one exclusive lock, so unequal values mean this reader got in
            // between the two increments.
            if (p.a != p.b) ++torn;
          }
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  ReaderMutexLock lock(p.mu);
  // Threads 0 and 2 are the writers, which makes 2 * 2000 = 4000.
  EXPECT_EQ(p.a, kThreads / 2 * kRounds);
}

struct Flag {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready GUARDED_BY(mu) = false;
};

TEST(MutexTest, ConditionVariableWaitsWithAMutexLock) {
  Flag f;
  bool seen = false;
  std::jthread waiter([&] {
    MutexLock lock(f.mu);
    f.cv.wait(lock, [&] {
      f.mu.AssertHeld();
      return f.ready;
    });
    seen = f.ready;
  });
  {
    MutexLock lock(f.mu);
    f.ready = true;
  }
  f.cv.notify_all();
  waiter.join();
  EXPECT_TRUE(seen);
  // The waiter gave the lock back: it can be taken again here.
  MutexLock lock(f.mu);
  EXPECT_TRUE(f.ready);
}

TEST(MutexTest, StopWakesAWaitWithAMutexLock) {
  Flag f;
  std::stop_source stop;
  bool woke_ready = true;
  std::jthread waiter([&] {
    MutexLock lock(f.mu);
    // This wait returns the predicate's last value, so a stop with ready still false yields false.
    // woke_ready starts as true so that only the wait can clear it.
    woke_ready = f.cv.wait(lock, stop.get_token(), [&] {
      f.mu.AssertHeld();
      return f.ready;
    });
  });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(woke_ready);
}

}  // namespace
}  // namespace mivo
