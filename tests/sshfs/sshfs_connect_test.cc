// Connecting to the real server: host-key verification, key and password authentication, the
// user's configuration end to end, and superuser mode.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sshfs/auth.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using ConnectTest = SshServerTest;

TEST_F(ConnectTest, AnUnknownHostKeyRefusesTheConnection) {
  server_->ForgetHostKey();
  auto fs = NewSSHFS(RootConfig());
  ASSERT_FALSE(fs);
  EXPECT_TRUE(Is(fs.error(), ErrHostKeyUnknown)) << fs.error().Text();
  EXPECT_NE(fs.error().Text().find("SHA256:"), std::string::npos) << "the fingerprint is shown";
}

TEST_F(ConnectTest, AChangedHostKeyRefusesTheConnection) {
  server_->TrustOtherHostKey();
  auto fs = NewSSHFS(RootConfig());
  ASSERT_FALSE(fs);
  EXPECT_TRUE(Is(fs.error(), ErrHostKeyChanged)) << fs.error().Text();
}

TEST_F(ConnectTest, AHostKeyCallbackDecidesInsteadOfKnownHosts) {
  server_->ForgetHostKey();
  SSHConfig cfg = RootConfig();
  HostKeyInfo seen;
  Error refuse = Error::New("not this one");
  cfg.HostKeyCallback = [&](const HostKeyInfo& info) {
    seen = info;
    return refuse;
  };
  auto refused = NewSSHFS(cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), refuse));
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.port, server_->port());
  EXPECT_EQ(seen.key_type + " " + seen.public_key, server_->HostPublicKey());

  cfg.HostKeyCallback = [](const HostKeyInfo&) { return Error(); };
  auto accepted = NewSSHFS(cfg);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*accepted)->ConnectedAddr(), server_->Address());
}

TEST_F(ConnectTest, AKeyTheServerDoesNotKnowIsRefused) {
  mivo::testing::TempDir keys;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keys.Join("k")).c_str()), 0);
  SSHConfig cfg = RootConfig();
  cfg.PrivateKey = keys.Read("k");
  auto fs = NewSSHFS(cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("unable to authenticate"), std::string::npos)
      << fs.error().Text();
}

TEST_F(ConnectTest, NothingListeningFailsWithTheClientsMessage) {
  SSHConfig cfg = RootConfig();
  cfg.Host = "127.0.0.1:1";
  auto fs = NewSSHFS(cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("connect to 127.0.0.1:1"), std::string::npos)
      << fs.error().Text();
}

TEST_F(ConnectTest, MalformedAddressesAreRefusedBeforeDialling) {
  for (const char* host : {"[[::1]]:22", "[::1]:22x", "host:0", "[::1]junk"}) {
    SSHConfig cfg = RootConfig();
    cfg.Host = host;
    auto fs = NewSSHFS(cfg);
    ASSERT_FALSE(fs) << host;
    EXPECT_NE(fs.error().Text().find("address"), std::string::npos) << fs.error().Text();
  }
}

// The whole road of /ssh: target, the user's configuration, the environment, then the connection.
class UserConnectTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    password_ = SshServer::TestUserPassword();
    if (!password_) GTEST_SKIP() << "no test user";
    std::ofstream(server_->Home() + "/.ssh/config")
        << "Host testbox\n  HostName 127.0.0.1\n  Port " << server_->port() << "\n  User "
        << SshServer::kTestUser << "\n  IdentityFile ~/.ssh/none_%r\n";
  }
  std::optional<std::string> password_;
};

TEST_F(UserConnectTest, PasswordLoginThroughAConfiguredAlias) {
  ScopedEnv password("SSH_PASSWORD", *password_);
  ScopedEnv key("SSH_PRIVATE_KEY_PATH", std::nullopt);
  auto cfg = BuildSSHConfig("testbox", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "127.0.0.1:" + std::to_string(server_->port()));
  auto fs = Connect(*cfg);
  ASSERT_NE(fs, nullptr);
  RunResult r = fs->Run(CancelCtx(), "id", {"-un"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(r.output.find(SshServer::kTestUser), std::string::npos) << r.output;
}

TEST_F(UserConnectTest, AWrongPasswordFailsWithoutShowingIt) {
  const std::string wrong = "Wrong-Password-4711";
  ScopedEnv password("SSH_PASSWORD", wrong);
  auto cfg = BuildSSHConfig("testbox", false);
  ASSERT_TRUE(cfg);
  auto fs = NewSSHFS(*cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("unable to authenticate"), std::string::npos);
  EXPECT_EQ(fs.error().Text().find(wrong), std::string::npos);
}

TEST_F(UserConnectTest, SuperuserModeWithoutSudoRightsFailsClearly) {
  ScopedEnv password("SSH_PASSWORD", *password_);
  auto cfg = BuildSSHConfig("testbox", true);
  ASSERT_TRUE(cfg);
  auto fs = NewSSHFS(*cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("sudo"), std::string::npos) << fs.error().Text();
}

using SuperuserTest = SshServerTest;

// Whether some process of the server runs the SFTP server under sudo.
bool SftpServerRunsUnderSudo(pid_t) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.starts_with(std::string("sudo\0", 5)) &&
        cmdline.find("sftp-server") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(SuperuserTest, WritesARootOwnedFileThroughSudo) {
  auto fs = Connect(RootConfig(/*sudo=*/true));
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->sudo());
  EXPECT_TRUE(SftpServerRunsUnderSudo(0)) << "the SFTP server must run under sudo";
  std::string dir = work_.Join("root-only");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/owned.conf";
  ASSERT_FALSE(fs->WriteFile(path, "setting=1\n", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = fs->ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "setting=1\n");

  RunResult r = fs->Run(CancelCtx(), "id", {"-u"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(r.output.find("0\n"), std::string::npos);
  EXPECT_FALSE(fs->Close());
  EXPECT_FALSE(fs->Close());
}

}  // namespace
}  // namespace mivo::sshfs::testing
