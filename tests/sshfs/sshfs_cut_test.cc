// The connection to the host killed at every step of a read, a write and a command: each time a
// clear "connection lost" error (or, when only the last reply was lost after the work was done, the
// whole result), no hang, and the remote file either old or new.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sshfs/connection.h"
#include "sshfs/cutting_proxy.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

// Large enough that reading and writing it take several SFTP requests.
const std::string kOld = std::string(200 * 1024, 'o') + "\n";
const std::string kNew = std::string(300 * 1024, 'n') + "\n";

struct Outcome {
  Error err;
  bool complete = false;  // the operation did all it should
};

struct Operation {
  const char* name;
  std::function<Outcome(SSHFS&, const std::string& path)> run;
};

std::vector<Operation> Operations() {
  return {
      {"read",
       [](SSHFS& fs, const std::string& path) {
         auto r = fs.ReadFile(path);
         return r ? Outcome{{}, *r == kOld} : Outcome{r.error(), false};
       }},
      {"write",
       [](SSHFS& fs, const std::string& path) {
         Error err = fs.WriteFile(path, kNew, 0644);
         return Outcome{err, !err};
       }},
      {"command",
       [](SSHFS& fs, const std::string& path) {
         RunResult r = fs.Run(CancelCtx(), "sh", {"-c", "wc -c < '" + path + "'; echo done"});
         return Outcome{r.err, !r.err && r.output == std::to_string(kOld.size()) + "\ndone\n"};
       }},
  };
}

// The temporary files of writes left in `dir`.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".mivo-") != std::string::npos) found.push_back(name);
  }
  return found;
}

class ConnectionCutTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy_ = std::make_unique<CuttingProxy>(server_->port());
    // The same server, reached through the proxy's port.
    std::ofstream(server_->Home() + "/.ssh/known_hosts", std::ios::app)
        << "[127.0.0.1]:" << proxy_->port() << " " << server_->HostPublicKey() << "\n";
  }
  std::shared_ptr<SSHFS> ConnectThroughProxy() {
    SSHConfig cfg = RootConfig();
    cfg.Host = "127.0.0.1:" + std::to_string(proxy_->port());
    return Connect(cfg);
  }

  std::unique_ptr<CuttingProxy> proxy_;
};

TEST_F(ConnectionCutTest, CutAtEveryStepIsAClearErrorAndLeavesOldOrNewFile) {
  for (const Operation& op : Operations()) {
    std::string path = work_.Write("f.txt", kOld);
    int steps = 0;
    {
      auto fs = ConnectThroughProxy();
      ASSERT_NE(fs, nullptr);
      int before = proxy_->Steps();
      Outcome clean = op.run(*fs, path);
      steps = proxy_->Steps() - before;
      ASSERT_FALSE(clean.err) << op.name << ": " << clean.err.Text();
      ASSERT_TRUE(clean.complete) << op.name;
      ASSERT_GT(steps, 0) << op.name;
      EXPECT_FALSE(fs->Close());
    }

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(::testing::Message() << op.name << ", cut at step " << k << " of " << steps);
      work_.Write("f.txt", kOld);
      auto fs = ConnectThroughProxy();
      ASSERT_NE(fs, nullptr);
      int cuts = proxy_->Cuts();
      proxy_->CutAtStep(k);
      Outcome cut = op.run(*fs, path);
      proxy_->CutAtStep(0);
      if (cut.err) {
        EXPECT_TRUE(Is(cut.err, ErrConnectionLost)) << cut.err.Text();
      } else {
        EXPECT_TRUE(cut.complete);
      }
      // The cut may fall on a piece the operation's result did not wait for; then the next call
      // meets it.
      if (proxy_->Cuts() == cuts) {
        EXPECT_FALSE(cut.err) << cut.err.Text();
      }
      std::string now = work_.Read("f.txt");
      EXPECT_TRUE(now == kOld || now == kNew) << now.size() << " bytes";
      if (cut.complete && std::string(op.name) == "write") {
        EXPECT_EQ(now, kNew);
      }
      (void)fs->Close();
      // What a cut write had to leave behind goes with the next connection to the host.
      auto next = ConnectThroughProxy();
      ASSERT_NE(next, nullptr);
      (void)next->Close();
      EXPECT_THAT(TempFilesIn(work_.path()), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing
