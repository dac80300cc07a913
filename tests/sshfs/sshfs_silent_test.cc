// A server that stops answering (its session processes stopped with SIGSTOP) never holds Mivo:
// requests fail at their time limit, keepalives notice the silence during a long command, a
// cancelled command returns at once while another request waits, and Close does not wait for it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using namespace std::chrono_literals;

class SilentServerTest : public SshServerTest {
 protected:
  void TearDown() override {
    // Continued, the stopped processes find their client gone and end.
    if (server_ != nullptr) server_->ThawSessions();
  }

  std::shared_ptr<SSHFS> ConnectWith(const Limits& limits) {
    auto fs = NewSSHFS(RootConfig(), limits);
    EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Text());
    return fs ? *fs : nullptr;
  }
};

// The keepalive thread looks every interval; the first look after the silence began may come
// almost an interval late, then each missed probe takes one more.
TEST(KeepaliveDefaultsTest, ASilentServerIsNoticedWithinFifteenSeconds) {
  Limits limits;
  EXPECT_LE(limits.keepalive_interval * (limits.keepalive_max_missed + 2),
            std::chrono::seconds(15));
  EXPECT_LT(limits.keepalive_interval * (limits.keepalive_max_missed + 2), limits.request_timeout);
}

TEST_F(SilentServerTest, ARequestWithoutAnswerFailsAtItsTimeLimit) {
  Limits limits;
  limits.request_timeout = 1s;
  auto fs = ConnectWith(limits);
  ASSERT_NE(fs, nullptr);
  server_->FreezeSessions();
  auto stat = fs->Stat(work_.path());
  ASSERT_FALSE(stat);
  EXPECT_TRUE(Is(stat.error(), ErrConnectionLost)) << stat.error().Text();
  EXPECT_NE(stat.error().Text().find("no answer from the server"), std::string::npos)
      << stat.error().Text();
  // The connection is known lost: later operations fail at once.
  auto listed = fs->ReadDir(work_.path());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrConnectionLost));
  RunResult r = fs->Run(CancelCtx(), "true", {});
  EXPECT_TRUE(Is(r.err, ErrConnectionLost)) << r.err.Text();
  EXPECT_FALSE(fs->Close());
}

TEST_F(SilentServerTest, KeepalivesNoticeASilentServerDuringALongQuietCommand) {
  Limits limits;
  limits.keepalive_interval = 200ms;
  limits.keepalive_max_missed = 2;
  auto fs = ConnectWith(limits);
  ASSERT_NE(fs, nullptr);
  RunResult running;
  std::jthread runner([&] { running = fs->Run(CancelCtx(), "sleep", {"612"}); });
  for (int i = 0; i < 2000 && CountProcesses({"sleep", "612"}) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(CountProcesses({"sleep", "612"}), 1);
  server_->FreezeSessions();
  runner.join();
  EXPECT_TRUE(Is(running.err, ErrConnectionLost)) << running.err.Text();
  EXPECT_NE(running.err.Text().find("keepalive"), std::string::npos) << running.err.Text();
  (void)fs->Close();
  server_->ThawSessions();
  KillProcesses({"sleep", "612"});
}

TEST_F(SilentServerTest, CancellingARunReturnsWhileAStatWaitsAndCloseEndsTheWait) {
  auto fs = ConnectWith(Limits{});
  ASSERT_NE(fs, nullptr);
  server_->FreezeSessions();
  std::atomic<bool> stat_returned = false;
  std::expected<FileInfo, Error> stat;
  std::jthread stat_thread([&] {
    stat = fs->Stat(work_.path());
    stat_returned = true;
  });
  CancelCtx ctx = CancelCtx().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  RunResult r = fs->Run(ctx, "true", {});
  EXPECT_TRUE(Is(r.err, ErrCanceled)) << r.err.Text();
  EXPECT_FALSE(stat_returned) << "the stat still waits for the silent server";
  // Close does not wait for the stat, which learns that the connection is gone.
  EXPECT_FALSE(fs->Close());
  stat_thread.join();
  ASSERT_FALSE(stat);
  EXPECT_TRUE(Is(stat.error(), ErrConnectionLost)) << stat.error().Text();
}

}  // namespace
}  // namespace mivo::sshfs::testing
