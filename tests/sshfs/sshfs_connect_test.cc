// Connecting to the real server: host-key verification, key and password authentication, the
// user's configuration end to end, and superuser mode.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sshfs/auth.h"
#include "sshfs/connection.h"
#include "sshfs/remote_command.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using ConnectTest = SshServerTest;

// SetUp has just made known_hosts trust the server, so the entry has to be removed inside the
// test; the next test's SetUp puts it back.
TEST_F(ConnectTest, AnUnknownHostKeyRefusesTheConnection) {
  server_->ForgetHostKey();
  auto fs = NewSSHFS(RootConfig());
  ASSERT_FALSE(fs);
  EXPECT_TRUE(Is(fs.error(), ErrHostKeyUnknown)) << fs.error().Text();
  EXPECT_NE(fs.error().Text().find("SHA256:"), std::string::npos) << "the fingerprint is shown";
}

// known_hosts still has a line for this host, only with another key. That must be told apart from
// a host with no line at all, hence a different error than in the test above.
TEST_F(ConnectTest, AChangedHostKeyRefusesTheConnection) {
  server_->TrustOtherHostKey();
  auto fs = NewSSHFS(RootConfig());
  ASSERT_FALSE(fs);
  EXPECT_TRUE(Is(fs.error(), ErrHostKeyChanged)) << fs.error().Text();
}

// Whether the system's ssh client accepts the server with the client home's known_hosts.
bool OpenSshAccepts(const SshServer& server) {
  // Both /dev/null files keep the machine's own ssh settings and known hosts out, so the client
  // home's file alone decides. BatchMode makes ssh fail where it would otherwise wait for an
  // answer at a prompt.
  std::string cmd =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes"
      " -o UserKnownHostsFile=" +
      server.Home() + "/.ssh/known_hosts" + " -o GlobalKnownHostsFile=/dev/null -i " +
      server.Path("client_key") + " -p " + std::to_string(server.port()) +
      " root@127.0.0.1 true >/dev/null 2>&1";
  // The status is 0 only if ssh connected, logged in and ran `true`. Every other failure counts as
  // a refusal too, so the key and the root login have to work for the answer to be about the host
  // key.
  return std::system(cmd.c_str()) == 0;
}

// Markers in known_hosts decide as they do for OpenSSH; every case is checked against ssh too.
TEST_F(ConnectTest, KnownHostsMarkersDecideAsForOpenSsh) {
  std::string host = "[127.0.0.1]:" + std::to_string(server_->port());
  std::string key = server_->HostPublicKey();
  mivo::testing::TempDir other;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.Join("k")).c_str()), 0);
  // The .pub file reads "type base64 comment". Cutting at the last space drops the comment and
  // leaves the same two fields that HostPublicKey() returns.
  std::string other_key = other.Read("k.pub").substr(0, other.Read("k.pub").rfind(' '));
  struct Case {
    std::string name;
    std::string known_hosts;
    const Error* refusal;  // null: accepted
  };
  // A revocation wins wherever it stands, before or after the accepting line, but only for a
  // matching host and the same key. A CA line does not vouch for a plain key: alone it leaves the
  // host unknown, and next to a line with a different plain key the host counts as changed.
  for (const Case& c : std::vector<Case>{
           {"plain", host + " " + key + "\n", nullptr},
           {"revoked after an accepting line",
            host + " " + key + "\n@revoked " + host + " " + key + "\n", &ErrHostKeyRevoked},
           {"revoked by pattern before an accepting line",
            "@revoked [127.0.0.*]:* " + key + "\n" + host + " " + key + "\n", &ErrHostKeyRevoked},
           {"another host's key revoked", host + " " + key + "\n@revoked otherhost " + key + "\n",
            nullptr},
           {"another key revoked", host + " " + key + "\n@revoked " + host + " " + other_key + "\n",
            nullptr},
           {"a CA line names the plain key", "@cert-authority " + host + " " + key + "\n",
            &ErrHostKeyUnknown},
           {"a CA line beside another key",
            "@cert-authority " + host + " " + key + "\n" + host + " " + other_key + "\n",
            &ErrHostKeyChanged}}) {
    SCOPED_TRACE(c.name);
    // The stream below is a temporary that closes at the end of its statement, so the whole
    // content is on disk before ssh-keygen or a client reads it.
    std::string path = server_->Home() + "/.ssh/known_hosts";
    { std::ofstream(path) << c.known_hosts; }
    // The file is written once per case and ssh-keygen -H rewrites it in place, so the pass with
    // readable names has to come first.
    for (bool hashed : {false, true}) {
      if (hashed) {
        ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + path + " >/dev/null 2>&1").c_str()), 0);
      }
      auto fs = NewSSHFS(RootConfig());
      if (c.refusal == nullptr) {
        EXPECT_TRUE(fs) << (fs ? "" : fs.error().Text());
      } else {
        // A fatal check, because the next line reads the error, which exists only if the
        // connection was refused.
        ASSERT_FALSE(fs) << "hashed: " << hashed;
        EXPECT_TRUE(Is(fs.error(), *c.refusal)) << fs.error().Text();
      }
      // Holds the table itself to account: an expectation that differs from what ssh does fails
      // here even if SSHFS agrees with it.
      EXPECT_EQ(OpenSshAccepts(*server_), c.refusal == nullptr) << "hashed: " << hashed;
    }
  }
}

TEST_F(ConnectTest, AHostKeyCallbackDecidesInsteadOfKnownHosts) {
  // With no entry in known_hosts the default check would refuse, so the success further down can
  // come only from the callback.
  server_->ForgetHostKey();
  SSHConfig cfg = RootConfig();
  HostKeyInfo seen;
  Error refuse = Error::New("not this one");
  // The lambda holds references to `seen` and `refuse`, so both must outlive the connection
  // attempt made with this cfg.
  cfg.HostKeyCallback = [&](const HostKeyInfo& info) {
    seen = info;
    return refuse;
  };
  auto refused = NewSSHFS(cfg);
  ASSERT_FALSE(refused);
  // The callback's own error must stay recognisable through Is(), not just turn up as text in a
  // general failure.
  EXPECT_TRUE(Is(refused.error(), refuse));
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.port, server_->port());
  EXPECT_EQ(seen.key_type + " " + seen.public_key, server_->HostPublicKey());

  // An empty Error means the key is accepted.
  cfg.HostKeyCallback = [](const HostKeyInfo&) { return Error(); };
  auto accepted = NewSSHFS(cfg);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*accepted)->ConnectedAddr(), server_->Address());
}

TEST_F(ConnectTest, AKeyTheServerDoesNotKnowIsRefused) {
  mivo::testing::TempDir keys;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keys.Join("k")).c_str()), 0);
  SSHConfig cfg = RootConfig();
  // Only the key changes. Host, user and known_hosts stay valid, so the attempt passes the
  // host-key check and fails at authentication.
  cfg.PrivateKey = keys.Read("k");
  auto fs = NewSSHFS(cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("unable to authenticate"), std::string::npos)
      << fs.error().Text();
}

TEST_F(ConnectTest, NothingListeningFailsWithTheClientsMessage) {
  SSHConfig cfg = RootConfig();
  // Relies on nothing on this machine listening on port 1. The error has to name the address that
  // was dialled.
  cfg.Host = "127.0.0.1:1";
  auto fs = NewSSHFS(cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("connect to 127.0.0.1:1"), std::string::npos)
      << fs.error().Text();
}

TEST_F(ConnectTest, MalformedAddressesAreRefusedBeforeDialling) {
  // In turn: doubled brackets, text after the port number, a port of zero, and text between the
  // closing bracket and the end.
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
    // GTEST_SKIP and ASSERT leave only the function they stand in, so after the base SetUp gives
    // up this one would carry on, with server_ possibly null.
    if (IsSkipped() || HasFatalFailure()) return;
    password_ = SshServer::TestUserPassword();
    if (!password_) GTEST_SKIP() << "no test user";
    // Has to follow the base SetUp, whose ResetClientFiles removes .ssh/config. In IdentityFile,
    // ssh's %r stands for the remote user; no such key file is created here, so the password is
    // what logs in.
    std::ofstream(server_->Home() + "/.ssh/config")
        << "Host testbox\n  HostName 127.0.0.1\n  Port " << server_->port() << "\n  User "
        << SshServer::kTestUser << "\n  IdentityFile ~/.ssh/none_%r\n";
  }
  // Set whenever a test body runs, since SetUp skips the test otherwise; the tests therefore
  // dereference it unchecked.
  std::optional<std::string> password_;
};

TEST_F(UserConnectTest, PasswordLoginThroughAConfiguredAlias) {
  // The alias must resolve through the config file to HostName and Port, which the check on
  // cfg->Host confirms before anything is dialled.
  auto cfg = BuildSSHConfig("testbox", false, {.home = server_->Home(), .password = *password_});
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
  auto cfg = BuildSSHConfig("testbox", false, {.home = server_->Home(), .password = wrong});
  ASSERT_TRUE(cfg);
  auto fs = NewSSHFS(*cfg);
  ASSERT_FALSE(fs);
  // Shows first that the failure came from authentication; without that, the password's absence
  // from the text would prove little.
  EXPECT_NE(fs.error().Text().find("unable to authenticate"), std::string::npos);
  EXPECT_EQ(fs.error().Text().find(wrong), std::string::npos);
}

TEST_F(UserConnectTest, SuperuserModeWithoutSudoRightsFailsClearly) {
  // The password is the right one, so the login itself works and the refusal comes from the sudo
  // step. Building the settings succeeds; only connecting fails.
  auto cfg = BuildSSHConfig("testbox", true, {.home = server_->Home(), .password = *password_});
  ASSERT_TRUE(cfg);
  auto fs = NewSSHFS(*cfg);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("sudo"), std::string::npos) << fs.error().Text();
}

// A server that takes passwords only through keyboard-interactive, answered by PAM.
TEST_F(UserConnectTest, KeyboardInteractiveLoginWhenPasswordsAreOff) {
  // These lines precede the server's usual settings, and sshd keeps the first value of a keyword,
  // so "PasswordAuthentication no" holds whatever follows.
  SshServer pam("UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n");
  ASSERT_EQ(pam.error(), "");
  SSHConfig cfg;
  cfg.Host = pam.Address();
  cfg.User = SshServer::kTestUser;
  // This second server has its own port, host key and client home. The fixture's known_hosts knows
  // nothing of it, so its own file is named here.
  cfg.KnownHostsPath = pam.Home() + "/.ssh/known_hosts";
  cfg.Password = *password_;
  auto fs = NewSSHFS(cfg);
  ASSERT_TRUE(fs) << fs.error().Text() << "\n" << pam.Log();
  RunResult r = (*fs)->Run(CancelCtx(), "id", {"-un"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, std::string(SshServer::kTestUser) + "\n");
  ASSERT_FALSE((*fs)->Close());

  const std::string wrong = "Wrong-Password-4711";
  cfg.Password = wrong;
  auto refused = NewSSHFS(cfg);
  ASSERT_FALSE(refused);
  // The error must name the method that was tried, and neither it nor the server's log may contain
  // the password.
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("keyboard-interactive"));
  EXPECT_EQ(refused.error().Text().find(wrong), std::string::npos);
  EXPECT_EQ(pam.Log().find(wrong), std::string::npos);
}

using SuperuserTest = SshServerTest;

// Whether some process of the server runs the SFTP server under sudo.
bool SftpServerRunsUnderSudo(pid_t) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Arguments in /proc cmdline end with a NUL, so matching five characters including it accepts
    // "sudo" and not "sudoedit". The explicit length is needed because a plain literal would stop
    // at the NUL. Entries without a readable cmdline give an empty string and are passed over.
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
  // The login is root already, so the file's owner below would be 0 without sudo as well; this
  // check is what shows sudo at work. It has to run while the connection is open.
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
  // Closing a second time must be harmless and report no error.
  EXPECT_FALSE(fs->Close());
}

}  // namespace
}  // namespace mivo::sshfs::testing

namespace mivo::sshfs::testing {
namespace {

// Superuser mode as it is used: a non-root login with passwordless sudo.
TEST_F(SuperuserTest, ARootOnlyFileIsReadableOnlyInSuperuserMode) {
  if (!SshServer::EnsureSudoUser()) GTEST_SKIP() << "sudo is not installed";
  ::chmod(work_.path().c_str(), 0755);
  std::string secret = work_.Write("secret.conf", "token=42\n");
  // The directory was opened to other users above, so the refusal expected below is due to the
  // file's own 0600 mode.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  SSHConfig cfg = RootConfig();
  cfg.User = SshServer::kSudoUser;

  auto plain = Connect(cfg);
  ASSERT_NE(plain, nullptr);
  auto refused = plain->ReadFile(secret);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrPermission)) << refused.error().Text();
  // Confirms that the refused read was made as the non-root user.
  RunResult who = plain->Run(CancelCtx(), "id", {"-un"});
  EXPECT_EQ(who.output, std::string(SshServer::kSudoUser) + "\n") << who.err.Text();

  // Nothing else differs between the two connections, so the changed result is due to superuser
  // mode.
  cfg.Sudo = true;
  auto su = Connect(cfg);
  ASSERT_NE(su, nullptr);
  auto read = su->ReadFile(secret);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "token=42\n");
  RunResult id = su->Run(CancelCtx(), "id", {"-u"});
  EXPECT_EQ(id.output, "0\n") << id.err.Text();
  // An edit as root keeps the file root's and private.
  ASSERT_FALSE(su->WriteFile(secret, "token=43\n", 0644));
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The 0644 given to WriteFile must not replace the mode of an existing file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(work_.Read("secret.conf"), "token=43\n");
}

// A login shell that greets even a non-interactive login spoils an SFTP server started through
// it (as superuser mode starts it): said so, with what it printed, instead of a malformed packet.
TEST_F(ConnectTest, AChattyLoginShellGetsTheHint) {
  if (!SshServer::EnsureChattyUser()) GTEST_SKIP() << "no chatty user";
  std::string server_program;
  // Looking on the local disk works because the server runs on this machine. There is no break, so
  // the last executable candidate is the one used.
  for (const char* candidate : kSftpServerCandidates) {
    if (::access(candidate, X_OK) == 0) server_program = candidate;
  }
  if (server_program.empty()) GTEST_SKIP() << "no sftp-server program";
  SSHConfig cfg = RootConfig();
  cfg.User = SshServer::kChattyUser;
  // Dials below NewSSHFS so that the test itself can start the SFTP program by path. The login
  // must succeed; the greeting does its damage only once that program's output is read.
  auto conn = Connection::Dial(cfg);
  ASSERT_TRUE(conn) << conn.error().Text();
  Error err = (*conn)->StartSftp(server_program);
  EXPECT_THAT(err.Text(),
              ::testing::HasSubstr("your shell prints text on a non-interactive login"));
  // An SFTP packet opens with a four-byte length, and "Welc" read as one would mean 1,466,264,675
  // bytes. The error must quote the greeting instead.
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Welcome to the box"));
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace mivo::sshfs::testing
