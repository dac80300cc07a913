/*
 * Checks how cancellation, deadlines and stored values pass between CancelCtx objects derived from
 * one another. The tests build small trees with WithCancel, WithTimeout and WithValue, end one
 * context and look at the others: the end travels down to derived contexts and reaches neither the
 * parent nor a sibling. Two tests block on the stop token itself, so they finish only if the stop
 * request really arrives.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo {
namespace {

TEST(CancelCtxTest, BackgroundIsNeverDone) {
  CancelCtx bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(CancelCtxTest, CancelOnceAndInherit) {
  CancelCtx root;
  CancelCtx parent = root.WithCancel();
  CancelCtx child = parent.WithCancel();
  CancelCtx sibling = root.WithCancel();
  parent.Cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(child.StopToken().stop_requested());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
  parent.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(CancelCtxTest, ChildOfCancelledParentStartsCancelled) {
  CancelCtx parent = CancelCtx().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(Is(parent.WithCancel().Err(), ErrCanceled));
}

TEST(CancelCtxTest, DeadlineCancelsWithDeadlineExceeded) {
  CancelCtx ctx = CancelCtx().WithTimeout(std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the stop request made by the 20 ms deadline can end this
  // wait.
  cv.wait(lock, ctx.StopToken(), [] { return false; });
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled));
}

TEST(CancelCtxTest, PassedDeadlineIsDoneAtOnceAndChildInheritsIt) {
  CancelCtx ctx = CancelCtx().WithTimeout(std::chrono::seconds(-1));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  CancelCtx later = CancelCtx().WithTimeout(std::chrono::hours(1));
  // The child asks for two hours under a parent that has one, so it reports the parent's deadline
  // unchanged.
  CancelCtx child = later.WithTimeout(std::chrono::hours(2));
  EXPECT_EQ(child.Deadline(), later.Deadline());  // the earlier deadline wins
}

TEST(CancelCtxTest, ValuesAreInheritedAndShadowed) {
  CancelCtx base = CancelCtx().WithValue("k", std::string("v1"));
  CancelCtx derived = base.WithCancel().WithValue("other", 5);
  ASSERT_NE(derived.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*derived.Value("k")), "v1");
  // Value points into a context that is a temporary here, so the result is used within the same
  // expression.
  EXPECT_EQ(derived.WithValue("k", std::string("v2")).Value("k")->type(), typeid(std::string));
  EXPECT_EQ(std::any_cast<std::string>(*derived.WithValue("k", std::string("v2")).Value("k")),
            "v2");
  EXPECT_EQ(CancelCtx().Value("k"), nullptr);
}

TEST(CancelCtxTest, WithValueSharesCancellation) {
  CancelCtx ctx = CancelCtx().WithCancel();
  CancelCtx valued = ctx.WithValue("k", 1);
  ctx.Cancel();
  EXPECT_TRUE(valued.Done());
}

TEST(CancelCtxTest, CancelWakesEveryWaiterAtOnce) {
  CancelCtx ctx = CancelCtx().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> woken = 0;
  // Declared last and so destroyed first: the threads are joined before the mutex, condition
  // variable and counter they refer to go away.
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock lock(mu);
      // A thread that gets here after Cancel returns at once, because the wait looks at the token
      // before it blocks.
      cv.wait(lock, ctx.StopToken(), [] { return false; });
      ++woken;
    });
  }
  ctx.Cancel();
  waiters.clear();  // joins
  EXPECT_EQ(woken.load(), 8);
}

}  // namespace
}  // namespace mivo
