/*
 * Shares one sshd among the tests of a suite while giving each test a fresh client state. The
 * server is created only where it can run; elsewhere the pointer stays null and SetUp skips.
 * Settings are built from the server's files, so they need a running server.
 */
#include "sshfs_fixture.h"

#include <fstream>
#include <sstream>

namespace mivo::sshfs::testing {

SshServer* SshServerTest::server_ = nullptr;

void SshServerTest::SetUpTestSuite() {
  if (SshServer::Unavailable().empty()) server_ = new SshServer();
}

void SshServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void SshServerTest::SetUp() {
  if (std::string why = SshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(server_, nullptr);
  ASSERT_EQ(server_->error(), "");
  server_->ResetClientFiles();
  home_ = std::make_unique<ScopedEnv>("HOME", server_->Home());
}

SSHConfig SshServerTest::RootConfig(bool sudo) {
  std::ifstream key(server_->Path("client_key"));
  std::stringstream ss;
  ss << key.rdbuf();
  SSHConfig cfg;
  cfg.Host = server_->Address();
  cfg.User = "root";
  cfg.PrivateKey = ss.str();
  cfg.Sudo = sudo;
  cfg.KnownHostsPath = server_->Home() + "/.ssh/known_hosts";
  return cfg;
}

SSHConfig SshServerTest::PasswordConfig(const std::string& user, const std::string& password) {
  SSHConfig cfg = RootConfig();
  cfg.User = user;
  // Without a key, only the password can log the user in.
  cfg.PrivateKey.clear();
  cfg.Password = password;
  return cfg;
}

std::shared_ptr<SSHFS> SshServerTest::Connect(const SSHConfig& cfg) {
  auto fs = NewSSHFS(cfg);
  // Not fatal, since ASSERT cannot be used in a function returning a value; callers must check for
  // null.
  EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Text()) << "\n" << server_->Log();
  return fs ? *fs : nullptr;
}

}  // namespace mivo::sshfs::testing
