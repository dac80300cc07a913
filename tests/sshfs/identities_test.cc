// Every identity is offered in order, as ssh offers them: each IdentityFile of the configuration,
// or else the default files id_ed25519, id_ecdsa and id_rsa; a key the server does not know is
// no reason to stop.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/local_os.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

class IdentitiesTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ssh_dir_ = server_->Home() + "/.ssh";
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa", "stranger", "known"}) {
      std::filesystem::remove(ssh_dir_ + "/" + name);
    }
    std::filesystem::remove(ssh_dir_ + "/config");
    // A key the server has never seen.
    LocalOS local;
    RunResult r = local.Run(CancelCtx(), "ssh-keygen",
                            {"-q", "-t", "ed25519", "-N", "", "-f", work_.Join("stranger")});
    ASSERT_FALSE(r.err) << r.output;
    std::filesystem::copy_file(work_.Join("stranger"), ssh_dir_ + "/stranger");
    dest_ = "root@127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa", "stranger", "known", "config"}) {
      std::filesystem::remove(ssh_dir_ + "/" + name);
    }
  }
  void Place(const std::string& from, const std::string& name) {
    std::filesystem::copy_file(from, ssh_dir_ + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::expected<std::shared_ptr<SSHFS>, Error> ConnectTo() {
    auto cfg = BuildSSHConfig(dest_, false, {.home = server_->Home(), .user = "root"});
    if (!cfg) return std::unexpected(cfg.error());
    return NewSSHFS(*cfg);
  }
  std::string ssh_dir_;
  std::string dest_;
};

TEST_F(IdentitiesTest, TheDefaultIdentitiesAreTriedInOrder) {
  Place(ssh_dir_ + "/stranger", "id_ed25519");
  Place(server_->Path("client_key"), "id_ecdsa");
  auto fs = ConnectTo();
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_FALSE((*fs)->Close());
}

TEST_F(IdentitiesTest, EveryConfiguredIdentityFileIsTriedInOrder) {
  Place(server_->Path("client_key"), "known");
  std::ofstream(ssh_dir_ + "/config")
      << "Host 127.0.0.1\n  IdentityFile ~/.ssh/missing\n  IdentityFile ~/.ssh/stranger\n"
      << "  IdentityFile ~/.ssh/known\n";
  // The default files are not offered when the configuration names identities.
  Place(ssh_dir_ + "/stranger", "id_rsa");
  auto fs = ConnectTo();
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_FALSE((*fs)->Close());
  std::filesystem::remove(ssh_dir_ + "/known");
  auto refused = ConnectTo();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("unable to authenticate"));
}

// The keys of an ssh-agent come first, and may be all there is.
TEST_F(IdentitiesTest, AnAgentsKeysAreTriedFirst) {
  std::string socket = work_.Join("agent.sock");
  LocalOS local;
  // In the foreground, ended by cancelling its run.
  CancelCtx agent_ctx = CancelCtx().WithCancel();
  std::jthread agent([&] { (void)local.Run(agent_ctx, "ssh-agent", {"-D", "-a", socket}); });
  // Ended on every way out of the test, before the thread is joined.
  struct Ender {
    CancelCtx& ctx;
    ~Ender() { ctx.Cancel(); }
  } ender{agent_ctx};
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult added =
      local.Run(CancelCtx(), "env",
                {"SSH_AUTH_SOCK=" + socket, "ssh-add", "-q", server_->Path("client_key")});
  EXPECT_FALSE(added.err) << added.output;
  Place(ssh_dir_ + "/stranger", "id_rsa");  // refused, and only offered after the agent's
  auto cfg = BuildSSHConfig(dest_, false,
                            {.home = server_->Home(), .user = "root", .agent_socket = socket});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto fs = NewSSHFS(*cfg);
  EXPECT_TRUE(fs) << fs.error().Text();
  std::filesystem::remove(ssh_dir_ + "/id_rsa");
  auto only_agent = BuildSSHConfig(
      dest_, false, {.home = server_->Home(), .user = "root", .agent_socket = socket});
  ASSERT_TRUE(only_agent) << only_agent.error().Text();
  auto fs2 = NewSSHFS(*only_agent);
  EXPECT_TRUE(fs2) << fs2.error().Text();
}

TEST_F(IdentitiesTest, NoIdentityAtAllNamesTheLastDefault) {
  auto none = ConnectTo();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), ::testing::StartsWith("no usable private key: "));
  EXPECT_THAT(none.error().Text(), ::testing::HasSubstr("id_rsa"));
}

}  // namespace
}  // namespace mivo::sshfs::testing
