// Reaching the server through a ProxyCommand and through ProxyJump hosts of the user's
// configuration, and the command lines built for them.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>

#include "sshfs/connection.h"
#include "sshfs/proxy_command.h"
#include "sshfs/ssh_config.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

TEST(ProxyCommandArgvTest, ExpandsTokensAndRunsUnderSh) {
  auto argv = ProxyCommandArgv("nc -q0 %h %p # %r@%n 100%%", "10.0.0.5", "2222", "deploy", "box");
  ASSERT_TRUE(argv) << argv.error().Text();
  EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/sh", "-c",
                                             "exec nc -q0 10.0.0.5 2222 # deploy@box 100%"}));
}

// A host or user typed by someone is put into shell text: anything the shell would read as more
// than a name is refused.
TEST(ProxyCommandArgvTest, RefusesNamesTheShellWouldInterpret) {
  for (const char* host : {"h;touch x", "$(id)", "a b", "-oProxyCommand=x", "`id`", ""}) {
    EXPECT_FALSE(ProxyCommandArgv("nc %h %p", host, "22", "u", "box")) << host;
  }
  EXPECT_FALSE(ProxyCommandArgv("nc %h %p %n", "ok", "22", "u", "box'"));
  EXPECT_TRUE(ProxyCommandArgv("nc gateway 22", "$(id)", "22", "u", "box"))
      << "a token not used is not checked";
  EXPECT_FALSE(ProxyCommandArgv("nc %h %k", "ok", "22", "u", "box")) << "unknown token";
}

TEST(ProxyJumpArgvTest, TheLastHopConnectsAndEarlierOnesAreHandedOn) {
  struct Case {
    std::string jumps, host;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"gw",
            "10.0.0.5",
            {"ssh", "-o", "BatchMode=yes", "-F", "/c", "-W", "10.0.0.5:22", "--", "gw"}},
           {"a, bob@b:2200",
            "10.0.0.5",
            {"ssh", "-o", "BatchMode=yes", "-F", "/c", "-J", "a", "-l", "bob", "-p", "2200", "-W",
             "10.0.0.5:22", "--", "b"}},
           {"a,b,c",
            "fe80::1",
            {"ssh", "-o", "BatchMode=yes", "-F", "/c", "-J", "a,b", "-W", "[fe80::1]:22", "--",
             "c"}}}) {
    auto argv = ProxyJumpArgv(c.jumps, c.host, "22", "/c");
    ASSERT_TRUE(argv) << c.jumps << ": " << argv.error().Text();
    EXPECT_EQ(*argv, c.want) << c.jumps;
  }
  for (const char* bad : {"-oProxyCommand=x", "", "u@", "a,-J", "-x,b"}) {
    EXPECT_FALSE(ProxyJumpArgv(bad, "h", "22", "/c")) << bad;
  }
}

class ProxyTest : public SshServerTest {
 protected:
  std::string Port() const { return std::to_string(server_->port()); }
  void WriteConfig(const std::string& text) {
    std::ofstream(server_->Home() + "/.ssh/config") << text;
  }
  // Trusts the server's key under another address, as a host reached only through a proxy is.
  void TrustAs(const std::string& host_port) {
    std::ofstream(server_->Home() + "/.ssh/known_hosts", std::ios::app)
        << host_port << " " << server_->HostPublicKey() << "\n";
  }
  // Settings the system ssh client of a jump needs, the fixture's HOME not being its home.
  std::string HopSettings() const {
    return "  User root\n  IdentityFile " + server_->Path("client_key") +
           "\n  UserKnownHostsFile " + server_->Home() +
           "/.ssh/known_hosts\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n";
  }
  LocalSSHSettings Local() const {
    return {
        .home = server_->Home(), .user = "root", .private_key_path = server_->Path("client_key")};
  }
  // How many logins the server has accepted so far.
  int Logins() const {
    std::string log = server_->Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Waits for the server's log to show `want` logins since `before`, as far as it gets.
  int LoginsSince(int before, int want) const {
    for (int i = 0; i < 500 && Logins() - before < want; ++i) ::usleep(20000);
    return Logins() - before;
  }
};

// The configured port is closed: only the ProxyCommand reaches the server (bash's /dev/tcp as a
// forwarder, no nc being needed). Closing the connection ends the proxy.
TEST_F(ProxyTest, AProxyCommandCarriesTheConnection) {
  std::string forwarder = "exec 3<>/dev/tcp/127.0.0.1/" + Port() + "; cat <&3 & cat >&3";
  std::vector<std::string> proxy_argv = {"bash", "-c", forwarder, "mivo-test-proxy"};
  WriteConfig("Host proxied\n  HostName 127.0.0.1\n  Port 1\n  ProxyCommand bash -c '" + forwarder +
              "' mivo-test-proxy\n");
  TrustAs("[127.0.0.1]:1");
  auto cfg = BuildSSHConfig("proxied", false, Local());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto fs = Connect(*cfg);
  ASSERT_NE(fs, nullptr);
  RunResult r = fs->Run(CancelCtx(), "echo", {"through the proxy"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "through the proxy\n");
  EXPECT_EQ(CountProcesses(proxy_argv), 1);
  ASSERT_FALSE(fs->Close());
  EXPECT_EQ(CountProcesses(proxy_argv), 0);
}

TEST_F(ProxyTest, AFailingProxyCommandIsReportedWithWhatItSaid) {
  WriteConfig(
      "Host proxied\n  HostName 127.0.0.1\n"
      "  ProxyCommand sh -c 'echo gateway says no >&2; exit 3'\n");
  auto cfg = BuildSSHConfig("proxied", false, Local());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto fs = NewSSHFS(*cfg);
  ASSERT_FALSE(fs);
  EXPECT_THAT(fs.error().Text(), ::testing::HasSubstr("through the proxy command"));
  EXPECT_THAT(fs.error().Text(), ::testing::HasSubstr("gateway says no"));
}

// Each hop is one more login on the server: one jump host, then two, in front of the target.
TEST_F(ProxyTest, ProxyJumpGoesThroughEveryHop) {
  std::string hop = "  HostName 127.0.0.1\n  Port " + Port() + "\n" + HopSettings();
  WriteConfig("Host jump1\n" + hop + "Host jump2\n" + hop +
              "Host one-hop\n  HostName 127.0.0.1\n  Port " + Port() +
              "\n  ProxyJump jump1\n"
              "Host two-hops\n  HostName 127.0.0.1\n  Port " +
              Port() + "\n  ProxyJump jump1,jump2\n");
  for (auto [dest, hops] :
       std::vector<std::pair<std::string, int>>{{"one-hop", 1}, {"two-hops", 2}}) {
    SCOPED_TRACE(dest);
    auto cfg = BuildSSHConfig(dest, false, Local());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    int before = Logins();
    auto fs = Connect(*cfg);
    ASSERT_NE(fs, nullptr);
    RunResult r = fs->Run(CancelCtx(), "echo", {"jumped"});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.output, "jumped\n");
    EXPECT_EQ(LoginsSince(before, hops + 1), hops + 1) << server_->Log();
    ASSERT_FALSE(fs->Close());
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing
