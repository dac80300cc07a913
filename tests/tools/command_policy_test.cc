// What the command policy makes of run_command calls: the user's rules, the prefixes kept for the
// project, and commands over SSH.
#include "tools/command_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_remote_fs.h"
#include "support/temp_dir.h"

namespace mivo::tools {
namespace {

using ::testing::HasSubstr;

// Every Policy() call builds a fresh policy over the same store file, so a second call within a
// test stands for the next run of the program. The temporary directory is new for each test, so
// kept prefixes do not leak between tests.
class CommandPolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<CommandPolicy> Policy() {
    CommandPolicyOptions o;
    o.rules = {.allow = {"git status"}, .deny = {"git push"}};
    o.store = dir_.Join("state/allowed-commands.json");
    o.place = {.project = dir_.path(), .home = "/nonexistent-home"};
    return std::make_shared<CommandPolicy>(std::move(o));
  }

  testing::TempDir dir_;
  std::shared_ptr<Context> local_ = NewContext(CancelCtx(), "/");
};

// A command that matches no rule keeps its base permission, as `make` does with both kAsk and
// kAllow. A deny match overrides even a base of kAllow, and `ls; git push` is denied for its
// second part although the line starts with a harmless command.
TEST_F(CommandPolicyTest, RulesDecideAndDenyWinsEvenWhenTheShellIsAllowed) {
  auto policy = Policy();
  struct Case {
    std::string command;
    Permission base;
    Permission want;
  } cases[] = {
      {"git status", Permission::kAsk, Permission::kAllow},
      {"make", Permission::kAsk, Permission::kAsk},
      {"make", Permission::kAllow, Permission::kAllow},
      {"git push", Permission::kAllow, Permission::kDeny},
      {"ls; git push", Permission::kAsk, Permission::kDeny},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy->Judge(*local_, c.command, c.base).permission, c.want) << c.command;
  }
  CallJudgement asked = policy->Judge(*local_, "make -j2", Permission::kAsk);
  EXPECT_EQ(asked.note, "It asks because `make -j2` is not allowed by your rules.");
  // The note quotes the full command, while the prefix offered for keeping drops the option -j2.
  EXPECT_EQ(asked.always_allow, "make");
}

TEST_F(CommandPolicyTest, AlwaysAllowKeepsThePrefixForThisProjectAcrossRuns) {
  auto policy = Policy();
  CallJudgement asked = policy->Judge(*local_, "go test ./... -run X", Permission::kAsk);
  // The offered prefix ends before the first option, so it later covers `go test ./... -v` but not
  // `go test ./other`, which shares only `go test` with it.
  ASSERT_EQ(asked.always_allow, "go test ./...");
  ASSERT_TRUE(asked.remember);
  // remember() returns an Error, so false means the prefix was kept. The same policy applies it at
  // once, as the next check shows.
  EXPECT_FALSE(asked.remember());
  EXPECT_EQ(policy->Judge(*local_, "go test ./... -v", Permission::kAsk).permission,
            Permission::kAllow);
  // A policy made afterwards (the next run) reads the kept prefix.
  EXPECT_EQ(Policy()->Judge(*local_, "go test ./... -v", Permission::kAsk).permission,
            Permission::kAllow);
  EXPECT_EQ(Policy()->Judge(*local_, "go test ./other", Permission::kAsk).permission,
            Permission::kAsk);
}

TEST_F(CommandPolicyTest, PrefixesKeptFromConcurrentCallsAreAllKept) {
  auto policy = Policy();
  {
    // The jthreads join when this block ends, so all eight prefixes have been stored before
    // next_run reads them.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      calls.emplace_back([&, i] {
        CallJudgement asked = policy->Judge(*local_, "tool" + std::to_string(i), Permission::kAsk);
        EXPECT_FALSE(asked.remember());
        EXPECT_EQ(
            policy->Judge(*local_, "tool" + std::to_string(i) + " x", Permission::kAsk).permission,
            Permission::kAllow);
      });
    }
  }
  // A fresh policy knows only what reached the store. If one thread's write had replaced
  // another's, the lost prefix would show up here as kAsk.
  auto next_run = Policy();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(next_run->Judge(*local_, "tool" + std::to_string(i), Permission::kAsk).permission,
              Permission::kAllow)
        << i;
  }
}

TEST_F(CommandPolicyTest, RememberAfterThePolicyIsGoneIsAnErrorNotACrash) {
  // The temporary policy is destroyed at the end of this statement, while asked and its remember
  // callback live on. The callback must then return an error, and the last check shows that
  // nothing was stored.
  CallJudgement asked = Policy()->Judge(*local_, "make", Permission::kAsk);
  ASSERT_TRUE(asked.remember);
  EXPECT_TRUE(asked.remember());
  EXPECT_EQ(Policy()->Judge(*local_, "make", Permission::kAsk).permission, Permission::kAsk);
}

TEST_F(CommandPolicyTest, WithoutAWorkingBubblewrapCommandsRunUnsandboxedAndSaySo) {
  CommandPolicyOptions o;
  o.place = {.project = dir_.path(), .home = "/nonexistent-home"};
  o.sandbox = {.mode = SandboxMode::kWorkspaceWrite,
               .bwrap = "/nonexistent/bwrap",
               .project = dir_.path(),
               .temp_dir = "/tmp"};
  // The probe cannot succeed because the bwrap path does not exist, so the policy falls back to
  // running commands directly.
  o.probe_sandbox = true;
  auto policy = std::make_shared<CommandPolicy>(std::move(o));
  EXPECT_FALSE(policy->Sandboxed(*local_));
  EXPECT_EQ(policy->Describe(), "off (bubblewrap is not installed or cannot make a sandbox here)");
  RunResult run = policy->Run(*local_, local_->GetContext(), "sh", {"-c", "echo plain"});
  EXPECT_FALSE(run.err) << run.output;
  EXPECT_EQ(run.output, "plain\n");
}

TEST_F(CommandPolicyTest, OverSshRulesAllowNothingAndTheQuestionSaysItIsNotSandboxed) {
  auto remote = NewContext(CancelCtx(), "/");
  // The remote file system is what makes this context count as SSH; the policy is the same as in
  // the local tests.
  remote->SetFS(std::make_shared<testing::FakeRemoteFS>(RemoteEndpoint{.label = "me@box"}));
  auto policy = Policy();
  // Locally the allow rule would let `git status` through. Here it asks, and the empty
  // always_allow means no prefix is offered for keeping.
  CallJudgement asked = policy->Judge(*remote, "git status", Permission::kAsk);
  EXPECT_EQ(asked.permission, Permission::kAsk);
  EXPECT_EQ(asked.note, "It runs on me@box over SSH, not in the sandbox.");
  EXPECT_TRUE(asked.always_allow.empty());
  // A base of kAllow still holds over SSH, and so do the deny rules; only the allow rules lose
  // their effect.
  EXPECT_EQ(policy->Judge(*remote, "make", Permission::kAllow).permission, Permission::kAllow);
  EXPECT_EQ(policy->Judge(*remote, "git push", Permission::kAllow).permission, Permission::kDeny);
  EXPECT_FALSE(policy->Sandboxed(*remote));
}

}  // namespace
}  // namespace mivo::tools
