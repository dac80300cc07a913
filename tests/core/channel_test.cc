/*
 * Checks Channel as a queue with a fixed capacity, as a direct hand-over when that capacity is 0,
 * and at its two ways of ending a blocked call: cancelling the context and closing the channel.
 * Send reports failure as an Error, so a false result means the value was accepted, while TrySend
 * returns true on success. Blocking calls get a helper thread that supplies the other half, and
 * those threads are joined before shared results are read.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mivo {
namespace {

TEST(ChannelTest, BufferedKeepsOrderUpToCapacity) {
  Channel<int> ch(64);
  CancelCtx ctx;
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  EXPECT_FALSE(ch.TrySend(64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(ch.Receive(ctx).value(), i);
}

TEST(ChannelTest, CapacityOneNeverBlocksTheFirstSend) {
  Channel<std::string> answers(1);
  EXPECT_TRUE(answers.TrySend("y"));
  EXPECT_FALSE(answers.TrySend("n"));
  EXPECT_EQ(answers.TryReceive().value(), "y");
}

TEST(ChannelTest, HandOverWaitsForTheReceiver) {
  Channel<int> ch(0);
  CancelCtx ctx;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  std::atomic<bool> sent = false;
  // With capacity 0, Send returns only once a receiver has taken the value, so it needs a thread
  // of its own.
  std::jthread sender([&] {
    EXPECT_FALSE(ch.Send(ctx, 7));
    sent = true;
  });
  auto got = ch.Receive(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  // Receive can return before the sender has set the flag, so the join has to come before the flag
  // is read.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, CancelledHandOverIsWithdrawn) {
  Channel<int> ch(0);
  CancelCtx ctx = CancelCtx().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  // Nobody ever receives here, so the cancellation is the only thing that can end this send.
  Error err = ch.Send(ctx, 1);
  EXPECT_TRUE(Is(err, ErrCanceled));
  canceller.join();
  EXPECT_EQ(ch.Size(), 0u);  // the value did not stay behind for a later receiver
}

TEST(ChannelTest, CancellationWakesABlockedReceive) {
  Channel<int> ch(1);
  CancelCtx ctx = CancelCtx().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  auto got = ch.Receive(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

TEST(ChannelTest, CancellationWakesABlockedSend) {
  Channel<int> ch(1);
  CancelCtx ctx = CancelCtx().WithCancel();
  // This fills the single slot, which leaves the next send nothing to do but wait.
  ASSERT_FALSE(ch.Send(ctx, 1));
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrCanceled));
}

TEST(ChannelTest, CloseDrainsThenReportsClosed) {
  Channel<int> ch(4);
  CancelCtx ctx;
  ASSERT_FALSE(ch.Send(ctx, 1));
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrChannelClosed));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.Receive(ctx).value(), 1);
  auto end = ch.Receive(ctx);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed));
}

TEST(ChannelTest, CloseWakesEveryBlockedReceiver) {
  Channel<int> ch(0);
  CancelCtx ctx;
  std::atomic<int> closed = 0;
  {
    std::vector<std::jthread> receivers;
    for (int i = 0; i < 4; ++i) {
      receivers.emplace_back([&] {
        // A receiver that starts only after Close gets the same error, so the count does not
        // depend on thread timing.
        if (Is(ch.Receive(ctx).error(), ErrChannelClosed)) ++closed;
      });
    }
    ch.Close();
  }
  EXPECT_EQ(closed.load(), 4);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  Channel<int> ch(4);
  CancelCtx ctx;
  constexpr int kPerProducer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(ch.Send(ctx, 1));
    });
  }
  int sum = 0;
  // Four producers send 500 ones each through 4 slots, so they have to wait for this loop; 2000
  // receives must add up to 2000.
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += ch.Receive(ctx).value();
  EXPECT_EQ(sum, 4 * kPerProducer);
}

}  // namespace
}  // namespace mivo
