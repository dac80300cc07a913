// Remote commands over the real server: quoting, exit status, cancellation, concurrency with file
// operations, a dropped connection and Close.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "sshfs_fixture.h"
#include "support/huge_output.h"
#include "support/pipes.h"

namespace mivo::sshfs::testing {
namespace {

using RunTest = SshServerTest;

using mivo::testing::AwaitWriter;

// Waits, within a generous bound, until `done` holds; whether it held.
bool WaitUntil(const std::function<bool()>& done) {
  // The 2000 rounds of 10 ms give `done` at least 20 seconds before the wait gives up. It returns
  // as soon as `done` holds, and `done` runs on the calling thread.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look, so that a condition which came true during the final sleep is not reported as a
  // timeout.
  return done();
}

// Creates a FIFO for a test and a remote command to meet at: opening one end blocks until the
// other end is opened. A failed mkfifo is recorded but the path is still returned.
std::string MakeFifo(const mivo::testing::TempDir& dir, const std::string& name) {
  std::string path = dir.Join(name);
  EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
  return path;
}

TEST_F(RunTest, ArgumentsWithQuotesAndBlanksArriveAsOneWordEach) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // printf reuses the format "%s|" for each argument after it, so every word that arrives ends in
  // a bar. "a b" followed by "" gives "a b||"; a word split in two or an empty one dropped would
  // change the bars.
  std::vector<std::string> args = {"%s|",        "a b",  "it's",  "\"double\"",  "$HOME",
                                   "*",          "",     "a\nb",  "back\\slash", "'; rm -rf x; '",
                                   "$(echo hi)", "`id`", "tab\tx"};
  RunResult r = fs->Run(CancelCtx(), "printf", args);
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  std::string want;
  // Starts at 1, since args[0] is the format and is not printed itself.
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "|";
  EXPECT_EQ(r.output, want);
}

TEST_F(RunTest, AProgramNameWithAQuoteIsStartedUnchanged) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // The path holds both a quote and a blank, so the program name needs as much quoting as an
  // argument. The script prints only $1: were "x y" split, the output would be "ran x".
  std::string prog = work_.Write("it's prog", "#!/bin/sh\necho \"ran $1\"\n");
  ::chmod(prog.c_str(), 0755);
  RunResult r = fs->Run(CancelCtx(), prog, {"x y"});
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  EXPECT_EQ(r.output, "ran x y\n");
}

TEST_F(RunTest, NonZeroExitReturnsOutputWithAnErrorNamingTheStatus) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  RunResult r = fs->Run(CancelCtx(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.err.Text(), "exit status 3");
  // The two streams are looked for separately, so the test does not depend on how they are
  // interleaved in the output.
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);

  // 127 is the status a shell gives for a command it cannot find, so a missing program shows up as
  // an ordinary nonzero exit with the shell's message in the output.
  RunResult missing = fs->Run(CancelCtx(), "no-such-program-xyz", {});
  EXPECT_EQ(missing.err.Text(), "exit status 127");
  EXPECT_NE(missing.output.find("no-such-program-xyz"), std::string::npos);
}

TEST_F(RunTest, HugeOutputKeepsItsHeadAndTail) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  RunResult r = fs->Run(CancelCtx(), "sh", {"-c", mivo::testing::kHugeOutputCommand});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, mivo::testing::HugeOutputKept());
}

TEST_F(RunTest, CommandsRunInTheLoginHome) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  RunResult r = fs->Run(CancelCtx(), "pwd", {});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "/root\n");
}

TEST_F(RunTest, CancellationEndsARunningCommandAtOnce) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string started = MakeFifo(work_, "started");
  CancelCtx ctx = CancelCtx().WithCancel();
  // Cancelling only after the command has opened the FIFO makes sure that a running command is
  // hit, not one still being started. `ctx` and `started` are declared before the thread, so they
  // outlive its join at the end of the test.
  std::jthread canceller([&] {
    AwaitWriter(started);
    ctx.Cancel();
  });
  // exec replaces the shell with sleep, which would hold Run for ten minutes if the cancellation
  // did not end it.
  RunResult r = fs->Run(ctx, "sh", {"-c", "echo before; echo > " + started + "; exec sleep 600"});
  EXPECT_TRUE(Is(r.err, ErrCanceled)) << r.err.Text();
  // The connection stays usable.
  RunResult after = fs->Run(CancelCtx(), "echo", {"ok"});
  EXPECT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.output, "ok\n");
}

TEST_F(RunTest, ALongCommandDoesNotBlockFileOperations) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string gate = MakeFifo(work_, "gate");
  std::string file = work_.Write("data.txt", "payload");
  // Written by the runner thread, so it may be read only after the join below.
  RunResult long_run;
  std::jthread runner([&] {
    long_run = fs->Run(CancelCtx(), "sh", {"-c", "read line < " + gate + "; echo got $line"});
  });
  // The command waits on the gate until the file operations are done: were the connection held
  // by the command, these would never return.
  for (int i = 0; i < 20; ++i) {
    auto data = fs->ReadFile(file);
    ASSERT_TRUE(data) << data.error().Text();
    EXPECT_EQ(*data, "payload");
    ASSERT_FALSE(fs->WriteFile(work_.Join("out" + std::to_string(i)), "x", 0644));
    ASSERT_TRUE(fs->Stat(file));
  }
  { std::ofstream(gate) << "hello\n"; }
  // Closing the gate has ended the remote read, so the command can finish. The join must come
  // before long_run is looked at.
  runner.join();
  EXPECT_FALSE(long_run.err) << long_run.err.Text();
  EXPECT_EQ(long_run.output, "got hello\n");
}

TEST_F(RunTest, ConcurrentFileOperationsAndCommandsAllSucceed) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  // The threads only collect messages here, under the lock; the list is checked once they have all
  // been joined.
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  };
  {
    // Leaving this block destroys the vector, which joins every thread before `failures` is read
    // without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string name = work_.Join("f" + std::to_string(t) + "_" + std::to_string(i));
          // Each file gets a size of its own and each thread a letter of its own: t = 2, i = 3
          // gives 3003 times 'c'. An answer delivered to the wrong caller therefore shows as wrong
          // content.
          std::string content(1000 * (t + 1) + i, static_cast<char>('a' + t));
          if (Error err = fs->WriteFile(name, content, 0644)) fail("write: " + err.Text());
          auto back = fs->ReadFile(name);
          if (!back) fail("read: " + back.error().Text());
          if (back && *back != content) fail("read: wrong content of " + name);
          RunResult r = fs->Run(CancelCtx(), "wc", {"-c", name});
          // The login shell's own start-up may print too; look for wc's line.
          if (r.err ||
              r.output.find(std::to_string(content.size()) + " " + name) == std::string::npos) {
            fail("run: " + r.err.Text() + ": " + r.output);
          }
          // Other threads are creating files in this directory meanwhile, so only the success of
          // the listing is checked, not what it contains.
          auto dir = fs->ReadDir(work_.path());
          if (!dir) fail("readdir: " + dir.error().Text());
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// Runs `script` with sh, drops the connection once it wrote to the FIFO "started" in the work
// directory and the process `sleeper` runs, and returns the command's outcome.
RunResult RunUntilDropped(SSHFS& fs, SshServer& server, const mivo::testing::TempDir& work,
                          const std::string& script, const std::vector<std::string>& sleeper) {
  // The FIFO has to exist before the script starts: otherwise the shell's redirection would create
  // a regular file of that name and nobody would wait for anybody.
  std::string started = MakeFifo(work, "started");
  RunResult running;
  std::jthread runner([&] { running = fs.Run(CancelCtx(), "sh", {"-c", script}); });
  AwaitWriter(started);
  // The script may write to the FIFO before it starts the sleeper, so the FIFO alone does not
  // prove that the sleeper runs. The count must be exactly one, so a leftover process with the
  // same arguments would fail this check.
  EXPECT_TRUE(WaitUntil([&] { return CountProcesses(sleeper) == 1; }));
  server.DropSessions();
  // The runner writes `running`, so it is joined before the result is returned.
  runner.join();
  return running;
}

TEST_F(RunTest, ADroppedConnectionGivesClearErrorsAndNoHang) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  RunResult running =
      RunUntilDropped(*fs, *server_, work_, "echo > " + work_.Join("started") + "; exec sleep 600",
                      {"sleep", "600"});
  EXPECT_TRUE(Is(running.err, ErrConnectionLost)) << running.err.Text();

  // work_ writes the file directly on the local disk, so it exists in spite of the dropped
  // connection and the error can only come from the connection.
  auto read = fs->ReadFile(work_.Write("f.txt", "x"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrConnectionLost)) << read.error().Text();
  EXPECT_NE(read.error().Text().find("ssh connection lost"), std::string::npos);
  auto stat = fs->Stat(work_.path());
  ASSERT_FALSE(stat);
  EXPECT_TRUE(Is(stat.error(), ErrConnectionLost));
  RunResult r = fs->Run(CancelCtx(), "true", {});
  EXPECT_TRUE(Is(r.err, ErrConnectionLost)) << r.err.Text();
  // Closing a connection that is already lost still reports no error.
  EXPECT_FALSE(fs->Close());
}

TEST_F(RunTest, AFileOperationNoticesADroppedConnection) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // No command is running at this point, so it falls to the file operation to discover that the
  // connection is gone.
  server_->DropSessions();
  auto read = fs->ReadFile(work_.Write("f.txt", "x"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrConnectionLost)) << read.error().Text();
  EXPECT_FALSE(fs->WriteFile(work_.Join("g"), "x", 0644).ok() == true);
}

TEST_F(RunTest, AnExitStatusFollowedByADroppedConnectionIsALostConnection) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // The shell exits at once (the host sends its exit status) while a child it left behind keeps
  // the output open, so the channel stays open until the connection dies.
  RunResult running = RunUntilDropped(
      *fs, *server_, work_, "(exec sleep 611) & echo > " + work_.Join("started") + "; exit 3",
      {"sleep", "611"});
  EXPECT_TRUE(Is(running.err, ErrConnectionLost)) << running.err.Text();
  // Orphaned when its shell exited, the sleeper belongs to no session any more.
  KillProcesses({"sleep", "611"});
}

// The processes a cancelled or timed-out command started on the host are all ended.
TEST_F(RunTest, ACancelledCommandLeavesNoProcessOnTheHost) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> sleeper;  // the process that shows the command runs
    // Every process that must be gone afterwards: for the sh case the shell itself as well as its
    // sleep.
    std::vector<std::vector<std::string>> all;
    bool by_deadline;
  };
  // The trailing echo keeps the shell alive beside its sleep. With sleep as the last command a
  // shell may replace itself with it, leaving one process to end instead of two.
  std::string script = "sleep 778; echo done";
  for (const Case& c :
       std::vector<Case>{{"sleep", {"777"}, {"sleep", "777"}, {{"sleep", "777"}}, false},
                         {"sh",
                          {"-c", script},
                          {"sleep", "778"},
                          {{"sleep", "778"}, {"sh", "-c", script}},
                          false},
                         {"sleep", {"779"}, {"sleep", "779"}, {{"sleep", "779"}}, true}}) {
    SCOPED_TRACE(c.args.back());
    CancelCtx ctx =
        c.by_deadline ? CancelCtx().WithTimeout(std::chrono::seconds(1)) : CancelCtx().WithCancel();
    // Cancels once the sleeper is seen on the host. In the deadline case this thread does nothing
    // and the one-second timeout ends the command.
    std::jthread canceller([&] {
      if (!c.by_deadline && WaitUntil([&] { return CountProcesses(c.sleeper) == 1; })) {
        ctx.Cancel();
      }
    });
    RunResult r = fs->Run(ctx, c.name, c.args);
    EXPECT_TRUE(Is(r.err, c.by_deadline ? ErrDeadlineExceeded : ErrCanceled)) << r.err.Text();
    for (const auto& argv : c.all) {
      // Polled rather than counted once, because the processes may take a moment to disappear
      // after Run has returned.
      EXPECT_TRUE(WaitUntil([&] { return CountProcesses(argv) == 0; })) << argv.back();
    }
  }
  RunResult after = fs->Run(CancelCtx(), "echo", {"still usable"});
  EXPECT_EQ(after.output, "still usable\n") << after.err.Text();
}

// The login shell never parses an argument: fish reads backslashes inside single quotes, so quoting
// meant for sh let "x\\" end the quote and the rest of the line run.
TEST_F(RunTest, NoArgumentRunsAsCodeWhateverTheLoginShell) {
  if (!SshServer::EnsureFishUser()) GTEST_SKIP() << "fish is not installed";
  SSHConfig cfg = RootConfig();
  cfg.User = SshServer::kFishUser;
  auto fs = Connect(cfg);
  ASSERT_NE(fs, nullptr);
  // Shows whether any argument was executed. The directory is opened to everyone below so that the
  // login user could create the file; otherwise its absence would prove nothing.
  std::string marker = work_.Join("pwned");
  ::chmod(work_.path().c_str(), 0777);
  // The second word is an x and one backslash, and the word after it tries to create the marker.
  // If the backslash swallowed the closing quote, that touch would run as a command.
  std::vector<std::string> args = {"%s|",
                                   "x\\",
                                   "; touch " + marker + "; #",
                                   "x\\'; touch " + marker + "; echo '",
                                   "it's",
                                   "$(touch " + marker + ")",
                                   "a\nb",
                                   "\\'",
                                   "\"",
                                   "{$HOME}",
                                   "(echo x)"};
  RunResult r = fs->Run(CancelCtx(), "printf", args);
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "|";
  EXPECT_EQ(r.output, want);
  // Checked in addition to the output, since a touch that ran would print nothing.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "an argument ran as a command";
  // Confirms that the session really belonged to the fish user; under another login the checks
  // above would not have exercised fish.
  RunResult who = fs->Run(CancelCtx(), "id", {"-un"});
  EXPECT_EQ(who.output, std::string(SshServer::kFishUser) + "\n");
}

TEST_F(RunTest, CloseTwiceIsFineAndLaterCallsFail) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string path = work_.Write("f.txt", "abc");
  // Opened before the connection is closed, to see what becomes of a stream that outlives it.
  auto stream = fs->Open(path);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(fs->Close());
  EXPECT_FALSE(fs->Close());
  auto read = fs->ReadFile(path);
  ASSERT_FALSE(read);
  // A deliberate Close gives ErrConnectionClosed, whereas a dropped connection gives
  // ErrConnectionLost.
  EXPECT_TRUE(Is(read.error(), ErrConnectionClosed));
  RunResult r = fs->Run(CancelCtx(), "true", {});
  EXPECT_TRUE(Is(r.err, ErrConnectionClosed));
  char buf[4];
  // False means opposite things in these two lines: for Read it is a failure, for Close it is the
  // absence of an error.
  EXPECT_FALSE((*stream)->Read(buf, sizeof buf));
  EXPECT_FALSE((*stream)->Close()) << "the stream's handle went with the connection";
}

}  // namespace
}  // namespace mivo::sshfs::testing
