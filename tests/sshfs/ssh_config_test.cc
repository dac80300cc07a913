// Target parsing, tilde and identity-path expansion, the ssh_config reader and BuildSSHConfig
// with a temporary HOME and environment.
#include "sshfs/ssh_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/fs.h"
#include "core/local_os.h"
#include "core/log.h"
#include "sshd_server.h"
#include "sshfs/user_config.h"
#include "support/temp_dir.h"

namespace mivo::sshfs {
namespace {

// The split is purely textual: blanks stay, and a port stays part of the host. In "a@b@host" the
// second "@" divides, which leaves "a@b" as the user.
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

// Only "~" alone or followed by a slash stands for the home directory. Another user's "~bob" is
// left as it is, and so is everything when the home is empty.
TEST(ExpandTildeTest, ExpandsOnlyTheHomeForms) {
  EXPECT_EQ(ExpandTilde("~", "/home/me"), "/home/me");
  EXPECT_EQ(ExpandTilde("~/.ssh/id", "/home/me"), "/home/me/.ssh/id");
  EXPECT_EQ(ExpandTilde("~bob/x", "/home/me"), "~bob/x");
  EXPECT_EQ(ExpandTilde("/abs/~", "/home/me"), "/abs/~");
  EXPECT_EQ(ExpandTilde("~/x", ""), "~/x");
}

TEST(ExpandIdentityPathTest, ExpandsTokensInOrder) {
  struct Case {
    std::string raw, want;
  };
  // With these arguments %d is /home/me, %h server.example, %r deploy and %u me. "/k/%%d" must end
  // as "/k/%d": the percent sign made from "%%" may not start a new token. Surrounding quotes go,
  // the path is normalised, and a blank or empty quoted value gives an empty path.
  for (const Case& c : std::vector<Case>{{"~/.ssh/id_%r", "/home/me/.ssh/id_deploy"},
                                         {"%d/keys/%h-%u", "/home/me/keys/server.example-me"},
                                         {"\"~/my keys/id\"", "/home/me/my keys/id"},
                                         {"/k/100%%", "/k/100%"},
                                         {"/k/%%d", "/k/%d"},
                                         {"/k//a/../b", "/k/b"},
                                         {"  ", ""},
                                         {"\"\"", ""}}) {
    EXPECT_EQ(ExpandIdentityPath(c.raw, "/home/me", "server.example", "deploy", "me"), c.want)
        << c.raw;
  }
}

TEST(UserSSHConfigTest, FirstValueWinsAndIdentityFilesAccumulate) {
  // "User everyone" stands before the first Host line and so applies to every host. For "web" the
  // first block gives Port 2200 ahead of the 22 under "Host *", while the IdentityFile lines of
  // both blocks are collected in file order.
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
  // Resolve takes the alias, the remote user (empty when the destination names none) and the local
  // user.
  auto get = [&](std::string_view alias, std::string_view key) {
    return conf->Resolve(alias, "", "me").Get(key);
  };
  // Option names are looked up without regard to case, unlike the host patterns below.
  EXPECT_EQ(get("web", "hostname"), "10.0.0.5");
  EXPECT_EQ(get("WEB", "Port"), "22") << "host patterns match case-sensitively, as ssh's do";
  EXPECT_EQ(get("app.prod", "Port"), "2200");
  EXPECT_EQ(get("db.prod", "Port"), "22") << "a negated pattern excludes the host";
  EXPECT_EQ(get("other", "HostName"), "");
  // The command "true" succeeds, so its block applies, but "User never" comes too late: the
  // earlier value stands.
  EXPECT_EQ(get("web", "User"), "everyone");
  EXPECT_EQ(get("web", "Compression"), "yes");
  EXPECT_EQ(conf->Resolve("web", "", "me").GetAll("IdentityFile"),
            (std::vector<std::string>{"~/.ssh/web", "~/.ssh/default"}));
  EXPECT_EQ(conf->Resolve("db.prod", "", "me").GetAll("IdentityFile"),
            (std::vector<std::string>{"~/.ssh/default"}));
}

TEST(UserSSHConfigTest, AnIncludeInsideABlockAppliesOnlyThere) {
  mivo::testing::TempDir dir;
  // The file starts with a line outside any Host block of its own and then opens one, so both
  // kinds of line are tested inside the including block.
  dir.Write("conf.d/a.conf", "Port 7\nHost inc\n  HostName included.example\n");
  // The relative Include pattern is looked up under the directory passed as the second argument.
  auto conf = UserSSHConfig::Parse(
      "Host top inc\n  Include conf.d/*.conf\n  User after\n"
      "Host *\n  Port 22\n",
      dir.path());
  ASSERT_TRUE(conf) << conf.error().Text();
  auto top = conf->Resolve("top", "", "me");
  EXPECT_EQ(top.Get("Port"), "7") << "the included file's first lines belong to the block";
  EXPECT_EQ(top.Get("HostName"), "") << "the included Host block does not match top";
  EXPECT_EQ(top.Get("User"), "after") << "lines after an include stay in their block";
  // For "inc" both conditions hold, the outer "Host top inc" and the included "Host inc", so the
  // included HostName applies.
  auto inc = conf->Resolve("inc", "", "me");
  EXPECT_EQ(inc.Get("HostName"), "included.example");
  EXPECT_EQ(inc.Get("User"), "after") << "the included Host block ends with its file";
  auto other = conf->Resolve("other", "", "me");
  EXPECT_EQ(other.Get("Port"), "22") << "nothing of the include applies outside its block";
  EXPECT_EQ(other.Get("HostName"), "");
}

// A block whose criterion cannot be evaluated might or might not be meant for this host: the
// destination is refused with the line named, rather than the block skipped.
TEST(UserSSHConfigTest, UnsupportedMatchCriteriaFailTheResolution) {
  for (const char* line : {"Match localuser me", "Match !canonical", "Match host h final"}) {
    auto conf = UserSSHConfig::Parse(std::string("Host h\n  User u\n") + line +
                                     "\n  Port 1\nMatch host h\n  Port 4\n");
    // Parsing accepts the unknown criterion; the error arises only when a host is resolved.
    ASSERT_TRUE(conf) << conf.error().Text();
    auto resolved = conf->Resolve("h", "", "me");
    ASSERT_TRUE(resolved.error()) << line;
    EXPECT_THAT(resolved.error().Text(), ::testing::HasSubstr("line 3: Match"));
    EXPECT_THAT(resolved.error().Text(), ::testing::HasSubstr("is not supported"));
  }
  // The counterpart: with supported criteria alone the same host resolves without an error.
  auto supported = UserSSHConfig::Parse("Match host h\n  Port 4\nMatch all\n  User u\n");
  ASSERT_TRUE(supported);
  EXPECT_FALSE(supported->Resolve("h", "", "me").error());
}

// "Match exec" runs its command, tokens expanded, and applies when it succeeds, as ssh does; a
// block whose earlier criteria fail does not run it.
TEST(UserSSHConfigTest, MatchExecRunsItsCommand) {
  mivo::testing::TempDir dir;
  std::string mark = dir.Join("ran");
  // The first block would create the mark file, but its host criterion fails for both names
  // resolved below, so the command must not run. In the long test "%% = %%" turns into "% = %",
  // which holds.
  auto conf = UserSSHConfig::Parse(
      "Match host other exec \"touch " + mark +
      "\"\n  Port 1\n"
      "Match exec false\n  Port 2\n"
      "Match exec \"test %h = real.example -a %n = box -a %r = bob -a %u = me -a %% = %%\"\n"
      "  Port 3\n"
      "Host box\n  HostName real.example\n"
      "Match exec true\n  User fallback\n");
  ASSERT_TRUE(conf) << conf.error().Text();
  // HostName is not known yet when the first blocks are read: %h is the alias there.
  EXPECT_EQ(conf->Resolve("real.example", "bob", "me").Get("Port"), "");
  // For "box" the third block fails as well, since %h is still "box" there; only "Host box" and
  // the final "Match exec true" apply.
  auto box = conf->Resolve("box", "bob", "me");
  EXPECT_EQ(box.Get("User"), "fallback");
  EXPECT_FALSE(std::filesystem::exists(mark));
  // With the Host block moved to the front, HostName is set before the command is expanded: %h
  // becomes real.example while %n stays the alias.
  auto named = UserSSHConfig::Parse(
      "Host box\n  HostName real.example\n"
      "Match exec \"test %h = real.example -a %n = box -a %r = bob -a %u = me -a %% = %%\"\n"
      "  Port 3\n");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Resolve("box", "bob", "me").Get("Port"), "3");
  // Only %r changes with the user, and that alone makes the command fail.
  EXPECT_EQ(named->Resolve("box", "eve", "me").Get("Port"), "");
}

TEST(UserSSHConfigTest, SyntaxErrorsAreReported) {
  for (const char* text : {"Host\n", "HostName \"unterminated\n"}) {
    EXPECT_FALSE(UserSSHConfig::Parse(text)) << text;
  }
}

TEST(UserSSHConfigTest, HostPatterns) {
  // A pattern has to cover the whole name: "*" takes any run of characters, "?" exactly one, so
  // "web?" does not reach "web12". "*.example" needs its dot, which plain "example" lacks.
  EXPECT_TRUE(MatchHostPattern("*", "anything"));
  EXPECT_TRUE(MatchHostPattern("web?", "web1"));
  EXPECT_FALSE(MatchHostPattern("web?", "web12"));
  EXPECT_TRUE(MatchHostPattern("*.example.*", "a.example.com"));
  EXPECT_FALSE(MatchHostPattern("*.example", "example"));
}

// The result has two layers: a missing file is a success without a value, while a file that cannot
// be parsed is an error.
TEST(LoadUserSSHConfigTest, MissingIsNoneAndBadSyntaxNamesTheFile) {
  mivo::testing::TempDir dir;
  auto missing = LoadUserSSHConfig(dir.Join("config"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::string path = dir.Write("config", "Host\n");
  auto bad = LoadUserSSHConfig(path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parse " + path + ": "));
}

// BuildSSHConfig reads the home directory's files and the local settings.
class BuildSSHConfigTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& text) { home_.Write(".ssh/config", text); }

  // Has to stay ahead of local_, whose initialiser reads home_.path(): members are initialised in
  // the order they are declared.
  mivo::testing::TempDir home_;
  LocalSSHSettings local_{.home = home_.path(), .user = "localme"};
};

// What the system's ssh client makes of a destination: "hostname:port" and the user, from ssh -G.
// ssh finds included files under the home directory of its environment.
std::pair<std::string, std::string> OpenSshResolves(const std::string& home,
                                                    const std::string& config,
                                                    const std::string& dest) {
  LocalOS local;
  // The HOME given here is for ssh's own environment; -G prints the resolved options, one "key
  // value" pair per line, without connecting.
  RunResult r = local.Run(CancelCtx(), "env", {"HOME=" + home, "ssh", "-G", "-F", config, dest});
  std::string host, port, user;
  std::istringstream lines(r.output);
  std::string key, value;
  // Takes the first word as the key and the rest of the line as the value, so that values with
  // blanks do not shift the pairs.
  while (lines >> key && std::getline(lines >> std::ws, value)) {
    if (key == "hostname") host = value;
    if (key == "port") port = value;
    if (key == "user") user = value;
  }
  return {host + ":" + port, user};
}

// The user's configuration resolves every destination as ssh -G does.
TEST_F(BuildSSHConfigTest, DestinationsResolveAsSshDoes) {
  local_.user = "root";  // the name ssh takes from the password database
  // This home holds no key file. With a password set none is needed, so BuildSSHConfig can get as
  // far as the host and user.
  local_.password = "not-used";
  home_.Write(".ssh/conf.d/a.conf", "Port 2204\nHost inc\n  HostName inc.example\n");
  // "orig" becomes real.example; the user criterion keeps it from Port 2202, so it ends with 2299
  // and the user realuser. "alice@orig" meets all three criteria and gets 2202, and alice stays
  // the user. "bob@x" gets 2203, "eve@x" falls through to 2299. "inc" does not get inc.example,
  // because the Include sits in the block of "top".
  WriteConfig(
      "Host alias1\n"
      "  HostName %h.Example.COM # a trailing comment\n"
      "  Port 2201 #another\n"
      "Host top\n"
      "  Include conf.d/*.conf\n"
      "  User topuser\n"
      "Host inc\n"
      "  User incuser\n"
      "Host orig\n"
      "  HostName real.example\n"
      "Match originalhost orig* host REAL.example user alice\n"
      "  Port 2202\n"
      "Match host real.example\n"
      "  User realuser\n"
      "Match user bob,!eve\n"
      "  Port 2203\n"
      "Match exec \"false\"\n"
      "  Port 9999\n"
      "Match !all\n"
      "  Port 9998\n"
      "Match all\n"
      "  Port 2299\n");
  for (const std::string dest :
       {"alias1", "Alias1", "top", "inc", "orig", "alice@orig", "bob@x", "eve@x", "plain"}) {
    auto cfg = BuildSSHConfig(dest, false, local_);
    ASSERT_TRUE(cfg) << dest << ": " << cfg.error().Text();
    // The expected values come from the installed ssh rather than from a table, so both readers
    // are held to the same file.
    auto [host, user] = OpenSshResolves(home_.path(), home_.Join(".ssh/config"), dest);
    EXPECT_EQ(cfg->Host, host) << dest;
    EXPECT_EQ(cfg->User, user) << dest;
  }
}

// ProxyJump and ProxyCommand compete: whichever the file gives first is the proxy, even "none",
// as ssh -G resolves it.
TEST_F(BuildSSHConfigTest, TheFirstOfProxyJumpAndProxyCommandWins) {
  // A default key has to exist, or BuildSSHConfig would fail for want of one before the proxy
  // could be compared.
  home_.Write(".ssh/id_rsa", "RSA");
  WriteConfig(
      "Host cmd-first\n  ProxyCommand nc gw %p\n  ProxyJump jump\n"
      "Host jump-first\n  ProxyJump jump\n  ProxyCommand nc gw %p\n"
      "Host none-first\n  ProxyCommand none\n  ProxyJump jump\n"
      "Host inherits\n  ProxyCommand nc gw %p\n"
      "Host *\n  ProxyJump jump\n");
  struct Case {
    std::string dest, ssh_key;  // what ssh -G prints: "proxycommand", "proxyjump" or neither
  };
  // In "none-first" the value "none" settles the matter: neither the ProxyJump after it nor the
  // one under "Host *" is used. "inherits" keeps its own ProxyCommand because "Host *" comes later
  // in the file.
  for (const Case& c : std::vector<Case>{{"cmd-first", "proxycommand"},
                                         {"jump-first", "proxyjump"},
                                         {"none-first", ""},
                                         {"inherits", "proxycommand"},
                                         {"other", "proxyjump"}}) {
    LocalOS local;
    RunResult r = local.Run(CancelCtx(), "ssh", {"-G", "-F", home_.Join(".ssh/config"), c.dest});
    ASSERT_FALSE(r.err) << r.output;
    std::string resolved;
    for (const char* key : {"proxycommand", "proxyjump"}) {
      // The newline before and the blank after pin the match to a whole key at the start of a
      // line, so the same word inside a value does not count.
      if (r.output.find(std::string("\n") + key + " ") != std::string::npos) resolved = key;
    }
    // The table is checked against ssh first; a wrong expectation then fails here and not as a
    // fault of BuildSSHConfig.
    EXPECT_EQ(resolved, c.ssh_key) << c.dest << " as ssh resolves it";
    auto cfg = BuildSSHConfig(c.dest, false, local_);
    ASSERT_TRUE(cfg) << c.dest << ": " << cfg.error().Text();
    // A proxy command runs through /bin/sh, which tells it apart: an empty argv is no proxy, and
    // another program in front counts as the jump.
    std::string mine = cfg->ProxyArgv.empty()                ? ""
                       : cfg->ProxyArgv.front() == "/bin/sh" ? "proxycommand"
                                                             : "proxyjump";
    EXPECT_EQ(mine, c.ssh_key) << c.dest;
  }
}

// The file name shows what each token has to become: %h is the HostName in lower case, %p 2222, %r
// deploy, %u localme, %n the alias as typed, and "%%" a single percent sign. The "none" line ahead
// of it must not stop the search.
TEST_F(BuildSSHConfigTest, IdentityFileTokensExpandAsSshDoes) {
  WriteConfig(
      "Host box\n  HostName Real.Example\n  Port 2222\n  User deploy\n"
      "  IdentityFile none\n"
      "  IdentityFile %d/.ssh/id_%h_%p_%r_%u_%n_100%%\n");
  home_.Write(".ssh/id_real.example_2222_deploy_localme_box_100%", "KEY");
  auto cfg = BuildSSHConfig("box", false, local_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->PrivateKey, "KEY");
}

TEST_F(BuildSSHConfigTest, AnAliasResolvesHostPortUserAndIdentity) {
  // For the user deploy the first name expands to missing_deploy, which does not exist, so the
  // search moves on to key_deploy.
  WriteConfig(
      "Host box\n  HostName 192.0.2.7\n  Port 2222\n  User deploy\n"
      "  IdentityFile ~/.ssh/missing_%r\n  IdentityFile ~/.ssh/key_%r\n");
  home_.Write(".ssh/key_deploy", "KEY-DEPLOY");
  home_.Write(".ssh/key_alice", "KEY-ALICE");
  local_.key_passphrase = "pp";
  // Blanks around the destination are dropped here, although ParseTarget keeps them.
  auto cfg = BuildSSHConfig("  box ", true, local_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "192.0.2.7:2222");
  EXPECT_EQ(cfg->User, "deploy");
  EXPECT_EQ(cfg->PrivateKey, "KEY-DEPLOY") << "the first readable identity file is used";
  EXPECT_EQ(cfg->PrivateKeyPassphrase, "pp");
  EXPECT_TRUE(cfg->Sudo);
  // The alias is kept beside the resolved address and is not replaced by it.
  EXPECT_EQ(cfg->OpenSSHDest, "box");
  EXPECT_EQ(cfg->Timeout.count(), 0);
  EXPECT_FALSE(cfg->HostKeyCallback);

  // The target's user also feeds %r, so the same two lines now lead to key_alice.
  auto as_alice = BuildSSHConfig("alice@box", false, local_);
  ASSERT_TRUE(as_alice);
  EXPECT_EQ(as_alice->User, "alice") << "the target's user wins over the configured one";
  EXPECT_EQ(as_alice->PrivateKey, "KEY-ALICE");
}

TEST_F(BuildSSHConfigTest, LoginNameFallsBackToUserThenRoot) {
  // There is no config file in this home: the key is found under its default name and the port
  // falls back to 22.
  home_.Write(".ssh/id_rsa", "RSA");
  auto cfg = BuildSSHConfig("host", false, local_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->User, "localme");
  EXPECT_EQ(cfg->Host, "host:22");
  EXPECT_EQ(cfg->PrivateKey, "RSA");
  local_.user = "";
  auto root = BuildSSHConfig("host", false, local_);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->User, "root");
}

// "host:port" dials that port, ahead of the configured one; anything else after a colon is no
// port, and an IPv6 address keeps its colons.
TEST_F(BuildSSHConfigTest, APortAfterTheHostIsDialled) {
  home_.Write(".ssh/id_rsa", "RSA");
  WriteConfig("Host box\n  HostName box.example\n  Port 2201\n");
  struct Case {
    const char* dest;
    const char* host;
    const char* user;
  } cases[] = {
      {"alice@host:2222", "host:2222", "alice"},
      {"host:22", "host:22", "localme"},
      {"box:2299", "box.example:2299", "localme"},
      {"box", "box.example:2201", "localme"},
      {"::1", "[::1]:22", "localme"},
      {"host:abc", "[host:abc]:22", "localme"},
      {"host:0", "[host:0]:22", "localme"},
      {"host:70000", "[host:70000]:22", "localme"},
  };
  for (const Case& c : cases) {
    auto cfg = BuildSSHConfig(c.dest, false, local_);
    ASSERT_TRUE(cfg) << c.dest << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Host, c.host) << c.dest;
    EXPECT_EQ(cfg->User, c.user) << c.dest;
  }
}

TEST_F(BuildSSHConfigTest, AnIPv6HostIsBracketed) {
  home_.Write(".ssh/id_rsa", "RSA");
  auto cfg = BuildSSHConfig("::1", false, local_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Host, "[::1]:22");
}

TEST_F(BuildSSHConfigTest, APasswordMeansNoKeyIsRead) {
  local_.password = "pw";
  // The path leads nowhere on purpose: reading it would fail, so success shows that the password
  // comes first.
  local_.private_key_path = home_.Join("does-not-exist");
  auto cfg = BuildSSHConfig("u@h", false, local_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Password, "pw");
  EXPECT_EQ(cfg->PrivateKey, "");
}

TEST_F(BuildSSHConfigTest, AnExplicitKeyPathIsReadWithTildeExpanded) {
  home_.Write("keys/k", "EXPLICIT");
  // Blanks around the path are trimmed before the tilde is expanded; otherwise the tilde would not
  // be at the start.
  local_.private_key_path = "  ~/keys/k ";
  auto cfg = BuildSSHConfig("h", false, local_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->PrivateKey, "EXPLICIT");
  local_.private_key_path = "~/keys/none";
  auto failed = BuildSSHConfig("h", false, local_);
  ASSERT_FALSE(failed);
  // The cause survives in the returned error, so callers can tell a missing key file from other
  // failures.
  EXPECT_TRUE(Is(failed.error(), ErrNotExist));
}

// The steps build on each other: each changes the same home_ and local_, so their order matters.
TEST_F(BuildSSHConfigTest, Failures) {
  auto empty = BuildSSHConfig("user@", false, local_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty host");

  auto no_key = BuildSSHConfig("h", false, local_);
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error().Text(), ::testing::StartsWith("no usable private key: "));
  EXPECT_TRUE(Is(no_key.error(), ErrNotExist));

  // There is still no key here, yet the parse error is the one reported: the configuration is read
  // before a key is looked for.
  WriteConfig("Host\n");
  auto bad = BuildSSHConfig("h", false, local_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parse "));

  WriteConfig("Match localnetwork 10.0.0.0/8\n  User other\n");
  // The password removes the missing key as a possible cause, which leaves the unsupported Match
  // line as the failure.
  local_.password = "not-used";
  auto unsupported = BuildSSHConfig("h", false, local_);
  ASSERT_FALSE(unsupported);
  EXPECT_THAT(unsupported.error().Text(),
              ::testing::HasSubstr("Match localnetwork is not supported"));

  // The password is still set, so the lack of a key is not what fails here.
  local_.home = "";
  EXPECT_FALSE(BuildSSHConfig("h", false, local_));
}

}  // namespace
}  // namespace mivo::sshfs
