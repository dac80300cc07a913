// Quoting of remote command lines (checked by running them through a real sh, as the remote login
// shell would) and the search for the SFTP server program.
#include "sshfs/remote_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/local_os.h"

namespace mivo::sshfs {
namespace {

TEST(BuildRemoteCommandTest, QuotesEveryWordOnceForAPosixShell) {
  EXPECT_EQ(BuildRemoteCommand("ls", {"-l", "a b"}, false), "'ls' '-l' 'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(ShellQuote(""), "''");
}

TEST(BuildRemoteCommandTest, EachArgumentReachesTheProgramAsOneWord) {
  std::vector<std::string> args = {"%s|",  "a b",  "it's",  "\"dq\"", "$HOME", "*", "",
                                   "a\nb", "`id`", "$(id)", "\\",     ";",     "'", "x\\"};
  // The host's /bin/sh reads the text; nothing else ever parses it.
  LocalOS local;
  RunResult r = local.Run(CancelCtx(), "sh", {"-c", BuildRemoteCommand("printf", args, false)});
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "|";
  EXPECT_EQ(r.output, want);
}

TEST(BuildRemoteCommandTest, SuperuserModeRunsTheProgramUnderSudo) {
  std::string line = BuildRemoteCommand("-cat", {"/etc/it's"}, true);
  EXPECT_EQ(line, "sudo -n -- '-cat' '/etc/it'\"'\"'s'");
}

TEST(RemoteScriptTest, RunsTheCodeWithoutInputAndEndsWithIt) {
  // Fed through a pipe that stays open, as the channel does while the command runs.
  std::string script = RemoteScript("read -r line || echo no-input; echo \"$#\" done");
  LocalOS local;
  RunResult r = local.Run(
      CancelCtx(), "sh",
      {"-c", "{ printf '%s' \"$1\"; sleep 3; } 2>/dev/null | sh -s & p=$!; wait $p", "sh", script});
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  EXPECT_EQ(r.output, "no-input\n0 done\n");
}

using Calls = std::vector<std::string>;

// A remote host on which the given command lines succeed with the given output.
RemoteRunner FakeHost(std::map<std::string, std::string> answers, Calls& calls) {
  return [answers = std::move(answers),
          &calls](const std::string& line) -> std::expected<std::string, Error> {
    calls.push_back(line);
    auto it = answers.find(line);
    if (it == answers.end()) return std::unexpected(Error::New("exit status 1"));
    return it->second;
  };
}

TEST(DetectSftpServerPathTest, TheFirstExistingCandidateWins) {
  Calls calls;
  auto path = DetectSftpServerPath(FakeHost(
      {{"test -f /usr/libexec/openssh/sftp-server && echo /usr/libexec/openssh/sftp-server",
        "/usr/libexec/openssh/sftp-server\n"}},
      calls));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/usr/libexec/openssh/sftp-server");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "test -f /usr/lib/openssh/sftp-server && echo /usr/lib/openssh/sftp-server");
}

TEST(DetectSftpServerPathTest, FallsBackToTheSuperusersSearchPath) {
  Calls calls;
  auto path = DetectSftpServerPath(
      FakeHost({{"sudo which sftp-server", "  /opt/ssh/libexec/sftp-server\n"}}, calls));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/opt/ssh/libexec/sftp-server");
  EXPECT_EQ(calls.size(), kSftpServerCandidates.size() + 1);
}

TEST(DetectSftpServerPathTest, OnlyAnAbsolutePathIsAccepted) {
  Calls calls;
  auto path = DetectSftpServerPath(
      FakeHost({{"sudo which sftp-server", "\n"},
                {"sudo type sftp-server", "sftp-server is /usr/local/bin/sftp-server\n"}},
               calls));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "neither sftp-server binary found");

  Calls more;
  auto typed = DetectSftpServerPath(
      FakeHost({{"sudo type sftp-server", "/usr/local/bin/sftp-server\n"}}, more));
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, "/usr/local/bin/sftp-server");
}

}  // namespace
}  // namespace mivo::sshfs
