// mivo -p --ssh: a headless request worked on a real SSH host (the tests' sshd on 127.0.0.1), in
// the directory named after the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "sshd_server.h"
#include "support/temp_dir.h"

namespace mivo::e2e {
namespace {

using mivo::sshfs::testing::SshServer;
using mivo::testing::Call;
using ::testing::HasSubstr;

// Runs the real mivo binary headless against a scripted model and checks its exit status, its
// output, the files it leaves and the requests the model received. One SSH server serves the whole
// suite, while the directories and the model are new for each test. SetUp writes the "testbox"
// alias into the server's home, and Start passes that home as HOME, so a test names its
// destination by alias. Replies are pushed before Start, in the order the turns will use them.
class HeadlessSshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a usable sshd the pointer stays null; SetUp then skips each test before it
    // dereferences it.
    if (SshServer::Unavailable().empty()) server_ = new SshServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = SshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(server_->error(), "");
    server_->ResetClientFiles();
    std::ofstream(server_->Home() + "/.ssh/config")
        << "Host testbox\n  HostName 127.0.0.1\n  Port " << server_->port()
        << "\n  User root\n  IdentityFile " << server_->Path("client_key") << "\n";
  }
  // Starts mivo in local_, apart from remote_, so where a file lands shows which side did the
  // work.
  std::unique_ptr<MivoProcess> Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"OLLAMA_HOST=" + model_.URL(), "OLLAMA_MODEL=scripted",
                                    "HOME=" + server_->Home(), "XDG_CONFIG_HOME=" + config_.path(),
                                    "XDG_STATE_HOME=" + state_.path()};
    return std::make_unique<MivoProcess>(MIVO_BINARY, args, local_.path(), env, "");
  }
  std::vector<std::string> ToolResults(size_t request) {
    std::vector<std::string> results;
    auto requests = model_.ChatRequests();
    // An index past the last request gives an empty list, so the caller's size check fails instead
    // of reading out of range.
    if (request >= requests.size()) return results;
    for (const auto& m : requests[request]["messages"]) {
      if (m["role"] == "tool") results.push_back(m["content"].get<std::string>());
    }
    return results;
  }

  static SshServer* server_;
  mivo::testing::TempDir local_;   // where mivo starts
  mivo::testing::TempDir remote_;  // the project on the host
  mivo::testing::TempDir config_;
  mivo::testing::TempDir state_;
  ScriptedOllama model_;
};

SshServer* HeadlessSshE2E::server_ = nullptr;

TEST_F(HeadlessSshE2E, ARequestWorksInTheDirectoryOnTheHost) {
  remote_.Write("notes.txt", "remote notes\n");
  // Symlinks are resolved first, because this path is compared with text that mivo and the remote
  // shell print.
  std::string project = std::filesystem::canonical(remote_.path()).string();
  // Four replies: request 0 delegates, request 1 calls both tools, request 2 carries their two
  // results and ends the sub-agent, request 3 gives the answer printed.
  model_.Push({.calls = {Call("agent", {{"description", "Read notes"},
                                        {"prompt", "Read notes.txt and run a command"},
                                        {"subagent_type", "general"}})}});
  model_.Push({.calls = {Call("read_file", {{"path", "notes.txt"}}),
                         Call("run_command", {{"command", "pwd; echo made > made.txt"}})}});
  model_.Push({.content = "Notes read."});
  model_.Push({.content = "Read it."});
  auto mivo = Start({"--allow-tools", "all", "-p", "--ssh", "testbox:" + project, "read notes"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(mivo->Out(), "Read it.\n");
  EXPECT_THAT(mivo->Err(), HasSubstr("Switched to SSH: testbox:" + project));
  auto results = ToolResults(2);  // the sub-agent's second turn
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], HasSubstr("remote notes"));
  EXPECT_THAT(results[1], HasSubstr(project));
  // The host is this machine, so the remote file can be read directly.
  EXPECT_EQ(remote_.Read("made.txt"), "made\n");
  EXPECT_FALSE(std::filesystem::exists(local_.Join("made.txt")));
  // The model was told where it works.
  auto requests = model_.ChatRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0].dump(), HasSubstr("Project directory on that host: `" + project));
}

TEST_F(HeadlessSshE2E, AnUnreachableDestinationFailsBeforeTheRequest) {
  auto mivo = Start({"-p", "--ssh", "testbox:/no/such/dir", "anything"});
  EXPECT_EQ(mivo->Wait(), 1);
  EXPECT_THAT(mivo->Err(), HasSubstr("mivo: --ssh testbox:/no/such/dir: SSH directory: "));
  EXPECT_TRUE(model_.ChatRequests().empty());
  // A missing destination is a usage error with status 2, unlike the failed connection's 1.
  auto usage = Start({"-p", "--ssh"});
  EXPECT_EQ(usage->Wait(), 2);
  EXPECT_THAT(usage->Err(), HasSubstr("--ssh requires a destination"));
}

}  // namespace
}  // namespace mivo::e2e
