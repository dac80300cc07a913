// Commands in the bubblewrap sandbox, run for real: what they may write and reach, and the way
// out of the sandbox that asks every time.
#include "tools/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/minimal_environment.h"
#include "support/recording_output.h"
#include "support/temp_dir.h"
#include "tools/bodies.h"
#include "tools/checks.h"
#include "tools/command_policy.h"

namespace mivo::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Follows links, and any failure of stat counts as "not there", so a link that leads nowhere does
// too.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A listening TCP socket on 127.0.0.1; connections wait in its backlog.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one, so test runs side by side do not
    // collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow
    // that in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No accept is needed: the kernel completes the handshake for connections in the backlog,
    // which is all the client has to see.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // bind chose the port, so it is known only now, and it comes in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A project with a small C program and its test, a .git directory, a home and a temporary
// directory of its own, and the policy that runs commands there in the sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running as well, so machines without a working
    // bubblewrap report skipped tests and not failed ones.
    if (!SandboxWorks("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap cannot run here";
    dir_.Write("project/main.c", "#include <stdio.h>\nint main(void){puts(\"ok\");return 0;}\n");
    // "test" depends on "hello", so one make call compiles, writes into the project and runs the
    // result. Recipe lines must begin with a tab.
    dir_.Write("project/Makefile",
               "all: hello\nhello: main.c\n\tcc -o hello main.c\ntest: hello\n\t./hello\n");
    dir_.Write("project/.git/HEAD", "ref: refs/heads/main\n");
    // The content does not matter; writing a file is how the home directory comes to exist, and
    // the next line does the same for tmp.
    dir_.Write("home/.profile", "");
    dir_.Write("tmp/.keep", "");
  }

  // An empty `temp_dir` means the test's own tmp directory; CanWriteTmp passes the real /tmp. The
  // key and the agent socket are put in so that CommandsGetTheMinimalEnvironment can see them left
  // out.
  std::shared_ptr<CommandPolicy> Policy(SandboxMode mode, bool network = false,
                                        std::string temp_dir = "") {
    CommandPolicyOptions o;
    // Kept under the test's directory, so no run reads or changes the list of a real user.
    o.store = dir_.Join("state/allowed-commands.json");
    o.place = {.project = dir_.Join("project"), .home = dir_.Join("home")};
    o.sandbox = {.mode = mode,
                 .network = network,
                 .project = dir_.Join("project"),
                 .git_dir = dir_.Join("project/.git"),
                 .temp_dir = temp_dir.empty() ? dir_.Join("tmp") : temp_dir,
                 .environment = MinimalEnvironment({{"HOME", dir_.Join("home")},
                                                    {"PATH", "/usr/bin:/bin"},
                                                    {"OPENAI_API_KEY", "sk-secret"},
                                                    {"SSH_AUTH_SOCK", "/run/agent"}})};
    return std::make_shared<CommandPolicy>(std::move(o));
  }

  // The command run with `sh -c` in the project directory.
  RunResult Sh(const CommandPolicy& policy, const std::string& command) {
    // The context's directory is "/", so the command changes to the project by itself. The exit
    // status is that of the last step in `command`.
    return policy.Run(*ctx_, ctx_->GetContext(), "sh",
                      {"-c", "cd '" + dir_.Join("project") + "' && " + command});
  }

  testing::TempDir dir_;
  std::shared_ptr<Context> ctx_ = NewContext(CancelCtx(), "/");
};

// The wording matters more than the failure: an ordinary user could not write to /etc anyway, but
// "Read-only file system" shows that the mount refused it and not the file's permissions.
TEST_F(SandboxTest, CannotCreateAFileInHomeOrEtc) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite);
  for (const std::string& path :
       {dir_.Join("home/planted"), std::string("/etc/mivo-sandbox-probe")}) {
    RunResult run = Sh(*policy, "touch " + path);
    EXPECT_TRUE(run.err) << path;
    EXPECT_THAT(run.output, HasSubstr("Read-only file system")) << path;
    EXPECT_TRUE(LooksLikeSandboxRefusal(run.output));
    EXPECT_FALSE(PathExists(path)) << path;
  }
  // Outside the sandbox the same command works: the refusal was the sandbox's.
  RunResult outside = policy->Run(*ctx_, ctx_->GetContext(), "touch", {dir_.Join("home/planted")},
                                  /*outside=*/true);
  EXPECT_FALSE(outside.err) << outside.output;
  EXPECT_TRUE(PathExists(dir_.Join("home/planted")));
}

TEST_F(SandboxTest, WritesTheProjectAndTheTemporaryDirectoryButNotGit) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite);
  // The semicolon makes the step in .git run whatever came before and makes its status the one
  // reported. The write to out.txt is judged by the file it leaves.
  RunResult run = Sh(*policy, "echo built > out.txt && echo t > \"$TMPDIR/t\" ; touch .git/x");
  EXPECT_TRUE(run.err);  // the last step, in .git
  EXPECT_THAT(run.output, HasSubstr("Read-only file system"));
  EXPECT_EQ(dir_.Read("project/out.txt"), "built\n");
  EXPECT_FALSE(PathExists(dir_.Join("project/.git/x")));
}

TEST_F(SandboxTest, CanWriteTmp) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite, false, "/tmp");
  // The process id keeps the name apart from that of another run, since this file lands in the
  // /tmp that all share.
  const std::string probe = "/tmp/mivo-sandbox-probe-" + std::to_string(::getpid());
  RunResult run = Sh(*policy, "echo hi > " + probe);
  EXPECT_FALSE(run.err) << run.output;
  // Seen from outside the sandbox, so the command wrote to the real /tmp and not to a private one
  // that vanished with it.
  EXPECT_TRUE(PathExists(probe));
  ::unlink(probe.c_str());
}

TEST_F(SandboxTest, ReadOnlyModeWritesNoProjectFile) {
  auto policy = Policy(SandboxMode::kReadOnly);
  RunResult run = Sh(*policy, "touch made-here");
  EXPECT_TRUE(run.err);
  EXPECT_FALSE(PathExists(dir_.Join("project/made-here")));
  // Reading the project and writing scratch files still work in this mode; only lasting changes to
  // the project are refused.
  EXPECT_FALSE(Sh(*policy, "cat main.c > /dev/null && echo x > \"${TMPDIR:-/tmp}/scratch\"").err);
}

TEST_F(SandboxTest, ReachesALoopbackListenerOnlyWithNetworkAllowed) {
  LoopbackListener listener;
  // Uses bash's own /dev/tcp, so no network program has to be installed. The exec fails, and with
  // it the command, when the connection cannot be made.
  const std::string connect =
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "'";
  // Without the network the sandbox has a loopback of its own where nothing listens, so the same
  // address and port lead nowhere.
  RunResult closed = Sh(*Policy(SandboxMode::kWorkspaceWrite), connect);
  EXPECT_TRUE(closed.err);
  EXPECT_TRUE(LooksLikeSandboxRefusal(closed.output)) << closed.output;
  RunResult open = Sh(*Policy(SandboxMode::kWorkspaceWrite, /*network=*/true), connect);
  EXPECT_FALSE(open.err) << open.output;

  auto session = Policy(SandboxMode::kWorkspaceWrite);
  // The policy was built without network, so this shows that the permission takes effect on one
  // already in use.
  session->AllowNetworkForSession(true);
  EXPECT_FALSE(Sh(*session, connect).err);
  EXPECT_EQ(session->Describe(), "workspace-write, network allowed");
}

TEST_F(SandboxTest, BuildsAndTestsACProjectThroughTheChecks) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite);
  ::testing::internal::CaptureStderr();
  ToolResult r = RunCheckCommand(ctx_->GetContext(), ctx_,
                                 "make -C " + dir_.Join("project") + " -j2 test", policy.get());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.err) << r.text;
  EXPECT_THAT(r.text, HasSubstr("ok"));
  // The program is left in the real project, so the build did not happen on a copy.
  EXPECT_TRUE(PathExists(dir_.Join("project/hello")));
}

TEST_F(SandboxTest, ACheckTheSandboxRefusedSaysSo) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite);
  settings::Tools checks;
  // Two commands that both fail, one because home is read-only and one by itself, so the hint
  // about the sandbox has to tell them apart.
  checks.checks["tests"].value = {
      .Enabled = true, .Commands = {{"home", "touch " + dir_.Join("home/x")}, {"plain", "false"}}};
  testing::RecordingOutput out;
  ToolResult r = RunTests(checks, ctx_, {}, out, policy.get());
  EXPECT_TRUE(r.failed);
  EXPECT_THAT(r.text, HasSubstr("Command home failed: touch: cannot touch"));
  EXPECT_THAT(r.text, HasSubstr("(The sandbox (workspace-write) may have caused this failure.)"));
  // The first and the last place found are the same, so the hint occurs exactly once.
  EXPECT_EQ(r.text.find("may have caused"), r.text.rfind("may have caused"));  // not for "false"
  EXPECT_FALSE(PathExists(dir_.Join("home/x")));
}

// The positive check on HOME matters: an empty environment would pass the two that follow.
TEST_F(SandboxTest, CommandsGetTheMinimalEnvironment) {
  RunResult run = Sh(*Policy(SandboxMode::kWorkspaceWrite), "env");
  EXPECT_FALSE(run.err) << run.output;
  EXPECT_THAT(run.output, HasSubstr("HOME=" + dir_.Join("home")));
  EXPECT_THAT(run.output, Not(HasSubstr("sk-secret")));
  EXPECT_THAT(run.output, Not(HasSubstr("SSH_AUTH_SOCK")));
}

TEST_F(SandboxTest, RunningOutsideTheSandboxAsksEveryTime) {
  auto policy = Policy(SandboxMode::kWorkspaceWrite);
  // The answers are used up in order, "y" for the first question and "n" for the second.
  testing::RecordingOutput out({"y", "n"});
  auto command = [&](const std::string& file) {
    return nlohmann::json{{"command", "touch " + dir_.Join("home/" + file)}};
  };
  // The command first fails inside the sandbox, and the yes then runs it again outside, which is
  // why the file exists and the result is not a failure.
  ToolResult first = RunCommand(ctx_, command("once"), out, policy.get());
  EXPECT_FALSE(first.failed) << first.text;
  EXPECT_TRUE(PathExists(dir_.Join("home/once")));
  // The same kind of command again: the earlier yes must not carry over, so a new question comes,
  // and the no leaves the sandbox's failure as the result.
  ToolResult second = RunCommand(ctx_, command("twice"), out, policy.get());
  EXPECT_TRUE(second.failed);
  EXPECT_THAT(second.text, HasSubstr("The sandbox (workspace-write) may have caused this failure"));
  EXPECT_FALSE(PathExists(dir_.Join("home/twice")));
  auto questions = out.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_THAT(questions[1].Text, HasSubstr("Run it outside the sandbox this once?"));
  // Only yes or no answers it: a request typed while it waits must not count as either.
  EXPECT_EQ(questions[1].Choices.size(), 2u);
}

// The status 3 comes from the command itself and nothing in its output points to the sandbox, so
// running it outside is not offered.
TEST_F(SandboxTest, AFailureTheSandboxDidNotCauseAsksNothing) {
  testing::RecordingOutput out;  // a question would find no answer and fail the test
  ToolResult r =
      RunCommand(ctx_, {{"command", "exit 3"}}, out, Policy(SandboxMode::kWorkspaceWrite).get());
  EXPECT_TRUE(r.failed);
  EXPECT_THAT(r.text, HasSubstr("exit status 3"));
  EXPECT_TRUE(out.Events(KindQuestion).empty());
}

// Looks only at the argument list and starts nothing, so it also runs where bubblewrap does not.
TEST(SandboxArgsTest, WorkspaceWriteBindsTheProjectAndKeepsGitReadOnly) {
  SandboxLayout layout{.mode = SandboxMode::kWorkspaceWrite,
                       .project = "/p",
                       .git_dir = "/p/.git",
                       .temp_dir = "/tmp",
                       .work_dir = "/p",
                       .environment = {"HOME=/h", "PATH=/bin"}};
  std::vector<std::string> args = SandboxArgs(layout, "sh", {"-c", "true"});
  // True if `seq` stands in the arguments as one unbroken run. It holds `args` by reference, so
  // after the list is built anew below it searches the new one.
  auto at = [&](std::vector<std::string> seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
  };
  EXPECT_TRUE(at({"--ro-bind", "/", "/"}));
  // The order is essential: bubblewrap mounts in the order given and a later mount covers an
  // earlier one. With .git before the project, the writable project would lie on top of it.
  EXPECT_TRUE(at({"--bind", "/p", "/p", "--ro-bind", "/p/.git", "/p/.git"}));
  EXPECT_TRUE(at({"--bind", "/tmp", "/tmp"}));
  EXPECT_TRUE(at({"--unshare-net"}));
  // The environment is cleared first and then filled only from the layout, so nothing of the
  // caller's own gets through.
  EXPECT_TRUE(at({"--clearenv", "--setenv", "HOME", "/h", "--setenv", "PATH", "/bin"}));
  // The "--" ends bubblewrap's options, so those of the command, like "-c", are left for the
  // command.
  EXPECT_TRUE(at({"--chdir", "/p", "--", "sh", "-c", "true"}));
  // Both changes are tested with one list: network access removes --unshare-net, and read-only
  // mode drops the writable project and puts an empty private /tmp in place of the real one.
  layout.network = true;
  layout.mode = SandboxMode::kReadOnly;
  args = SandboxArgs(layout, "sh", {});
  EXPECT_FALSE(at({"--unshare-net"}));
  EXPECT_FALSE(at({"--bind", "/p", "/p"}));
  EXPECT_TRUE(at({"--tmpfs", "/tmp"}));
}

}  // namespace
}  // namespace mivo::tools
