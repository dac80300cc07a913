// Target parsing, tilde and identity-path expansion, the ssh_config reader and BuildSSHConfig
// with a temporary HOME and environment.
#include "sshfs/ssh_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "sshd_server.h"
#include "sshfs/user_config.h"
#include "support/temp_dir.h"

namespace mivo::sshfs {
namespace {

using testing::ScopedEnv;

TEST(ParseTargetTest, SplitsAtTheLastAt) {
  struct Case {
    std::string in, user, host;
  };
  for (const Case& c : std::vector<Case>{{"alice@example.com", "alice", "example.com"},
                                         {"example.com", "", "example.com"},
                                         {"a@b@host", "a@b", "host"},
                                         {"user@", "user", ""},
                                         {"host:2222", "", "host:2222"},
                                         {" u@h ", " u", "h "}}) {
    Target t = ParseTarget(c.in);
    EXPECT_EQ(t.user, c.user) << c.in;
    EXPECT_EQ(t.host, c.host) << c.in;
  }
}

TEST(ExpandTildeTest, ExpandsOnlyTheHomeForms) {
  ScopedEnv home("HOME", "/home/me");
  EXPECT_EQ(ExpandTilde("~"), "/home/me");
  EXPECT_EQ(ExpandTilde("~/.ssh/id"), "/home/me/.ssh/id");
  EXPECT_EQ(ExpandTilde("~bob/x"), "~bob/x");
  EXPECT_EQ(ExpandTilde("/abs/~"), "/abs/~");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ExpandTilde("~/x"), "~/x");
}

TEST(ExpandIdentityPathTest, ExpandsTokensInOrder) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string raw, want;
  };
  for (const Case& c : std::vector<Case>{{"~/.ssh/id_%r", "/home/me/.ssh/id_deploy"},
                                         {"%d/keys/%h-%u", "/home/me/keys/server.example-me"},
                                         {"\"~/my keys/id\"", "/home/me/my keys/id"},
                                         {"/k/100%%", "/k/100%"},
                                         {"/k/%%d", "/k/%d"},
                                         {"/k//a/../b", "/k/b"},
                                         {"  ", ""},
                                         {"\"\"", ""}}) {
    EXPECT_EQ(expandIdentityPath(c.raw, "/home/me", "server.example", "deploy", "me"), c.want)
        << c.raw;
  }
}

TEST(UserSSHConfigTest, FirstValueWinsAndIdentityFilesAccumulate) {
  auto conf = UserSSHConfig::Parse(
      "# comment\n"
      "User everyone\n"
      "Host web *.prod !db.prod\n"
      "  HostName=10.0.0.5\n"
      "  Port 2200\n"
      "  IdentityFile ~/.ssh/web\n"
      "Host *\n"
      "  Port 22\n"
      "  IdentityFile ~/.ssh/default\n"
      "Match exec \"true\"\n"
      "  User never\n"
      "Match all\n"
      "  Compression yes\n");
  ASSERT_TRUE(conf) << conf.error().Text();
  EXPECT_EQ(conf->Get("web", "hostname"), "10.0.0.5");
  EXPECT_EQ(conf->Get("WEB", "Port"), "2200") << "host patterns ignore case";
  EXPECT_EQ(conf->Get("app.prod", "Port"), "2200");
  EXPECT_EQ(conf->Get("db.prod", "Port"), "22") << "a negated pattern excludes the host";
  EXPECT_EQ(conf->Get("other", "HostName"), "");
  EXPECT_EQ(conf->Get("web", "User"), "everyone");
  EXPECT_EQ(conf->Get("web", "Compression"), "yes");
  EXPECT_EQ(conf->GetAll("web", "IdentityFile"),
            (std::vector<std::string>{"~/.ssh/web", "~/.ssh/default"}));
  EXPECT_EQ(conf->GetAll("db.prod", "IdentityFile"), (std::vector<std::string>{"~/.ssh/default"}));
}

TEST(UserSSHConfigTest, IncludeReadsFilesRelativeToTheSshDirectory) {
  mivo::testing::TempDir dir;
  dir.Write("conf.d/a.conf", "Host inc\n  HostName included.example\n");
  auto conf = UserSSHConfig::Parse("Host top\n  Include conf.d/*.conf\n  Port 7\n", dir.path());
  ASSERT_TRUE(conf) << conf.error().Text();
  EXPECT_EQ(conf->Get("inc", "HostName"), "included.example");
  EXPECT_EQ(conf->Get("top", "Port"), "7") << "lines after an include stay in their block";
  EXPECT_EQ(conf->Get("inc", "Port"), "");
}

TEST(UserSSHConfigTest, SyntaxErrorsAreReported) {
  for (const char* text : {"Host\n", "HostName \"unterminated\n"}) {
    EXPECT_FALSE(UserSSHConfig::Parse(text)) << text;
  }
}

TEST(UserSSHConfigTest, HostPatterns) {
  EXPECT_TRUE(MatchHostPattern("*", "anything"));
  EXPECT_TRUE(MatchHostPattern("web?", "web1"));
  EXPECT_FALSE(MatchHostPattern("web?", "web12"));
  EXPECT_TRUE(MatchHostPattern("*.example.*", "a.example.com"));
  EXPECT_FALSE(MatchHostPattern("*.example", "example"));
}

TEST(LoadUserSSHConfigTest, MissingIsNoneAndBadSyntaxNamesTheFile) {
  mivo::testing::TempDir dir;
  auto missing = loadUserSSHConfig(dir.Join("config"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::string path = dir.Write("config", "Host\n");
  auto bad = loadUserSSHConfig(path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parse " + path + ": "));
}

// BuildSSHConfig reads HOME, the user's configuration and the SSH_* variables.
class BuildSSHConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SSH_PASSWORD", "SSH_PRIVATE_KEY_PATH", "SSH_KEY_PASSPHRASE"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path()));
    env_.push_back(std::make_unique<ScopedEnv>("USER", "localme"));
  }
  void WriteConfig(const std::string& text) { home_.Write(".ssh/config", text); }

  mivo::testing::TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(BuildSSHConfigTest, AnAliasResolvesHostPortUserAndIdentity) {
  WriteConfig(
      "Host box\n  HostName 192.0.2.7\n  Port 2222\n  User deploy\n"
      "  IdentityFile ~/.ssh/missing_%r\n  IdentityFile ~/.ssh/key_%r\n");
  home_.Write(".ssh/key_deploy", "KEY-DEPLOY");
  home_.Write(".ssh/key_alice", "KEY-ALICE");
  ScopedEnv passphrase("SSH_KEY_PASSPHRASE", "pp");
  auto cfg = BuildSSHConfig("  box ", true);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "192.0.2.7:2222");
  EXPECT_EQ(cfg->User, "deploy");
  EXPECT_EQ(cfg->PrivateKey, "KEY-DEPLOY") << "the first readable identity file is used";
  EXPECT_EQ(cfg->PrivateKeyPassphrase, "pp");
  EXPECT_TRUE(cfg->Sudo);
  EXPECT_EQ(cfg->OpenSSHDest, "box");
  EXPECT_EQ(cfg->Timeout.count(), 0);
  EXPECT_FALSE(cfg->HostKeyCallback);

  auto as_alice = BuildSSHConfig("alice@box", false);
  ASSERT_TRUE(as_alice);
  EXPECT_EQ(as_alice->User, "alice") << "the target's user wins over the configured one";
  EXPECT_EQ(as_alice->PrivateKey, "KEY-ALICE");
}

TEST_F(BuildSSHConfigTest, LoginNameFallsBackToUserThenRoot) {
  home_.Write(".ssh/id_rsa", "RSA");
  auto cfg = BuildSSHConfig("host", false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->User, "localme");
  EXPECT_EQ(cfg->Host, "host:22");
  EXPECT_EQ(cfg->PrivateKey, "RSA");
  ScopedEnv no_user("USER", std::nullopt);
  auto root = BuildSSHConfig("host", false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->User, "root");
}

TEST_F(BuildSSHConfigTest, AnIPv6HostIsBracketed) {
  home_.Write(".ssh/id_rsa", "RSA");
  auto cfg = BuildSSHConfig("::1", false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Host, "[::1]:22");
}

TEST_F(BuildSSHConfigTest, APasswordMeansNoKeyIsRead) {
  ScopedEnv password("SSH_PASSWORD", "pw");
  ScopedEnv key("SSH_PRIVATE_KEY_PATH", home_.Join("does-not-exist"));
  auto cfg = BuildSSHConfig("u@h", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Password, "pw");
  EXPECT_EQ(cfg->PrivateKey, "");
}

TEST_F(BuildSSHConfigTest, AnExplicitKeyPathIsReadWithTildeExpanded) {
  home_.Write("keys/k", "EXPLICIT");
  ScopedEnv key("SSH_PRIVATE_KEY_PATH", "  ~/keys/k ");
  auto cfg = BuildSSHConfig("h", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->PrivateKey, "EXPLICIT");
  ScopedEnv missing("SSH_PRIVATE_KEY_PATH", "~/keys/none");
  auto failed = BuildSSHConfig("h", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrNotExist));
}

TEST_F(BuildSSHConfigTest, Failures) {
  auto empty = BuildSSHConfig("user@", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty host");

  auto no_key = BuildSSHConfig("h", false);
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error().Text(), ::testing::StartsWith("no usable private key: "));
  EXPECT_TRUE(Is(no_key.error(), ErrNotExist));

  WriteConfig("Host\n");
  auto bad = BuildSSHConfig("h", false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parse "));

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(BuildSSHConfig("h", false));
}

}  // namespace
}  // namespace mivo::sshfs
