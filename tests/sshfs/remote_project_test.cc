// /ssh with a directory: the directory on the host becomes the project (base path, jail, ignore
// file), remote commands start there, and the model is told where it works.
#include <gmock/gmock.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>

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

class RemoteProjectTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(server_->Home() + "/.ssh/config")
        << "Host testbox\n  HostName 127.0.0.1\n  Port " << server_->port() << "\n  User root\n";
    settings::Settings s;
    s.paths.home.value = server_->Home();
    s.ssh.private_key_path.value = server_->Path("client_key");
    wf_ =
        std::make_unique<coding::MivoAgentWorkflow>(std::make_shared<const settings::Settings>(s));
    project_ = std::filesystem::canonical(work_.path()).string();
  }
  void TearDown() override {
    if (ctx_) (void)ctx_->FS()->Close();
  }
  std::expected<std::string, Error> Ssh(const std::string& words) {
    return wf_->Command(ctx_, "/ssh " + words, out_);
  }
  std::string Tool(const ToolExecute& tool, const nlohmann::json& args) {
    ToolResult r = tool(ctx_, args, out_);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.text;
  }
  std::string Pwd() {
    RunResult r = ctx_->FS()->Run(ctx_->GetContext(), "pwd", {});
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::string(r.output.substr(0, r.output.find('\n')));
  }

  std::unique_ptr<coding::MivoAgentWorkflow> wf_;
  std::shared_ptr<Context> ctx_ = NewContext(CancelCtx(), "/nowhere/local");
  mivo::testing::RecordingOutput out_;
  std::string project_;
};

TEST_F(RemoteProjectTest, TheNamedDirectoryIsTheRemoteProject) {
  work_.Write("sub/e.txt", "inside\n");
  work_.Write(".cursorignore", "secret.txt\n");
  work_.Write("secret.txt", "token\n");
  work_.Write("AGENTS.md", "Remote rules.\n");
  for (const std::string& words : {"testbox " + work_.path(), "testbox:" + work_.path()}) {
    auto reply = Ssh(words);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, "Switched to SSH: testbox:" + project_);
    EXPECT_EQ(ctx_->GetBasePath(), project_);
    EXPECT_EQ(Pwd(), project_);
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
  EXPECT_THAT(coding::ProjectInstructionsSection(ctx_, ctx_->FS(), ""), HasSubstr("Remote rules."));
}

TEST_F(RemoteProjectTest, WithoutADirectoryTheLoginDirectoryIsTheProject) {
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
  ASSERT_TRUE(Ssh("testbox ~/.mivo-remote-project-test"));
  EXPECT_EQ(Pwd(), home + "/.mivo-remote-project-test");
  std::filesystem::remove_all(home + "/.mivo-remote-project-test");
}

TEST_F(RemoteProjectTest, AMissingDirectoryKeepsTheFilesystemAsItWas) {
  work_.Write("file.txt", "");
  auto before = ctx_->FS();
  for (const std::string& dir : {work_.Join("missing"), work_.Join("file.txt")}) {
    auto reply = Ssh("testbox " + dir);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Text(), StartsWith("SSH directory: ")) << reply.error().Text();
    EXPECT_EQ(ctx_->FS(), before);
    EXPECT_EQ(ctx_->GetBasePath(), "/nowhere/local");
  }
  EXPECT_EQ(Ssh("testbox /a /b").value(), "Usage: /ssh user@host [-s] [remote_path]");
}

}  // namespace
}  // namespace mivo::sshfs::testing
