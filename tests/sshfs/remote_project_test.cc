// /ssh with a directory: the directory on the host becomes the project (base path, jail, ignore
// file), remote commands start there, and the model is told where it works.
#include <gmock/gmock.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "coding/commands.h"
#include "coding/project_instructions.h"
#include "coding/workflow.h"
#include "core/context.h"
#include "sshfs_fixture.h"
#include "support/recording_output.h"
#include "tools/bodies.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests share one route: a slash command goes through wf_, which acts on ctx_. The result is
// then read back from the filesystem and base path of ctx_ and from the status and history of wf_.
class RemoteProjectTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the setup would go on with a server that may not be up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any command looks up the alias.
    std::ofstream(server_->Home() + "/.ssh/config")
        << "Host testbox\n  HostName 127.0.0.1\n  Port " << server_->port() << "\n  User root\n";
    settings::Settings s;
    s.paths.home.value = server_->Home();
    s.ssh.private_key_path.value = server_->Path("client_key");
    s.ssh.lang.value = "C.UTF-8";
    // The second value holds a quote and a space, which must survive the remote shell. The third
    // line has shell syntax in its name and must not reach the environment at all.
    s.ssh.locale.value = "LC_TIME=POSIX\nLC_MESSAGES=it's C\nLC_X;touch /tmp/x=1\n";
    wf_ =
        std::make_unique<coding::MivoAgentWorkflow>(std::make_shared<const settings::Settings>(s));
    // Tests pass work_.path() but expect this form with links resolved, which is what the base
    // path and the remote pwd show.
    project_ = std::filesystem::canonical(work_.path()).string();
  }
  void TearDown() override {
    if (ctx_) (void)ctx_->FS()->Close();
  }
  std::expected<std::string, Error> Ssh(const std::string& words) {
    return wf_->Command(ctx_, "/ssh " + words, out_);
  }
  // A refusal or a lost connection is expected in the returned text, not in r.err, so this helper
  // also serves the calls that are meant to be turned down.
  std::string Tool(const ToolExecute& tool, const nlohmann::json& args) {
    ToolResult r = tool(ctx_, args, out_);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.text;
  }
  // No directory is passed to Run, so the answer shows where remote commands start by themselves.
  std::string Pwd() {
    RunResult r = ctx_->FS()->Run(ctx_->GetContext(), "pwd", {});
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::string(r.output.substr(0, r.output.find('\n')));
  }

  std::unique_ptr<coding::MivoAgentWorkflow> wf_;
  // A base path that differs from every project used here, so a test can tell whether a command
  // has changed it.
  std::shared_ptr<Context> ctx_ = NewContext(CancelCtx(), "/nowhere/local");
  mivo::testing::RecordingOutput out_;
  std::string project_;
};

TEST_F(RemoteProjectTest, TheNamedDirectoryIsTheRemoteProject) {
  work_.Write("sub/e.txt", "inside\n");
  work_.Write(".cursorignore", "secret.txt\n");
  work_.Write("secret.txt", "token\n");
  work_.Write("AGENTS.md", "Remote rules.\n");
  // The second round runs with the first connection still in place, so it also covers switching
  // from one SSH project to another.
  for (const std::string& words : {"testbox " + work_.path(), "testbox:" + work_.path()}) {
    auto reply = Ssh(words);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, "Switched to SSH: testbox:" + project_);
    EXPECT_EQ(ctx_->GetBasePath(), project_);
    EXPECT_EQ(Pwd(), project_);
    // The locale of this side (a variable whose name is not a name left out), and no terminal.
    RunResult env = ctx_->FS()->Run(ctx_->GetContext(), "sh",
                                    {"-c", "echo \"$LANG|$LC_TIME|$LC_MESSAGES|$TERM\"; env"});
    // The first output line is the echo with the four values; the full environment follows it,
    // which is what the LC_X check searches.
    EXPECT_THAT(env.output, StartsWith("C.UTF-8|POSIX|it's C|dumb\n")) << env.err.Text();
    EXPECT_THAT(env.output, Not(HasSubstr("LC_X"))) << env.output;
    EXPECT_THAT(Tool(tools::RunReadFile, {{"path", "sub/e.txt"}}), HasSubstr("inside"));
    EXPECT_THAT(Tool(tools::RunReadFile, {{"path", "secret.txt"}}), HasSubstr("protected"));
    EXPECT_THAT(Tool(tools::RunReadFile, {{"path", "/etc/hostname"}}), HasSubstr("jail"));
    EXPECT_EQ(Tool(tools::RunGrep, {{"pattern", "inside"}}), project_ + "/sub/e.txt: 1");
    EXPECT_EQ(Tool(tools::RunGlob, {{"pattern", "*.txt"}, {"path", "sub"}}),
              project_ + "/sub/e.txt");
    EXPECT_THAT(Tool(tools::RunGrep, {{"pattern", "x"}, {"path", "/usr"}}), HasSubstr("jail"));
    ASSERT_FALSE(wf_->History().empty());
    EXPECT_THAT(wf_->History().back().Content, HasSubstr("`" + project_ + "`"));
  }
  // The context still points at the remote project after the loop, so AGENTS.md is read through
  // its filesystem.
  EXPECT_THAT(coding::ProjectInstructionsSection(ctx_, ctx_->FS(), ""), HasSubstr("Remote rules."));
}

TEST_F(RemoteProjectTest, WithoutADirectoryTheLoginDirectoryIsTheProject) {
  // The expected directory comes from the password database rather than from HOME of the test
  // process, which may differ.
  const passwd* pw = ::getpwnam("root");
  ASSERT_NE(pw, nullptr);
  std::string home = std::filesystem::canonical(pw->pw_dir).string();
  auto reply = Ssh("testbox");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "Switched to SSH: testbox:" + home);
  EXPECT_EQ(ctx_->GetBasePath(), home);
  EXPECT_EQ(Pwd(), home);
  // A relative directory and "~" are taken from the login directory too.
  std::filesystem::create_directories(home + "/.mivo-remote-project-test/app");
  ASSERT_TRUE(Ssh("testbox -s .mivo-remote-project-test/app"));
  EXPECT_EQ(ctx_->GetBasePath(), home + "/.mivo-remote-project-test/app");
  // No local shell expands the "~" here. The current project is already the app directory, so this
  // also shows that "~" means the login directory and not the project.
  ASSERT_TRUE(Ssh("testbox ~/.mivo-remote-project-test"));
  EXPECT_EQ(Pwd(), home + "/.mivo-remote-project-test");
  // This directory lies in the real login directory, outside work_, so it is removed by hand.
  std::filesystem::remove_all(home + "/.mivo-remote-project-test");
}

// The port may follow the host, as in "root@127.0.0.1:2222", with or without a configured alias.
TEST_F(RemoteProjectTest, APortAfterTheHostConnectsThere) {
  std::string dest = "root@127.0.0.1:" + std::to_string(server_->port());
  // An entry for a port other than 22 has the form "[host]:port" in known_hosts. Appending keeps
  // the entries already there.
  std::ofstream(server_->Home() + "/.ssh/known_hosts", std::ios::app)
      << "[127.0.0.1]:" << server_->port() << " " << server_->HostPublicKey() << "\n";
  auto reply = Ssh(dest + " " + work_.path());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "Switched to SSH: " + dest + ":" + project_);
  EXPECT_EQ(Pwd(), project_);
}

TEST_F(RemoteProjectTest, AMissingDirectoryKeepsTheFilesystemAsItWas) {
  work_.Write("file.txt", "");
  auto before = ctx_->FS();
  // Two different failures: a path that does not exist, and one that exists but is a regular file.
  for (const std::string& dir : {work_.Join("missing"), work_.Join("file.txt")}) {
    auto reply = Ssh("testbox " + dir);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Text(), StartsWith("SSH directory: ")) << reply.error().Text();
    EXPECT_EQ(ctx_->FS(), before);
    EXPECT_EQ(ctx_->GetBasePath(), "/nowhere/local");
  }
  // Two directories are one too many. The usage text comes back as a normal reply, not as an
  // error.
  EXPECT_EQ(Ssh("testbox /a /b").value(), "Usage: /ssh user@host [-s] [remote_path]");
}

// A dropped connection is named as such by every tool, shows on the status line, and a bare /ssh
// connects again to the same place with the conversation kept.
TEST_F(RemoteProjectTest, ALostConnectionIsReportedAndABareSshReconnects) {
  work_.Write("a.txt", "needle\n");
  ASSERT_TRUE(Ssh("testbox " + work_.path()));
  EXPECT_THAT(wf_->GetStatus(), HasSubstr("  ssh: testbox:" + project_));
  EXPECT_THAT(wf_->GetStatus(), Not(HasSubstr("disconnected")));
  // A marker that can be found again after reconnecting, to show that the history was not started
  // afresh.
  wf_->AppendHistory({.Role = "user", .Content = "remember me"});
  server_->DropSessions();
  const std::string lost = "error: connection to testbox lost";
  // The last entry searches "sub", which this test never creates: the answer must still name the
  // lost connection, not a missing path.
  for (auto [tool, args] : std::vector<std::pair<ToolExecute, nlohmann::json>>{
           {tools::RunReadFile, {{"path", "a.txt"}}},
           {tools::RunWriteFile, {{"path", "b.txt"}, {"content", "x"}}},
           {tools::RunEditFile, {{"path", "a.txt"}, {"oldString", "needle"}, {"newString", "n"}}},
           {tools::RunListDir, nlohmann::json::object()},
           {tools::RunGrep, {{"pattern", "needle"}}},
           {tools::RunGlob, {{"pattern", "**/*.txt"}}},
           {tools::RunGrep, {{"pattern", "needle"}, {"path", "sub"}}},
       }) {
    EXPECT_THAT(Tool(tool, args), StartsWith(lost)) << args.dump();
  }
  // Run reports the same loss in its error, without the "error: " that the tools put in front.
  RunResult run = ctx_->FS()->Run(ctx_->GetContext(), "true", {});
  EXPECT_THAT(run.err.Text(), StartsWith("connection to testbox lost")) << run.err.Text();
  const std::string status = wf_->GetStatus();
  EXPECT_THAT(status, HasSubstr("  ssh: testbox:" + project_ + " disconnected"));
  EXPECT_LT(status.find("disconnected"), status.find("session-id:"))
      << "the status line is cut at the screen's edge: the session id goes last";

  // Calls Command directly, because the Ssh helper would leave a space after the command word.
  auto again = wf_->Command(ctx_, "/ssh", out_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "Switched to SSH: testbox:" + project_);
  EXPECT_EQ(Tool(tools::RunGrep, {{"pattern", "needle"}}), project_ + "/a.txt: 1");
  EXPECT_THAT(wf_->GetStatus(), Not(HasSubstr("disconnected")));
  std::vector<Message> history = wf_->History();
  // Searches the whole history, since switching may add messages of its own after the marker.
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const Message& m) { return m.Content == "remember me"; }));
}

// /local closes the connection before it waits for the request that holds the run lock, so a
// request stuck on the host ends at once instead of keeping /local waiting.
TEST_F(RemoteProjectTest, LocalEndsARequestStuckOnTheHost) {
  ASSERT_TRUE(Ssh("testbox " + work_.path()));
  std::promise<void> locked;
  RunResult stuck;
  std::thread request([&] {
    // Held until the lambda ends, that is until Run returns, so /local can get the lock only once
    // the sleep has been broken off.
    coding::MivoAgentWorkflow::RunLock lock(*wf_);
    locked.set_value();
    stuck = ctx_->FS()->Run(ctx_->GetContext(), "sleep", {"600"});
  });
  // Without this wait /local could run first, and the sleep would then start on the local
  // filesystem.
  locked.get_future().wait();
  auto reply = wf_->Command(ctx_, "/local", out_);
  // Joins before the fatal assertion below: returning with a joinable thread would terminate the
  // process. It also makes reading "stuck" free of a race.
  request.join();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_THAT(*reply, StartsWith("Switched to local: "));
  // Closing on purpose gives this error, and it proves that the sleep was cut short rather than
  // waited out.
  EXPECT_TRUE(Is(stuck.err, ErrConnectionClosed)) << stuck.err.Text();
  EXPECT_EQ(ctx_->FS()->Kind(), FSKind::kLocal);
  EXPECT_THAT(wf_->GetStatus(), Not(HasSubstr("ssh:")));
}

}  // namespace
}  // namespace mivo::sshfs::testing
